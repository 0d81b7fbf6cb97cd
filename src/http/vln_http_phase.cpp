/*
 * The phase engine: its layout from the handlers modules pushed, the
 * runner, and the checkers that turn each handler's result into the
 * next step.
 */
#include "vln_http.h"
#include "vln_event_core.h"
#include "vln_event_posted.h"
#include "vln_event_timer.h"


static void vln_http_auth_delay_handler(vln_http_request_t *r);


// Gives the phases that take handlers their arrays, which has to happen before modules push into
// them. The table goes by phase number, so an added phase needs its entry at the same place. A 0
// marks a phase that gets no array.
vln_int_t
vln_http_init_phases(vln_conf_t *cf)
{
    vln_uint_t                  i;
    vln_http_core_main_conf_t  *cmcf;

    static const vln_uint_t  capacity[VLN_HTTP_PHASES] = {
        1, 1, 0, 1, 0, 1, 2, 0, 2, 4, 1
    };

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    for (i = 0; i < VLN_HTTP_PHASES; i++) {
        if (capacity[i] == 0) {
            continue;
        }

        if (vln_array_init(&cmcf->phases[i].handlers, cf->pool, capacity[i],
                           sizeof(vln_http_handler_t))
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* The checker of the entries of phase i. */
static vln_http_phase_handler_pt
vln_http_phase_checker(vln_uint_t i)
{
    switch (i) {
    case VLN_HTTP_SERVER_REWRITE_PHASE:
    case VLN_HTTP_REWRITE_PHASE:
        return vln_http_core_rewrite_phase;
    case VLN_HTTP_ACCESS_PHASE:
        return vln_http_core_access_phase;
    case VLN_HTTP_CONTENT_PHASE:
        return vln_http_core_content_phase;
    default:
        return vln_http_core_generic_phase;
    }
}


// Flattens the handlers of the phases before the log phase into one array, so it has to run after
// the modules have pushed theirs. An entry holds its checker, and next is where that checker may
// jump. The log phase is left out.
vln_int_t
vln_http_init_phase_handlers(vln_conf_t *cf, vln_http_core_main_conf_t *cmcf)
{
    vln_int_t                   j;
    vln_uint_t                  i, n, k, find_config_index;
    vln_uint_t                  use_rewrite, use_access;
    vln_http_handler_t         *h;
    vln_http_phase_handler_t   *ph;
    vln_http_phase_handler_pt   checker;

    use_rewrite = cmcf->phases[VLN_HTTP_REWRITE_PHASE].handlers.nelts ? 1 : 0;
    use_access = cmcf->phases[VLN_HTTP_ACCESS_PHASE].handlers.nelts ? 1 : 0;

    // One entry for the location search, and one each for post-rewrite and post-access when those
    // have something to follow. With one rewrite handler, two access handlers and nothing else,
    // the sum is 3 + 3 + 1 for the content entry, 7 in all.
    n = 1 + use_rewrite + use_access;

    for (i = 0; i < VLN_HTTP_LOG_PHASE; i++) {
        n += cmcf->phases[i].handlers.nelts;
    }

    /*
     * The content checker's entry stands even when no module registered
     * a content handler: it ends the request (403 or 404), where a run
     * off the engine's end would leave it hanging without a timer.
     */
    if (cmcf->phases[VLN_HTTP_CONTENT_PHASE].handlers.nelts == 0) {
        n++;
    }

    // The additional entry stays zeroed: its NULL checker is what stops vln_http_core_run_phases.
    ph = (vln_http_phase_handler_t *)
             vln_pcalloc(cf->pool, sizeof(vln_http_phase_handler_t) * (n + 1));
    if (ph == NULL) {
        return VLN_ERROR;
    }

    cmcf->phase_engine.handlers = ph;
    k = 0;
    find_config_index = 0;

    for (i = 0; i < VLN_HTTP_LOG_PHASE; i++) {
        h = (vln_http_handler_t *) cmcf->phases[i].handlers.elts;

        switch (i) {

        case VLN_HTTP_SERVER_REWRITE_PHASE:
            // The index is taken even if the phase has no handlers, and then names the entry that
            // comes next. It must hold -1 beforehand to be set.
            if (cmcf->phase_engine.server_rewrite_index == (vln_uint_t) -1) {
                cmcf->phase_engine.server_rewrite_index = k;
            }
            break;

        case VLN_HTTP_FIND_CONFIG_PHASE:
            find_config_index = k;
            ph[k].checker = vln_http_core_find_config_phase;
            k++;
            continue;

        case VLN_HTTP_REWRITE_PHASE:
            if (cmcf->phase_engine.location_rewrite_index == (vln_uint_t) -1) {
                cmcf->phase_engine.location_rewrite_index = k;
            }
            break;

        case VLN_HTTP_POST_REWRITE_PHASE:
            if (use_rewrite) {
                ph[k].checker = vln_http_core_post_rewrite_phase;
                // The jump back: after a URI change the location search runs again.
                // find_config_index is known by now only because that phase has the lower number.
                ph[k].next = find_config_index;
                k++;
            }
            continue;

        case VLN_HTTP_POST_ACCESS_PHASE:
            if (use_access) {
                ph[k].checker = vln_http_core_post_access_phase;
                ph[k].next = k + 1;
                k++;
            }
            continue;

        case VLN_HTTP_CONTENT_PHASE:
            if (cmcf->phases[i].handlers.nelts == 0) {
                ph[k].checker = vln_http_core_content_phase;
                ph[k].next = k + 1;
                k++;
                continue;
            }
            break;
        }

        checker = vln_http_phase_checker(i);
        // n now is the index of the first entry after this phase, the target for leaving it early.
        n = k + cmcf->phases[i].handlers.nelts;

        if (i == VLN_HTTP_ACCESS_PHASE && use_access) {
            /* past the post-access entry */
            n++;
        }

        // Handlers are laid out in reverse, so the one pushed last runs first. j is signed for the
        // sake of an empty phase, where it starts at -1.
        for (j = (vln_int_t) cmcf->phases[i].handlers.nelts - 1; j >= 0; j--) {
            ph[k].checker = checker;
            ph[k].handler = h[j];
            ph[k].next = n;
            k++;
        }
    }

    return VLN_OK;
}


// Starts a request in the engine. A request from outside begins at entry 0; an internal one begins
// at the server rewrite index and leaves keepalive and lingering_close as they are.
void
vln_http_handler(vln_http_request_t *r)
{
    vln_http_core_main_conf_t  *cmcf;

    r->connection->log->action = NULL;

    if (!r->internal) {
        switch (r->headers_in.connection_type) {
        case 0:
            r->keepalive = (r->http_version > VLN_HTTP_VERSION_10);
            break;

        case VLN_HTTP_CONNECTION_CLOSE:
            r->keepalive = 0;
            break;

        case VLN_HTTP_CONNECTION_KEEP_ALIVE:
            r->keepalive = 1;
            break;
        }

        r->lingering_close = (r->headers_in.content_length_n > 0
                              || r->headers_in.chunked);
        r->phase_handler = 0;

    } else {
        cmcf = (vln_http_core_main_conf_t *)
                   r->main_conf[vln_http_core_module.ctx_index];
        r->phase_handler = cmcf->phase_engine.server_rewrite_index;
    }

    r->valid_location = 1;
    r->gzip_tested = 0;
    r->gzip_ok = 0;
    r->gzip_vary = 0;

    // When a handler suspends the request, the next write event comes back to the runner, which
    // goes on from r->phase_handler.
    r->write_event_handler = vln_http_core_run_phases;
    vln_http_core_run_phases(r);
}


// A checker moves r->phase_handler itself and returns VLN_AGAIN to go on. VLN_OK means stop,
// because the request waits or has been finalised, so r is not touched after it.
void
vln_http_core_run_phases(vln_http_request_t *r)
{
    vln_int_t                   rc;
    vln_http_phase_handler_t   *ph;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               r->main_conf[vln_http_core_module.ctx_index];

    ph = cmcf->phase_engine.handlers;

    while (ph[r->phase_handler].checker) {

        rc = ph[r->phase_handler].checker(r, &ph[r->phase_handler]);

        if (rc == VLN_OK) {
            return;
        }
    }
}


// Runs a handler whose VLN_OK ends the phase: the jump to next skips the handlers left in it.
// VLN_DECLINED passes on to the next one.
vln_int_t
vln_http_core_generic_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph)
{
    vln_int_t  rc;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "generic phase: %ui", (vln_uint_t) r->phase_handler);

    rc = ph->handler(r);

    if (rc == VLN_OK) {
        r->phase_handler = ph->next;
        return VLN_AGAIN;
    }

    if (rc == VLN_DECLINED) {
        r->phase_handler++;
        return VLN_AGAIN;
    }

    // The handler waits for something. r->phase_handler is unchanged, so the same handler is
    // called again when the runner resumes.
    if (rc == VLN_AGAIN || rc == VLN_DONE) {
        return VLN_OK;
    }

    vln_http_finalize_request(r, rc);

    return VLN_OK;
}


// Unlike in the generic checker, VLN_OK does not jump out of the phase; it goes to
// vln_http_finalize_request like other results. To let the phase go on, a handler has to return
// VLN_DECLINED.
vln_int_t
vln_http_core_rewrite_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph)
{
    vln_int_t  rc;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "rewrite phase: %ui", (vln_uint_t) r->phase_handler);

    rc = ph->handler(r);

    if (rc == VLN_DECLINED) {
        r->phase_handler++;
        return VLN_AGAIN;
    }

    if (rc == VLN_DONE) {
        return VLN_OK;
    }

    vln_http_finalize_request(r, rc);

    return VLN_OK;
}


