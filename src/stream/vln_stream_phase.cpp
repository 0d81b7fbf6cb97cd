/*
 * The phase runner of stream sessions with its three checkers (generic,
 * preread, content), and the host names that TLS SNI and ClientHello
 * preread use to move a session to another server of its address.
 */
#include "vln_stream.h"


// Drives a session through a flat table of phase handlers, and checks and looks up the host names
// that can change its server. The runner calls the checker of the entry at s->phase_handler; the
// checker runs the handler, moves the index and says whether to go on. That index is the state
// kept between events, so a session that waits resumes at the same entry. The name functions form
// a chain: one trims and lowers a name, the next finds its server, and the last replaces
// s->srv_conf, which later configuration reads follow.
void
vln_stream_session_handler(vln_event_t *ev)
{
    vln_connection_t      *c;
    vln_stream_session_t  *s;

    c = (vln_connection_t *) ev->data;
    s = (vln_stream_session_t *) c->data;

    vln_stream_core_run_phases(s);
}


// A checker returns VLN_AGAIN to go on with the entry now at s->phase_handler, and VLN_OK to stop,
// because the session waits, was handed over or was finalized. After VLN_OK the session may be
// gone, so s is not touched again here.
void
vln_stream_core_run_phases(vln_stream_session_t *s)
{
    vln_int_t                     rc;
    vln_stream_phase_handler_t   *ph;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_get_module_main_conf(s, vln_stream_core_module);

    ph = cmcf->phase_engine;

    // The table ends with an entry whose checker is null. The index is read afresh on each turn
    // because the checker moves it.
    while (ph[s->phase_handler].checker) {

        rc = ph[s->phase_handler].checker(s, &ph[s->phase_handler]);

        if (rc == VLN_OK) {
            return;
        }
    }
}


/* What a checker does with a handler's result other than AGAIN. */
static vln_int_t
vln_stream_phase_result(vln_stream_session_t *s,
    vln_stream_phase_handler_t *ph, vln_int_t rc)
{
    // Success ends the phase: ph->next skips its other handlers, while VLN_DECLINED moves on by
    // one entry. With the index at 3 and next at 6, VLN_OK continues at 6 and VLN_DECLINED at 4.
    if (rc == VLN_OK) {
        s->phase_handler = ph->next;
        return VLN_AGAIN;
    }

    if (rc == VLN_DECLINED) {
        s->phase_handler++;
        return VLN_AGAIN;
    }

    // The index stays as it is, so a later run of the phases calls this same handler again.
    if (rc == VLN_AGAIN || rc == VLN_DONE) {
        return VLN_OK;
    }

    if (rc == VLN_ERROR) {
        rc = VLN_STREAM_INTERNAL_SERVER_ERROR;
    }

    vln_stream_finalize_session(s, (vln_uint_t) rc);

    return VLN_OK;
}


// Arms no event itself, so a handler that returns VLN_AGAIN here must have arranged its own
// wake-up.
vln_int_t
vln_stream_core_generic_phase(vln_stream_session_t *s,
    vln_stream_phase_handler_t *ph)
{
    vln_int_t  rc;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "generic phase: %ui", s->phase_handler);

    rc = ph->handler(s);

    return vln_stream_phase_result(s, ph, rc);
}


// Reads client bytes into c->buffer and runs the handler after each read until it returns
// something other than VLN_AGAIN. *wait is set where the socket has no more to give, which tells
// the caller to wait for a read event instead of acting on the result.
vln_int_t
vln_stream_core_preread(vln_stream_session_t *s, vln_stream_phase_handler_t *ph,
    vln_stream_core_srv_conf_t *cscf, vln_uint_t *wait)
{
    ssize_t            n;
    vln_int_t          rc;
    vln_connection_t  *c;

    c = s->connection;

    rc = VLN_AGAIN;
    *wait = 0;

    for ( ;; ) {

        // The buffer stays on the connection, so a later call or another preread handler adds to
        // the bytes already there.
        if (c->buffer == NULL) {
            c->buffer = vln_create_temp_buf(c->pool,
                                            cscf->preread_buffer_size);
            if (c->buffer == NULL) {
                return VLN_ERROR;
            }
        }

        if (!c->read->ready) {
            *wait = 1;
            return VLN_AGAIN;
        }

        n = c->recv(c, c->buffer->last, c->buffer->end - c->buffer->last);

        if (n == VLN_AGAIN) {
            *wait = 1;
            return VLN_AGAIN;
        }

        if (n == VLN_ERROR || n == 0) {
            return VLN_STREAM_OK;
        }

        c->buffer->last += n;
        s->received += n;

        rc = ph->handler(s);

        if (rc != VLN_AGAIN) {
            return rc;
        }

        // Tested after the handler, so one that decides on an exactly full buffer still succeeds.
        // Another turn would ask recv for zero bytes, and its 0 would read as a close.
        if (c->buffer->last == c->buffer->end) {
            vln_log_error(VLN_LOG_ERR, c->log, 0, "preread buffer full");
            return VLN_STREAM_BAD_REQUEST;
        }
    }
}


