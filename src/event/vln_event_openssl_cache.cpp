/*
 * The object cache of certificates, keys, CRLs and CA lists: the
 * cycle's cache (the openssl_cache module), shared by every context of a
 * configuration and inherited across reloads while files stay the same,
 * and the bounded run-time caches of owners that pick certificates per
 * connection.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_event_openssl_internal.h"
#include "vln_event_openssl_cache.h"

#include <openssl/ui.h>


// One cached object, keyed by its kind and name, with the name's bytes stored right behind the
// struct. The tree node has to stay the first field, because insert, lookup and cleanup cast a
// tree node pointer straight to this type.
typedef struct {
    vln_rbtree_node_t           node;
    // Linked into expire_queue for run-time nodes. A configuration-time node points at itself
    // instead, and vln_ssl_cache_node_free tells the two apart by that.
    vln_queue_t                 queue;
    vln_ssl_cache_key_t         id;
    // Address of an entry in vln_ssl_cache_types. It supplies the create, ref and free calls and
    // is also part of the search key.
    vln_ssl_cache_type_t       *type;
    // The cache's own hold on the object, given up through type->free. Callers receive what
    // type->ref returns.
    void                       *value;
    // When the object was loaded or last found unchanged. The valid period of a run-time cache
    // counts from here.
    vln_time_sec_t              created;
    // Time of the last fetch, compared with inactive when idle nodes are dropped.
    vln_time_sec_t              accessed;
    // With uniq, the stamp of the file as last looked at. Both are 0 when the name is not a path
    // or the file could not be examined.
    vln_time_sec_t              mtime;
    vln_file_uniq_t             uniq;
} vln_ssl_cache_node_t;


static void *vln_openssl_cache_create_conf(vln_cycle_t *cycle);
static char *vln_openssl_cache_init_conf(vln_cycle_t *cycle, void *conf);
static vln_int_t vln_openssl_cache_init_worker(vln_cycle_t *cycle);
static void vln_ssl_cache_cleanup(void *data);
static void vln_ssl_cache_node_insert(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel);


// The flag is stored directly in the cache object, since the cache itself is this module's
// configuration.
static vln_command_t  vln_openssl_cache_commands[] = {

    { vln_string("ssl_object_cache_inheritable"),
      VLN_MAIN_CONF|VLN_DIRECT_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      0,
      offsetof(vln_ssl_cache_t, inheritable),
      NULL },

      vln_null_command
};


static vln_core_module_t  vln_openssl_cache_module_ctx = {
    vln_string("openssl_cache"),
    vln_openssl_cache_create_conf,
    vln_openssl_cache_init_conf
};


vln_module_t  vln_openssl_cache_module = {
    VLN_MODULE_V1,
    &vln_openssl_cache_module_ctx,         /* module context */
    vln_openssl_cache_commands,            /* module directives */
    VLN_CORE_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    vln_openssl_cache_init_worker,         /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static void *
vln_openssl_cache_create_conf(vln_cycle_t *cycle)
{
    vln_ssl_cache_t  *cache;

    // With a max of 0 this cache is neither counted nor expired: vln_ssl_cache_fetch leaves
    // current at 0 and keeps nodes off the queue.
    cache = vln_ssl_cache_init(cycle->pool, 0, 0, 0);
    if (cache == NULL) {
        return NULL;
    }

    // Marks the directive as not given, so that init_conf can tell this from an explicit "off".
    cache->inheritable = VLN_CONF_UNSET;

    return cache;
}


static char *
vln_openssl_cache_init_conf(vln_cycle_t *cycle, void *conf)
{
    vln_ssl_cache_t  *cache;

    (void) cycle;

    cache = (vln_ssl_cache_t *) conf;

    if (cache->inheritable == VLN_CONF_UNSET) {
        cache->inheritable = 1;
    }

    return VLN_CONF_OK;
}


static vln_int_t
vln_openssl_cache_init_worker(vln_cycle_t *cycle)
{
    (void) cycle;

    /* vln_ssl_init has done so already, before the configuration was
     * read; this keeps it so whatever changed the method since */
    if (vln_process == VLN_PROCESS_WORKER) {
        UI_set_default_method(UI_null());
    }

    return VLN_OK;
}