// Picks the location for r->uri and applies its configuration. It can run several times for one
// request, since vln_http_core_post_rewrite_phase leads back here.
vln_int_t
vln_http_core_find_config_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph)
{
    u_char                    *p;
    size_t                     len;
    vln_int_t                  rc;
    vln_header_line_t         *h;
    vln_http_core_loc_conf_t  *clcf;

    (void) ph;

    // Both may be left from a former pass. A uri_changed still set would make the post-rewrite
    // checker loop again without a new change.
    r->content_handler = NULL;
    r->uri_changed = 0;

    rc = vln_http_find_location(&r->loc_conf, &r->uri,
                                vln_http_regex_match_request, r);

    if (rc == VLN_ERROR) {
        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_OK;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // An internal location answers a request from outside as if it did not exist. This comes
    // before the redirect below, which would give its name away.
    if (!r->internal && clcf->internal) {
        vln_http_finalize_request(r, VLN_HTTP_NOT_FOUND);
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "using configuration \"%s%V\"",
                  (clcf->noname ? "*" : (clcf->exact_match ? "=" : "")),
                  &clcf->name);

    vln_http_update_location_config(r);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http cl:%O max:%O",
                  r->headers_in.content_length_n, clcf->client_max_body_size);

    // -1 means no length was given, and a limit of 0 means no limit. The length may equal the
    // limit: with 1000, a body of 1000 bytes passes and 1001 does not.
    if (r->headers_in.content_length_n != -1
        && !r->discard_body
        && clcf->client_max_body_size
        && clcf->client_max_body_size < r->headers_in.content_length_n)
    {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "client intended to send too large body: %O bytes",
                      r->headers_in.content_length_n);

        r->expect_tested = 1;
        (void) vln_http_discard_request_body(r);
        vln_http_finalize_request(r, VLN_HTTP_REQUEST_ENTITY_TOO_LARGE);
        return VLN_OK;
    }

    if (rc == VLN_DONE) {
        if (r->headers_out.location) {
            r->headers_out.location->hash = 0;
            r->headers_out.location = NULL;
        }

        h = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
        if (h == NULL) {
            vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
            return VLN_OK;
        }

        h->hash = 1;
        h->next = NULL;
        vln_str_set(&h->name, "Location");

        if (r->args.len == 0) {
            h->value = clcf->escaped_name;

        } else {
            // The 1 is for the "?": with "/a/" and "x=1" the value is "/a/?x=1", 7 bytes and no
            // closing zero.
            len = clcf->escaped_name.len + 1 + r->args.len;
            p = (u_char *) vln_pnalloc(r->pool, len);

            if (p == NULL) {
                h->hash = 0;
                vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
                return VLN_OK;
            }

            h->value.len = len;
            h->value.data = p;

            p = vln_cpymem(p, clcf->escaped_name.data, clcf->escaped_name.len);
            *p++ = '?';
            vln_memcpy(p, r->args.data, r->args.len);
        }

        r->headers_out.location = h;

        vln_http_finalize_request(r, VLN_HTTP_MOVED_PERMANENTLY);
        return VLN_OK;
    }

    r->phase_handler++;
    return VLN_AGAIN;
}


