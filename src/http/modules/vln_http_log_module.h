/*
 * vln_http_log_module: the access log.  A line per request goes to every
 * log of the request's location: a file named by a fixed path or by a
 * path with variables, a memory buffer in front of a fixed file (written
 * when full, by its flush timer, at reopen and at exit, optionally as
 * gzip members), or a syslog server.  Lines follow named formats,
 * compiled into lists of operations while the configuration is read.
 *
 * The module is split by concern: vln_http_log_module.cpp (levels and the
 * log-phase handler), _format.cpp (log_format and the format compiler),
 * _conf.cpp (access_log, open_log_file_cache), _write.cpp (files,
 * variable paths, buffers) and _gzip.cpp (gzip members).
 */
#ifndef VLN_HTTP_LOG_MODULE_H
#define VLN_HTTP_LOG_MODULE_H

#include "vln_http.h"
#include "vln_syslog.h"
#include "vln_open_file_cache.h"


/* Escapings of variable values in a format. */
#define VLN_HTTP_LOG_ESCAPE_DEFAULT  0
#define VLN_HTTP_LOG_ESCAPE_JSON     1
#define VLN_HTTP_LOG_ESCAPE_NONE     2

/* A full disk or a failed write is reported once a minute per log. */
#define VLN_HTTP_LOG_ERROR_INTERVAL  60

/* gzip alone buffers this much. */
#define VLN_HTTP_LOG_GZIP_BUFFER     65536


typedef struct vln_http_log_op_s  vln_http_log_op_t;

/* Writes the op's bytes at buf, returns the position after them. */
typedef u_char *(*vln_http_log_op_run_pt)(vln_http_request_t *r, u_char *buf,
    vln_http_log_op_t *op);

/* The bytes a computed op will write. */
typedef size_t (*vln_http_log_op_getlen_pt)(vln_http_request_t *r,
    uintptr_t data);


struct vln_http_log_op_s {
    size_t                      len;      /* fixed length, 0: getlen */
    vln_http_log_op_getlen_pt   getlen;
    vln_http_log_op_run_pt      run;
    /* a variable index, a pointer to a literal, or up to 8 literal bytes
     * packed into the word, the first byte lowest */
    uintptr_t                   data;
};


typedef struct {
    vln_str_t                   name;
    vln_array_t                *flushes;  /* indexes; null for "combined" */
    vln_array_t                *ops;      /* of vln_http_log_op_t */
} vln_http_log_fmt_t;


typedef struct {
    vln_array_t                 formats;  /* of vln_http_log_fmt_t */
    vln_uint_t                  combined_used;
} vln_http_log_main_conf_t;


/* The buffer of one open file, shared by every log that writes to it. */
typedef struct {
    u_char                     *start;
    u_char                     *pos;
    u_char                     *last;

    vln_event_t                *event;    /* the flush timer, or null */
    vln_msec_t                  flush;
    vln_int_t                   gzip;     /* level, 0: none */
} vln_http_log_buf_t;


/* A path with variables: its programs, relative to the prefix. */
typedef struct {
    vln_array_t                *lengths;
    vln_array_t                *values;
} vln_http_log_script_t;


typedef struct {
    vln_open_file_t            *file;
    vln_http_log_script_t      *script;
    vln_time_sec_t              disk_full_time;
    vln_time_sec_t              error_log_time;
    vln_syslog_peer_t          *syslog_peer;
    vln_http_log_fmt_t         *format;
    vln_http_complex_value_t   *filter;
} vln_http_log_t;


typedef struct {
    vln_array_t                *logs;     /* of vln_http_log_t */

    /* for paths with variables; all ones while unset, null: none */
    vln_open_file_cache_t      *open_file_cache;
    vln_time_sec_t              open_file_cache_valid;
    vln_uint_t                  open_file_cache_min_uses;

    vln_uint_t                  off;
} vln_http_log_loc_conf_t;


extern vln_module_t  vln_http_log_module;


/*
 * Compiles the strings args[s..n-1] (an optional "escape=" first) into
 * fmt's ops and, unless flushes is null, its non-cacheable variables.
 * VLN_CONF_OK or VLN_CONF_ERROR after an emerg message.
 */
char *vln_http_log_compile_format(vln_conf_t *cf, vln_array_t *flushes,
    vln_array_t *ops, vln_array_t *args, vln_uint_t s);

/*
 * The access log's default escaping: control bytes, '"', '\' and bytes
 * from DEL up become "\xHH".  The count of bytes to escape when dst is
 * null, else the end of the output.
 */
uintptr_t vln_http_log_escape(u_char *dst, u_char *src, size_t size);

/* The built-in "combined" strings, compiled at postconfiguration. */
extern vln_str_t  vln_http_combined_fmt;

char *vln_http_log_set_format(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_log_set_log(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_log_open_file_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* A buffer of size bytes for file, with a flush timer when flush is not
 * 0; file's flush operation writes it out.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_log_init_buffer(vln_conf_t *cf, vln_open_file_t *file,
    ssize_t size, vln_msec_t flush, vln_int_t gzip);

/*
 * Writes the line buf..buf+len of log for r: to the file its path with
 * variables names, as one gzip member when the file's buffer asks for
 * gzip, or at the end of its file.  Failures are logged (at most once a
 * minute per log) and never reach the request.
 */
void vln_http_log_write(vln_http_request_t *r, vln_http_log_t *log,
    u_char *buf, size_t len);

/* The open-file flush operation: writes out and empties file's buffer. */
void vln_http_log_flush(vln_open_file_t *file, vln_log_t *log);

/*
 * Appends data as one complete gzip member of the given level to fd,
 * the window sized to the data.  len on success (also when compressing
 * failed: the data is dropped after an alert), -1 on a failed or short
 * write with the system error left set (0 for a short one).
 */
ssize_t vln_http_log_gzip(vln_fd_t fd, u_char *buf, size_t len,
    vln_int_t level, vln_log_t *log);

/* A name with a ".." segment between separators ("/" or "\") or at an
 * end cannot be trusted to stay below its directory: 1. */
vln_uint_t vln_http_log_unsafe_name(u_char *name, size_t len);

#endif /* VLN_HTTP_LOG_MODULE_H */
