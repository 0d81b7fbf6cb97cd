/*
 * limit_conn_zone, limit_conn: how many requests of one key may be in
 * progress at once over all workers.  A main request is counted once in
 * preaccess and given back when its pool goes, however it ends.
 */
#include "vln_http_limit_conn_module.h"
#include "vln_http_variables_getters.h"


// Values of r->main->limit_conn_status. They start at 1 because 0 means that no key of the request
// has been counted or refused yet. Each is one more than the index of its name in
// vln_http_limit_conn_status, so the two lists have to change together.
#define VLN_HTTP_LIMIT_CONN_PASSED            1
#define VLN_HTTP_LIMIT_CONN_REJECTED          2
#define VLN_HTTP_LIMIT_CONN_REJECTED_DRY_RUN  3


// One per limit_conn_zone line, from the configuration pool, so a new configuration starts with a
// new one. shpool and sh point into the shared zone and stay null until
// vln_http_limit_conn_init_zone sets them.
typedef struct {
    vln_http_complex_value_t      key;      /* first: see limit_add_zone */
    vln_slab_pool_t              *shpool;
    vln_http_limit_conn_shctx_t  *sh;
} vln_http_limit_conn_ctx_t;

// limits.elts is null while the level has no limit_conn line of its own, which is how the merge
// knows to inherit. The other three fields hold unset marks until they are merged or configured.
typedef struct {
    vln_array_t                   limits;   /* of vln_http_limit_conn_limit_t */
    vln_uint_t                    log_level;
    vln_uint_t                    status_code;
    vln_flag_t                    dry_run;
} vln_http_limit_conn_conf_t;

// What the pool cleanup needs to give one count back: the zone, for its slab pool and mutex, and
// the key's node. One is recorded per count taken, so a request counted in two zones has two.
typedef struct {
    vln_shm_zone_t               *shm_zone;
    vln_rbtree_node_t            *node;
    vln_log_t                    *log;
} vln_http_limit_conn_cleanup_t;


