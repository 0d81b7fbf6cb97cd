/*
 * The upstream request cycle: the per-request record, the target, the
 * connect of each attempt, sending the request (also a body still
 * arriving), the next-upstream decision and the end of the upstream
 * part.
 */
#include "vln_http_upstream_internal.h"
#include "vln_http_upstream_round_robin.h"
#include "vln_http_cache.h"


static void vln_http_upstream_init_request(vln_http_request_t *r);
static vln_int_t vln_http_upstream_cache_step(vln_http_request_t *r,
    vln_http_upstream_t *u);
static void vln_http_upstream_resolve_handler(vln_resolver_ctx_t *ctx);
static vln_int_t vln_http_upstream_choose_group(vln_http_request_t *r,
    vln_http_upstream_t *u);
static vln_int_t vln_http_upstream_reinit(vln_http_request_t *r,
    vln_http_upstream_t *u);
static vln_int_t vln_http_upstream_send_request_body(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_uint_t do_write);
static void vln_http_upstream_read_request_handler(vln_http_request_t *r);
static void vln_http_upstream_cleanup(void *data);
static void vln_http_upstream_check_broken_connection(vln_http_request_t *r,
    vln_event_t *ev);
static vln_int_t vln_http_upstream_set_local(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_http_upstream_local_t *local);


/* The methods whose retry after sending needs non_idempotent. */
#define VLN_HTTP_UPSTREAM_NON_IDEMPOTENT  (VLN_HTTP_POST|VLN_HTTP_LOCK       \
                                           |VLN_HTTP_PATCH)


// Replaces r->upstream with a zeroed record from the request's pool. A record still in use is
// ended first. If the allocation fails, VLN_ERROR is returned and r->upstream keeps its old
// pointer.
vln_int_t
vln_http_upstream_create(vln_http_request_t *r)
{
    vln_http_upstream_t  *u;

    u = r->upstream;

    if (u && u->cleanup) {
        // The cleanup goes through vln_http_upstream_finalize_request and ends in
        // vln_http_finalize_request. The count is raised first so that this ending does not take
        // away the request that is about to get a new record.
        r->main->count++;
        vln_http_upstream_cleanup(r);
    }

    u = (vln_http_upstream_t *) vln_pcalloc(r->pool,
                                            sizeof(vln_http_upstream_t));
    if (u == NULL) {
        return VLN_ERROR;
    }

    r->upstream = u;

    u->peer.log = r->connection->log;
    u->peer.log_error = VLN_ERROR_ERR;

    // Reinit and finalize both branch on r->cache, so a pointer left from an earlier run would
    // shift the response buffer or be freed with the new record.
    r->cache = NULL;

    // Zero is a valid length and a valid time, so the zeros from vln_pcalloc cannot mean that the
    // header is absent; -1 does.
    u->headers_in.content_length_n = -1;
    u->headers_in.last_modified_time = -1;

    return VLN_OK;
}


void
vln_http_upstream_init(vln_http_request_t *r)
{
    vln_connection_t  *c;

    c = r->connection;

    // A timer armed while the client's request was being read would otherwise run on and could
    // expire during the upstream's work. With r->stream set, the connection's timer is left alone.
    if (r->stream == NULL && c->read->timer_set) {
        vln_event_timer_disarm(c->read);
    }

    vln_http_upstream_init_request(r);
}


