/*
 * The error log: log records, levels, debug masks and the line writer.
 */
#ifndef VLN_LOG_H
#define VLN_LOG_H

#define VLN_LOG_STDERR            0
#define VLN_LOG_EMERG             1
#define VLN_LOG_ALERT             2
#define VLN_LOG_CRIT              3
#define VLN_LOG_ERR               4
#define VLN_LOG_WARN              5
#define VLN_LOG_NOTICE            6
#define VLN_LOG_INFO              7
#define VLN_LOG_DEBUG             8

#define VLN_LOG_DEBUG_CORE        0x010
#define VLN_LOG_DEBUG_ALLOC       0x020
#define VLN_LOG_DEBUG_MUTEX       0x040
#define VLN_LOG_DEBUG_EVENT       0x080
#define VLN_LOG_DEBUG_HTTP        0x100
#define VLN_LOG_DEBUG_MAIL        0x200
#define VLN_LOG_DEBUG_STREAM      0x400

#define VLN_LOG_DEBUG_FIRST       VLN_LOG_DEBUG_CORE
#define VLN_LOG_DEBUG_LAST        VLN_LOG_DEBUG_STREAM
#define VLN_LOG_DEBUG_CONNECTION  0x80000000
#define VLN_LOG_DEBUG_ALL         0x7ffffff0

#define VLN_MAX_ERROR_STR         2048

typedef u_char *(*vln_log_handler_pt)(vln_log_t *log, u_char *buf, size_t len);
typedef void (*vln_log_writer_pt)(vln_log_t *log, vln_uint_t level,
    u_char *buf, size_t len);

struct vln_log_s {
    vln_uint_t           log_level;
    vln_open_file_t     *file;

    uint32_t             connection;

    int64_t              disk_full_time;

    vln_log_handler_pt   handler;
    void                *data;

    vln_log_writer_pt    writer;
    void                *wdata;

    /* what the owner is doing, for the handler's context text */
    const char          *action;

    vln_log_t           *next;
};

/* The line formatter behind vln_log_error and vln_log_debug_core. */
void vln_log_error_core_raw(vln_uint_t level, vln_log_t *log, vln_err_t err,
    const char *fmt, ...);

template <typename... A>
inline void
vln_log_error_core(vln_uint_t level, vln_log_t *log, vln_err_t err,
    vln_fmt<A...> fmt, A... args)
{
    vln_log_error_core_raw(level, log, err, fmt.fmt, args...);
}

/* Writes a line when the log's level admits it. */
#define vln_log_error(level, log, ...)                                        \
    do {                                                                      \
        if ((log)->log_level >= (vln_uint_t) (level)) {                       \
            vln_log_error_core(level, log, __VA_ARGS__);                      \
        }                                                                     \
    } while (0)

/* Writes a debug line without testing; callers test their mask first. */
#define vln_log_debug_core(log, ...)                                          \
    vln_log_error_core(VLN_LOG_DEBUG, log, __VA_ARGS__)

/* Tests the debug mask, then writes the line. */
#define vln_log_debug(mask, log, ...)                                         \
    do {                                                                      \
        if ((log)->log_level & (mask)) {                                      \
            vln_log_debug_core(log, __VA_ARGS__);                             \
        }                                                                     \
    } while (0)

#endif /* VLN_LOG_H */
