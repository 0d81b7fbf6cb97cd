/*
 * The TLS handshake of a stream session, run as its SSL phase (after the
 * access checks, before preread): the server choice by the ClientHello's
 * name among the servers of the address, certificates named with
 * variables, ALPN, the handshake timeout and the client certificate
 * check.
 */
#include "vln_stream_ssl_module.h"


static void vln_stream_ssl_handshake_handler(vln_connection_t *c);


/* Steps 4 to 7 for a stream session: the server the name selects
 * becomes the session's (configuration and error log). */
static vln_int_t
vln_stream_ssl_choose(vln_connection_t *c, vln_str_t *name,
    vln_http_ssl_srv_conf_t **chosen)
{
    vln_int_t                    rc;
    vln_str_t                    host;
    vln_stream_session_t        *s;
    vln_stream_ssl_srv_conf_t   *sscf;
    vln_stream_core_srv_conf_t  *cscf;

    s = (vln_stream_session_t *) c->data;

    if (name != NULL) {
        host = *name;

        /* lower case, no trailing dot; a copy, as the ClientHello's
         * bytes are gone once the handshake ends */
        rc = vln_stream_validate_host(&host, c->pool, 1);

        if (rc == VLN_ERROR) {
            return VLN_ERROR;
        }

        if (rc == VLN_OK) {
            rc = vln_stream_find_virtual_server(s, &host, &cscf);

            if (rc == VLN_ERROR) {
                return VLN_ERROR;
            }

            if (rc == VLN_OK) {
                vln_stream_set_virtual_server(s, cscf);

                sscf = (vln_stream_ssl_srv_conf_t *)
                           vln_stream_get_module_srv_conf(s,
                                                      vln_stream_ssl_module);
                *chosen = &sscf->common;

                return vln_http_ssl_switch(c, *chosen);
            }
        }
    }

    sscf = (vln_stream_ssl_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_ssl_module);
    *chosen = &sscf->common;

    return VLN_OK;
}


/* The ClientHello hook (with the name read from the hello) and the
 * library's own server-name callback (name asked from the library). */
static int
vln_stream_ssl_servername(SSL *ssl_conn, int *ad, vln_str_t *name)
{
    return vln_http_ssl_servername_run(ssl_conn, ad, name,
                                       vln_stream_ssl_choose);
}


static int
vln_stream_ssl_servername_cb(SSL *ssl_conn, int *ad, void *arg)
{
    (void) arg;

    return vln_stream_ssl_servername(ssl_conn, ad, NULL);
}


/* The configured list (arg: its vln_str_t): the first protocol of it
 * the client offers, else a fatal alert (no_application_protocol). */
static int
vln_stream_ssl_alpn_select(SSL *ssl_conn, const unsigned char **out,
    unsigned char *outlen, const unsigned char *in, unsigned int inlen,
    void *arg)
{
    vln_str_t         *alpn;
    vln_connection_t  *c;

    alpn = (vln_str_t *) arg;

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);

    return vln_http_ssl_alpn_choose(c, out, outlen, alpn->data,
                                    (unsigned int) alpn->len, in, inlen);
}


static vln_ssl_client_hello_arg_t  vln_stream_ssl_hello = {
    vln_stream_ssl_servername
};


