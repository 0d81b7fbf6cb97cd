/*
 * Round-robin peer lists: building them from a group, the per-request
 * state, choosing and releasing a peer.
 */
#include "vln_http_upstream_round_robin.h"


// Sums the tries of a list and of the backup list linked behind it. As each list's tries counts
// only addresses not marked down when it was built from server lines, a primary with 3 live
// addresses and a backup with 1 give 4.
#define vln_http_upstream_tries(p)  ((p)->tries                               \
                                     + ((p)->next ? (p)->next->tries : 0))


static vln_http_upstream_rr_peer_t *vln_http_upstream_get_peer(
    vln_http_upstream_rr_peer_data_t *rrp, vln_str_t *sid);
static vln_int_t vln_http_upstream_rr_sid_buffer(vln_pool_t *pool,
    vln_http_upstream_rr_peer_t *peer, vln_str_t *route);
static vln_int_t vln_http_upstream_init_round_robin_list(vln_conf_t *cf,
    vln_http_upstream_rr_group_t *g, vln_uint_t backup,
    vln_http_upstream_rr_peers_t **out);
static vln_int_t vln_http_upstream_init_round_robin_implicit(vln_conf_t *cf,
    vln_http_upstream_rr_group_t *g, void **data);
static vln_int_t vln_http_upstream_rr_alloc_tried(vln_pool_t *pool,
    vln_http_upstream_rr_peer_data_t *rrp, vln_uint_t n);


/* The counts of one half (primary or backup) of a group's servers. */
typedef struct {
    vln_uint_t   n;        /* addresses */
    vln_uint_t   w;        /* addresses times weight */
    vln_uint_t   t;        /* addresses not down */
    vln_uint_t   r;        /* resolve servers */
} vln_http_upstream_rr_counts_t;


// Walks the server lines once and fills cnt for the half named by backup. With two lines in that
// half, one of 2 addresses at weight 3 and one of 1 address at weight 1, n is 3 and w is 2 * 3 + 1
// = 7. g->servers must not be null.
static void
vln_http_upstream_rr_count(vln_http_upstream_rr_group_t *g,
    vln_uint_t backup, vln_http_upstream_rr_counts_t *cnt,
    vln_uint_t *resolve_any)
{
    vln_uint_t                   i;
    vln_http_upstream_server_t  *server;

    vln_memzero(cnt, sizeof(vln_http_upstream_rr_counts_t));

    server = (vln_http_upstream_server_t *) g->servers->elts;

    for (i = 0; i < g->servers->nelts; i++) {

        // This test stands before the backup filter, so a resolve server in either half raises the
        // flag. The flag is never cleared here: callers set its starting value, and a value passed
        // in as 1 stays 1.
        if (server[i].host.len) {
            *resolve_any = 1;
        }

        if (server[i].backup != backup) {
            continue;
        }

        // A resolve server counts in r alone. Its addresses stay out of n, w and t, so these three
        // describe only the peers that can be chosen right after the build.
        if (server[i].host.len) {
            cnt->r++;
            continue;
        }

        cnt->n += server[i].naddrs;
        cnt->w += server[i].naddrs * server[i].weight;

        if (!server[i].down) {
            cnt->t += server[i].naddrs;
        }
    }
}


/* The builder's view of an HTTP group. */
static void
vln_http_upstream_rr_group(vln_http_upstream_srv_conf_t *us,
    vln_http_upstream_rr_group_t *g)
{
    g->servers = us->servers;
    // A pointer into us, not a copy. The lists keep it as their name, long after the caller's g on
    // the stack is gone.
    g->host = &us->host;
    g->file_name = us->file_name;
    g->line = us->line;
    g->port = us->port;
    g->flags = us->flags;
    g->shm_zone = us->shm_zone;
    g->sids = 1;
}


