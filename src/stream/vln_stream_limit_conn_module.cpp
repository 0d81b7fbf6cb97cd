/*
 * limit_conn_zone, limit_conn for stream sessions: how many connections
 * of one key may be open at once over all workers.  The zone, its tree
 * and the counting are the HTTP module's; a count is held by the
 * connection's pool, so it is given back when the connection closes.
 */
#include "vln_stream.h"
#include "vln_http_limit_conn_module.h"


// Caps how many stream connections with the same key are open at once, counting them in shared
// memory. The zone directive compiles the key and ties it to a shared zone, and each limit names
// such a zone and a maximum. In the preaccess phase the handler evaluates the key of each limit,
// takes a count and records it as a cleanup of the connection's pool, so that destroying the pool
// gives it back. The outcome stays in the session, where the status variable reads it.
#define VLN_STREAM_LIMIT_CONN_PASSED            1
// The status values start at 1 because 0, the value in a zeroed session, means that no limit was
// applied.
#define VLN_STREAM_LIMIT_CONN_REJECTED          2
#define VLN_STREAM_LIMIT_CONN_REJECTED_DRY_RUN  3


// What one zone needs at run time, reached through shm_zone->data. The structure itself is in
// configuration memory, while shpool and sh point into the shared segment and are filled in by
// vln_stream_limit_conn_init_zone.
typedef struct {
    vln_stream_complex_value_t    key;      /* first: see limit_add_zone */
    vln_slab_pool_t              *shpool;
    vln_http_limit_conn_shctx_t  *sh;
} vln_stream_limit_conn_ctx_t;

// The settings of one server. Settings not given there are taken from the enclosing block by
// vln_stream_limit_conn_merge_conf.
typedef struct {
    vln_array_t                   limits;   /* of vln_http_limit_conn_limit_t */
    // Applies to the message about a reached limit; an oversized key is logged as an error
    // whatever is set here.
    vln_uint_t                    log_level;
    vln_flag_t                    dry_run;
} vln_stream_limit_conn_conf_t;

// One count held by a connection. It is stored as the data of a pool cleanup and carries all that
// is needed to return the count later, without the session.
typedef struct {
    vln_shm_zone_t               *shm_zone;
    // The key's node in the shared tree on which the count was taken.
    vln_rbtree_node_t            *node;
    vln_log_t                    *log;
} vln_stream_limit_conn_cleanup_t;


static vln_int_t vln_stream_limit_conn_handler(vln_stream_session_t *s);
static void vln_stream_limit_conn_cleanup(void *data);
static vln_int_t vln_stream_limit_conn_init_zone(vln_shm_zone_t *shm_zone,
    void *data);
