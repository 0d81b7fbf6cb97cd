/*
 * `sticky cookie|route|learn`: a client session stays with one server of
 * the group.  Each peer has a session id (its route, or the MD5 hex of
 * its address); a request that carries one asks the balancer for that
 * peer.  The id comes from a cookie this module sets (cookie), from
 * variables the application fills (route), or from a shared table of
 * sessions the upstream servers created (learn).  The module wraps the
 * group's balancer: it must follow the balancer directive.
 */
#include "vln_http_upstream_sticky.h"
#include "vln_process_cycle.h"
#include "velno.h"


// Puts a per-request layer between the upstream code and the group's balancer, so that a session
// id can steer which peer is chosen. While the configuration is built, the directive handler
// replaces the group's init_upstream hook, and that hook in turn replaces peer.init. For a
// request, init_peer replaces the peer callbacks and keeps the originals, with their data pointer,
// in this struct. A wrapper must hand the saved data, not this struct, to the callback it saved.
// The id found in init_peer drives the request made in get_peer, and the chosen_sid the balancer
// reports back feeds the cookie or the session table.
typedef struct {
    // The wrapped balancer's own peer data, as its init left it in u->peer.data; the saved
    // callbacks expect this pointer.
    void                                 *data;
    vln_http_request_t                   *request;
    vln_http_upstream_sticky_srv_conf_t  *conf;
    // Value of the first non-empty lookup variable, pointing at the variable's bytes rather than
    // at a copy. Length 0 means the request carries no id. With a zone it is the key for the
    // session table; without one it is the peer's id itself.
    vln_str_t                             sid;
    /* the id learned for the session key */
    vln_str_t                             learned;
    // Storage behind learned.data, kept in the struct so that the id stays valid while the
    // balancer reads it through pc->requested_sid.
    u_char                                learned_data[VLN_HTTP_STICKY_SID_ROOM];
    // The Set-Cookie header already pushed for this request, or NULL; a later get_peer call
    // rewrites its value instead of adding a second header.
    vln_header_line_t                    *cookie;

    vln_event_get_peer_pt                 get;
    vln_event_free_peer_pt                free;
    vln_event_set_peer_session_pt         set_session;
    vln_event_save_peer_session_pt        save_session;
    // May be NULL: our notify hook is also installed for learning at header time, even when the
    // balancer has none.
    vln_event_notify_peer_pt              notify;
} vln_http_upstream_sticky_peer_data_t;


static char *vln_http_upstream_sticky(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_http_upstream_sticky_create_conf(vln_conf_t *cf);
static vln_int_t vln_http_upstream_sticky_init_process(vln_cycle_t *cycle);
static vln_int_t vln_http_upstream_sticky_init_upstream(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us);
static vln_int_t vln_http_upstream_sticky_init_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us);


