/*
 * The error log: the line formatter, the chain walk and the targets the
 * core writes to itself (files, standard error, the memory ring).
 */
#include "vln_core.h"

/* The -e default, relative to the prefix. */
#define VLN_ERROR_LOG_PATH  "logs/error.log"

/* Room kept for the system error part of a line. */
#define VLN_LOG_ERRNO_ROOM  50


vln_str_t  vln_log_levels[] = {
    vln_null_string,
    vln_string("emerg"),
    vln_string("alert"),
    vln_string("crit"),
    vln_string("error"),
    vln_string("warn"),
    vln_string("notice"),
    vln_string("info"),
    vln_string("debug")
};

vln_str_t  vln_log_debug_levels[] = {
    vln_string("debug_core"),
    vln_string("debug_alloc"),
    vln_string("debug_mutex"),
    vln_string("debug_event"),
    vln_string("debug_http"),
    vln_string("debug_mail"),
    vln_string("debug_stream")
};

/*
 * Process-wide state that start-up sets.  Weak, so that a definition in
 * the start-up unit takes precedence and programs without it (the tests)
 * still link.
 */
__attribute__((weak)) vln_uint_t  vln_use_stderr = 1;
__attribute__((weak)) vln_pid_t   vln_pid;

static vln_log_t        vln_log;
static vln_open_file_t  vln_log_file;


static vln_str_t *
vln_log_level_name(vln_uint_t level)
{
    return &vln_log_levels[vln_min(level, (vln_uint_t) VLN_LOG_DEBUG)];
}


static u_char *
vln_log_linefeed(u_char *p, u_char *last)
{
    /* a line that filled the buffer loses its last byte, not its end */
    if (p > last - VLN_LINEFEED_SIZE) {
        p = last - VLN_LINEFEED_SIZE;
    }

    p = vln_cpymem(p, VLN_LINEFEED, VLN_LINEFEED_SIZE);

    return p;
}


/*
 * Control bytes of a message (a decoded URI, a header value, a user name)
 * are written as "\xHH", so that no argument can end a line early and
 * write a line of its own.  start..p is the message; the escaped form is
 * cut to end before last.  Returns the new end of the message.
 */
static u_char *
vln_log_escape_controls(u_char *start, u_char *p, u_char *last)
{
    u_char   *s, *d;
    size_t    len;
    u_char    copy[VLN_MAX_ERROR_STR];

    static const u_char  hex[] = "0123456789ABCDEF";

    for (s = start; s < p; s++) {
        if (*s < 0x20 || *s == 0x7f) {
            break;
        }
    }

    if (s == p) {
        return p;
    }

    /* the clean head stays where it is; the rest is escaped from a copy */
    len = p - s;
    vln_memcpy(copy, s, len);

    d = s;

    for (s = copy; s < copy + len; s++) {

        if (*s >= 0x20 && *s != 0x7f) {
            if (d >= last) {
                break;
            }

            *d++ = *s;
            continue;
        }

        if (last - d < 4) {
            break;
        }

        *d++ = '\\';
        *d++ = 'x';
        *d++ = hex[*s >> 4];
        *d++ = hex[*s & 0xf];
    }

    return d;
}


/*
 * The prefix of a line: time, level, process and thread ids, connection.
 * Returns the start of the message part.
 */
static u_char *
vln_log_line_head(u_char *p, u_char *last, vln_uint_t level, vln_log_t *log)
{
    vln_str_t  *time;

    time = &vln_cached_err_log_time;

    /* lines logged before the time cache starts simply go without time */
    if (time->data != NULL) {
        p = vln_cpymem(p, time->data, time->len);
    }

    p = vln_slprintf(p, last, " [%V] ", vln_log_level_name(level));

    p = vln_slprintf(p, last, "%P#%ud: ", (uint32_t) vln_pid,
                     (unsigned) vln_log_tid);

    if (log->connection) {
        p = vln_slprintf(p, last, "*%uA ", (uint32_t) log->connection);
    }

    return p;
}


/*
 * Sends the line to every record that admits it.  Returns 1 when one of
 * them writes to standard error.
 */
