/*
 * The connection cache of explicit upstream groups: the directives, the
 * wrapper of the group's balancer (get, free and the forwarded hooks),
 * the queues, and the handlers of an idle cached connection.
 */
#include "vln_http_upstream_keepalive.h"
#include "vln_http_upstream_internal.h"
#include "vln_process_cycle.h"
#include "velno.h"


// Keeps upstream connections open between requests by wrapping the group's balancer. For each
// request the init hook lets the balancer set itself up, saves its hooks and puts its own in their
// place. Get lets the balancer choose the peer first and then looks for an idle connection that
// fits it; free stores a connection that is still good before passing the call on. Items move
// between two queues of a group, free and cache, and their number is fixed at configuration time.
// While a connection is idle its data points to its item, and its read handler closes it when the
// peer closes or sends something or the timeout passes.
typedef struct {
    vln_http_upstream_keepalive_srv_conf_t  *conf;

    vln_http_request_t              *request;
    vln_http_upstream_t             *upstream;

    // The wrapped balancer's own record, passed to its hooks in place of this one.
    void                            *data;

    vln_event_get_peer_pt            original_get_peer;
    vln_event_free_peer_pt           original_free_peer;
    vln_event_notify_peer_pt         original_notify;

    vln_event_set_peer_session_pt    original_set_session;
    vln_event_save_peer_session_pt   original_save_session;

    /* what the request's TLS connections are made for (get fills it) */
    vln_http_upstream_keepalive_tls_t  tls;
    // Zero from the allocation until get has worked out the TLS key, so a connection freed before
    // that is not stored.
    vln_uint_t                       tls_cacheable;
} vln_http_upstream_keepalive_peer_data_t;


static vln_int_t vln_http_upstream_init_keepalive_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us);
static vln_int_t vln_http_upstream_get_keepalive_peer(
    vln_peer_connection_t *pc, void *data);
static void vln_http_upstream_free_keepalive_peer(vln_peer_connection_t *pc,
    void *data, vln_uint_t state);
static void vln_http_upstream_keepalive_dummy_handler(vln_event_t *ev);
static void vln_http_upstream_keepalive_close_handler(vln_event_t *ev);
static void vln_http_upstream_keepalive_close(vln_connection_t *c);
static void *vln_http_upstream_keepalive_create_conf(vln_conf_t *cf);
static char *vln_http_upstream_keepalive_init_main_conf(vln_conf_t *cf,
    void *conf);
