/*
 * The SMTP client's host name: the reverse lookup of its address, then
 * the forward lookup of that name, which must lead back to the address.
 * A failure never refuses the client; it only picks the placeholder the
 * backend and the authentication server see.
 */
#include "vln_mail_smtp.h"


// The lookups run as a chain of callbacks, with s->resolver_ctx naming the query in progress and
// c->read->handler choosing what a read event does meanwhile. vln_mail_smtp_init_session starts
// the reverse query, vln_mail_smtp_reverse_done stores the name in s->host and posts the read
// event, and vln_mail_smtp_forward_lookup then starts the forward query. Each path either closes
// the connection or ends in vln_mail_smtp_send_greeting with s->host set. A finished query is
// released and s->resolver_ctx cleared before the session moves on.
static vln_str_t  vln_mail_smtp_unavailable = vln_string("[UNAVAILABLE]");
static vln_str_t  vln_mail_smtp_tempunavail = vln_string("[TEMPUNAVAIL]");


static void vln_mail_smtp_resolver_wait(vln_event_t *rev);
static void vln_mail_smtp_reverse_done(vln_resolver_ctx_t *ctx);
static void vln_mail_smtp_forward_lookup(vln_event_t *rev);
static void vln_mail_smtp_forward_done(vln_resolver_ctx_t *ctx);


void
vln_mail_smtp_init_session(vln_mail_session_t *s, vln_connection_t *c)
{
    vln_resolver_ctx_t        *ctx;
    vln_mail_core_srv_conf_t  *cscf;

    cscf = (vln_mail_core_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_core_module);

    // Without a resolver both lookups are skipped and the greeting follows directly.
    if (cscf->resolver == NULL) {
        s->host = vln_mail_smtp_unavailable;
        vln_mail_smtp_send_greeting(s, c);
        return;
    }

    c->log->action = "in resolving client address";

    ctx = vln_resolve_start(cscf->resolver, NULL);

    if (ctx == NULL || ctx == VLN_NO_RESOLVER) {
        vln_mail_close_connection(c);
        return;
    }

    ctx->addr.sockaddr = c->sockaddr;
    ctx->addr.socklen = c->socklen;
    ctx->handler = vln_mail_smtp_reverse_done;
    ctx->data = s;
    ctx->timeout = cscf->resolver_timeout;

    // The context and the read handler are in place before the query starts, so the answer and any
    // client input find a consistent session.
    s->resolver_ctx = ctx;
    c->read->handler = vln_mail_smtp_resolver_wait;

    if (vln_resolve_addr(ctx) != VLN_OK) {
        s->resolver_ctx = NULL;
        vln_mail_close_connection(c);
    }
}


/* Client input is left in the socket while the lookups run. */
static void
vln_mail_smtp_resolver_wait(vln_event_t *rev)
{
    vln_connection_t    *c;
    vln_mail_session_t  *s;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0, "smtp reading blocked");

    if (vln_handle_read_event(rev, 0) != VLN_OK) {

        // The two kinds of query have different release functions, and the stored handler is what
        // tells them apart. A new query type would need its own branch here.
        if (s->resolver_ctx->handler == vln_mail_smtp_reverse_done) {
            vln_resolve_addr_done(s->resolver_ctx);

        } else {
            vln_resolve_name_done(s->resolver_ctx);
        }

        s->resolver_ctx = NULL;
        vln_mail_close_connection(c);
    }
}


static vln_uint_t
vln_mail_smtp_valid_host(vln_str_t *name)
{
    size_t  i;
    u_char  ch;

    if (name->len == 0) {
        return 0;
    }

    for (i = 0; i < name->len; i++) {
        ch = name->data[i];

        // Letters, digits, '-' and '.' pass, so "mail_1.test" fails because of its underscore. The
        // name comes from outside through DNS and is later shown to the backend, hence the narrow
        // set.
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')
              || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.'))
        {
            return 0;
        }
    }

    return 1;
}


