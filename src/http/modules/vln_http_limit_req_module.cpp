/*
 * limit_req_zone, limit_req: every request adds one to its key's excess,
 * which drains at the zone's rate; past burst a request is refused, past
 * delay it waits until what it stands for has drained.  Checked once per
 * main request in preaccess.
 */
#include "vln_http_limit_req_module.h"
#include "vln_http_limit_conn_module.h"
#include "vln_http_variables_getters.h"
#include "vln_event_posted.h"
#include "vln_event_timer.h"


// The values start at 1 because 0 in r->main->limit_req_status means that no limit has decided
// yet: the handler tests for that, and the status variable is then not found. Each value minus 1
// is an index into vln_http_limit_req_status, so a value added here needs a string at the matching
// place there.
#define VLN_HTTP_LIMIT_REQ_PASSED            1
#define VLN_HTTP_LIMIT_REQ_DELAYED           2
#define VLN_HTTP_LIMIT_REQ_REJECTED          3
#define VLN_HTTP_LIMIT_REQ_DELAYED_DRY_RUN   4
#define VLN_HTTP_LIMIT_REQ_REJECTED_DRY_RUN  5

/* The delay of nodelay: above any excess a burst allows. */
#define VLN_HTTP_LIMIT_REQ_NODELAY  (VLN_HTTP_LIMIT_REQ_MAX * 1000)


// One limit_req of a level: a zone and the two thresholds its excess is measured against. Past
// burst the request is refused, between delay and burst it waits. With burst=5 and delay=2 the
// fields hold 5000 and 2000, so an excess of 4000 waits until the 2000 above delay have drained.
typedef struct {
    vln_shm_zone_t               *shm_zone;
    vln_int_t                     burst;      /* milli-requests */
    vln_int_t                     delay;      /* milli-requests */
} vln_http_limit_req_limit_t;

typedef struct {
    // elts stays null until the level gets a limit_req of its own, which is how the merge knows
    // that it has to inherit.
    vln_array_t                   limits;     /* of vln_http_limit_req_limit_t */
    vln_uint_t                    limit_log_level;
    // Has no directive: the merge derives it from limit_log_level.
    vln_uint_t                    delay_log_level;
    vln_uint_t                    status_code;
    // Nonzero logs and records the decision but lets the request go on at once.
    vln_flag_t                    dry_run;
} vln_http_limit_req_conf_t;


