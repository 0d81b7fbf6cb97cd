/*
 * The entry point of HTTP listening sockets while no request is read
 * yet: an accepted connection is closed at once, nothing sent.
 *
 * The test build answers instead one line "HOST PATH [METHOD]" (512
 * bytes at most, within 10 s) with the choice the configuration makes
 * for it, so that addresses, server names and locations can be checked
 * end to end:
 *
 *     server FILE:LINE location LOC[ redirect| limit_except]
 *
 * FILE:LINE is where the chosen server's block begins; LOC the chosen
 * location as written ("= /a", "^~ /s/", "~ RE", "/a"), "none" for the
 * server's own level; " redirect" follows an auto-redirect result and
 * " limit_except" a method that falls in the location's limit_except
 * block.
 */
#include "vln_http_core_handlers.h"
#include "vln_event_core.h"


static void
vln_http_close_at_once(vln_connection_t *c)
{
    vln_pool_t  *pool;

    pool = c->pool;

    vln_close_connection(c);

    (void) vln_atomic_fetch_add(vln_stat_active, -1);

    if (pool) {
        vln_destroy_pool(pool);
    }
}


#if VLN_TEST_HANDLER

#define VLN_HTTP_PROBE_LINE     512
#define VLN_HTTP_PROBE_OUT      (VLN_HTTP_PROBE_LINE + 256)
#define VLN_HTTP_PROBE_TIMEOUT  10000


typedef struct {
    /* first: the connection's data is its HTTP connection state, as the
     * server-name lookup expects */
    vln_http_connection_t  hc;
    size_t                 nin;
    size_t                 nout;
    size_t                 sent;
    u_char                 in[VLN_HTTP_PROBE_LINE];
    u_char                 out[VLN_HTTP_PROBE_OUT];
} vln_http_probe_t;


/*
 * "test_auto_redirect" in a location stands for the pass directives of
 * the proxy modules, which set the auto-redirect bit of a location whose
 * name ends with "/"; the core module's table carries it in the test
 * build only.
 */
char *
vln_http_probe_auto_redirect(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_core_loc_conf_t  *clcf;

    (void) cf;
    (void) cmd;

    clcf = (vln_http_core_loc_conf_t *) conf;

    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    return VLN_CONF_OK;
}


static void vln_http_probe_read(vln_event_t *rev);
static void vln_http_probe_write(vln_event_t *wev);
static vln_int_t vln_http_probe_answer(vln_connection_t *c,
    vln_http_probe_t *pr, u_char *line, size_t len);


void
vln_http_init_connection(vln_connection_t *c)
{
    vln_http_probe_t  *pr;

    pr = (vln_http_probe_t *) vln_pcalloc(c->pool, sizeof(vln_http_probe_t));
    if (pr == NULL) {
        vln_http_close_at_once(c);
        return;
    }

    pr->hc.addr_conf = vln_http_find_addr_conf(c);
    if (pr->hc.addr_conf == NULL) {
        vln_http_close_at_once(c);
        return;
    }

    c->data = pr;
    c->log->action = "reading a probe line";

    c->read->handler = vln_http_probe_read;
    c->write->handler = vln_http_probe_write;

    vln_event_timer_arm(c->read, VLN_HTTP_PROBE_TIMEOUT);

    vln_http_probe_read(c->read);
}


static void
vln_http_probe_read(vln_event_t *rev)
{
    u_char            *lf;
    ssize_t            n;
    size_t             len;
    vln_connection_t  *c;
    vln_http_probe_t  *pr;

    c = (vln_connection_t *) rev->data;
    pr = (vln_http_probe_t *) c->data;

    if (rev->timedout || c->close) {
        vln_http_close_at_once(c);
        return;
    }

    if (pr->nout) {
        return;
    }

    for ( ;; ) {
        n = c->recv(c, pr->in + pr->nin, VLN_HTTP_PROBE_LINE - pr->nin);

        if (n == VLN_AGAIN) {
            if (vln_handle_read_event(rev, 0) != VLN_OK) {
                vln_http_close_at_once(c);
            }

            return;
        }

        if (n == 0 || n == VLN_ERROR) {
            vln_http_close_at_once(c);
            return;
        }

        pr->nin += n;

        lf = (u_char *) vln_strlchr(pr->in, pr->in + pr->nin, LF);

        if (lf) {
            len = lf - pr->in;

            if (len && pr->in[len - 1] == CR) {
                len--;
            }

            if (vln_http_probe_answer(c, pr, pr->in, len) != VLN_OK) {
                vln_http_close_at_once(c);
                return;
            }

            if (rev->timer_set) {
                vln_event_timer_disarm(rev);
            }

            vln_http_probe_write(c->write);
            return;
        }

        if (pr->nin == VLN_HTTP_PROBE_LINE) {
            vln_http_close_at_once(c);
            return;
        }
    }
}


