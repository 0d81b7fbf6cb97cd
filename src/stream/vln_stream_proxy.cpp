/*
 * A proxied stream session: the upstream chosen (a group, an implicit
 * group, or an address computed from variables and resolved), the
 * connect attempts with their states and retries, the PROXY header and
 * the preread bytes put first towards the upstream, and the end.
 */
#include "vln_stream_proxy.h"


// Connects a client session to an upstream and prepares the relay between them. The handler builds
// s->upstream and finds the peers, at once or after an asynchronous name lookup, then starts a
// connect attempt. An attempt that succeeds goes on to set up the upstream connection and start
// the relay; one that fails returns its peer and loops back to another attempt while tries and
// time allow. Both connections use the client's pool and log, and the finalizer releases what the
// session holds at whatever stage it ends.
static vln_int_t vln_stream_proxy_set_local(vln_stream_session_t *s,
    vln_stream_upstream_t *u, vln_stream_upstream_local_t *local);
static vln_int_t vln_stream_proxy_eval(vln_stream_session_t *s,
    vln_stream_upstream_t *u, vln_stream_proxy_srv_conf_t *pscf);
static void vln_stream_proxy_resolve_handler(vln_resolver_ctx_t *ctx);
static void vln_stream_proxy_connect(vln_stream_session_t *s);
static vln_int_t vln_stream_proxy_test_connect(vln_connection_t *c);
static u_char *vln_stream_proxy_log_error(vln_log_t *log, u_char *buf,
    size_t len);


/* A relay buffer of size bytes in b.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_stream_proxy_buffer(vln_pool_t *pool, vln_buf_t *b, size_t size)
{
    u_char  *p;

    p = (u_char *) vln_pnalloc(pool, size);
    if (p == NULL) {
        return VLN_ERROR;
    }

    // An empty buffer: filled bytes lie from pos to last, free room from last to end.
    b->start = p;
    b->end = p + size;
    b->pos = p;
    b->last = p;

    return VLN_OK;
}


/* The tries and the clock of a first connect. */
static void
vln_stream_proxy_start_tries(vln_stream_upstream_t *u,
    vln_stream_proxy_srv_conf_t *pscf)
{
    // The start time is what the retry timeout is later measured from, across the attempts
    // together.
    u->peer.start_time = vln_current_msec;

    // Lowers the count but does not raise it: with a limit of 3, 5 tries become 3 and 2 stay 2. A
    // limit of 0 leaves the count alone. It has to run after the peer setup, since the count is
    // still zero before that.
    if (pscf->next_upstream_tries
        && u->peer.tries > pscf->next_upstream_tries)
    {
        u->peer.tries = pscf->next_upstream_tries;
    }
}