vln_int_t
vln_stream_core_preread_phase(vln_stream_session_t *s,
    vln_stream_phase_handler_t *ph)
{
    vln_int_t                    rc;
    vln_uint_t                   wait;
    vln_connection_t            *c;
    vln_stream_core_srv_conf_t  *cscf;

    c = s->connection;

    c->log->action = "prereading client data";

    cscf = (vln_stream_core_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_core_module);

    wait = 0;

    // An expired timer ends the preread. A timer still set means that this handler has already
    // seen the buffered bytes and wants more, so reading comes first. Otherwise this is its first
    // run, and bytes left by an earlier preread handler may be enough without a read.
    if (c->read->timedout) {
        rc = VLN_STREAM_OK;

    } else if (c->read->timer_set) {
        rc = VLN_AGAIN;

    } else {
        rc = ph->handler(s);
    }

    if (rc == VLN_AGAIN) {
        rc = vln_stream_core_preread(s, ph, cscf, &wait);
    }

    if (wait) {
        if (vln_handle_read_event(c->read, 0) != VLN_OK) {
            vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
            return VLN_OK;
        }

        // Armed once and not renewed on later reads, so the timeout bounds the whole wait of this
        // handler, not the gap between two reads.
        if (!c->read->timer_set) {
            vln_event_timer_arm(c->read, cscf->preread_timeout);
        }

        c->read->handler = vln_stream_session_handler;

        return VLN_OK;
    }

    // The handler is done, so its timer must go: left set, it would make the next preread handler
    // look as if it had already run.
    if (c->read->timer_set) {
        vln_event_timer_disarm(c->read);
    }

    return vln_stream_phase_result(s, ph, rc);
}


// Reads the server configuration here, after the earlier phases, so a server chosen during preread
// supplies the handler. That handler takes over the session, and VLN_OK stops the runner.
vln_int_t
vln_stream_core_content_phase(vln_stream_session_t *s,
    vln_stream_phase_handler_t *ph)
{
    vln_connection_t            *c;
    vln_stream_core_srv_conf_t  *cscf;

    (void) ph;

    c = s->connection;

    c->log->action = NULL;

    cscf = (vln_stream_core_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_core_module);

    if (c->type == SOCK_STREAM
        && cscf->tcp_nodelay
        && vln_tcp_nodelay(c) != VLN_OK)
    {
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return VLN_OK;
    }

    if (cscf->handler == NULL) {
        vln_log_debug(VLN_LOG_DEBUG_STREAM, c->log, 0,
                      "no handler for server");
        vln_stream_finalize_session(s, VLN_STREAM_INTERNAL_SERVER_ERROR);
        return VLN_OK;
    }

    cscf->handler(s);

    return VLN_OK;
}


/* The bytes a host name may hold outside a literal. */
static vln_uint_t
vln_stream_host_char(u_char ch)
{
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
        return 1;
    }

    switch (ch) {
    case '!': case '$': case '%': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case '-': case ';': case '=': case '_':
    case '~':
        return 1;
    }

    return 0;
}


