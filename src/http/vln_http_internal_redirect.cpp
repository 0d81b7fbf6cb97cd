/*
 * Internal redirects and named locations keep the request record, its
 * pool, body, headers and variables, and start over with a new location:
 * every module context is cleared, so no handler of the old location
 * sees its state again.  Both take a reference on the main request,
 * which the caller's finalising with VLN_DONE gives back; so the request
 * survives a redirected run that finishes before the caller returns.
 */
#include "vln_http.h"


// Moves a running request to another location and runs it there within the same call. Both kinds
// of redirect use up one of the request's URI changes, switch r->loc_conf, clear the module
// contexts and then apply the new location's settings, in that order. A redirect to a URI goes
// through vln_http_handler again, while a named location enters the phase engine at its
// location-rewrite index. Cleanups form a linked list on the main request, which
// vln_http_free_request walks.
static void
vln_http_clear_module_contexts(vln_http_request_t *r)
{
    vln_memzero(r->ctx, sizeof(void *) * vln_http_max_module);
}


vln_int_t
vln_http_internal_redirect(vln_http_request_t *r, vln_str_t *uri,
    vln_str_t *args)
{
    vln_http_core_srv_conf_t  *cscf;

    r->uri_changes--;

    // The count drops before the test: 2 becomes 1 and the redirect goes on, 1 becomes 0 and the
    // request ends with 500.
    if (r->uri_changes == 0) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "rewrite or internal redirection cycle "
                      "while internally redirecting to \"%V\"", uri);

        r->main->count++;
        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_DONE;
    }

    // Takes over the pointer and length, not the bytes, so the caller's string must live as long
    // as the request uses it.
    r->uri = *uri;

    if (args) {
        r->args = *args;

    } else {
        vln_str_null(&r->args);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "internal redirect: \"%V?%V\"", uri, &r->args);

    vln_http_set_exten(r);

    vln_http_clear_module_contexts(r);

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];
    // Back to the server's own location settings, so that nothing of the old location is left when
    // the new URI is matched.
    r->loc_conf = cscf->ctx->loc_conf;

    vln_http_update_location_config(r);

    r->cache = NULL;

    r->internal = 1;
    r->valid_unparsed_uri = 0;
    r->add_uri_to_alias = 0;
    r->main->count++;

    vln_http_handler(r);

    return VLN_DONE;
}


vln_int_t
vln_http_named_location(vln_http_request_t *r, vln_str_t *name)
{
    vln_http_core_srv_conf_t    *cscf;
    vln_http_core_loc_conf_t   **clcfp;
    vln_http_core_main_conf_t   *cmcf;

    // Taken before the first check, so that the error exits below hold the extra reference too.
    r->main->count++;
    r->uri_changes--;

    if (r->uri_changes == 0) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "rewrite or internal redirection cycle "
                      "while redirect to named location \"%V\"", name);

        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_DONE;
    }

    if (r->uri.len == 0) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "empty URI in redirect to named location \"%V\"", name);

        vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_DONE;
    }

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    // The list ends with a null pointer and may itself be null; both cases lead to the 500 after
    // the loop.
    for (clcfp = cscf->named_locations; clcfp && *clcfp; clcfp++) {

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "test location: \"%V\"", &(*clcfp)->name);

        // Equal lengths are required first; otherwise "@a" would match the start of "@ab".
        if (name->len != (*clcfp)->name.len
            || vln_strncmp(name->data, (*clcfp)->name.data, name->len) != 0)
        {
            continue;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "using location: %V \"%V?%V\"",
                      name, &r->uri, &r->args);

        r->internal = 1;
        // Cleared before the new location's settings are applied, so a handler of the old location
        // cannot carry over.
        r->content_handler = NULL;
        r->uri_changed = 0;
        r->loc_conf = (*clcfp)->loc_conf;

        vln_http_clear_module_contexts(r);

        vln_http_update_location_config(r);

        cmcf = (vln_http_core_main_conf_t *)
                   r->main_conf[vln_http_core_module.ctx_index];

        r->phase_handler = cmcf->phase_engine.location_rewrite_index;

        // Set before the phases run, so that a handler they install is not overwritten.
        r->write_event_handler = vln_http_core_run_phases;
        vln_http_core_run_phases(r);

        return VLN_DONE;
    }

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "could not find named location \"%V\"", name);

    vln_http_finalize_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);

    return VLN_DONE;
}


vln_http_cleanup_t *
vln_http_cleanup_add(vln_http_request_t *r, size_t size)
{
    vln_http_cleanup_t  *cln;

    // A subrequest's cleanup goes to the main request, so it lives and runs with the main
    // request's pool.
    r = r->main;

    cln = (vln_http_cleanup_t *) vln_palloc(r->pool,
                                            sizeof(vln_http_cleanup_t));
    if (cln == NULL) {
        return NULL;
    }

    if (size) {
        cln->data = vln_palloc(r->pool, size);
        if (cln->data == NULL) {
            return NULL;
        }

    } else {
        cln->data = NULL;
    }

    cln->handler = NULL;
    cln->next = r->cleanup;

    // Linked after both allocations have succeeded, so a failed call leaves no half-built entry in
    // the list. An entry whose handler is still null is skipped when the request is freed.
    r->cleanup = cln;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http cleanup add: %p", cln);

    return cln;
}
