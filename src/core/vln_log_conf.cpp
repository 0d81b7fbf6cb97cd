/*
 * The error_log directive: targets (a file, standard error, a memory
 * ring, a syslog server), levels and debug masks, the chain of log records it fills, and
 * the module that carries the directive at the main level.  Also the
 * cycle's default file log and standard error pointed at it.
 */
#include "vln_core.h"
#include "vln_parse.h"
#include "vln_log_conf.h"
#include "velno.h"


static char *vln_error_log(vln_conf_t *cf, vln_command_t *cmd, void *conf);


static vln_command_t  vln_errlog_commands[] = {

    { vln_string("error_log"),
      VLN_MAIN_CONF|VLN_CONF_1MORE,
      vln_error_log,
      0,
      0,
      NULL },

    vln_null_command
};


static vln_core_module_t  vln_errlog_module_ctx = {
    vln_string("errlog"),
    NULL,
    NULL
};


vln_module_t  vln_errlog_module = {
    VLN_MODULE_V1,
    &vln_errlog_module_ctx,                /* module context */
    vln_errlog_commands,                   /* module directives */
    VLN_CORE_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


/* Room a memory ring needs beyond its header line, which names the
 * configuration file. */
#define VLN_LOG_MEMORY_MIN  2100


/* The configuration file being read and its line, for the memory
 * header; the -g text and hand-made parser states have no name. */
static vln_str_t *
vln_log_conf_file_name(vln_conf_t *cf)
{
    static vln_str_t  none = vln_null_string;

    return cf->conf_file ? &cf->conf_file->file.name : &none;
}


static vln_uint_t
vln_log_conf_line(vln_conf_t *cf)
{
    return cf->conf_file ? cf->conf_file->line : 0;
}


static void
vln_log_memory_cleanup(void *data)
{
    vln_log_t  *log;

    log = (vln_log_t *) data;

    if (vln_cycle && vln_cycle->log) {
        vln_log_debug(VLN_LOG_DEBUG_CORE, vln_cycle->log, 0,
                      "destroy memory log buffer");
    }

    /* the ring goes with the pool; the record may outlive it */
    log->wdata = NULL;
}


/*
 * "memory:SIZE": a ring of SIZE bytes in cf's pool, starting with a
 * header line that tells where it was configured and filled with spaces
 * so that the ring reads as text from the first moment.
 */
static vln_int_t
vln_log_set_memory(vln_conf_t *cf, vln_log_t *log, vln_str_t *value)
{
    ssize_t                size;
    vln_str_t              text, *name;
    vln_pool_cleanup_t    *cln;
    vln_log_memory_buf_t  *buf;

    text.len = value->len - (sizeof("memory:") - 1);
    text.data = value->data + (sizeof("memory:") - 1);

    name = vln_log_conf_file_name(cf);

    size = vln_parse_size(&text);

    if (size == VLN_ERROR
        || (size_t) size < VLN_LOG_MEMORY_MIN + name->len)
    {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid buffer size \"%V\"",
                           &text);
        return VLN_ERROR;
    }

    buf = (vln_log_memory_buf_t *) vln_pcalloc(cf->pool,
                                               sizeof(vln_log_memory_buf_t));
    if (buf == NULL) {
        return VLN_ERROR;
    }

    buf->start = (u_char *) vln_pnalloc(cf->pool, (size_t) size);
    if (buf->start == NULL) {
        return VLN_ERROR;
    }

    buf->end = buf->start + size;

    buf->pos = vln_slprintf(buf->start, buf->end, "MEMLOG %uz %V:%ui%N",
                            (size_t) size, name, vln_log_conf_line(cf));

    vln_memset(buf->pos, ' ', buf->end - buf->pos);

    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return VLN_ERROR;
    }

    cln->handler = vln_log_memory_cleanup;
    cln->data = log;

    log->writer = vln_log_memory_writer;
    log->wdata = buf;

    return VLN_OK;
}


/* "syslog:PARAMETERS": datagrams to a syslog server instead of a file. */
static vln_int_t
vln_log_set_syslog(vln_conf_t *cf, vln_log_t *log)
{
    vln_syslog_peer_t  *peer;

    peer = (vln_syslog_peer_t *) vln_pcalloc(cf->pool,
                                             sizeof(vln_syslog_peer_t));
    if (peer == NULL) {
        return VLN_ERROR;
    }

    if (vln_syslog_process_conf(cf, peer) != VLN_OK) {
        return VLN_ERROR;
    }

    log->writer = vln_syslog_writer;
    log->wdata = peer;

    return VLN_OK;
}


