/*
 * The OCSP client's I/O: a request context, the GET request, resolving
 * the responder, connecting to each address in turn, sending, reading.
 */
#include "vln_core.h"
#include "vln_event_openssl_ocsp.h"


// Runs one OCSP request as a chain of event callbacks around a single context: build the text,
// find addresses, connect, send, then feed received bytes to ctx->process. A timeout, a failed
// send or a bad answer moves on to the next address, while local failures or running out of
// addresses end in the caller's handler with code 0. That handler may free the context, so code
// that has called something able to reach it must return without touching ctx again.
static u_char *vln_ssl_ocsp_log_error(vln_log_t *log, u_char *buf,
    size_t len);
static void vln_ssl_ocsp_resolve_handler(vln_resolver_ctx_t *resolve);
static void vln_ssl_ocsp_connect(vln_ssl_ocsp_ctx_t *ctx);
static void vln_ssl_ocsp_write_handler(vln_event_t *wev);
static void vln_ssl_ocsp_read_handler(vln_event_t *rev);
static void vln_ssl_ocsp_dummy_handler(vln_event_t *ev);
static void vln_ssl_ocsp_next(vln_ssl_ocsp_ctx_t *ctx);
static void vln_ssl_ocsp_error(vln_ssl_ocsp_ctx_t *ctx);


vln_ssl_ocsp_ctx_t *
vln_ssl_ocsp_start(vln_log_t *log)
{
    vln_pool_t          *pool;
    vln_ssl_ocsp_ctx_t  *ctx;

    pool = vln_create_pool(2048, log);
    if (pool == NULL) {
        return NULL;
    }

    // Zeroed memory matters here: vln_ssl_ocsp_done tests resolver_ctx and peer.connection for
    // null, and naddr and the parser's state start from zero.
    ctx = (vln_ssl_ocsp_ctx_t *) vln_pcalloc(pool, sizeof(vln_ssl_ocsp_ctx_t));
    if (ctx == NULL) {
        vln_destroy_pool(pool);
        return NULL;
    }

    // From here log names the new record. The caller's log is still reached through the pool, so
    // it has to be copied before the pool's pointer is replaced.
    log = (vln_log_t *) vln_palloc(pool, sizeof(vln_log_t));
    if (log == NULL) {
        vln_destroy_pool(pool);
        return NULL;
    }

    ctx->pool = pool;

    *log = *ctx->pool->log;

    ctx->pool->log = log;
    ctx->log = log;

    log->handler = vln_ssl_ocsp_log_error;
    // The log handler reads ctx when a message is written, so the host, peer and certificate name
    // appear as soon as they are filled in.
    log->data = ctx;
    log->action = "requesting certificate status";

    return ctx;
}


// The resolution and the connection go before the pool, because both hold pointers to ctx, which
// lives in that pool together with its log. The caller must not use ctx afterwards.
void
vln_ssl_ocsp_done(vln_ssl_ocsp_ctx_t *ctx)
{
    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp done");

    if (ctx->resolver_ctx) {
        vln_resolve_name_done(ctx->resolver_ctx);
        ctx->resolver_ctx = NULL;
    }

    if (ctx->peer.connection) {
        vln_close_connection(ctx->peer.connection);
        ctx->peer.connection = NULL;
    }

    vln_destroy_pool(ctx->pool);
}


static void
vln_ssl_ocsp_error(vln_ssl_ocsp_ctx_t *ctx)
{
    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp error");

    // Code 0 tells the handler that there is no HTTP answer, even if a status line had been parsed
    // before the failure.
    ctx->code = 0;
    ctx->handler(ctx);
}


/* Resolving the responder: the quick path takes an IPv4 literal without
 * asking any name server. */