// Sets up the proxy state and finds the peers in one of four ways: the configured group, a group
// that matches the computed name, a literal address, or a name to be resolved. The first three
// reach the connect before this returns; the last returns early and goes on in
// vln_stream_proxy_resolve_handler. Each failure here ends the session through
// vln_stream_proxy_finalize.
void
vln_stream_proxy_handler(vln_stream_session_t *s)
{
    vln_connection_t                 *c;
    vln_stream_upstream_t            *u;
    vln_stream_proxy_srv_conf_t      *pscf;
    vln_stream_upstream_srv_conf_t   *uscf;

    c = s->connection;

    pscf = (vln_stream_proxy_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_proxy_module);

    vln_log_debug(VLN_LOG_DEBUG_STREAM, c->log, 0, "proxy connection handler");

    u = (vln_stream_upstream_t *) vln_pcalloc(c->pool,
                                              sizeof(vln_stream_upstream_t));
    // s->upstream is not set yet, and the finalizer then skips straight to ending the session.
    if (u == NULL) {
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    s->upstream = u;

    // Installed after s->upstream is set, because the log handler reads through that pointer
    // without a test.
    s->log_handler = vln_stream_proxy_log_error;

    u->requests = 1;

    u->peer.log = c->log;
    u->peer.log_error = VLN_ERROR_ERR;

    if (vln_stream_proxy_set_local(s, u, pscf->local) != VLN_OK) {
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    if (pscf->socket_keepalive) {
        u->peer.so_keepalive = 1;
    }

    u->peer.type = c->type;
    u->start_sec = vln_time();

    c->write->handler = vln_stream_proxy_downstream_handler;
    c->read->handler = vln_stream_proxy_downstream_handler;

    s->upstream_states = vln_array_create(c->pool, 1,
                                          sizeof(vln_stream_upstream_state_t));
    if (s->upstream_states == NULL) {
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    if (vln_stream_proxy_buffer(c->pool, &u->downstream_buf,
                                pscf->buffer_size)
        != VLN_OK)
    {
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // Client data that is already ready may bring no new event, so the read event is posted by
    // hand for the handler just installed.
    if (c->read->ready) {
        vln_event_post(c->read, &vln_posted_events);
    }

    if (pscf->upstream_value) {
        if (vln_stream_proxy_eval(s, u, pscf) != VLN_OK) {
            vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    // Null here means that the target was not computed from variables, as the structure starts
    // zeroed.
    if (u->resolved == NULL) {

        uscf = pscf->upstream;

        if (uscf == NULL) {
            vln_log_error(VLN_LOG_ALERT, c->log, 0,
                          "no upstream configuration");
            vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        goto found;
    }

    /* a computed target: a group of that name, else its own peers */

    {
        vln_uint_t                         i;
        vln_resolver_ctx_t                *ctx, temp;
        vln_stream_upstream_resolved_t    *ur;
        vln_stream_core_srv_conf_t        *cscf;
        vln_stream_upstream_srv_conf_t   **uscfp;
        vln_stream_upstream_main_conf_t   *umcf;

        ur = u->resolved;

        // A first value for a target outside the groups; a matching group replaces it with its own
        // host at the found label.
        u->ssl_name = ur->host;

        umcf = (vln_stream_upstream_main_conf_t *)
            vln_stream_get_module_main_conf(s, vln_stream_upstream_module);

        uscfp = (vln_stream_upstream_srv_conf_t **) umcf->upstreams.elts;

        // Names compare without regard to case. A target without a port matches a group whose port
        // is 0, so "backend" finds such a group while "backend:8080" needs one with port 8080.
        for (i = 0; i < umcf->upstreams.nelts; i++) {

            uscf = uscfp[i];

            if (uscf->host.len == ur->host.len
                && ((uscf->port == 0 && ur->no_port)
                    || uscf->port == ur->port)
                && vln_strncasecmp(uscf->host.data, ur->host.data,
                                   ur->host.len)
                   == 0)
            {
                goto found;
            }
        }

        // The target was already an address, so no resolver is needed. A port is required except
        // for a unix socket, which has none.
        if (ur->sockaddr) {

            if (ur->port == 0 && ur->sockaddr->sa_family != AF_UNIX) {
                vln_log_error(VLN_LOG_ERR, c->log, 0,
                              "no port in upstream \"%V\"", &ur->host);
                vln_stream_proxy_finalize(s,
                                          VLN_STREAM_INTERNAL_SERVER_ERROR);
                return;
            }

            if (vln_stream_upstream_create_round_robin_peer(s, ur)
                != VLN_OK)
            {
                vln_stream_proxy_finalize(s,
                                          VLN_STREAM_INTERNAL_SERVER_ERROR);
                return;
            }

            vln_stream_proxy_start_tries(u, pscf);
            vln_stream_proxy_connect(s);
            return;
        }

        if (ur->port == 0) {
            vln_log_error(VLN_LOG_ERR, c->log, 0,
                          "no port in upstream \"%V\"", &ur->host);
            vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        temp.name = ur->host;

        cscf = (vln_stream_core_srv_conf_t *)
                   vln_stream_get_module_srv_conf(s, vln_stream_core_module);

        // Two different failures come back as pointers: null, and the marker VLN_NO_RESOLVER,
        // which must not be used as a context.
        ctx = vln_resolve_start(cscf->resolver, &temp);
        if (ctx == NULL) {
            vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        if (ctx == VLN_NO_RESOLVER) {
            vln_log_error(VLN_LOG_ERR, c->log, 0,
                          "no resolver defined to resolve %V", &ur->host);
            vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        ctx->name = ur->host;
        ctx->handler = vln_stream_proxy_resolve_handler;
        ctx->data = s;
        ctx->timeout = cscf->resolver_timeout;

        // Stored before the lookup starts, so that the finalizer can drop a pending lookup. If the
        // answer came inside the call, the handler would clear the pointer, and storing it
        // afterwards would leave a stale one.
        ur->ctx = ctx;

        if (vln_resolve_name(ctx) != VLN_OK) {
            // Cleared first so that the finalizer does not call vln_resolve_name_done for a lookup
            // that failed to start.
            ur->ctx = NULL;
            vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        }

        return;
    }

found:

    u->upstream = uscf;
    u->ssl_name = uscf->host;

    // Must come before the tries are capped and the connect starts, since both work on the peer
    // data of the session.
    if (uscf->peer.init(s, uscf) != VLN_OK) {
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    vln_stream_proxy_start_tries(u, pscf);
    vln_stream_proxy_connect(s);
}


/* The local address of upstream connections, evaluated when it holds
 * variables (an unusable value gives none).  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_stream_proxy_set_local(vln_stream_session_t *s, vln_stream_upstream_t *u,
    vln_stream_upstream_local_t *local)
{
    vln_int_t    rc;
    vln_str_t    val;
    vln_addr_t  *addr;

    // A null local leaves the choice of address to the system, and a fixed one is used by pointer.
    // One with variables is evaluated for this session.
    if (local == NULL) {
        u->peer.local = NULL;
        return VLN_OK;
    }

    if (local->value == NULL) {
        u->peer.local = local->addr;
        return VLN_OK;
    }

    if (vln_stream_complex_value(s, local->value, &val) != VLN_OK) {
        return VLN_ERROR;
    }

    if (val.len == 0) {
        return VLN_OK;
    }

    addr = (vln_addr_t *) vln_palloc(s->connection->pool, sizeof(vln_addr_t));
    if (addr == NULL) {
        return VLN_ERROR;
    }

    rc = vln_parse_addr_port(s->connection->pool, addr, val.data, val.len);

    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    // Text that does not parse is logged but does not fail the session: peer.local stays null from
    // the zeroed structure, as it does for an empty value.
    if (rc != VLN_OK) {
        vln_log_error(VLN_LOG_ERR, s->connection->log, 0,
                      "invalid local address \"%V\"", &val);
        return VLN_OK;
    }

    addr->name = val;
    u->peer.local = addr;

    return VLN_OK;
}


/* A proxy_pass with variables: the target evaluated and parsed into
 * u->resolved.  VLN_OK or VLN_ERROR (logged). */
static vln_int_t
vln_stream_proxy_eval(vln_stream_session_t *s, vln_stream_upstream_t *u,
    vln_stream_proxy_srv_conf_t *pscf)
{
    vln_str_t                        host;
    vln_url_t                        url;
    vln_stream_upstream_resolved_t  *ur;

    if (vln_stream_complex_value(s, pscf->upstream_value, &host) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_memzero(&url, sizeof(vln_url_t));

    url.url = host;
    // Keeps the parser from looking the name up itself, which could block the event loop. A name
    // therefore comes back without addresses and goes to the resolver later.
    url.no_resolve = 1;

    if (vln_parse_url(s->connection->pool, &url) != VLN_OK) {
        if (url.err) {
            vln_log_error(VLN_LOG_ERR, s->connection->log, 0,
                          "%s in upstream \"%V\"", url.err, &url.url);
        }

        return VLN_ERROR;
    }

    ur = (vln_stream_upstream_resolved_t *)
             vln_pcalloc(s->connection->pool,
                         sizeof(vln_stream_upstream_resolved_t));
    if (ur == NULL) {
        return VLN_ERROR;
    }

    u->resolved = ur;

    // Filled when the target was a literal address. The sockaddr is what the caller tests to tell
    // this case from a name.
    if (url.addrs) {
        ur->sockaddr = url.addrs[0].sockaddr;
        ur->socklen = url.addrs[0].socklen;
        ur->name = url.addrs[0].name;
        ur->naddrs = 1;
    }

    ur->host = url.host;
    ur->port = url.port;
    ur->no_port = url.no_port;

    return VLN_OK;
}


// Continues vln_stream_proxy_handler once the resolver has answered: it turns the addresses into
// round robin peers, releases the lookup and starts the first connect.
static void
vln_stream_proxy_resolve_handler(vln_resolver_ctx_t *ctx)
{
    vln_stream_session_t            *s;
    vln_stream_upstream_t           *u;
    vln_stream_proxy_srv_conf_t     *pscf;
    vln_stream_upstream_resolved_t  *ur;

    s = (vln_stream_session_t *) ctx->data;
    u = s->upstream;
    ur = u->resolved;

    // A nonzero state is the resolver's error. ur->ctx is still set here and on the failure below,
    // so the finalizer releases the lookup.
    if (ctx->state) {
        vln_log_error(VLN_LOG_ERR, s->connection->log, 0,
                      "%V could not be resolved (%i: %s)",
                      &ctx->name, ctx->state,
                      vln_resolver_strerror(ctx->state));

        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    ur->naddrs = ctx->naddrs;
    ur->addrs = ctx->addrs;

    if (vln_stream_upstream_create_round_robin_peer(s, ur) != VLN_OK) {
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    /* the peers copied their addresses: the answer can go */
    vln_resolve_name_done(ctx);
    // Cleared right after the release, or the finalizer would release the same context again.
    ur->ctx = NULL;

    pscf = (vln_stream_proxy_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_proxy_module);

    vln_stream_proxy_start_tries(u, pscf);
    vln_stream_proxy_connect(s);
}


// Starts one connect attempt with its own entry in s->upstream_states. It is called for the first
// try and again from vln_stream_proxy_next_upstream, so what an attempt changes is set anew here.
// It either goes on at once, waits for vln_stream_proxy_connect_handler, moves to the next peer or
// ends the session.
static void
vln_stream_proxy_connect(vln_stream_session_t *s)
{
    vln_int_t                     rc;
    vln_connection_t             *c, *pc;
    vln_stream_upstream_t        *u;
    vln_stream_proxy_srv_conf_t  *pscf;

    c = s->connection;
    c->log->action = "connecting to upstream";

    pscf = (vln_stream_proxy_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_proxy_module);

    u = s->upstream;

    u->connected = 0;
    // Restored from the configuration because queueing the PROXY header clears the flag.
    u->proxy_protocol = pscf->proxy_protocol;

    // Closes the timing of the previous attempt. This must precede the new start time below: an
    // attempt begun at 1000 and given up at 1250 gets 250.
    if (u->state) {
        u->state->response_time = vln_current_msec - u->start_msec;
    }

    // The push may move the array, so u->state is taken anew from it and older element pointers
    // must not be kept.
    u->state = (vln_stream_upstream_state_t *)
                   vln_array_push(s->upstream_states);
    if (u->state == NULL) {
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    vln_memzero(u->state, sizeof(vln_stream_upstream_state_t));

    u->start_msec = vln_current_msec;

    // The value -1 marks a time not yet measured; the finalizer fills in response_time if it still
    // finds the mark.
    u->state->connect_time = (vln_msec_t) -1;
    u->state->first_byte_time = (vln_msec_t) -1;
    u->state->response_time = (vln_msec_t) -1;

    rc = vln_event_connect_peer(&u->peer);

    vln_log_debug(VLN_LOG_DEBUG_STREAM, c->log, 0, "proxy connect: %i", rc);

    if (rc == VLN_ERROR) {
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // Recorded before the results below are told apart, so a refused or busy attempt also shows
    // its peer where a name is known.
    u->state->peer = u->peer.name;

    if (u->upstream && (u->upstream->flags & VLN_STREAM_UPSTREAM_MODIFY)
        && u->upstream->shm_zone && u->peer.name)
    {
        /* a shared list may drop the peer's name while we still show it */
        u->state->peer = (vln_str_t *) vln_palloc(c->pool, sizeof(vln_str_t));
        if (u->state->peer == NULL) {
            vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        u->state->peer->len = u->peer.name->len;
        u->state->peer->data = vln_pstrdup(c->pool, u->peer.name);
        if (u->state->peer->data == NULL) {
            vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
            return;
        }

        // The peer's name now points to the copy as well, which keeps the log lines that print it
        // valid.
        u->peer.name = u->state->peer;
    }

    // No peer could be picked, so another round would not help and the session ends with a bad
    // gateway.
    if (rc == VLN_BUSY) {
        vln_log_error(VLN_LOG_ERR, c->log, 0, "no live upstreams");
        vln_stream_proxy_finalize(s, VLN_STREAM_BAD_GATEWAY);
        return;
    }

    // This peer failed at once, but another one may still work.
    if (rc == VLN_DECLINED) {
        vln_stream_proxy_next_upstream(s);
        return;
    }

    /* rc == VLN_OK || rc == VLN_AGAIN || rc == VLN_DONE */

    pc = u->peer.connection;

    // The connect handler finds the session through pc->data, so this must be set before a handler
    // can run.
    pc->data = s;
    pc->log = c->log;
    pc->pool = c->pool;
    pc->read->log = c->log;
    pc->write->log = c->log;

    if (rc != VLN_AGAIN) {
        vln_stream_proxy_init_upstream(s);
        return;
    }

    // The outcome may be reported on either event, so both lead to the same handler. The timer
    // sits on the write event alone, which is where that handler disarms it.
    pc->read->handler = vln_stream_proxy_connect_handler;
    pc->write->handler = vln_stream_proxy_connect_handler;

    vln_event_timer_arm(pc->write, pscf->connect_timeout);
}


/* Whether the last connect came through: the socket's pending error. */
static vln_int_t
vln_stream_proxy_test_connect(vln_connection_t *c)
{
    int  err, len;

    err = 0;
    len = sizeof(int);

    // A connect that does not block leaves its result in SO_ERROR, where 0 means success. If the
    // query itself fails, the socket error of the query is used instead.
    if (win32::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, (char *) &err, &len)
        == -1)
    {
        err = vln_socket_errno;
    }

    if (err) {
        (void) vln_connection_error(c, err, "connect() failed");
        return VLN_ERROR;
    }

    return VLN_OK;
}


// Runs when a pending connect has finished or timed out; c is the upstream connection here, not
// the client's. A timeout or a socket error moves to the next peer, and success goes on to
// vln_stream_proxy_init_upstream.
void
vln_stream_proxy_connect_handler(vln_event_t *ev)
{
    vln_connection_t      *c;
    vln_stream_session_t  *s;

    c = (vln_connection_t *) ev->data;
    s = (vln_stream_session_t *) c->data;

    if (ev->timedout) {
        vln_log_error(VLN_LOG_ERR, c->log, win32::WSAETIMEDOUT,
                      "upstream timed out");
        vln_stream_proxy_next_upstream(s);
        return;
    }

    // The connect timeout must not fire later, when the relay's handler is in place on the same
    // event.
    if (c->write->timer_set) {
        vln_event_timer_disarm(c->write);
    }

    vln_log_debug(VLN_LOG_DEBUG_STREAM, c->log, 0,
                  "stream proxy connect upstream");

    if (vln_stream_proxy_test_connect(c) != VLN_OK) {
        vln_stream_proxy_next_upstream(s);
        return;
    }

    vln_stream_proxy_init_upstream(s);
}


/* Puts in front of what goes to the upstream: first the PROXY header,
 * then the bytes the client sent before the proxy started. */
static vln_int_t
vln_stream_proxy_queue_first(vln_stream_session_t *s,
    vln_stream_upstream_t *u)
{
    u_char            *p;
    vln_chain_t       *cl;
    vln_connection_t  *c;

    c = s->connection;

    // The buffer structure is copied but its bytes are not, so the client's buffer must stay in
    // place until they are sent. An empty buffer is queued too, as a mere flush with temporary at
    // 0.
    if (c->buffer && c->buffer->pos <= c->buffer->last) {

        cl = vln_chain_get_free_buf(c->pool, &u->free);
        if (cl == NULL) {
            return VLN_ERROR;
        }

        *cl->buf = *c->buffer;

        cl->buf->tag = (vln_buf_tag_t) &vln_stream_proxy_module;
        cl->buf->temporary = (cl->buf->pos == cl->buf->last) ? 0 : 1;
        cl->buf->flush = 1;

        // Both parts are linked in at the head of the chain, so they are added in reverse: the
        // PROXY header comes second and thereby goes out first.
        cl->next = u->upstream_out;
        u->upstream_out = cl;
    }

    if (u->proxy_protocol) {

        cl = vln_chain_get_free_buf(c->pool, &u->free);
        if (cl == NULL) {
            return VLN_ERROR;
        }

        p = (u_char *) vln_pnalloc(c->pool,
                                   VLN_PROXY_PROTOCOL_V1_MAX_HEADER);
        if (p == NULL) {
            return VLN_ERROR;
        }

        cl->buf->pos = p;

        p = vln_proxy_protocol_write(c, p,
                                     p + VLN_PROXY_PROTOCOL_V1_MAX_HEADER);
        if (p == NULL) {
            return VLN_ERROR;
        }

        cl->buf->last = p;
        cl->buf->temporary = 1;
        // The buffer may come from the free list with flags of an earlier use, so they are set
        // explicitly.
        cl->buf->flush = 0;
        cl->buf->last_buf = 0;
        cl->buf->tag = (vln_buf_tag_t) &vln_stream_proxy_module;

        cl->next = u->upstream_out;
        u->upstream_out = cl;

        // Keeps a second call in the same attempt from queueing another header.
        u->proxy_protocol = 0;
    }

    return VLN_OK;
}


// Turns a connected socket into a running relay. With TLS enabled it hands over to the handshake
// and can pass that point in a later call, once pc->ssl->handshaked is set.
void
vln_stream_proxy_init_upstream(vln_stream_session_t *s)
{
    u_char                        addr[VLN_SOCKADDR_STRLEN];
    vln_str_t                     str;
    vln_connection_t             *c, *pc;
    vln_log_handler_pt            saved;
    vln_stream_upstream_t        *u;
    vln_stream_core_srv_conf_t   *cscf;
    vln_stream_proxy_srv_conf_t  *pscf;

    u = s->upstream;
    pc = u->peer.connection;
    c = s->connection;

    cscf = (vln_stream_core_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_core_module);
    pscf = (vln_stream_proxy_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_proxy_module);

    // Nothing has been queued for this upstream yet, so a failure can still move on to another
    // peer.
    if (pc->type == SOCK_STREAM
        && cscf->tcp_nodelay
        && vln_tcp_nodelay(pc) != VLN_OK)
    {
        vln_stream_proxy_next_upstream(s);
        return;
    }

    if (pscf->ssl_enable && pc->type == SOCK_STREAM
        && (pc->ssl == NULL || !pc->ssl->handshaked))
    {
        vln_stream_proxy_ssl_init_connection(s);
        return;
    }

    if (c->log->log_level >= VLN_LOG_INFO) {
        str.len = VLN_SOCKADDR_STRLEN;
        str.data = addr;

        if (vln_connection_local_sockaddr(pc, &str, 1) == VLN_OK) {
            // The log handler is taken off for this one line, which already names both ends, and
            // put back at once because the log is shared by the whole session.
            saved = c->log->handler;
            c->log->handler = NULL;

            vln_log_error(VLN_LOG_INFO, c->log, 0, "%sproxy %V connected to %V",
                          pc->type == SOCK_DGRAM ? "udp " : "",
                          &str, u->peer.name);

            c->log->handler = saved;
        }
    }

    // Measured from the start of the attempt, so with TLS the handshake is included.
    u->state->connect_time = vln_current_msec - u->start_msec;

    if (u->peer.notify) {
        u->peer.notify(&u->peer, u->peer.data,
                       VLN_STREAM_UPSTREAM_NOTIFY_CONNECT);
    }

    // Allocated when a connect has first succeeded; a buffer that is already there is reused.
    if (u->upstream_buf.start == NULL
        && vln_stream_proxy_buffer(c->pool, &u->upstream_buf,
                                   pscf->buffer_size)
           != VLN_OK)
    {
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    if (vln_stream_proxy_queue_first(s, u) != VLN_OK) {
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    u->upload_rate = vln_stream_complex_value_size(s, pscf->upload_rate, 0);
    u->download_rate = vln_stream_complex_value_size(s, pscf->download_rate,
                                                     0);

    u->connected = 1;

    // These replace the connect handlers. The flag, the buffers and the queued first bytes are all
    // in place before events can reach them or the relay starts below.
    pc->read->handler = vln_stream_proxy_upstream_handler;
    pc->write->handler = vln_stream_proxy_upstream_handler;

    if (pc->read->ready) {
        vln_event_post(pc->read, &vln_posted_events);
    }

    vln_stream_proxy_process(s, 0, 1);
}


// Gives up on the current peer and either starts another attempt or ends the session with a bad
// gateway. When a connect is declined at once, this function and vln_stream_proxy_connect call
// each other on the same stack, until a test below ends the chain.
void
vln_stream_proxy_next_upstream(vln_stream_session_t *s)
{
    vln_msec_t                    timeout;
    vln_connection_t             *pc;
    vln_stream_upstream_t        *u;
    vln_stream_proxy_srv_conf_t  *pscf;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "stream proxy next upstream");

    u = s->upstream;
    pc = u->peer.connection;

    // Output still held by this connection would be lost on closing it, so the session ends
    // instead of going on with a gap.
    if (pc && pc->buffered) {
        vln_log_error(VLN_LOG_ERR, s->connection->log, 0,
                      "buffered data on next upstream");
        vln_stream_proxy_finalize(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    if (u->peer.sockaddr) {
        u->peer.free(&u->peer, u->peer.data, VLN_PEER_FAILED);
        // A null sockaddr marks the peer as returned, which stops the finalizer from freeing it a
        // second time.
        u->peer.sockaddr = NULL;
    }

    pscf = (vln_stream_proxy_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_proxy_module);

    timeout = pscf->next_upstream_timeout;

    // The time limit stops new attempts but does not cut one short, and 0 turns it off. With a
    // limit of 10000 and a start at 5000, a failure at 14999 may retry and one at 15000 may not.
    // The connection is still open here, and the finalizer closes it.
    if (u->peer.tries == 0
        || !pscf->next_upstream
        || (timeout && vln_current_msec - u->peer.start_time >= timeout))
    {
        vln_stream_proxy_finalize(s, VLN_STREAM_BAD_GATEWAY);
        return;
    }

    if (pc) {
        vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                      "close proxy upstream connection: %d", (int) pc->fd);

        if (pc->ssl) {
            // Both flags have to be set before the shutdown call to count for it. The normal end
            // in the finalizer sets just the first.
            pc->ssl->no_wait_shutdown = 1;
            pc->ssl->no_send_shutdown = 1;

            (void) vln_ssl_shutdown(pc);
        }

        // Saved before the close, which ends the use of pc, and before the next attempt moves
        // u->state to a new entry.
        u->state->bytes_received = u->received;
        u->state->bytes_sent = pc->sent;

        vln_close_connection(pc);
        u->peer.connection = NULL;
    }

    vln_stream_proxy_connect(s);
}


// Ends the proxied session from whatever stage it has reached, so each resource is tested before
// it is released and its pointer cleared afterwards. The session itself is finalized last, since
// the steps before it still use its connection and log.
void
vln_stream_proxy_finalize(vln_stream_session_t *s, vln_uint_t rc)
{
    vln_connection_t       *pc;
    vln_stream_upstream_t  *u;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "finalize stream proxy: %ui", rc);

    u = s->upstream;

    if (u == NULL) {
        goto noupstream;
    }

    // A lookup still pending has to be dropped, or its answer would call the resolve handler for a
    // session that has ended.
    if (u->resolved && u->resolved->ctx) {
        vln_resolve_name_done(u->resolved->ctx);
        u->resolved->ctx = NULL;
    }

    pc = u->peer.connection;

    if (u->state) {
        // A time already recorded is kept; the -1 mark is replaced by the time since the attempt
        // began.
        if (u->state->response_time == (vln_msec_t) -1) {
            u->state->response_time = vln_current_msec - u->start_msec;
        }

        if (pc) {
            u->state->bytes_received = u->received;
            u->state->bytes_sent = pc->sent;
        }
    }

    // The peer may not have been set up yet, or may already have been returned by a failed
    // attempt. The state 0 returns it without marking it failed.
    if (u->peer.free && u->peer.sockaddr) {
        u->peer.free(&u->peer, u->peer.data, 0);
        u->peer.sockaddr = NULL;
    }

    if (pc) {
        vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                      "close stream proxy upstream connection: %d",
                      (int) pc->fd);

        if (pc->ssl) {
            pc->ssl->no_wait_shutdown = 1;
            (void) vln_ssl_shutdown(pc);
        }

        vln_close_connection(pc);
        u->peer.connection = NULL;
    }

noupstream:

    vln_stream_finalize_session(s, rc);
}


// Appends the upstream and the byte counts to a log line and returns the new end of the text. It
// can run before a peer is chosen or between attempts, so a missing name is left out and a missing
// connection counts as 0 bytes sent.
static u_char *
vln_stream_proxy_log_error(vln_log_t *log, u_char *buf, size_t len)
{
    u_char                 *p;
    vln_connection_t       *pc;
    vln_stream_session_t   *s;
    vln_stream_upstream_t  *u;

    s = (vln_stream_session_t *) log->data;

    u = s->upstream;

    p = buf;

    if (u->peer.name) {
        p = vln_snprintf(p, len, ", upstream: \"%V\"", u->peer.name);
        // Leaves the second print just the remaining room: with 200 bytes and 30 written, 170 are
        // left.
        len -= p - buf;
    }

    pc = u->peer.connection;

    p = vln_snprintf(p, len,
                     ", bytes from/to client:%O/%O"
                     ", bytes from/to upstream:%O/%O",
                     s->received, s->connection->sent,
                     u->received, pc ? pc->sent : 0);

    return p;
}