vln_int_t
vln_http_core_post_rewrite_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph)
{
    vln_http_core_srv_conf_t  *cscf;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "post rewrite phase: %ui", (vln_uint_t) r->phase_handler);

    if (!r->uri_changed) {
        r->phase_handler++;
        return VLN_AGAIN;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "uri changes: %d", (int) r->uri_changes);

    // uri_changes counts down what is left, and reaching 0 is the failure: from 3, two changes
    // restart the search and the third ends with a 500.
    r->uri_changes--;

    if (r->uri_changes == 0) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "rewrite or internal redirection cycle "
                      "while processing \"%V\"", &r->uri);

        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_OK;
    }

    r->phase_handler = ph->next;

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];
    // The former search left its location's configuration in r->loc_conf; the new one has to start
    // from the server's.
    r->loc_conf = cscf->ctx->loc_conf;

    return VLN_AGAIN;
}


/* Hides the challenges a refusing handler added once another allowed. */
static void
vln_http_hide_challenges(vln_http_request_t *r)
{
    vln_uint_t          i;
    vln_list_part_t    *part;
    vln_header_line_t  *h;
    vln_str_t           name;

    if (r->method == VLN_HTTP_CONNECT) {
        vln_str_set(&name, "Proxy-Authenticate");
    } else {
        vln_str_set(&name, "WWW-Authenticate");
    }

    part = &r->headers_out.headers.part;
    h = (vln_header_line_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = (vln_header_line_t *) part->elts;
            // h[0] of the new part is read without another test of nelts, so a further part must
            // hold at least one header.
            i = 0;
        }

        if (h[i].name.len == name.len
            && vln_strncasecmp(h[i].name.data, name.data, name.len) == 0)
        {
            h[i].hash = 0;
        }
    }

    if (r->method != VLN_HTTP_CONNECT) {
        r->headers_out.www_authenticate = NULL;
    }
}


