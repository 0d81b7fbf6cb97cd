/*
 * Servers of a zone resolved at run time: each worker looks a `resolve`
 * server's name (or SRV service) up with the group's resolver when the
 * last answer expires, and brings the shared list to the answer: peers
 * of addresses gone are removed (a busy one when its last request ends),
 * new addresses become peers.  Applying an answer is idempotent, so
 * every worker may do it.  A new configuration carries the resolved
 * peers over from the old zone.
 */
#include "vln_http_upstream_zone.h"
#include "vln_process_cycle.h"
#include "velno.h"


/* One resolve server of this process: its own timer over the host
 * record in the zone (an event in shared memory would be linked into
 * every worker's timer tree at once). */
typedef struct {
    vln_event_t                      event;
    vln_http_upstream_host_t        *host;
    // The primary list even when the server sits in the backup list, because the single flag is
    // kept there and depends on both lists.
    vln_http_upstream_rr_peers_t    *primary;
    vln_resolver_t                  *resolver;
    // Serves twice: as the limit of one lookup and, when above a second, as the pause before the
    // next try after a failure.
    vln_msec_t                       resolver_timeout;
    vln_str_t                        name;     /* a copy: lower-cased */
} vln_http_upstream_zone_resolve_t;


static void vln_http_upstream_zone_resolve_timer(vln_event_t *ev);
static void vln_http_upstream_zone_resolve_handler(vln_resolver_ctx_t *ctx);


static void
vln_http_upstream_zone_weighted(vln_http_upstream_rr_peers_t *peers)
{
    // Weights 1, 1, 1 give number 3 and total 3, so the flag is 0; weights 1, 1, 2 give number 3
    // and total 4, so it is 1. Both counters must be up to date before the call.
    peers->weighted = (peers->number != peers->total_weight);
}


/* The block's single flag after a change of either list. */
static void
vln_http_upstream_zone_single(vln_http_upstream_rr_peers_t *primary)
{
    // An empty backup list counts as no backup at all, so the flag can turn on or off as backup
    // peers come and go. That is why callers pass the primary list whichever list they changed.
    primary->single = (primary->number == 1
                       && (primary->next == NULL
                           || primary->next->number == 0));
}


