/*
 * Round-robin peers: the session-id lookup, releasing a peer with its
 * failure accounting, and the TLS sessions kept per peer.
 */
#include "vln_http_upstream_round_robin.h"
#include "vln_http_upstream_zone.h"


// Walks the peer list while counting, because the position i is both the peer's bit in rrp->tried
// and the value handed back through index. A returned peer has a matching id, was not yet tried by
// this request and is within its failure and connection limits. With lock set it comes back still
// locked and the caller has to unlock it; a NULL return leaves no peer lock held. The list itself
// is not locked here, and index is written only on success.
vln_http_upstream_rr_peer_t *
vln_http_upstream_get_rr_peer_by_sid(vln_http_upstream_rr_peer_data_t *rrp,
    vln_str_t *sid, vln_uint_t *index, vln_uint_t lock)
{
    uint64_t                        m;
    vln_uint_t                      i;
    vln_time_sec_t                  now;
    vln_http_upstream_rr_peer_t    *peer;
    vln_http_upstream_rr_peers_t   *peers;

    if (sid == NULL || sid->len == 0) {
        return NULL;
    }

    peers = rrp->peers;

    for (peer = peers->peer, i = 0; peer; peer = peer->next, i++) {
        if (peer->sid.len == sid->len
            && vln_memcmp(peer->sid.data, sid->data, sid->len) == 0)
        {
            break;
        }
    }

    if (peer == NULL) {
        return NULL;
    }

    // One bit per peer in 64-bit words: peer 70 is bit 6 of tried[1]. The cast makes the shift 64
    // bits wide, which positions above 31 need.
    m = (uint64_t) 1 << (i % 64);

    if (rrp->tried[i / 64] & m) {
        return NULL;
    }

    if (lock) {
        vln_http_upstream_rr_peer_lock(peers, peer);
    }

    // A draining peer is still accepted here, since the request names it by its id; other nonzero
    // down values refuse it.
    if (peer->down != 0 && peer->down != VLN_HTTP_UPSTREAM_PEER_DRAIN) {
        goto unusable;
    }

    now = vln_time();

    // With max_fails 3, fail_timeout 10 and checked at 100, a peer with 3 failures is refused up
    // to second 110 and accepted from 111. A limit of 0 switches the failure or connection test
    // off.
    if ((peer->max_fails == 0
         || peer->fails < peer->max_fails
         || now - peer->checked > peer->fail_timeout)
        && (peer->max_conns == 0 || peer->conns < peer->max_conns))
    {
        *index = i;
        return peer;
    }

unusable:

    if (lock) {
        vln_http_upstream_rr_peer_unlock(peers, peer);
    }

    return NULL;
}


// Takes the list lock first and the peer lock second, and leaves both to be released by the
// function it calls. Code that already holds the two locks has to call that one directly.
void
vln_http_upstream_free_round_robin_peer(vln_peer_connection_t *pc,
    void *data, vln_uint_t state)
{
    vln_http_upstream_rr_peer_data_t  *rrp;

    rrp = (vln_http_upstream_rr_peer_data_t *) data;

    vln_http_upstream_rr_peers_rlock(rrp->peers);
    vln_http_upstream_rr_peer_lock(rrp->peers, rrp->current);

    vln_http_upstream_free_round_robin_peer_locked(pc, data, state);
}


/* Drops a request's reference; a zombie of a zone goes with the last
 * one.  Releases the peer lock either way. */
static void
vln_http_upstream_rr_peer_unref(vln_http_upstream_rr_peers_t *peers,
    vln_http_upstream_rr_peer_t *peer)
{
    vln_slab_pool_t  *shpool;

    peer->refs--;

    shpool = peers->shpool;

    // Without a pool there is nothing to give back to shared memory. In a zone, a zombie with refs
    // 2 survives the first release, which leaves 1 and returns here, and is freed by the second.
    if (shpool == NULL || peer->refs || !peer->zombie) {
        vln_http_upstream_rr_peer_unlock(peers, peer);
        return;
    }

    vln_shmtx_lock(&shpool->mutex);

    // The count is read again once the pool mutex is held, so a peer that has a reference at this
    // point is kept.
    if (peer->refs) {
        vln_shmtx_unlock(&shpool->mutex);
        vln_http_upstream_rr_peer_unlock(peers, peer);
        return;
    }

    // The peer no longer exists after this call, so this path has no peer unlock and callers must
    // not touch peer afterwards.
    vln_http_upstream_zone_free_peer(shpool, peer);

    vln_shmtx_unlock(&shpool->mutex);
}