/*
 * A 401 or 407 is answered at once, or auth_delay later but never in
 * the pass that decided it.  VLN_OK, or a status for the checker to
 * finalise with.
 */
static vln_int_t
vln_http_core_auth_delay(vln_http_request_t *r)
{
    vln_event_t               *rev, *wev;
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // No delay is configured; the caller takes VLN_DECLINED as the order to finalise at once.
    if (clcf->auth_delay == 0) {
        return VLN_DECLINED;
    }

    vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                  "delaying unauthorized request");

    rev = r->connection->read;

    if (rev->ready) {
        vln_event_post(rev, &vln_posted_events);

    } else if (vln_handle_read_event(rev, 0) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->read_event_handler = vln_http_test_reading;
    // This replaces vln_http_core_run_phases, so a write event during the delay does not run the
    // access handlers again.
    r->write_event_handler = vln_http_auth_delay_handler;

    wev = r->connection->write;

    // The flag holds back the answer: while it is set, vln_http_auth_delay_handler only asks for
    // the write event again and returns.
    wev->delayed = 1;
    vln_event_timer_arm(wev, clcf->auth_delay);

    /* the handler sees the write event first in the next pass */
    vln_event_post(wev, &vln_posted_next_events);

    return VLN_OK;
}


/* Finalises with the kept access code after the auth delay. */
static vln_int_t
vln_http_core_answer_access(vln_http_request_t *r)
{
    vln_int_t  rc;

    rc = vln_http_core_auth_delay(r);

    // The answer now waits for the timer, and r->access_code has to stay for
    // vln_http_auth_delay_handler to use.
    if (rc == VLN_OK) {
        return VLN_OK;
    }

    if (rc == VLN_DECLINED) {
        rc = (vln_int_t) r->access_code;
        // Cleared before finalising, so that a further pass through the phases cannot meet the old
        // refusal.
        r->access_code = 0;
    }

    vln_http_finalize_request(r, rc);

    return VLN_OK;
}


static void
vln_http_auth_delay_handler(vln_http_request_t *r)
{
    vln_event_t  *wev;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "auth delay handler");

    wev = r->connection->write;

    if (wev->delayed) {
        /* woken by something else: the timer is still to come */
        if (vln_handle_write_event(wev, 0) != VLN_OK) {
            vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        }

        return;
    }

    r->write_event_handler = vln_http_request_empty_handler;

    vln_http_finalize_request(r, (vln_int_t) r->access_code);
    r->access_code = 0;
}