static vln_int_t
vln_ssl_ocsp_resolve(vln_ssl_ocsp_ctx_t *ctx)
{
    vln_resolver_ctx_t   temp, *resolve;

    vln_memzero(&temp, sizeof(vln_resolver_ctx_t));
    temp.name = ctx->host;
    temp.data = ctx;

    resolve = vln_resolve_start(ctx->resolver, &temp);

    if (resolve == NULL) {
        return VLN_ERROR;
    }

    // Without a usable resolver, addresses already set in ctx serve as a fallback, with a warning;
    // only with none of them does the request fail.
    if (resolve == VLN_NO_RESOLVER) {
        if (ctx->naddrs == 0) {
            vln_log_error(VLN_LOG_ERR, ctx->log, 0,
                          "no resolver defined to resolve %V", &ctx->host);
            return VLN_ERROR;
        }

        vln_log_error(VLN_LOG_WARN, ctx->log, 0,
                      "no resolver defined to resolve %V", &ctx->host);

        vln_ssl_ocsp_connect(ctx);
        // VLN_OK even if connecting failed: the handler has then run already, and an error here
        // would make vln_ssl_ocsp_request run it a second time.
        return VLN_OK;
    }

    if (resolve->quick) {
        /* temp lives on this stack: use its answer now */
        ctx->resolver_ctx = NULL;
        vln_ssl_ocsp_resolve_handler(resolve);
        return VLN_OK;
    }

    resolve->name = ctx->host;
    resolve->handler = vln_ssl_ocsp_resolve_handler;
    resolve->data = ctx;
    resolve->timeout = ctx->resolver_timeout;

    // Recorded before the call, not after it: if the resolve handler runs inside vln_resolve_name,
    // it clears this field and may go on until ctx is freed.
    ctx->resolver_ctx = resolve;

    if (vln_resolve_name(resolve) != VLN_OK) {
        // Cleared so that vln_ssl_ocsp_done does not release the record again after the failed
        // call.
        ctx->resolver_ctx = NULL;
        return VLN_ERROR;
    }

    return VLN_OK;
}


void
vln_ssl_ocsp_request(vln_ssl_ocsp_ctx_t *ctx)
{
    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp request");

    if (vln_ssl_ocsp_create_request(ctx) != VLN_OK) {
        vln_ssl_ocsp_error(ctx);
        return;
    }

    if (ctx->resolver == NULL) {
        if (ctx->naddrs == 0) {
            /* nothing to connect to: an unresolved certificate host */
            vln_log_error(VLN_LOG_ERR, ctx->log, 0,
                          "no resolver defined to resolve %V", &ctx->host);
            vln_ssl_ocsp_error(ctx);
            return;
        }

        vln_ssl_ocsp_connect(ctx);
        return;
    }

    if (vln_ssl_ocsp_resolve(ctx) != VLN_OK) {
        vln_ssl_ocsp_error(ctx);
    }
}


static void
vln_ssl_ocsp_resolve_handler(vln_resolver_ctx_t *resolve)
{
    u_char              *p;
    size_t               len;
    socklen_t            socklen;
    vln_uint_t           i, quick;
    struct sockaddr     *sockaddr;
    vln_ssl_ocsp_ctx_t  *ctx;

    /* a quick answer is the caller's own record: nothing to release */
    quick = resolve->quick;
    ctx = (vln_ssl_ocsp_ctx_t *) resolve->data;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0,
                  "ssl ocsp resolve handler");

    if (resolve->state) {
        vln_log_error(VLN_LOG_ERR, ctx->log, 0,
                      "%V could not be resolved (%i: %s)", &resolve->name,
                      resolve->state,
                      vln_resolver_strerror(resolve->state));
        goto failed;
    }

    // The resolved addresses replace whatever ctx held before.
    ctx->naddrs = resolve->naddrs;
    ctx->addrs = (vln_addr_t *) vln_pcalloc(ctx->pool,
                                            ctx->naddrs * sizeof(vln_addr_t));
    if (ctx->addrs == NULL) {
        goto failed;
    }

    // Each address is copied in full into ctx's pool, because the resolver's record is released
    // below while the copies must last through every connection attempt. The port comes from ctx,
    // and the text form is kept for log messages.
    for (i = 0; i < resolve->naddrs; i++) {
        socklen = resolve->addrs[i].socklen;

        sockaddr = (struct sockaddr *) vln_palloc(ctx->pool, socklen);
        if (sockaddr == NULL) {
            goto failed;
        }

        vln_memcpy(sockaddr, resolve->addrs[i].sockaddr, socklen);
        vln_inet_set_port(sockaddr, ctx->port);

        ctx->addrs[i].sockaddr = sockaddr;
        ctx->addrs[i].socklen = socklen;

        p = (u_char *) vln_pnalloc(ctx->pool, VLN_SOCKADDR_STRLEN);
        if (p == NULL) {
            goto failed;
        }

        len = vln_sock_ntop(sockaddr, socklen, p, VLN_SOCKADDR_STRLEN, 1);

        ctx->addrs[i].name.len = len;
        ctx->addrs[i].name.data = p;

        vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0,
                      "name was resolved to %V", &ctx->addrs[i].name);
    }

    // Released and cleared before connecting, since connecting may run the handler and free ctx. A
    // pointer left in place would make vln_ssl_ocsp_done release the resolution twice.
    if (!quick) {
        vln_resolve_name_done(resolve);
        ctx->resolver_ctx = NULL;
    }

    vln_ssl_ocsp_connect(ctx);
    return;

failed:

    if (!quick) {
        vln_resolve_name_done(resolve);
        ctx->resolver_ctx = NULL;
    }

    vln_ssl_ocsp_error(ctx);
}