// Can run more than once for a record: while the cache is busy, it is installed as the client's
// write handler and starts again from the top. Everything below the cache step therefore has to
// wait until that step has returned VLN_OK.
static void
vln_http_upstream_init_request(vln_http_request_t *r)
{
    vln_int_t                  rc;
    vln_connection_t          *c;
    vln_http_cleanup_t        *cln;
    vln_http_upstream_t       *u;
    vln_http_core_loc_conf_t  *clcf;
    vln_http_upstream_state_t *state;

    c = r->connection;
    u = r->upstream;

    if (u->conf->cache == 1 && vln_http_upstream_cache_step(r, u) != VLN_OK) {
        return;
    }

    u->store = (u->conf->store == 1);

    // The client is watched for a close just when its leaving may end the work. A stored response,
    // a post action or ignore_client_abort lets the upstream finish without it.
    if (!u->store && !r->post_action && !u->conf->ignore_client_abort) {

        // Readiness that was already reported may not be reported again, so the event is posted.
        // The queue runs later, when the two handlers below are in place.
        if (c->read->ready) {
            vln_event_post(c->read, &vln_posted_events);

        } else if (vln_handle_read_event(c->read, 0) != VLN_OK) {
            vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        r->read_event_handler = vln_http_upstream_rd_check_broken_connection;
        r->write_event_handler = vln_http_upstream_wr_check_broken_connection;
    }

    // Must precede create_request, so that the module can find the body chain here. Whatever
    // request_bufs holds afterwards is what vln_http_upstream_send_request_body sends.
    if (r->request_body) {
        u->request_bufs = r->request_body->bufs;
    }

    if (u->create_request(r) != VLN_OK) {
        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (vln_http_upstream_set_local(r, u, u->conf->local) != VLN_OK) {
        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (u->conf->socket_keepalive) {
        u->peer.so_keepalive = 1;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    u->output.alignment = clcf->directio_alignment;
    u->output.pool = r->pool;
    u->output.bufs.num = 1;
    u->output.bufs.size = clcf->client_body_buffer_size;

    // A filter that is already set is kept. The default writer takes u->writer as its context, and
    // vln_http_upstream_connect points that at the new connection on every attempt.
    if (u->output.output_filter == NULL) {
        u->output.output_filter = vln_chain_writer;
        u->output.filter_ctx = &u->writer;
    }

    u->writer.pool = r->pool;

    // The array starts empty with room for one element. Each attempt pushes its own state in
    // vln_http_upstream_connect, so a request that tries three peers leaves three states.
    if (r->upstream_states == NULL) {

        r->upstream_states = vln_array_create(r->pool, 1,
                                           sizeof(vln_http_upstream_state_t));
        if (r->upstream_states == NULL) {
            vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

    } else {

        /* a second run of this request: a separator in the variables */
        state = (vln_http_upstream_state_t *)
                    vln_array_push(r->upstream_states);
        if (state == NULL) {
            vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        vln_memzero(state, sizeof(vln_http_upstream_state_t));
    }

    cln = vln_http_cleanup_add(r, 0);
    if (cln == NULL) {
        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    cln->handler = vln_http_upstream_cleanup;
    cln->data = r;
    // Points at the handler slot itself, so that finalize can disarm the cleanup by writing NULL
    // through it. A non-NULL u->cleanup also marks the upstream part as still running. From here
    // on, failures have to end in vln_http_upstream_finalize_request, which clears the slot and
    // releases the peer.
    u->cleanup = &cln->handler;

    rc = vln_http_upstream_choose_group(r, u);

    if (rc == VLN_DONE) {
        /* resolving, or connected to a one-off list */
        return;
    }

    if (rc != VLN_OK) {
        vln_http_upstream_finalize_request(r, u, rc);
        return;
    }

    if (u->upstream == NULL) {
        vln_log_error(VLN_LOG_ALERT, c->log, 0, "no upstream configuration");
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // For a resolved target that matched a block, this replaces the name
    // vln_http_upstream_choose_group took from the target with the host of the block.
    u->ssl_name = u->upstream->host;

    if (u->upstream->peer.init(r, u->upstream) != VLN_OK) {
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    u->peer.start_time = vln_current_msec;

    // Needs peer.init to have filled in peer.tries. The setting can only lower the number: with 5
    // tries and a limit of 2 the request gets 2, with 1 try and the same limit it keeps 1, and a
    // limit of 0 leaves the number as it is.
    if (u->conf->next_upstream_tries
        && u->peer.tries > u->conf->next_upstream_tries)
    {
        u->peer.tries = u->conf->next_upstream_tries;
    }

    vln_http_upstream_connect(r, u);
}


/* The cache step of the request's start: VLN_OK to go on to the
 * upstream; otherwise the request was served, ended, or waits. */
static vln_int_t
vln_http_upstream_cache_step(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_int_t  rc;

    rc = vln_http_upstream_cache(r, u);

    // The request waits, and the next write event runs the whole of vln_http_upstream_init_request
    // again, which asks the cache once more. Nothing after the cache step has been set up yet, so
    // the repeat starts clean.
    if (rc == VLN_BUSY) {
        r->write_event_handler = vln_http_upstream_init_request;
        return VLN_DONE;
    }

    // The cache has answered, so the restart handler from a busy pass has to go. Left in place, a
    // later write event would start the upstream a second time.
    r->write_event_handler = vln_http_request_empty_handler;

    if (rc == VLN_ERROR) {
        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_DONE;
    }

    if (rc == VLN_OK) {
        rc = vln_http_upstream_cache_send(r, u);

        if (rc == VLN_DONE) {
            return VLN_DONE;
        }

        // A cached entry with a bad header does not end the request by itself. The refetch
        // supplies a new rc, and VLN_DECLINED from it sends the request on to the upstream as on a
        // miss.
        if (rc == VLN_HTTP_UPSTREAM_INVALID_HEADER) {
            rc = vln_http_upstream_cache_refetch(r, u);
        }
    }

    // VLN_DECLINED alone means go on. Any other value left at this point, also one from sending
    // the cached response, is taken as the result of the request.
    if (rc != VLN_DECLINED) {
        vln_http_finalize_request(r, rc);
        return VLN_DONE;
    }

    return VLN_OK;
}


/* A one-off peer list for the resolved target, then the connect. */
static void
vln_http_upstream_connect_resolved(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    if (vln_http_upstream_create_round_robin_peer(r, u->resolved) != VLN_OK) {
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    u->peer.start_time = vln_current_msec;

    if (u->conf->next_upstream_tries
        && u->peer.tries > u->conf->next_upstream_tries)
    {
        u->peer.tries = u->conf->next_upstream_tries;
    }

    vln_http_upstream_connect(r, u);
}


/*
 * The group of the target: the settings' for a literal one; for a
 * resolved one an `upstream` block of that name, else a one-off list
 * (connected here: VLN_DONE) or a lookup (VLN_DONE, continued by the
 * resolver).  VLN_OK with u->upstream set, or a status to end with.
 */
static vln_int_t
vln_http_upstream_choose_group(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_uint_t                      i;
    vln_str_t                      *host;
    vln_resolver_ctx_t             *ctx, temp;
    vln_http_core_loc_conf_t       *clcf;
    vln_http_upstream_srv_conf_t   *uscf, **uscfp;
    vln_http_upstream_main_conf_t  *umcf;

    // u->upstream may come out NULL here; vln_http_upstream_init_request checks for that before it
    // uses the group.
    if (u->resolved == NULL) {
        u->upstream = u->conf->upstream;
        return VLN_OK;
    }

    host = &u->resolved->host;

    // Set before the search because the one-off list and the lookup return VLN_DONE and so never
    // reach the assignment of ssl_name in vln_http_upstream_init_request.
    u->ssl_name = *host;

    umcf = (vln_http_upstream_main_conf_t *)
               r->main_conf[vln_http_upstream_module.ctx_index];

    uscfp = (vln_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (i = 0; i < umcf->upstreams.nelts; i++) {

        uscf = uscfp[i];

        // Comparing the lengths first keeps a prefix such as "back" from matching "backend". A
        // block with port 0 takes a target written without a port; otherwise the ports must be
        // equal, so "backend:8080" matches a block with port 8080 but not one with port 0.
        if (uscf->host.len == host->len
            && ((uscf->port == 0 && u->resolved->no_port)
                 || uscf->port == u->resolved->port)
            && vln_strncasecmp(uscf->host.data, host->data, host->len) == 0)
        {
            u->upstream = uscf;
            return VLN_OK;
        }
    }

    // The target's address is known already, so no lookup is needed. The port must still come from
    // the target, since no block matched that could supply one.
    if (u->resolved->sockaddr) {

        if (u->resolved->port == 0) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "no port in upstream \"%V\"", host);
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        vln_http_upstream_connect_resolved(r, u);
        return VLN_DONE;
    }

    if (u->resolved->port == 0) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "no port in upstream \"%V\"", host);
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Only the name is filled in, as input for vln_resolve_start. The lookup itself uses the
    // context returned by that call, which is why the name is set there again.
    temp.name = *host;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    ctx = vln_resolve_start(clcf->resolver, &temp);
    if (ctx == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // VLN_NO_RESOLVER is a marker and not a usable context, so it must be caught before any field
    // is written. The client gets 502 here, against 500 when the start of the lookup fails.
    if (ctx == VLN_NO_RESOLVER) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "no resolver defined to resolve %V", host);
        return VLN_HTTP_BAD_GATEWAY;
    }

    ctx->name = *host;
    ctx->handler = vln_http_upstream_resolve_handler;
    ctx->data = r;
    ctx->timeout = clcf->resolver_timeout;

    // Stored before the lookup starts, because vln_http_upstream_finalize_request finds a pending
    // lookup through this field and releases it when the request ends early. If the start fails,
    // the field is cleared, so that finalize does not call vln_resolve_name_done on it.
    u->resolved->ctx = ctx;

    if (vln_resolve_name(ctx) != VLN_OK) {
        u->resolved->ctx = NULL;
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    return VLN_DONE;
}


// Continues what vln_http_upstream_choose_group began: it turns the addresses found into a one-off
// peer list and connects. On both failure paths ur->ctx is still set, so finalize releases the
// lookup; on success it is released here.
static void
vln_http_upstream_resolve_handler(vln_resolver_ctx_t *ctx)
{
    vln_uint_t                     async;
    vln_connection_t              *c;
    vln_http_request_t            *r;
    vln_http_upstream_t           *u;
    vln_http_upstream_resolved_t  *ur;

    r = (vln_http_request_t *) ctx->data;
    c = r->connection;
    u = r->upstream;
    ur = u->resolved;

    // Copied now because ctx is released before the end of the function on every path, by finalize
    // or by the call below. The same goes for c, which is needed after the request may have ended.
    async = ctx->async;

    if (ctx->state) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "%V could not be resolved (%i: %s)",
                      &ctx->name, ctx->state,
                      vln_resolver_strerror(ctx->state));

        vln_http_upstream_finalize_request(r, u, VLN_HTTP_BAD_GATEWAY);
        goto done;
    }

    ur->naddrs = ctx->naddrs;
    ur->addrs = ctx->addrs;

    if (vln_http_upstream_create_round_robin_peer(r, ur) != VLN_OK) {
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_INTERNAL_SERVER_ERROR);
        goto done;
    }

    /* the peer list copied the addresses: the lookup can go */
    vln_resolve_name_done(ctx);
    // Cleared so that a later finalize does not release the same lookup again.
    ur->ctx = NULL;

    u->peer.start_time = vln_current_msec;

    if (u->conf->next_upstream_tries
        && u->peer.tries > u->conf->next_upstream_tries)
    {
        u->peer.tries = u->conf->next_upstream_tries;
    }

    vln_http_upstream_connect(r, u);

done:

    // A lookup that ended asynchronously was called from the resolver's event and not from within
    // the request's own processing, so the posted requests have to be run here. Otherwise the
    // caller further up does that.
    if (async) {
        vln_http_run_posted_requests(c);
    }
}


// Entry point for both events of the peer connection. c->data leads to the request, and the work
// is then passed to the handler currently set in u for the direction of the event. From there on c
// means the client's connection, whose log and posted requests are used.
void
vln_http_upstream_handler(vln_event_t *ev)
{
    vln_connection_t     *c;
    vln_http_log_ctx_t   *ctx;
    vln_http_request_t   *r;
    vln_http_upstream_t  *u;

    c = (vln_connection_t *) ev->data;
    r = (vln_http_request_t *) c->data;

    u = r->upstream;
    c = r->connection;

    ctx = (vln_http_log_ctx_t *) c->log->data;
    ctx->current_request = r;

    // The expiry of a delay is not a failure. Both flags must be cleared before the handler runs,
    // as vln_http_upstream_send_request_handler would take timedout as a timeout and move to the
    // next peer.
    if (ev->delayed && ev->timedout) {
        ev->delayed = 0;
        ev->timedout = 0;
    }

    if (ev->write) {
        u->write_event_handler(r, u);

    } else {
        u->read_event_handler(r, u);
    }

    // The handler may have ended the request, so only c is used after it, and it was read before.
    vln_http_run_posted_requests(c);
}


// Copies the string record as well as its bytes into the request's pool, then switches
// u->peer.name to the copy. The copy has no terminating zero. On failure the old name stays in
// place.
static vln_int_t
vln_http_upstream_copy_peer_name(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_str_t  *name;

    name = (vln_str_t *) vln_palloc(r->pool, sizeof(vln_str_t));
    if (name == NULL) {
        return VLN_ERROR;
    }

    name->data = (u_char *) vln_pnalloc(r->pool, u->peer.name->len);
    if (name->data == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(name->data, u->peer.name->data, u->peer.name->len);
    name->len = u->peer.name->len;

    u->peer.name = name;

    return VLN_OK;
}


// One attempt at one peer, called for the first try and again from vln_http_upstream_next. It
// opens a new state, has vln_event_connect_peer connect, prepares the connection, and then waits
// for the connect, starts the TLS handshake or sends. Every failure ends in finalize or next, so
// callers must not touch the request afterwards.
void
vln_http_upstream_connect(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_int_t                   rc;
    vln_connection_t           *c;
    vln_http_core_loc_conf_t   *clcf;

    r->connection->log->action = (char *) "connecting to upstream";

    // Closes the timing of the attempt before this one; -1 means not yet measured. An attempt
    // started at 1000 and given up at 1250 gets 250. This must happen before u->state and
    // u->start_time are replaced.
    if (u->state && u->state->response_time == (vln_msec_t) -1) {
        u->state->response_time = vln_current_msec - u->start_time;
    }

    // The push may move the array when it grows, so u->state is taken afresh for each attempt and
    // older pointers into the array must not be kept.
    u->state = (vln_http_upstream_state_t *) vln_array_push(r->upstream_states);
    if (u->state == NULL) {
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    vln_memzero(u->state, sizeof(vln_http_upstream_state_t));

    u->start_time = vln_current_msec;

    u->state->response_time = (vln_msec_t) -1;
    u->state->connect_time = (vln_msec_t) -1;
    u->state->header_time = (vln_msec_t) -1;

    rc = vln_event_connect_peer(&u->peer);

    if (rc == VLN_ERROR) {
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (u->upstream && u->upstream->shm_zone
        && (u->upstream->flags & VLN_HTTP_UPSTREAM_MODIFY)
        && u->peer.name)
    {
        /* a peer of a zone may be removed while the request still logs
         * its name: the request keeps a copy of its own */
        if (vln_http_upstream_copy_peer_name(r, u) != VLN_OK) {
            vln_http_upstream_finalize_request(r, u,
                                               VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    u->state->peer = u->peer.name;

    // No peer could be chosen, so there is no connection to prepare. Going through next still
    // gives the request a status and the chance of a stale cached response.
    if (rc == VLN_BUSY) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "no live upstreams");
        vln_http_upstream_next(r, u, VLN_HTTP_UPSTREAM_FT_NOLIVE);
        return;
    }

    // This peer could not be connected. Unlike VLN_ERROR above, which ends the request, the case
    // counts as an error of the peer, and another one may be tried.
    if (rc == VLN_DECLINED) {
        vln_http_upstream_next(r, u, VLN_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    /* rc == VLN_OK || rc == VLN_AGAIN || rc == VLN_DONE */

    c = u->peer.connection;

    c->requests++;
    // A connection kept from earlier use may still point at other data and handlers, so its owner
    // and both handlers are set on every attempt.
    c->data = r;

    c->write->handler = vln_http_upstream_handler;
    c->read->handler = vln_http_upstream_handler;

    u->write_event_handler = vln_http_upstream_send_request_handler;
    // The read handler is set before anything is sent, because a server may answer, for example
    // with an error, before it has the whole request.
    u->read_event_handler = vln_http_upstream_process_header;

    // Sendfile stays on for the peer only if the client's connection has it too: 1 and 0 give 0.
    c->sendfile &= r->connection->sendfile;

    if (r->connection->tcp_nopush == VLN_TCP_NOPUSH_DISABLED) {
        c->tcp_nopush = VLN_TCP_NOPUSH_DISABLED;
    }

    // A reused connection can bring its pool along, and then it is kept. The pool belongs to the
    // connection and is destroyed in vln_http_upstream_close_peer_connection.
    if (c->pool == NULL) {
        c->pool = vln_create_pool(128, r->connection->log);
        if (c->pool == NULL) {
            vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    // The connection, its pool and both events have separate log pointers. All of them are moved
    // to this request's log, since a reused connection may carry an earlier one.
    c->log = r->connection->log;
    c->pool->log = c->log;
    c->read->log = c->log;
    c->write->log = c->log;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // Drops whatever the writer still held for the previous connection, so that no leftover of an
    // old attempt goes out on the new one.
    u->writer.out = NULL;
    u->writer.last = &u->writer.out;
    u->writer.connection = c;
    u->writer.limit = (vln_off_t) clcf->sendfile_max_chunk;

    // Both flags still describe the previous attempt here, so they may be cleared only after this
    // test. On the first attempt they are 0 from the zeroed record, and after an attempt that
    // failed before sending, the request is still at its start.
    if (u->request_sent || u->response_received) {
        if (vln_http_upstream_reinit(r, u) != VLN_OK) {
            vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }
    }

    u->request_sent = 0;
    u->request_body_sent = 0;
    u->request_body_blocked = 0;
    u->response_received = 0;

    // The connect is still under way. The write event reports its end and enters
    // vln_http_upstream_send_request_handler; the timer turns a silent peer into a timeout there.
    if (rc == VLN_AGAIN) {
        vln_event_timer_arm(c->write, u->conf->connect_timeout);
        return;
    }

    // A cached connection may have finished its handshake already; c->ssl is then set and the
    // request goes straight out.
    if (u->ssl && c->ssl == NULL) {
        vln_http_upstream_ssl_init_connection(r, u, c);
        return;
    }

    vln_http_upstream_send_request(r, u, 1);
}


/* What a retry needs afresh: the module's state, the header record, the
 * request buffers from their start, an empty response buffer. */
static vln_int_t
vln_http_upstream_reinit(vln_http_request_t *r, vln_http_upstream_t *u)
{
    vln_uint_t    file_pos;
    vln_chain_t  *cl;

    if (u->reinit_request(r) != VLN_OK) {
        return VLN_ERROR;
    }

    u->early_hints_length = 0;
    u->keepalive = 0;
    u->upgrade = 0;
    u->error = 0;

    if (vln_http_upstream_reset_headers_in(r, u) != VLN_OK) {
        return VLN_ERROR;
    }

    // Sending moved file_pos forward, so it is rebuilt on the assumption that the file buffers
    // follow each other from offset 0. With file_last at 8192 and 20000, the first buffer starts
    // at 0 and the second at 8192. Memory buffers need just their pos moved back.
    file_pos = 0;

    for (cl = u->request_bufs; cl; cl = cl->next) {
        cl->buf->pos = cl->buf->start;

        if (cl->buf->in_file) {
            cl->buf->file_pos = file_pos;
            file_pos = cl->buf->file_last;
        }
    }

    // The output chain may hold a partly sent buffer and links of the failed attempt. Kept, they
    // would be sent ahead of the request.
    u->output.buf = NULL;
    u->output.in = NULL;
    u->output.busy = NULL;

    u->buffer.pos = u->buffer.start;

    // With a cache, the first header_start bytes of the buffer stay reserved, so the response is
    // read in after them: with header_start 300 it begins at start + 300.
    if (r->cache) {
        u->buffer.pos += r->cache->header_start;
    }

    u->buffer.last = u->buffer.pos;

    return VLN_OK;
}


// Sends as much as possible and sets timers and events for what remains. The connect and the write
// event call it with do_write 1. The client's read event calls it with 0, so that new body data is
// read before anything is written.
void
vln_http_upstream_send_request(vln_http_request_t *r, vln_http_upstream_t *u,
    vln_uint_t do_write)
{
    vln_int_t          rc;
    vln_connection_t  *c;

    c = u->peer.connection;

    // Only the first call of an attempt finds -1 here, so later calls do not overwrite the connect
    // time.
    if (u->state->connect_time == (vln_msec_t) -1) {
        u->state->connect_time = vln_current_msec - u->start_time;
    }

    // A non-blocking connect reports its result through the socket, and this must be looked at
    // before the first byte is sent. Once request_sent is set, errors show up in the sending
    // itself.
    if (!u->request_sent && vln_http_upstream_test_connect(c) != VLN_OK) {
        vln_http_upstream_next(r, u, VLN_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    c->log->action = (char *) "sending request to upstream";

    rc = vln_http_upstream_send_request_body(r, u, do_write);

    if (rc == VLN_ERROR) {
        vln_http_upstream_next(r, u, VLN_HTTP_UPSTREAM_FT_ERROR);
        return;
    }

    // Such a status comes from reading the client's body. The peer is not to blame, so the request
    // ends instead of moving on to another peer.
    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        vln_http_upstream_finalize_request(r, u, rc);
        return;
    }

    if (rc == VLN_AGAIN) {
        // VLN_AGAIN has two causes. If the peer's socket is blocked, send_timeout limits the wait.
        // If the socket is writable and the client's body has just not arrived yet, the timer is
        // taken off, so that a slow client does not count as a timeout of the peer.
        if (!c->write->ready || u->request_body_blocked) {
            vln_event_timer_arm(c->write, u->conf->send_timeout);

        } else if (c->write->timer_set) {
            vln_event_timer_disarm(c->write);
        }

        if (vln_handle_write_event(c->write, u->conf->send_lowat) != VLN_OK) {
            vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        // The peer may have answered already while the request is still going out. Posting the
        // event lets the read handler see that answer without waiting for the sending to finish.
        if (c->read->ready) {
            vln_event_post(c->read, &vln_posted_events);
        }

        return;
    }

    /* rc == VLN_OK */

    if (c->write->timer_set) {
        vln_event_timer_disarm(c->write);
    }

    if (!u->conf->preserve_output) {
        u->write_event_handler = vln_http_upstream_dummy_handler;
    }

    if (vln_handle_write_event(c->write, 0) != VLN_OK) {
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // With preserve_output the write handler stays active and can come here again. The steps
    // below, which start the wait for the response, are meant for the first time the request is
    // completely sent.
    if (u->request_body_sent) {
        return;
    }

    u->request_body_sent = 1;

    // The response header has already gone to the client, so the header stage is over and must not
    // be entered again.
    if (u->header_sent) {
        return;
    }

    if (u->conf->immediate_header) {
        vln_http_upstream_process_header(r, u);
        return;
    }

    vln_event_timer_arm(c->read, u->conf->read_timeout);

    // Data that arrived during the sending may not raise another event, so it is processed at
    // once.
    if (c->read->ready) {
        vln_http_upstream_process_header(r, u);
    }
}


// Returns VLN_OK when all is sent, VLN_AGAIN when the socket is blocked or more body is awaited,
// VLN_ERROR, or an HTTP status from reading the body. The buffered request goes out as one chain;
// an unbuffered one alternates between writing to the peer and reading from the client.
static vln_int_t
vln_http_upstream_send_request_body(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_uint_t do_write)
{
    vln_int_t                  rc;
    vln_chain_t               *out, *cl, *ln;
    vln_http_core_loc_conf_t  *clcf;

    if (!r->request_body_no_buffering) {

        /* the whole body is there: the request goes out in one chain */

        if (!u->request_sent) {
            // Set before the output is tried, so that even a failed first write makes the next
            // attempt rebuild the request. On later calls out is NULL, which makes
            // vln_output_chain go on with what it still holds.
            u->request_sent = 1;
            out = u->request_bufs;

        } else {
            out = NULL;
        }

        rc = vln_output_chain(&u->output, out);

        u->request_body_blocked = (rc == VLN_AGAIN);

        return rc;
    }

    if (!u->request_sent) {
        u->request_sent = 1;
        out = u->request_bufs;

        // The part of the body that has already arrived is linked behind the module's request, or
        // becomes the whole chain if the module made none. Clearing bufs hands the links over, so
        // the same data is not sent twice.
        if (r->request_body->bufs) {
            for (cl = out; cl && cl->next; cl = cl->next) { /* void */ }

            if (cl) {
                cl->next = r->request_body->bufs;
            } else {
                out = r->request_body->bufs;
            }

            r->request_body->bufs = NULL;
        }

        clcf = (vln_http_core_loc_conf_t *)
                   r->loc_conf[vln_http_core_module.ctx_index];

        // An unbuffered body goes out in pieces as they arrive; without tcp_nodelay a small piece
        // could be held back to be joined with later data.
        if (clcf->tcp_nodelay
            && vln_tcp_nodelay(u->peer.connection) != VLN_OK)
        {
            return VLN_ERROR;
        }

        // From now on data from the client drives the sending: each read event fetches more body
        // and passes it on.
        r->read_event_handler = vln_http_upstream_read_request_handler;

    } else {
        out = NULL;
    }

    rc = VLN_AGAIN;

    for ( ;; ) {

        if (do_write) {
            rc = vln_output_chain(&u->output, out);

            if (rc == VLN_ERROR) {
                return VLN_ERROR;
            }

            // Gives back only the chain links; the buffers stay with the output chain, which may
            // not have sent them yet. out ends up NULL, which the test for nothing to send relies
            // on.
            while (out) {
                ln = out;
                out = out->next;
                vln_free_chain(r->pool, ln);
            }

            u->request_body_blocked = (rc == VLN_AGAIN);

            // Complete only when the output has drained and the client has no more body to
            // deliver. If just the first holds, the loop goes on to read.
            if (rc == VLN_OK && !r->reading_body) {
                break;
            }
        }

        if (r->reading_body) {
            /* read the client's request body */

            rc = vln_http_read_unbuffered_request_body(r);

            if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
                return rc;
            }

            out = r->request_body->bufs;
            r->request_body->bufs = NULL;
        }

        /* stop if there is nothing to send */

        if (out == NULL) {
            rc = VLN_AGAIN;
            break;
        }

        // A call with do_write 0 may start by reading, but once there is new data it has to be
        // written in the next pass.
        do_write = 1;
    }

    // The whole body is in, so the client's read event goes back to watching for a close, under
    // the same three conditions as in vln_http_upstream_init_request.
    if (!r->reading_body) {
        if (!u->store && !r->post_action && !u->conf->ignore_client_abort) {
            r->read_event_handler =
                vln_http_upstream_rd_check_broken_connection;
        }
    }

    return rc;
}


void
vln_http_upstream_send_request_handler(vln_http_request_t *r,
    vln_http_upstream_t *u)
{
    vln_connection_t  *c;

    c = u->peer.connection;

    // The same timer slot serves the connect and the sending, so this covers both timeouts.
    if (c->write->timedout) {
        vln_http_upstream_next(r, u, VLN_HTTP_UPSTREAM_FT_TIMEOUT);
        return;
    }

    // For a TLS peer without c->ssl this event means the connect has finished, and the handshake
    // must come before any request data.
    if (u->ssl && c->ssl == NULL) {
        vln_http_upstream_ssl_init_connection(r, u, c);
        return;
    }

    // The client already has the response header, so the rest of the request is no longer pushed
    // out unless preserve_output asks for it.
    if (u->header_sent && !u->conf->preserve_output) {
        u->write_event_handler = vln_http_upstream_dummy_handler;

        (void) vln_handle_write_event(c->write, 0);

        return;
    }

    vln_http_upstream_send_request(r, u, 1);
}


static void
vln_http_upstream_read_request_handler(vln_http_request_t *r)
{
    vln_connection_t     *c;
    vln_http_upstream_t  *u;

    c = r->connection;
    u = r->upstream;

    if (c->read->timedout) {
        c->timedout = 1;
        vln_http_upstream_finalize_request(r, u, VLN_HTTP_REQUEST_TIME_OUT);
        return;
    }

    vln_http_upstream_send_request(r, u, 0);
}


// Stands in as the write handler once there is nothing to send, since vln_http_upstream_handler
// calls the pointer without a check.
void
vln_http_upstream_dummy_handler(vln_http_request_t *r, vln_http_upstream_t *u)
{
    (void) r;
    (void) u;
}


vln_int_t
vln_http_upstream_test_connect(vln_connection_t *c)
{
    int        err, len;

    err = 0;
    len = sizeof(int);

    // SO_ERROR holds the result of the finished connect, 0 for success. If the query itself fails,
    // its own error is used, so that a failure is not taken for a connection.
    if (win32::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, (char *) &err, &len)
        == -1)
    {
        err = (int) vln_socket_errno;
    }

    if (err) {
        c->log->action = (char *) "connecting to upstream";
        (void) vln_connection_error(c, (vln_err_t) err, (char *) "connect() failed");
        return VLN_ERROR;
    }

    return VLN_OK;
}


void
vln_http_upstream_rd_check_broken_connection(vln_http_request_t *r)
{
    vln_http_upstream_check_broken_connection(r, r->connection->read);
}


void
vln_http_upstream_wr_check_broken_connection(vln_http_request_t *r)
{
    vln_http_upstream_check_broken_connection(r, r->connection->write);
}


/* An active event of a level-triggered method would fire again at once:
 * it is taken out.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_upstream_quiet_event(vln_event_t *ev)
{
    if ((vln_event_flags & VLN_USE_LEVEL_EVENT) && ev->active) {
        if (vln_del_event(ev, ev->write ? VLN_WRITE_EVENT : VLN_READ_EVENT, 0)
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


// Shared by the read and write handlers of the client's connection. It peeks at the socket to
// learn whether the client has gone and then ends the request, unless the response being fetched
// is also wanted for the cache.
static void
vln_http_upstream_check_broken_connection(vln_http_request_t *r,
    vln_event_t *ev)
{
    int                   n;
    char                  buf[1];
    vln_err_t             err;
    vln_connection_t     *c;
    vln_http_upstream_t  *u;

    c = r->connection;
    u = r->upstream;

    if (c->error) {
        if (vln_http_upstream_quiet_event(ev) != VLN_OK) {
            vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        // A cacheable response is worth finishing without the client, so the request goes on.
        if (!u->cacheable) {
            vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_CLIENT_CLOSED_REQUEST);
        }

        return;
    }

    // A stream shares its connection with others, so peeking at the socket would tell nothing
    // about this one request.
    if (r->stream) {
        return;
    }

    // Peeking leaves the byte for the next reader. One byte is enough to tell the cases apart:
    // above 0 is pipelined data, 0 is a close by the client, and -1 is an error or nothing to
    // read.
    n = win32::recv(c->fd, buf, 1, MSG_PEEK);

    err = vln_socket_errno;

    // A write event also fires for plain writability, so only a real socket error goes further; a
    // close seen as 0 is left to the read event.
    if (ev->write && (n >= 0 || err == win32::WSAEWOULDBLOCK)) {
        return;
    }

    /*
     * A read event that finds nothing (one posted while marked ready) is
     * armed for the next readiness: taking it out, or leaving it unarmed,
     * would leave a client that closes later unnoticed.  Pipelined bytes would make a level-triggered
     * event fire again and again, so that one is taken out.
     */
    if (n == -1 && err == win32::WSAEWOULDBLOCK) {
        ev->ready = 0;

        if (vln_handle_read_event(ev, 0) != VLN_OK) {
            vln_http_upstream_finalize_request(r, u,
                                            VLN_HTTP_INTERNAL_SERVER_ERROR);
        }

        return;
    }

    if (vln_http_upstream_quiet_event(ev) != VLN_OK) {
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    if (n > 0) {
        return;
    }

    if (n == -1) {
        ev->error = 1;

    } else { /* n == 0 */
        // No error occurred, so the value taken after recv is meaningless and must not reach the
        // log.
        err = 0;
    }

    ev->eof = 1;
    c->error = 1;

    if (!u->cacheable && u->peer.connection) {
        vln_log_error(VLN_LOG_INFO, ev->log, err,
                      "client prematurely closed connection, "
                      "so upstream connection is closed too");
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    vln_log_error(VLN_LOG_INFO, ev->log, err,
                  "client prematurely closed connection");

    // A cacheable request with a peer connection carries on with c->error set, and
    // vln_http_upstream_next will not retry it. Without a connection, for example during a lookup,
    // nothing is being fetched for the cache, so it ends here even if cacheable.
    if (u->peer.connection == NULL) {
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_CLIENT_CLOSED_REQUEST);
    }
}


/* The local address of the attempt from *_bind.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_upstream_set_local(vln_http_request_t *r, vln_http_upstream_t *u,
    vln_http_upstream_local_t *local)
{
    vln_int_t    rc;
    vln_str_t    val;
    vln_addr_t  *addr;

    if (local == NULL) {
        u->peer.local = NULL;
        return VLN_OK;
    }

    if (local->value == NULL) {
        u->peer.local = local->addr;
        return VLN_OK;
    }

    if (vln_http_complex_value(r, local->value, &val) != VLN_OK) {
        return VLN_ERROR;
    }

    // An empty value is no error: peer.local stays as it was and the attempt goes on.
    if (val.len == 0) {
        return VLN_OK;
    }

    addr = (vln_addr_t *) vln_palloc(r->pool, sizeof(vln_addr_t));
    if (addr == NULL) {
        return VLN_ERROR;
    }

    rc = vln_parse_addr_port(r->pool, addr, val.data, val.len);
    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    // An address that cannot be parsed is logged and skipped, and the request goes on without it.
    // Only VLN_ERROR from the parser fails the request.
    if (rc != VLN_OK) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "invalid local address \"%V\"", &val);
        return VLN_OK;
    }

    addr->name = val;
    u->peer.local = addr;

    return VLN_OK;
}


// Called with one VLN_HTTP_UPSTREAM_FT_ reason when an attempt fails. It gives the peer back with
// a verdict, derives the status for the client, and then either connects again, serves a stale
// cached response or ends the request with that status.
void
vln_http_upstream_next(vln_http_request_t *r, vln_http_upstream_t *u,
    vln_uint_t ft)
{
    vln_msec_t  timeout;
    vln_uint_t  status, state, stale;

    if (u->peer.sockaddr) {

        if (u->peer.connection) {
            u->state->bytes_sent = u->peer.connection->sent;
        }

        /*
         * A server closing a connection that idled in the cache is not
         * failing: counted as a failure it would, with max_fails 1, be
         * taken out of the group for fail_timeout.
         */
        if (ft == VLN_HTTP_UPSTREAM_FT_HTTP_403
            || ft == VLN_HTTP_UPSTREAM_FT_HTTP_404
            || (u->peer.cached && ft == VLN_HTTP_UPSTREAM_FT_ERROR))
        {
            state = VLN_PEER_NEXT;

        } else {
            state = VLN_PEER_FAILED;
        }

        u->peer.free(&u->peer, u->peer.data, state);
        // NULL means that no peer is held, so neither finalize nor another call here gives the
        // same peer back twice.
        u->peer.sockaddr = NULL;
        u->peer.chosen_sid = NULL;
    }

    if (ft == VLN_HTTP_UPSTREAM_FT_TIMEOUT) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, win32::WSAETIMEDOUT,
                      "upstream timed out");
    }

    if (u->peer.cached && ft == VLN_HTTP_UPSTREAM_FT_ERROR) {
        /* a cached connection the peer closed: one more try */
        u->peer.tries++;
        status = VLN_HTTP_BAD_GATEWAY;

    } else {
        switch (ft) {

        case VLN_HTTP_UPSTREAM_FT_TIMEOUT:
        case VLN_HTTP_UPSTREAM_FT_HTTP_504:
            status = VLN_HTTP_GATEWAY_TIME_OUT;
            break;

        case VLN_HTTP_UPSTREAM_FT_HTTP_500:
            status = VLN_HTTP_INTERNAL_SERVER_ERROR;
            break;

        case VLN_HTTP_UPSTREAM_FT_HTTP_503:
            status = VLN_HTTP_SERVICE_UNAVAILABLE;
            break;

        case VLN_HTTP_UPSTREAM_FT_HTTP_403:
            status = VLN_HTTP_FORBIDDEN;
            break;

        case VLN_HTTP_UPSTREAM_FT_HTTP_404:
            status = VLN_HTTP_NOT_FOUND;
            break;

        case VLN_HTTP_UPSTREAM_FT_HTTP_429:
            status = VLN_HTTP_TOO_MANY_REQUESTS;
            break;

        default:
            status = VLN_HTTP_BAD_GATEWAY;
        }
    }

    // Nobody is left to receive an answer, so no further peer is tried.
    if (r->connection->error) {
        vln_http_upstream_finalize_request(r, u,
                                           VLN_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    u->state->status = status;

    // Has to come before the non-idempotent flag is added, so that the cache is asked about the
    // bare reason of the failure.
    stale = vln_http_upstream_cache_use_stale(r, u, ft);

    if (u->request_sent && (r->method & VLN_HTTP_UPSTREAM_NON_IDEMPOTENT)) {
        ft |= VLN_HTTP_UPSTREAM_FT_NON_IDEMPOTENT;
    }

    timeout = u->conf->next_upstream_timeout;

    // Every flag in ft must be allowed. A POST that times out after sending carries the timeout
    // and non-idempotent flags; if only the timeout is configured, the masked value differs from
    // ft and there is no retry. An unbuffered body is gone once sending has begun, so it cannot be
    // repeated. With a timeout of 5000 and a start at 1000, retries stop from 6000 on.
    if (u->peer.tries == 0
        || ((u->conf->next_upstream & ft) != ft)
        || (u->request_sent && r->request_body_no_buffering)
        || (timeout && vln_current_msec - u->peer.start_time >= timeout))
    {
        if (stale) {
            vln_http_upstream_cache_stale(r, u);
            return;
        }

        vln_http_upstream_finalize_request(r, u, status);
        return;
    }

    if (u->peer.connection) {
        vln_http_upstream_close_peer_connection(u);
    }

    vln_http_upstream_connect(r, u);
}


// Needs a non-NULL peer connection. The TLS state goes first, then the pool, then the socket, as
// each step still uses c. The pointer is cleared at the end, which is how other code sees that no
// connection is left.
void
vln_http_upstream_close_peer_connection(vln_http_upstream_t *u)
{
    vln_connection_t  *c;

    c = u->peer.connection;

    if (c->ssl) {
        // Neither waits for the peer's closing alert nor sends one, so the shutdown does not hold
        // up the close.
        c->ssl->no_wait_shutdown = 1;
        c->ssl->no_send_shutdown = 1;

        (void) vln_ssl_shutdown(c);
    }

    if (c->pool) {
        vln_destroy_pool(c->pool);
        c->pool = NULL;
    }

    vln_close_connection(c);

    u->peer.connection = NULL;
}


// Runs when the request is torn down or gets a new record while the upstream part is still active.
// VLN_DONE carries no status for the client.
static void
vln_http_upstream_cleanup(void *data)
{
    vln_http_request_t  *r;

    r = (vln_http_request_t *) data;

    vln_http_upstream_finalize_request(r, r->upstream, VLN_DONE);
}


// Appends the headers of one list to another, leaving out those with hash 0 and those in
// hide_headers_hash. If a push fails, VLN_ERROR is returned and the entries already added stay in
// the target list.
vln_int_t
vln_http_upstream_copy_unhidden(vln_http_upstream_t *u, vln_list_t *from,
    vln_list_t *to)
{
    vln_uint_t          i;
    vln_list_part_t    *part;
    vln_header_line_t  *h, *ho;

    part = &from->part;
    h = (vln_header_line_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = (vln_header_line_t *) part->elts;
            i = 0;
        }

        if (h[i].hash == 0
            || vln_hash_find(&u->conf->hide_headers_hash, h[i].hash,
                             h[i].lowcase_name, h[i].name.len))
        {
            continue;
        }

        ho = (vln_header_line_t *) vln_list_push(to);
        if (ho == NULL) {
            return VLN_ERROR;
        }

        *ho = h[i];
        // The copy shares the name and value bytes with the source. Its next pointer would still
        // lead into the source list, so it is cut.
        ho->next = NULL;
    }

    return VLN_OK;
}


// Ends the upstream part once and then, except for VLN_DECLINED, the request with rc. Everything
// held is released first: lookup, peer, connection and cache entry. How the client is answered
// depends on whether the response header has already been sent.
void
vln_http_upstream_finalize_request(vln_http_request_t *r,
    vln_http_upstream_t *u, vln_int_t rc)
{
    vln_uint_t  flush;

    if (u->cleanup == NULL) {
        /* the upstream part is over already */
        vln_http_finalize_request(r, VLN_DONE);
        return;
    }

    *u->cleanup = NULL;
    // With both the slot and the pointer cleared, the pool's cleanup does nothing and a second
    // call stops at the test above.
    u->cleanup = NULL;

    if (u->resolved && u->resolved->ctx) {
        vln_resolve_name_done(u->resolved->ctx);
        u->resolved->ctx = NULL;
    }

    if (u->state && u->state->response_time == (vln_msec_t) -1) {
        u->state->response_time = vln_current_msec - u->start_time;

        // With 5000 bytes read, of which 600 were preread, 4400 are added to bytes_received while
        // response_length becomes 5000.
        if (u->pipe && u->pipe->read_length) {
            u->state->bytes_received += u->pipe->read_length
                                        - u->pipe->preread_size;
            u->state->response_length = u->pipe->read_length;
        }

        if (u->peer.connection) {
            u->state->bytes_sent = u->peer.connection->sent;
        }
    }

    u->finalize_request(r, rc);

    // The state 0 reports no failure. This comes before the close because peer.free still works on
    // the peer; a connection that is still in u->peer afterwards is closed.
    if (u->peer.free && u->peer.sockaddr) {
        u->peer.free(&u->peer, u->peer.data, 0);
        u->peer.sockaddr = NULL;
        u->peer.chosen_sid = NULL;
    }

    if (u->peer.connection) {
        vln_http_upstream_close_peer_connection(u);
    }

    if (u->pipe) {
        u->pipe->upstream = NULL;
    }

    if (u->store && u->pipe && u->pipe->temp_file
        && u->pipe->temp_file->file.fd != VLN_INVALID_FILE)
    {
        if (vln_delete_file(u->pipe->temp_file->file.name.data)
            == VLN_FILE_ERROR)
        {
            vln_log_error(VLN_LOG_CRIT, r->connection->log, vln_errno,
                          vln_delete_file_n " \"%s\" failed",
                          u->pipe->temp_file->file.name.data);
        }
    }

    if (r->cache) {
        // These two statuses are passed to the cache as the result of the fetch. With any other rc
        // the entry is just released, along with the temporary file if there is a pipe.
        if (rc == VLN_HTTP_BAD_GATEWAY || rc == VLN_HTTP_GATEWAY_TIME_OUT) {
            vln_http_upstream_cache_error(r, u, (vln_uint_t) rc);

        } else {
            vln_http_file_cache_free(r->cache,
                                     u->pipe ? u->pipe->temp_file : NULL);
        }
    }

    r->read_event_handler = vln_http_block_reading;

    // The upstream part is over but the request is not: the caller goes on with it.
    if (rc == VLN_DECLINED) {
        return;
    }

    r->connection->log->action = (char *) "sending to client";

    // Without a sent header, rc can still become a normal error response. After a client timeout
    // or close there is no point in finishing the body.
    if (!u->header_sent
        || rc == VLN_HTTP_REQUEST_TIME_OUT
        || rc == VLN_HTTP_CLIENT_CLOSED_REQUEST)
    {
        vln_http_finalize_request(r, rc);
        return;
    }

    flush = 0;

    // The status line is already with the client and cannot be changed. A late 502 therefore
    // becomes VLN_ERROR, and the flush path below sends what is there and turns keepalive off, so
    // the connection is not reused after a cut response.
    if (rc >= VLN_HTTP_SPECIAL_RESPONSE) {
        rc = VLN_ERROR;
        flush = 1;
    }

    // There is no body to finish, or the client can no longer take it, so no closing buffer is
    // sent.
    if (r->header_only || (u->pipe && u->pipe->downstream_error)) {
        vln_http_finalize_request(r, rc);
        return;
    }

    if (rc == 0) {

        // Trailers have to be in headers_out before VLN_HTTP_LAST is sent, since that buffer ends
        // the response.
        if (u->conf->pass_trailers && u->headers_in.trailers.pool
            && vln_http_upstream_copy_unhidden(u, &u->headers_in.trailers,
                                               &r->headers_out.trailers)
               != VLN_OK)
        {
            vln_http_finalize_request(r, VLN_ERROR);
            return;
        }

        rc = vln_http_send_special(r, VLN_HTTP_LAST);

    } else if (flush) {
        r->keepalive = 0;
        rc = vln_http_send_special(r, VLN_HTTP_FLUSH);
    }

    vln_http_finalize_request(r, rc);
}