// Two rules meet here. With VLN_HTTP_SATISFY_ALL each handler must allow or decline, and the first
// refusal ends the phase. Otherwise one VLN_OK is enough, and a refusal is only noted in
// r->access_code for the post-access entry.
vln_int_t
vln_http_core_access_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph)
{
    vln_int_t                  rc;
    vln_http_core_loc_conf_t  *clcf;

    // Subrequests skip the access handlers and, as next points past it, the post-access entry too.
    if (r != r->main) {
        r->phase_handler = ph->next;
        return VLN_AGAIN;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "access phase: %ui", (vln_uint_t) r->phase_handler);

    rc = ph->handler(r);

    if (rc == VLN_DECLINED) {
        r->phase_handler++;
        return VLN_AGAIN;
    }

    if (rc == VLN_AGAIN || rc == VLN_DONE) {
        return VLN_OK;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (clcf->satisfy == VLN_HTTP_SATISFY_ALL) {

        if (rc == VLN_OK) {
            r->phase_handler++;
            return VLN_AGAIN;
        }

        if (rc == VLN_HTTP_UNAUTHORIZED || rc == 407) {
            r->access_code = rc;
            return vln_http_core_answer_access(r);
        }

    } else {

        if (rc == VLN_OK) {
            r->access_code = 0;
            vln_http_hide_challenges(r);

            r->phase_handler = ph->next;
            return VLN_AGAIN;
        }

        if (rc == VLN_HTTP_FORBIDDEN || rc == VLN_HTTP_UNAUTHORIZED
            || rc == 407)
        {
            // A kept 401 or 407 is not overwritten: a 403 after a 401 leaves the 401, and a 401
            // after a 403 takes its place. The client is thus asked for credentials if one of the
            // handlers wanted them.
            if (r->access_code != VLN_HTTP_UNAUTHORIZED
                && r->access_code != 407)
            {
                r->access_code = rc;
            }

            r->phase_handler++;
            return VLN_AGAIN;
        }
    }

    vln_http_finalize_request(r, rc);

    return VLN_OK;
}


// Reached when no access handler jumped past it. Under the all rule nothing was refused and the
// code is 0; under the other rule it is the refusal that was kept, or 0 if the handlers all
// declined.
vln_int_t
vln_http_core_post_access_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph)
{
    vln_int_t  access_code;

    (void) ph;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "post access phase: %ui", (vln_uint_t) r->phase_handler);

    access_code = (vln_int_t) r->access_code;

    if (access_code == 0) {
        r->phase_handler++;
        return VLN_AGAIN;
    }

    if (access_code == VLN_HTTP_UNAUTHORIZED || access_code == 407) {
        return vln_http_core_answer_access(r);
    }

    r->access_code = 0;

    if (access_code == VLN_HTTP_FORBIDDEN) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "access forbidden by rule");
    }

    vln_http_finalize_request(r, access_code);

    return VLN_OK;
}


vln_int_t
vln_http_core_content_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph)
{
    size_t     root;
    vln_int_t  rc;
    vln_str_t  path;

    // A content handler set for the request replaces the whole phase, and the registered handlers
    // are not asked. The write handler is made empty first, so later write events do not enter the
    // phases again unless the content handler sets its own.
    if (r->content_handler) {
        r->write_event_handler = vln_http_request_empty_handler;
        vln_http_finalize_request(r, r->content_handler(r));
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "content phase: %ui", (vln_uint_t) r->phase_handler);

    if (ph->handler) {
        rc = ph->handler(r);

        if (rc != VLN_DECLINED) {
            vln_http_finalize_request(r, rc);
            return VLN_OK;
        }

        // Looks one entry ahead: a checker there means another content handler to try, while the
        // zeroed last entry means that all have declined.
        ph++;

        if (ph->checker) {
            r->phase_handler++;
            return VLN_AGAIN;
        }
    }

    if (r->uri.len && r->uri.data[r->uri.len - 1] == '/') {

        // The path is needed only for the log, so a failed mapping still ends in the 403.
        if (vln_http_map_uri_to_path(r, &path, &root, 0) != NULL) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "directory index of \"%s\" is forbidden",
                          path.data);
        }

        vln_http_finalize_request(r, VLN_HTTP_FORBIDDEN);
        return VLN_OK;
    }

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0, "no handler found");

    vln_http_finalize_request(r, VLN_HTTP_NOT_FOUND);

    return VLN_OK;
}
