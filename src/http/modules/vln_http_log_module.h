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


typedef struct vln_http_log_op_s       vln_http_log_op_t;
typedef struct vln_http_log_subject_s  vln_http_log_subject_t;

/* Writes the op's bytes at buf, returns the position after them. */
typedef u_char *(*vln_http_log_op_run_pt)(vln_http_log_subject_t *sub,
    u_char *buf, vln_http_log_op_t *op);

/* The bytes a computed op will write. */
typedef size_t (*vln_http_log_op_getlen_pt)(vln_http_log_subject_t *sub,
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


/*
 * What differs between the owners of a log line, an HTTP request or a
 * stream session: their variables, complex values and scripts.  The
 * formats, targets, buffers, gzip members and syslog lines are the
 * same for both.  data is the request or the session.
 */
typedef struct {
    /* configuration time */
    vln_int_t   (*index)(vln_conf_t *cf, vln_str_t *name);
    /* VLN_OK or VLN_ERROR after logging */
    vln_int_t   (*compile_path)(vln_conf_t *cf, vln_str_t *value,
                                vln_http_log_script_t *script);
    /* a complex value of the owner's kind, null after logging */
    void       *(*compile_filter)(vln_conf_t *cf, vln_str_t *value);

    /* run time: the indexed value (null on failure) */
    vln_variable_value_t *(*variable)(void *data, vln_uint_t index);
    void        (*flush)(void *data, vln_array_t *indexes);
    /* VLN_OK with value set, or VLN_ERROR */
    vln_int_t   (*filter)(void *data, void *cv, vln_str_t *value);
    /* the name of script with a NUL after it (not counted): VLN_OK, or
     * VLN_DECLINED when the line is to be dropped (logged) */
    vln_int_t   (*path)(void *data, vln_http_log_script_t *script,
                        vln_str_t *name);

    /* the HTTP writers of $status, $bytes_sent... replace the variables */
    unsigned    builtins:1;
} vln_http_log_kind_t;


/* open_log_file_cache of a level. */
typedef struct {
    /* for paths with variables; all ones while unset, null: none */
    vln_open_file_cache_t      *cache;
    vln_time_sec_t              valid;
    vln_uint_t                  min_uses;
} vln_http_log_file_cache_t;


/* The owner of the lines being written and where they take memory. */
struct vln_http_log_subject_s {
    void                       *data;     /* the request or the session */
    vln_http_log_kind_t        *kind;
    vln_pool_t                 *pool;
    vln_log_t                  *log;
    vln_http_log_file_cache_t  *files;
};


typedef struct {
    vln_open_file_t            *file;
    vln_http_log_script_t      *script;
    vln_time_sec_t              disk_full_time;
    vln_time_sec_t              error_log_time;
    vln_syslog_peer_t          *syslog_peer;
    vln_http_log_fmt_t         *format;
    void                       *filter;   /* the kind's complex value */
} vln_http_log_t;


typedef struct {
    vln_array_t                *logs;     /* of vln_http_log_t */
    vln_http_log_file_cache_t   open_file_cache;
    vln_uint_t                  off;
} vln_http_log_loc_conf_t;


extern vln_module_t  vln_http_log_module;


/*
 * Compiles the strings args[s..n-1] (an optional "escape=" first) into
 * fmt's ops and, unless flushes is null, its non-cacheable variables,
 * with the variables of kind.  VLN_CONF_OK or VLN_CONF_ERROR after an
 * emerg message.
 */
char *vln_http_log_compile_format(vln_conf_t *cf, vln_http_log_kind_t *kind,
    vln_array_t *flushes, vln_array_t *ops, vln_array_t *args, vln_uint_t s);

/*
 * The access log's default escaping: control bytes, '"', '\' and bytes
 * from DEL up become "\xHH".  The count of bytes to escape when dst is
 * null, else the end of the output.
 */
uintptr_t vln_http_log_escape(u_char *dst, u_char *src, size_t size);

/* The built-in "combined" strings, compiled at postconfiguration. */
extern vln_str_t  vln_http_combined_fmt;

/*
 * log_format: adds a format to the vln_array_t of vln_http_log_fmt_t at
 * cmd->offset in conf, compiled with the vln_http_log_kind_t at
 * cmd->post.
 */
char *vln_http_log_set_format(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* The format of formats named name in any case, or null. */
vln_http_log_fmt_t *vln_http_log_find_format(vln_array_t *formats,
    vln_str_t *name);

/*
 * The body of access_log for a level's *logs and *off: "off", or a log
 * with its target, a format of formats (dflt when the line names none;
 * a null dflt makes the format required) and its parameters.
 * VLN_CONF_OK or VLN_CONF_ERROR after an emerg message.
 */
char *vln_http_log_add_log(vln_conf_t *cf, vln_http_log_kind_t *kind,
    vln_array_t **logs, vln_uint_t *off, vln_array_t *formats,
    vln_str_t *dflt);

/* open_log_file_cache: into the vln_http_log_file_cache_t at
 * cmd->offset in conf. */
char *vln_http_log_open_file_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* An unset cache of conf takes prev's (none when that is unset too). */
void vln_http_log_merge_file_cache(vln_http_log_file_cache_t *prev,
    vln_http_log_file_cache_t *conf);

/* A buffer of size bytes for file, with a flush timer when flush is not
 * 0; file's flush operation writes it out.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_log_init_buffer(vln_conf_t *cf, vln_open_file_t *file,
    ssize_t size, vln_msec_t flush, vln_int_t gzip);

/*
 * Writes a line for sub to each of logs (an array of vln_http_log_t)
 * whose filter lets it pass: into the file's buffer, to the file, to
 * the file a path names, or to syslog.  VLN_ERROR when a filter could
 * not be evaluated or memory was refused; write failures are logged
 * and never reach the caller.
 */
vln_int_t vln_http_log_lines(vln_http_log_subject_t *sub, vln_array_t *logs);

/*
 * Writes the line buf..buf+len of log for sub: to the file its path
 * with variables names, as one gzip member when the file's buffer asks
 * for gzip, or at the end of its file.  Failures are logged (at most
 * once a minute per log) and never reach the request.
 */
void vln_http_log_write(vln_http_log_subject_t *sub, vln_http_log_t *log,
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
 * end cannot be trusted to stay below its directory, nor one with a NUL
 * byte to keep its end: 1. */
vln_uint_t vln_http_log_unsafe_name(u_char *name, size_t len);

#endif /* VLN_HTTP_LOG_MODULE_H */