// VLN_CONF_2MORE demands at least two arguments, so the handlers may read value[1] (the mode) and
// value[2] without checking nelts.
static vln_command_t  vln_http_upstream_sticky_commands[] = {

    { vln_string("sticky"),
      VLN_HTTP_UPS_CONF|VLN_CONF_2MORE,
      vln_http_upstream_sticky,
      VLN_HTTP_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_upstream_sticky_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_http_upstream_sticky_create_conf,  /* create server configuration */
    NULL,                                  /* merge server configuration */
    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_upstream_sticky_module = {
    VLN_MODULE_V1,
    &vln_http_upstream_sticky_module_ctx,  /* module context */
    vln_http_upstream_sticky_commands,     /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    vln_http_upstream_sticky_init_process, /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// Runs in place of the balancer's init_upstream, which the directive handler saved in
// scf->init_upstream, and hooks the per-request init on top of the one the balancer installs.
static vln_int_t
vln_http_upstream_sticky_init_upstream(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us)
{
    vln_http_upstream_sticky_srv_conf_t  *scf;

    scf = (vln_http_upstream_sticky_srv_conf_t *)
              us->srv_conf[vln_http_upstream_sticky_module.ctx_index];

    // The balancer must go first, because this call is what sets us->peer.init. Were our hook
    // installed before it, the balancer would overwrite the hook, and scf->init would hold a stale
    // pointer.
    if (scf->init_upstream(cf, us) != VLN_OK) {
        return VLN_ERROR;
    }

    scf->init = us->peer.init;
    us->peer.init = vln_http_upstream_sticky_init_peer;

    return VLN_OK;
}


static vln_int_t
vln_http_upstream_sticky_get_peer(vln_peer_connection_t *pc, void *data);
static void vln_http_upstream_sticky_free_peer(vln_peer_connection_t *pc,
    void *data, vln_uint_t state);
static void vln_http_upstream_sticky_notify_peer(vln_peer_connection_t *pc,
    void *data, vln_uint_t type);


// The upstream code passes our struct as data, so the call is only forwarded with the balancer's
// own data put back. The same holds for save_session below.
static vln_int_t
vln_http_upstream_sticky_set_session(vln_peer_connection_t *pc, void *data)
{
    vln_http_upstream_sticky_peer_data_t  *sp;

    sp = (vln_http_upstream_sticky_peer_data_t *) data;

    return sp->set_session(pc, sp->data);
}


static void
vln_http_upstream_sticky_save_session(vln_peer_connection_t *pc, void *data)
{
    vln_http_upstream_sticky_peer_data_t  *sp;

    sp = (vln_http_upstream_sticky_peer_data_t *) data;

    sp->save_session(pc, sp->data);
}


// Lets the balancer prepare the request, wraps the callbacks it set in u->peer, then looks for a
// session id. A request without an id still gets the wrappers, since a cookie may have to be set
// or a session learned.
static vln_int_t
vln_http_upstream_sticky_init_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us)
{
    vln_int_t                              rc, *index;
    vln_uint_t                             i;
    vln_http_upstream_t                   *u;
    vln_http_variable_value_t             *v;
    vln_http_upstream_sticky_srv_conf_t   *scf;
    vln_http_upstream_sticky_peer_data_t  *sp;

    scf = (vln_http_upstream_sticky_srv_conf_t *)
              us->srv_conf[vln_http_upstream_sticky_module.ctx_index];

    sp = (vln_http_upstream_sticky_peer_data_t *)
             vln_pcalloc(r->pool, sizeof(vln_http_upstream_sticky_peer_data_t));
    if (sp == NULL) {
        return VLN_ERROR;
    }

    // The balancer's init fills u->peer, so it has to run before the callbacks are saved below.
    // Its return code is passed on unchanged, and in that case nothing is wrapped.
    rc = scf->init(r, us);
    if (rc != VLN_OK) {
        return rc;
    }

    u = r->upstream;

    sp->data = u->peer.data;
    sp->request = r;
    sp->conf = scf;
    sp->get = u->peer.get;
    sp->free = u->peer.free;
    sp->set_session = u->peer.set_session;
    sp->save_session = u->peer.save_session;

    u->peer.data = sp;
    u->peer.get = vln_http_upstream_sticky_get_peer;
    u->peer.free = vln_http_upstream_sticky_free_peer;
    u->peer.set_session = vln_http_upstream_sticky_set_session;
    u->peer.save_session = vln_http_upstream_sticky_save_session;

    // The notify hook is installed only when someone needs it: the balancer has its own, or
    // learning happens on the header. Otherwise u->peer.notify stays NULL, as the balancer left
    // it.
    if (u->peer.notify || (scf->flags & VLN_HTTP_STICKY_HEADER)) {
        sp->notify = u->peer.notify;
        u->peer.notify = vln_http_upstream_sticky_notify_peer;
    }

    index = (vln_int_t *) scf->lookup->elts;

    // The order of the lookup array is the order of preference. With two variables where the first
    // is empty and the second holds "a", the sid is "a" and the debug line reports variable #2.
    for (i = 0; i < scf->lookup->nelts; i++) {
        v = vln_http_get_flushed_variable(r, index[i]);

        if (v == NULL || v->not_found || v->len == 0) {
            continue;
        }

        sp->sid.data = v->data;
        sp->sid.len = v->len;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "sticky: using \"%V\" found in variable #%ui",
                      &sp->sid, i + 1);
        break;
    }

    return VLN_OK;
}


/* A domain a variable filled must not split the header or add
 * attributes: no control byte, DEL or ';'. */
static vln_uint_t
vln_http_upstream_sticky_safe_value(vln_str_t *v)
{
    size_t  i;

    // Bytes from 0x80 up pass, as do spaces and commas. An empty value passes too, and the caller
    // then simply omits the attribute.
    for (i = 0; i < v->len; i++) {
        if (v->data[i] < 0x20 || v->data[i] == 0x7f || v->data[i] == ';') {
            return 0;
        }
    }

    return 1;
}


// The length is compared first, so only whole words match: "Lax" is accepted in any letter case,
// while "laxer" and the empty string are not. Used both for constants at configuration time and
// for evaluated values at request time.
static vln_uint_t
vln_http_upstream_sticky_samesite_known(vln_str_t *v)
{
    return (v->len == 6
            && vln_strncasecmp(v->data, (u_char *) "strict", 6) == 0)
           || (v->len == 3
               && vln_strncasecmp(v->data, (u_char *) "lax", 3) == 0)
           || (v->len == 4
               && vln_strncasecmp(v->data, (u_char *) "none", 4) == 0);
}


/* The Set-Cookie value for the chosen id. */
static vln_int_t
vln_http_upstream_sticky_cookie(vln_http_upstream_sticky_peer_data_t *sp,
    vln_str_t *sid, vln_str_t *out)
{
    u_char                               *p;
    size_t                                len;
    vln_str_t                             domain, samesite;
    vln_http_request_t                   *r;
    vln_http_upstream_sticky_srv_conf_t  *scf;

    static vln_str_t  strict = vln_string("strict");

    r = sp->request;
    scf = sp->conf;

    // Zero lengths mark the attributes as absent; the size sum and the writing code below rely on
    // them when no domain or samesite is configured.
    domain.len = 0;
    samesite.len = 0;

    if (scf->domain) {
        if (vln_http_complex_value(r, scf->domain, &domain) != VLN_OK) {
            return VLN_ERROR;
        }

        // A bad domain costs only the attribute, not the request: the cookie is still sent,
        // without a domain.
        if (!vln_http_upstream_sticky_safe_value(&domain)) {
            vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                          "sticky: cookie domain \"%V\" is not safe, "
                          "left out", &domain);
            domain.len = 0;
        }
    }

    if (scf->samesite) {
        if (vln_http_complex_value(r, scf->samesite, &samesite) != VLN_OK) {
            return VLN_ERROR;
        }

        // An empty result leaves the attribute out, whereas a non-empty unknown word falls back to
        // "strict". Only values with variables can get here unknown, since constants are checked
        // when the directive is parsed.
        if (samesite.len
            && !vln_http_upstream_sticky_samesite_known(&samesite))
        {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "sticky: invalid cookie samesite value \"%V\"",
                          &samesite);
            samesite = strict;
        }
    }

    // An upper bound that counts every optional attribute whether or not it is written; the true
    // length is set at the end. Any attribute added below must be added here as well, because the
    // copies do no bounds checks.
    len = scf->cookie.len + 1 + sid->len
          + sizeof("; expires=Thu, 31-Dec-37 23:55:55 GMT") - 1
          + sizeof("; max-age=") - 1 + VLN_TIME_T_LEN
          + sizeof("; domain=") - 1 + domain.len
          + sizeof("; httponly") - 1
          + sizeof("; secure") - 1
          + sizeof("; samesite=") - 1 + samesite.len
          + scf->path.len;

    p = (u_char *) vln_pnalloc(r->pool, len);
    if (p == NULL) {
        return VLN_ERROR;
    }

    out->data = p;

    p = vln_cpymem(p, scf->cookie.data, scf->cookie.len);
    *p++ = '=';
    p = vln_cpymem(p, sid->data, sid->len);

    // Three cases: the "max" setting writes fixed texts, -1 writes neither attribute and so gives
    // a session cookie, and other values are seconds from now. For example, 3600 gives an expires
    // date one hour ahead and "; max-age=3600".
    if (scf->expires == VLN_HTTP_STICKY_EXPIRES_MAX) {
        p = vln_cpymem(p, "; expires=Thu, 31-Dec-37 23:55:55 GMT"
                          "; max-age=315360000",
                       sizeof("; expires=Thu, 31-Dec-37 23:55:55 GMT"
                              "; max-age=315360000") - 1);

    } else if (scf->expires != -1) {
        p = vln_cpymem(p, "; expires=", sizeof("; expires=") - 1);
        p = vln_http_cookie_time(p, vln_time() + scf->expires);
        p = vln_sprintf(p, "; max-age=%T", scf->expires);
    }

    if (domain.len) {
        p = vln_cpymem(p, "; domain=", sizeof("; domain=") - 1);
        p = vln_cpymem(p, domain.data, domain.len);
    }

    if (scf->flags & VLN_HTTP_STICKY_HTTPONLY) {
        p = vln_cpymem(p, "; httponly", sizeof("; httponly") - 1);
    }

    if (scf->flags & VLN_HTTP_STICKY_SECURE) {
        p = vln_cpymem(p, "; secure", sizeof("; secure") - 1);
    }

    if (samesite.len) {
        p = vln_cpymem(p, "; samesite=", sizeof("; samesite=") - 1);
        p = vln_cpymem(p, samesite.data, samesite.len);
    }

    // The path was stored with its "; path=" prefix at configuration time, so it is copied as it
    // is.
    if (scf->path.len) {
        p = vln_cpymem(p, scf->path.data, scf->path.len);
    }

    out->len = p - out->data;

    return VLN_OK;
}