// Expects the list read lock and the lock of rrp->current to be held, and releases both. All
// changes to the peer come before vln_http_upstream_rr_peer_unref(), because that call drops the
// peer lock and may free the peer.
void
vln_http_upstream_free_round_robin_peer_locked(vln_peer_connection_t *pc,
    void *data, vln_uint_t state)
{
    vln_time_sec_t                      now;
    vln_http_upstream_rr_peer_t        *peer;
    vln_http_upstream_rr_peers_t       *peers;
    vln_http_upstream_rr_peer_data_t   *rrp;

    rrp = (vln_http_upstream_rr_peer_data_t *) data;
    peers = rrp->peers;
    peer = rrp->current;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "free rr peer %ui %ui", pc->tries, state);

    // With a single peer there is no other to switch to, so state is ignored, old failures are
    // cleared and no tries are left.
    if (peers->single) {

        if (peer->fails) {
            peer->fails = 0;
        }

        peer->conns--;

        vln_http_upstream_rr_peer_unref(peers, peer);
        vln_http_upstream_rr_peers_unlock(peers);

        pc->tries = 0;
        return;
    }

    if (state & VLN_PEER_FAILED) {
        now = vln_time();

        peer->fails++;
        // Both stamps get the same second, so the accessed < checked test below stays false until
        // checked is moved past accessed. A success before that does not clear fails.
        peer->accessed = now;
        peer->checked = now;

        if (peer->max_fails) {
            // Each failure takes an equal share of the weight: weight 10 with max_fails 3 goes 10,
            // 7, 4, 1. The division truncates, so weight 1 with max_fails 3 loses nothing. The
            // enclosing test also keeps a zero max_fails out of the divisor.
            peer->effective_weight -= peer->weight
                                      / (int64_t) peer->max_fails;

            if (peer->fails >= peer->max_fails) {
                vln_log_error(VLN_LOG_WARN, pc->log, 0,
                              "upstream server temporarily disabled");
            }
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                      "free rr peer failed: %p %i",
                      peer, peer->effective_weight);

        if (peer->effective_weight < 0) {
            peer->effective_weight = 0;
        }

    } else {

        /* a peer tried again after its failure period answered */
        if (peer->accessed < peer->checked) {
            peer->fails = 0;
        }
    }

    peer->conns--;

    vln_http_upstream_rr_peer_unref(peers, peer);
    vln_http_upstream_rr_peers_unlock(peers);

    // The test keeps the counter from being taken below 0.
    if (pc->tries) {
        pc->tries--;
    }
}


/*
 * A session is offered only to connections of the TLS context that made
 * it: a resumed handshake reports the first handshake's verification, so
 * a location with other trust settings would skip its own check.
 */
static vln_uint_t
vln_http_upstream_rr_session_ctx_matches(vln_http_upstream_rr_peer_t *peer,
    vln_connection_t *c)
{
    return peer->ssl_session_ctx == (void *) SSL_get_SSL_CTX(c->ssl->connection);
}