static vln_int_t vln_http_limit_req_handler(vln_http_request_t *r);
static void vln_http_limit_req_delay(vln_http_request_t *r);
static vln_int_t vln_http_limit_req_status_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static void *vln_http_limit_req_create_conf(vln_conf_t *cf);
static char *vln_http_limit_req_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static char *vln_http_limit_req_zone(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_limit_req(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static vln_int_t vln_http_limit_req_add_variables(vln_conf_t *cf);
static vln_int_t vln_http_limit_req_init(vln_conf_t *cf);


static vln_conf_enum_t  vln_http_limit_req_log_levels[] = {
    { vln_string("info"), VLN_LOG_INFO },
    { vln_string("notice"), VLN_LOG_NOTICE },
    { vln_string("warn"), VLN_LOG_WARN },
    { vln_string("error"), VLN_LOG_ERR },
    { vln_null_string, 0 }
};


// The handler returns this number as the result of the phase, so it is held to the error statuses.
static vln_conf_num_bounds_t  vln_http_limit_req_status_bounds = {
    vln_conf_check_num_bounds, 400, 599
};


// limit_req_zone stores its result in the zone it creates and not in a configuration record, hence
// the zero offsets. limit_req receives the location record and fills it itself, since it has to
// push to an array and look for duplicates.
static vln_command_t  vln_http_limit_req_commands[] = {

    { vln_string("limit_req_zone"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_TAKE3,
      vln_http_limit_req_zone,
      0,
      0,
      NULL },

    { vln_string("limit_req"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE123,
      vln_http_limit_req,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("limit_req_log_level"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_limit_req_conf_t, limit_log_level),
      &vln_http_limit_req_log_levels },

    { vln_string("limit_req_status"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_limit_req_conf_t, status_code),
      &vln_http_limit_req_status_bounds },

    { vln_string("limit_req_dry_run"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_limit_req_conf_t, dry_run),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_limit_req_module_ctx = {
    vln_http_limit_req_add_variables,      /* preconfiguration */
    vln_http_limit_req_init,               /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_limit_req_create_conf,        /* create location configuration */
    vln_http_limit_req_merge_conf          /* merge location configuration */
};


vln_module_t  vln_http_limit_req_module = {
    VLN_MODULE_V1,
    &vln_http_limit_req_module_ctx,        /* module context */
    vln_http_limit_req_commands,           /* module directives */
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


// Indexed by status - 1, so the order must follow the numbers defined at the top: DELAYED_DRY_RUN
// is 4 and sits at index 3.
static vln_str_t  vln_http_limit_req_status[] = {
    vln_string("PASSED"),
    vln_string("DELAYED"),
    vln_string("REJECTED"),
    vln_string("DELAYED_DRY_RUN"),
    vln_string("REJECTED_DRY_RUN")
};


/* Releases the holds of limits 0 to n - 1. */
static void
vln_http_limit_req_unlock(vln_http_limit_req_limit_t *limits, vln_uint_t n)
{
    // For requests that end without being charged: when a later limit refuses, or its key cannot
    // be evaluated, the earlier zones must give back their provisional holds. Limit n itself is
    // left out, because it has not taken one.
    while (n--) {
        vln_http_limit_req_release(
            (vln_http_limit_req_ctx_t *) limits[n].shm_zone->data);
    }
}


/*
 * Accounts the held nodes of limits 0 to n - 1 and returns the longest
 * wait of all; *ep and *limit name the excess and limit of that wait.
 */
static vln_msec_t
vln_http_limit_req_account(vln_http_limit_req_limit_t *limits, vln_uint_t n,
    vln_int_t *ep, vln_http_limit_req_limit_t **limit)
{
    vln_int_t                  e;
    vln_msec_t                 d, max_delay;
    vln_http_limit_req_ctx_t  *ctx;

    // A non-null *limit is the last limit, which its lookup has already accounted with *ep as the
    // new excess, so its wait is the one to beat. Null means that there is no such limit and the
    // search starts from 0.
    if (*limit == NULL) {
        max_delay = 0;

    } else {
        ctx = (vln_http_limit_req_ctx_t *) (*limit)->shm_zone->data;
        max_delay = vln_http_limit_req_delay_ms(*ep, (*limit)->delay,
                                                ctx->rate);
    }

    while (n--) {
        ctx = (vln_http_limit_req_ctx_t *) limits[n].shm_zone->data;

        // A limit skipped for an empty or too long key holds no node. Accounting clears ctx->node,
        // so a node from this request is not taken for one of the next.
        if (ctx->node == NULL) {
            continue;
        }

        // This takes the zone mutex itself, so the caller must not hold it. The excess is computed
        // anew, as other requests may have changed the bucket since the lookup.
        e = vln_http_limit_req_account_node(ctx, vln_current_msec);

        // Limits are compared by waiting time and not by excess, as their rates differ. At 10
        // requests a second (rate 10000) an excess of 5000 with delay 2000 waits (5000 - 2000) *
        // 1000 / 10000 = 300 ms; at rate 1000 an excess of 2000 with delay 0 waits 2000 ms and
        // wins.
        d = vln_http_limit_req_delay_ms(e, limits[n].delay, ctx->rate);

        // On equal waits the limit found first stays. If no wait is above 0, *ep and *limit are
        // left as they came in, so *limit may still be null when the result is 0.
        if (d > max_delay) {
            max_delay = d;
            *ep = e;
            *limit = &limits[n];
        }
    }

    return max_delay;
}


/* Holds r back for delay milliseconds; VLN_AGAIN or a status. */
static vln_int_t
vln_http_limit_req_hold(vln_http_request_t *r, vln_msec_t delay)
{
    vln_event_t  *rev, *wev;

    // Must be set before the wait: when vln_http_limit_req_delay runs the phases again, the
    // handler is entered a second time and declines on this status. Without it the request would
    // be charged and delayed once more.
    r->main->limit_req_status = VLN_HTTP_LIMIT_REQ_DELAYED;

    rev = r->connection->read;

    // Input that has already arrived may raise no new event, so a ready read event is posted by
    // hand; otherwise it is registered. Either way vln_http_test_reading can notice a client that
    // goes away during the wait.
    if (rev->ready) {
        vln_event_post(rev, &vln_posted_events);

    } else if (vln_handle_read_event(rev, 0) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->read_event_handler = vln_http_test_reading;
    r->write_event_handler = vln_http_limit_req_delay;

    wev = r->connection->write;

    // The flag and the timer belong together: vln_http_limit_req_delay takes a set flag for an
    // early wake-up and a cleared one for the end of the wait.
    wev->delayed = 1;
    vln_event_timer_arm(wev, delay);

    return VLN_AGAIN;
}


static vln_int_t
vln_http_limit_req_handler(vln_http_request_t *r)
{
    uint32_t                     hash;
    vln_int_t                    rc, excess;
    vln_str_t                    key;
    vln_uint_t                   n;
    vln_msec_t                   delay;
    vln_http_limit_req_ctx_t    *ctx;
    vln_http_limit_req_conf_t   *lrcf;
    vln_http_limit_req_limit_t  *limit, *limits;

    // The status is kept on the main request, so subrequests and the second pass after a delay are
    // not charged again.
    if (r->main->limit_req_status) {
        return VLN_DECLINED;
    }

    lrcf = (vln_http_limit_req_conf_t *)
               r->loc_conf[vln_http_limit_req_module.ctx_index];
    limits = (vln_http_limit_req_limit_t *) lrcf->limits.elts;

    excess = 0;
    // Stays so when the location has no limits or no key is usable; the request then passes with
    // its status still 0.
    rc = VLN_DECLINED;
    limit = NULL;

    // Each limit before the last just holds its node (VLN_AGAIN), since a later one may still
    // refuse the request; the last accounts at once (VLN_OK). A refused request is thus charged to
    // no zone. With three limits, 0 and 1 hold, 2 accounts, and the loop breaks with n at 2.
    for (n = 0; n < lrcf->limits.nelts; n++) {

        limit = &limits[n];
        ctx = (vln_http_limit_req_ctx_t *) limit->shm_zone->data;

        if (vln_http_complex_value(r, &ctx->key, &key) != VLN_OK) {
            vln_http_limit_req_unlock(limits, n);
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        // An empty key exempts the request from this limit, so a variable can switch the limit off
        // for some requests.
        if (key.len == 0) {
            continue;
        }

        // The node keeps the key length in a u_short, so a longer key could not be stored. It is
        // logged and this limit is skipped; the others still apply.
        if (key.len > VLN_HTTP_LIMIT_REQ_MAX_KEY) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "the value of the \"%V\" key "
                          "is more than 65535 bytes: \"%V\"",
                          &ctx->key.value, &key);
            continue;
        }

        hash = vln_crc32_short(key.data, key.len);

        // The mutex covers one lookup and is dropped before the next zone is touched. Between the
        // lookup and the accounting it is the node's count of holders that keeps it from being
        // expired.
        vln_shmtx_lock(&ctx->shpool->mutex);

        rc = vln_http_limit_req_lookup(ctx, limit->burst, &key, hash,
                                       &excess,
                                       (n == lrcf->limits.nelts - 1),
                                       vln_current_msec,
                                       r->connection->log);

        vln_shmtx_unlock(&ctx->shpool->mutex);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "limit_req[%ui]: %i %ui.%03ui", n, rc,
                      (vln_uint_t) excess / 1000, (vln_uint_t) excess % 1000);

        // VLN_OK, VLN_BUSY and VLN_ERROR end the loop with n at the deciding limit, so that 0 to n
        // - 1 are the limits that may hold nodes.
        if (rc != VLN_AGAIN) {
            break;
        }
    }

    if (rc == VLN_DECLINED) {
        return VLN_DECLINED;
    }

    // A zone without room (VLN_ERROR) refuses the request just as a passed burst does, but the
    // message below is written for the burst alone.
    if (rc == VLN_BUSY || rc == VLN_ERROR) {

        if (rc == VLN_BUSY) {
            vln_log_error(lrcf->limit_log_level, r->connection->log, 0,
                          "limiting requests%s, excess: %ui.%03ui by zone "
                          "\"%V\"",
                          lrcf->dry_run ? ", dry run" : "",
                          (vln_uint_t) excess / 1000,
                          (vln_uint_t) excess % 1000,
                          &limit->shm_zone->shm.name);
        }

        // Comes before the dry run test, because a dry run has taken the same holds and must give
        // them back too.
        vln_http_limit_req_unlock(limits, n);

        if (lrcf->dry_run) {
            r->main->limit_req_status = VLN_HTTP_LIMIT_REQ_REJECTED_DRY_RUN;
            return VLN_DECLINED;
        }

        r->main->limit_req_status = VLN_HTTP_LIMIT_REQ_REJECTED;

        return (vln_int_t) lrcf->status_code;
    }

    /* VLN_AGAIN: the last limit had no usable key and decides nothing */
    if (rc == VLN_AGAIN) {
        excess = 0;
        limit = NULL;
    }

    // After VLN_OK n is the index of the last limit, which is charged already; after VLN_AGAIN it
    // is the number of limits. In both cases 0 to n - 1 covers what is still held. A nonzero delay
    // means that limit has been set, so the message below can use it.
    delay = vln_http_limit_req_account(limits, n, &excess, &limit);

    if (delay == 0) {
        r->main->limit_req_status = VLN_HTTP_LIMIT_REQ_PASSED;
        return VLN_DECLINED;
    }

    vln_log_error(lrcf->delay_log_level, r->connection->log, 0,
                  "delaying request%s, excess: %ui.%03ui, by zone \"%V\"",
                  lrcf->dry_run ? ", dry run" : "",
                  (vln_uint_t) excess / 1000, (vln_uint_t) excess % 1000,
                  &limit->shm_zone->shm.name);

    // A dry run leaves out just the wait: the buckets have been charged by now, as in a live run.
    if (lrcf->dry_run) {
        r->main->limit_req_status = VLN_HTTP_LIMIT_REQ_DELAYED_DRY_RUN;
        return VLN_DECLINED;
    }

    return vln_http_limit_req_hold(r, delay);
}


static void
vln_http_limit_req_delay(vln_http_request_t *r)
{
    vln_event_t  *wev;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "limit_req delay");

    wev = r->connection->write;

    if (wev->delayed) {
        /* woken by something else: the timer is still to come */
        if (vln_handle_write_event(wev, 0) != VLN_OK) {
            vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        }

        return;
    }

    if (vln_handle_read_event(r->connection->read, 0) != VLN_OK) {
        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // vln_http_test_reading served the wait alone. Reading is now blocked until a later step asks
    // for it, and write events drive the phases again, starting with the direct call below.
    r->read_event_handler = vln_http_block_reading;
    r->write_event_handler = vln_http_core_run_phases;

    vln_http_core_run_phases(r);
}


static vln_int_t
vln_http_limit_req_init_zone(vln_shm_zone_t *shm_zone, void *data)
{
    size_t                     len;
    vln_http_limit_req_ctx_t  *octx = (vln_http_limit_req_ctx_t *) data;
    vln_http_limit_req_ctx_t  *ctx;

    ctx = (vln_http_limit_req_ctx_t *) shm_zone->data;

    // octx is the zone's context from the previous configuration. Its tree stays in use, so the
    // buckets outlive a reload. That requires the same key, because nodes are found by the hash
    // and bytes of the key's value. The rate is not taken over: the one in ctx, from the new
    // configuration, applies from now on.
    if (octx) {
        if (vln_http_limit_same_key(shm_zone, &ctx->key, &octx->key,
                                    "limit_req")
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        ctx->sh = octx->sh;
        ctx->shpool = octx->shpool;

        return VLN_OK;
    }

    ctx->shpool = (vln_slab_pool_t *) shm_zone->shm.addr;

    // The segment has been laid out already, so its root is picked up from the pool; a fresh one
    // would cut off the existing buckets.
    if (shm_zone->shm.exists) {
        ctx->sh = (vln_http_limit_req_shctx_t *) ctx->shpool->data;
        return VLN_OK;
    }

    ctx->sh = vln_http_limit_req_init_shctx(ctx->shpool);
    if (ctx->sh == NULL) {
        return VLN_ERROR;
    }

    // sizeof counts the terminating null, which %Z writes below. For a zone named "one" this is 22
    // + 3 = 25 bytes.
    len = sizeof(" in limit_req zone \"\"") + shm_zone->shm.name.len;

    ctx->shpool->log_ctx = (u_char *) vln_slab_alloc(ctx->shpool, len);
    if (ctx->shpool->log_ctx == NULL) {
        return VLN_ERROR;
    }

    vln_sprintf(ctx->shpool->log_ctx, " in limit_req zone \"%V\"%Z",
                &shm_zone->shm.name);

    /* a full zone is this module's to report */
    ctx->shpool->log_nomem = 0;

    return VLN_OK;
}


static vln_int_t
vln_http_limit_req_status_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_uint_t  status;

    (void) data;

    status = r->main->limit_req_status;

    // No decision yet, or no limit had a usable key. The status can change from unset to set
    // within one request, which is why the value is marked as not cacheable below.
    if (status == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    vln_http_variable_set(v, vln_http_limit_req_status[status - 1].data,
                          vln_http_limit_req_status[status - 1].len);
    v->no_cacheable = 1;

    return VLN_OK;
}


static void *
vln_http_limit_req_create_conf(vln_conf_t *cf)
{
    vln_http_limit_req_conf_t  *conf;

    conf = (vln_http_limit_req_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_limit_req_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // vln_pcalloc leaves limits.elts null, the mark of a level without limit_req. These three need
    // unset marks instead, so that the merge can tell a missing directive from a value; 0 is a
    // real setting of dry_run.
    conf->limit_log_level = VLN_CONF_UNSET_UINT;
    conf->status_code = VLN_CONF_UNSET_UINT;
    conf->dry_run = VLN_CONF_UNSET;

    return conf;
}


static char *
vln_http_limit_req_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_limit_req_conf_t  *prev = (vln_http_limit_req_conf_t *) parent;
    vln_http_limit_req_conf_t  *conf = (vln_http_limit_req_conf_t *) child;

    (void) cf;

    // Limits are inherited as a whole or not at all: a single limit_req in a location hides those
    // of the outer level. The copied array header shares the parent's elements.
    if (conf->limits.elts == NULL) {
        conf->limits = prev->limits;
    }

    vln_conf_merge_uint_value(conf->limit_log_level, prev->limit_log_level,
                              VLN_LOG_ERR);

    // Delays are logged one step milder than refusals, a larger number being less severe: error
    // gives warn, warn gives notice. info is the mildest name the directive accepts and stays as
    // it is. This must follow the merge of limit_log_level, or the unset mark would be used.
    conf->delay_log_level = (conf->limit_log_level == VLN_LOG_INFO)
                            ? VLN_LOG_INFO : conf->limit_log_level + 1;

    vln_conf_merge_uint_value(conf->status_code, prev->status_code,
                              VLN_HTTP_SERVICE_UNAVAILABLE);
    vln_conf_merge_value(conf->dry_run, prev->dry_run, 0);

    return VLN_CONF_OK;
}


/*
 * A count of requests in text as milli-requests: a positive decimal
 * whose milli-requests, times 1000 once more, still fit 63 bits, so no
 * product of the arithmetic overflows.  The value, or -1.
 */
static vln_int_t
vln_http_limit_req_milli(u_char *text, size_t len, vln_int_t scale)
{
    vln_int_t  n;

    n = vln_atoi(text, len);

    // The upper bound keeps the multiplication below from overflowing. Values under 1 are refused,
    // so burst=0 is an error, while leaving burst out gives 0.
    if (n <= 0 || n > INT64_MAX / 1000) {
        return -1;
    }

    // scale is the number of seconds the count is for. 30r/m comes in as 30 with scale 60 and
    // gives 30 * 1000 / 60 = 500 milli-requests a second; the division rounds down, so 1r/m
    // becomes 16.
    n = n * 1000 / scale;

    if (n == 0 || n > VLN_HTTP_LIMIT_REQ_MAX) {
        return -1;
    }

    return n;
}


static char *
vln_http_limit_req_zone(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    u_char                    *p;
    size_t                     len;
    ssize_t                    size;
    vln_str_t                 *value, name, s;
    vln_int_t                  rate, scale;
    vln_uint_t                 i;
    vln_shm_zone_t            *shm_zone;
    vln_http_limit_req_ctx_t  *ctx;

    (void) conf;

    value = (vln_str_t *) cf->args->elts;

    // This context lives in the configuration's pool and becomes the zone's data; the shared tree
    // is reached through its sh pointer once the zone is initialized.
    ctx = (vln_http_limit_req_ctx_t *)
              vln_pcalloc(cf->pool, sizeof(vln_http_limit_req_ctx_t));
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    if (vln_http_limit_compile_key(cf, &ctx->key) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    size = 0;
    rate = 1000;
    scale = 1;
    name.len = 0;
    name.data = NULL;

    for (i = 2; i < cf->args->nelts; i++) {

        if (vln_strncmp(value[i].data, "zone=", 5) == 0) {
            s.data = value[i].data + 5;
            s.len = value[i].len - 5;

            if (vln_http_limit_parse_zone(cf, &s, &name, &size) != VLN_OK) {
                return VLN_CONF_ERROR;
            }

            continue;
        }

        if (vln_strncmp(value[i].data, "rate=", 5) == 0) {
            len = value[i].len;
            p = value[i].data + len - 3;

            // At least one byte must stand between "rate=" and the suffix, so "rate=r/s" keeps its
            // suffix and fails as a number. "rate=5r/m" has length 9, which is cut to 6; the one
            // digit left gives 5 * 1000 / 60 = 83. A number without a suffix counts per second.
            if (len > 5 + 3 && vln_strncmp(p, "r/s", 3) == 0) {
                scale = 1;
                len -= 3;

            } else if (len > 5 + 3 && vln_strncmp(p, "r/m", 3) == 0) {
                scale = 60;
                len -= 3;
            }

            rate = vln_http_limit_req_milli(value[i].data + 5, len - 5, scale);

            if (rate == -1) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "invalid rate \"%V\"", &value[i]);
                return VLN_CONF_ERROR;
            }

            continue;
        }

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[i]);
        return VLN_CONF_ERROR;
    }

    if (name.len == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"%V\" must have \"zone\" parameter",
                           &cmd->name);
        return VLN_CONF_ERROR;
    }

    ctx->rate = rate;

    shm_zone = vln_http_limit_add_zone(cf, &name, size,
                                       &vln_http_limit_req_module);
    if (shm_zone == NULL) {
        return VLN_CONF_ERROR;
    }

    // The init handler finds ctx, with its key and rate, through data, so both fields have to be
    // set together.
    shm_zone->init = vln_http_limit_req_init_zone;
    shm_zone->data = ctx;

    return VLN_CONF_OK;
}


static char *
vln_http_limit_req(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t                    burst, delay;
    vln_str_t                   *value, s;
    vln_uint_t                   i;
    vln_shm_zone_t              *shm_zone;
    vln_http_limit_req_conf_t   *lrcf;
    vln_http_limit_req_limit_t  *limit, *limits;

    lrcf = (vln_http_limit_req_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    shm_zone = NULL;
    burst = 0;
    delay = 0;

    for (i = 1; i < cf->args->nelts; i++) {

        if (vln_strncmp(value[i].data, "zone=", 5) == 0) {
            s.len = value[i].len - 5;
            s.data = value[i].data + 5;

            // Size 0, because the size is given by limit_req_zone. That directive also sets the
            // zone's data, which is not read here but when a request is checked.
            shm_zone = vln_shared_memory_add(cf, &s, 0,
                                             &vln_http_limit_req_module);
            if (shm_zone == NULL) {
                return VLN_CONF_ERROR;
            }

            continue;
        }

        if (vln_strncmp(value[i].data, "burst=", 6) == 0) {
            burst = vln_http_limit_req_milli(value[i].data + 6,
                                             value[i].len - 6, 1);
            if (burst == -1) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "invalid burst value \"%V\"", &value[i]);
                return VLN_CONF_ERROR;
            }

            continue;
        }

        if (vln_strncmp(value[i].data, "delay=", 6) == 0) {
            delay = vln_http_limit_req_milli(value[i].data + 6,
                                             value[i].len - 6, 1);
            if (delay == -1) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "invalid delay value \"%V\"", &value[i]);
                return VLN_CONF_ERROR;
            }

            continue;
        }

        // The length test keeps longer words that begin with "nodelay" from matching. With this
        // delay the computed wait is 0, while burst still refuses.
        if (value[i].len == 7 && vln_strncmp(value[i].data, "nodelay", 7) == 0)
        {
            delay = VLN_HTTP_LIMIT_REQ_NODELAY;
            continue;
        }

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid parameter \"%V\"", &value[i]);
        return VLN_CONF_ERROR;
    }

    if (shm_zone == NULL) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"%V\" must have \"zone\" parameter",
                           &cmd->name);
        return VLN_CONF_ERROR;
    }

    // Null at the first limit_req of a level. nelts is 0 after vln_array_init then, so the search
    // below does not touch this null pointer.
    limits = (vln_http_limit_req_limit_t *) lrcf->limits.elts;

    if (limits == NULL) {
        if (vln_array_init(&lrcf->limits, cf->pool, 1,
                           sizeof(vln_http_limit_req_limit_t))
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }
    }

    // A zone may appear once per level: its context has a single node field, so a second hold in
    // the same request would overwrite the first, which could then be neither accounted nor
    // released.
    for (i = 0; i < lrcf->limits.nelts; i++) {
        if (shm_zone == limits[i].shm_zone) {
            return (char *) "is duplicate";
        }
    }

    limit = (vln_http_limit_req_limit_t *) vln_array_push(&lrcf->limits);
    if (limit == NULL) {
        return VLN_CONF_ERROR;
    }

    limit->shm_zone = shm_zone;
    limit->burst = burst;
    limit->delay = delay;

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_limit_req_add_variables(vln_conf_t *cf)
{
    vln_str_t             name = vln_string("limit_req_status");
    vln_http_variable_t  *var;

    // Done before the configuration is parsed, so that directives using the name find it.
    var = vln_http_add_variable(cf, &name, VLN_HTTP_VAR_NOCACHEABLE);
    if (var == NULL) {
        return VLN_ERROR;
    }

    var->get_handler = vln_http_limit_req_status_variable;

    return VLN_OK;
}


static vln_int_t
vln_http_limit_req_init(vln_conf_t *cf)
{
    vln_http_handler_t         *h;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    // The handler is installed for the whole server; where no limit_req applies, its loop has
    // nothing to do and it declines.
    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_PREACCESS_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_http_limit_req_handler;

    return VLN_OK;
}