/* The target named by the first argument. */
static vln_int_t
vln_log_set_target(vln_conf_t *cf, vln_log_t *log, vln_str_t *value)
{
    static vln_str_t  stderr_name = vln_null_string;

    if (value->len == sizeof("stderr") - 1
        && vln_strncmp(value->data, "stderr", value->len) == 0)
    {
        log->file = vln_conf_open_file(cf->cycle, &stderr_name);
        if (log->file == NULL) {
            return VLN_ERROR;
        }

        cf->cycle->log_use_stderr = 1;
        return VLN_OK;
    }

    if (value->len >= sizeof("memory:") - 1
        && vln_strncmp(value->data, "memory:", sizeof("memory:") - 1) == 0)
    {
        return vln_log_set_memory(cf, log, value);
    }

    if (value->len >= sizeof("syslog:") - 1
        && vln_strncmp(value->data, "syslog:", sizeof("syslog:") - 1) == 0)
    {
        return vln_log_set_syslog(cf, log);
    }

    log->file = vln_conf_open_file(cf->cycle, value);
    if (log->file == NULL) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


static vln_uint_t
vln_log_word_is(vln_str_t *word, vln_str_t *name)
{
    return word->len == name->len
           && vln_strncmp(word->data, name->data, name->len) == 0;
}


/*
 * Arguments after the target: at most one level name, and debug masks
 * only when no level was named.  No argument means "error".
 */
static vln_int_t
vln_log_set_levels(vln_conf_t *cf, vln_log_t *log)
{
    vln_str_t   *value;
    vln_uint_t   i, n, d, found;

    if (cf->args->nelts == 2) {
        log->log_level = VLN_LOG_ERR;
        return VLN_OK;
    }

    value = (vln_str_t *) cf->args->elts;

    for (i = 2; i < cf->args->nelts; i++) {
        found = 0;

        for (n = 1; n <= VLN_LOG_DEBUG; n++) {
            if (!vln_log_word_is(&value[i], &vln_log_levels[n])) {
                continue;
            }

            if (log->log_level != 0) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "duplicate log level \"%V\"", &value[i]);
                return VLN_ERROR;
            }

            log->log_level = n;
            found = 1;
            break;
        }

        for (n = 0, d = VLN_LOG_DEBUG_FIRST; d <= VLN_LOG_DEBUG_LAST;
             n++, d <<= 1)
        {
            if (!vln_log_word_is(&value[i], &vln_log_debug_levels[n])) {
                continue;
            }

            /* masks select debug lines: they do not mix with a level */
            if (log->log_level & ~(vln_uint_t) VLN_LOG_DEBUG_ALL) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "invalid log level \"%V\"", &value[i]);
                return VLN_ERROR;
            }

            log->log_level |= d;
            found = 1;
            break;
        }

        if (!found) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid log level \"%V\"", &value[i]);
            return VLN_ERROR;
        }
    }

    /* "debug" alone means every debug line */
    if (log->log_level == VLN_LOG_DEBUG) {
        log->log_level = VLN_LOG_DEBUG_ALL;
    }

    return VLN_OK;
}


vln_int_t
vln_log_set_log(vln_conf_t *cf, vln_log_t **head)
{
    vln_str_t  *value;
    vln_log_t  *new_log;

    /* an embedded head not yet used is filled in place */
    if (*head != NULL && (*head)->log_level == 0) {
        new_log = *head;

    } else {
        new_log = (vln_log_t *) vln_pcalloc(cf->pool, sizeof(vln_log_t));
        if (new_log == NULL) {
            return VLN_ERROR;
        }

        if (*head == NULL) {
            *head = new_log;
        }
    }

    value = (vln_str_t *) cf->args->elts;

    if (vln_log_set_target(cf, new_log, &value[1]) != VLN_OK) {
        return VLN_ERROR;
    }

    if (vln_log_set_levels(cf, new_log) != VLN_OK) {
        return VLN_ERROR;
    }

    if (*head != new_log) {
        vln_log_insert(*head, new_log);
    }

    return VLN_OK;
}


static char *
vln_error_log(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_log_t  *head;

    (void) cmd;
    (void) conf;

    head = &cf->cycle->new_log;

    if (vln_log_set_log(cf, &head) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


vln_int_t
vln_log_open_default(vln_cycle_t *cycle)
{
    vln_log_t  *log;

    if (vln_log_get_file_log(&cycle->new_log) != NULL) {
        return VLN_OK;
    }

    if (cycle->new_log.log_level != 0) {
        log = (vln_log_t *) vln_pcalloc(cycle->pool, sizeof(vln_log_t));
        if (log == NULL) {
            return VLN_ERROR;
        }

    } else {
        log = &cycle->new_log;
    }

    log->log_level = VLN_LOG_ERR;

    log->file = vln_conf_open_file(cycle, &cycle->error_log);
    if (log->file == NULL) {
        return VLN_ERROR;
    }

    if (log != &cycle->new_log) {
        vln_log_insert(&cycle->new_log, log);
    }

    return VLN_OK;
}


vln_int_t
vln_log_redirect_stderr(vln_cycle_t *cycle)
{
    vln_fd_t    fd;
    vln_log_t  *log;

    /* a log on standard error keeps it */
    if (cycle->log_use_stderr) {
        return VLN_OK;
    }

    log = vln_log_get_file_log(cycle->log);
    if (log == NULL) {
        return VLN_OK;
    }

    fd = log->file->fd;

    if (fd != vln_stderr) {
        if (win32::SetStdHandle(win32::STD_ERROR_HANDLE, fd) == 0) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "SetStdHandle(STD_ERROR_HANDLE) failed");
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}
