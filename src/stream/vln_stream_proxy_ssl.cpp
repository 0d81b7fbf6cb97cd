/*
 * TLS from the stream proxy to upstreams: the context of a server (its
 * own, or shared with the block and every server without TLS settings),
 * the PROXY header sent in clear before the ClientHello, the server
 * name, ALPN, a client certificate named with variables, session reuse
 * and the checks of the upstream's certificate.
 */
#include "vln_stream_proxy.h"


// Prepares TLS towards upstreams in two stages. While the configuration is merged, a server gets a
// TLS context of its own or points at the one held by the block, and a context already built is
// reused. At run time the entry point sends the PROXY header if one is due, applies the settings
// that depend on the session, then starts the handshake. One handler takes its result, called
// directly or later from an event, and either goes on to proxying or tries the next upstream. The
// callbacks find the session in the upstream connection's data pointer, so it must be set before
// any of them can run.
static void vln_stream_proxy_ssl_handshake(vln_connection_t *pc);
static void vln_stream_proxy_ssl_save_session(vln_connection_t *pc);


/* Whether this level names any setting of the TLS context. */
static vln_uint_t
vln_stream_proxy_ssl_set_here(vln_stream_proxy_srv_conf_t *conf)
{
    // The tests look for unset marks, not for values: "proxy_ssl_verify off" stores 0, which is
    // set, and so gives the server a context of its own. The listed settings are those that end up
    // in the context. The server name, ALPN and the certificate cache are left out because they
    // are read from the configuration for each connection. A new setting that goes into the
    // context must be added here, or a server using it would share a context built without it.
    return conf->ssl_protocols != 0
           || conf->ssl_ciphers.data != NULL
           || conf->ssl_certificate != VLN_CONF_UNSET_PTR
           || conf->ssl_certificate_key != VLN_CONF_UNSET_PTR
           || conf->ssl_passwords != VLN_CONF_UNSET_PTR
           || conf->ssl_verify != VLN_CONF_UNSET
           || conf->ssl_verify_depth != VLN_CONF_UNSET_UINT
           || conf->ssl_trusted_certificate.data != NULL
           || conf->ssl_crl.data != NULL
           || conf->ssl_session_reuse != VLN_CONF_UNSET
           || conf->ssl_conf_commands != VLN_CONF_UNSET_PTR;
}