// Control goes from the checks of resolve servers, through the choice of a resolver, to the
// builder. A group without server lines skips the first two, since both the count and the checks
// read g->servers.
vln_int_t
vln_http_upstream_init_round_robin(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us)
{
    vln_uint_t                     resolve;
    vln_http_core_loc_conf_t      *clcf;
    vln_http_upstream_rr_group_t   g;

    us->peer.init = vln_http_upstream_init_round_robin_peer;

    vln_http_upstream_rr_group(us, &g);

    if (us->servers == NULL) {
        return vln_http_upstream_rr_build(cf, &g, 0, &us->peer.data);
    }

    if (vln_http_upstream_rr_check_resolve(cf, &g, &resolve) != VLN_OK) {
        return VLN_ERROR;
    }

    // A group with resolve servers but no zone has already been refused by the check above, so the
    // resolver is needed, and looked for, only inside this branch.
    if (us->shm_zone) {
        clcf = (vln_http_core_loc_conf_t *)
                   vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);

        if (us->resolver == NULL) {
            /* the http level's own record is never merged: unset there
             * means none */
            us->resolver = (clcf->resolver == VLN_CONF_UNSET_PTR)
                           ? NULL : clcf->resolver;
        }

        // The group's own timeout wins, then the one of the enclosing level, then 30000 ms. The
        // enclosing value may itself be unset, which is why it is tested too.
        if (us->resolver_timeout == VLN_CONF_UNSET_MSEC) {
            us->resolver_timeout =
                (clcf->resolver_timeout == VLN_CONF_UNSET_MSEC)
                ? 30000 : clcf->resolver_timeout;
        }

        // A resolver record without any connections counts as none. Groups whose servers were all
        // resolved at configuration time pass without a resolver.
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
vln_http_upstream_rr_check_resolve(vln_conf_t *cf,
    vln_http_upstream_rr_group_t *g, vln_uint_t *resolve)
{
    vln_http_upstream_rr_counts_t  cnt;

    *resolve = 0;
    // Asks for the primary half, but only the flag is used here, and that covers backup lines as
    // well. The counts in cnt are dropped.
    vln_http_upstream_rr_count(g, 0, &cnt, resolve);

    if (*resolve && g->shm_zone == NULL) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "resolving names at run time requires "
                           "upstream \"%V\" in %s:%ui "
                           "to be in shared memory",
                           g->host, g->file_name, g->line);
        return VLN_ERROR;
    }

    if (*resolve && !(g->flags & VLN_HTTP_UPSTREAM_MODIFY)) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "load balancing method does not support "
                           "resolving names at run time in "
                           "upstream \"%V\" in %s:%ui",
                           g->host, g->file_name, g->line);
        return VLN_ERROR;
    }

    return VLN_OK;
}