// Makes an empty cache in pool and ties its cleanup to that pool. The limits matter only to
// vln_ssl_cache_connection_fetch; valid and inactive are in the same seconds as vln_time. Null
// when memory is refused.
vln_ssl_cache_t *
vln_ssl_cache_init(vln_pool_t *pool, vln_uint_t max, vln_time_sec_t valid,
    vln_time_sec_t inactive)
{
    vln_ssl_cache_t     *cache;
    vln_pool_cleanup_t  *cln;

    cache = (vln_ssl_cache_t *) vln_pcalloc(pool, sizeof(vln_ssl_cache_t));
    if (cache == NULL) {
        return NULL;
    }

    vln_rbtree_init(&cache->rbtree, &cache->sentinel,
                    vln_ssl_cache_node_insert);

    vln_queue_init(&cache->expire_queue);

    cache->max = max;
    cache->valid = valid;
    cache->inactive = inactive;

    cln = vln_pool_cleanup_add(pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = vln_ssl_cache_cleanup;
    cln->data = cache;

    return cache;
}


// Finds the place of a new node by hash, then type address, then name bytes. vln_ssl_cache_lookup
// descends by the same three keys in the same order, so a change to one must be made in the other
// or stored nodes will no longer be found.
static void
vln_ssl_cache_node_insert(vln_rbtree_node_t *temp, vln_rbtree_node_t *node,
    vln_rbtree_node_t *sentinel)
{
    vln_rbtree_node_t    **p;
    vln_ssl_cache_node_t  *n, *t;

    for ( ;; ) {
        n = (vln_ssl_cache_node_t *) node;
        t = (vln_ssl_cache_node_t *) temp;

        if (node->key != temp->key) {
            p = (node->key < temp->key) ? &temp->left : &temp->right;

        } else if (n->type != t->type) {
            p = (n->type < t->type) ? &temp->left : &temp->right;

        } else {
            // Reached when hash and type are equal, so names whose hashes collide still get
            // separate places.
            p = (vln_memn2cmp(n->id.data, t->id.data, n->id.len, t->id.len)
                 < 0) ? &temp->left : &temp->right;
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
    vln_rbt_red(node);
}


// Returns the node matching hash, type and full name, or null. It changes neither the access time
// nor the queue; that is left to the run-time fetch.
static vln_ssl_cache_node_t *
vln_ssl_cache_lookup(vln_ssl_cache_t *cache, vln_ssl_cache_type_t *type,
    vln_ssl_cache_key_t *id, uint32_t hash)
{
    vln_int_t              rc;
    vln_rbtree_node_t     *node, *sentinel;
    vln_ssl_cache_node_t  *cn;

    node = cache->rbtree.root;
    sentinel = cache->rbtree.sentinel;

    while (node != sentinel) {
        if (hash != node->key) {
            node = (hash < node->key) ? node->left : node->right;
            continue;
        }

        cn = (vln_ssl_cache_node_t *) node;

        if (type != cn->type) {
            node = (type < cn->type) ? node->left : node->right;
            continue;
        }

        rc = vln_memn2cmp(id->data, cn->id.data, id->len, cn->id.len);

        if (rc == 0) {
            return cn;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}


/* Drops the node's object and takes it out of the tree; a run-time node
 * also leaves the queue and its memory goes. */
static void
vln_ssl_cache_node_free(vln_rbtree_t *rbtree, vln_ssl_cache_node_t *cn)
{
    u_char  buf[24];

    cn->type->free(cn->value);

    vln_rbtree_delete(rbtree, &cn->node);

    // A self-linked queue marks a node of the configuration cache. Its memory belongs to the pool,
    // so it must not reach vln_free below.
    if (cn->queue.next == &cn->queue) {
        return;
    }

    vln_queue_remove(&cn->queue);

    // Logged before the node is freed, because the name lies inside the node's own allocation.
    vln_log_debug(VLN_LOG_DEBUG_CORE, vln_cycle->log, 0,
                  "delete cached ssl object: %s",
                  vln_ssl_key_log_name(cn->id.data, cn->id.len, buf));

    vln_free(cn);
}


// Pool cleanup of both cache kinds. It empties the tree node by node, then checks that the count
// and the queue agree with the empty tree.
static void
vln_ssl_cache_cleanup(void *data)
{
    vln_rbtree_t          *tree;
    vln_ssl_cache_t       *cache;
    vln_rbtree_node_t     *node;
    vln_ssl_cache_node_t  *cn;

    cache = (vln_ssl_cache_t *) data;
    tree = &cache->rbtree;

    while (tree->root != tree->sentinel) {
        node = vln_rbtree_min(tree->root, tree->sentinel);
        cn = (vln_ssl_cache_node_t *) node;

        vln_ssl_cache_node_free(tree, cn);

        // Only run-time caches, which have a max, count their nodes. Decrementing for the
        // configuration cache would wrap its unsigned count below 0.
        if (cache->max) {
            cache->current--;
        }
    }

    if (cache->current) {
        vln_log_error(VLN_LOG_ALERT, vln_cycle->log, 0,
                      "%ui items still left in ssl cache", cache->current);
    }

    if (!vln_queue_empty(&cache->expire_queue)) {
        vln_log_error(VLN_LOG_ALERT, vln_cycle->log, 0,
                      "queue still is not empty in ssl cache");
    }
}


/* The file's last-write time and index; 0 when unknown.  The index
 * needs an open handle: the name alone gives times and size only. */
static vln_uint_t
vln_ssl_cache_file_info(vln_ssl_cache_key_t *id, vln_time_sec_t *mtime,
    vln_file_uniq_t *uniq)
{
    vln_fd_t         fd;
    vln_uint_t       ok;
    vln_file_info_t  fi;

    *mtime = 0;
    *uniq = 0;

    if (id->type != VLN_SSL_CACHE_PATH) {
        return 0;
    }

    // The name is passed without a length, so id->data must be NUL-terminated;
    // vln_ssl_cache_node_alloc adds that byte for names kept in nodes.
    fd = vln_open_file(id->data, VLN_FILE_RDONLY, VLN_FILE_OPEN, 0);
    if (fd == VLN_INVALID_FILE) {
        return 0;
    }

    ok = vln_fd_info(fd, &fi) != 0;

    (void) vln_close_file(fd);

    if (!ok) {
        return 0;
    }

    *mtime = vln_file_mtime(&fi);
    *uniq = vln_file_uniq(&fi);

    return 1;
}


/* A node holding value for id, from pool or (run-time caches) the
 * heap; on failure the value is dropped and null returned. */
static vln_ssl_cache_node_t *
vln_ssl_cache_node_alloc(vln_pool_t *pool, vln_ssl_cache_key_t *id,
    uint32_t hash, vln_ssl_cache_type_t *type, void *value)
{
    size_t                 size;
    vln_ssl_cache_node_t  *cn;

    // Struct and name share one block, with one byte more for the NUL: a 10-byte name takes the
    // struct size plus 11.
    size = sizeof(vln_ssl_cache_node_t) + id->len + 1;

    cn = (vln_ssl_cache_node_t *) (pool ? vln_palloc(pool, size)
                                        : vln_alloc(size, vln_cycle->log));
    if (cn == NULL) {
        // The value was handed over by the caller, which simply returns null after a failure here,
        // so it has to be released at this point.
        type->free(value);
        return NULL;
    }

    // Clears the struct only; the name behind it is filled in just below. Times, stamp and queue
    // links start as zero, and the caller must set up the queue link.
    vln_memzero(cn, sizeof(vln_ssl_cache_node_t));

    cn->id.type = id->type;
    cn->id.len = id->len;
    cn->id.data = (u_char *) (cn + 1);
    vln_memcpy(cn->id.data, id->data, id->len);
    cn->id.data[id->len] = '\0';

    cn->node.key = hash;
    cn->type = type;
    cn->value = value;

    return cn;
}


/* The previous cycle's object for the name while its file is unchanged;
 * engine and store keys are never taken over. */
static void *
vln_ssl_cache_inherit(vln_conf_t *cf, vln_ssl_cache_type_t *type,
    vln_ssl_cache_key_t *id, uint32_t hash, vln_uint_t have_info,
    vln_time_sec_t mtime, vln_file_uniq_t uniq)
{
    vln_cycle_t           *old;
    vln_ssl_cache_t       *cache;
    vln_ssl_cache_node_t  *cn;

    old = cf->cycle->old_cycle;

    if (old == NULL || old->conf_ctx == NULL
        || id->type == VLN_SSL_CACHE_ENGINE
        || id->type == VLN_SSL_CACHE_STORE)
    {
        return NULL;
    }

    cache = (vln_ssl_cache_t *) vln_get_conf(old->conf_ctx,
                                             vln_openssl_cache_module);
    // The flag consulted is that of the old cycle's cache, not of the one being configured.
    if (cache == NULL || cache->inheritable != 1) {
        return NULL;
    }

    cn = vln_ssl_cache_lookup(cache, type, id, hash);
    if (cn == NULL) {
        return NULL;
    }

    // Inline data is its own content, so an equal name means an equal object. A path also needs a
    // readable file whose time and index both match the stored stamp.
    if (id->type != VLN_SSL_CACHE_DATA
        && (!have_info || cn->mtime != mtime || cn->uniq != uniq))
    {
        return NULL;
    }

    // No error text is requested: if ref gives null, vln_ssl_cache_fetch goes on to create the
    // object anew.
    return type->ref(NULL, cn->value);
}


// Configuration-time fetch. It tries this cycle's cache, then the previous cycle's, then loads the
// object, and returns the caller's own reference. Null means failure, with *err left to the step
// that failed. The invalidate flag skips both caches, except for inline data already in this
// cycle's cache.
void *
vln_ssl_cache_fetch(vln_conf_t *cf, vln_uint_t index, char **err,
    vln_str_t *path, void *data)
{
    void                  *value;
    uint32_t               hash;
    vln_uint_t             invalidate, have_info, nocache;
    vln_file_uniq_t        uniq;
    vln_time_sec_t         mtime;
    vln_ssl_cache_t       *cache;
    vln_ssl_cache_key_t    id;
    vln_ssl_cache_type_t  *type;
    vln_ssl_cache_node_t  *cn;

    *err = NULL;

    // The top bit of index is a flag and has to be stripped before index selects a type:
    // 0x80000001 asks for a fresh VLN_SSL_CACHE_PKEY.
    invalidate = index & VLN_SSL_CACHE_INVALIDATE;
    index &= ~VLN_SSL_CACHE_INVALIDATE;

    if (vln_ssl_cache_init_key(cf->pool, index, path, &id) != VLN_OK) {
        return NULL;
    }

    cache = (vln_ssl_cache_t *) vln_get_conf(cf->cycle->conf_ctx,
                                             vln_openssl_cache_module);
    type = &vln_ssl_cache_types[index];
    hash = vln_murmur_hash2(id.data, id.len);

    cn = vln_ssl_cache_lookup(cache, type, &id, hash);

    if (cn != NULL) {
        if (id.type == VLN_SSL_CACHE_DATA || !invalidate) {
            return type->ref(err, cn->value);
        }

        // The stale node leaves the tree before a new one with the same key goes in. Its memory
        // stays with the pool.
        cn->type->free(cn->value);
        vln_rbtree_delete(&cache->rbtree, &cn->node);
    }

    // The stamp is taken before the load. If the file is replaced in between, the older stamp is
    // stored, and the next cycle sees a mismatch and reads the file again.
    have_info = vln_ssl_cache_file_info(&id, &mtime, &uniq);

    value = NULL;

    if (!invalidate) {
        value = vln_ssl_cache_inherit(cf, type, &id, hash, have_info, mtime,
                                      uniq);
    }

    if (value == NULL) {
        nocache = 0;

        value = type->create(&id, err, &nocache, data);
        // An object flagged nocache goes to the caller as it is, without a node or a further
        // reference.
        if (value == NULL || nocache) {
            return value;
        }
    }

    cn = vln_ssl_cache_node_alloc(cf->pool, &id, hash, type, value);
    if (cn == NULL) {
        return NULL;
    }

    cn->mtime = mtime;
    cn->uniq = uniq;

    /* never queued: the configuration-time cache keeps every node */
    vln_queue_init(&cn->queue);

    vln_rbtree_insert(&cache->rbtree, &cn->node);

    // The node keeps value for the cache, and the caller gets a separate reference.
    return type->ref(err, value);
}


/* Drops least recently used nodes: mode 1 at most two idle ones, mode 0
 * the oldest in any case and then at most two idle ones. */
static void
vln_ssl_cache_expire(vln_ssl_cache_t *cache, vln_uint_t n,
    vln_time_sec_t now)
{
    vln_queue_t           *q;
    vln_ssl_cache_node_t  *cn;

    // n is both the mode and the step counter. Starting at 1 allows two rounds, both subject to
    // the idle test; starting at 0 adds a first round that skips the test, so at least one node
    // goes if the queue has one.
    while (n < 3 && !vln_queue_empty(&cache->expire_queue)) {
        q = vln_queue_last(&cache->expire_queue);
        cn = vln_queue_data(q, vln_ssl_cache_node_t, queue);

        // The last node is the least recently used, so if it is not idle none is. With inactive 10
        // and a last access at 100, the node stays at 110 and may go at 111.
        if (n != 0 && now - cn->accessed <= cache->inactive) {
            return;
        }

        vln_ssl_cache_node_free(&cache->rbtree, cn);

        cache->current--;
        n++;
    }
}


/* Checks a cached run-time node against its file and loads it again
 * when it changed.  The node, or null with the node gone and *value
 * what creation returned. */
static vln_ssl_cache_node_t *
vln_ssl_cache_revalidate(vln_ssl_cache_t *cache, vln_ssl_cache_node_t *cn,
    vln_uint_t invalidate, vln_time_sec_t now, char **err, void *data,
    void **value)
{
    u_char           buf[24];
    vln_uint_t       nocache;
    vln_file_uniq_t  uniq;
    vln_time_sec_t   mtime;

    // Engine and store names give no file information, so they are created again each time their
    // valid period runs out.
    if (vln_ssl_cache_file_info(&cn->id, &mtime, &uniq)
        && !invalidate && mtime == cn->mtime && uniq == cn->uniq)
    {
        // Unchanged, so a new valid period starts without loading anything.
        cn->created = now;
        return cn;
    }

    cn->mtime = mtime;
    cn->uniq = uniq;

    vln_log_debug(VLN_LOG_DEBUG_CORE, vln_cycle->log, 0,
                  "update cached ssl object: %s",
                  vln_ssl_key_log_name(cn->id.data, cn->id.len, buf));

    // From here until the new value is stored, cn->value is dangling, so the failure path below
    // must not call vln_ssl_cache_node_free.
    cn->type->free(cn->value);

    nocache = 0;
    *value = cn->type->create(&cn->id, err, &nocache, data);

    if (*value == NULL || nocache) {
        /* the object is gone and the node off the queue already: only
         * the tree and the memory are left */
        vln_rbtree_delete(&cache->rbtree, &cn->node);
        cache->current--;
        vln_free(cn);
        return NULL;
    }

    cn->value = *value;
    cn->created = now;

    return cn;
}


// Run-time fetch through a bounded cache. A hit leaves the queue, is checked against its file if
// due, and returns at the head; a miss is loaded and makes room for itself first. The result is
// the caller's own reference, or null on failure.
void *
vln_ssl_cache_connection_fetch(vln_ssl_cache_t *cache, vln_pool_t *pool,
    vln_uint_t index, char **err, vln_str_t *path, void *data)
{
    void                  *value;
    uint32_t               hash;
    vln_uint_t             invalidate, nocache;
    vln_time_sec_t         now;
    vln_ssl_cache_key_t    id;
    vln_ssl_cache_type_t  *type;
    vln_ssl_cache_node_t  *cn;

    *err = NULL;

    invalidate = index & VLN_SSL_CACHE_INVALIDATE;
    index &= ~VLN_SSL_CACHE_INVALIDATE;

    if (vln_ssl_cache_init_key(pool, index, path, &id) != VLN_OK) {
        return NULL;
    }

    type = &vln_ssl_cache_types[index];
    nocache = 0;

    // Without a cache the new object belongs to the caller alone, so the nocache answer has no
    // effect.
    if (cache == NULL) {
        return type->create(&id, err, &nocache, data);
    }

    now = vln_time();
    hash = vln_murmur_hash2(id.data, id.len);

    cn = vln_ssl_cache_lookup(cache, type, &id, hash);

    if (cn != NULL) {
        // Taken off before the check, because vln_ssl_cache_revalidate may free the node and
        // expects it to be unlinked. A surviving node is queued again at found.
        vln_queue_remove(&cn->queue);

        // Inline data cannot change under the same name and is not checked. For the others, with
        // valid 60 and created 100, a fetch at 160 uses the object directly and one at 161 looks
        // at the file.
        if (id.type != VLN_SSL_CACHE_DATA
            && (invalidate || now - cn->created > cache->valid))
        {
            cn = vln_ssl_cache_revalidate(cache, cn, invalidate, now, err,
                                          data, &value);
            // The node is gone. value is null after a failed load, or an uncached object that now
            // belongs to the caller.
            if (cn == NULL) {
                return value;
            }
        }

        goto found;
    }

    value = type->create(&id, err, &nocache, data);
    if (value == NULL || nocache) {
        return value;
    }

    // A null pool selects the heap, so the node can be freed by itself when it expires.
    cn = vln_ssl_cache_node_alloc(NULL, &id, hash, type, value);
    if (cn == NULL) {
        return NULL;
    }

    cn->created = now;
    (void) vln_ssl_cache_file_info(&id, &cn->mtime, &cn->uniq);

    // Idle nodes go first; a node still in use is pushed out only if the cache remains full after
    // that. The new node is not queued yet, so it cannot be chosen.
    vln_ssl_cache_expire(cache, 1, now);

    if (cache->current >= cache->max) {
        vln_ssl_cache_expire(cache, 0, now);
    }

    vln_rbtree_insert(&cache->rbtree, &cn->node);

    cache->current++;

found:

    cn->accessed = now;

    // Head insertion on each fetch keeps the queue in order of last access, which
    // vln_ssl_cache_expire relies on when it takes nodes from the tail.
    vln_queue_insert_head(&cache->expire_queue, &cn->queue);

    return cn->type->ref(err, cn->value);
}
