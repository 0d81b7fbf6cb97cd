/*
 * `zone NAME [SIZE]`: an upstream block's peer lists live in a shared
 * zone, so that every worker sees the same connection counts, failures,
 * averages and TLS sessions of the peers.  The process that creates the
 * zone copies the lists in; the others attach to the chain it left in
 * the slab pool's data, block by block in configuration order.
 *
 * A zone is never taken over by the next configuration: each load maps
 * a zone of its own (a mapping name of that load), so that the old
 * workers keep their lists while the new ones start from a fresh copy.
 */
#include "vln_http_upstream_zone.h"


/* Room for any socket address and any address text with its port. */
#define VLN_HTTP_UPSTREAM_ZONE_SOCKADDR  sizeof(struct sockaddr_in6)
// A longer name is cut to this length when a peer is copied. A name that fills the room has no
// terminating zero, so the length kept with it must be used.
#define VLN_HTTP_UPSTREAM_ZONE_NAME      53


static char *vln_http_upstream_zone(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static vln_int_t vln_http_upstream_init_zone(vln_shm_zone_t *shm_zone,
    void *data);
static vln_int_t vln_http_upstream_zone_init_process(vln_cycle_t *cycle);
static vln_http_upstream_rr_peers_t *vln_http_upstream_zone_copy_peers(
    vln_slab_pool_t *shpool, vln_http_upstream_zone_group_t *g,
    vln_http_upstream_rr_peers_t *old);
static vln_http_upstream_rr_peers_t *vln_http_upstream_zone_old_list(
    vln_shm_zone_t *shm_zone, vln_http_upstream_zone_group_t *g, void *old,
    vln_http_upstream_zone_groups_pt groups);


// The directive takes one or two arguments, which vln_http_upstream_zone_conf relies on when it
// reads the name without checking the count.
static vln_command_t  vln_http_upstream_zone_commands[] = {

    { vln_string("zone"),
      VLN_HTTP_UPS_CONF|VLN_CONF_TAKE12,
      vln_http_upstream_zone,
      0,
      0,
      NULL },

    vln_null_command
};


// Every hook is empty, as the directive keeps its result in the upstream module's server
// configuration and this module has none of its own.
static vln_http_module_t  vln_http_upstream_zone_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


// Only the process start is hooked here. The lists are copied in or attached earlier, by the init
// callback that vln_http_upstream_zone_conf puts on the zone.
vln_module_t  vln_http_upstream_zone_module = {
    VLN_MODULE_V1,
    &vln_http_upstream_zone_module_ctx,    /* module context */
    vln_http_upstream_zone_commands,       /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    vln_http_upstream_zone_init_process,   /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static char *
vln_http_upstream_zone(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_upstream_srv_conf_t   *uscf;

    (void) cmd;
    (void) conf;

    // The configuration of the upstream block being read. Its shm_zone ties the group to the zone:
    // the later walks pick their groups by comparing that pointer.
    uscf = (vln_http_upstream_srv_conf_t *)
               vln_http_conf_get_module_srv_conf(cf, vln_http_upstream_module);

    // The whole main configuration goes along as the zone's data, because several upstream blocks
    // may name the same zone and its init has to find them all.
    return vln_http_upstream_zone_conf(cf, &uscf->shm_zone,
                                       &vln_http_upstream_module,
                                       vln_http_upstream_init_zone,
                                       vln_http_conf_get_module_main_conf(
                                           cf, vln_http_upstream_module));
}


char *
vln_http_upstream_zone_conf(vln_conf_t *cf, vln_shm_zone_t **zone, void *tag,
    vln_shm_zone_init_pt init, void *data)
{
    ssize_t     size;
    vln_str_t  *value;

    value = (vln_str_t *) cf->args->elts;

    if (value[1].len == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid zone name \"%V\"", &value[1]);
        return VLN_CONF_ERROR;
    }

    // The count includes the directive's own name, so 3 means that a size was given.
    if (cf->args->nelts == 3) {
        size = vln_parse_size(&value[2]);

        if (size == VLN_ERROR) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid zone size \"%V\"", &value[2]);
            return VLN_CONF_ERROR;
        }

        // The least size is 8 pages: with pages of 4096 bytes that is 32768, so 16k is refused and
        // 32k accepted. The cast keeps the comparison signed.
        if (size < (ssize_t) (8 * vln_pagesize)) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "zone \"%V\" is too small", &value[1]);
            return VLN_CONF_ERROR;
        }

    } else {
        // Without a size 0 is passed on, and the minimum above does not apply to it.
        size = 0;
    }

    *zone = vln_shared_memory_add(cf, &value[1], size, tag);
    if (*zone == NULL) {
        return VLN_CONF_ERROR;
    }

    (*zone)->init = init;
    (*zone)->reap = vln_http_upstream_zone_reap;
    (*zone)->data = data;
    (*zone)->noreuse = 1;

    return VLN_CONF_OK;
}