static char *vln_stream_limit_conn_zone(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_stream_limit_conn(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static vln_int_t vln_stream_limit_conn_status_variable(
    vln_stream_session_t *s, vln_stream_variable_value_t *v, uintptr_t data);
static vln_int_t vln_stream_limit_conn_add_variables(vln_conf_t *cf);
static void *vln_stream_limit_conn_create_conf(vln_conf_t *cf);
static char *vln_stream_limit_conn_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_stream_limit_conn_init(vln_conf_t *cf);


// Zones can be defined only at the main level, while the other directives also work inside a
// server. The last two are stored by generic setters through the offset given, so those fields
// must keep the types the setters write.
static vln_command_t  vln_stream_limit_conn_commands[] = {

    { vln_string("limit_conn_zone"),
      VLN_STREAM_MAIN_CONF|VLN_CONF_2MORE,
      vln_stream_limit_conn_zone,
      0,
      0,
      NULL },

    { vln_string("limit_conn"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_TAKE2,
      vln_stream_limit_conn,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("limit_conn_log_level"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_STREAM_SRV_CONF_OFFSET,
      offsetof(vln_stream_limit_conn_conf_t, log_level),
      &vln_http_limit_conn_log_levels },

    { vln_string("limit_conn_dry_run"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_STREAM_SRV_CONF_OFFSET,
      offsetof(vln_stream_limit_conn_conf_t, dry_run),
      NULL },

    vln_null_command
};


// There is no main configuration, as what belongs to a zone hangs on the zone itself.
static vln_stream_module_t  vln_stream_limit_conn_module_ctx = {
    vln_stream_limit_conn_add_variables,   /* preconfiguration */
    vln_stream_limit_conn_init,            /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_stream_limit_conn_create_conf,     /* create server configuration */
    vln_stream_limit_conn_merge_conf       /* merge server configuration */
};


vln_module_t  vln_stream_limit_conn_module = {
    VLN_MODULE_V1,
    &vln_stream_limit_conn_module_ctx,     /* module context */
    vln_stream_limit_conn_commands,        /* module directives */
    VLN_STREAM_MODULE,                     /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// Indexed by status minus 1, so the order must follow the status values defined above.
static vln_str_t  vln_stream_limit_conn_status[] = {
    vln_string("PASSED"),
    vln_string("REJECTED"),
    vln_string("REJECTED_DRY_RUN")
};


/* Does c's pool already hold a count in this zone: a connection passed
 * from another stream server was counted there, and counts once. */
static vln_uint_t
vln_stream_limit_conn_held(vln_connection_t *c, vln_shm_zone_t *shm_zone)
{
    vln_pool_cleanup_t  *cln;

    for (cln = c->pool->cleanup; cln; cln = cln->next) {
        // The handler is compared first because the pool's list mixes cleanups of many kinds, and
        // data has the expected type only when the handler is this module's.
        if (cln->handler == vln_stream_limit_conn_cleanup
            && ((vln_stream_limit_conn_cleanup_t *) cln->data)->shm_zone
               == shm_zone)
        {
            return 1;
        }
    }

    return 0;
}


/* Gives back the n counts this run took: the newest n cleanups. */
static void
vln_stream_limit_conn_give_back(vln_pool_t *pool, vln_uint_t n)
{
    vln_pool_cleanup_t  *cln;

    // Relies on the newest cleanups standing at the head of the list and on the first n being
    // those of the current run. With n 2 and a list C2, C1, X, the counts of C2 and C1 are
    // returned and X becomes the head.
    for (cln = pool->cleanup; n && cln; n--, cln = cln->next) {
        vln_stream_limit_conn_cleanup(cln->data);
    }

    // The cleanups that ran are unlinked; if they stayed, destroying the pool would return the
    // same counts a second time.
    pool->cleanup = cln;
}


// Takes all counts or none of this run's: a refusal by a later limit returns those taken before
// it. VLN_DECLINED lets the session go on to the next handler, a status code refuses it, and
// VLN_ERROR reports a failure.
static vln_int_t
vln_stream_limit_conn_handler(vln_stream_session_t *s)
{
    vln_int_t                         rc;
    vln_str_t                         key;
    vln_uint_t                        i, taken;
    vln_connection_t                 *c;
    vln_rbtree_node_t                *node;
    vln_pool_cleanup_t               *cln;
    vln_stream_limit_conn_ctx_t      *ctx;
    vln_stream_limit_conn_conf_t     *lccf;
    vln_http_limit_conn_limit_t      *limits;
    vln_stream_limit_conn_cleanup_t  *lccln;

    c = s->connection;

    lccf = (vln_stream_limit_conn_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_limit_conn_module);
    limits = (vln_http_limit_conn_limit_t *) lccf->limits.elts;
    taken = 0;

    for (i = 0; i < lccf->limits.nelts; i++) {
        ctx = (vln_stream_limit_conn_ctx_t *) limits[i].shm_zone->data;

        if (vln_stream_complex_value(s, &ctx->key, &key) != VLN_OK) {
            return VLN_ERROR;
        }

        // An empty key switches this limit off for the session: nothing is counted and the status
        // is left as it was.
        if (key.len == 0) {
            continue;
        }

        // An oversized key is logged and the limit skipped, so such a connection passes uncounted.
        // It is not cut short, which would make different keys share one count.
        if (key.len > VLN_HTTP_LIMIT_CONN_MAX_KEY) {
            vln_log_error(VLN_LOG_ERR, c->log, 0,
                          "the value of the \"%V\" key "
                          "is more than 255 bytes: \"%V\"",
                          &ctx->key.value, &key);
            continue;
        }

        // Set as soon as one key is usable and replaced only by a refusal. If every key is empty
        // or too long, the status stays untouched.
        s->limit_conn_status = VLN_STREAM_LIMIT_CONN_PASSED;

        // A count already held in this zone is neither taken again nor included in taken, so a
        // later refusal in this run leaves it in place.
        if (vln_stream_limit_conn_held(c, limits[i].shm_zone)) {
            continue;
        }

        // VLN_BUSY means that the limit is reached and is the case logged below. Another failure
        // to take a count refuses the connection just the same, but without that message.
        rc = vln_http_limit_conn_take(ctx->shpool, &key, limits[i].conn,
                                      &node, c->log);

        if (rc == VLN_BUSY) {
            vln_log_error(lccf->log_level, c->log, 0,
                          "limiting connections%s by zone \"%V\"",
                          lccf->dry_run ? ", dry run," : "",
                          &limits[i].shm_zone->shm.name);
        }

        // Suppose the first limit took a count and the second is full: taken is 1, and that count
        // goes back at once instead of waiting for the close. A dry run does the same, then lets
        // the connection through without trying the remaining limits.
        if (rc != VLN_OK) {
            vln_stream_limit_conn_give_back(c->pool, taken);

            if (lccf->dry_run) {
                s->limit_conn_status = VLN_STREAM_LIMIT_CONN_REJECTED_DRY_RUN;
                return VLN_DECLINED;
            }

            s->limit_conn_status = VLN_STREAM_LIMIT_CONN_REJECTED;
            return VLN_STREAM_SERVICE_UNAVAILABLE;
        }

        cln = vln_pool_cleanup_add(c->pool,
                                   sizeof(vln_stream_limit_conn_cleanup_t));
        // The count is taken but no cleanup knows of it yet, so it must be returned by hand here.
        // Counts from earlier limits already belong to the pool and go back when it is destroyed.
        if (cln == NULL) {
            vln_http_limit_conn_give(ctx->shpool, node, c->log);
            return VLN_ERROR;
        }

        cln->handler = vln_stream_limit_conn_cleanup;
        lccln = (vln_stream_limit_conn_cleanup_t *) cln->data;

        // The zone serves two purposes: it leads the cleanup to the shared pool, and
        // vln_stream_limit_conn_held compares it to recognize a count.
        lccln->shm_zone = limits[i].shm_zone;
        lccln->node = node;
        lccln->log = c->log;

        // Raised only once the cleanup is complete, since this is the number of list entries that
        // a refusal will undo.
        taken++;
    }

    return VLN_DECLINED;
}


// Returns one count. It runs when the connection's pool is destroyed, or earlier from
// vln_stream_limit_conn_give_back.
static void
vln_stream_limit_conn_cleanup(void *data)
{
    vln_stream_limit_conn_ctx_t      *ctx;
    vln_stream_limit_conn_cleanup_t  *lccln;

    lccln = (vln_stream_limit_conn_cleanup_t *) data;
    ctx = (vln_stream_limit_conn_ctx_t *) lccln->shm_zone->data;

    // The module's record is laid over the tree node from its color field on, hence the cast. The
    // line is written before the count is returned, so the number shown still includes this
    // connection.
    vln_log_debug(VLN_LOG_DEBUG_STREAM, lccln->log, 0,
                  "limit conn cleanup: %08Xi %d", lccln->node->key,
                  (int) ((vln_http_limit_conn_node_t *)
                         &lccln->node->color)->conn);

    vln_http_limit_conn_give(ctx->shpool, lccln->node, lccln->log);
}


// Attaches a zone to its shared memory in one of three ways: taking over from the previous
// configuration, finding a tree that already exists in the segment, or building a new one. data is
// the context of the previous configuration, or null.
static vln_int_t
vln_stream_limit_conn_init_zone(vln_shm_zone_t *shm_zone, void *data)
{
    vln_stream_limit_conn_ctx_t  *octx = (vln_stream_limit_conn_ctx_t *) data;
    vln_stream_limit_conn_ctx_t  *ctx;

    ctx = (vln_stream_limit_conn_ctx_t *) shm_zone->data;

    if (octx) {
        // The counts in the tree are filed under values of the old key, so a zone cannot be
        // carried over with another key. The lengths are compared first, so that a key which
        // merely begins like the other does not pass as equal.
        if (ctx->key.value.len != octx->key.value.len
            || vln_strncmp(ctx->key.value.data, octx->key.value.data,
                           ctx->key.value.len) != 0)
        {
            vln_log_error(VLN_LOG_EMERG, shm_zone->shm.log, 0,
                          "limit_conn_zone \"%V\" uses the \"%V\" key "
                          "while previously it used the \"%V\" key",
                          &shm_zone->shm.name, &ctx->key.value,
                          &octx->key.value);
            return VLN_ERROR;
        }

        // The new context adopts the live tree and pool, so connections opened under the old
        // configuration go on being counted.
        ctx->sh = octx->sh;
        ctx->shpool = octx->shpool;

        return VLN_OK;
    }

    // The slab pool's header lies at the start of the segment.
    ctx->shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    // Memory that was set up before is not initialized again, which would drop its counts; the
    // tree is found through the pool's data pointer.
    if (shm_zone->shm.exists) {
        ctx->sh = (vln_http_limit_conn_shctx_t *) ctx->shpool->data;
        return VLN_OK;
    }

    ctx->sh = vln_http_limit_conn_init_shctx(shm_zone, "limit_conn_zone");

    return ctx->sh ? VLN_OK : VLN_ERROR;
}


static char *
vln_stream_limit_conn_zone(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    ssize_t                              size;
    vln_str_t                           *value, name;
    vln_shm_zone_t                      *shm_zone;
    vln_stream_limit_conn_ctx_t         *ctx;
    vln_stream_compile_complex_value_t   ccv;

    (void) conf;

    value = (vln_str_t *) cf->args->elts;

    ctx = (vln_stream_limit_conn_ctx_t *)
              vln_pcalloc(cf->pool, sizeof(vln_stream_limit_conn_ctx_t));
    if (ctx == NULL) {
        return (char *) VLN_CONF_ERROR;
    }

    // Zeroed so that the compile options not set below stay off.
    vln_memzero(&ccv, sizeof(vln_stream_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    // The compiled key is written straight into the context, which is why the context is allocated
    // before the zone is known.
    ccv.complex_value = &ctx->key;

    if (vln_stream_compile_complex_value(&ccv) != VLN_OK) {
        return (char *) VLN_CONF_ERROR;
    }

    if (vln_http_limit_zone_args(cf, &cmd->name, &name, &size) != VLN_OK) {
        return (char *) VLN_CONF_ERROR;
    }

    // The module's address marks whose zone this is. vln_stream_limit_conn passes the same
    // address, so both directives mean the same zone when they use the same name.
    shm_zone = vln_http_limit_add_zone(cf, &name, size,
                                       &vln_stream_limit_conn_module);
    if (shm_zone == NULL) {
        return (char *) VLN_CONF_ERROR;
    }

    // The callback is only recorded here. It needs the address of the shared memory, which is
    // mapped later, and it finds ctx through the data field set next.
    shm_zone->init = vln_stream_limit_conn_init_zone;
    shm_zone->data = ctx;

    return VLN_CONF_OK;
}


static char *
vln_stream_limit_conn(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    (void) cmd;

    return vln_http_limit_conn_add_limit(cf,
        &((vln_stream_limit_conn_conf_t *) conf)->limits,
        &vln_stream_limit_conn_module);
}


// Gives the session's status as text. The value points at the static names and nothing is copied.
static vln_int_t
vln_stream_limit_conn_status_variable(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data)
{
    vln_uint_t  status;

    (void) data;

    status = s->limit_conn_status;

    // No limit was applied, so the variable counts as not found instead of showing an empty or
    // passing status.
    if (status == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    // Status 2, for instance, selects entry 1, which is REJECTED.
    v->len = vln_stream_limit_conn_status[status - 1].len;
    v->data = vln_stream_limit_conn_status[status - 1].data;
    v->valid = 1;
    // The status can change while the session lives, so an early reading must not be reused for
    // the log.
    v->no_cacheable = 1;
    v->not_found = 0;

    return VLN_OK;
}


// Runs before the configuration is parsed, so that directives can already refer to the variable.
static vln_int_t
vln_stream_limit_conn_add_variables(vln_conf_t *cf)
{
    vln_str_t               name = vln_string("limit_conn_status");
    vln_stream_variable_t  *var;

    var = vln_stream_add_variable(cf, &name, VLN_STREAM_VAR_NOCACHEABLE);
    if (var == NULL) {
        return VLN_ERROR;
    }

    var->get_handler = vln_stream_limit_conn_status_variable;

    return VLN_OK;
}


static void *
vln_stream_limit_conn_create_conf(vln_conf_t *cf)
{
    vln_stream_limit_conn_conf_t  *conf;

    conf = (vln_stream_limit_conn_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_stream_limit_conn_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // The unset marks let the merge tell a missing directive from an explicit value. The limits
    // array needs none, as zeroed memory leaves its elts null.
    conf->log_level = VLN_CONF_UNSET_UINT;
    conf->dry_run = VLN_CONF_UNSET;

    return conf;
}


static char *
vln_stream_limit_conn_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_stream_limit_conn_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_stream_limit_conn_conf_t *) parent;
    conf = (vln_stream_limit_conn_conf_t *) child;

    // Limits are inherited whole or not at all. With two limits in the main block and one in the
    // server, the server has just its one. The copied header shares the parent's elements.
    if (conf->limits.elts == NULL) {
        conf->limits = prev->limits;
    }

    vln_conf_merge_uint_value(conf->log_level, prev->log_level, VLN_LOG_ERR);
    vln_conf_merge_value(conf->dry_run, prev->dry_run, 0);

    return VLN_CONF_OK;
}


// Runs after parsing and puts the handler into the preaccess phase for all stream servers. A
// server without limits passes through it with an empty loop.
static vln_int_t
vln_stream_limit_conn_init(vln_conf_t *cf)
{
    vln_stream_handler_pt        *h;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf, vln_stream_core_module);

    h = (vln_stream_handler_pt *) vln_array_push(
            &cmcf->phases[VLN_STREAM_PREACCESS_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_stream_limit_conn_handler;

    return VLN_OK;
}