static char *vln_http_upstream_keepalive(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// The first directive needs a handler of its own for its optional second parameter; the other
// three are written straight to their fields by the generic setters.
static vln_command_t  vln_http_upstream_keepalive_commands[] = {

    { vln_string("keepalive"),
      VLN_HTTP_UPS_CONF|VLN_CONF_TAKE12,
      vln_http_upstream_keepalive,
      VLN_HTTP_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("keepalive_time"),
      VLN_HTTP_UPS_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_upstream_keepalive_srv_conf_t, time),
      NULL },

    { vln_string("keepalive_timeout"),
      VLN_HTTP_UPS_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_upstream_keepalive_srv_conf_t, timeout),
      NULL },

    { vln_string("keepalive_requests"),
      VLN_HTTP_UPS_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_upstream_keepalive_srv_conf_t, requests),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_upstream_keepalive_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    vln_http_upstream_keepalive_init_main_conf, /* init main configuration */
    vln_http_upstream_keepalive_create_conf, /* create server configuration */
    NULL,                                  /* merge server configuration */
    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_upstream_keepalive_module = {
    VLN_MODULE_V1,
    &vln_http_upstream_keepalive_module_ctx, /* module context */
    vln_http_upstream_keepalive_commands,  /* module directives */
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


/* Every explicit group gets the cache unless `keepalive 0`; the items
 * are made here, after every group's balancer was set up. */
static vln_int_t
vln_http_upstream_keepalive_init_group(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us)
{
    vln_uint_t                                i;
    vln_http_upstream_keepalive_cache_t      *cached;
    vln_http_upstream_keepalive_srv_conf_t   *kcf;

    kcf = (vln_http_upstream_keepalive_srv_conf_t *)
              us->srv_conf[vln_http_upstream_keepalive_module.ctx_index];

    // `keepalive 0` leaves the balancer's hook in place, so such a group never reaches the
    // wrapper.
    if (kcf->max_cached == 0) {
        return VLN_OK;
    }

    // Defaults for settings not given: one hour of total connection age, one minute idle and 1000
    // requests.
    vln_conf_init_msec_value(kcf->time, 3600000);
    vln_conf_init_msec_value(kcf->timeout, 60000);
    vln_conf_init_uint_value(kcf->requests, 1000);

    // With no `keepalive` directive the group still caches up to 32 connections, but as local: a
    // connection then goes back only to the upstream configuration that stored it.
    if (kcf->max_cached == VLN_CONF_UNSET_UINT) {
        kcf->local = 1;
        kcf->max_cached = 32;
    }

    // The balancer's hook is saved before it is replaced; the wrapper calls it through init_peer
    // for each request.
    kcf->init_peer = us->peer.init;
    us->peer.init = vln_http_upstream_init_keepalive_peer;

    // One zeroed block holds the items for the life of the configuration; they are never freed one
    // by one, only moved between the queues.
    cached = (vln_http_upstream_keepalive_cache_t *)
                 vln_pcalloc(cf->pool,
                             sizeof(vln_http_upstream_keepalive_cache_t)
                             * kcf->max_cached);
    if (cached == NULL) {
        return VLN_ERROR;
    }

    vln_queue_init(&kcf->cache);
    vln_queue_init(&kcf->free);

    for (i = 0; i < kcf->max_cached; i++) {
        vln_queue_insert_head(&kcf->free, &cached[i].queue);
        // The back pointer lets the close handler, which gets just a connection, find the queues
        // its item belongs to.
        cached[i].conf = kcf;
    }

    return VLN_OK;
}


static char *
vln_http_upstream_keepalive_init_main_conf(vln_conf_t *cf, void *conf)
{
    vln_uint_t                      i;
    vln_http_upstream_srv_conf_t  **uscfp;
    vln_http_upstream_main_conf_t  *umcf;

    (void) conf;

    umcf = (vln_http_upstream_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_upstream_module);

    uscfp = (vln_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (i = 0; i < umcf->upstreams.nelts; i++) {

        /* implicit groups of pass directives have no block records */
        if (uscfp[i]->srv_conf == NULL) {
            continue;
        }

        if (vln_http_upstream_keepalive_init_group(cf, uscfp[i]) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_upstream_keepalive_set_session(vln_peer_connection_t *pc, void *data)
{
    vln_http_upstream_keepalive_peer_data_t  *kp;

    kp = (vln_http_upstream_keepalive_peer_data_t *) data;

    // Like the other forwarding hooks, passes kp->data, since the wrapped balancer would misread
    // the wrapper's record as its own.
    return kp->original_set_session(pc, kp->data);
}


static void
vln_http_upstream_keepalive_save_session(vln_peer_connection_t *pc,
    void *data)
{
    vln_http_upstream_keepalive_peer_data_t  *kp;

    kp = (vln_http_upstream_keepalive_peer_data_t *) data;

    kp->original_save_session(pc, kp->data);
}


static void
vln_http_upstream_keepalive_notify(vln_peer_connection_t *pc, void *data,
    vln_uint_t type)
{
    vln_http_upstream_keepalive_peer_data_t  *kp;

    kp = (vln_http_upstream_keepalive_peer_data_t *) data;

    kp->original_notify(pc, kp->data, type);
}


static vln_int_t
vln_http_upstream_init_keepalive_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us)
{
    vln_peer_connection_t                    *pc;
    vln_http_upstream_keepalive_peer_data_t  *kp;
    vln_http_upstream_keepalive_srv_conf_t   *kcf;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->upstream->peer.log, 0,
                  "init keepalive peer");

    kcf = (vln_http_upstream_keepalive_srv_conf_t *)
              us->srv_conf[vln_http_upstream_keepalive_module.ctx_index];

    kp = (vln_http_upstream_keepalive_peer_data_t *)
             vln_pcalloc(r->pool,
                         sizeof(vln_http_upstream_keepalive_peer_data_t));
    if (kp == NULL) {
        return VLN_ERROR;
    }

    // Runs first because it fills in the peer's data and hooks, which are saved below. Saving them
    // earlier would keep stale values, and installing the wrapper earlier would let the balancer
    // overwrite it.
    if (kcf->init_peer(r, us) != VLN_OK) {
        return VLN_ERROR;
    }

    pc = &r->upstream->peer;

    kp->conf = kcf;
    kp->request = r;
    kp->upstream = r->upstream;
    kp->data = pc->data;
    kp->original_get_peer = pc->get;
    kp->original_free_peer = pc->free;
    kp->original_set_session = pc->set_session;
    kp->original_save_session = pc->save_session;

    pc->data = kp;
    pc->get = vln_http_upstream_get_keepalive_peer;
    pc->free = vln_http_upstream_free_keepalive_peer;
    pc->set_session = vln_http_upstream_keepalive_set_session;
    pc->save_session = vln_http_upstream_keepalive_save_session;

    // This hook is optional, so it is wrapped just when the balancer has one; the null is
    // otherwise left for callers to see.
    if (pc->notify) {
        kp->original_notify = pc->notify;
        pc->notify = vln_http_upstream_keepalive_notify;
    }

    return VLN_OK;
}


/*
 * What the request's TLS connections are made for: the TLS settings,
 * whether the certificate is checked and SNI sent, the checked name.
 * A connection whose client certificate is chosen per request, or
 * whose name is too long to keep, is not cached.  VLN_OK or VLN_ERROR.
 */
static vln_int_t
vln_http_upstream_keepalive_tls_key(vln_http_request_t *r,
    vln_http_upstream_keepalive_peer_data_t *kp)
{
    vln_str_t                  name;
    vln_http_upstream_t       *u;
    vln_http_upstream_conf_t  *conf;

    u = kp->upstream;
    conf = u->conf;

    // The key is worked out anew at each attempt. A request without TLS keeps the zeroed key,
    // whose null ssl matches plain connections.
    vln_memzero(&kp->tls, sizeof(vln_http_upstream_keepalive_tls_t));
    kp->tls_cacheable = 1;

    if (!u->ssl) {
        return VLN_OK;
    }

    kp->tls.ssl = conf->ssl;
    kp->tls.verified = conf->ssl_verify ? 1 : 0;
    kp->tls.server_name = conf->ssl_server_name ? 1 : 0;

    if (vln_http_upstream_ssl_peer_name(r, u, &name) != VLN_OK) {
        return VLN_ERROR;
    }

    // The name must fit the fixed array in the key. A certificate counts as chosen per request
    // when it is set and not empty, and it or its key has to be evaluated (lengths is set).
    if (name.len > VLN_HTTP_UPSTREAM_KEEPALIVE_NAME_LEN
        || (conf->ssl_certificate
            && conf->ssl_certificate->value.len
            && (conf->ssl_certificate->lengths
                || conf->ssl_certificate_key->lengths)))
    {
        kp->tls_cacheable = 0;
        kp->tls.name_len = 0;
        return VLN_OK;
    }

    kp->tls.name_len = name.len;
    // The copy has no terminating zero, so name_len must go with it in comparisons.
    vln_memcpy(kp->tls.name, name.data, name.len);

    return VLN_OK;
}


static vln_uint_t
vln_http_upstream_keepalive_tls_matches(
    vln_http_upstream_keepalive_tls_t *have,
    vln_http_upstream_keepalive_tls_t *want)
{
    // Settings are compared by pointer, so two locations with equal but separate TLS settings do
    // not share connections. It also keeps plain and TLS connections apart, as plain ones have
    // null here.
    if (have->ssl != want->ssl) {
        return 0;
    }

    if (want->ssl == NULL) {
        return 1;
    }

    /* an unchecked connection never serves a request that checks */
    return (have->verified || !want->verified)
           && (have->server_name || !want->server_name)
           && have->name_len == want->name_len
           && vln_memcmp(have->name, want->name, want->name_len) == 0;
}


// Searches from the most recently stored connection and returns the first that fits, or null. The
// item goes back to the free queue at once, so the caller owns the connection; it must still reset
// the handlers' state and stop the idle timer, as get does.
vln_connection_t *
vln_http_upstream_keepalive_find(vln_http_upstream_keepalive_srv_conf_t *conf,
    void *owner, vln_buf_tag_t tag, vln_http_upstream_keepalive_tls_t *tls,
    struct sockaddr *sa, socklen_t socklen)
{
    vln_queue_t                          *q;
    vln_http_upstream_keepalive_cache_t  *item;

    for (q = vln_queue_head(&conf->cache);
         q != vln_queue_sentinel(&conf->cache);
         q = vln_queue_next(q))
    {
        item = vln_queue_data(q, vln_http_upstream_keepalive_cache_t, queue);

        // The owner is the upstream configuration that stored the connection; without local, other
        // configurations using the group may take it too.
        if (conf->local && item->owner != owner) {
            continue;
        }

        // The tag keeps users of different kinds apart, the address must be equal in both length
        // and bytes, and the TLS key must allow the reuse.
        if (item->tag != tag
            || vln_memn2cmp((u_char *) &item->sockaddr, (u_char *) sa,
                            item->socklen, socklen)
               != 0
            || !vln_http_upstream_keepalive_tls_matches(&item->tls, tls))
        {
            continue;
        }

        vln_queue_remove(q);
        vln_queue_insert_head(&conf->free, q);

        return item->connection;
    }

    return NULL;
}


// Returns an item already at the head of the cache queue with no connection in it, so the caller
// must fill it before anything searches the queue. When no item is free, the one at the tail is
// reused, which has been idle longest, and its old connection is handed out in evicted for the
// caller to close. With two items, storing A, B and then C evicts A and leaves C, B. Needs at
// least one item, which holds because groups with a size of 0 are not wrapped.
vln_http_upstream_keepalive_cache_t *
vln_http_upstream_keepalive_take(vln_http_upstream_keepalive_srv_conf_t *conf,
    vln_connection_t **evicted)
{
    vln_queue_t                          *q;
    vln_http_upstream_keepalive_cache_t  *item;

    *evicted = NULL;

    if (vln_queue_empty(&conf->free)) {
        q = vln_queue_last(&conf->cache);
        item = vln_queue_data(q, vln_http_upstream_keepalive_cache_t, queue);
        *evicted = item->connection;

    } else {
        q = vln_queue_head(&conf->free);
        item = vln_queue_data(q, vln_http_upstream_keepalive_cache_t, queue);
    }

    vln_queue_remove(q);
    vln_queue_insert_head(&conf->cache, q);

    item->connection = NULL;

    return item;
}


// Returns an item to the free queue without touching its connection, which the caller has to close
// itself.
void
vln_http_upstream_keepalive_drop(vln_http_upstream_keepalive_cache_t *item)
{
    item->connection = NULL;

    vln_queue_remove(&item->queue);
    vln_queue_insert_head(&item->conf->free, &item->queue);
}


// Decides from the connection, the limits and the request whether the connection may serve again;
// the caller adds the checks that concern TLS and the address.
vln_uint_t
vln_http_upstream_keepalive_reusable(
    vln_http_upstream_keepalive_srv_conf_t *conf, vln_http_upstream_t *u,
    vln_peer_connection_t *pc, vln_uint_t state)
{
    vln_connection_t  *c;

    c = pc->connection;

    // A failed peer or an attempt that never got a connection ends here; the tests below, and
    // those of the caller, rely on c not being null.
    if ((state & VLN_PEER_FAILED) || c == NULL) {
        return 0;
    }

    if (c->read->eof || c->read->error || c->read->timedout
        || c->write->error || c->write->timedout)
    {
        return 0;
    }

    // A connection that has served the full number is not stored: with a limit of 1000 it is
    // closed once its count is 1000. The age runs from the connection's start, not from its last
    // use, so a busy connection is also replaced in time.
    if (c->requests >= conf->requests
        || vln_current_msec - c->start_time > conf->time)
    {
        return 0;
    }

    // With part of the request body unsent, the peer would take the next request's bytes as the
    // rest of this one.
    if (!u->keepalive || !u->request_body_sent) {
        return 0;
    }

    // A worker on its way out stores nothing, as idle connections would have to be closed again.
    return !vln_terminate && !vln_exiting;
}


static vln_int_t
vln_http_upstream_get_keepalive_peer(vln_peer_connection_t *pc, void *data)
{
    vln_int_t                                 rc;
    vln_connection_t                         *c;
    vln_http_upstream_t                      *u;
    vln_http_upstream_keepalive_peer_data_t  *kp;

    kp = (vln_http_upstream_keepalive_peer_data_t *) data;
    u = kp->upstream;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0, "get keepalive peer");

    /* each attempt starts on a connection of its own until found here */
    pc->cached = 0;

    // The balancer comes first because the search needs the address it chooses. Any result but
    // VLN_OK is passed on as it is, without a look into the cache.
    rc = kp->original_get_peer(pc, kp->data);

    if (rc != VLN_OK) {
        return rc;
    }

    if (vln_http_upstream_keepalive_tls_key(kp->request, kp) != VLN_OK) {
        return VLN_ERROR;
    }

    c = vln_http_upstream_keepalive_find(kp->conf, u->conf, u->output.tag,
                                         &kp->tls, pc->sockaddr, pc->socklen);
    // VLN_OK with no connection set tells the caller to connect to the chosen address.
    if (c == NULL) {
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "get keepalive peer: using connection %p", c);

    // Undoes what storing did: the connection is no longer idle, its data no longer points to the
    // item, and its logs are those of the current request. The byte count starts again for this
    // request.
    c->idle = 0;
    c->sent = 0;
    c->data = NULL;
    c->log = pc->log;
    c->read->log = pc->log;
    c->write->log = pc->log;
    c->pool->log = pc->log;

    // The timer still running is the idle timeout; left armed, it would go off in the middle of
    // the request.
    if (c->read->timer_set) {
        vln_event_timer_disarm(c->read);
    }

    pc->connection = c;
    pc->cached = 1;

    // Unlike VLN_OK, this says that the connection is already open and no connect is needed.
    return VLN_DONE;
}


static void
vln_http_upstream_free_keepalive_peer(vln_peer_connection_t *pc, void *data,
    vln_uint_t state)
{
    vln_connection_t                         *c, *evicted;
    vln_http_upstream_t                      *u;
    vln_http_upstream_keepalive_cache_t      *item;
    vln_http_upstream_keepalive_peer_data_t  *kp;

    kp = (vln_http_upstream_keepalive_peer_data_t *) data;
    u = kp->upstream;
    c = pc->connection;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0, "free keepalive peer");

    // The order matters: the first test rules out a null connection before c is used. The size
    // test guards the copy into the item's address below, and the ssl test refuses a connection
    // whose state differs from its key, such as a plain one where TLS was wanted. The read event
    // has to be active, or the peer's close would go unnoticed while idle.
    if (!vln_http_upstream_keepalive_reusable(kp->conf, u, pc, state)
        || !kp->tls_cacheable
        || pc->socklen > (socklen_t) sizeof(vln_sockaddr_t)
        || (c->ssl == NULL) != (kp->tls.ssl == NULL)
        || vln_handle_read_event(c->read, 0) != VLN_OK)
    {
        goto invalid;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "free keepalive peer: saving connection %p", c);

    item = vln_http_upstream_keepalive_take(kp->conf, &evicted);

    // The item was already taken over by the call above, so just the old connection has to be
    // closed here, not its item.
    if (evicted) {
        vln_http_upstream_keepalive_close(evicted);
    }

    item->connection = c;
    item->owner = u->conf;
    item->tag = u->output.tag;
    // The whole key is copied, as the request's record goes away with the request's pool.
    item->tls = kp->tls;

    // From here the cache owns the connection; left set, the request's side could still use or
    // close it.
    pc->connection = NULL;

    // The read timer now measures idle time, and a write timer left from the request must not fire
    // on a connection nobody writes to.
    c->read->delayed = 0;
    vln_event_timer_arm(c->read, kp->conf->timeout);

    if (c->write->timer_set) {
        vln_event_timer_disarm(c->write);
    }

    c->write->handler = vln_http_upstream_keepalive_dummy_handler;
    c->read->handler = vln_http_upstream_keepalive_close_handler;

    c->data = item;
    c->idle = 1;
    // The connection outlives the request, so no log of the request may stay behind in it; the
    // cycle's log lasts.
    c->log = vln_cycle->log;
    c->read->log = vln_cycle->log;
    c->write->log = vln_cycle->log;
    c->pool->log = vln_cycle->log;

    item->socklen = pc->socklen;
    vln_memcpy(&item->sockaddr, pc->sockaddr, pc->socklen);

    // Something may have arrived before the handlers were switched, and no new event need come for
    // it. The handler looks at once and closes the connection unless there is nothing to read
    // after all. It needs c->data and the item filled in, hence its place at the end.
    if (c->read->ready) {
        vln_http_upstream_keepalive_close_handler(c->read);
    }

// Stored connections come through here too: the balancer must account for the end of each attempt
// whatever became of the connection.
invalid:

    kp->original_free_peer(pc, kp->data, state);
}


static void
vln_http_upstream_keepalive_dummy_handler(vln_event_t *ev)
{
    (void) ev;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, ev->log, 0,
                  "keepalive dummy handler");
}