static vln_int_t vln_http_limit_conn_handler(vln_http_request_t *r);
static void vln_http_limit_conn_cleanup(void *data);
static void vln_http_limit_conn_cleanup_all(vln_pool_t *pool);
static vln_int_t vln_http_limit_conn_status_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static void *vln_http_limit_conn_create_conf(vln_conf_t *cf);
static char *vln_http_limit_conn_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static char *vln_http_limit_conn_zone(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_limit_conn(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static vln_int_t vln_http_limit_conn_add_variables(vln_conf_t *cf);
static vln_int_t vln_http_limit_conn_init(vln_conf_t *cf);


vln_conf_enum_t  vln_http_limit_conn_log_levels[] = {
    { vln_string("info"), VLN_LOG_INFO },
    { vln_string("notice"), VLN_LOG_NOTICE },
    { vln_string("warn"), VLN_LOG_WARN },
    { vln_string("error"), VLN_LOG_ERR },
    { vln_null_string, 0 }
};


// Keeps the configured refusal status within the HTTP error classes, 4xx and 5xx.
static vln_conf_num_bounds_t  vln_http_limit_conn_status_bounds = {
    vln_conf_check_num_bounds, 400, 599
};


// limit_conn passes 0 as its offset because its handler gets the whole location configuration and
// finds limits itself; the generic slot setters write straight to the offset given.
static vln_command_t  vln_http_limit_conn_commands[] = {

    { vln_string("limit_conn_zone"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_2MORE,
      vln_http_limit_conn_zone,
      0,
      0,
      NULL },

    { vln_string("limit_conn"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE2,
      vln_http_limit_conn,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("limit_conn_log_level"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_limit_conn_conf_t, log_level),
      &vln_http_limit_conn_log_levels },

    { vln_string("limit_conn_status"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_limit_conn_conf_t, status_code),
      &vln_http_limit_conn_status_bounds },

    { vln_string("limit_conn_dry_run"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_limit_conn_conf_t, dry_run),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_limit_conn_module_ctx = {
    vln_http_limit_conn_add_variables,     /* preconfiguration */
    vln_http_limit_conn_init,              /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_limit_conn_create_conf,       /* create location configuration */
    vln_http_limit_conn_merge_conf         /* merge location configuration */
};


vln_module_t  vln_http_limit_conn_module = {
    VLN_MODULE_V1,
    &vln_http_limit_conn_module_ctx,       /* module context */
    vln_http_limit_conn_commands,          /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static vln_str_t  vln_http_limit_conn_status[] = {
    vln_string("PASSED"),
    vln_string("REJECTED"),
    vln_string("REJECTED_DRY_RUN")
};


/* Ends the check of r with a rejection: the status to return. */
static vln_int_t
vln_http_limit_conn_reject(vln_http_request_t *r,
    vln_http_limit_conn_conf_t *lccf)
{
    // Counts taken from earlier zones go back now, not at the pool's end. With limits on zones A
    // and B and B full, the count taken from A a moment before is returned here. In a dry run the
    // request goes on, but uncounted.
    vln_http_limit_conn_cleanup_all(r->pool);

    if (lccf->dry_run) {
        // Declining lets the request proceed, while the status still records the outcome and keeps
        // a later pass from checking it again.
        r->main->limit_conn_status = VLN_HTTP_LIMIT_CONN_REJECTED_DRY_RUN;
        return VLN_DECLINED;
    }

    r->main->limit_conn_status = VLN_HTTP_LIMIT_CONN_REJECTED;

    return (vln_int_t) lccf->status_code;
}


// Walks the location's limits in the order configured, taking one count per zone and recording a
// cleanup for it before going to the next. One refusal ends the walk.
static vln_int_t
vln_http_limit_conn_handler(vln_http_request_t *r)
{
    vln_int_t                       rc;
    vln_str_t                       key;
    vln_uint_t                      i;
    vln_rbtree_node_t              *node;
    vln_pool_cleanup_t             *cln;
    vln_http_limit_conn_ctx_t      *ctx;
    vln_http_limit_conn_conf_t     *lccf;
    vln_http_limit_conn_limit_t    *limits;
    vln_http_limit_conn_cleanup_t  *lccln;

    // The status is kept on the main request, so subrequests and a second run of the phase after
    // an internal redirect find it set and are not counted again, even where the new location has
    // other limits.
    if (r->main->limit_conn_status) {
        return VLN_DECLINED;
    }

    lccf = (vln_http_limit_conn_conf_t *)
               r->loc_conf[vln_http_limit_conn_module.ctx_index];
    limits = (vln_http_limit_conn_limit_t *) lccf->limits.elts;

    for (i = 0; i < lccf->limits.nelts; i++) {
        ctx = (vln_http_limit_conn_ctx_t *) limits[i].shm_zone->data;

        // On failure the counts already taken stay with their cleanups and go back when the pool
        // is destroyed.
        if (vln_http_complex_value(r, &ctx->key, &key) != VLN_OK) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        // An empty key value exempts the request from this zone only; the other limits are still
        // checked. If no limit yields a usable key, the status stays 0.
        if (key.len == 0) {
            continue;
        }

        // The node keeps the key length in one byte, so 255 is the longest that fits; 256 would be
        // stored as 0. A longer key is logged and goes uncounted in this zone, not refused.
        if (key.len > VLN_HTTP_LIMIT_CONN_MAX_KEY) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "the value of the \"%V\" key "
                          "is more than 255 bytes: \"%V\"",
                          &ctx->key.value, &key);
            continue;
        }

        // Set before the take; a refusal below overwrites it through vln_http_limit_conn_reject.
        r->main->limit_conn_status = VLN_HTTP_LIMIT_CONN_PASSED;

        rc = vln_http_limit_conn_take(ctx->shpool, &key, limits[i].conn,
                                      &node, r->connection->log);

        // No room for a new node counts as a refusal: the key cannot be tracked, so the request is
        // treated like one over its limit.
        if (rc == VLN_ERROR) {
            return vln_http_limit_conn_reject(r, lccf);
        }

        if (rc == VLN_BUSY) {
            vln_log_error(lccf->log_level, r->connection->log, 0,
                          "limiting connections%s by zone \"%V\"",
                          lccf->dry_run ? ", dry run," : "",
                          &limits[i].shm_zone->shm.name);

            return vln_http_limit_conn_reject(r, lccf);
        }

        cln = vln_pool_cleanup_add(r->pool,
                                   sizeof(vln_http_limit_conn_cleanup_t));
        // Without a cleanup nothing would return this count later, so it is given back by hand;
        // left in place it would use up one slot of the key. Counts from earlier limits already
        // have their cleanups.
        if (cln == NULL) {
            vln_http_limit_conn_give(ctx->shpool, node, r->connection->log);
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        // The handler's address is also the mark by which vln_http_limit_conn_cleanup_all
        // recognises these entries.
        cln->handler = vln_http_limit_conn_cleanup;
        lccln = (vln_http_limit_conn_cleanup_t *) cln->data;

        lccln->shm_zone = limits[i].shm_zone;
        lccln->node = node;
        lccln->log = r->connection->log;
    }

    return VLN_DECLINED;
}


// Looks the key up by CRC32 and then by bytes, and either raises its count or inserts a node with
// a count of 1. Search, test and change share one hold of the mutex; otherwise two workers could
// both take the last free slot or both insert the same key. Each VLN_OK must be matched by one
// vln_http_limit_conn_give with the node. *out is written on VLN_OK only.
vln_int_t
vln_http_limit_conn_take(vln_slab_pool_t *shpool, vln_str_t *key,
    vln_uint_t max, vln_rbtree_node_t **out, vln_log_t *log)
{
    size_t                        n;
    uint32_t                      hash;
    vln_int_t                     rc;
    vln_rbtree_node_t            *node, *sentinel;
    vln_http_limit_conn_node_t   *lc;
    vln_http_limit_conn_shctx_t  *sh;

    hash = vln_crc32_short(key->data, key->len);

    sh = (vln_http_limit_conn_shctx_t *) shpool->data;

    vln_shmtx_lock(&shpool->mutex);

    node = sh->rbtree.root;
    sentinel = sh->rbtree.sentinel;

    while (node != sentinel) {

        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        // The fields overlay the tree node from color on, so lc->color is the tree's own colour
        // byte and must not be written here.
        lc = (vln_http_limit_conn_node_t *) &node->color;

        // Different keys can share a CRC32, so equal hashes still need their bytes compared. The
        // sign picks the side just as vln_http_limit_conn_rbtree_insert_value does; if the two
        // orders differed, existing keys could be missed and inserted twice.
        rc = vln_memn2cmp(key->data, lc->data, key->len, (size_t) lc->len);

        if (rc == 0) {
            // With max 2 the first two holders pass, and the third finds conn at 2 and is refused.
            // The test is >= and not == because the counts outlive a reload: a key may hold 10
            // when max drops to 5.
            if ((vln_uint_t) lc->conn >= max) {
                vln_shmtx_unlock(&shpool->mutex);
                return VLN_BUSY;
            }

            // This cannot wrap the u_short: conn is below max here, and
            // vln_http_limit_conn_add_limit keeps max at 65535 or less.
            lc->conn++;
            goto done;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    // The tree node only up to its colour byte, then the overlaid fields, then the key without a
    // terminator. For a 4-byte key that is offsetof(color) + 4 + 4, as color, len and conn take 4
    // bytes.
    n = offsetof(vln_rbtree_node_t, color)
        + offsetof(vln_http_limit_conn_node_t, data)
        + key->len;

    node = (vln_rbtree_node_t *) vln_slab_alloc_locked(shpool, n);

    if (node == NULL) {
        vln_shmtx_unlock(&shpool->mutex);
        return VLN_ERROR;
    }

    lc = (vln_http_limit_conn_node_t *) &node->color;

    // Hash, length and bytes must be in place before the insert, which compares them. max is not
    // looked at for a new key, so a limit has to be at least 1.
    node->key = hash;
    lc->len = (u_char) key->len;
    lc->conn = 1;
    vln_memcpy(lc->data, key->data, key->len);

    /* each process has the function at its own address (see docs/tls.md) */
    sh->rbtree.insert = vln_http_limit_conn_rbtree_insert_value;
    vln_rbtree_insert(&sh->rbtree, node);

done:

    vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0, "limit conn: %08Xi %d",
                  (vln_uint_t) node->key, (int) lc->conn);

    // The node stays valid after the unlock because the count just taken keeps it from being
    // freed.
    vln_shmtx_unlock(&shpool->mutex);

    *out = node;

    return VLN_OK;
}


// Undoes one successful vln_http_limit_conn_take. The node may be gone on return, so the caller
// must not use it again; a second call for the same take would drop another holder's count or
// touch freed memory.
void
vln_http_limit_conn_give(vln_slab_pool_t *shpool, vln_rbtree_node_t *node,
    vln_log_t *log)
{
    vln_http_limit_conn_node_t   *lc;
    vln_http_limit_conn_shctx_t  *sh;

    sh = (vln_http_limit_conn_shctx_t *) shpool->data;
    lc = (vln_http_limit_conn_node_t *) &node->color;

    vln_shmtx_lock(&shpool->mutex);

    // Logged before the decrement, so the last holder shows 1, and before the node can be freed.
    vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0, "limit conn cleanup: %08Xi %d",
                  (vln_uint_t) node->key, (int) lc->conn);

    lc->conn--;

    // Nodes exist only while someone is counted, so the zone's use follows the number of active
    // keys. The node leaves the tree before its memory is freed, both under the mutex, so no
    // search can reach a freed node.
    if (lc->conn == 0) {
        vln_rbtree_delete(&sh->rbtree, node);
        vln_slab_free_locked(shpool, node);
    }

    vln_shmtx_unlock(&shpool->mutex);
}


// Runs when the request's pool is destroyed, or earlier from vln_http_limit_conn_cleanup_all after
// a refusal.
static void
vln_http_limit_conn_cleanup(void *data)
{
    vln_http_limit_conn_ctx_t      *ctx;
    vln_http_limit_conn_cleanup_t  *lccln;

    lccln = (vln_http_limit_conn_cleanup_t *) data;
    ctx = (vln_http_limit_conn_ctx_t *) lccln->shm_zone->data;

    vln_http_limit_conn_give(ctx->shpool, lccln->node, lccln->log);
}


/* Gives back at once the counts this request's handler took: they are
 * the newest cleanups of the pool. */
static void
vln_http_limit_conn_cleanup_all(vln_pool_t *pool)
{
    vln_pool_cleanup_t  *cln;

    cln = pool->cleanup;

    while (cln && cln->handler == vln_http_limit_conn_cleanup) {
        vln_http_limit_conn_cleanup(cln->data);
        cln = cln->next;
    }

    // Unlinks the entries just run; otherwise destroying the pool would run them again and lower
    // the counts twice.
    pool->cleanup = cln;
}


// Placement callback of the tree. The descent keeps the address of the child link, so one final
// assignment serves both sides. temp must be a real node, since its key is read before any test
// for the sentinel.
void
vln_http_limit_conn_rbtree_insert_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel)
{
    vln_rbtree_node_t           **p;
    vln_http_limit_conn_node_t   *lcn, *lcnt;

    for ( ;; ) {

        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else {
            lcn = (vln_http_limit_conn_node_t *) &node->color;
            lcnt = (vln_http_limit_conn_node_t *) &temp->color;

            // The hashes are equal, so the key bytes decide. Equal keys would go right, but
            // vln_http_limit_conn_take inserts only after a search under the same mutex has found
            // none.
            p = (vln_memn2cmp(lcn->data, lcnt->data, (size_t) lcn->len,
                              (size_t) lcnt->len) < 0)
                ? &temp->left : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    // A red node leaves the black heights as they were, so rebalancing only has to deal with a red
    // parent.
    vln_rbt_red(node);
}


vln_http_limit_conn_shctx_t *
vln_http_limit_conn_init_shctx(vln_shm_zone_t *shm_zone, const char *what)
{
    size_t                        len;
    vln_slab_pool_t              *shpool;
    vln_http_limit_conn_shctx_t  *sh;

    shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    sh = (vln_http_limit_conn_shctx_t *)
             vln_slab_alloc(shpool, sizeof(vln_http_limit_conn_shctx_t));
    if (sh == NULL) {
        return NULL;
    }

    // The pool's data is how take and give find the root, and how vln_http_limit_conn_init_zone
    // finds it in memory that already exists.
    shpool->data = sh;

    vln_rbtree_init(&sh->rbtree, &sh->sentinel,
                    vln_http_limit_conn_rbtree_insert_value);

    // The literal's size covers the fixed characters and the final NUL that %Z writes. For
    // "limit_conn_zone" and a zone named "addr" this is 8 + 15 + 4 = 27 bytes.
    len = sizeof(" in  \"\"") + vln_strlen(what) + shm_zone->shm.name.len;

    shpool->log_ctx = (u_char *) vln_slab_alloc(shpool, len);
    if (shpool->log_ctx == NULL) {
        return NULL;
    }

    vln_sprintf(shpool->log_ctx, " in %s \"%V\"%Z", what,
                &shm_zone->shm.name);

    return sh;
}


vln_int_t
vln_http_limit_same_key(vln_shm_zone_t *shm_zone,
    vln_http_complex_value_t *key, vln_http_complex_value_t *okey,
    const char *what)
{
    // Comparing the lengths first means the strncmp covers both texts whole, so a mere prefix does
    // not pass. Only the source text counts: another spelling with the same meaning is refused.
    // The kept tree holds values of the old key, and those of a different key would mix with them.
    if (key->value.len == okey->value.len
        && vln_strncmp(key->value.data, okey->value.data, key->value.len)
           == 0)
    {
        return VLN_OK;
    }

    vln_log_error(VLN_LOG_EMERG, shm_zone->shm.log, 0,
                  "%s \"%V\" uses the \"%V\" key "
                  "while previously it used the \"%V\" key",
                  what, &shm_zone->shm.name, &key->value, &okey->value);

    return VLN_ERROR;
}


// Connects the context to its zone in one of three ways: taking over the previous configuration's
// pointers, adopting a root already in the memory, or laying out a new one.
static vln_int_t
vln_http_limit_conn_init_zone(vln_shm_zone_t *shm_zone, void *data)
{
    vln_http_limit_conn_ctx_t  *octx = (vln_http_limit_conn_ctx_t *) data;
    vln_http_limit_conn_ctx_t  *ctx;

    ctx = (vln_http_limit_conn_ctx_t *) shm_zone->data;

    // A reload keeps the memory and its counts, so requests begun under the old configuration
    // still count, and what they give back lands in the same tree.
    if (octx) {
        if (vln_http_limit_same_key(shm_zone, &ctx->key, &octx->key,
                                    "limit_conn_zone")
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        ctx->sh = octx->sh;
        ctx->shpool = octx->shpool;

        return VLN_OK;
    }

    ctx->shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    // The memory is already set up, so its root is adopted; a new tree would lose the counts held
    // in the old one.
    if (shm_zone->shm.exists) {
        ctx->sh = (vln_http_limit_conn_shctx_t *) ctx->shpool->data;
        return VLN_OK;
    }

    ctx->sh = vln_http_limit_conn_init_shctx(shm_zone, "limit_conn_zone");
    if (ctx->sh == NULL) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


static vln_int_t
vln_http_limit_conn_status_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_uint_t  status;

    (void) data;

    status = r->main->limit_conn_status;

    // Nothing was counted or refused, so the variable is reported as not found, not as an empty
    // string.
    if (status == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    // Status 1 maps to entry 0, "PASSED", and status 3 to entry 2, "REJECTED_DRY_RUN".
    vln_http_variable_set(v, vln_http_limit_conn_status[status - 1].data,
                          vln_http_limit_conn_status[status - 1].len);
    v->no_cacheable = 1;

    return VLN_OK;
}


static void *
vln_http_limit_conn_create_conf(vln_conf_t *cf)
{
    vln_http_limit_conn_conf_t  *conf;

    // Zeroed memory leaves limits.elts null, the mark that both the merge and
    // vln_http_limit_conn_add_limit test. The other fields need explicit unset marks, as 0 would
    // read as a configured value.
    conf = (vln_http_limit_conn_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_limit_conn_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    conf->log_level = VLN_CONF_UNSET_UINT;
    conf->status_code = VLN_CONF_UNSET_UINT;
    conf->dry_run = VLN_CONF_UNSET;

    return conf;
}


static char *
vln_http_limit_conn_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_limit_conn_conf_t  *prev = (vln_http_limit_conn_conf_t *) parent;
    vln_http_limit_conn_conf_t  *conf = (vln_http_limit_conn_conf_t *) child;

    (void) cf;

    // Limits are inherited whole or not at all: one limit_conn line at this level drops those of
    // the outer one. The struct copy shares the parent's elements.
    if (conf->limits.elts == NULL) {
        conf->limits = prev->limits;
    }

    vln_conf_merge_uint_value(conf->log_level, prev->log_level, VLN_LOG_ERR);
    vln_conf_merge_uint_value(conf->status_code, prev->status_code,
                              VLN_HTTP_SERVICE_UNAVAILABLE);
    vln_conf_merge_value(conf->dry_run, prev->dry_run, 0);

    return VLN_CONF_OK;
}


vln_int_t
vln_http_limit_zone_args(vln_conf_t *cf, vln_str_t *directive,
    vln_str_t *name, ssize_t *size)
{
    vln_str_t   *value, s;
    vln_uint_t   i;

    value = (vln_str_t *) cf->args->elts;

    *size = 0;
    name->len = 0;
    name->data = NULL;

    // Arguments 0 and 1 are the directive's name and the key. A repeated zone= overwrites the
    // earlier one, so the last stands.
    for (i = 2; i < cf->args->nelts; i++) {

        if (vln_strncmp(value[i].data, "zone=", 5) == 0) {
            s.data = value[i].data + 5;
            s.len = value[i].len - 5;

            if (vln_http_limit_parse_zone(cf, &s, name, size) != VLN_OK) {
                return VLN_ERROR;
            }

            continue;
        }

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[i]);
        return VLN_ERROR;
    }

    // This also catches "zone=:10m", where the ':' is found but the name before it is empty.
    if (name->len == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"%V\" must have \"zone\" parameter", directive);
        return VLN_ERROR;
    }

    return VLN_OK;
}


vln_int_t
vln_http_limit_parse_zone(vln_conf_t *cf, vln_str_t *value, vln_str_t *name,
    ssize_t *size)
{
    u_char     *p;
    vln_str_t   s;

    name->data = value->data;

    p = (u_char *) vln_strlchr(name->data, value->data + value->len, ':');

    if (p == NULL) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid zone size \"%V\"", value);
        return VLN_ERROR;
    }

    // For "addr:10m" the name is the 4 bytes before the first ':' and the size text the 3 after
    // it. name points into the argument; no copy is made.
    name->len = p - name->data;

    s.data = p + 1;
    s.len = value->data + value->len - s.data;

    *size = vln_parse_size(&s);

    if (*size == VLN_ERROR) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid zone size \"%V\"", value);
        return VLN_ERROR;
    }

    // With 4096-byte pages the least size accepted is 32768 bytes. The cast keeps the comparison
    // signed.
    if (*size < (ssize_t) (8 * vln_pagesize)) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "zone \"%V\" is too small", value);
        return VLN_ERROR;
    }

    return VLN_OK;
}


vln_shm_zone_t *
vln_http_limit_add_zone(vln_conf_t *cf, vln_str_t *name, ssize_t size,
    void *tag)
{
    vln_str_t                 *value;
    vln_shm_zone_t            *shm_zone;
    vln_http_complex_value_t  *okey;

    shm_zone = vln_shared_memory_add(cf, name, (size_t) size, tag);
    if (shm_zone == NULL) {
        return NULL;
    }

    // A limit_conn line names a zone without setting data, so it does not block a declaration that
    // comes after it. The caller has to set data on success, or a second declaration would go
    // unnoticed.
    if (shm_zone->data) {
        value = (vln_str_t *) cf->args->elts;
        okey = (vln_http_complex_value_t *) shm_zone->data;

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "%V \"%V\" is already bound to key \"%V\"",
                           &value[0], name, &okey->value);
        return NULL;
    }

    return shm_zone;
}