// Tries addresses from ctx->naddr onwards until one is connected or in progress. It serves both
// the first attempt and each retry from vln_ssl_ocsp_next.
static void
vln_ssl_ocsp_connect(vln_ssl_ocsp_ctx_t *ctx)
{
    vln_int_t          rc;
    vln_addr_t        *addr;
    vln_connection_t  *c;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0,
                  "ssl ocsp connect %ui/%ui", ctx->naddr, ctx->naddrs);

    for ( ;; ) {
        // Also catches an empty address list, where 0 >= 0 holds at once.
        if (ctx->naddr >= ctx->naddrs) {
            vln_ssl_ocsp_error(ctx);
            return;
        }

        addr = &ctx->addrs[ctx->naddr];

        ctx->peer.sockaddr = addr->sockaddr;
        ctx->peer.socklen = addr->socklen;
        ctx->peer.name = &addr->name;
        ctx->peer.get = vln_event_get_peer;
        ctx->peer.log = ctx->log;
        ctx->peer.log_error = VLN_ERROR_ERR;

        rc = vln_event_connect_peer(&ctx->peer);

        vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0,
                      "ssl ocsp connect peer done");

        // VLN_ERROR ends the whole request, whereas VLN_BUSY and VLN_DECLINED only give up this
        // address.
        if (rc == VLN_ERROR) {
            vln_ssl_ocsp_error(ctx);
            return;
        }

        if (rc != VLN_BUSY && rc != VLN_DECLINED) {
            break;
        }

        // With 3 addresses and naddr 1, 2 >= 3 is false and address 2 is tried; if that is refused
        // too, 3 >= 3 ends the request.
        if (ctx->naddr + 1 >= ctx->naddrs) {
            vln_ssl_ocsp_error(ctx);
            return;
        }

        ctx->naddr++;
    }

    c = ctx->peer.connection;

    c->data = ctx;
    // The connection only borrows the pool. It stays owned by ctx, so closing a connection between
    // two addresses must leave it alone.
    c->pool = ctx->pool;

    c->read->handler = vln_ssl_ocsp_read_handler;
    c->write->handler = vln_ssl_ocsp_write_handler;

    // Set anew for each connection, because the previous answer may have moved the parser on to a
    // later stage.
    ctx->process = vln_ssl_ocsp_process_status_line;

    // A timeout of 0 means no limit. The write timer covers connecting and sending; the read timer
    // is not armed again as bytes arrive, so it limits the whole exchange with this address.
    if (ctx->timeout) {
        vln_event_timer_arm(c->read, ctx->timeout);
        vln_event_timer_arm(c->write, ctx->timeout);
    }

    // Already connected, so sending starts at once; otherwise the write event calls the handler
    // when the connection is ready. Either way ctx may be gone after this call.
    if (rc == VLN_OK) {
        vln_ssl_ocsp_write_handler(c->write);
    }
}


static void
vln_ssl_ocsp_write_handler(vln_event_t *wev)
{
    ssize_t              n, size;
    vln_connection_t    *c;
    vln_ssl_ocsp_ctx_t  *ctx;

    c = (vln_connection_t *) wev->data;
    ctx = (vln_ssl_ocsp_ctx_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, wev->log, 0,
                  "ssl ocsp write handler");

    if (wev->timedout) {
        vln_log_error(VLN_LOG_ERR, wev->log, win32::WSAETIMEDOUT,
                      "OCSP responder timed out");
        vln_ssl_ocsp_next(ctx);
        return;
    }

    // Only the unsent rest: if 100 of 300 bytes went out, pos has moved by 100 and the next call
    // offers 200.
    size = ctx->request->last - ctx->request->pos;

    n = vln_send(c, ctx->request->pos, size);

    if (n == VLN_ERROR) {
        vln_ssl_ocsp_next(ctx);
        return;
    }

    if (n > 0) {
        ctx->request->pos += n;

        if (n == size) {
            // With the request sent, further write events have nothing to do, and the read timer
            // alone limits the wait for the answer.
            wev->handler = vln_ssl_ocsp_dummy_handler;

            if (wev->timer_set) {
                vln_event_timer_disarm(wev);
            }

            if (vln_handle_write_event(wev, 0) != VLN_OK) {
                vln_ssl_ocsp_error(ctx);
            }

            return;
        }
    }

    // Armed only when no timer is running, so a partial send does not extend the limit.
    if (!wev->timer_set && ctx->timeout) {
        vln_event_timer_arm(wev, ctx->timeout);
    }
}