static char *
vln_stream_proxy_ssl_context(vln_conf_t *cf,
    vln_stream_proxy_srv_conf_t *conf)
{
    vln_pool_cleanup_t  *cln;

    if (vln_ssl_create(conf->ssl, conf->ssl_protocols, NULL) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // The context now holds library memory that the pool does not free by itself. If the cleanup
    // cannot be registered it is released by hand; once registered, the error returns below can
    // simply leave, as the pool's cleanup frees the context.
    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        vln_ssl_cleanup_ctx(conf->ssl);
        return VLN_CONF_ERROR;
    }

    cln->handler = vln_ssl_cleanup_ctx;
    cln->data = conf->ssl;

    if (vln_ssl_ciphers(cf, conf->ssl, &conf->ssl_ciphers, 0) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    if (conf->ssl_certificate && conf->ssl_certificate->value.len) {

        if (conf->ssl_certificate_key == NULL) {
            vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                          "no \"proxy_ssl_certificate_key\" is defined "
                          "for certificate \"%V\"",
                          &conf->ssl_certificate->value);
            return VLN_CONF_ERROR;
        }

        // Only a pair without variables can be loaded now. If either the certificate or the key
        // has variables, both wait for vln_stream_proxy_ssl_certificate, which loads them for each
        // connection.
        if (conf->ssl_certificate->lengths == NULL
            && conf->ssl_certificate_key->lengths == NULL)
        {
            if (vln_ssl_certificate(cf, conf->ssl,
                                    &conf->ssl_certificate->value,
                                    &conf->ssl_certificate_key->value,
                                    conf->ssl_passwords)
                != VLN_OK)
            {
                return VLN_CONF_ERROR;
            }
        }
    }

    // Checking needs a set of trusted certificates, so turning it on without one is a
    // configuration error rather than a handshake that could never pass. The CRL and the depth
    // matter only for this check and are not applied when it is off.
    if (conf->ssl_verify) {
        if (conf->ssl_trusted_certificate.len == 0) {
            vln_log_error(VLN_LOG_EMERG, cf->log, 0,
                          "no proxy_ssl_trusted_certificate for "
                          "proxy_ssl_verify");
            return VLN_CONF_ERROR;
        }

        if (vln_ssl_trusted_certificate(cf, conf->ssl,
                                        &conf->ssl_trusted_certificate,
                                        conf->ssl_verify_depth)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }

        if (vln_ssl_crl(cf, conf->ssl, &conf->ssl_crl) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    if (vln_ssl_client_session_cache(cf, conf->ssl, conf->ssl_session_reuse)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    if (vln_ssl_conf_commands(cf, conf->ssl, conf->ssl_conf_commands)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


/* Pass phrases for keys loaded at run time are kept in the
 * configuration pool; a list shared with the block level is kept once. */
static vln_int_t
vln_stream_proxy_ssl_passwords(vln_conf_t *cf,
    vln_stream_proxy_srv_conf_t *conf, vln_stream_proxy_srv_conf_t *prev)
{
    vln_uint_t  preserve, shared;

    // Must be read before the merge, which overwrites the unset mark; afterwards an inherited list
    // looks the same as one given here.
    shared = (conf->ssl_passwords == VLN_CONF_UNSET_PTR);

    vln_conf_merge_ptr_value(conf->ssl_passwords, prev->ssl_passwords, NULL);

    preserve = conf->ssl_certificate
               && conf->ssl_certificate->value.len
               && (conf->ssl_certificate->lengths
                   || conf->ssl_certificate_key->lengths);

    // A pair without variables has its key loaded while the configuration is read, so its pass
    // phrases need not outlive that.
    if (!preserve) {
        return VLN_OK;
    }

    conf->ssl_passwords = vln_ssl_preserve_passwords(cf, conf->ssl_passwords);
    if (conf->ssl_passwords == NULL) {
        return VLN_ERROR;
    }

    // Storing the kept list in the block level lets the next server that inherits it start from
    // this copy.
    if (shared) {
        prev->ssl_passwords = conf->ssl_passwords;
    }

    return VLN_OK;
}


char *
vln_stream_proxy_merge_ssl(vln_conf_t *cf, vln_stream_proxy_srv_conf_t *conf,
    vln_stream_proxy_srv_conf_t *prev)
{
    // This choice has to come before the merges below, since they fill in the unset marks it
    // tests. Example: servers A and B have no TLS settings and C sets proxy_ssl_ciphers. A
    // allocates the block's structure, B points at the same one, and C gets its own.
    if (vln_stream_proxy_ssl_set_here(conf)) {
        conf->ssl = (vln_ssl_t *) vln_pcalloc(cf->pool, sizeof(vln_ssl_t));
        if (conf->ssl == NULL) {
            return VLN_CONF_ERROR;
        }

        conf->ssl->log = cf->log;

    } else {
        if (prev->ssl == NULL) {
            prev->ssl = (vln_ssl_t *) vln_pcalloc(cf->pool, sizeof(vln_ssl_t));
            if (prev->ssl == NULL) {
                return VLN_CONF_ERROR;
            }

            prev->ssl->log = cf->log;
        }

        conf->ssl = prev->ssl;
    }

    vln_conf_merge_value(conf->ssl_enable, prev->ssl_enable, 0);
    vln_conf_merge_value(conf->ssl_session_reuse, prev->ssl_session_reuse, 1);
    // Zero means unset for a bit mask; the SET bit in the default keeps the merged value from
    // looking unset.
    vln_conf_merge_bitmask_value(conf->ssl_protocols, prev->ssl_protocols,
                                 (VLN_CONF_BITMASK_SET|VLN_SSL_TLSv1_2
                                  |VLN_SSL_TLSv1_3));
    vln_conf_merge_str_value(conf->ssl_ciphers, prev->ssl_ciphers, "DEFAULT");
    vln_conf_merge_ptr_value(conf->ssl_name, prev->ssl_name, NULL);
    vln_conf_merge_value(conf->ssl_server_name, prev->ssl_server_name, 0);
    vln_conf_merge_ptr_value(conf->ssl_alpn, prev->ssl_alpn, NULL);
    vln_conf_merge_value(conf->ssl_verify, prev->ssl_verify, 0);
    vln_conf_merge_uint_value(conf->ssl_verify_depth, prev->ssl_verify_depth,
                              1);
    vln_conf_merge_str_value(conf->ssl_trusted_certificate,
                             prev->ssl_trusted_certificate, "");
    vln_conf_merge_str_value(conf->ssl_crl, prev->ssl_crl, "");
    vln_conf_merge_ptr_value(conf->ssl_certificate, prev->ssl_certificate,
                             NULL);
    vln_conf_merge_ptr_value(conf->ssl_certificate_key,
                             prev->ssl_certificate_key, NULL);
    vln_conf_merge_ptr_value(conf->ssl_certificate_cache,
                             prev->ssl_certificate_cache, NULL);
    vln_conf_merge_ptr_value(conf->ssl_conf_commands,
                             prev->ssl_conf_commands, NULL);

    // Comes after the certificate and key merges, because whether the pass phrases must be kept
    // depends on the final pair.
    if (vln_stream_proxy_ssl_passwords(cf, conf, prev) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // Structures are allocated zeroed, so a non-null ctx means that an earlier server sharing this
    // one has already built it. That server had the same merged context settings, so nothing
    // differs. A server with TLS off builds nothing and leaves the shared structure for a later
    // one to fill.
    if (!conf->ssl_enable || conf->ssl->ctx) {
        return VLN_CONF_OK;
    }

    return vln_stream_proxy_ssl_context(cf, conf);
}


/*
 * Over TLS the PROXY header goes in clear before the ClientHello, in
 * one write.  VLN_OK when sent (or none is due), VLN_AGAIN when the
 * socket is not writable yet, VLN_DONE when the session has ended.
 */
static vln_int_t
vln_stream_proxy_send_proxy_protocol(vln_stream_session_t *s)
{
    u_char                        *p;
    ssize_t                        n, size;
    vln_connection_t              *c, *pc;
    vln_stream_upstream_t         *u;
    vln_stream_proxy_srv_conf_t   *pscf;
    u_char                         buf[VLN_PROXY_PROTOCOL_V1_MAX_HEADER];

    c = s->connection;
    u = s->upstream;
    pc = u->peer.connection;

    // The flag is set while a header is still due. It is cleared below only after a complete send,
    // so entering again after a wait retries the header, and entering after success does not send
    // it twice.
    if (!u->proxy_protocol) {
        return VLN_OK;
    }

    p = vln_proxy_protocol_write(c, buf, buf + sizeof(buf));
    if (p == NULL) {
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return VLN_DONE;
    }

    size = p - buf;

    n = pc->send(pc, buf, size);

    // Nothing has been sent in this case, so the buffer on the stack can be dropped: the next call
    // writes the header afresh. The timer bounds the wait for the socket to become writable.
    if (n == VLN_AGAIN) {
        if (vln_handle_write_event(pc->write, 0) != VLN_OK) {
            vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
            return VLN_DONE;
        }

        pscf = (vln_stream_proxy_srv_conf_t *)
                   vln_stream_get_module_srv_conf(s, vln_stream_proxy_module);

        vln_event_timer_arm(pc->write, pscf->timeout);
        pc->write->handler = vln_stream_proxy_connect_handler;

        return VLN_AGAIN;
    }

    if (n == VLN_ERROR) {
        vln_stream_proxy_finalize(s, VLN_STREAM_OK);
        return VLN_DONE;
    }

    if (n != size) {
        /* a header sent in pieces could be cut by the TLS records
         * written after it */
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "could not send PROXY protocol header at once");
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return VLN_DONE;
    }

    u->proxy_protocol = 0;

    return VLN_OK;
}


/* SNI and the name the certificate is checked against.  VLN_OK or
 * VLN_ERROR. */
static vln_int_t
vln_stream_proxy_ssl_name(vln_stream_session_t *s,
    vln_stream_proxy_srv_conf_t *pscf, vln_connection_t *pc)
{
    u_char                 *p, *last;
    vln_str_t               name;
    vln_stream_upstream_t  *u;

    u = s->upstream;

    // A configured name may hold variables and is evaluated for each session; otherwise the name
    // already stored with the upstream is used.
    if (pscf->ssl_name) {
        if (vln_stream_complex_value(s, pscf->ssl_name, &name) != VLN_OK) {
            return VLN_ERROR;
        }

    } else {
        name = u->ssl_name;
    }

    if (name.len == 0) {
        goto done;
    }

    last = name.data + name.len;

    p = name.data;

    // An IPv6 literal has colons inside its brackets, so the search for the port starts at the
    // closing one. In "[::1]:443" the bracket is at index 4 and the colon at 5, leaving "[::1]"; a
    // search from the start would stop at index 1 and leave "[". With no closing bracket the
    // search starts at the beginning.
    if (*p == '[') {
        p = vln_strlchr(p, last, ']');

        if (p == NULL) {
            p = name.data;
        }
    }

    p = vln_strlchr(p, last, ':');

    // Drops the port, which is part of neither SNI nor a certificate name: "example.com:8443" has
    // its colon at index 11 and becomes the 11 bytes "example.com".
    if (p != NULL) {
        name.len = p - name.data;
    }

    if (!pscf->ssl_server_name) {
        goto done;
    }

    /* no SNI for an IP literal */
    if (name.len == 0 || name.data[0] == '['
        || vln_inet_addr(name.data, name.len) != INADDR_NONE)
    {
        goto done;
    }

    // The name is a pointer and a length into a longer string, perhaps with the port still behind
    // it, while OpenSSL expects a terminated string. The copy has one extra byte for the NUL.
    p = (u_char *) vln_pnalloc(s->connection->pool, name.len + 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    (void) vln_cpystrn(p, name.data, name.len + 1);

    name.data = p;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "upstream SSL server name: \"%s\"", name.data);

    if (SSL_set_tlsext_host_name(pc->ssl->connection, (char *) name.data)
        == 0)
    {
        vln_ssl_error(VLN_LOG_ERR, s->connection->log, 0,
                      "SSL_set_tlsext_host_name(\"%s\") failed", name.data);
        return VLN_ERROR;
    }

done:

    // Every successful path ends here, with or without SNI, because the certificate check after
    // the handshake reads the name from this field.
    u->ssl_name = name;

    return VLN_OK;
}


/* The ALPN list in wire form; names of 1 to 255 bytes, none offered
 * when none is left.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_stream_proxy_ssl_alpn(vln_stream_session_t *s,
    vln_stream_proxy_srv_conf_t *pscf, vln_connection_t *pc)
{
    u_char                      *p, *wire;
    size_t                       len;
    vln_str_t                   *names;
    vln_uint_t                   i, n;
    vln_stream_complex_value_t  *cv;

    n = pscf->ssl_alpn->nelts;
    cv = (vln_stream_complex_value_t *) pscf->ssl_alpn->elts;

    names = (vln_str_t *) vln_palloc(s->connection->pool,
                                     n * sizeof(vln_str_t));
    if (names == NULL) {
        return VLN_ERROR;
    }

    // The first pass evaluates each name once, keeps the result and adds up the size; the second
    // copies from the kept results. Both passes must skip the same names, or the copy would not
    // match the buffer. For "h2" and "http/1.1" the size is 3 + 9 = 12 bytes: 2, "h2", 8,
    // "http/1.1". The limit of 255 is what fits in the length byte.
    len = 0;

    for (i = 0; i < n; i++) {
        if (vln_stream_complex_value(s, &cv[i], &names[i]) != VLN_OK) {
            return VLN_ERROR;
        }

        if (names[i].len >= 1 && names[i].len <= 255) {
            len += 1 + names[i].len;
        }
    }

    if (len == 0) {
        return VLN_OK;
    }

    wire = (u_char *) vln_pnalloc(s->connection->pool, len);
    if (wire == NULL) {
        return VLN_ERROR;
    }

    p = wire;

    for (i = 0; i < n; i++) {
        if (names[i].len >= 1 && names[i].len <= 255) {
            *p++ = (u_char) names[i].len;
            p = vln_cpymem(p, names[i].data, names[i].len);
        }
    }

    // Unlike most OpenSSL calls, this one returns 0 on success, so the test is the reverse of the
    // one for the host name.
    if (SSL_set_alpn_protos(pc->ssl->connection, wire, (unsigned int) len)
        != 0)
    {
        vln_ssl_error(VLN_LOG_ERR, s->connection->log, 0,
                      "SSL_set_alpn_protos() failed");
        return VLN_ERROR;
    }

    return VLN_OK;
}


/* A client certificate named with variables; an empty name means none.
 * VLN_OK or VLN_ERROR. */
static vln_int_t
vln_stream_proxy_ssl_certificate(vln_stream_session_t *s,
    vln_stream_proxy_srv_conf_t *pscf, vln_connection_t *pc)
{
    vln_str_t  cert, key;

    if (vln_stream_complex_value(s, pscf->ssl_certificate, &cert) != VLN_OK) {
        return VLN_ERROR;
    }

    // An empty result may have no bytes or begin with a NUL. The length is tested first so that no
    // byte is read from an empty string. The key is not evaluated when there is no certificate.
    if (cert.len == 0 || *cert.data == '\0') {
        return VLN_OK;
    }

    if (vln_stream_complex_value(s, pscf->ssl_certificate_key, &key)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    return vln_ssl_connection_certificate(pc, s->connection->pool, &cert,
                                          &key, pscf->ssl_certificate_cache,
                                          pscf->ssl_passwords);
}


/* The settings of a new TLS connection.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_stream_proxy_ssl_setup(vln_stream_session_t *s,
    vln_stream_proxy_srv_conf_t *pscf, vln_connection_t *pc)
{
    vln_stream_upstream_t  *u;

    u = s->upstream;

    // Must come first: the steps below work on pc->ssl, which this call creates.
    if (vln_ssl_create_connection(pscf->ssl, pc, VLN_SSL_BUFFER|VLN_SSL_CLIENT)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    // The name is worked out if either SNI or the certificate check needs it; with both off, its
    // variables are not evaluated.
    if ((pscf->ssl_server_name || pscf->ssl_verify)
        && vln_stream_proxy_ssl_name(s, pscf, pc) != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (pscf->ssl_alpn && vln_stream_proxy_ssl_alpn(s, pscf, pc) != VLN_OK) {
        return VLN_ERROR;
    }

    // The same test for variables as in the context, turned round: a pair loaded there is not
    // loaded again.
    if (pscf->ssl_certificate
        && pscf->ssl_certificate->value.len
        && (pscf->ssl_certificate->lengths
            || pscf->ssl_certificate_key->lengths)
        && vln_stream_proxy_ssl_certificate(s, pscf, pc) != VLN_OK)
    {
        return VLN_ERROR;
    }

    // An earlier session can only be offered in the ClientHello, so it is set before the handshake
    // starts. The callback is set now too, as under TLS 1.3 session tickets arrive after the
    // handshake.
    if (pscf->ssl_session_reuse) {
        pc->ssl->save_session = vln_stream_proxy_ssl_save_session;

        if (u->peer.set_session(&u->peer, u->peer.data) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


// Entry point once the upstream is connected, and again when a blocked PROXY header can be
// retried. A failure in the local setup ends the session, while a failed handshake goes to the
// next upstream.
void
vln_stream_proxy_ssl_init_connection(vln_stream_session_t *s)
{
    vln_int_t                     rc;
    vln_connection_t             *pc;
    vln_stream_upstream_t        *u;
    vln_stream_proxy_srv_conf_t  *pscf;

    u = s->upstream;
    pc = u->peer.connection;

    pscf = (vln_stream_proxy_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_proxy_module);

    rc = vln_stream_proxy_send_proxy_protocol(s);

    // The session has been finalized, so neither it nor the upstream connection may be touched
    // from here on.
    if (rc == VLN_DONE) {
        return;
    }

    if (rc == VLN_AGAIN) {
        /* the connect handler brings the write event back here */
        return;
    }

    // Guards against creating the TLS state a second time if this function is entered again for
    // the same connection.
    if (pc->ssl == NULL) {
        if (vln_stream_proxy_ssl_setup(s, pscf, pc) != VLN_OK) {
            vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    s->connection->log->action = "SSL handshaking to upstream";

    rc = vln_ssl_handshake(pc);

    if (rc == VLN_AGAIN) {

        // A write timer already running is left alone, so its deadline is not pushed back.
        if (!pc->write->timer_set) {
            vln_event_timer_arm(pc->write, pscf->connect_timeout);
        }

        pc->ssl->handler = vln_stream_proxy_ssl_handshake;
        return;
    }

    // Success and failure both go this way; the handler tells them apart by the handshaked flag,
    // not by rc.
    vln_stream_proxy_ssl_handshake(pc);
}


static void
vln_stream_proxy_ssl_handshake(vln_connection_t *pc)
{
    long                          rc;
    vln_stream_session_t         *s;
    vln_stream_upstream_t        *u;
    vln_stream_proxy_srv_conf_t  *pscf;

    s = (vln_stream_session_t *) pc->data;
    u = s->upstream;

    pscf = (vln_stream_proxy_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_proxy_module);

    if (!pc->ssl->handshaked) {
        vln_stream_proxy_next_upstream(s);
        return;
    }

    // With the check on, a completed handshake is not enough. The chain must verify and the
    // certificate must also match the name left by vln_stream_proxy_ssl_name; either failure moves
    // on to the next upstream before any client data is passed.
    if (pscf->ssl_verify) {
        rc = SSL_get_verify_result(pc->ssl->connection);

        if (rc != X509_V_OK) {
            vln_log_error(VLN_LOG_ERR, pc->log, 0,
                          "upstream SSL certificate verify error: (%l:%s)",
                          (int) rc, X509_verify_cert_error_string(rc));
            vln_stream_proxy_next_upstream(s);
            return;
        }

        if (vln_ssl_check_host(pc, &u->ssl_name) != VLN_OK) {
            vln_log_error(VLN_LOG_ERR, pc->log, 0,
                          "upstream SSL certificate does not match \"%V\"",
                          &u->ssl_name);
            vln_stream_proxy_next_upstream(s);
            return;
        }
    }

    // The timer was limiting the handshake; left armed, it could fire later on a connection that
    // is already proxying.
    if (pc->write->timer_set) {
        vln_event_timer_disarm(pc->write);
    }

    vln_stream_proxy_init_upstream(s);
}


static void
vln_stream_proxy_ssl_save_session(vln_connection_t *pc)
{
    vln_stream_session_t   *s;
    vln_stream_upstream_t  *u;

    s = (vln_stream_session_t *) pc->data;
    u = s->upstream;

    // The TLS layer knows only the connection, so this passes the call on to the peer's own
    // method, the counterpart of set_session in the setup.
    u->peer.save_session(&u->peer, u->peer.data);
}