// Asks the balancer for the peer of the session, then, in cookie mode, stores the id of the peer
// really chosen in the response cookie. It can run more than once for a request when another peer
// is tried, so it must leave pc and the headers fit for a second call.
static vln_int_t
vln_http_upstream_sticky_get_peer(vln_peer_connection_t *pc, void *data)
{
    vln_int_t                              rc;
    vln_str_t                             *requested, value;
    vln_header_line_t                     *h;
    vln_http_request_t                    *r;
    vln_http_upstream_sticky_zone_t       *ctx;
    vln_http_upstream_sticky_srv_conf_t   *scf;
    vln_http_upstream_sticky_peer_data_t  *sp;

    sp = (vln_http_upstream_sticky_peer_data_t *) data;
    scf = sp->conf;
    r = sp->request;

    requested = NULL;

    // An id already requested by someone else takes precedence and is neither replaced nor cleared
    // here; requested then stays NULL.
    if (pc->requested_sid == NULL && sp->sid.len) {

        if (scf->zone) {
            ctx = (vln_http_upstream_sticky_zone_t *) scf->zone->data;

            // Set anew before each lookup, so the output always starts from our own buffer.
            sp->learned.data = sp->learned_data;

            if (vln_http_upstream_sticky_find(ctx, &sp->sid, &sp->learned)
                == VLN_OK)
            {
                vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                              "sticky: session \"%V\", SID \"%V\"",
                              &sp->sid, &sp->learned);
                requested = &sp->learned;

            } else {
                vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                              "sticky: session \"%V\" not found", &sp->sid);
            }

        } else {
            requested = &sp->sid;
        }

        // Still NULL when the table does not know the session, in which case the balancer chooses
        // freely.
        pc->requested_sid = requested;
    }

    rc = sp->get(pc, sp->data);

    // Only a request made by this call is withdrawn. Left in place, it would make the NULL test
    // above fail on the next call, and the session would not be looked up again.
    if (requested) {
        pc->requested_sid = NULL;
    }

    // VLN_OK and VLN_DONE both count as a peer having been chosen; with any other code there is no
    // id to send. An empty cookie name means the mode sets no cookie, as in route mode.
    if ((rc != VLN_OK && rc != VLN_DONE) || scf->cookie.len == 0) {
        return rc;
    }

    // A balancer that does not report chosen_sid still serves the request; the client just gets no
    // cookie and no stickiness.
    if (pc->chosen_sid == NULL) {
        vln_log_error(VLN_LOG_WARN, pc->log, 0,
                      "balancer does not support sticky");
        return rc;
    }

    // A mismatch is not an error: the balancer picked another peer, and the cookie written below
    // moves the session to it.
    if (requested
        && (requested->len != pc->chosen_sid->len
            || vln_memcmp(requested->data, pc->chosen_sid->data,
                          requested->len) != 0))
    {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                      "sticky: server with requested SID is unavailable");
    }

    if (vln_http_upstream_sticky_cookie(sp, pc->chosen_sid, &value)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    // On a repeated call the header is reused, so the client receives one sticky cookie, naming
    // the last peer chosen.
    h = sp->cookie;

    if (h == NULL) {
        h = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
        if (h == NULL) {
            return VLN_ERROR;
        }

        // A non-zero hash marks the header as active; the header filter skips entries whose hash
        // is 0.
        h->hash = 1;
        h->next = NULL;
        vln_str_set(&h->name, "Set-Cookie");
        h->lowcase_name = NULL;

        sp->cookie = h;
    }

    h->value = value;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "sticky: set cookie: \"%V\"", &value);

    return rc;
}