static void
vln_ssl_ocsp_read_handler(vln_event_t *rev)
{
    ssize_t              n, size;
    vln_int_t            rc;
    vln_connection_t    *c;
    vln_ssl_ocsp_ctx_t  *ctx;

    c = (vln_connection_t *) rev->data;
    ctx = (vln_ssl_ocsp_ctx_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, rev->log, 0, "ssl ocsp read handler");

    if (rev->timedout) {
        vln_log_error(VLN_LOG_ERR, rev->log, win32::WSAETIMEDOUT,
                      "OCSP responder timed out");
        vln_ssl_ocsp_next(ctx);
        return;
    }

    // Created on the first read event and kept for later addresses, which vln_ssl_ocsp_next lets
    // start again at its beginning.
    if (ctx->response == NULL) {
        ctx->response = vln_create_temp_buf(ctx->pool,
                                            VLN_SSL_OCSP_BUFFER_SIZE);
        if (ctx->response == NULL) {
            vln_ssl_ocsp_error(ctx);
            return;
        }
    }

    for ( ;; ) {
        size = ctx->response->end - ctx->response->last;

        n = vln_recv(c, ctx->response->last, size);

        if (n > 0) {
            ctx->response->last += n;

            // The parser runs after each chunk. VLN_ERROR gives up this address, VLN_DONE means
            // that the handler has run and ctx may be freed, and any other result asks for more
            // input.
            rc = ctx->process(ctx);

            if (rc == VLN_ERROR) {
                vln_ssl_ocsp_next(ctx);
                return;
            }

            if (rc == VLN_DONE) {
                return;
            }

            continue;
        }

        if (n == VLN_AGAIN) {
            if (vln_handle_read_event(rev, 0) != VLN_OK) {
                vln_ssl_ocsp_error(ctx);
            }

            return;
        }

        // Both an orderly close and a receive error arrive here and are treated as the end of the
        // input.
        break;
    }

    // An HTTP/1.0 answer may end simply by the connection closing, so the parser gets one last
    // call with done set. If it still does not finish, the answer was cut short and the next
    // address is tried.
    ctx->done = 1;

    rc = ctx->process(ctx);

    if (rc == VLN_DONE) {
        /* ctx is freed */
        return;
    }

    vln_log_error(VLN_LOG_ERR, ctx->log, 0,
                  "OCSP responder prematurely closed connection");

    vln_ssl_ocsp_next(ctx);
}


static void
vln_ssl_ocsp_dummy_handler(vln_event_t *ev)
{
    vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0, "ssl ocsp dummy handler");
    (void) ev;
}


// Gives up the current address and starts over with the following one, keeping the request text
// and the response buffer.
static void
vln_ssl_ocsp_next(vln_ssl_ocsp_ctx_t *ctx)
{
    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp next");

    // With 2 addresses, a failure on the first gives 1 >= 2 and goes on; a failure on the second
    // gives 2 >= 2 and ends the request. The connection is then left for vln_ssl_ocsp_done to
    // close.
    if (++ctx->naddr >= ctx->naddrs) {
        vln_ssl_ocsp_error(ctx);
        return;
    }

    ctx->request->pos = ctx->request->start;

    if (ctx->response) {
        ctx->response->last = ctx->response->pos;
    }

    // Closed before reconnecting, because the new attempt stores its own connection in the same
    // field.
    if (ctx->peer.connection) {
        vln_close_connection(ctx->peer.connection);
        ctx->peer.connection = NULL;
    }

    // The parser must not carry its position, status code or end-of-input mark over from the
    // previous responder.
    ctx->state = 0;
    ctx->count = 0;
    ctx->code = 0;
    ctx->done = 0;

    vln_ssl_ocsp_connect(ctx);
}


// Appends the request's context to a log message. After each piece buf moves forward and len
// shrinks by what was written, so the pieces together stay within the buffer: " while requesting
// certificate status" takes 36 bytes, which leaves 64 of 100.
static u_char *
vln_ssl_ocsp_log_error(vln_log_t *log, u_char *buf, size_t len)
{
    u_char              *p;
    vln_ssl_ocsp_ctx_t  *ctx;

    p = buf;

    if (log->action) {
        p = vln_snprintf(buf, len, " while %s", log->action);
        len -= p - buf;
        buf = p;
    }

    ctx = (vln_ssl_ocsp_ctx_t *) log->data;

    if (ctx) {
        p = vln_snprintf(buf, len, ", responder: %V", &ctx->host);
        len -= p - buf;
        buf = p;
    }

    // The peer name is null until the first connection attempt, so earlier messages name only the
    // responder.
    if (ctx && ctx->peer.name) {
        p = vln_snprintf(buf, len, ", peer: %V", ctx->peer.name);
        len -= p - buf;
        buf = p;
    }

    if (ctx && ctx->name) {
        p = vln_snprintf(buf, len, ", certificate: \"%s\"", ctx->name);
    }

    return p;
}