// Offers the peer's saved session to the new connection. In a zone the session is kept as
// serialized bytes that any process can decode; otherwise it is an SSL_SESSION pointer of this
// process. Having no session, or one from another context, is no error: VLN_OK is returned and a
// full handshake follows.
vln_int_t
vln_http_upstream_set_round_robin_peer_session(vln_peer_connection_t *pc,
    void *data)
{
    int                                 len;
    vln_int_t                           rc;
    SSL_SESSION                        *ssl_session;
    const u_char                       *p;
    vln_http_upstream_rr_peer_t        *peer;
    vln_http_upstream_rr_peers_t       *peers;
    vln_http_upstream_rr_peer_data_t   *rrp;

    rrp = (vln_http_upstream_rr_peer_data_t *) data;
    peer = rrp->current;
    peers = rrp->peers;

    if (peers->shpool) {
        vln_http_upstream_rr_peers_rlock(peers);
        vln_http_upstream_rr_peer_lock(peers, peer);

        if (peer->ssl_session == NULL
            || !vln_http_upstream_rr_session_ctx_matches(peer, pc->connection))
        {
            vln_http_upstream_rr_peer_unlock(peers, peer);
            vln_http_upstream_rr_peers_unlock(peers);
            return VLN_OK;
        }

        len = peer->ssl_session_len;

        // The copy lets decoding happen after the locks are dropped. It fits the buffer because
        // the save function refuses sessions above VLN_SSL_MAX_SESSION_SIZE.
        vln_memcpy(vln_ssl_session_buffer, peer->ssl_session, len);

        vln_http_upstream_rr_peer_unlock(peers, peer);
        vln_http_upstream_rr_peers_unlock(peers);

        p = vln_ssl_session_buffer;
        // d2i_SSL_SESSION() advances the pointer it is given, hence the separate p. The encoding
        // carries its own length, so leftover bytes of an earlier, longer session after it do no
        // harm.
        ssl_session = d2i_SSL_SESSION(NULL, &p, len);

        rc = vln_ssl_set_session(pc->connection, ssl_session);

        if (ssl_session) {
            SSL_SESSION_free(ssl_session);
        }

        return rc;
    }

    if (peer->ssl_session == NULL
        || !vln_http_upstream_rr_session_ctx_matches(peer, pc->connection))
    {
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "set session: %p", peer->ssl_session);

    return vln_ssl_set_session(pc->connection,
                               (SSL_SESSION *) peer->ssl_session);
}


// Keeps the connection's current session for later connections to the same peer, in the form the
// set function above expects. Failure to get or store one is silent, as it only costs a full
// handshake later.
void
vln_http_upstream_save_round_robin_peer_session(vln_peer_connection_t *pc,
    void *data)
{
    int                                 len;
    u_char                             *p;
    void                               *ctx;
    SSL_SESSION                        *old, *ssl_session;
    vln_http_upstream_rr_peer_t        *peer;
    vln_http_upstream_rr_peers_t       *peers;
    vln_http_upstream_rr_peer_data_t   *rrp;

    rrp = (vln_http_upstream_rr_peer_data_t *) data;
    peer = rrp->current;
    peers = rrp->peers;

    ctx = (void *) SSL_get_SSL_CTX(pc->connection->ssl->connection);

    if (peers->shpool) {
        ssl_session = vln_ssl_get0_session(pc->connection);
        if (ssl_session == NULL) {
            return;
        }

        // With a NULL output the call only measures the encoding.
        len = i2d_SSL_SESSION(ssl_session, NULL);

        /* a session too big for the scratch buffer is not kept */
        if (len <= 0 || len > VLN_SSL_MAX_SESSION_SIZE) {
            return;
        }

        // The second call moves p past the written bytes, so the buffer's own address is not
        // passed.
        p = vln_ssl_session_buffer;
        (void) i2d_SSL_SESSION(ssl_session, &p);

        vln_http_upstream_rr_peers_rlock(peers);
        vln_http_upstream_rr_peer_lock(peers, peer);

        // ssl_session_len is the size of the block, not of the last session: after 1500 bytes, a
        // session of 1200 reuses the block and the length stays 1500.
        if (len > peer->ssl_session_len) {
            vln_shmtx_lock(&peers->shpool->mutex);

            if (peer->ssl_session) {
                vln_slab_free_locked(peers->shpool, peer->ssl_session);
            }

            peer->ssl_session = vln_slab_alloc_locked(peers->shpool, len);

            vln_shmtx_unlock(&peers->shpool->mutex);

            // The old block is already freed here, so pointer and length are both cleared; the
            // next save then sees length 0 and allocates again.
            if (peer->ssl_session == NULL) {
                peer->ssl_session_len = 0;
                goto done;
            }

            peer->ssl_session_len = len;
        }

        vln_memcpy(peer->ssl_session, vln_ssl_session_buffer, len);
        // Set under the same peer lock as the bytes, so a reader never pairs a session with
        // another one's context.
        peer->ssl_session_ctx = ctx;

    done:

        vln_http_upstream_rr_peer_unlock(peers, peer);
        vln_http_upstream_rr_peers_unlock(peers);

        return;
    }

    ssl_session = vln_ssl_get_session(pc->connection);
    if (ssl_session == NULL) {
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "save session: %p", ssl_session);

    // The peer owns the reference it stores; the previous one is released only after the new one
    // is in place.
    old = (SSL_SESSION *) peer->ssl_session;
    peer->ssl_session = ssl_session;
    peer->ssl_session_ctx = ctx;

    if (old) {
        SSL_SESSION_free(old);
    }
}