/* Learn mode: the session of this response goes to the chosen peer. */
static void
vln_http_upstream_sticky_learn_session(
    vln_http_upstream_sticky_peer_data_t *sp, vln_peer_connection_t *pc)
{
    vln_int_t                             *index;
    vln_str_t                              key;
    vln_uint_t                             i, create;
    vln_http_variable_value_t             *v;
    vln_http_upstream_sticky_srv_conf_t   *scf;

    scf = sp->conf;

    if (pc->chosen_sid == NULL) {
        vln_log_error(VLN_LOG_WARN, pc->log, 0,
                      "balancer does not support sticky");
        return;
    }

    // The key is found in two steps: a non-empty create variable names a session the upstream has
    // just opened, and failing that, the id the request came with is used.
    key.len = 0;
    create = 0;

    index = (vln_int_t *) scf->create->elts;

    // Read here rather than in init_peer, because these variables are meant to see the upstream's
    // response. As with lookup, the first non-empty one wins.
    for (i = 0; i < scf->create->nelts; i++) {
        v = vln_http_get_flushed_variable(sp->request, index[i]);

        if (v && !v->not_found && v->len) {
            key.data = v->data;
            key.len = v->len;
            create = 1;
            break;
        }
    }

    // Neither a new session nor a known id: there is nothing to store.
    if (key.len == 0) {
        if (sp->sid.len == 0) {
            return;
        }

        key = sp->sid;
    }

    // With create at 0 the key came from the client rather than from a create variable; the flag
    // lets the store tell the two apart.
    vln_http_upstream_sticky_store(
        (vln_http_upstream_sticky_zone_t *) scf->zone->data, &key,
        pc->chosen_sid, create, pc->log);
}


