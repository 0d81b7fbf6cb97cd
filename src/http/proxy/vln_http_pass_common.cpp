/*
 * Shared pieces of the pass directives.
 */
#include "vln_http_pass_common.h"


// Supports pass directives in two phases: at configuration time a target with variables is
// compiled into length and value scripts, and at request time the evaluated text is parsed into
// r->upstream->resolved. A second pair of functions handles upstream settings:
// vln_http_pass_init_short puts unset markers in a record, and vln_http_pass_merge_short replaces
// those still there with the enclosing level's value or a default, so the markers must be in place
// before directives are read.
char *
vln_http_pass_compile(vln_conf_t *cf, vln_str_t *target,
    vln_array_t **lengths, vln_array_t **values)
{
    vln_array_t                *flushes = NULL;
    vln_http_script_compile_t   sc;

    vln_memzero(&sc, sizeof(vln_http_script_compile_t));

    sc.cf = cf;
    sc.flushes = &flushes;
    sc.source = target;
    sc.lengths = lengths;
    sc.values = values;
    sc.variables = vln_http_script_variables_count(target);
    // Both scripts are requested in complete form, since a runner may get only their elements and
    // no count, as in vln_http_proxy_eval.
    sc.complete_lengths = 1;
    sc.complete_values = 1;

    if (vln_http_script_compile(&sc) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Needs r->upstream to exist already, because the result is stored there; the record comes from
// the request pool and lives as long as the request.
vln_int_t
vln_http_pass_eval(vln_http_request_t *r, vln_str_t *url, vln_uint_t level)
{
    vln_url_t                      u;
    vln_http_upstream_resolved_t  *ur;

    vln_memzero(&u, sizeof(vln_url_t));

    u.url = *url;
    u.no_resolve = 1;

    if (vln_parse_url(r->pool, &u) != VLN_OK) {
        // The parser may fail without giving a reason, and then nothing is logged here.
        if (u.err) {
            vln_log_error(level, r->connection->log, 0,
                          "%s in upstream \"%V\"", u.err, &u.url);
        }

        return VLN_ERROR;
    }

    ur = (vln_http_upstream_resolved_t *)
             vln_pcalloc(r->pool, sizeof(vln_http_upstream_resolved_t));
    if (ur == NULL) {
        return VLN_ERROR;
    }

    r->upstream->resolved = ur;

    if (u.addrs) {
        ur->sockaddr = u.addrs[0].sockaddr;
        ur->socklen = u.addrs[0].socklen;
        ur->name = u.addrs[0].name;
        ur->naddrs = 1;
    }

    ur->host = u.host;
    ur->port = u.port;
    ur->no_port = u.no_port;

    return VLN_OK;
}


// next_upstream is merged below but not marked here, so its starting value has to come from the
// code that creates the record.
void
vln_http_pass_init_short(vln_http_upstream_conf_t *conf)
{
    conf->local = (vln_http_upstream_local_t *) VLN_CONF_UNSET_PTR;
    conf->socket_keepalive = VLN_CONF_UNSET;
    conf->next_upstream_tries = VLN_CONF_UNSET_UINT;
    conf->connect_timeout = VLN_CONF_UNSET_MSEC;
    conf->send_timeout = VLN_CONF_UNSET_MSEC;
    conf->read_timeout = VLN_CONF_UNSET_MSEC;
    conf->next_upstream_timeout = VLN_CONF_UNSET_MSEC;
    conf->buffer_size = VLN_CONF_UNSET_SIZE;
}


void
vln_http_pass_merge_short(vln_http_upstream_conf_t *conf,
    vln_http_upstream_conf_t *prev)
{
    vln_conf_merge_ptr_value(conf->local, prev->local, NULL);
    vln_conf_merge_value(conf->socket_keepalive, prev->socket_keepalive, 0);
    vln_conf_merge_uint_value(conf->next_upstream_tries,
                              prev->next_upstream_tries, 0);
    vln_conf_merge_msec_value(conf->connect_timeout, prev->connect_timeout,
                              60000);
    vln_conf_merge_msec_value(conf->send_timeout, prev->send_timeout, 60000);
    vln_conf_merge_msec_value(conf->read_timeout, prev->read_timeout, 60000);
    vln_conf_merge_msec_value(conf->next_upstream_timeout,
                              prev->next_upstream_timeout, 0);
    vln_conf_merge_size_value(conf->buffer_size, prev->buffer_size,
                              (size_t) vln_pagesize);

    vln_conf_merge_bitmask_value(conf->next_upstream, prev->next_upstream,
                                 (VLN_CONF_BITMASK_SET
                                  |VLN_HTTP_UPSTREAM_FT_ERROR
                                  |VLN_HTTP_UPSTREAM_FT_TIMEOUT));

    // Off overrides whatever was named beside it: error together with off is reduced to off alone,
    // plus the set flag.
    if (conf->next_upstream & VLN_HTTP_UPSTREAM_FT_OFF) {
        conf->next_upstream = VLN_CONF_BITMASK_SET|VLN_HTTP_UPSTREAM_FT_OFF;
    }
}
