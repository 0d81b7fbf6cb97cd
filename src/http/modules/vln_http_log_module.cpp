/*
 * vln_http_log_module: the module record, its levels with the default
 * log, and the log-phase handler that builds each line.
 */
#include "vln_http_log_module.h"


static void *vln_http_log_create_main_conf(vln_conf_t *cf);
static void *vln_http_log_create_loc_conf(vln_conf_t *cf);
static char *vln_http_log_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_log_init(vln_conf_t *cf);


static vln_str_t  vln_http_access_log = vln_string("logs/access.log");


static vln_command_t  vln_http_log_commands[] = {

    { vln_string("log_format"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_2MORE,
      vln_http_log_set_format,
      VLN_HTTP_MAIN_CONF_OFFSET,
      0,
      NULL },

    { vln_string("access_log"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF
                        |VLN_HTTP_LIF_CONF|VLN_HTTP_LMT_CONF|VLN_CONF_1MORE,
      vln_http_log_set_log,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("open_log_file_cache"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1234,
      vln_http_log_open_file_cache,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_log_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_log_init,                     /* postconfiguration */
    vln_http_log_create_main_conf,         /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_log_create_loc_conf,          /* create location configuration */
    vln_http_log_merge_loc_conf            /* merge location configuration */
};


vln_module_t  vln_http_log_module = {
    VLN_MODULE_V1,
    &vln_http_log_module_ctx,              /* module context */
    vln_http_log_commands,                 /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


/* The length of the line ops write for r. */
static size_t
vln_http_log_line_len(vln_http_request_t *r, vln_http_log_fmt_t *fmt)
{
    size_t              len;
    vln_uint_t          i;
    vln_http_log_op_t  *op;

    /* null for "combined", whose variables are taken as they are;
     * a null list would flush every variable of the request */
    if (fmt->flushes) {
        vln_http_script_flush_no_cacheable_variables(r, fmt->flushes);
    }

    len = 0;
    op = (vln_http_log_op_t *) fmt->ops->elts;

    for (i = 0; i < fmt->ops->nelts; i++) {
        len += op[i].len ? op[i].len : op[i].getlen(r, op[i].data);
    }

    return len;
}


static u_char *
vln_http_log_run_ops(vln_http_request_t *r, vln_http_log_fmt_t *fmt,
    u_char *p)
{
    vln_uint_t          i;
    vln_http_log_op_t  *op;

    op = (vln_http_log_op_t *) fmt->ops->elts;

    for (i = 0; i < fmt->ops->nelts; i++) {
        p = op[i].run(r, p, &op[i]);
    }

    return p;
}


/* One datagram with the peer's own facility and severity. */
static vln_int_t
vln_http_log_syslog(vln_http_request_t *r, vln_http_log_t *log, size_t len)
{
    u_char             *line, *p;
    size_t              size;
    ssize_t             n;
    vln_syslog_peer_t  *peer;

    peer = log->syslog_peer;

    /* "<191>Mar  7 14:05:09 host tag: " at the longest */
    len += sizeof("<191>") - 1 + vln_cached_syslog_time.len + 2
           + peer->hostname->len + peer->tag.len + 2;

    line = (u_char *) vln_pnalloc(r->pool, len);
    if (line == NULL) {
        return VLN_ERROR;
    }

    p = vln_syslog_add_header(peer, line);
    p = vln_http_log_run_ops(r, log->format, p);

    size = p - line;

    /* what a receiver takes in one datagram, as error-log lines */
    if (size > VLN_SYSLOG_MAX_STR) {
        size = VLN_SYSLOG_MAX_STR;
    }

    n = vln_syslog_send(peer, line, size);

    if (n < 0) {
        vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                      "send() to syslog failed");

    } else if ((size_t) n != size) {
        vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                      "send() to syslog has written only %z of %uz",
                      n, size);
    }

    return VLN_OK;
}


/* A line into the file's buffer; 0 when it does not fit even an empty
 * buffer and is to be written directly. */
static vln_uint_t
vln_http_log_buffered(vln_http_request_t *r, vln_http_log_t *log,
    vln_http_log_buf_t *buffer, size_t len)
{
    u_char  *p;

    if (len > (size_t) (buffer->last - buffer->pos)) {

        if (buffer->pos != buffer->start) {
            vln_http_log_write(r, log, buffer->start,
                               buffer->pos - buffer->start);
            buffer->pos = buffer->start;
        }

        if (len > (size_t) (buffer->last - buffer->pos)) {
            if (buffer->event && buffer->event->timer_set) {
                vln_event_timer_disarm(buffer->event);
            }

            return 0;
        }
    }

    p = buffer->pos;

    if (buffer->event && p == buffer->start) {
        vln_event_timer_arm(buffer->event, buffer->flush);
    }

    p = vln_http_log_run_ops(r, log->format, p);
    p = vln_cpymem(p, VLN_LINEFEED, VLN_LINEFEED_SIZE);

    buffer->pos = p;

    return 1;
}


/* The condition of if=: an empty value or "0" skips the log. */
static vln_int_t
vln_http_log_filter(vln_http_request_t *r, vln_http_log_t *log)
{
    vln_str_t  val;

    if (log->filter == NULL) {
        return VLN_OK;
    }

    if (vln_http_complex_value(r, log->filter, &val) != VLN_OK) {
        return VLN_ERROR;
    }

    if (val.len == 0 || (val.len == 1 && val.data[0] == '0')) {
        return VLN_DECLINED;
    }

    return VLN_OK;
}


static vln_int_t
vln_http_log_handler(vln_http_request_t *r)
{
    u_char                   *line, *p;
    size_t                    len;
    vln_int_t                 rc;
    vln_uint_t                l;
    vln_http_log_t           *log;
    vln_http_log_buf_t       *buffer;
    vln_http_log_loc_conf_t  *lcf;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http log handler");

    lcf = (vln_http_log_loc_conf_t *)
              r->loc_conf[vln_http_log_module.ctx_index];

    if (lcf->off || lcf->logs == NULL) {
        return VLN_OK;
    }

    log = (vln_http_log_t *) lcf->logs->elts;

    for (l = 0; l < lcf->logs->nelts; l++) {

        rc = vln_http_log_filter(r, &log[l]);

        if (rc == VLN_ERROR) {
            return VLN_ERROR;
        }

        if (rc == VLN_DECLINED) {
            continue;
        }

        if (vln_time() == log[l].disk_full_time) {
            /* a full disk is not tried again within the same second */
            continue;
        }

        len = vln_http_log_line_len(r, log[l].format);

        if (log[l].syslog_peer) {
            if (vln_http_log_syslog(r, &log[l], len) != VLN_OK) {
                return VLN_ERROR;
            }

            continue;
        }

        len += VLN_LINEFEED_SIZE;

        buffer = log[l].file ? (vln_http_log_buf_t *) log[l].file->data
                             : NULL;

        if (buffer && vln_http_log_buffered(r, &log[l], buffer, len)) {
            continue;
        }

        line = (u_char *) vln_pnalloc(r->pool, len);
        if (line == NULL) {
            return VLN_ERROR;
        }

        p = vln_http_log_run_ops(r, log[l].format, line);
        p = vln_cpymem(p, VLN_LINEFEED, VLN_LINEFEED_SIZE);

        vln_http_log_write(r, &log[l], line, p - line);
    }

    return VLN_OK;
}


static void *
vln_http_log_create_main_conf(vln_conf_t *cf)
{
    vln_http_log_fmt_t        *fmt;
    vln_http_log_main_conf_t  *lmcf;

    lmcf = (vln_http_log_main_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_log_main_conf_t));
    if (lmcf == NULL) {
        return NULL;
    }

    if (vln_array_init(&lmcf->formats, cf->pool, 4,
                       sizeof(vln_http_log_fmt_t))
        != VLN_OK)
    {
        return NULL;
    }

    /* "combined" comes first: the default log uses the first format */
    fmt = (vln_http_log_fmt_t *) vln_array_push(&lmcf->formats);
    if (fmt == NULL) {
        return NULL;
    }

    vln_str_set(&fmt->name, "combined");

    fmt->flushes = NULL;

    fmt->ops = vln_array_create(cf->pool, 16, sizeof(vln_http_log_op_t));
    if (fmt->ops == NULL) {
        return NULL;
    }

    return lmcf;
}


static void *
vln_http_log_create_loc_conf(vln_conf_t *cf)
{
    vln_http_log_loc_conf_t  *conf;

    conf = (vln_http_log_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_log_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    conf->open_file_cache = (vln_open_file_cache_t *) VLN_CONF_UNSET_PTR;

    return conf;
}


static char *
vln_http_log_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_log_t            *log;
    vln_http_log_fmt_t        *fmt;
    vln_http_log_loc_conf_t   *prev, *conf;
    vln_http_log_main_conf_t  *lmcf;

    prev = (vln_http_log_loc_conf_t *) parent;
    conf = (vln_http_log_loc_conf_t *) child;

    if (conf->open_file_cache == VLN_CONF_UNSET_PTR) {

        conf->open_file_cache = prev->open_file_cache;
        conf->open_file_cache_valid = prev->open_file_cache_valid;
        conf->open_file_cache_min_uses = prev->open_file_cache_min_uses;

        if (conf->open_file_cache == VLN_CONF_UNSET_PTR) {
            conf->open_file_cache = NULL;
        }
    }

    if (conf->logs || conf->off) {
        return VLN_CONF_OK;
    }

    conf->logs = prev->logs;
    conf->off = prev->off;

    if (conf->logs || conf->off) {
        return VLN_CONF_OK;
    }

    conf->logs = vln_array_create(cf->pool, 2, sizeof(vln_http_log_t));
    if (conf->logs == NULL) {
        return VLN_CONF_ERROR;
    }

    log = (vln_http_log_t *) vln_array_push(conf->logs);
    if (log == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memzero(log, sizeof(vln_http_log_t));

    log->file = vln_conf_open_file(cf->cycle, &vln_http_access_log);
    if (log->file == NULL) {
        return VLN_CONF_ERROR;
    }

    lmcf = (vln_http_log_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_log_module);

    fmt = (vln_http_log_fmt_t *) lmcf->formats.elts;
    log->format = &fmt[0];
    lmcf->combined_used = 1;

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_log_init(vln_conf_t *cf)
{
    vln_str_t                  *value;
    vln_array_t                 a;
    vln_http_handler_t         *h;
    vln_http_log_fmt_t         *fmt;
    vln_http_log_main_conf_t   *lmcf;
    vln_http_core_main_conf_t  *cmcf;

    lmcf = (vln_http_log_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_log_module);

    if (lmcf->combined_used) {
        if (vln_array_init(&a, cf->pool, 1, sizeof(vln_str_t)) != VLN_OK) {
            return VLN_ERROR;
        }

        value = (vln_str_t *) vln_array_push(&a);
        if (value == NULL) {
            return VLN_ERROR;
        }

        *value = vln_http_combined_fmt;
        fmt = (vln_http_log_fmt_t *) lmcf->formats.elts;

        /* the built-in variables of "combined" are never flushed */
        if (vln_http_log_compile_format(cf, NULL, fmt->ops, &a, 0)
            != VLN_CONF_OK)
        {
            return VLN_ERROR;
        }
    }

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_LOG_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_http_log_handler;

    return VLN_OK;
}