// Learns the session once the peer is done with, unless that is left to the header notification,
// then releases the peer through the balancer. Learning comes first, while pc still describes the
// chosen peer.
static void
vln_http_upstream_sticky_free_peer(vln_peer_connection_t *pc, void *data,
    vln_uint_t state)
{
    vln_http_upstream_sticky_peer_data_t  *sp;

    sp = (vln_http_upstream_sticky_peer_data_t *) data;

    // A peer that failed or is being given up for the next one must not have the session bound to
    // it. The header flag is excluded so that one response is not learned both here and in
    // notify_peer.
    if (!(state & (VLN_PEER_NEXT|VLN_PEER_FAILED))
        && sp->conf->zone
        && !(sp->conf->flags & VLN_HTTP_STICKY_HEADER))
    {
        vln_http_upstream_sticky_learn_session(sp, pc);
    }

    sp->free(pc, sp->data, state);
}


static void
vln_http_upstream_sticky_notify_peer(vln_peer_connection_t *pc, void *data,
    vln_uint_t type)
{
    vln_http_upstream_sticky_peer_data_t  *sp;

    sp = (vln_http_upstream_sticky_peer_data_t *) data;

    // The counterpart of the test in free_peer: with the header flag set, the session is learned
    // here, without waiting for the peer to be released.
    if (type == 1 && sp->conf->zone
        && (sp->conf->flags & VLN_HTTP_STICKY_HEADER))
    {
        vln_http_upstream_sticky_learn_session(sp, pc);
    }

    // Other notification types, and those already used for learning, still reach the balancer if
    // it has a hook.
    if (sp->notify) {
        sp->notify(pc, sp->data, type);
    }
}