/* The next word of [*p, last) split at spaces, empty at the end. */
static vln_str_t
vln_http_probe_word(u_char **p, u_char *last)
{
    vln_str_t  w;

    while (*p < last && **p == ' ') {
        (*p)++;
    }

    w.data = *p;

    while (*p < last && **p != ' ') {
        (*p)++;
    }

    w.len = *p - w.data;

    return w;
}


static uint32_t
vln_http_probe_method(vln_str_t *name)
{
    uint32_t  bit;

    if (name->len == 0) {
        return VLN_HTTP_GET;
    }

    bit = vln_http_core_method_bit(name);

    if (bit) {
        return bit;
    }

    if (name->len == 5 && vln_strncmp(name->data, "TRACE", 5) == 0) {
        return VLN_HTTP_TRACE;
    }

    if (name->len == 7 && vln_strncmp(name->data, "CONNECT", 7) == 0) {
        return VLN_HTTP_CONNECT;
    }

    return VLN_HTTP_UNKNOWN;
}


static vln_int_t
vln_http_probe_answer(vln_connection_t *c, vln_http_probe_t *pr, u_char *line,
    size_t len)
{
    u_char                    *p, *last, *o, *olast;
    void                     **loc_conf;
    vln_int_t                  rc;
    vln_str_t                  host, path, method;
    const char                *kind;
    vln_http_core_srv_conf_t  *cscf;
    vln_http_core_loc_conf_t  *clcf;

    p = line;
    last = line + len;

    host = vln_http_probe_word(&p, last);
    path = vln_http_probe_word(&p, last);
    method = vln_http_probe_word(&p, last);

    if (path.len == 0) {
        return VLN_ERROR;
    }

    vln_strlow(host.data, host.data, host.len);

    cscf = pr->hc.addr_conf->default_server;

    rc = vln_http_find_virtual_server(c, pr->hc.addr_conf->virtual_names, &host,
                                      NULL, &cscf);
    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    loc_conf = cscf->ctx->loc_conf;

    rc = vln_http_find_location(&loc_conf, &path, vln_http_regex_match_plain,
                                c->log);
    if (rc == VLN_ERROR) {
        return VLN_ERROR;
    }

    clcf = (vln_http_core_loc_conf_t *)
               loc_conf[vln_http_core_module.ctx_index];

    o = pr->out;
    olast = pr->out + VLN_HTTP_PROBE_OUT - 2;

    o = vln_slprintf(o, olast, "server %s:%ui location ",
                     cscf->file_name, cscf->line);

    if (loc_conf == cscf->ctx->loc_conf) {
        o = vln_slprintf(o, olast, "none");

    } else {
        kind = clcf->exact_match ? "= "
               : clcf->noregex ? "^~ "
               : clcf->regex ? "~ " : "";

        o = vln_slprintf(o, olast, "%s%V", kind, &clcf->name);
    }

    if (rc == VLN_DONE) {
        o = vln_slprintf(o, olast, " redirect");

    } else if (clcf->limit_except & vln_http_probe_method(&method)) {
        o = vln_slprintf(o, olast, " limit_except");
    }

    *o++ = CR;
    *o++ = LF;

    pr->nout = o - pr->out;

    return VLN_OK;
}


static void
vln_http_probe_write(vln_event_t *wev)
{
    ssize_t            n;
    vln_connection_t  *c;
    vln_http_probe_t  *pr;

    c = (vln_connection_t *) wev->data;
    pr = (vln_http_probe_t *) c->data;

    if (pr->nout == 0) {
        return;
    }

    if (wev->timedout || c->close) {
        vln_http_close_at_once(c);
        return;
    }

    while (pr->sent < pr->nout) {
        n = c->send(c, pr->out + pr->sent, pr->nout - pr->sent);

        if (n == VLN_AGAIN) {
            vln_event_timer_arm(wev, VLN_HTTP_PROBE_TIMEOUT);

            if (vln_handle_write_event(wev, 0) != VLN_OK) {
                vln_http_close_at_once(c);
            }

            return;
        }

        if (n == VLN_ERROR) {
            vln_http_close_at_once(c);
            return;
        }

        pr->sent += n;
    }

    vln_http_close_at_once(c);
}

#else

void
vln_http_init_connection(vln_connection_t *c)
{
    vln_http_close_at_once(c);
}

#endif /* VLN_TEST_HANDLER */