vln_int_t
vln_http_limit_compile_key(vln_conf_t *cf, vln_http_complex_value_t *key)
{
    vln_str_t                         *value;
    vln_http_compile_complex_value_t   ccv;

    value = (vln_str_t *) cf->args->elts;

    // Compile options not set below must read as off or null, so the struct is cleared first.
    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = key;

    return vln_http_compile_complex_value(&ccv);
}


// Parses the key and the zone first and attaches the context last, so a failed line leaves no
// half-built context on the zone.
static char *
vln_http_limit_conn_zone(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    ssize_t                     size;
    vln_str_t                   name;
    vln_shm_zone_t             *shm_zone;
    vln_http_limit_conn_ctx_t  *ctx;

    (void) conf;

    ctx = (vln_http_limit_conn_ctx_t *)
              vln_pcalloc(cf->pool, sizeof(vln_http_limit_conn_ctx_t));
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    if (vln_http_limit_compile_key(cf, &ctx->key) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    if (vln_http_limit_zone_args(cf, &cmd->name, &name, &size) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    shm_zone = vln_http_limit_add_zone(cf, &name, size,
                                       &vln_http_limit_conn_module);
    if (shm_zone == NULL) {
        return VLN_CONF_ERROR;
    }

    shm_zone->init = vln_http_limit_conn_init_zone;
    // From here on the name counts as declared: vln_http_limit_add_zone refuses a second
    // declaration by this pointer, and the request handler reaches the key and the pool through
    // it.
    shm_zone->data = ctx;

    return VLN_CONF_OK;
}


static char *
vln_http_limit_conn(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    (void) cmd;

    return vln_http_limit_conn_add_limit(cf,
        &((vln_http_limit_conn_conf_t *) conf)->limits,
        &vln_http_limit_conn_module);
}


char *
vln_http_limit_conn_add_limit(vln_conf_t *cf, vln_array_t *limits_array,
    void *tag)
{
    vln_int_t                     n;
    vln_str_t                    *value;
    vln_uint_t                    i;
    vln_shm_zone_t               *shm_zone;
    vln_http_limit_conn_limit_t  *limit, *limits;

    value = (vln_str_t *) cf->args->elts;

    // The line carries no size, so 0 is passed; the zone's own directive supplies it.
    shm_zone = vln_shared_memory_add(cf, &value[1], 0, tag);
    if (shm_zone == NULL) {
        return VLN_CONF_ERROR;
    }

    limits = (vln_http_limit_conn_limit_t *) limits_array->elts;

    // limits stays null after the array is made, but nelts is then 0, so the loop below does not
    // read through it.
    if (limits == NULL) {
        if (vln_array_init(limits_array, cf->pool, 1,
                           sizeof(vln_http_limit_conn_limit_t))
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }
    }

    for (i = 0; i < limits_array->nelts; i++) {
        if (shm_zone == limits[i].shm_zone) {
            return (char *) "is duplicate";
        }
    }

    n = vln_atoi(value[2].data, value[2].len);

    // 0 is refused too: vln_http_limit_conn_take counts the first holder of a new key without
    // looking at max, so a limit of 0 would not hold.
    if (n <= 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid number of connections \"%V\"", &value[2]);
        return VLN_CONF_ERROR;
    }

    // The shared count is a u_short, so a larger limit could not be reached before the count
    // wrapped.
    if (n > 65535) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "connection limit must be less 65536");
        return VLN_CONF_ERROR;
    }

    limit = (vln_http_limit_conn_limit_t *) vln_array_push(limits_array);
    if (limit == NULL) {
        return VLN_CONF_ERROR;
    }

    limit->conn = (vln_uint_t) n;
    limit->shm_zone = shm_zone;

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_limit_conn_add_variables(vln_conf_t *cf)
{
    vln_str_t             name = vln_string("limit_conn_status");
    vln_http_variable_t  *var;

    // Not cacheable because the answer changes during the request: not found before the preaccess
    // check, a result after it.
    var = vln_http_add_variable(cf, &name, VLN_HTTP_VAR_NOCACHEABLE);
    if (var == NULL) {
        return VLN_ERROR;
    }

    var->get_handler = vln_http_limit_conn_status_variable;

    return VLN_OK;
}


static vln_int_t
vln_http_limit_conn_init(vln_conf_t *cf)
{
    vln_http_handler_t         *h;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    // Joining the preaccess phase is what makes the limits take effect; locations without limits
    // pass through the handler's loop untouched.
    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_PREACCESS_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_http_limit_conn_handler;

    return VLN_OK;
}