static void *
vln_http_upstream_sticky_create_conf(vln_conf_t *cf)
{
    vln_http_upstream_sticky_srv_conf_t  *conf;

    conf = (vln_http_upstream_sticky_srv_conf_t *)
               vln_pcalloc(cf->pool,
                           sizeof(vln_http_upstream_sticky_srv_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // -1 stands for "no expires given", which both the duplicate check and the cookie writer test.
    // Zero cannot serve, as it is a value the parser may return. The remaining fields rely on the
    // zeroed allocation.
    conf->expires = -1;

    return conf;
}


/* Compiles a cookie attribute's value. */
static char *
vln_http_upstream_sticky_compile(vln_conf_t *cf, vln_str_t *value,
    vln_http_complex_value_t **cv)
{
    vln_http_compile_complex_value_t  ccv;

    *cv = (vln_http_complex_value_t *)
              vln_palloc(cf->pool, sizeof(vln_http_complex_value_t));
    if (*cv == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = value;
    ccv.complex_value = *cv;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


/* What the attribute parser says of a word that is none of its own. */
static char  vln_http_upstream_sticky_unknown[] = "unknown";


/* One attribute of cookie mode; vln_http_upstream_sticky_unknown when
 * arg is not one of them. */
static char *
vln_http_upstream_sticky_cookie_param(vln_conf_t *cf,
    vln_http_upstream_sticky_srv_conf_t *scf, vln_str_t *arg)
{
    // Results come in four kinds: VLN_CONF_OK, VLN_CONF_ERROR, a message text for the directive's
    // error, and the address of the unknown marker. Each attribute's own field doubles as its
    // "already seen" mark.
    u_char     *p;
    vln_int_t   n;
    vln_str_t   s;

    if (vln_strncmp(arg->data, "domain=", 7) == 0) {
        if (scf->domain) {
            return (char *) "parameter \"domain\" is duplicate";
        }

        s.data = arg->data + 7;
        s.len = arg->len - 7;

        if (s.len == 0) {
            return (char *) "no value for \"domain\"";
        }

        return vln_http_upstream_sticky_compile(cf, &s, &scf->domain);
    }

    if (vln_strncmp(arg->data, "path=", 5) == 0) {
        if (scf->path.len) {
            return (char *) "parameter \"path\" is duplicate";
        }

        if (arg->len == 5) {
            return (char *) "no value for \"path\"";
        }

        // The prefix is stored along with the value to spare work per request. For "path=/" the
        // length is 7 + 6 - 5 = 8, the bytes of "; path=/", with no terminating zero.
        scf->path.len = sizeof("; path=") - 1 + arg->len - 5;

        p = (u_char *) vln_pnalloc(cf->pool, scf->path.len);
        if (p == NULL) {
            return VLN_CONF_ERROR;
        }

        scf->path.data = p;
        p = vln_cpymem(p, "; path=", sizeof("; path=") - 1);
        vln_memcpy(p, arg->data + 5, arg->len - 5);

        return VLN_CONF_OK;
    }

    if (vln_strncmp(arg->data, "expires=", 8) == 0) {
        if (scf->expires != -1) {
            return (char *) "parameter \"expires\" is duplicate";
        }

        s.data = arg->data + 8;
        s.len = arg->len - 8;

        // Tested before the time parser, for which "max" is not a time.
        if (s.len == 3 && vln_strncmp(s.data, "max", 3) == 0) {
            scf->expires = VLN_HTTP_STICKY_EXPIRES_MAX;
            return VLN_CONF_OK;
        }

        // The second argument asks for seconds, the unit that max-age and the expires sum need.
        n = vln_parse_time(&s, 1);
        if (n == VLN_ERROR) {
            return (char *) "invalid \"expires\" parameter value";
        }

        scf->expires = n;

        return VLN_CONF_OK;
    }

    if (vln_strcmp(arg->data, "httponly") == 0) {
        if (scf->flags & VLN_HTTP_STICKY_HTTPONLY) {
            return (char *) "parameter \"httponly\" is duplicate";
        }

        scf->flags |= VLN_HTTP_STICKY_HTTPONLY;
        return VLN_CONF_OK;
    }

    if (vln_strcmp(arg->data, "secure") == 0) {
        if (scf->flags & VLN_HTTP_STICKY_SECURE) {
            return (char *) "parameter \"secure\" is duplicate";
        }

        scf->flags |= VLN_HTTP_STICKY_SECURE;
        return VLN_CONF_OK;
    }

    if (vln_strncmp(arg->data, "samesite=", 9) == 0) {
        if (scf->samesite) {
            return (char *) "parameter \"samesite\" is duplicate";
        }

        s.data = arg->data + 9;
        s.len = arg->len - 9;

        if (vln_http_upstream_sticky_compile(cf, &s, &scf->samesite)
            != VLN_CONF_OK)
        {
            return VLN_CONF_ERROR;
        }

        // A NULL lengths means the value has no variables, so it can be judged now; this also
        // rejects an empty "samesite=". A value with variables is checked for each request in
        // vln_http_upstream_sticky_cookie.
        if (scf->samesite->lengths == NULL
            && !vln_http_upstream_sticky_samesite_known(&s))
        {
            return (char *) "invalid \"samesite\" parameter value";
        }

        return VLN_CONF_OK;
    }

    return vln_http_upstream_sticky_unknown;
}


// Parses `sticky cookie name [attribute ...]` and makes the request's cookie of that name the only
// lookup variable, so the id sent by get_peer comes back through init_peer.
static char *
vln_http_upstream_sticky_cookie_mode(vln_conf_t *cf,
    vln_http_upstream_sticky_srv_conf_t *scf)
{
    char        *rv;
    vln_str_t   *value, name;
    vln_uint_t   i;

    value = (vln_str_t *) cf->args->elts;

    if (value[2].len == 0) {
        return (char *) "empty cookie name";
    }

    scf->cookie = value[2];

    for (i = 3; i < cf->args->nelts; i++) {
        rv = vln_http_upstream_sticky_cookie_param(cf, scf, &value[i]);

        // The marker is compared by address, not by content, and must be tested before the general
        // check, which would otherwise return it as an error text.
        if (rv == vln_http_upstream_sticky_unknown) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "unknown parameter \"%V\"", &value[i]);
            return VLN_CONF_ERROR;
        }

        if (rv != VLN_CONF_OK) {
            return rv;
        }
    }

    // Builds the name of the built-in cookie variable: for a cookie called "srv" this is
    // "cookie_srv", 7 + 3 = 10 bytes. The name goes without a '$', as in route mode.
    name.len = sizeof("cookie_") - 1 + scf->cookie.len;
    name.data = (u_char *) vln_pnalloc(cf->pool, name.len);
    if (name.data == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memcpy(name.data, "cookie_", sizeof("cookie_") - 1);
    vln_memcpy(name.data + sizeof("cookie_") - 1, scf->cookie.data,
               scf->cookie.len);

    return vln_http_upstream_sticky_add_index(cf, scf->lookup, &name);
}


// Every argument after the mode must be a variable. They are indexed in the order written, which
// init_peer then uses as the order of preference.
static char *
vln_http_upstream_sticky_route_mode(vln_conf_t *cf,
    vln_http_upstream_sticky_srv_conf_t *scf)
{
    vln_str_t  *value, name;
    vln_uint_t  i;

    value = (vln_str_t *) cf->args->elts;

    for (i = 2; i < cf->args->nelts; i++) {

        // A lone "$" has length 1 and is refused too, so the name left after dropping the '$' has
        // at least one byte.
        if (value[i].len < 2 || value[i].data[0] != '$') {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid variable name \"%V\"", &value[i]);
            return VLN_CONF_ERROR;
        }

        name.data = value[i].data + 1;
        name.len = value[i].len - 1;

        if (vln_http_upstream_sticky_add_index(cf, scf->lookup, &name)
            != VLN_CONF_OK)
        {
            return VLN_CONF_ERROR;
        }
    }

    return VLN_CONF_OK;
}


// Saves and replaces the group's init_upstream, then leaves the rest of the arguments to the
// parser of the chosen mode.
static char *
vln_http_upstream_sticky(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                            *value;
    vln_http_upstream_srv_conf_t         *uscf;
    vln_http_upstream_sticky_srv_conf_t  *scf;

    (void) cmd;

    scf = (vln_http_upstream_sticky_srv_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // A non-NULL lookup array shows that the directive was already seen in this group. A second
    // pass would save our own hook as the balancer's, and init_upstream would then call itself
    // without end.
    if (scf->lookup) {
        return (char *) "is duplicate";
    }

    scf->lookup = vln_array_create(cf->pool, 1, sizeof(vln_int_t));
    if (scf->lookup == NULL) {
        return VLN_CONF_ERROR;
    }

    uscf = (vln_http_upstream_srv_conf_t *)
               vln_http_conf_get_module_srv_conf(cf, vln_http_upstream_module);

    // With no balancer directive before this one the hook is still NULL, so round robin, the
    // default, is wrapped. A balancer directive placed later would overwrite our hook.
    scf->init_upstream = uscf->peer.init_upstream
                         ? uscf->peer.init_upstream
                         : vln_http_upstream_init_round_robin;

    uscf->peer.init_upstream = vln_http_upstream_sticky_init_upstream;

    if (vln_strcmp(value[1].data, "cookie") == 0) {
        return vln_http_upstream_sticky_cookie_mode(cf, scf);
    }

    if (vln_strcmp(value[1].data, "route") == 0) {
        return vln_http_upstream_sticky_route_mode(cf, scf);
    }

    if (vln_strcmp(value[1].data, "learn") == 0) {
        return vln_http_upstream_sticky_learn(cf, scf, &uscf->host);
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "unknown parameter \"%V\"", &value[1]);

    return VLN_CONF_ERROR;
}


// Arms each learned session zone of the configuration in one process only, as the zones are shared
// between the workers.
static vln_int_t
vln_http_upstream_sticky_init_process(vln_cycle_t *cycle)
{
    vln_uint_t                            i;
    vln_http_upstream_srv_conf_t        **uscfp;
    vln_http_upstream_main_conf_t        *umcf;
    vln_http_upstream_sticky_srv_conf_t  *scf;

    // Other process types, such as the cache helpers, run this hook too but must not arm the
    // zones.
    if (vln_process != VLN_PROCESS_WORKER
        && vln_process != VLN_PROCESS_SINGLE)
    {
        return VLN_OK;
    }

    if (vln_worker != 0) {
        return VLN_OK;
    }

    umcf = (vln_http_upstream_main_conf_t *)
               vln_http_cycle_get_module_main_conf(cycle,
                                                   vln_http_upstream_module);
    if (umcf == NULL) {
        return VLN_OK;
    }

    uscfp = (vln_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (i = 0; i < umcf->upstreams.nelts; i++) {

        // Such an upstream has no per-module configuration array to index.
        if (uscfp[i]->srv_conf == NULL) {
            continue;
        }

        scf = (vln_http_upstream_sticky_srv_conf_t *)
                  uscfp[i]->srv_conf[vln_http_upstream_sticky_module.ctx_index];

        // Groups without `sticky`, or in a mode that needs no table, have a NULL zone.
        if (scf->zone) {
            vln_http_upstream_sticky_arm(
                (vln_http_upstream_sticky_zone_t *) scf->zone->data);
        }
    }

    return VLN_OK;
}