/* An idle cached connection became readable, timed out or is asked to
 * close: only "nothing to read yet" keeps it. */
static void
vln_http_upstream_keepalive_close_handler(vln_event_t *ev)
{
    int                                   n;
    char                                  buf[1];
    vln_connection_t                     *c;
    vln_http_upstream_keepalive_cache_t  *item;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, ev->log, 0, "keepalive close handler");

    c = (vln_connection_t *) ev->data;

    if (!c->close && !ev->timedout) {

        // MSG_PEEK leaves the byte in the socket. A result of 0 means the peer closed, and 1 means
        // data that no request asked for, which would be mistaken for the next response; both lead
        // to closing. Only WSAEWOULDBLOCK shows a quiet, open connection, and it is kept if the
        // read event can be set again.
        n = win32::recv(c->fd, buf, 1, MSG_PEEK);

        if (n == -1 && vln_socket_errno == win32::WSAEWOULDBLOCK) {
            ev->ready = 0;

            if (vln_handle_read_event(c->read, 0) == VLN_OK) {
                return;
            }
        }
    }

    // Read before the close, since c must not be used after it.
    item = (vln_http_upstream_keepalive_cache_t *) c->data;

    vln_http_upstream_keepalive_close(c);
    vln_http_upstream_keepalive_drop(item);
}


