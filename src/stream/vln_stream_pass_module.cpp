/*
 * pass: hands an accepted client connection, unchanged, to the protocol
 * handler of another listening socket of this configuration (stream,
 * HTTP or mail), so that one port can dispatch to other services.  The
 * stream session is left behind without ending: its memory stays in the
 * connection's pool, which the new owner goes on using.
 */
#include "velno.h"
#include "vln_stream.h"


/* How often one connection may be passed on. */
#define VLN_STREAM_PASS_MAX  10


// Moves a live connection from a stream server to another listener. The directive stores either a
// parsed address or, if the text has variables, a compiled value, and installs the server's
// handler. For a session that handler refuses what cannot be moved, works out the target, counts
// the pass and searches the cycle's listening sockets, then rewires the connection and calls the
// listener's handler. The checks and the log allocation come before the connection's fields are
// changed, so a refusal can still finalize the session in the normal way.
typedef struct {
    vln_addr_t                    *addr;
    vln_stream_complex_value_t    *addr_value;
} vln_stream_pass_srv_conf_t;


static void vln_stream_pass_handler(vln_stream_session_t *s);
static vln_int_t vln_stream_pass_check_cycle(vln_connection_t *c);
static vln_int_t vln_stream_pass_match(vln_listening_t *ls, vln_addr_t *addr);
static void vln_stream_pass_cleanup(void *data);
static void *vln_stream_pass_create_srv_conf(vln_conf_t *cf);
static char *vln_stream_pass(vln_conf_t *cf, vln_command_t *cmd, void *conf);