/* Group i of the HTTP upstream main configuration. */
static vln_uint_t
vln_http_upstream_zone_groups(void *mcf, vln_uint_t i,
    vln_http_upstream_zone_group_t *g)
{
    vln_http_upstream_srv_conf_t   *uscf;
    vln_http_upstream_main_conf_t  *umcf;

    umcf = (vln_http_upstream_main_conf_t *) mcf;

    // The 0 returned past the last group is what ends the loops over groups, so it must not be
    // used for a group that merely has no zone.
    if (i >= umcf->upstreams.nelts) {
        return 0;
    }

    uscf = ((vln_http_upstream_srv_conf_t **) umcf->upstreams.elts)[i];

    // Null for a block without a zone; the callers test it and skip such groups.
    g->shm_zone = uscf->shm_zone;
    g->host = &uscf->host;
    // The address of the pointer and not its value, so that the zone's init can replace the
    // configuration's list with the shared one.
    g->data = &uscf->peer.data;
    g->resolver = uscf->resolver;
    g->resolver_timeout = uscf->resolver_timeout;

    return 1;
}


static vln_int_t
vln_http_upstream_init_zone(vln_shm_zone_t *shm_zone, void *data)
{
    // Two main configurations are in play: shm_zone->data is that of this load, and data is the
    // one before it, null if there was none.
    return vln_http_upstream_zone_init(shm_zone, data,
                                       vln_http_upstream_zone_groups);
}


vln_int_t
vln_http_upstream_zone_init(vln_shm_zone_t *shm_zone, void *old,
    vln_http_upstream_zone_groups_pt groups)
{
    size_t                           len;
    vln_uint_t                       i;
    vln_slab_pool_t                 *shpool;
    vln_http_upstream_rr_peers_t    *peers, **peersp;
    vln_http_upstream_zone_group_t   g;
    vln_http_upstream_zone_holds_t  *holds;

    shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    // The zone was already filled, so this process only points its own configuration at the lists
    // there. Nothing is allocated or copied on this path.
    if (shm_zone->shm.exists) {
        peers = (vln_http_upstream_rr_peers_t *) shpool->data;

        // The lists are matched to groups by position alone, with no name compared. This loop must
        // therefore visit and skip groups just as the filling loop below does, or a group would
        // get another one's peers.
        for (i = 0; groups(shm_zone->data, i, &g); i++) {

            if (g.shm_zone != shm_zone) {
                continue;
            }

            // The chain ended before the groups did, so the zone was filled for a different set of
            // groups.
            if (peers == NULL) {
                vln_log_error(VLN_LOG_EMERG, shm_zone->shm.log, 0,
                              "upstream zone \"%V\" holds fewer groups "
                              "than the configuration", &shm_zone->shm.name);
                return VLN_ERROR;
            }

            *g.data = peers;
            peers = peers->zone_next;
        }

        return VLN_OK;
    }

    // The sizeof counts the fixed text, both quotes and the terminating zero. For a zone named
    // "app" it is 21 + 3 = 24 bytes, which the 23 characters and the zero written below fill
    // exactly.
    len = sizeof(" in upstream zone \"\"") + shm_zone->shm.name.len;

    shpool->log_ctx = (u_char *) vln_slab_alloc(shpool, len);
    if (shpool->log_ctx == NULL) {
        return VLN_ERROR;
    }

    vln_sprintf(shpool->log_ctx, " in upstream zone \"%V\"%Z",
                &shm_zone->shm.name);

    // One table for the whole zone. It has to be zeroed, because a pid of 0 is what marks a note
    // as free in vln_http_upstream_zone_claim.
    holds = (vln_http_upstream_zone_holds_t *)
                vln_slab_calloc(shpool, sizeof(vln_http_upstream_zone_holds_t));
    if (holds == NULL) {
        return VLN_ERROR;
    }

    // Starting at the slab pool's data lets the same store serve every group: the first list
    // becomes the head of the chain and each later one goes into the zone_next of the list before
    // it.
    peersp = (vln_http_upstream_rr_peers_t **) (void *) &shpool->data;

    for (i = 0; groups(shm_zone->data, i, &g); i++) {

        if (g.shm_zone != shm_zone) {
            continue;
        }

        peers = vln_http_upstream_zone_copy_peers(shpool, &g,
                    vln_http_upstream_zone_old_list(shm_zone, &g, old,
                                                    groups));
        if (peers == NULL) {
            return VLN_ERROR;
        }

        peers->holds = holds;

        // A lock is noted through the list it is taken on, so the backup list needs the table as
        // much as the primary one.
        if (peers->next) {
            peers->next->holds = holds;
        }

        *peersp = peers;
        peersp = &peers->zone_next;
    }

    return VLN_OK;
}