// Builds the primary list first, then decides whether a backup list is wanted and links it through
// next. The counts are taken again for each half, and resolve, a local copy of the argument, can
// only go from 0 to 1 on the way.
vln_int_t
vln_http_upstream_rr_build(vln_conf_t *cf, vln_http_upstream_rr_group_t *g,
    vln_uint_t resolve, void **data)
{
    vln_http_upstream_rr_peers_t   *peers, *backup;
    vln_http_upstream_rr_counts_t   cnt;

    if (g->servers == NULL) {
        return vln_http_upstream_init_round_robin_implicit(cf, g, data);
    }

    vln_http_upstream_rr_count(g, 0, &cnt, &resolve);

    // Resolve servers count here, so a group of nothing but resolve servers is accepted and starts
    // with an empty list of choosable peers. Backup lines alone are not enough.
    if (cnt.n + cnt.r == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "no servers in upstream \"%V\" in %s:%ui",
                           g->host, g->file_name, g->line);
        return VLN_ERROR;
    }

    if (vln_http_upstream_init_round_robin_list(cf, g, 0, &peers)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    *data = peers;

    vln_http_upstream_rr_count(g, 1, &cnt, &resolve);

    // No backup addresses and no resolve server in either half: there is nothing a second list
    // could hold. A backup resolve server would have set resolve, so it cannot be lost here.
    if (cnt.n == 0 && !resolve) {
        return VLN_OK;
    }

    // Reached with both counts at zero only when the resolve servers are all primary. An empty
    // backup list is then still made if the balancer's flags include VLN_HTTP_UPSTREAM_BACKUP, so
    // a linked backup list may have number 0.
    if (cnt.n + cnt.r == 0 && !(g->flags & VLN_HTTP_UPSTREAM_BACKUP)) {
        return VLN_OK;
    }

    if (vln_http_upstream_init_round_robin_list(cf, g, 1, &backup)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    // The single path of the get callback looks at down and max_conns but not at recent failures.
    // With a backup to turn to, the full choice must run, so that a failed lone primary is passed
    // over. An empty backup list leaves the flag alone.
    if (backup->number) {
        peers->single = 0;
    }

    peers->next = backup;

    return VLN_OK;
}


/* The TLS sessions saved on a list's peers go with the configuration. */
static void
vln_http_upstream_rr_sessions_cleanup(void *data)
{
    vln_http_upstream_rr_peer_t   *peer;
    vln_http_upstream_rr_peers_t  *peers;

    peers = (vln_http_upstream_rr_peers_t *) data;

    // In a zone ssl_session points to DER bytes in the slab, not to a library object, so
    // SSL_SESSION_free must not see it.
    if (peers->shpool) {
        return;
    }

    for (peer = peers->peer; peer; peer = peer->next) {
        if (peer->ssl_session) {
            SSL_SESSION_free((SSL_SESSION *) peer->ssl_session);
            peer->ssl_session = NULL;
        }
    }
}


/* One list (primary or backup) of a group with server lines. */
static vln_int_t
vln_http_upstream_init_round_robin_list(vln_conf_t *cf,
    vln_http_upstream_rr_group_t *g, vln_uint_t backup,
    vln_http_upstream_rr_peers_t **out)
{
    vln_uint_t                      i, j, n, resolve;
    vln_pool_cleanup_t             *cln;
    vln_http_upstream_host_t       *host;
    vln_http_upstream_server_t     *server;
    vln_http_upstream_rr_peer_t    *peer, **peerp, **rpeerp;
    vln_http_upstream_rr_peers_t   *peers;
    vln_http_upstream_rr_counts_t   cnt;

    // The counter needs somewhere to put its flag; the value is not read in this function.
    resolve = 0;
    vln_http_upstream_rr_count(g, backup, &cnt, &resolve);

    peers = (vln_http_upstream_rr_peers_t *)
                vln_pcalloc(cf->pool, sizeof(vln_http_upstream_rr_peers_t));
    if (peers == NULL) {
        return VLN_ERROR;
    }

    // One array holds both kinds of peer, in the order of the server lines. It may be empty, for a
    // backup list made without backup lines, and then no array is allocated and the loop below
    // adds nothing.
    n = cnt.n + cnt.r;

    peer = NULL;
    if (n) {
        peer = (vln_http_upstream_rr_peer_t *)
                   vln_pcalloc(cf->pool,
                               sizeof(vln_http_upstream_rr_peer_t) * n);
        if (peer == NULL) {
            return VLN_ERROR;
        }
    }

    // These fields describe the address peers only, not the resolve templates. One server with 2
    // addresses at weight 3 gives number 2 and total_weight 6, so weighted is set; if every weight
    // is 1 the two are equal and it stays clear.
    peers->single = (cnt.n == 1);
    peers->number = cnt.n;
    peers->weighted = (cnt.w != cnt.n);
    peers->sids = (g->sids != 0);
    peers->total_weight = cnt.w;
    peers->tries = cnt.t;
    peers->name = g->host;

    // Two tail pointers split the array into two chains. For lines A with 2 addresses, resolve
    // server B and C with 1 address, the array is A0 A1 B C0, the peer chain is A0, A1, C0 and the
    // resolve chain is B alone.
    n = 0;
    peerp = &peers->peer;
    rpeerp = &peers->resolve;

    server = (vln_http_upstream_server_t *) g->servers->elts;

    for (i = 0; i < g->servers->nelts; i++) {

        if (server[i].backup != backup) {
            continue;
        }

        // A resolve server becomes one template peer on the resolve chain, whatever its naddrs. It
        // carries the settings of its line and a host record that points back to both the list and
        // the template; the choice never walks this chain.
        if (server[i].host.len) {
            host = (vln_http_upstream_host_t *)
                       vln_pcalloc(cf->pool, sizeof(vln_http_upstream_host_t));
            if (host == NULL) {
                return VLN_ERROR;
            }

            host->name = server[i].host;
            host->service = server[i].service;

            peer[n].sockaddr = server[i].addrs[0].sockaddr;
            peer[n].socklen = server[i].addrs[0].socklen;
            peer[n].name = server[i].addrs[0].name;
            peer[n].weight = server[i].weight;
            peer[n].effective_weight = server[i].weight;
            peer[n].max_conns = server[i].max_conns;
            peer[n].max_fails = server[i].max_fails;
            peer[n].fail_timeout = server[i].fail_timeout;
            peer[n].down = server[i].down;
            peer[n].server = server[i].name;
            peer[n].host = host;

            host->peers = peers;
            host->peer = &peer[n];

            *rpeerp = &peer[n];
            rpeerp = &peer[n].next;

        } else {
            for (j = 0; j < server[i].naddrs; j++) {
                peer[n].sockaddr = server[i].addrs[j].sockaddr;
                peer[n].socklen = server[i].addrs[j].socklen;
                peer[n].name = server[i].addrs[j].name;
                peer[n].weight = server[i].weight;
                peer[n].effective_weight = server[i].weight;
                peer[n].current_weight = 0;
                peer[n].max_conns = server[i].max_conns;
                peer[n].max_fails = server[i].max_fails;
                peer[n].fail_timeout = server[i].fail_timeout;
                peer[n].down = server[i].down;
                peer[n].server = server[i].name;

                if (g->sids
                    && vln_http_upstream_rr_sid_buffer(cf->pool, &peer[n],
                                                       &server[i].route)
                       != VLN_OK)
                {
                    return VLN_ERROR;
                }

                *peerp = &peer[n];
                peerp = &peer[n].next;
                n++;
            }

            // The address branch has already advanced n once per address and given each peer its
            // session id. Falling through would fill a slot past this server's own and advance n
            // once too often.
            continue;
        }

        if (g->sids
            && vln_http_upstream_rr_sid_buffer(cf->pool, &peer[n],
                                               &server[i].route)
               != VLN_OK)
        {
            return VLN_ERROR;
        }

        n++;
    }

    // Ties the saved TLS sessions to the life of cf->pool. The library allocates them outside the
    // pool, so freeing the pool's memory alone would leak them.
    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return VLN_ERROR;
    }

    cln->handler = vln_http_upstream_rr_sessions_cleanup;
    cln->data = peers;

    *out = peers;

    return VLN_OK;
}