// Makes one peer from an address and the settings of its template, and appends it to peers. A list
// that other processes can already see must be write-locked by the caller, as the resolve handler
// does. On VLN_ERROR nothing has been linked or counted, so the list is as it was.
vln_int_t
vln_http_upstream_zone_add_peer(vln_http_upstream_rr_peers_t *primary,
    vln_http_upstream_rr_peers_t *peers, vln_http_upstream_rr_peer_t *tmpl, struct sockaddr *sockaddr,
    socklen_t socklen, vln_str_t *server, vln_int_t weight)
{
    size_t                         len;
    vln_slab_pool_t               *pool;
    vln_http_upstream_host_t      *host;
    vln_http_upstream_rr_peer_t   *peer, **pp;

    pool = peers->shpool;
    host = tmpl->host;

    // The mutex covers only the slab allocations. The fields are filled after it is released,
    // which works because the peer is not in any list yet and no other process can reach it.
    vln_shmtx_lock(&pool->mutex);

    peer = vln_http_upstream_zone_copy_peer(peers, NULL);

    if (peer && server->len) {
        peer->server.data = (u_char *) vln_slab_alloc_locked(pool,
                                                             server->len);
        if (peer->server.data == NULL) {
            // Without room for the server text the half-made peer goes back to the slab, so a
            // failure leaves no shared memory behind.
            vln_http_upstream_zone_free_peer(pool, peer);
            peer = NULL;
        }
    }

    vln_shmtx_unlock(&pool->mutex);

    if (peer == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(peer->server.data, server->data, server->len);
    peer->server.len = server->len;

    // The copy is bounded by the size of an IPv6 address, the largest that is stored here; a
    // shorter IPv4 address is copied at its own length.
    len = vln_min((size_t) socklen, sizeof(struct sockaddr_in6));
    vln_memcpy(peer->sockaddr, sockaddr, len);
    peer->socklen = (socklen_t) len;

    // The answer for a plain name is about addresses, so the port comes from the configured
    // server: with a template on port 8080 every address gets 8080. A service brings its own port
    // in the answer, and that one is kept.
    if (host->service.len == 0) {
        vln_inet_set_port(peer->sockaddr, vln_inet_get_port(tmpl->sockaddr));
    }

    // The text is made only after the port is final, otherwise the name would show the port of the
    // answer instead of the one used.
    peer->name.len = vln_sock_ntop(peer->sockaddr, peer->socklen,
                                   peer->name.data, 53, 1);

    peer->host = host;
    peer->weight = weight;
    peer->effective_weight = weight;
    peer->max_conns = tmpl->max_conns;
    peer->max_fails = tmpl->max_fails;
    peer->fail_timeout = tmpl->fail_timeout;
    peer->down = tmpl->down;

    // A configured route is shared by every peer made from the template. Without one, a list that
    // uses sids has one set up for each new peer.
    if (tmpl->route) {
        vln_memcpy(peer->sid.data, tmpl->sid.data, tmpl->sid.len);
        peer->sid.len = tmpl->sid.len;
        peer->route = 1;

    } else if (peers->sids) {
        vln_http_upstream_init_round_robin_sid(peer, NULL);
    }

    // The peer goes to the tail, so peers already in the list keep their order.
    for (pp = &peers->peer; *pp; pp = &(*pp)->next) { /* void */ }
    *pp = peer;

    peers->number++;
    peers->total_weight += weight;

    // Peers that are down do not add to tries; removal applies the same test, and the two must
    // stay in step.
    if (!peer->down) {
        peers->tries++;
    }

    // Both flags are derived from the counters just changed, so they come after them. The config
    // counter moves on each addition and removal, while an answer that matches the list leaves it
    // alone.
    vln_http_upstream_zone_weighted(peers);
    vln_http_upstream_zone_single(primary);
    (*peers->config)++;

    return VLN_OK;
}


/* Unlinks peer from peers; freed now, or by its last request. */
static void
vln_http_upstream_zone_remove_peer(vln_http_upstream_rr_peers_t *primary,
    vln_http_upstream_rr_peers_t *peers, vln_http_upstream_rr_peer_t **pp)
{
    vln_http_upstream_rr_peer_t  *peer;

    // The caller passes the link that points to the peer, not the peer itself, so the head and a
    // middle element are unlinked the same way. Afterwards that link already leads to the next
    // peer.
    peer = *pp;
    *pp = peer->next;

    peers->number--;
    peers->total_weight -= peer->weight;

    // The test of tries keeps the counter from going below zero.
    if (!peer->down && peers->tries) {
        peers->tries--;
    }

    vln_http_upstream_zone_weighted(peers);
    vln_http_upstream_zone_single(primary);
    (*peers->config)++;

    // Freeing returns memory to the shared slab, which needs the pool's mutex; the check of refs
    // is made under it too. The list lock held by the caller is thus taken first and the mutex
    // second.
    vln_shmtx_lock(&peers->shpool->mutex);

    // A peer still in use is out of the list and out of the counters already, but its memory has
    // to stay until refs drops.
    if (peer->refs) {
        peer->zombie = 1;

    } else {
        vln_http_upstream_zone_free_peer(peers->shpool, peer);
    }

    vln_shmtx_unlock(&peers->shpool->mutex);
}


/* The weight a peer of an answer address gets. */
static vln_int_t
vln_http_upstream_zone_weight(vln_http_upstream_rr_peer_t *tmpl,
    vln_resolver_addr_t *addr)
{
    // A configured weight other than 1 wins over the answer. For a service with weight 1, an
    // answer weight of 20 gives 20 and an answer weight of 0 gives 1; with a configured weight of
    // 5 both give 5. A plain name uses the configured weight.
    if (tmpl->host->service.len && tmpl->weight == 1) {
        return addr->weight ? addr->weight : 1;
    }

    return tmpl->weight;
}


/* Brings the host's peers of peers to the addresses of the answer
 * whose take[] is set; mark[] notes the addresses already there. */
static void
vln_http_upstream_zone_update(vln_http_upstream_rr_peers_t *primary,
    vln_http_upstream_rr_peers_t *peers, vln_http_upstream_rr_peer_t *tmpl, vln_resolver_ctx_t *ctx,
    u_char *take, u_char *mark, vln_log_t *log)
{
    vln_str_t                     *server;
    vln_uint_t                     i, service;
    vln_resolver_addr_t           *addr;
    vln_http_upstream_host_t      *host;
    vln_http_upstream_rr_peer_t  **pp, *peer;

    host = tmpl->host;
    service = (host->service.len != 0);

    // First pass: each peer of this host claims one matching address or is removed. It runs before
    // anything is added, so memory of idle peers that go away can be used for the new ones.
    for (pp = &peers->peer; *pp; /* void */ ) {
        peer = *pp;

        // The list also holds static peers and peers of other resolve servers; an answer must not
        // touch them.
        if (peer->host != host) {
            pp = &peer->next;
            continue;
        }

        for (i = 0; i < ctx->naddrs; i++) {
            addr = &ctx->addrs[i];

            // A marked address is taken by an earlier peer. Pairing one to one keeps duplicates
            // stable: an address listed twice has two peers, and each finds its own entry on the
            // next answer.
            if (!take[i] || mark[i]) {
                continue;
            }

            // The service flag is passed along because the port of a plain answer says nothing
            // about the peer, whose port was overwritten with the template's.
            if (vln_cmp_sockaddr(addr->sockaddr, addr->socklen,
                                 peer->sockaddr, peer->socklen, service)
                != VLN_OK)
            {
                continue;
            }

            // For a service the target name must agree too, and so must the weight when it comes
            // from the answer. If a target goes from weight 1 to 3, its peer does not match here:
            // it is removed and a new one with weight 3 is added below.
            if (service
                && (addr->name.len != peer->server.len
                    || vln_strncmp(addr->name.data, peer->server.data,
                                   addr->name.len) != 0
                    || (tmpl->weight == 1
                        && vln_http_upstream_zone_weight(tmpl, addr)
                           != peer->weight)))
            {
                continue;
            }

            break;
        }

        // An index short of naddrs means the inner loop stopped at a match.
        if (i < ctx->naddrs) {
            mark[i] = 1;
            pp = &peer->next;
            continue;
        }

        // pp is not advanced, since the removal already made it point to the next peer; a step
        // here would skip one.
        vln_http_upstream_zone_remove_peer(primary, peers, pp);
    }

    // Second pass: addresses that no peer claimed become peers. The marks of claimed ones are
    // cleared on the way, because the handler uses the same array again for the backup list.
    for (i = 0; i < ctx->naddrs; i++) {

        if (!take[i]) {
            continue;
        }

        if (mark[i]) {
            mark[i] = 0;
            continue;
        }

        addr = &ctx->addrs[i];
        // A peer of a service carries the target name from the answer, which the match above
        // compares; a peer of a plain name carries the configured server text.
        server = service ? &addr->name : &tmpl->server;

        if (vln_http_upstream_zone_add_peer(primary, peers, tmpl,
                                            addr->sockaddr,
                                            addr->socklen, server,
                                            vln_http_upstream_zone_weight(
                                                tmpl, addr))
            != VLN_OK)
        {
            vln_log_error(VLN_LOG_ERR, log, 0,
                          "cannot add new server to upstream \"%V\", "
                          "memory exhausted", peers->name);
            // The addresses left over would most likely fail as well. Peers added so far stay, and
            // the next answer tries the absent ones again.
            break;
        }
    }
}


static void
vln_http_upstream_zone_resolve_arm(vln_http_upstream_zone_resolve_t *res,
    vln_msec_t timer)
{
    vln_event_timer_arm(&res->event, timer);
}


static vln_msec_t
vln_http_upstream_zone_retry(vln_http_upstream_zone_resolve_t *res)
{
    // A floor of one second keeps a tiny timeout from turning failures into a busy loop: 30000
    // stays 30000, while 0 becomes 1000.
    return vln_max(res->resolver_timeout, (vln_msec_t) 1000);
}


// Starts one lookup. The timer fires once, so whoever ends the lookup must arm it again: this
// function when the start fails, the handler otherwise.
static void
vln_http_upstream_zone_resolve_timer(vln_event_t *ev)
{
    vln_resolver_ctx_t                *ctx;
    vln_http_upstream_zone_resolve_t  *res;

    res = (vln_http_upstream_zone_resolve_t *) ev->data;

    ctx = vln_resolve_start(res->resolver, NULL);

    if (ctx == VLN_NO_RESOLVER) {
        vln_log_error(VLN_LOG_ERR, ev->log, 0,
                      "no resolver defined to resolve %V", &res->name);
        // No timer is armed on this path, so this process does not look the name up again.
        return;
    }

    if (ctx == NULL) {
        vln_http_upstream_zone_resolve_arm(res,
                                           vln_http_upstream_zone_retry(res));
        return;
    }

    /* the resolver lower-cases the name in place: the process's copy */
    ctx->name = res->name;
    ctx->service = res->host->service;
    ctx->handler = vln_http_upstream_zone_resolve_handler;
    ctx->data = res;
    ctx->timeout = res->resolver_timeout;
    ctx->cancelable = 1;

    // From here on the next timer belongs to the handler; arming it here as well could start a
    // second lookup while this one is running.
    if (vln_resolve_name(ctx) == VLN_OK) {
        return;
    }

    vln_http_upstream_zone_resolve_arm(res, vln_http_upstream_zone_retry(res));
}


// Applies the outcome of a lookup to the shared lists. Each way out finishes the context and arms
// the timer again, otherwise the server would stay at its last answer for good.
static void
vln_http_upstream_zone_resolve_handler(vln_resolver_ctx_t *ctx)
{
    u_char                            *take, *mark;
    vln_uint_t                         i, min, service;
    vln_time_sec_t                     now;
    vln_http_upstream_host_t          *host;
    vln_http_upstream_rr_peer_t       *tmpl;
    vln_http_upstream_rr_peers_t      *peers, *primary, *backup;
    vln_http_upstream_zone_resolve_t  *res;

    res = (vln_http_upstream_zone_resolve_t *) ctx->data;
    host = res->host;
    tmpl = host->peer;
    peers = host->peers;
    primary = res->primary;
    service = (host->service.len != 0);

    now = vln_time();

    // Errors of single service targets are only logged. Whether the answer is applied depends on
    // ctx->state alone.
    for (i = 0; i < ctx->nsrvs; i++) {
        if (ctx->srvs[i].state) {
            vln_log_error(VLN_LOG_ERR, res->event.log, 0,
                          "%V could not be resolved (%i: %s) "
                          "while resolving service %V of %V",
                          &ctx->srvs[i].name, ctx->srvs[i].state,
                          vln_resolver_strerror(ctx->srvs[i].state),
                          &host->service, &res->name);
        }
    }

    if (ctx->state) {
        if (service) {
            vln_log_error(VLN_LOG_ERR, res->event.log, 0,
                          "service %V of %V could not be resolved (%i: %s)",
                          &host->service, &res->name, ctx->state,
                          vln_resolver_strerror(ctx->state));

        } else {
            vln_log_error(VLN_LOG_ERR, res->event.log, 0,
                          "%V could not be resolved (%i: %s)",
                          &res->name, ctx->state,
                          vln_resolver_strerror(ctx->state));
        }

        // A timeout or a server failure says nothing about the addresses, so the current peers
        // keep serving until a later try succeeds.
        if (ctx->state != VLN_RESOLVE_NXDOMAIN) {
            vln_resolve_name_done(ctx);
            vln_http_upstream_zone_resolve_arm(res,
                                       vln_http_upstream_zone_retry(res));
            return;
        }

        /* a name that no longer exists takes its peers with it */
        ctx->naddrs = 0;
    }

    take = NULL;
    mark = NULL;

    if (ctx->naddrs) {
        // One block holds both arrays, take in the first half and mark in the second, so one free
        // releases them. The zeroed memory gives update the clear marks it expects.
        take = (u_char *) vln_calloc(2 * ctx->naddrs, res->event.log);
        if (take == NULL) {
            vln_resolve_name_done(ctx);
            vln_http_upstream_zone_resolve_arm(res,
                                       vln_http_upstream_zone_retry(res));
            return;
        }

        mark = take + ctx->naddrs;
    }

    // The lowest priority value found goes to the primary list. With priorities 10, 10 and 20, min
    // is 10 and take is 1, 1, 0; for the backup list it is then 0, 0, 1.
    min = (vln_uint_t) -1;

    for (i = 0; i < ctx->naddrs; i++) {
        min = vln_min(min, (vln_uint_t) ctx->addrs[i].priority);
    }

    for (i = 0; i < ctx->naddrs; i++) {
        take[i] = (ctx->addrs[i].priority == min);
    }

    // With no addresses take and mark are NULL, which is fine since update reads them only for
    // indexes below naddrs; it then removes all peers of the host.
    vln_http_upstream_rr_peers_wlock(peers);
    vln_http_upstream_zone_update(primary, peers, tmpl, ctx, take, mark,
                                  res->event.log);
    vln_http_upstream_rr_peers_unlock(peers);

    backup = peers->next;

    // Only a service spreads over two lists. The primary lock is already released, so the two list
    // locks are not held together.
    if (service && backup) {
        for (i = 0; i < ctx->naddrs; i++) {
            take[i] = (ctx->addrs[i].priority != min);
        }

        vln_http_upstream_rr_peers_wlock(backup);
        vln_http_upstream_zone_update(primary, backup, tmpl, ctx, take, mark,
                                      res->event.log);
        vln_http_upstream_rr_peers_unlock(backup);
    }

    // The expiry is kept in the shared host record, where a starting worker reads it and a new
    // configuration picks it up.
    host->valid = ctx->valid;

    if (take) {
        vln_free(take);
    }

    vln_resolve_name_done(ctx);

    // The extra second puts the next lookup past the expiry: an answer valid for 30 more seconds
    // arms 31000 ms. One that has already expired waits a second, so it cannot loop without a
    // pause.
    vln_http_upstream_zone_resolve_arm(res,
                                       host->valid > now
                                       ? (vln_msec_t) (host->valid - now + 1)
                                         * 1000
                                       : 1000);
}


// Fills a new list with the peers the old one had resolved, so a reload need not start empty and
// wait for the first answer. Without an old list there is nothing to do; VLN_ERROR means a peer
// could not be allocated, and peers added before it stay in the new list.
vln_int_t
vln_http_upstream_zone_carry(vln_http_upstream_rr_peers_t *primary,
    vln_http_upstream_rr_peers_t *peers, vln_http_upstream_rr_peers_t *old)
{
    vln_str_t                     *server;
    vln_int_t                      rc, weight;
    vln_http_upstream_host_t      *host, *ohost;
    vln_http_upstream_rr_peer_t   *tmpl, *otmpl, *op;

    if (old == NULL) {
        return VLN_OK;
    }

    rc = VLN_OK;

    // The old list is only read here, so a shared lock is enough, and it is released on success
    // and failure alike.
    vln_http_upstream_rr_peers_rlock(old);

    for (tmpl = peers->resolve; tmpl && rc == VLN_OK; tmpl = tmpl->next) {
        host = tmpl->host;

        for (otmpl = old->resolve; otmpl; otmpl = otmpl->next) {
            ohost = otmpl->host;

            // Servers are paired by name and service only. A changed port or weight still pairs,
            // and the new settings are applied to the carried addresses.
            if (ohost->name.len == host->name.len
                && vln_strncmp(ohost->name.data, host->name.data,
                               host->name.len) == 0
                && ohost->service.len == host->service.len
                && (host->service.len == 0
                    || vln_strncmp(ohost->service.data, host->service.data,
                                   host->service.len) == 0))
            {
                break;
            }
        }

        // A server new to the configuration starts without peers and with its own expiry, to be
        // looked up by the timer.
        if (otmpl == NULL) {
            continue;
        }

        // With the expiry carried too, the first lookup waits until the old answer runs out.
        host->valid = otmpl->host->valid;

        for (op = old->peer; op; op = op->next) {
            if (op->host != otmpl->host) {
                continue;
            }

            // These choices mirror those made for a fresh answer, so the next one finds the
            // carried peers matching and leaves them in place. The old weight of a service peer
            // came from its answer and is kept when the template says 1.
            server = host->service.len ? &op->server : &tmpl->server;
            weight = (host->service.len && tmpl->weight == 1)
                     ? op->weight : tmpl->weight;

            if (vln_http_upstream_zone_add_peer(primary, peers, tmpl,
                                                op->sockaddr, op->socklen,
                                                server, weight)
                != VLN_OK)
            {
                rc = VLN_ERROR;
                break;
            }
        }
    }

    vln_http_upstream_rr_peers_unlock(old);

    return rc;
}


/* Arms this process's timers of the resolve servers of one list. */
static vln_int_t
vln_http_upstream_zone_resolve_list(vln_cycle_t *cycle,
    vln_http_upstream_zone_group_t *g, vln_http_upstream_rr_peers_t *peers)
{
    vln_time_sec_t                     now;
    vln_http_upstream_rr_peer_t       *tmpl;
    vln_http_upstream_zone_resolve_t  *res;

    now = vln_time();

    vln_http_upstream_rr_peers_wlock(peers);

    for (tmpl = peers->resolve; tmpl; tmpl = tmpl->next) {

        // The host record names one worker, and the others skip it, so a given server is looked up
        // by a single process.
        if (tmpl->host->worker != vln_worker) {
            continue;
        }

        res = (vln_http_upstream_zone_resolve_t *)
                  vln_pcalloc(cycle->pool,
                              sizeof(vln_http_upstream_zone_resolve_t));
        if (res == NULL) {
            vln_http_upstream_rr_peers_unlock(peers);
            return VLN_ERROR;
        }

        res->host = tmpl->host;
        res->primary = (vln_http_upstream_rr_peers_t *) *g->data;
        res->resolver = g->resolver;
        res->resolver_timeout = g->resolver_timeout;
        res->name.len = tmpl->host->name.len;
        // The pool of the cycle owns both the record and the name, so neither is freed here, even
        // on failure.
        res->name.data = (u_char *) vln_pnalloc(cycle->pool, res->name.len);
        if (res->name.data == NULL) {
            vln_http_upstream_rr_peers_unlock(peers);
            return VLN_ERROR;
        }

        vln_memcpy(res->name.data, tmpl->host->name.data, res->name.len);

        res->event.data = res;
        res->event.handler = vln_http_upstream_zone_resolve_timer;
        res->event.log = cycle->log;
        res->event.cancelable = 1;

        // An answer still valid for 12 seconds arms 12000 ms; an expired or never set one arms 1
        // ms, which leads to a lookup almost at once.
        vln_http_upstream_zone_resolve_arm(res,
                                           tmpl->host->valid > now
                                           ? (vln_msec_t) (tmpl->host->valid
                                                           - now) * 1000
                                           : 1);
    }

    vln_http_upstream_rr_peers_unlock(peers);

    return VLN_OK;
}


// To be called in each process once the zone is in place, since the lists are reached through
// g->data. Processes that do not serve requests return at once with VLN_OK and arm nothing.
vln_int_t
vln_http_upstream_zone_resolve_start(vln_cycle_t *cycle,
    vln_http_upstream_zone_group_t *g)
{
    vln_http_upstream_rr_peers_t  *peers;

    if (vln_process != VLN_PROCESS_WORKER
        && vln_process != VLN_PROCESS_SINGLE)
    {
        return VLN_OK;
    }

    peers = (vln_http_upstream_rr_peers_t *) *g->data;

    if (vln_http_upstream_zone_resolve_list(cycle, g, peers) != VLN_OK) {
        return VLN_ERROR;
    }

    // The backup list has resolve servers of its own, so it is walked the same way.
    if (peers->next) {
        return vln_http_upstream_zone_resolve_list(cycle, g, peers->next);
    }

    return VLN_OK;
}