// Checks a name with an optional port and reduces it to the bare lower case host.
// "Example.COM.:443" has its colon at 12, which cuts off the port, and its last dot at 11, which
// is dropped too, leaving the 11 bytes "example.com". The port is checked but not returned.
// VLN_DECLINED means a malformed or empty name, VLN_ERROR a failed allocation; host is changed for
// use only on VLN_OK.
vln_int_t
vln_stream_validate_host(vln_str_t *host, vln_pool_t *pool, vln_uint_t alloc)
{
    u_char      *h, ch;
    size_t       i, dot_pos, host_len;
    vln_uint_t   port, lower;

    enum {
        sw_usual = 0,
        sw_literal,
        sw_rest,
        sw_port
    } state;

    // Starting at host->len, a position no byte has, keeps both dot tests false until a dot is
    // seen.
    dot_pos = host->len;
    host_len = host->len;
    port = 0;
    lower = 0;

    h = host->data;

    state = sw_usual;

    for (i = 0; i < host->len; i++) {
        ch = h[i];

        switch (state) {

        case sw_port:
            if (ch < '0' || ch > '9') {
                return VLN_DECLINED;
            }

            port = port * 10 + (ch - '0');

            // Tested after each digit, so the number cannot overflow however long the port is:
            // 65535 passes, 65536 does not.
            if (port > 65535) {
                return VLN_DECLINED;
            }

            continue;

        case sw_rest:
            if (ch != ':') {
                return VLN_DECLINED;
            }

            host_len = i;
            state = sw_port;
            continue;

        case sw_literal:
            if (ch == ']') {
                // host_len still covers the brackets, so "[::1]:80" gives "[::1]". After the
                // bracket just a colon may follow.
                state = sw_rest;
                continue;
            }

            if (ch == '%') {
                return VLN_DECLINED;
            }

            break;

        case sw_usual:
            if (ch == '[' && i == 0) {
                state = sw_literal;
                continue;
            }

            if (ch == ':') {
                host_len = i;
                state = sw_port;
                continue;
            }

            break;
        }

        /* sw_usual and sw_literal */

        if (ch == '.') {
            if (dot_pos == i - 1) {
                return VLN_DECLINED;
            }

            dot_pos = i;
            continue;
        }

        if (ch >= 'A' && ch <= 'Z') {
            lower = 1;
            continue;
        }

        if (ch == ':' && state == sw_literal) {
            continue;
        }

        if (!vln_stream_host_char(ch)) {
            return VLN_DECLINED;
        }
    }

    if (state == sw_literal) {
        return VLN_DECLINED;
    }

    if (dot_pos == host_len - 1) {
        host_len--;
    }

    if (host_len == 0) {
        return VLN_DECLINED;
    }

    // Without alloc and without capitals the data pointer stays on the caller's bytes and only the
    // length shrinks.
    if (alloc || lower) {
        host->data = (u_char *) vln_pnalloc(pool, host_len);
        if (host->data == NULL) {
            return VLN_ERROR;
        }

        vln_strlow(host->data, h, host_len);
    }

    host->len = host_len;

    return VLN_OK;
}


// Tries the hash of names first, then the regexes in table order, where the first match wins.
// VLN_DECLINED means no match and leaves *cscfp as it was; a regex result other than a match or a
// miss stops the search with VLN_ERROR.
vln_int_t
vln_stream_find_virtual_server(vln_stream_session_t *s, vln_str_t *host,
    vln_stream_core_srv_conf_t **cscfp)
{
    vln_int_t                    rc;
    vln_uint_t                   i;
    vln_stream_server_name_t    *sn;
    vln_stream_virtual_names_t  *vn;
    vln_stream_core_srv_conf_t  *cscf;

    vn = s->virtual_names;

    if (vn == NULL) {
        return VLN_DECLINED;
    }

    cscf = (vln_stream_core_srv_conf_t *)
               vln_hash_find_combined(&vn->names,
                                      vln_hash_key(host->data, host->len),
                                      host->data, host->len);
    if (cscf) {
        *cscfp = cscf;
        return VLN_OK;
    }

    if (host->len == 0 || vn->nregex == 0) {
        return VLN_DECLINED;
    }

    sn = vn->regex;

    for (i = 0; i < vn->nregex; i++) {

        rc = vln_stream_regex_exec(s, sn[i].regex, host);

        if (rc == VLN_DECLINED) {
            continue;
        }

        if (rc == VLN_OK) {
            *cscfp = sn[i].server;
            return VLN_OK;
        }

        return VLN_ERROR;
    }

    return VLN_DECLINED;
}


void
vln_stream_set_virtual_server(vln_stream_session_t *s,
    vln_stream_core_srv_conf_t *cscf)
{
    s->srv_conf = cscf->ctx->srv_conf;

    vln_stream_set_log(s->connection, cscf->error_log);
}