/* An implicit group without server lines: its host resolved now. */
static vln_int_t
vln_http_upstream_init_round_robin_implicit(vln_conf_t *cf,
    vln_http_upstream_rr_group_t *g, void **data)
{
    vln_uint_t                      i, n;
    vln_url_t                       u;
    vln_http_upstream_rr_peer_t    *peer, **peerp;
    vln_http_upstream_rr_peers_t   *peers;

    // The group has no server lines to take a port from, so the port must come from the group
    // itself.
    if (g->port == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "no port in upstream \"%V\" in %s:%ui",
                           g->host, g->file_name, g->line);
        return VLN_ERROR;
    }

    vln_memzero(&u, sizeof(vln_url_t));

    u.host = *g->host;
    u.port = g->port;

    if (vln_inet_resolve_host(cf->pool, &u) != VLN_OK) {
        if (u.err) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "%s in upstream \"%V\" in %s:%ui",
                               u.err, g->host, g->file_name, g->line);
        }

        return VLN_ERROR;
    }

    n = u.naddrs;

    peers = (vln_http_upstream_rr_peers_t *)
                vln_pcalloc(cf->pool, sizeof(vln_http_upstream_rr_peers_t));
    if (peers == NULL) {
        return VLN_ERROR;
    }

    peer = (vln_http_upstream_rr_peer_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_upstream_rr_peer_t) * n);
    if (peer == NULL) {
        return VLN_ERROR;
    }

    // Each address gets weight 1, so number, total_weight and tries are the same: a host with 3
    // addresses gives 3 for each. The sids flag stays 0 from the zeroed allocation, as these peers
    // get no session ids.
    peers->single = (n == 1);
    peers->number = n;
    peers->weighted = 0;
    peers->total_weight = n;
    peers->tries = n;
    peers->name = g->host;

    peerp = &peers->peer;

    for (i = 0; i < u.naddrs; i++) {
        peer[i].sockaddr = u.addrs[i].sockaddr;
        peer[i].socklen = u.addrs[i].socklen;
        peer[i].name = u.addrs[i].name;
        peer[i].weight = 1;
        peer[i].effective_weight = 1;
        peer[i].current_weight = 0;
        peer[i].max_conns = 0;
        // One failure is enough to set the peer aside, for 10 seconds, with no connection limit.
        // One-off lists use the same defaults.
        peer[i].max_fails = 1;
        peer[i].fail_timeout = 10;
        *peerp = &peer[i];
        peerp = &peer[i].next;
    }

    *data = peers;

    return VLN_OK;
}