static void
vln_http_upstream_keepalive_close(vln_connection_t *c)
{
    // No close-notify is sent or waited for, so closing an idle connection does not normally hold
    // things up. If the shutdown still has to wait, this function is set as the handler and runs
    // again to finish the job.
    if (c->ssl) {
        c->ssl->no_wait_shutdown = 1;
        c->ssl->no_send_shutdown = 1;

        if (vln_ssl_shutdown(c) == VLN_AGAIN) {
            c->ssl->handler = vln_http_upstream_keepalive_close;
            return;
        }
    }

    // The connection's own pool goes first, while c still holds the pointer to it.
    vln_destroy_pool(c->pool);
    vln_close_connection(c);
}


static void *
vln_http_upstream_keepalive_create_conf(vln_conf_t *cf)
{
    vln_http_upstream_keepalive_srv_conf_t  *conf;

    conf = (vln_http_upstream_keepalive_srv_conf_t *)
               vln_pcalloc(cf->pool,
                           sizeof(vln_http_upstream_keepalive_srv_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // Unset marks tell a missing directive from an explicit 0, which for the size turns the cache
    // off. The zeroed local means shared unless the directive or the default changes it.
    conf->max_cached = VLN_CONF_UNSET_UINT;
    conf->requests = VLN_CONF_UNSET_UINT;
    conf->time = VLN_CONF_UNSET_MSEC;
    conf->timeout = VLN_CONF_UNSET_MSEC;

    return conf;
}


static char *
vln_http_upstream_keepalive(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t                                n;
    vln_str_t                               *value;
    vln_http_upstream_keepalive_srv_conf_t  *kcf;

    kcf = (vln_http_upstream_keepalive_srv_conf_t *) conf;

    // A value other than unset means the directive was already given in this block, a 0 included.
    if (kcf->max_cached != VLN_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // Arguments count from 1, as value[0] is the directive's name; VLN_ERROR covers text that is
    // not a number.
    n = vln_atoi(value[1].data, value[1].len);

    if (n == VLN_ERROR) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid value \"%V\" in \"%V\" directive",
                           &value[1], &cmd->name);
        return VLN_CONF_ERROR;
    }

    kcf->max_cached = n;

    // Three elements are the name, the number and one parameter, so `keepalive 16 local` gets here
    // and `keepalive 16` does not.
    if (cf->args->nelts == 3) {
        if (vln_strcmp(value[2].data, "local") != 0) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[2]);
            return VLN_CONF_ERROR;
        }

        kcf->local = 1;
    }

    return VLN_CONF_OK;
}