static vln_uint_t
vln_log_write_chain(vln_log_t *log, vln_uint_t level, u_char *buf, size_t len)
{
    vln_uint_t  wrote_stderr, debug_connection;
    vln_fd_t    fd;
    ssize_t     n;

    wrote_stderr = 0;

    /* a connection selected for debugging logs to the whole chain */
    debug_connection = (log->log_level & VLN_LOG_DEBUG_CONNECTION) != 0;

    for ( /* void */ ; log; log = log->next) {

        if (log->log_level < level && !debug_connection) {
            break;
        }

        if (log->writer) {
            log->writer(log, level, buf, len);
            continue;
        }

        if (log->file == NULL) {
            continue;
        }

        if (log->disk_full_time != 0 && vln_time() == log->disk_full_time) {
            /* failing once per line on a full disk helps nobody */
            continue;
        }

        fd = log->file->fd;

        n = vln_write_fd(fd, buf, len);

        if (n == -1 && vln_errno == win32::ERROR_DISK_FULL) {
            log->disk_full_time = vln_time();
        }

        if (fd == vln_stderr) {
            wrote_stderr = 1;
        }
    }

    return wrote_stderr;
}


/*
 * Before the process loop starts the operator is watching the terminal:
 * serious messages are shown there too, unless a record already put the
 * line on standard error.
 */
static void
vln_log_echo_stderr(vln_uint_t level, u_char *msg, u_char *errstr, u_char *end)
{
    u_char   head[sizeof("velno: [emerg] ")], *p;
    size_t   len;

    p = vln_slprintf(head, head + sizeof(head), "velno: [%V] ",
                     vln_log_level_name(level));
    len = p - head;

    if ((size_t) (msg - errstr) >= len) {
        /* the time and ids are not shown: write the prefix over them */
        vln_memcpy(msg - len, head, len);
        (void) vln_write_console(vln_stderr, msg - len, end - msg + len);
        return;
    }

    (void) vln_write_console(vln_stderr, head, len);
    (void) vln_write_console(vln_stderr, msg, end - msg);
}


void
vln_log_error_core_raw(vln_uint_t level, vln_log_t *log, vln_err_t err,
    const char *fmt, ...)
{
    u_char      *p, *last, *msg;
    va_list      args;
    vln_uint_t   wrote_stderr;
    u_char       errstr[VLN_MAX_ERROR_STR];

    last = errstr + VLN_MAX_ERROR_STR;

    msg = vln_log_line_head(errstr, last, level, log);

    va_start(args, fmt);
    p = vln_vslprintf(msg, last, fmt, args);
    va_end(args);

    if (err) {
        p = vln_log_errno(p, last, err);
    }

    if (level != VLN_LOG_DEBUG && log->handler && p < last) {
        p = log->handler(log, p, last - p);
    }

    p = vln_log_escape_controls(msg, p, last - VLN_LINEFEED_SIZE);

    p = vln_log_linefeed(p, last);

    wrote_stderr = vln_log_write_chain(log, level, errstr, p - errstr);

    if (!vln_use_stderr
        || level > VLN_LOG_WARN
        || level == VLN_LOG_STDERR
        || wrote_stderr)
    {
        return;
    }

    vln_log_echo_stderr(level, msg, errstr, p);
}


void
vln_log_stderr_raw(vln_err_t err, const char *fmt, ...)
{
    u_char   *p, *last;
    va_list   args;
    u_char    errstr[VLN_MAX_ERROR_STR];

    last = errstr + VLN_MAX_ERROR_STR;

    p = vln_cpymem(errstr, "velno: ", sizeof("velno: ") - 1);

    va_start(args, fmt);
    p = vln_vslprintf(p, last, fmt, args);
    va_end(args);

    if (err) {
        p = vln_log_errno(p, last, err);
    }

    p = vln_log_escape_controls(errstr, p, last - VLN_LINEFEED_SIZE);

    p = vln_log_linefeed(p, last);

    (void) vln_write_console(vln_stderr, errstr, p - errstr);
}


u_char *
vln_log_errno(u_char *buf, u_char *last, vln_err_t err)
{
    if (last - buf < VLN_LOG_ERRNO_ROOM) {
        buf = last - VLN_LOG_ERRNO_ROOM;
        *buf++ = '.';
        *buf++ = '.';
        *buf++ = '.';
    }

    if (err & 0x80000000) {
        buf = vln_slprintf(buf, last, " (%Xd: ", (unsigned) err);

    } else {
        buf = vln_slprintf(buf, last, " (%d: ", (int) err);
    }

    buf = vln_strerror(err, buf, last - buf);

    if (buf < last) {
        *buf++ = ')';
    }

    return buf;
}