static vln_command_t  vln_stream_pass_commands[] = {

    { vln_string("pass"),
      VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_stream_pass,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


// No merge is needed: the directive is accepted only in a server, so there is no outer value to
// inherit.
static vln_stream_module_t  vln_stream_pass_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_stream_pass_create_srv_conf,       /* create server configuration */
    NULL                                   /* merge server configuration */
};


vln_module_t  vln_stream_pass_module = {
    VLN_MODULE_V1,
    &vln_stream_pass_module_ctx,           /* module context */
    vln_stream_pass_commands,              /* module directives */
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


/* The address a session's pass names; null after logging the reason. */
static vln_addr_t *
vln_stream_pass_target(vln_stream_session_t *s, vln_stream_pass_srv_conf_t *pscf)
{
    vln_url_t          u;
    vln_str_t          url;
    vln_connection_t  *c;

    // An address fixed in the configuration is shared by the server's sessions, so callers must
    // not alter it.
    if (pscf->addr) {
        return pscf->addr;
    }

    c = s->connection;

    // addr_value is set here, because the handler is installed only by the directive, which on
    // success stores one of the two.
    if (vln_stream_complex_value(s, pscf->addr_value, &url) != VLN_OK) {
        return NULL;
    }

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = url;
    // A name lookup would hold up the worker in the middle of a session, so it is ruled out. Text
    // that yields no address is caught by the naddrs test below.
    u.no_resolve = 1;

    // The connection's pool is used because the handler keeps the address in c->local_sockaddr,
    // beyond the end of this session's work.
    if (vln_parse_url(c->pool, &u) != VLN_OK) {
        // Parsing can fail without a message, and then nothing is logged here.
        if (u.err) {
            vln_log_error(VLN_LOG_ERR, c->log, 0, "%s in pass \"%V\"",
                          u.err, &u.url);
        }

        return NULL;
    }

    if (u.naddrs == 0) {
        vln_log_error(VLN_LOG_ERR, c->log, 0, "no addresses in pass \"%V\"",
                      &u.url);
        return NULL;
    }

    // There is no default port to fall back on, and the search for a listener compares ports.
    if (u.no_port) {
        vln_log_error(VLN_LOG_ERR, c->log, 0, "no port in pass \"%V\"",
                      &u.url);
        return NULL;
    }

    // Further addresses, if there are some, are ignored.
    return &u.addrs[0];
}


// Each refusal finalizes the session and returns. On success the session is not finalized: control
// leaves through the listener's handler, and after that call neither s nor c may be touched here.
static void
vln_stream_pass_handler(vln_stream_session_t *s)
{
    vln_uint_t                   i;
    vln_log_t                   *log;
    vln_addr_t                  *addr;
    vln_listening_t             *ls;
    vln_connection_t            *c;
    vln_stream_pass_srv_conf_t  *pscf;

    c = s->connection;

    c->log->action = "passing connection to port";

    if (c->type == SOCK_DGRAM) {
        vln_log_error(VLN_LOG_ERR, c->log, 0, "cannot pass udp connection");
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // Bytes already read are gone from the socket, and the buffer pointer is dropped below, so the
    // new owner would miss them. A buffer with pos equal to last holds nothing and does not stand
    // in the way.
    if (c->buffer && c->buffer->pos != c->buffer->last) {
        vln_log_error(VLN_LOG_ERR, c->log, 0,
                      "cannot pass connection with preread data");
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    pscf = (vln_stream_pass_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_pass_module);

    addr = vln_stream_pass_target(s, pscf);
    if (addr == NULL) {
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    // Counted before the search for a listener, so an attempt that finds no port counts too.
    // Without the limit, a server that passes to its own port would go round for ever.
    if (vln_stream_pass_check_cycle(c) != VLN_OK) {
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    ls = (vln_listening_t *) vln_cycle->listening.elts;

    // The first match in the order of the listening array wins; i equal to nelts afterwards means
    // that there was none.
    for (i = 0; i < vln_cycle->listening.nelts; i++) {
        if (vln_stream_pass_match(&ls[i], addr)) {
            break;
        }
    }

    // Unlike the other refusals this one ends the session with VLN_STREAM_OK, although the error
    // is logged.
    if (i == vln_cycle->listening.nelts) {
        vln_log_error(VLN_LOG_ERR, c->log, 0, "port not found for \"%V\"",
                      &addr->name);
        vln_stream_finalize_session(s, VLN_STREAM_OK);
        return;
    }

    ls = &ls[i];

    vln_log_debug(VLN_LOG_DEBUG_STREAM, c->log, 0,
                  "stream pass to \"%V\"", &addr->name);

    // The last step that can fail, taken while the session can still be finalized. The connection
    // needs a copy of its own because two fields are changed, and ls->log belongs to the listener.
    log = (vln_log_t *) vln_palloc(c->pool, sizeof(vln_log_t));
    if (log == NULL) {
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    *log = ls->log;
    log->handler = NULL;
    log->data = NULL;

    // The new owner must find the connection without the stream's data or buffer, so that it
    // starts from its own state.
    c->listening = ls;
    c->data = NULL;
    c->buffer = NULL;

    // The read and write events hold their own log pointers, so all three have to change together;
    // otherwise an event would go on logging through the old session's log.
    c->log = log;
    c->read->log = log;
    c->write->log = log;

    // From here on the connection reports the target as its local address, not the one it was
    // accepted on. The address lives in the configuration or in c->pool, so it lasts long enough.
    c->local_sockaddr = addr->sockaddr;
    c->local_socklen = addr->socklen;

    ls->handler(c);
}


/*
 * Counts the passes of c in a pool cleanup record whose empty handler
 * marks it.  VLN_ERROR past the limit ("stream pass cycle") or when
 * memory is refused.
 */
static vln_int_t
vln_stream_pass_check_cycle(vln_connection_t *c)
{
    vln_uint_t          *num;
    vln_pool_cleanup_t  *cln;

    // The counter hangs on the pool because the pool stays with the connection from one owner to
    // the next, while each pass makes a new start with no stream data. The handler's address
    // identifies the record.
    for (cln = c->pool->cleanup; cln; cln = cln->next) {
        if (cln->handler != vln_stream_pass_cleanup) {
            continue;
        }

        num = (vln_uint_t *) cln->data;

        // The first pass stores 1 below, so the tenth raises the count to 10 and goes through; the
        // eleventh makes it 11 and fails.
        if (++(*num) > VLN_STREAM_PASS_MAX) {
            vln_log_error(VLN_LOG_ERR, c->log, 0, "stream pass cycle");
            return VLN_ERROR;
        }

        return VLN_OK;
    }

    cln = vln_pool_cleanup_add(c->pool, sizeof(vln_uint_t));
    if (cln == NULL) {
        return VLN_ERROR;
    }

    // Without this mark the next pass would not find the record and would start again at 1.
    cln->handler = vln_stream_pass_cleanup;

    num = (vln_uint_t *) cln->data;
    *num = 1;

    return VLN_OK;
}


/* Does ls take connections for addr: a wildcard socket of its family and
 * port, or any socket of exactly that address. */
static vln_int_t
vln_stream_pass_match(vln_listening_t *ls, vln_addr_t *addr)
{
    // A datagram socket may share the port number, but its handler must not be given a stream
    // connection.
    if (ls->type == SOCK_DGRAM) {
        return 0;
    }

    // A wildcard IPv4 socket on port 8080 takes every IPv4 target with port 8080, but no IPv6 one.
    if (ls->wildcard) {
        return ls->sockaddr->sa_family == addr->sockaddr->sa_family
               && vln_inet_get_port(ls->sockaddr)
                  == vln_inet_get_port(addr->sockaddr);
    }

    // VLN_OK is turned into a truth value, since the caller tests the result directly and not as a
    // status.
    return vln_cmp_sockaddr(ls->sockaddr, ls->socklen, addr->sockaddr,
                            addr->socklen, 1) == VLN_OK;
}


static void
vln_stream_pass_cleanup(void *data)
{
    /* the mark of the pass counter: nothing to free */
    (void) data;
}


// The zero fill matters: vln_stream_pass takes a pointer that is not null as a sign of an earlier
// pass.
static void *
vln_stream_pass_create_srv_conf(vln_conf_t *cf)
{
    return vln_pcalloc(cf->pool, sizeof(vln_stream_pass_srv_conf_t));
}


static char *
vln_stream_pass(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_url_t                            u;
    vln_str_t                           *value;
    vln_stream_complex_value_t           cv;
    vln_stream_pass_srv_conf_t          *pscf;
    vln_stream_core_srv_conf_t          *cscf;
    vln_stream_compile_complex_value_t   ccv;

    (void) cmd;

    pscf = (vln_stream_pass_srv_conf_t *) conf;

    if (pscf->addr || pscf->addr_value) {
        return (char *) "is duplicate";
    }

    cscf = (vln_stream_core_srv_conf_t *)
               vln_stream_conf_get_module_srv_conf(cf, vln_stream_core_module);

    // A server has one handler, so a directive that has already claimed it rules out pass as well.
    if (cscf->handler) {
        return (char *) "is duplicate";
    }

    cscf->handler = vln_stream_pass_handler;

    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&ccv, sizeof(vln_stream_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    // Compiled into a local first, because only the result shows whether the text has variables.
    // Constant text does not need the compiled form kept.
    ccv.complex_value = &cv;

    if (vln_stream_compile_complex_value(&ccv) != VLN_OK) {
        return (char *) VLN_CONF_ERROR;
    }

    // cv is on the stack, so it is copied to the configuration pool for vln_stream_pass_target to
    // evaluate in each session.
    if (cv.lengths) {
        pscf->addr_value = (vln_stream_complex_value_t *)
            vln_palloc(cf->pool, sizeof(vln_stream_complex_value_t));
        if (pscf->addr_value == NULL) {
            return (char *) VLN_CONF_ERROR;
        }

        *pscf->addr_value = cv;

        return VLN_CONF_OK;
    }

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = value[1];
    u.no_resolve = 1;

    // The same parsing and checks as in vln_stream_pass_target, done once here so that a bad
    // constant address stops the configuration from loading instead of failing each session.
    if (vln_parse_url(cf->pool, &u) != VLN_OK) {
        if (u.err) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "%s in \"%V\" of the \"pass\" directive",
                               u.err, &u.url);
        }

        return (char *) VLN_CONF_ERROR;
    }

    if (u.naddrs == 0) {
        return (char *) "has no addresses";
    }

    if (u.no_port) {
        return (char *) "has no port";
    }

    pscf->addr = &u.addrs[0];

    return VLN_CONF_OK;
}