vln_http_upstream_rr_peer_t *
vln_http_upstream_zone_copy_peer(vln_http_upstream_rr_peers_t *peers,
    vln_http_upstream_rr_peer_t *src)
{
    size_t                        len;
    vln_slab_pool_t              *pool;
    vln_http_upstream_host_t     *host;
    vln_http_upstream_rr_peer_t  *dst;

    pool = peers->shpool;

    // Zeroed memory leaves every buffer pointer null, which the failure path relies on when only
    // some of them have been allocated.
    dst = (vln_http_upstream_rr_peer_t *)
              vln_slab_calloc_locked(pool, sizeof(vln_http_upstream_rr_peer_t));
    if (dst == NULL) {
        return NULL;
    }

    // The plain copy brings over the counters and settings, but also pointers to the source's
    // buffers. They are cleared before anything can fail, or the failure path would free memory
    // that belongs to src. The lock, the references and the TLS session start afresh, as they
    // concern the source peer alone.
    if (src) {
        vln_memcpy(dst, src, sizeof(vln_http_upstream_rr_peer_t));
        dst->sockaddr = NULL;
        dst->name.data = NULL;
        dst->server.data = NULL;
        dst->sid.data = NULL;
        dst->host = NULL;
        dst->next = NULL;
        dst->ssl_session = NULL;
        dst->ssl_session_ctx = NULL;
        dst->ssl_session_len = 0;
        dst->lock = 0;
        dst->refs = 0;
    }

    // Both buffers have a fixed size whatever src holds, so an empty peer can be filled in later
    // without another allocation.
    dst->sockaddr = (struct sockaddr *)
        vln_slab_calloc_locked(pool, VLN_HTTP_UPSTREAM_ZONE_SOCKADDR);
    dst->name.data = (u_char *)
        vln_slab_calloc_locked(pool, VLN_HTTP_UPSTREAM_ZONE_NAME);

    if (peers->sids) {
        dst->sid.data = (u_char *)
            vln_slab_calloc_locked(pool, VLN_HTTP_UPSTREAM_SID_LEN);
    }

    // The results are checked together, as the failure path copes with any mix of null and
    // allocated buffers. A missing session-id buffer counts only when the list uses session ids.
    if (dst->sockaddr == NULL || dst->name.data == NULL
        || (peers->sids && dst->sid.data == NULL))
    {
        goto failed;
    }

    // Without a source the caller gets a zeroed peer with empty buffers to fill in.
    if (src == NULL) {
        return dst;
    }

    vln_memcpy(dst->sockaddr, src->sockaddr, src->socklen);

    // The length is set again after the copy, since a long name may have been cut to the room.
    len = vln_min(src->name.len, (size_t) VLN_HTTP_UPSTREAM_ZONE_NAME);
    vln_memcpy(dst->name.data, src->name.data, len);
    dst->name.len = len;

    if (peers->sids && src->sid.len) {
        vln_memcpy(dst->sid.data, src->sid.data, src->sid.len);
    }

    // The server text gets a buffer of its exact length, unlike the name; an empty one keeps a
    // null pointer.
    if (src->server.len) {
        dst->server.data = (u_char *)
            vln_slab_alloc_locked(pool, src->server.len);
        if (dst->server.data == NULL) {
            goto failed;
        }

        vln_memcpy(dst->server.data, src->server.data, src->server.len);
    }

    if (src->host) {
        host = (vln_http_upstream_host_t *)
                   vln_slab_calloc_locked(pool,
                                          sizeof(vln_http_upstream_host_t));
        if (host == NULL) {
            goto failed;
        }

        host->name.data = (u_char *)
            vln_slab_alloc_locked(pool, src->host->name.len);
        // The host record is not yet attached to dst, so the failure path cannot reach it and each
        // failing branch here must free the parts made so far.
        if (host->name.data == NULL) {
            vln_slab_free_locked(pool, host);
            goto failed;
        }

        vln_memcpy(host->name.data, src->host->name.data,
                   src->host->name.len);
        host->name.len = src->host->name.len;

        if (src->host->service.len) {
            host->service.data = (u_char *)
                vln_slab_alloc_locked(pool, src->host->service.len);
            if (host->service.data == NULL) {
                vln_slab_free_locked(pool, host->name.data);
                vln_slab_free_locked(pool, host);
                goto failed;
            }

            vln_memcpy(host->service.data, src->host->service.data,
                       src->host->service.len);
            host->service.len = src->host->service.len;
        }

        // These point to the new list and peer, not to those of the source, so that work on the
        // host record changes the shared copies.
        host->peers = peers;
        host->peer = dst;
        dst->host = host;
    }

    return dst;

failed:

    vln_http_upstream_zone_free_peer(pool, dst);

    return NULL;
}


