/*
 * The authentication request's records and the pieces that work without
 * a connection: the request builder and the response parsers.
 */
#ifndef VLN_MAIL_AUTH_HTTP_H
#define VLN_MAIL_AUTH_HTTP_H

#include "vln_mail.h"


/* The longest wait an Auth-Wait may ask for, in milliseconds: the
 * value is multiplied by 1000 and must stay inside the timer's range. */
#define VLN_MAIL_AUTH_MAX_WAIT   0x7fffffffULL


typedef struct {
    vln_addr_t               *peer;

    vln_msec_t                timeout;
    vln_flag_t                pass_client_cert;

    vln_str_t                 host_header;
    vln_str_t                 uri;
    vln_str_t                 header;

    vln_array_t              *headers;      /* of vln_keyval_t */

    u_char                   *file;
    vln_uint_t                line;
} vln_mail_auth_http_conf_t;


typedef struct vln_mail_auth_http_ctx_s  vln_mail_auth_http_ctx_t;

typedef void (*vln_mail_auth_http_handler_pt)(vln_mail_session_t *s,
    vln_mail_auth_http_ctx_t *ctx);

struct vln_mail_auth_http_ctx_s {
    vln_buf_t                      *request;
    vln_buf_t                      *response;
    vln_peer_connection_t           peer;

    vln_mail_auth_http_handler_pt   handler;

    vln_uint_t                      state;

    u_char                         *header_name_start;
    u_char                         *header_name_end;
    u_char                         *header_start;
    u_char                         *header_end;

    vln_str_t                       addr;
    vln_str_t                       port;
    vln_str_t                       err;
    vln_str_t                       errmsg;
    vln_str_t                       errcode;

    vln_time_sec_t                  sleep;

    vln_pool_t                     *pool;
};


/* The whole GET request for s's credentials, in pool; null when memory
 * or a TLS value cannot be had. */
vln_buf_t *vln_mail_auth_http_create_request(vln_mail_session_t *s,
    vln_pool_t *pool, vln_mail_auth_http_conf_t *ahcf);

/* Skips a status line at ctx->response->pos.  VLN_OK: the header lines
 * follow (pos moved past the line, or back to the start when the
 * response has no status line); VLN_AGAIN: more bytes needed;
 * VLN_ERROR: a CR not followed by LF. */
vln_int_t vln_mail_auth_http_parse_status_line(vln_mail_auth_http_ctx_t *ctx);

/* One header line at ctx->response->pos: VLN_OK with the name and value
 * pointers set, VLN_DONE at the empty line that ends the header,
 * VLN_AGAIN for more bytes, VLN_ERROR for a malformed line. */
vln_int_t vln_mail_auth_http_parse_header_line(vln_mail_auth_http_ctx_t *ctx);

#endif /* VLN_MAIL_AUTH_HTTP_H */