/*
 * Where the built-in log writes: the named file, opened for appending.
 * A log that cannot be opened must not stop start-up from reporting, so
 * the failure is told on standard error and in the system event log, and
 * the log stays on standard error.
 */
static vln_fd_t
vln_log_open_builtin(u_char *name)
{
    vln_fd_t   fd;
    vln_err_t  err;

    fd = vln_open_file(name, VLN_FILE_APPEND, VLN_FILE_CREATE_OR_OPEN,
                       VLN_FILE_DEFAULT_ACCESS);

    if (fd != VLN_INVALID_FILE) {
        return fd;
    }

    err = vln_errno;

    vln_log_stderr(err, "[alert] could not open error log file: "
                   "CreateFile() \"%s\" failed", name);

    vln_event_log(err, "could not open error log file: "
                  "CreateFile() \"%s\" failed", name);

    return vln_stderr;
}


/* A name is taken from the prefix unless it is absolute already. */
static vln_uint_t
vln_log_name_is_relative(u_char *name)
{
    return name[0] != '/';
}


vln_log_t *
vln_log_init(u_char *prefix, u_char *error_log)
{
    u_char  *p, *name;
    size_t   nlen, plen;

    vln_log.file = &vln_log_file;
    vln_log.log_level = VLN_LOG_NOTICE;

    /* until the file is open, a failure on the way is told on standard
     * error */
    vln_log_file.fd = vln_stderr;

    if (error_log == NULL) {
        error_log = (u_char *) VLN_ERROR_LOG_PATH;
    }

    name = error_log;
    nlen = vln_strlen(name);

    if (nlen == 0) {
        /* -e stderr */
        return &vln_log;
    }

    p = NULL;
    plen = (prefix != NULL) ? vln_strlen(prefix) : 0;

    if (plen != 0 && vln_log_name_is_relative(name)) {

        p = (u_char *) vln_alloc(plen + nlen + 2, &vln_log);
        if (p == NULL) {
            return NULL;
        }

        name = vln_cpymem(p, prefix, plen);

        if (prefix[plen - 1] != '/' && prefix[plen - 1] != '\\') {
            *name++ = '/';
        }

        vln_memcpy(name, error_log, nlen + 1);

        name = p;
    }

    vln_log_file.fd = vln_log_open_builtin(name);

    if (p != NULL) {
        vln_free(p);
    }

    return &vln_log;
}


vln_log_t *
vln_log_get_file_log(vln_log_t *head)
{
    vln_log_t  *log;

    for (log = head; log; log = log->next) {
        if (log->file != NULL) {
            return log;
        }
    }

    return NULL;
}


void
vln_log_insert(vln_log_t *head, vln_log_t *new_log)
{
    vln_log_t  tmp;

    if (new_log->log_level > head->log_level) {

        /* the head may be embedded in its owner: its address stays */
        tmp = *head;
        *head = *new_log;
        *new_log = tmp;

        head->next = new_log;
        return;
    }

    while (head->next) {
        if (new_log->log_level > head->next->log_level) {
            new_log->next = head->next;
            head->next = new_log;
            return;
        }

        head = head->next;
    }

    head->next = new_log;
}


void
vln_log_memory_writer(vln_log_t *log, vln_uint_t level, u_char *buf,
    size_t len)
{
    u_char                *p;
    size_t                 avail, size;
    uint32_t               offset;
    vln_log_memory_buf_t  *mem;

    (void) level;

    mem = (vln_log_memory_buf_t *) log->wdata;

    if (mem == NULL) {
        return;
    }

    size = mem->end - mem->pos;

    if (size == 0) {
        return;
    }

    /* only the newest bytes of a line longer than the ring can survive */
    if (len > size) {
        buf += len - size;
        len = size;
    }

    /* claiming the range first lets concurrent lines land apart */
    offset = vln_atomic_fetch_add(&mem->written, len);

    p = mem->pos + offset % size;
    avail = mem->end - p;

    if (avail >= len) {
        vln_memcpy(p, buf, len);
        return;
    }

    vln_memcpy(p, buf, avail);
    vln_memcpy(mem->pos, buf + avail, len - avail);
}