// A configured route is shared, not copied: sid points at the route's own bytes, and all addresses
// of one server line get the same id. Without a route the peer gets its own buffer, filled with
// the hash of its name.
static vln_int_t
vln_http_upstream_rr_sid_buffer(vln_pool_t *pool,
    vln_http_upstream_rr_peer_t *peer, vln_str_t *route)
{
    if (route && route->len) {
        peer->sid = *route;
        peer->route = 1;
        return VLN_OK;
    }

    peer->sid.data = (u_char *) vln_pnalloc(pool, VLN_HTTP_UPSTREAM_SID_LEN);
    if (peer->sid.data == NULL) {
        return VLN_ERROR;
    }

    vln_http_upstream_init_round_robin_sid(peer, NULL);

    return VLN_OK;
}


// The caller provides the buffer: sid.data must have room for the route's bytes or for the 32 hex
// digits. The route flag records which of the two the id is.
void
vln_http_upstream_init_round_robin_sid(vln_http_upstream_rr_peer_t *peer,
    vln_str_t *route)
{
    u_char     hash[16];
    vln_md5_t  md5;

    if (route && route->len) {
        vln_memcpy(peer->sid.data, route->data, route->len);
        peer->sid.len = route->len;
        peer->route = 1;
        return;
    }

    peer->route = 0;

    // A peer without a name gets an empty id rather than the hash of an empty string, which all
    // such peers would share.
    if (peer->name.len == 0) {
        peer->sid.len = 0;
        return;
    }

    vln_md5_init(&md5);
    vln_md5_update(&md5, peer->name.data, peer->name.len);
    vln_md5_final(hash, &md5);

    vln_hex_dump(peer->sid.data, hash, 16);
    peer->sid.len = VLN_HTTP_UPSTREAM_SID_LEN;
}