static void
vln_mail_smtp_reverse_done(vln_resolver_ctx_t *ctx)
{
    vln_connection_t    *c;
    vln_mail_session_t  *s;

    s = (vln_mail_session_t *) ctx->data;
    c = s->connection;

    if (ctx->state) {
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "%V could not be resolved (%i: %s)",
                      &c->addr_text, ctx->state,
                      vln_resolver_strerror(ctx->state));

        // NXDOMAIN is a definite answer that there is no name, so it gives the permanent
        // placeholder. Other failures may pass with time and give the temporary one.
        s->host = (ctx->state == VLN_RESOLVE_NXDOMAIN)
                  ? vln_mail_smtp_unavailable : vln_mail_smtp_tempunavail;

        vln_resolve_addr_done(ctx);
        s->resolver_ctx = NULL;

        vln_mail_smtp_send_greeting(s, c);
        return;
    }

    if (!vln_mail_smtp_valid_host(&ctx->name)) {
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "%V resolved to invalid host name \"%V\"",
                      &c->addr_text, &ctx->name);

        s->host = vln_mail_smtp_tempunavail;

        vln_resolve_addr_done(ctx);
        s->resolver_ctx = NULL;

        vln_mail_smtp_send_greeting(s, c);
        return;
    }

    c->log->action = "in resolving client hostname";

    // The name belongs to the resolver context, so it has to be copied before
    // vln_resolve_addr_done releases that context.
    if (vln_mail_copy_str(c, &s->host, &ctx->name) != VLN_OK) {
        vln_resolve_addr_done(ctx);
        s->resolver_ctx = NULL;
        vln_mail_close_connection(c);
        return;
    }

    vln_resolve_addr_done(ctx);
    s->resolver_ctx = NULL;

    vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                  "address resolved: %V", &s->host);

    // The forward query is started from a posted event and not from within this resolver callback.
    // The handler has to be switched first, as the posted event will call it.
    c->read->handler = vln_mail_smtp_forward_lookup;

    vln_event_post(c->read, &vln_posted_events);
}


static void
vln_mail_smtp_forward_lookup(vln_event_t *rev)
{
    vln_connection_t          *c;
    vln_mail_session_t        *s;
    vln_resolver_ctx_t        *ctx;
    vln_mail_core_srv_conf_t  *cscf;

    c = (vln_connection_t *) rev->data;
    s = (vln_mail_session_t *) c->data;

    cscf = (vln_mail_core_srv_conf_t *)
               vln_mail_get_module_srv_conf(s, vln_mail_core_module);

    ctx = vln_resolve_start(cscf->resolver, NULL);

    if (ctx == NULL || ctx == VLN_NO_RESOLVER) {
        vln_mail_close_connection(c);
        return;
    }

    // Shares the bytes of s->host, which were stored through the connection and outlive the first
    // query.
    ctx->name = s->host;
    ctx->handler = vln_mail_smtp_forward_done;
    ctx->data = s;
    ctx->timeout = cscf->resolver_timeout;

    s->resolver_ctx = ctx;
    c->read->handler = vln_mail_smtp_resolver_wait;

    if (vln_resolve_name(ctx) != VLN_OK) {
        s->resolver_ctx = NULL;
        vln_mail_close_connection(c);
    }
}


static void
vln_mail_smtp_forward_done(vln_resolver_ctx_t *ctx)
{
    vln_uint_t          i;
    vln_connection_t   *c;
    vln_mail_session_t *s;

    s = (vln_mail_session_t *) ctx->data;
    c = s->connection;

    if (ctx->state) {
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "\"%V\" could not be resolved (%i: %s)",
                      &ctx->name, ctx->state,
                      vln_resolver_strerror(ctx->state));

        // Replaces the name from the reverse lookup, which is not to be used unconfirmed.
        s->host = (ctx->state == VLN_RESOLVE_NXDOMAIN)
                  ? vln_mail_smtp_unavailable : vln_mail_smtp_tempunavail;

        goto done;
    }

    for (i = 0; i < ctx->naddrs; i++) {

#if (VLN_DEBUG)
        {
        u_char     text[VLN_SOCKADDR_STRLEN];
        vln_str_t  addr;

        addr.data = text;
        addr.len = vln_sock_ntop(ctx->addrs[i].sockaddr,
                                 ctx->addrs[i].socklen, text,
                                 VLN_SOCKADDR_STRLEN, 0);

        vln_log_debug(VLN_LOG_DEBUG_MAIL, c->log, 0,
                      "name was resolved to %V", &addr);
        }
#endif

        // One matching address is enough. If the second of three addresses is the client's, the
        // loop leaves at i = 1 and s->host keeps the resolved name.
        if (vln_cmp_sockaddr(ctx->addrs[i].sockaddr, ctx->addrs[i].socklen,
                             c->sockaddr, c->socklen, 0)
            == VLN_OK)
        {
            goto done;
        }
    }

    // Reached when no address matched, including an empty list. The jumps to done pass over this
    // line, which keeps the confirmed name or the placeholder already chosen.
    s->host = vln_mail_smtp_unavailable;

done:

    vln_resolve_name_done(ctx);
    s->resolver_ctx = NULL;

    vln_mail_smtp_send_greeting(s, c);
}