char *
vln_stream_ssl_callbacks(vln_conf_t *cf, vln_http_ssl_srv_conf_t *conf)
{
    vln_stream_ssl_srv_conf_t  *sscf;

    /* the shared record is the first field of the stream one */
    sscf = (vln_stream_ssl_srv_conf_t *) conf;

    (void) cf;

    if (vln_ssl_set_client_hello_callback(&conf->ssl, &vln_stream_ssl_hello)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    (void) SSL_CTX_set_tlsext_servername_callback(conf->ssl.ctx,
                                                  vln_stream_ssl_servername_cb);

    if (sscf->alpn.len) {
        SSL_CTX_set_alpn_select_cb(conf->ssl.ctx, vln_stream_ssl_alpn_select,
                                   &sscf->alpn);
    }

    return VLN_CONF_OK;
}


/* A name evaluated for the session data. */
static vln_int_t
vln_stream_ssl_eval(void *data, void *value, vln_str_t *out)
{
    return vln_stream_complex_value((vln_stream_session_t *) data,
                                    (vln_stream_complex_value_t *) value, out);
}


int
vln_stream_ssl_certificate(SSL *ssl_conn, void *arg)
{
    vln_connection_t  *c;

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);

    if (c->ssl->handshaked) {
        return 0;
    }

    return vln_http_ssl_load_certificates(c, c->pool,
                                          (vln_http_ssl_srv_conf_t *) arg,
                                          vln_stream_ssl_eval, c->data)
           == VLN_OK;
}


/* Write events have nothing to do until a content handler takes the
 * connection. */
static void
vln_stream_ssl_empty_handler(vln_event_t *wev)
{
    vln_log_debug(VLN_LOG_DEBUG_STREAM, wev->log, 0,
                  "stream ssl empty handler");
}


/* The handshake's start: VLN_OK when it is done at once, VLN_AGAIN
 * while it waits (the timer set), VLN_ERROR. */
static vln_int_t
vln_stream_ssl_init_connection(vln_stream_session_t *s,
    vln_stream_ssl_srv_conf_t *sscf)
{
    vln_int_t                    rc;
    vln_connection_t            *c;
    vln_stream_core_srv_conf_t  *cscf;

    c = s->connection;

    c->log->action = "SSL handshaking";

    cscf = (vln_stream_core_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_core_module);

    if (cscf->tcp_nodelay && vln_tcp_nodelay(c) != VLN_OK) {
        return VLN_ERROR;
    }

    if (vln_ssl_create_connection(&sscf->common.ssl, c, 0) != VLN_OK) {
        return VLN_ERROR;
    }

    rc = vln_ssl_handshake(c);

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    if (rc == VLN_AGAIN) {
        vln_event_timer_arm(c->read, sscf->handshake_timeout);

        c->ssl->handler = vln_stream_ssl_handshake_handler;

        return VLN_AGAIN;
    }

    c->read->handler = vln_stream_session_handler;
    c->write->handler = vln_stream_ssl_empty_handler;

    return VLN_OK;
}


vln_int_t
vln_stream_ssl_handler(vln_stream_session_t *s)
{
    vln_int_t                   rc;
    vln_connection_t           *c;
    vln_stream_ssl_srv_conf_t  *sscf;

    if (!s->ssl) {
        return VLN_OK;
    }

    c = s->connection;

    if (c->ssl == NULL) {
        sscf = (vln_stream_ssl_srv_conf_t *)
                   vln_stream_get_module_srv_conf(s, vln_stream_ssl_module);

        rc = vln_stream_ssl_init_connection(s, sscf);

        if (rc != VLN_OK) {
            return rc;
        }
    }

    /* the server the name chose, if any */
    sscf = (vln_stream_ssl_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_ssl_module);

    if (sscf->common.verify == VLN_HTTP_SSL_VERIFY_OFF) {
        return VLN_OK;
    }

    if (vln_http_ssl_verify_client(c, sscf->common.verify) != VLN_OK) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


static void
vln_stream_ssl_handshake_handler(vln_connection_t *c)
{
    vln_stream_session_t  *s;

    s = (vln_stream_session_t *) c->data;

    if (!c->ssl->handshaked) {
        if (c->read->timedout) {
            vln_log_error(VLN_LOG_INFO, c->log, win32::WSAETIMEDOUT,
                          "client timed out");
        }

        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    if (c->read->timer_set) {
        vln_event_timer_disarm(c->read);
    }

    c->read->handler = vln_stream_session_handler;
    c->write->handler = vln_stream_ssl_empty_handler;

    vln_stream_core_run_phases(s);
}
