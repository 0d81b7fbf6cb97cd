/*
 * The stream round robin: the HTTP round robin's lists and callbacks,
 * started from a stream group and a stream session, and the connect
 * notification.
 */
#include "vln_stream.h"


// Starts the HTTP round robin from stream structures. The group init copies the group's fields
// into a neutral description from which the HTTP code builds the lists in us->peer.data; the
// session init then hangs a state over those lists on the peer connection, and a one-off variant
// does so for a target resolved per session. Notification is split in two: the outer half takes
// the list lock and then the peer lock, and the locked half does the work and releases both.
vln_int_t
vln_stream_upstream_init_round_robin(vln_conf_t *cf,
    vln_stream_upstream_srv_conf_t *us)
{
    vln_uint_t                     resolve;
    vln_http_upstream_rr_group_t   g;
    vln_stream_core_srv_conf_t    *cscf;

    // Only a default: a wrapping balancer such as random calls this function and then overwrites
    // the field.
    us->peer.init = vln_stream_upstream_init_round_robin_peer;

    g.servers = us->servers;
    g.host = &us->host;
    g.file_name = us->file_name;
    g.line = us->line;
    g.port = us->port;
    g.flags = us->flags;
    g.shm_zone = us->shm_zone;
    g.sids = 0;

    // A group without a server list is built from its host alone, so there are no servers to check
    // for `resolve` and no resolver is needed later.
    if (us->servers == NULL) {
        return vln_http_upstream_rr_build(cf, &g, 0, &us->peer.data);
    }

    if (vln_http_upstream_rr_check_resolve(cf, &g, &resolve) != VLN_OK) {
        return VLN_ERROR;
    }

    if (us->shm_zone) {
        /* the block level's resolver, as a group has none of its own */
        cscf = (vln_stream_core_srv_conf_t *)
                   vln_stream_conf_get_module_srv_conf(cf,
                                                       vln_stream_core_module);

        // The group's own resolver wins. The unset marker is not copied, so us->resolver stays
        // null and the test below catches it.
        if (us->resolver == NULL && cscf->resolver != VLN_CONF_UNSET_PTR) {
            us->resolver = cscf->resolver;
        }

        // The group's value wins, then the block level's, then 30000 ms: with 5000 at block level
        // and nothing in the group the result is 5000.
        if (us->resolver_timeout == VLN_CONF_UNSET_MSEC) {
            us->resolver_timeout =
                (cscf->resolver_timeout == VLN_CONF_UNSET_MSEC)
                ? 30000 : cscf->resolver_timeout;
        }

        // Only a group with `resolve` servers fails here. A resolver without connections counts as
        // none, since it has nowhere to send a query.
        if (resolve
            && (us->resolver == NULL || us->resolver->connections.nelts == 0))
        {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "no resolver defined to resolve names "
                               "at run time in upstream \"%V\" in %s:%ui",
                               &us->host, us->file_name, us->line);
            return VLN_ERROR;
        }
    }

    return vln_http_upstream_rr_build(cf, &g, resolve, &us->peer.data);
}


vln_int_t
vln_stream_upstream_init_round_robin_peer(vln_stream_session_t *s,
    vln_stream_upstream_srv_conf_t *us)
{
    vln_stream_upstream_t  *u;

    u = s->upstream;

    // The data pointer goes in by address, so that a state placed by a wrapping balancer can be
    // used and a new one stored otherwise.
    if (vln_http_upstream_rr_init_state(s->connection->pool,
            (vln_http_upstream_rr_peers_t *) us->peer.data, &u->peer.data,
            &u->peer.tries)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    u->peer.get = vln_http_upstream_get_round_robin_peer;
    u->peer.free = vln_http_upstream_free_round_robin_peer;
    u->peer.notify = vln_stream_upstream_notify_round_robin_peer;
    u->peer.set_session = vln_http_upstream_set_round_robin_peer_session;
    u->peer.save_session = vln_http_upstream_save_round_robin_peer_session;

    return VLN_OK;
}


// The list made here serves one session, so the TLS session callbacks are the empty ones and no
// notify callback is set: nothing remembered in it would help a later session.
vln_int_t
vln_stream_upstream_create_round_robin_peer(vln_stream_session_t *s,
    vln_stream_upstream_resolved_t *ur)
{
    vln_stream_upstream_t  *u;

    u = s->upstream;

    if (vln_http_upstream_rr_one_off(s->connection->pool, ur, &u->peer.data,
                                     &u->peer.tries)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    u->peer.get = vln_http_upstream_get_round_robin_peer;
    u->peer.free = vln_http_upstream_free_round_robin_peer;
    u->peer.set_session = vln_http_upstream_rr_empty_set_session;
    u->peer.save_session = vln_http_upstream_rr_empty_save_session;

    return VLN_OK;
}


void
vln_stream_upstream_notify_round_robin_peer(vln_peer_connection_t *pc,
    void *data, vln_uint_t type)
{
    vln_stream_upstream_rr_peer_data_t  *rrp;

    rrp = (vln_stream_upstream_rr_peer_data_t *) data;

    // Checked before any lock is taken. The type test leaves datagram sockets out, because
    // connecting one exchanges nothing with the peer and so does not show that it is up.
    if (type != VLN_STREAM_UPSTREAM_NOTIFY_CONNECT
        || pc->connection == NULL || pc->connection->type != SOCK_STREAM
        || rrp->current == NULL)
    {
        return;
    }

    // List lock before peer lock; the locked half below releases them in reverse, so there is no
    // unlock here.
    vln_http_upstream_rr_peers_rlock(rrp->peers);
    vln_http_upstream_rr_peer_lock(rrp->peers, rrp->current);

    vln_stream_upstream_notify_round_robin_peer_locked(pc, data, type);
}


void
vln_stream_upstream_notify_round_robin_peer_locked(vln_peer_connection_t *pc,
    void *data, vln_uint_t type)
{
    vln_stream_upstream_rr_peer_t       *peer;
    vln_stream_upstream_rr_peer_data_t  *rrp;

    (void) type;

    rrp = (vln_stream_upstream_rr_peer_data_t *) data;
    peer = rrp->current;

    /* a connect ends a failure period that began before this one */
    if (peer->accessed < peer->checked) {
        // With accessed 100 and checked 110 the last failure is older than the current period and
        // the count is cleared; with both at 110 it belongs to this period and stays.
        peer->fails = 0;
    }

    vln_log_debug(VLN_LOG_DEBUG_STREAM, pc->log, 0,
                  "notify rr peer %p fails:%ui", peer, peer->fails);

    vln_http_upstream_rr_peer_unlock(rrp->peers, peer);
    vln_http_upstream_rr_peers_unlock(rrp->peers);
}
