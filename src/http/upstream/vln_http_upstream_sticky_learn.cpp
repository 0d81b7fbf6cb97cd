/*
 * Learned sticky sessions: a shared zone maps the MD5 of a session key
 * (a cookie the upstream server set, say) to the session id of the peer
 * that served it, for a timeout after its last use.  A second tree by
 * last use finds what expired; a full zone gives up its least recently
 * used session for a new one.
 */
#include "vln_http_upstream_sticky.h"


extern vln_module_t  vln_http_upstream_sticky_module;

static vln_int_t vln_http_upstream_sticky_init_zone(vln_shm_zone_t *shm_zone,
    void *data);
static void vln_http_upstream_sticky_timer(vln_event_t *ev);


// Wall-clock milliseconds from the cached time, for example 1000 s and 250 ms give 1000250. The
// value is stored in the zone and compared by other processes. It can step back with the system
// clock, which the expiry code allows for.
static vln_msec_t
vln_http_upstream_sticky_now(void)
{
    return (vln_msec_t) vln_time() * 1000 + vln_cached_time->msec;
}


/* Sessions by the first 8 bytes of their MD5, then by all 16. */
static void
vln_http_upstream_sticky_insert(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel)
{
    vln_rbtree_node_t               **p;
    vln_http_upstream_sticky_node_t  *sn, *snt;

    for ( ;; ) {

        // The key of temp is read before any test for the sentinel, so the tree must already have
        // a root when this runs.
        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else {
            // The plain casts work because node is the first member of the record. Equal keys are
            // ordered by the whole digest, the same order the lookup follows; changing one side
            // alone would make sessions unfindable.
            sn = (vln_http_upstream_sticky_node_t *) node;
            snt = (vln_http_upstream_sticky_node_t *) temp;

            p = (vln_memcmp(sn->md5, snt->md5, 16) < 0) ? &temp->left
                                                         : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    // The new node becomes a red leaf, with the sentinel standing in for its missing children.
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    vln_rbt_red(node);
}


// Copies the leading digest bytes in the machine's own byte order. The number serves only to place
// and find nodes, so the order does not matter as long as insert and lookup both use this
// function.
static vln_rbtree_key_t
vln_http_upstream_sticky_key(u_char *md5)
{
    vln_rbtree_key_t  key;

    vln_memcpy(&key, md5, sizeof(key));

    return key;
}


// Finds the record of a digest or returns NULL. The zone mutex must be held, and the result is
// usable only while it stays held, since expiry in any process may free the record.
static vln_http_upstream_sticky_node_t *
vln_http_upstream_sticky_lookup(vln_http_upstream_sticky_zone_t *ctx,
    u_char *md5)
{
    vln_rbtree_key_t                  key;
    vln_rbtree_node_t                *node, *sentinel;
    vln_http_upstream_sticky_node_t  *sn;

    key = vln_http_upstream_sticky_key(md5);

    node = ctx->sh->rbtree.root;
    sentinel = ctx->sh->rbtree.sentinel;

    while (node != sentinel) {

        if (key < node->key) {
            node = node->left;
            continue;
        }

        if (key > node->key) {
            node = node->right;
            continue;
        }

        sn = (vln_http_upstream_sticky_node_t *) node;

        int rc = vln_memcmp(md5, sn->md5, 16);

        if (rc == 0) {
            return sn;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}


static void
vln_http_upstream_sticky_md5(vln_str_t *key, u_char *md5)
{
    vln_md5_t  ctx;

    vln_md5_init(&ctx);
    vln_md5_update(&ctx, key->data, key->len);
    vln_md5_final(md5, &ctx);
}


// Looks a session up without touching its last use; only vln_http_upstream_sticky_store() extends
// its life. The id is copied out under the mutex because the record may be freed as soon as it is
// released. When nothing is found, sid stays unchanged.
vln_int_t
vln_http_upstream_sticky_find(vln_http_upstream_sticky_zone_t *ctx,
    vln_str_t *key, vln_str_t *sid)
{
    u_char                            md5[16];
    vln_int_t                         rc;
    vln_http_upstream_sticky_node_t  *sn;

    vln_http_upstream_sticky_md5(key, md5);

    vln_shmtx_lock(&ctx->shpool->mutex);

    sn = vln_http_upstream_sticky_lookup(ctx, md5);

    if (sn) {
        vln_memcpy(sid->data, sn->sid, sn->sid_len);
        sid->len = sn->sid_len;
        rc = VLN_OK;

    } else {
        rc = VLN_DECLINED;
    }

    vln_shmtx_unlock(&ctx->shpool->mutex);

    return rc;
}


static void
vln_http_upstream_sticky_set_sid(vln_http_upstream_sticky_node_t *sn,
    vln_str_t *sid)
{
    size_t  len;

    // A longer id is cut to the 39 bytes of the field, a length that also fits the one-byte
    // sid_len.
    len = vln_min(sid->len, (size_t) VLN_HTTP_STICKY_SID_ROOM);

    vln_memcpy(sn->sid, sid->data, len);
    sn->sid_len = (u_char) len;
}


// Digests the key, then does the lookup and the change under one hold of the mutex, so two
// processes cannot both create the same session. A known session gets the new id if it differs and
// a fresh last use. An unknown one is added only with create set, and is dropped with a log
// message if there is no memory even after evicting.
void
vln_http_upstream_sticky_store(vln_http_upstream_sticky_zone_t *ctx,
    vln_str_t *key, vln_str_t *sid, vln_uint_t create, vln_log_t *log)
{
    u_char                            md5[16];
    vln_msec_t                        now;
    vln_http_upstream_sticky_node_t  *sn;

    now = vln_http_upstream_sticky_now();

    vln_http_upstream_sticky_md5(key, md5);

    vln_shmtx_lock(&ctx->shpool->mutex);

    /* each process has its functions at addresses of its own: the trees'
     * placement callbacks are the inserting process's */
    ctx->sh->rbtree.insert = vln_http_upstream_sticky_insert;
    ctx->sh->expire.insert = vln_rbtree_insert_timer_value;

    sn = vln_http_upstream_sticky_lookup(ctx, md5);

    if (sn) {
        // The lengths are compared first, so memcmp never reads past the stored id.
        if (sn->sid_len != sid->len
            || vln_memcmp(sn->sid, sid->data, sid->len) != 0)
        {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0,
                          "sticky: session \"%V\" reused for SID \"%V\"",
                          key, sid);
            vln_http_upstream_sticky_set_sid(sn, sid);
        }

        // The record has to leave the tree before its key changes, because the tree is ordered by
        // that key; it then goes back in at its new place.
        vln_rbtree_delete(&ctx->sh->expire, &sn->expire);
        sn->last = now;
        sn->expire.key = now;
        vln_rbtree_insert(&ctx->sh->expire, &sn->expire);

        goto done;
    }

    if (!create) {
        goto done;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0,
                  "sticky: creating session \"%V\", SID \"%V\"", key, sid);

    sn = (vln_http_upstream_sticky_node_t *)
             vln_slab_alloc_locked(ctx->shpool,
                                   sizeof(vln_http_upstream_sticky_node_t));

    // A full zone is handled by evicting the session unused for longest and trying once more. The
    // slot freed is of the same size as the one wanted.
    if (sn == NULL) {
        vln_log_error(VLN_LOG_WARN, log, 0,
                      "could not allocate node%s, expiring least recently "
                      "used session", ctx->shpool->log_ctx);

        (void) vln_http_upstream_sticky_expire(ctx, 1);

        sn = (vln_http_upstream_sticky_node_t *)
                 vln_slab_alloc_locked(ctx->shpool,
                                       sizeof(vln_http_upstream_sticky_node_t));
        if (sn == NULL) {
            vln_log_error(VLN_LOG_ALERT, log, 0, "could not allocate node%s",
                          ctx->shpool->log_ctx);
            goto done;
        }
    }

    // A slab block comes with undefined contents, so the digest, id, last use and both keys are
    // filled in before the record is linked. It must be in both trees, as expiry removes it from
    // both.
    vln_memcpy(sn->md5, md5, 16);
    vln_http_upstream_sticky_set_sid(sn, sid);
    sn->last = now;

    sn->node.key = vln_http_upstream_sticky_key(md5);
    vln_rbtree_insert(&ctx->sh->rbtree, &sn->node);

    sn->expire.key = now;
    vln_rbtree_insert(&ctx->sh->expire, &sn->expire);

    // Event and timer belong to this process, not to the zone. The timer stops when the zone runs
    // empty, and a new session starts it again.
    if (!ctx->event.timer_set) {
        vln_event_timer_arm(&ctx->event, ctx->timeout);
    }

done:

    vln_shmtx_unlock(&ctx->shpool->mutex);
}


// Takes sessions from the old end of the last-use tree until one still has time left, and returns
// that time. With a timeout of 600000, an oldest session idle for 200000 gives 400000. The records
// hold the last use, not a deadline, so ctx->timeout applies to those already in the zone too.
vln_msec_t
vln_http_upstream_sticky_expire(vln_http_upstream_sticky_zone_t *ctx,
    vln_uint_t force)
{
    int64_t                           left;
    vln_msec_t                        now;
    vln_rbtree_node_t                *node, *root, *sentinel;
    vln_http_upstream_sticky_node_t  *sn;

    now = vln_http_upstream_sticky_now();

    for ( ;; ) {
        root = ctx->sh->expire.root;
        sentinel = ctx->sh->expire.sentinel;

        if (root == sentinel) {
            return 0;
        }

        node = vln_rbtree_min(root, sentinel);

        // The tree links the expire member, which is not at the start of the record, so its offset
        // is subtracted to reach the record.
        sn = (vln_http_upstream_sticky_node_t *)
                 ((u_char *) node
                  - offsetof(vln_http_upstream_sticky_node_t, expire));

        /* a clock stepped back leaves the session its whole timeout */
        left = (int64_t) ctx->timeout
               - (now > sn->last ? (int64_t) (now - sn->last) : 0);

        if (!force && left > 0) {
            return (vln_msec_t) left;
        }

        // Force covers one session only; after it the loop goes on to remove just those that have
        // really expired.
        force = 0;

        // Both trees must let go of the record before its memory is returned, or one would keep a
        // pointer into a freed block.
        vln_rbtree_delete(&ctx->sh->expire, &sn->expire);
        vln_rbtree_delete(&ctx->sh->rbtree, &sn->node);
        vln_slab_free_locked(ctx->shpool, sn);
    }
}


// Runs in each process that has its timer armed, so several may sweep the same zone; the mutex
// makes them take turns, and a late one simply finds less to remove.
static void
vln_http_upstream_sticky_timer(vln_event_t *ev)
{
    vln_msec_t                        left;
    vln_http_upstream_sticky_zone_t  *ctx;

    ctx = (vln_http_upstream_sticky_zone_t *) ev->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, ev->log, 0, "sticky: session timer");

    vln_shmtx_lock(&ctx->shpool->mutex);
    left = vln_http_upstream_sticky_expire(ctx, 0);
    vln_shmtx_unlock(&ctx->shpool->mutex);

    // Sleeps until the oldest session is due. If that session is used meanwhile, the timer fires
    // early, removes nothing and is set again for the rest. Zero means an empty zone, and the
    // timer stays off.
    if (left) {
        vln_event_timer_arm(ev, left);
    }
}


// A process starts with no timer of its own, while the zone may already hold sessions. This sweeps
// them once and sets the timer for the oldest one left.
void
vln_http_upstream_sticky_arm(vln_http_upstream_sticky_zone_t *ctx)
{
    vln_msec_t  left;

    // sh stays NULL until the zone's init callback has run, and there is no pool to lock before
    // that.
    if (ctx->sh == NULL) {
        return;
    }

    vln_shmtx_lock(&ctx->shpool->mutex);
    left = vln_http_upstream_sticky_expire(ctx, 0);
    vln_shmtx_unlock(&ctx->shpool->mutex);

    if (left) {
        vln_event_timer_arm(&ctx->event, left);
    }
}


// Attaches ctx to the zone's shared data in one of three ways: taken over from the previous
// configuration's context, found in memory that already exists, or built new.
static vln_int_t
vln_http_upstream_sticky_init_zone(vln_shm_zone_t *shm_zone, void *data)
{
    size_t                             len;
    vln_http_upstream_sticky_zone_t   *ctx, *octx;
    vln_http_upstream_sticky_shctx_t  *sh;

    ctx = (vln_http_upstream_sticky_zone_t *) shm_zone->data;
    octx = (vln_http_upstream_sticky_zone_t *) data;

    // The stored ids belong to the peers of one upstream, so a zone that now names a different
    // upstream is refused instead of being reused.
    if (octx) {
        if (ctx->upstream.len != octx->upstream.len
            || vln_strncmp(ctx->upstream.data, octx->upstream.data,
                           ctx->upstream.len) != 0)
        {
            vln_log_error(VLN_LOG_EMERG, shm_zone->shm.log, 0,
                          "sticky zone \"%V\" is used in upstream \"%V\" "
                          "while previously it was used in upstream \"%V\"",
                          &shm_zone->shm.name, &ctx->upstream,
                          &octx->upstream);
            return VLN_ERROR;
        }

        // Only the shared pointers are taken over. The timeout and the event remain those of the
        // new context, so a changed timeout takes effect while the sessions are kept.
        ctx->sh = octx->sh;
        ctx->shpool = octx->shpool;

        return VLN_OK;
    }

    ctx->shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        ctx->sh = (vln_http_upstream_sticky_shctx_t *) ctx->shpool->data;
        return VLN_OK;
    }

    sh = (vln_http_upstream_sticky_shctx_t *)
             vln_slab_alloc(ctx->shpool,
                            sizeof(vln_http_upstream_sticky_shctx_t));
    if (sh == NULL) {
        return VLN_ERROR;
    }

    ctx->sh = sh;
    // The pool's data pointer is how the branch above finds the trees when the memory already
    // exists.
    ctx->shpool->data = sh;

    vln_rbtree_init(&sh->rbtree, &sh->sentinel,
                    vln_http_upstream_sticky_insert);
    vln_rbtree_init(&sh->expire, &sh->expire_sentinel,
                    vln_rbtree_insert_timer_value);

    // sizeof counts the terminating NUL, which %Z writes below, so the length is exact.
    len = sizeof(" in sticky session zone \"\"") + shm_zone->shm.name.len;

    ctx->shpool->log_ctx = (u_char *) vln_slab_alloc(ctx->shpool, len);
    if (ctx->shpool->log_ctx == NULL) {
        return VLN_ERROR;
    }

    vln_sprintf(ctx->shpool->log_ctx, " in sticky session zone \"%V\"%Z",
                &shm_zone->shm.name);

    // Turns off the allocator's own message about lack of memory: a full zone is expected here,
    // and the store function logs it itself before evicting.
    ctx->shpool->log_nomem = 0;

    return VLN_OK;
}


/* The zone= parameter: "name:size". */
static char *
vln_http_upstream_sticky_zone_param(vln_conf_t *cf, vln_str_t *value,
    vln_str_t *name, ssize_t *size)
{
    u_char     *p;
    vln_str_t   s;

    // Splits at the first colon, so "sessions:1m" gives the name "sessions" and the size text
    // "1m". The name points into the argument and is not copied. An error comes back as a message
    // text, not as VLN_CONF_ERROR.
    p = (u_char *) vln_strlchr(value->data, value->data + value->len, ':');
    if (p == NULL) {
        return (char *) "zone size is not specified";
    }

    name->data = value->data;
    name->len = p - value->data;

    if (name->len == 0) {
        return (char *) "zone name is not specified";
    }

    s.data = p + 1;
    s.len = value->data + value->len - s.data;

    *size = vln_parse_size(&s);

    if (*size == VLN_ERROR) {
        return (char *) "invalid zone size";
    }

    // The minimum is eight pages, 32768 bytes where a page is 4096.
    if (*size < (ssize_t) (8 * vln_pagesize)) {
        return (char *) "zone is too small";
    }

    (void) cf;

    return VLN_CONF_OK;
}


char *
vln_http_upstream_sticky_add_index(vln_conf_t *cf, vln_array_t *array,
    vln_str_t *name)
{
    vln_int_t   index;
    vln_int_t  *slot;

    index = vln_http_get_variable_index(cf, name);
    if (index == VLN_ERROR) {
        return VLN_CONF_ERROR;
    }

    slot = (vln_int_t *) vln_array_push(array);
    if (slot == NULL) {
        return VLN_CONF_ERROR;
    }

    *slot = index;

    return VLN_CONF_OK;
}


/* Adds the index of the variable at text ("$name") to array. */
static char *
vln_http_upstream_sticky_var(vln_conf_t *cf, vln_array_t *array,
    vln_str_t *text, const char *missing)
{
    vln_str_t  name;

    // A lone "$" is refused as well, since the name after it would be empty.
    if (text->len < 2 || text->data[0] != '$') {
        return (char *) missing;
    }

    name.data = text->data + 1;
    name.len = text->len - 1;

    return vln_http_upstream_sticky_add_index(cf, array, &name);
}


// Reads the learn parameters into scf and claims the shared zone. scf->lookup must have been
// created by the caller, whereas scf->create is made here. Errors come back either as a message
// text or, when already logged or out of memory, as VLN_CONF_ERROR.
char *
vln_http_upstream_sticky_learn(vln_conf_t *cf,
    vln_http_upstream_sticky_srv_conf_t *scf, vln_str_t *block)
{
    char                             *rv;
    ssize_t                           size;
    vln_int_t                         timeout;
    vln_str_t                        *value, name, s;
    vln_uint_t                        i;
    vln_http_upstream_sticky_zone_t  *ctx;

    value = (vln_str_t *) cf->args->elts;

    scf->create = vln_array_create(cf->pool, 1, sizeof(vln_int_t));
    if (scf->create == NULL) {
        return VLN_CONF_ERROR;
    }

    name.len = 0;
    size = 0;
    // The unset value lets the loop notice a second timeout= and lets the end of the function
    // apply the default.
    timeout = VLN_CONF_UNSET;

    for (i = 2; i < cf->args->nelts; i++) {

        if (vln_strncmp(value[i].data, "zone=", 5) == 0) {
            // The name's length can serve as the "already given" mark because the zone parser
            // rejects empty names.
            if (name.len) {
                return (char *) "duplicate zone";
            }

            s.data = value[i].data + 5;
            s.len = value[i].len - 5;

            rv = vln_http_upstream_sticky_zone_param(cf, &s, &name, &size);
            if (rv != VLN_CONF_OK) {
                return rv;
            }

            continue;
        }

        if (vln_strncmp(value[i].data, "timeout=", 8) == 0) {
            if (timeout != VLN_CONF_UNSET) {
                return (char *) "duplicate timeout";
            }

            s.data = value[i].data + 8;
            s.len = value[i].len - 8;

            timeout = vln_parse_time(&s, 0);
            // Zero is refused because sessions would expire the moment they are stored.
            if (timeout == VLN_ERROR || timeout == 0) {
                return (char *) "invalid timeout";
            }

            continue;
        }

        // Both parameters may be repeated; each one adds a variable to its array in the order
        // written. The first letter is enough to tell them apart, as the condition admits just
        // these two.
        if (vln_strncmp(value[i].data, "create=", 7) == 0
            || vln_strncmp(value[i].data, "lookup=", 7) == 0)
        {
            s.data = value[i].data + 7;
            s.len = value[i].len - 7;

            rv = (value[i].data[0] == 'c')
                 ? vln_http_upstream_sticky_var(cf, scf->create, &s,
                       "missing variable in the \"create\" parameter")
                 : vln_http_upstream_sticky_var(cf, scf->lookup, &s,
                       "missing variable in the \"lookup\" parameter");
            if (rv != VLN_CONF_OK) {
                return rv;
            }

            continue;
        }

        if (vln_strcmp(value[i].data, "header") == 0) {
            scf->flags |= VLN_HTTP_STICKY_HEADER;
            continue;
        }

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "unknown parameter \"%V\"", &value[i]);
        return VLN_CONF_ERROR;
    }

    // Checked after the loop because the parameters may come in any order.
    if (scf->lookup->nelts == 0) {
        return (char *) "\"lookup\" parameter is not specified";
    }

    if (scf->create->nelts == 0) {
        return (char *) "\"create\" parameter is not specified";
    }

    if (name.len == 0) {
        return (char *) "\"zone\" parameter is not specified";
    }

    scf->zone = vln_shared_memory_add(cf, &name, size,
                                      &vln_http_upstream_sticky_module);
    if (scf->zone == NULL) {
        return VLN_CONF_ERROR;
    }

    // The zone's data is set at the end of this function, so a value found here means another
    // learn directive has already claimed the name in this configuration.
    if (scf->zone->data) {
        ctx = (vln_http_upstream_sticky_zone_t *) scf->zone->data;

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "sticky zone \"%V\" is already used in "
                           "upstream \"%V\"", &name, &ctx->upstream);
        return VLN_CONF_ERROR;
    }

    // Zeroed memory matters: sh stays NULL and the event's timer counts as not set until the zone
    // is initialized and the timer armed.
    ctx = (vln_http_upstream_sticky_zone_t *)
              vln_pcalloc(cf->pool, sizeof(vln_http_upstream_sticky_zone_t));
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    ctx->upstream = *block;
    // The default is 600000 milliseconds, which is ten minutes.
    ctx->timeout = (timeout == VLN_CONF_UNSET) ? 600000 : (vln_msec_t) timeout;
    ctx->event.handler = vln_http_upstream_sticky_timer;
    ctx->event.data = ctx;
    ctx->event.log = &cf->cycle->new_log;
    ctx->event.cancelable = 1;

    // The shared memory is not touched yet; the callback fills in sh and shpool of this context
    // later, finding it through the zone's data.
    scf->zone->init = vln_http_upstream_sticky_init_zone;
    scf->zone->data = ctx;

    return VLN_CONF_OK;
}
