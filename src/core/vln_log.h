/*
 * The error log: log records, levels, debug masks and the line writer.
 *
 * Records form a chain kept in descending order of log_level; a line goes
 * to every record from the given one down to the first whose level does
 * not admit it.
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
    /* level 0-8 in the low four bits, debug masks above them */
    vln_uint_t           log_level;
    vln_open_file_t     *file;        /* null for writer targets */

    uint32_t             connection;  /* shown as "*N"; 0 for none */

    /* the second in which a write found the disk full: the rest of that
     * second is skipped instead of failing once per line */
    vln_time_sec_t       disk_full_time;

    /* appends the owner's context (client, server, request ...) */
    vln_log_handler_pt   handler;
    void                *data;

    /* a target other than the file: memory ring, syslog */
    vln_log_writer_pt    writer;
    void                *wdata;

    /* what the owner is doing, for the handler's context text */
    const char          *action;

    vln_log_t           *next;
};

/* The in-memory ring of a "memory:" target.  The header line occupies
 * start..pos; lines go round pos..end. */
typedef struct {
    u_char              *start;
    u_char              *end;
    u_char              *pos;
    volatile uint32_t    written;     /* bytes ever written, added atomically */
} vln_log_memory_buf_t;

/* Echo warn and more severe start-up lines to standard error; starts at 1
 * and is cleared just before the process loop starts. */
extern vln_uint_t  vln_use_stderr;
extern vln_pid_t   vln_pid;


/*
 * Formats one line (at most VLN_MAX_ERROR_STR bytes, always ending in
 * CR LF) and writes it to log and the records after it that admit level.
 * A non-zero err appends the system error text.  Use the checked front
 * ends below; this one takes any format.
 */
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


/*
 * Writes "velno: ", the message, the system error when err is not 0, and
 * CR LF (2048 bytes at most) to the console's standard error.  For the
 * messages that have no log to go to.
 */
void vln_log_stderr_raw(vln_err_t err, const char *fmt, ...);

template <typename... A>
inline void
vln_log_stderr(vln_err_t err, vln_fmt<A...> fmt, A... args)
{
    vln_log_stderr_raw(err, fmt.fmt, args...);
}

/*
 * Appends " (N: text)" for err to buf, never past last: the code in
 * hexadecimal when its top bit is set.  With fewer than 50 bytes left,
 * "..." goes 50 bytes before last and the error follows it, so the error
 * is never the part that is cut.  Returns the new end.
 */
u_char *vln_log_errno(u_char *buf, u_char *last, vln_err_t err);

/*
 * Prepares the built-in log (level notice) used before any configuration
 * is read.  error_log is the -e name: "" means standard error, null the
 * default "logs/error.log"; a relative name is taken from prefix when one
 * is given.  Returns the log, or null only when no memory can be had for
 * the name.
 */
vln_log_t *vln_log_init(u_char *prefix, u_char *error_log);

/* The first record of the chain that writes to a file, or null. */
vln_log_t *vln_log_get_file_log(vln_log_t *head);

/*
 * Puts new_log into the chain of head, keeping the chain in descending
 * order of log_level and after records of equal level.  head's address
 * never changes: a new record of a higher level swaps contents with head
 * (new_log then holds the old head's contents).
 */
void vln_log_insert(vln_log_t *head, vln_log_t *new_log);

/* The writer of a memory target: wdata is its vln_log_memory_buf_t, or
 * null once the buffer is gone. */
void vln_log_memory_writer(vln_log_t *log, vln_uint_t level, u_char *buf,
    size_t len);

/* The names of levels 0-8 ("" for 0, "emerg" ... "debug") and of the
 * debug masks from VLN_LOG_DEBUG_FIRST up, for the error_log parser. */
extern vln_str_t  vln_log_levels[];
extern vln_str_t  vln_log_debug_levels[];

#define VLN_LOG_DEBUG_NLEVELS     7

#endif /* VLN_LOG_H */