void
vln_http_upstream_zone_free_peer(vln_slab_pool_t *pool,
    vln_http_upstream_rr_peer_t *peer)
{
    // The tests for null are needed because vln_http_upstream_zone_copy_peer also hands over peers
    // that are only partly built. The peer itself goes last, as the pointers are read from it.
    if (peer->server.data) {
        vln_slab_free_locked(pool, peer->server.data);
    }

    if (peer->name.data) {
        vln_slab_free_locked(pool, peer->name.data);
    }

    if (peer->sid.data) {
        vln_slab_free_locked(pool, peer->sid.data);
    }

    if (peer->sockaddr) {
        vln_slab_free_locked(pool, peer->sockaddr);
    }

    if (peer->ssl_session) {
        vln_slab_free_locked(pool, peer->ssl_session);
    }

    vln_slab_free_locked(pool, peer);
}


/* One list into the zone: the record, its peers and its templates. */
static vln_http_upstream_rr_peers_t *
vln_http_upstream_zone_copy_list(vln_slab_pool_t *shpool,
    vln_http_upstream_rr_peers_t *src, uint64_t *config, vln_str_t *name)
{
    vln_http_upstream_rr_peer_t   *peer, *s, **peerp;
    vln_http_upstream_rr_peers_t  *peers;

    peers = (vln_http_upstream_rr_peers_t *)
                vln_slab_alloc_locked(shpool,
                                      sizeof(vln_http_upstream_rr_peers_t));
    if (peers == NULL) {
        return NULL;
    }

    // The copy also carries the counts and flags over. An empty source list has null peer and
    // resolve pointers, and the copy then keeps them, as the loops below store nothing.
    vln_memcpy(peers, src, sizeof(vln_http_upstream_rr_peers_t));

    // What belongs to the source alone is replaced: name and config are shared by the primary and
    // the backup list, the lock starts free, and the links are set by the callers.
    peers->name = name;
    peers->shpool = shpool;
    peers->config = config;
    peers->rwlock = 0;
    peers->zone_next = NULL;
    peers->next = NULL;

    // Points at the link to fill next, so that peers are appended in their configured order with
    // no special case for the first.
    peerp = &peers->peer;

    for (s = src->peer; s; s = s->next) {
        peer = vln_http_upstream_zone_copy_peer(peers, s);
        if (peer == NULL) {
            return NULL;
        }

        *peerp = peer;
        peerp = &peer->next;
        (*config)++;
    }

    // The templates form a second chain and are counted in config as well: 3 peers and 1 template
    // in the primary list and 2 peers in the backup list bring it to 6.
    peerp = &peers->resolve;

    for (s = src->resolve; s; s = s->next) {
        peer = vln_http_upstream_zone_copy_peer(peers, s);
        if (peer == NULL) {
            return NULL;
        }

        *peerp = peer;
        peerp = &peer->next;
        (*config)++;
    }

    return peers;
}


/* The previous configuration's list of the same group in a zone of the
 * same name, to carry resolved peers over from; null when none. */
static vln_http_upstream_rr_peers_t *
vln_http_upstream_zone_old_list(vln_shm_zone_t *shm_zone,
    vln_http_upstream_zone_group_t *g, void *old,
    vln_http_upstream_zone_groups_pt groups)
{
    vln_uint_t                      i;
    vln_http_upstream_rr_peers_t   *peers;
    vln_http_upstream_zone_group_t  og;

    if (old == NULL) {
        return NULL;
    }

    // A group is the same one only if both the zone name and the upstream's host name match.
    // Lengths are compared first, so a name that merely begins like the other does not match.
    for (i = 0; groups(old, i, &og); i++) {

        if (og.shm_zone == NULL
            || og.shm_zone->shm.name.len != shm_zone->shm.name.len
            || vln_strncmp(og.shm_zone->shm.name.data,
                           shm_zone->shm.name.data,
                           shm_zone->shm.name.len) != 0
            || og.host->len != g->host->len
            || vln_strncmp(og.host->data, g->host->data, g->host->len) != 0)
        {
            continue;
        }

        peers = (vln_http_upstream_rr_peers_t *) *og.data;

        // The first match decides. A list gets its shpool when it is copied into a zone, so one
        // without it is not used as a source.
        return (peers && peers->shpool) ? peers : NULL;
    }

    return NULL;
}