// Provides a zeroed bitmap with one bit per list position. Up to 64 peers fit in the word inside
// the state, so tried then points into rrp itself and a plain copy of the struct would still point
// at the old one. For 65 peers, (65 + 63) / 64 gives 2 words.
static vln_int_t
vln_http_upstream_rr_alloc_tried(vln_pool_t *pool,
    vln_http_upstream_rr_peer_data_t *rrp, vln_uint_t n)
{
    if (n <= 64) {
        rrp->data = 0;
        rrp->tried = &rrp->data;
        return VLN_OK;
    }

    rrp->tried = (uint64_t *) vln_pcalloc(pool,
                                          (n + 63) / 64 * sizeof(uint64_t));
    if (rrp->tried == NULL) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


vln_int_t
vln_http_upstream_rr_init_state(vln_pool_t *pool,
    vln_http_upstream_rr_peers_t *peers, void **data, vln_uint_t *tries)
{
    vln_uint_t                          n;
    vln_http_upstream_rr_peer_data_t   *rrp;

    // A state already in *data is kept and filled anew, which lets a balancer place its own larger
    // struct there, as long as this state is its first member.
    rrp = (vln_http_upstream_rr_peer_data_t *) *data;

    if (rrp == NULL) {
        rrp = (vln_http_upstream_rr_peer_data_t *)
                  vln_palloc(pool, sizeof(vln_http_upstream_rr_peer_data_t));
        if (rrp == NULL) {
            return VLN_ERROR;
        }

        *data = rrp;
    }

    rrp->peers = peers;
    rrp->current = NULL;

    // The config value, the tries and both sizes are read under one read lock, so they belong to
    // the same state of the list. The get callback later compares the config value with the
    // list's.
    vln_http_upstream_rr_peers_rlock(peers);

    rrp->config = peers->config ? *peers->config : 0;

    *tries = vln_http_upstream_tries(peers);

    n = peers->number;

    // One bitmap serves both lists, one after the other, so it is sized for the longer. With 10
    // primary and 100 backup peers it needs 2 words.
    if (peers->next && peers->next->number > n) {
        n = peers->next->number;
    }

    vln_http_upstream_rr_peers_unlock(peers);

    return vln_http_upstream_rr_alloc_tried(pool, rrp, n);
}


vln_int_t
vln_http_upstream_init_round_robin_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us)
{
    vln_http_upstream_t  *u;

    u = r->upstream;

    if (vln_http_upstream_rr_init_state(r->pool,
            (vln_http_upstream_rr_peers_t *) us->peer.data, &u->peer.data,
            &u->peer.tries)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    u->peer.get = vln_http_upstream_get_round_robin_peer;
    u->peer.free = vln_http_upstream_free_round_robin_peer;
    u->peer.set_session = vln_http_upstream_set_round_robin_peer_session;
    u->peer.save_session = vln_http_upstream_save_round_robin_peer_session;

    return VLN_OK;
}


vln_int_t
vln_http_upstream_rr_empty_set_session(vln_peer_connection_t *pc, void *data)
{
    (void) pc;
    (void) data;

    return VLN_OK;
}


void
vln_http_upstream_rr_empty_save_session(vln_peer_connection_t *pc,
    void *data)
{
    (void) pc;
    (void) data;
}


/* One peer of a resolved target with the implicit defaults. */
static void
vln_http_upstream_rr_one_peer(vln_http_upstream_rr_peer_t *peer,
    struct sockaddr *sockaddr, socklen_t socklen, vln_str_t *name)
{
    peer->sockaddr = sockaddr;
    peer->socklen = socklen;
    peer->name = *name;
    peer->weight = 1;
    peer->effective_weight = 1;
    peer->current_weight = 0;
    peer->max_conns = 0;
    peer->max_fails = 1;
    peer->fail_timeout = 10;
}


// Builds a list that belongs to one request, all in its pool. With shpool and config left null,
// the lock macros do nothing and the get callback skips its config check. There is no backup list
// either, so a failed choice ends in VLN_BUSY.
vln_int_t
vln_http_upstream_rr_one_off(vln_pool_t *pool,
    vln_http_upstream_resolved_t *ur, void **data, vln_uint_t *tries)
{
    u_char                             *p;
    size_t                              len;
    socklen_t                           socklen;
    vln_str_t                           name;
    vln_uint_t                          i, n;
    struct sockaddr                    *sockaddr;
    vln_http_upstream_rr_peer_t        *peer, **peerp;
    vln_http_upstream_rr_peers_t       *peers;
    vln_http_upstream_rr_peer_data_t   *rrp;

    rrp = (vln_http_upstream_rr_peer_data_t *) *data;

    if (rrp == NULL) {
        rrp = (vln_http_upstream_rr_peer_data_t *)
                  vln_palloc(pool, sizeof(vln_http_upstream_rr_peer_data_t));
        if (rrp == NULL) {
            return VLN_ERROR;
        }

        *data = rrp;
    }

    peers = (vln_http_upstream_rr_peers_t *)
                vln_pcalloc(pool, sizeof(vln_http_upstream_rr_peers_t));
    if (peers == NULL) {
        return VLN_ERROR;
    }

    // A ready sockaddr wins over the address array and makes a list of one.
    n = ur->sockaddr ? 1 : ur->naddrs;

    peer = (vln_http_upstream_rr_peer_t *)
               vln_pcalloc(pool, sizeof(vln_http_upstream_rr_peer_t) * n);
    if (peer == NULL) {
        return VLN_ERROR;
    }

    peers->single = (n == 1);
    peers->number = n;
    peers->tries = n;
    peers->name = &ur->host;

    if (ur->sockaddr) {
        // The sockaddr is used as it is, with no copy and no port set. The host stands in as the
        // name when the target has none.
        vln_http_upstream_rr_one_peer(&peer[0], ur->sockaddr, ur->socklen,
                                      ur->name.data ? &ur->name : &ur->host);
        peers->peer = peer;

    } else {
        peerp = &peers->peer;

        for (i = 0; i < ur->naddrs; i++) {

            socklen = ur->addrs[i].socklen;

            // Each address is copied because the port is written into it next; the array in ur
            // stays as it was.
            sockaddr = (struct sockaddr *) vln_palloc(pool, socklen);
            if (sockaddr == NULL) {
                return VLN_ERROR;
            }

            vln_memcpy(sockaddr, ur->addrs[i].sockaddr, socklen);
            vln_inet_set_port(sockaddr, ur->port);

            p = (u_char *) vln_pnalloc(pool, VLN_SOCKADDR_STRLEN);
            if (p == NULL) {
                return VLN_ERROR;
            }

            // The text is made after the port is set and from the private copy, so the name
            // describes the address that will be connected to.
            len = vln_sock_ntop(sockaddr, socklen, p, VLN_SOCKADDR_STRLEN, 1);

            name.len = len;
            name.data = p;

            vln_http_upstream_rr_one_peer(&peer[i], sockaddr, socklen, &name);
            *peerp = &peer[i];
            peerp = &peer[i].next;
        }
    }

    rrp->peers = peers;
    rrp->current = NULL;
    rrp->config = 0;

    *tries = n;

    return vln_http_upstream_rr_alloc_tried(pool, rrp, n);
}


// Uses the same get and free callbacks as a configured group, but the empty session callbacks,
// because these peers vanish with the request and a session saved on them could not be used again.
vln_int_t
vln_http_upstream_create_round_robin_peer(vln_http_request_t *r,
    vln_http_upstream_resolved_t *ur)
{
    vln_http_upstream_t  *u;

    u = r->upstream;

    if (vln_http_upstream_rr_one_off(r->pool, ur, &u->peer.data,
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


/* The usability test shared by every path of the choice. */
static vln_uint_t
vln_http_upstream_rr_usable(vln_http_upstream_rr_peer_t *peer,
    vln_time_sec_t now)
{
    // With max_fails 0 failures never exclude a peer. Otherwise the peer rests through the whole
    // of fail_timeout: with checked at 100 and a timeout of 10 it is refused up to 110 and allowed
    // again at 111.
    if (peer->max_fails
        && peer->fails >= peer->max_fails
        && now - peer->checked <= peer->fail_timeout)
    {
        return 0;
    }

    // With max_conns 0 there is no limit. A limit of 2 refuses the peer once conns has reached 2.
    if (peer->max_conns && peer->conns >= peer->max_conns) {
        return 0;
    }

    return 1;
}


// Chooses from the current list and, if that yields nothing, moves the state to the backup list
// and calls itself. Later calls with the same state start from the backup list, since rrp->peers
// is not set back.
vln_int_t
vln_http_upstream_get_round_robin_peer(vln_peer_connection_t *pc, void *data)
{
    vln_int_t                           rc;
    vln_uint_t                          i, n;
    vln_http_upstream_rr_peer_t        *peer;
    vln_http_upstream_rr_peers_t       *peers;
    vln_http_upstream_rr_peer_data_t   *rrp;

    rrp = (vln_http_upstream_rr_peer_data_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "get rr peer, try: %ui", pc->tries);

    pc->cached = 0;
    pc->connection = NULL;

    peers = rrp->peers;
    // A write lock, as the choice changes weights, counters and times on the peers.
    vln_http_upstream_rr_peers_wlock(peers);

    // The list's config value differs from the one noted when the state was made. The bitmap was
    // sized for, and is indexed by positions in, the list as it was then, so the choice is given
    // up without trying the backup list.
    if (peers->config && rrp->config != *peers->config) {
        goto busy;
    }

    if (peers->single) {
        peer = vln_http_upstream_get_rr_peer_by_sid(rrp, pc->requested_sid,
                                                    &i, 0);
        // No match by session id, so the only peer is taken after testing down and max_conns. Its
        // recent failures are not tested: there is no other address to prefer.
        if (peer == NULL) {
            peer = peers->peer;

            if (peer->down) {
                goto failed;
            }

            if (peer->max_conns && peer->conns >= peer->max_conns) {
                goto failed;
            }
        }

        rrp->current = peer;

    } else {

        peer = vln_http_upstream_get_peer(rrp, pc->requested_sid);

        if (peer == NULL) {
            goto failed;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                      "get rr peer, current: %p %i",
                      peer, peer->current_weight);
    }

    // Both counters go up before the lock is released, so the next request to choose already sees
    // this connection when it tests max_conns.
    peer->refs++;

    // The connection gets pointers into the peer, not copies, so the peer's address, name and id
    // must stay in place while it uses them.
    pc->sockaddr = peer->sockaddr;
    pc->socklen = peer->socklen;
    pc->name = &peer->name;
    pc->chosen_sid = &peer->sid;

    peer->conns++;

    vln_http_upstream_rr_peers_unlock(peers);

    return VLN_OK;

failed:

    if (peers->next) {

        vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0, "backup servers");

        rrp->peers = peers->next;

        // The bits so far stand for positions in the primary list and would hide unrelated backup
        // peers. The bitmap was allocated for the longer of the two lists, so the words cleared
        // here exist.
        n = (rrp->peers->number + 63) / 64;

        for (i = 0; i < n; i++) {
            rrp->tried[i] = 0;
        }

        // Released before the nested call, which locks the backup list: only one list lock is held
        // at a time.
        vln_http_upstream_rr_peers_unlock(peers);

        rc = vln_http_upstream_get_round_robin_peer(pc, rrp);

        if (rc != VLN_BUSY) {
            return rc;
        }

        // Taken again only because the common exit below releases it. The name set there replaces
        // the one the nested call left in pc.
        vln_http_upstream_rr_peers_wlock(peers);
    }

busy:

    vln_http_upstream_rr_peers_unlock(peers);

    pc->name = peers->name;

    return VLN_BUSY;
}


/* One pass of smooth weighted round robin over a list of several; a
 * usable peer of the requested session id wins over the pass. */
static vln_http_upstream_rr_peer_t *
vln_http_upstream_get_peer(vln_http_upstream_rr_peer_data_t *rrp,
    vln_str_t *sid)
{
    int64_t                        total;
    uint64_t                       m;
    vln_uint_t                     i, n, p, sidx;
    vln_time_sec_t                 now;
    vln_http_upstream_rr_peer_t   *peer, *best, *s;

    now = vln_time();

    best = NULL;
    total = 0;
    p = 0;
    sidx = 0;

    s = vln_http_upstream_get_rr_peer_by_sid(rrp, sid, &sidx, 0);

    // Requests pinned to s would otherwise push its weight down without limit. At weight 1 of a
    // total of 3, once current_weight is -2 or less the pass is skipped and nothing is charged,
    // total being 0. The cast keeps the subtraction signed.
    if (s && s->current_weight <= s->weight
                                  - (int64_t) rrp->peers->total_weight)
    {
        best = s;
        p = sidx;
        goto chosen;
    }

    // The index i advances for skipped peers too, as it is the peer's position in the list and so
    // its bit in the bitmap.
    for (peer = rrp->peers->peer, i = 0; peer; peer = peer->next, i++) {

        n = i / 64;
        m = (uint64_t) 1 << (i % 64);

        if (rrp->tried[n] & m) {
            continue;
        }

        if (peer->down) {
            continue;
        }

        if (!vln_http_upstream_rr_usable(peer, now)) {
            continue;
        }

        // Weights 5, 1, 1 starting from 0 become 5, 1, 1; the first peer wins and drops by 7 to
        // -2. The next pass gives 3, 2, 2, and the first wins again. Seven passes choose a a b a c
        // a a, after which all stand at 0 again.
        peer->current_weight += peer->effective_weight;
        total += peer->effective_weight;

        // A lowered effective weight climbs back by one per pass. The step comes after the
        // additions, so total matches what the peers really gained in this pass.
        if (peer->effective_weight < peer->weight) {
            peer->effective_weight++;
        }

        // The strict comparison gives a tie to the peer earlier in the list.
        if (best == NULL || peer->current_weight > best->current_weight) {
            best = peer;
            p = i;
        }
    }

    // The pass has still run, so the other peers gained their weight and s pays for the request
    // below, although another peer may have led.
    if (s) {
        best = s;
        p = sidx;
    }

    if (best == NULL) {
        return NULL;
    }

chosen:

    // Only peers that took part are in total, so the winner gives back exactly what the pass
    // handed out and the sum of all current weights does not change.
    best->current_weight -= total;

    rrp->current = best;

    // Position 70 is bit 6 of word 1. Once set, the bit keeps this peer out of later passes of the
    // same request.
    n = p / 64;
    m = (uint64_t) 1 << (p % 64);

    rrp->tried[n] |= m;

    // Restarts the window when the old one has run out. For a peer still at max_fails this lets
    // one request through as a probe, while others find it unusable for another fail_timeout.
    if (now - best->checked > best->fail_timeout) {
        best->checked = now;
    }

    return best;
}
