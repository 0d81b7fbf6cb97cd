/*
 * flv: Flash video with pseudo-streaming.  "?start=N" sends the file
 * from byte N behind a fresh FLV header, so a player can seek by asking
 * for a new tail of the file; the offset is not checked against the
 * file's tags, the player gives one it read from the file's index.
 */
#include "vln_http.h"
#include "vln_http_file.h"
#include "vln_http_static.h"


static char *vln_http_flv(vln_conf_t *cf, vln_command_t *cmd, void *conf);


static vln_command_t  vln_http_flv_commands[] = {

    { vln_string("flv"),
      VLN_HTTP_LOC_CONF|VLN_CONF_NOARGS,
      vln_http_flv,
      0,
      0,
      NULL },

    vln_null_command
};


/* "FLV", version 1, audio and video, a 9-byte header, no previous tag. */
static u_char  vln_flv_header[] = "FLV\x1\x5\0\0\0\x9\0\0\0\0";

#define VLN_HTTP_FLV_HEADER_LEN  (sizeof(vln_flv_header) - 1)


static vln_http_module_t  vln_http_flv_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_flv_module = {
    VLN_MODULE_V1,
    &vln_http_flv_module_ctx,              /* module context */
    vln_http_flv_commands,                 /* module directives */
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


/* The start offset of the request: 0 unless "start" is a number above 0
 * and below the file's size. */
static vln_off_t
vln_http_flv_start(vln_http_request_t *r, vln_off_t size)
{
    vln_str_t  value;
    vln_off_t  start;

    if (r->args.len == 0
        || vln_http_arg(r, (u_char *) "start", 5, &value) != VLN_OK)
    {
        return 0;
    }

    start = vln_atoof(value.data, value.len);

    if (start == VLN_ERROR || start >= size) {
        return 0;
    }

    return start;
}


static vln_int_t
vln_http_flv_handler(vln_http_request_t *r)
{
    u_char                    *last;
    vln_off_t                  start, len;
    size_t                     root;
    vln_int_t                  rc;
    vln_uint_t                 i;
    vln_str_t                  path;
    vln_log_t                 *log;
    vln_buf_t                 *b;
    vln_chain_t                out[2];
    vln_open_file_info_t       of;
    vln_http_core_loc_conf_t  *clcf;

    if (!(r->method & (VLN_HTTP_GET|VLN_HTTP_HEAD))) {
        return VLN_HTTP_NOT_ALLOWED;
    }

    if (r->uri.data[r->uri.len - 1] == '/') {
        return VLN_DECLINED;
    }

    rc = vln_http_discard_request_body(r);

    if (rc != VLN_OK) {
        return rc;
    }

    rc = vln_http_map_uri_to_file(r, &path, &root, 0, &last);
    if (rc != VLN_OK) {
        return rc;
    }

    log = r->connection->log;

    path.len = last - path.data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0,
                  "http flv filename: \"%V\"", &path);

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    vln_http_open_file_info_init(clcf, &of);

    if (vln_http_set_disable_symlinks(r, clcf, &path, &of) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (vln_open_cached_file(clcf->open_file_cache, &path, &of, r->pool)
        != VLN_OK)
    {
        return vln_http_open_file_status(r, clcf, &of, path.data);
    }

    if (!of.is_file) {
        return VLN_DECLINED;
    }

    r->root_tested = !r->error_page;

    start = vln_http_flv_start(r, of.size);
    len = of.size;
    i = 1;

    if (start) {
        len = VLN_HTTP_FLV_HEADER_LEN + of.size - start;
        i = 0;
    }

    rc = vln_http_file_headers(r, &of);
    if (rc != VLN_OK) {
        return rc;
    }

    log->action = "sending flv to client";
    r->headers_out.content_length_n = len;

    if (start) {
        b = vln_calloc_buf(r->pool);
        if (b == NULL) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        b->pos = vln_flv_header;
        b->last = vln_flv_header + VLN_HTTP_FLV_HEADER_LEN;
        b->memory = 1;

        out[0].buf = b;
        out[0].next = &out[1];
    }

    b = vln_calloc_buf(r->pool);
    if (b == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->file = (vln_file_t *) vln_pcalloc(r->pool, sizeof(vln_file_t));
    if (b->file == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    rc = vln_http_send_header(r);

    if (rc == VLN_ERROR || rc > VLN_OK || r->header_only) {
        return rc;
    }

    b->file_pos = start;
    b->file_last = of.size;

    b->in_file = b->file_last ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = (b->last_buf || b->in_file) ? 0 : 1;

    b->file->fd = of.fd;
    b->file->name = path;
    b->file->log = log;
    b->file->directio = of.is_directio;

    out[1].buf = b;
    out[1].next = NULL;

    return vln_http_output_filter(r, &out[i]);
}


static char *
vln_http_flv(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;
    (void) conf;

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_flv_handler;

    return VLN_CONF_OK;
}