static vln_http_upstream_rr_peers_t *
vln_http_upstream_zone_copy_peers(vln_slab_pool_t *shpool,
    vln_http_upstream_zone_group_t *g, vln_http_upstream_rr_peers_t *old)
{
    uint64_t                      *config;
    vln_str_t                     *name;
    vln_http_upstream_rr_peers_t  *src, *peers, *backup;

    src = (vln_http_upstream_rr_peers_t *) *g->data;

    // These allocations use the calls without the _locked suffix and stand before the mutex is
    // taken; the list copying below runs under it and uses the _locked ones.
    config = (uint64_t *) vln_slab_calloc(shpool, sizeof(uint64_t));
    name = (vln_str_t *) vln_slab_alloc(shpool, sizeof(vln_str_t));
    if (config == NULL || name == NULL) {
        return NULL;
    }

    name->data = (u_char *) vln_slab_alloc(shpool, src->name->len + 1);
    if (name->data == NULL) {
        return NULL;
    }

    vln_memcpy(name->data, src->name->data, src->name->len);
    name->len = src->name->len;

    vln_shmtx_lock(&shpool->mutex);

    peers = vln_http_upstream_zone_copy_list(shpool, src, config, name);

    backup = NULL;

    // A backup list that cannot be copied fails the group as a whole. The result is kept in peers
    // rather than returned at once, so that the mutex is released on every path.
    if (peers && src->next) {
        backup = vln_http_upstream_zone_copy_list(shpool, src->next, config,
                                                  name);
        peers = backup ? peers : NULL;
    }

    vln_shmtx_unlock(&shpool->mutex);

    if (peers == NULL) {
        return NULL;
    }

    peers->next = backup;
    // The flag means that there is no other peer to choose: one primary peer, and either no backup
    // list or an empty one. It is set before peers are carried over, as adding a peer has to
    // update it.
    peers->single = (peers->number == 1
                     && (backup == NULL || backup->number == 0));

    // Primary peers are carried over from the old primary list and backup peers from the old
    // backup list, so none changes its role. Null in old, as on a first start, skips this.
    if (old
        && (vln_http_upstream_zone_carry(peers, peers, old) != VLN_OK
            || (backup
                && vln_http_upstream_zone_carry(peers, backup, old->next)
                   != VLN_OK)))
    {
        return NULL;
    }

    *g->data = peers;

    return peers;
}


/* Each process takes its note in the lock tables of its zones. */
static vln_int_t
vln_http_upstream_zone_init_process(vln_cycle_t *cycle)
{
    void  *umcf;

    umcf = vln_http_cycle_get_module_main_conf(cycle,
                                               vln_http_upstream_module);
    // Without an HTTP configuration there are no groups to start, which is not an error.
    if (umcf == NULL) {
        return VLN_OK;
    }

    return vln_http_upstream_zone_start(cycle, umcf,
                                        vln_http_upstream_zone_groups);
}


vln_int_t
vln_http_upstream_zone_start(vln_cycle_t *cycle, void *mcf,
    vln_http_upstream_zone_groups_pt groups)
{
    vln_uint_t                      i;
    vln_http_upstream_rr_peers_t   *peers;
    vln_http_upstream_zone_group_t  g;

    for (i = 0; groups(mcf, i, &g); i++) {

        if (g.shm_zone == NULL) {
            continue;
        }

        // By now this is the shared list, put in place by the zone's init, and its holds pointer
        // leads to the zone's table.
        peers = (vln_http_upstream_rr_peers_t *) *g.data;

        if (vln_http_upstream_zone_resolve_start(cycle, &g) != VLN_OK) {
            return VLN_ERROR;
        }

        // A full table only gives a warning, unlike a failed resolver start: the locks work
        // without a note, but they cannot be released for this process if it dies holding one.
        // Groups that share a zone come here in turn, and the later ones find the note already
        // taken.
        if (peers->holds
            && vln_http_upstream_zone_claim(peers->holds) != VLN_OK)
        {
            vln_log_error(VLN_LOG_WARN, cycle->log, 0,
                          "upstream zone \"%V\" has no room to note the "
                          "locks of one more process",
                          &g.shm_zone->shm.name);
        }
    }

    return VLN_OK;
}
