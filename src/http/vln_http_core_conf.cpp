/*
 * The HTTP core module's three records: creation with their unset
 * markers, the defaults of the main record, and the merges of the server
 * and location records.
 */
#include "vln_http_core_handlers.h"


// Builds the configuration records in two stages. The create functions allocate zeroed records and
// mark fields as unset, so that a directive's explicit zero can be told from silence; once
// directives are read, the init and merge functions replace the markers with the enclosing level's
// value or a default. The location merge also writes to the parent record: it builds the parent's
// types hash and an empty resolver there on first need, so that sibling locations share them.
// Memory comes from the configuration pool, and failures are passed up as NULL or an error code.
static vln_str_t  vln_http_core_default_types[] = {
    vln_string("text/html"),
    vln_string("image/gif"),
    vln_string("image/jpeg"),
    vln_null_string
};

// Runs parallel to the type table above: entry i here maps to entry i there, so both must be
// changed together. The null string ends the loop in vln_http_core_merge_types.
static vln_str_t  vln_http_core_default_exts[] = {
    vln_string("html"),
    vln_string("gif"),
    vln_string("jpg"),
    vln_null_string
};

// Used by the location merge as the default when no level has set a client body path.
static vln_path_init_t  vln_http_client_temp_path = {
    vln_string("temp/client_body_temp"), { 0, 0, 0 }
};


static vln_int_t vln_http_core_merge_types(vln_conf_t *cf,
    vln_http_core_loc_conf_t *prev, vln_http_core_loc_conf_t *conf);
static vln_int_t vln_http_core_types_hash(vln_conf_t *cf,
    vln_http_core_loc_conf_t *clcf, vln_http_core_loc_conf_t *sizes);


// Returns NULL when the record or its server array can't be allocated. Fields not assigned here
// stay zero from vln_pcalloc, among them ncaptures, which vln_http_core_init_main_conf tests for
// zero.
void *
vln_http_core_create_main_conf(vln_conf_t *cf)
{
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_core_main_conf_t));
    if (cmcf == NULL) {
        return NULL;
    }

    if (vln_array_init(&cmcf->servers, cf->pool, 4,
                       sizeof(vln_http_core_srv_conf_t *))
        != VLN_OK)
    {
        return NULL;
    }

    // These markers are what vln_http_core_init_main_conf looks for; a size left at zero here
    // would be taken as configured and miss its default.
    cmcf->server_names_hash_max_size = VLN_CONF_UNSET_UINT;
    cmcf->server_names_hash_bucket_size = VLN_CONF_UNSET_UINT;
    cmcf->variables_hash_max_size = VLN_CONF_UNSET_UINT;
    cmcf->variables_hash_bucket_size = VLN_CONF_UNSET_UINT;

    // Zero is a valid index, so the largest unsigned value stands for no index yet.
    cmcf->phase_engine.server_rewrite_index = (vln_uint_t) -1;
    cmcf->phase_engine.location_rewrite_index = (vln_uint_t) -1;

    return cmcf;
}


// Runs on the finished main record, after its directives. It must run once per record, because the
// ncaptures step below is not repeatable.
char *
vln_http_core_init_main_conf(vln_conf_t *cf, void *conf)
{
    vln_http_core_main_conf_t  *cmcf;

    (void) cf;

    cmcf = (vln_http_core_main_conf_t *) conf;

    vln_conf_init_uint_value(cmcf->server_names_hash_max_size, 512);
    vln_conf_init_uint_value(cmcf->server_names_hash_bucket_size,
                             vln_cacheline_size);

    // Rounds a configured size up to whole cache lines: 100 becomes 128 with 64-byte lines. The
    // default is one line already and passes unchanged.
    cmcf->server_names_hash_bucket_size =
        vln_align(cmcf->server_names_hash_bucket_size, vln_cacheline_size);

    vln_conf_init_uint_value(cmcf->variables_hash_max_size, 1024);
    vln_conf_init_uint_value(cmcf->variables_hash_bucket_size, 64);

    // The default of 64 also goes through the rounding, so it becomes 128 on a machine with
    // 128-byte cache lines. Aligning has to follow the default, or the unset marker itself would
    // be rounded.
    cmcf->variables_hash_bucket_size =
        vln_align(cmcf->variables_hash_bucket_size, vln_cacheline_size);

    // Turns a count of captures into a count of slots, three for each capture and three more for
    // one extra: 2 becomes (2 + 1) * 3 = 9. Zero stays zero. A second run would scale the result
    // again.
    if (cmcf->ncaptures) {
        cmcf->ncaptures = (cmcf->ncaptures + 1) * 3;
    }

    return VLN_CONF_OK;
}


// The server_names array starts empty, and vln_http_core_merge_srv_conf relies on that to notice a
// server without names. large_client_header_buffers has no marker here and stays zeroed until its
// merge.
void *
vln_http_core_create_srv_conf(vln_conf_t *cf)
{
    vln_http_core_srv_conf_t  *cscf;

    cscf = (vln_http_core_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_core_srv_conf_t));
    if (cscf == NULL) {
        return NULL;
    }

    if (vln_array_init(&cscf->server_names, cf->pool, 4,
                       sizeof(vln_http_server_name_t))
        != VLN_OK)
    {
        return NULL;
    }

    cscf->connection_pool_size = VLN_CONF_UNSET_SIZE;
    cscf->request_pool_size = VLN_CONF_UNSET_SIZE;
    cscf->client_header_timeout = VLN_CONF_UNSET_MSEC;
    cscf->client_header_buffer_size = VLN_CONF_UNSET_SIZE;
    cscf->max_headers = VLN_CONF_UNSET_UINT;
    cscf->ignore_invalid_headers = VLN_CONF_UNSET;
    cscf->merge_slashes = VLN_CONF_UNSET;
    cscf->underscores_in_headers = VLN_CONF_UNSET;

    // Records where the server block was read; without a configuration file both fields stay zero.
    // The name is a borrowed pointer, not a copy.
    if (cf->conf_file) {
        cscf->file_name = cf->conf_file->file.name.data;
        cscf->line = cf->conf_file->line;
    }

    return cscf;
}


/* The primary name: the first one, an expression with its "~", a
 * leading dot dropped. */
static char *
vln_http_core_primary_name(vln_conf_t *cf, vln_http_core_srv_conf_t *conf)
{
    u_char                  *p;
    vln_str_t                name;
    vln_http_server_name_t  *sn;

    // Needs at least one element in server_names; the merge adds an empty name before calling
    // here.
    sn = (vln_http_server_name_t *) conf->server_names.elts;
    name = sn[0].name;

    // An expression's name is stored without its tilde, so one byte is put in front: a name of 5
    // bytes gives a server_name of 6. The buffer has no room for a terminator, so the length must
    // be used.
    if (sn[0].regex) {
        p = (u_char *) vln_pnalloc(cf->pool, name.len + 1);
        if (p == NULL) {
            return VLN_CONF_ERROR;
        }

        p[0] = '~';
        vln_memcpy(p + 1, name.data, name.len);

        conf->server_name.len = name.len + 1;
        conf->server_name.data = p;

        return VLN_CONF_OK;
    }

    // Only the local copy moves past the dot: ".example.com" yields the primary name
    // "example.com", while the entry in server_names keeps its dot for the name lookup tables.
    if (name.len && name.data[0] == '.') {
        name.len--;
        name.data++;
    }

    conf->server_name.len = name.len;
    conf->server_name.data = vln_pstrdup(cf->pool, &name);

    if (conf->server_name.data == NULL) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Merges the http level's values into one server's record. The primary name comes last, since it
// needs the names array filled, and its result becomes the result of the merge.
char *
vln_http_core_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_server_name_t    *sn;
    vln_http_core_srv_conf_t  *prev, *conf;

    prev = (vln_http_core_srv_conf_t *) parent;
    conf = (vln_http_core_srv_conf_t *) child;

    // For each value the child's own setting wins, then the parent's, then the last argument.
    // Sizes are in bytes and times in milliseconds, so 60000 is one minute.
    vln_conf_merge_size_value(conf->connection_pool_size,
                              prev->connection_pool_size, 512);
    vln_conf_merge_size_value(conf->request_pool_size,
                              prev->request_pool_size, 4096);
    vln_conf_merge_msec_value(conf->client_header_timeout,
                              prev->client_header_timeout, 60000);
    vln_conf_merge_size_value(conf->client_header_buffer_size,
                              prev->client_header_buffer_size, 1024);
    vln_conf_merge_bufs_value(conf->large_client_header_buffers,
                              prev->large_client_header_buffers, 4, 8192);

    // Checked after both values are merged, so that an inherited value is caught as well as a
    // direct one. The defaults pass with 8192 against 512; buffers of 256 with the default pool
    // size stop the configuration.
    if (conf->large_client_header_buffers.size < conf->connection_pool_size) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the \"large_client_header_buffers\" size must be "
                           "equal to or greater than \"connection_pool_size\"");
        return VLN_CONF_ERROR;
    }

    vln_conf_merge_uint_value(conf->max_headers, prev->max_headers, 1000);
    vln_conf_merge_value(conf->ignore_invalid_headers,
                         prev->ignore_invalid_headers, 1);
    vln_conf_merge_value(conf->merge_slashes, prev->merge_slashes, 1);
    vln_conf_merge_value(conf->underscores_in_headers,
                         prev->underscores_in_headers, 0);

    // A server without names gets one empty, non-expression name, so element 0 exists for
    // vln_http_core_primary_name. The entry points back to its server like a configured one.
    if (conf->server_names.nelts == 0) {
        sn = (vln_http_server_name_t *) vln_array_push(&conf->server_names);
        if (sn == NULL) {
            return VLN_CONF_ERROR;
        }

        sn->regex = NULL;
        sn->server = conf;
        sn->name.len = 0;
        sn->name.data = (u_char *) "";
    }

    return vln_http_core_primary_name(cf, conf);
}


// A field added to the record needs a choice here: either zero means unset to its merge, or it
// gets a marker that its merge macro recognises.
void *
vln_http_core_create_loc_conf(vln_conf_t *cf)
{
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_core_loc_conf_t));
    if (clcf == NULL) {
        return NULL;
    }

    /* zeroed: the bit masks, types, error pages, root, handler and the
     * location fields start unset or empty */

    clcf->gzip_disable_msie6 = 3;
    // Not tested on its own: vln_http_core_merge_root looks at root.data and then takes alias
    // along with root, or resets it to 0 with the built-in root.
    clcf->alias = VLN_CONF_UNSET_SIZE;

    clcf->client_max_body_size = VLN_CONF_UNSET;
    clcf->directio = VLN_CONF_UNSET;
    clcf->directio_alignment = VLN_CONF_UNSET;
    clcf->client_body_buffer_size = VLN_CONF_UNSET_SIZE;
    clcf->send_lowat = VLN_CONF_UNSET_SIZE;
    clcf->postpone_output = VLN_CONF_UNSET_SIZE;
    clcf->sendfile_max_chunk = VLN_CONF_UNSET_SIZE;
    clcf->read_ahead = VLN_CONF_UNSET_SIZE;
    clcf->subrequest_output_buffer_size = VLN_CONF_UNSET_SIZE;
    // NULL is a real value for these pointers and also their default, so unset needs a different
    // marker. The marker is not an address and must not be followed before the merge has replaced
    // it.
    clcf->limit_rate = (vln_http_complex_value_t *) VLN_CONF_UNSET_PTR;
    clcf->limit_rate_after = (vln_http_complex_value_t *) VLN_CONF_UNSET_PTR;
    clcf->client_body_timeout = VLN_CONF_UNSET_MSEC;
    clcf->send_timeout = VLN_CONF_UNSET_MSEC;
    clcf->keepalive_time = VLN_CONF_UNSET_MSEC;
    clcf->keepalive_timeout = VLN_CONF_UNSET_MSEC;
    clcf->keepalive_min_timeout = VLN_CONF_UNSET_MSEC;
    clcf->lingering_time = VLN_CONF_UNSET_MSEC;
    clcf->lingering_timeout = VLN_CONF_UNSET_MSEC;
    clcf->resolver_timeout = VLN_CONF_UNSET_MSEC;
    clcf->auth_delay = VLN_CONF_UNSET_MSEC;
    clcf->resolver = (vln_resolver_t *) VLN_CONF_UNSET_PTR;
    clcf->keepalive_header = VLN_CONF_UNSET;
    clcf->keepalive_requests = VLN_CONF_UNSET_UINT;
    clcf->satisfy = VLN_CONF_UNSET_UINT;
    clcf->lingering_close = VLN_CONF_UNSET_UINT;
    clcf->if_modified_since = VLN_CONF_UNSET_UINT;
    clcf->max_ranges = VLN_CONF_UNSET_UINT;
    clcf->client_body_in_file_only = VLN_CONF_UNSET_UINT;
    clcf->client_body_in_single_buffer = VLN_CONF_UNSET;
    clcf->internal = VLN_CONF_UNSET;
    clcf->sendfile = VLN_CONF_UNSET;
    clcf->aio = VLN_CONF_UNSET;
    clcf->aio_write = VLN_CONF_UNSET;
    clcf->tcp_nopush = VLN_CONF_UNSET;
    clcf->tcp_nodelay = VLN_CONF_UNSET;
    clcf->reset_timedout_connection = VLN_CONF_UNSET;
    clcf->absolute_redirect = VLN_CONF_UNSET;
    clcf->server_name_in_redirect = VLN_CONF_UNSET;
    clcf->port_in_redirect = VLN_CONF_UNSET;
    clcf->msie_padding = VLN_CONF_UNSET;
    clcf->msie_refresh = VLN_CONF_UNSET;
    clcf->log_not_found = VLN_CONF_UNSET;
    clcf->log_subrequest = VLN_CONF_UNSET;
    clcf->recursive_error_pages = VLN_CONF_UNSET;
    clcf->server_tokens = VLN_CONF_UNSET_UINT;
    clcf->chunked_transfer_encoding = VLN_CONF_UNSET;
    clcf->etag = VLN_CONF_UNSET;
    clcf->gzip_vary = VLN_CONF_UNSET;
    clcf->gzip_http_version = VLN_CONF_UNSET_UINT;
    clcf->gzip_disable = (vln_array_t *) VLN_CONF_UNSET_PTR;
    clcf->early_hints = (vln_array_t *) VLN_CONF_UNSET_PTR;
    clcf->open_file_cache = (vln_open_file_cache_t *)
                                VLN_CONF_UNSET_PTR;
    clcf->open_file_cache_valid = VLN_CONF_UNSET;
    clcf->open_file_cache_min_uses = VLN_CONF_UNSET_UINT;
    clcf->open_file_cache_errors = VLN_CONF_UNSET;
    clcf->open_file_cache_events = VLN_CONF_UNSET;
    clcf->types_hash_max_size = VLN_CONF_UNSET_UINT;
    clcf->types_hash_bucket_size = VLN_CONF_UNSET_UINT;

    return clcf;
}


static char *
vln_http_core_merge_root(vln_conf_t *cf, vln_http_core_loc_conf_t *prev,
    vln_http_core_loc_conf_t *conf)
{
    // A location with its own root keeps all of it. The inherited case copies the four fields as a
    // set, because the lengths and values belong to that particular root string.
    if (conf->root.data) {
        return VLN_CONF_OK;
    }

    conf->alias = prev->alias;
    conf->root = prev->root;
    conf->root_lengths = prev->root_lengths;
    conf->root_values = prev->root_values;

    // No level has set a root. The alias just copied may still be the unset marker, so it is
    // cleared before the relative "html" is expanded to a full name. The parent is left alone, so
    // each child that gets here repeats this.
    if (prev->root.data == NULL) {
        conf->alias = 0;
        vln_str_set(&conf->root, "html");

        if (vln_conf_full_name(cf->cycle, &conf->root, 0) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    return VLN_CONF_OK;
}


/* Sizes, times and flags with their defaults. */
static void
vln_http_core_merge_values(vln_conf_t *cf, vln_http_core_loc_conf_t *prev,
    vln_http_core_loc_conf_t *conf)
{
    (void) cf;

    vln_conf_merge_off_value(conf->client_max_body_size,
                             prev->client_max_body_size, 1 * 1024 * 1024);
    // Depends on the page size found at run time: 8192 bytes with 4096-byte pages.
    vln_conf_merge_size_value(conf->client_body_buffer_size,
                              prev->client_body_buffer_size,
                              (size_t) 2 * vln_pagesize);
    vln_conf_merge_msec_value(conf->client_body_timeout,
                              prev->client_body_timeout, 60000);
    // A mask has no unset marker; zero plays that part. VLN_CONF_BITMASK_SET keeps a chosen or
    // default mask from being zero, so a lower level can inherit it without mistaking it for
    // unset.
    vln_conf_merge_bitmask_value(conf->keepalive_disable,
                                 prev->keepalive_disable,
                                 (VLN_CONF_BITMASK_SET
                                  |VLN_HTTP_KEEPALIVE_DISABLE_MSIE6));
    vln_conf_merge_uint_value(conf->satisfy, prev->satisfy,
                              VLN_HTTP_SATISFY_ALL);
    vln_conf_merge_msec_value(conf->auth_delay, prev->auth_delay, 0);
    vln_conf_merge_uint_value(conf->if_modified_since,
                              prev->if_modified_since, VLN_HTTP_IMS_EXACT);
    // The default is the largest signed 32-bit number, in practice no limit. Zero remains
    // available as a configured limit, since unset has its own marker.
    vln_conf_merge_uint_value(conf->max_ranges, prev->max_ranges,
                              0x7fffffff);
    vln_conf_merge_uint_value(conf->client_body_in_file_only,
                              prev->client_body_in_file_only,
                              VLN_HTTP_REQUEST_BODY_FILE_OFF);
    vln_conf_merge_value(conf->client_body_in_single_buffer,
                         prev->client_body_in_single_buffer, 0);
    vln_conf_merge_value(conf->internal, prev->internal, 0);
    vln_conf_merge_value(conf->sendfile, prev->sendfile, 0);
    vln_conf_merge_size_value(conf->sendfile_max_chunk,
                              prev->sendfile_max_chunk, 2 * 1024 * 1024);
    vln_conf_merge_size_value(conf->subrequest_output_buffer_size,
                              prev->subrequest_output_buffer_size,
                              (size_t) vln_pagesize);
    vln_conf_merge_value(conf->aio, prev->aio, 0);
    vln_conf_merge_value(conf->aio_write, prev->aio_write, 0);
    vln_conf_merge_size_value(conf->read_ahead, prev->read_ahead, 0);
    // The default is the largest offset, which no file size can exceed.
    vln_conf_merge_off_value(conf->directio, prev->directio,
                             VLN_MAX_OFF_T_VALUE);
    vln_conf_merge_off_value(conf->directio_alignment,
                             prev->directio_alignment, 512);
    vln_conf_merge_value(conf->tcp_nopush, prev->tcp_nopush, 0);
    vln_conf_merge_value(conf->tcp_nodelay, prev->tcp_nodelay, 1);
    vln_conf_merge_msec_value(conf->send_timeout, prev->send_timeout, 60000);
    vln_conf_merge_size_value(conf->send_lowat, prev->send_lowat, 0);
    vln_conf_merge_size_value(conf->postpone_output, prev->postpone_output,
                              1460);
    vln_conf_merge_ptr_value(conf->limit_rate, prev->limit_rate, NULL);
    vln_conf_merge_ptr_value(conf->limit_rate_after,
                             prev->limit_rate_after, NULL);
    // One hour in milliseconds; the next default, 75000, is 75 seconds.
    vln_conf_merge_msec_value(conf->keepalive_time, prev->keepalive_time,
                              3600000);
    vln_conf_merge_msec_value(conf->keepalive_timeout,
                              prev->keepalive_timeout, 75000);
    // Merged as seconds, unlike the keepalive timeouts around it, which are milliseconds.
    vln_conf_merge_sec_value(conf->keepalive_header, prev->keepalive_header,
                             0);
    vln_conf_merge_msec_value(conf->keepalive_min_timeout,
                              prev->keepalive_min_timeout, 0);
    vln_conf_merge_uint_value(conf->keepalive_requests,
                              prev->keepalive_requests, 1000);
    vln_conf_merge_uint_value(conf->lingering_close, prev->lingering_close,
                              VLN_HTTP_LINGERING_ON);
    vln_conf_merge_msec_value(conf->lingering_time, prev->lingering_time,
                              30000);
    vln_conf_merge_msec_value(conf->lingering_timeout,
                              prev->lingering_timeout, 5000);
    vln_conf_merge_msec_value(conf->resolver_timeout,
                              prev->resolver_timeout, 30000);
    vln_conf_merge_value(conf->reset_timedout_connection,
                         prev->reset_timedout_connection, 0);
    vln_conf_merge_value(conf->absolute_redirect, prev->absolute_redirect, 1);
    vln_conf_merge_value(conf->server_name_in_redirect,
                         prev->server_name_in_redirect, 0);
    vln_conf_merge_value(conf->port_in_redirect, prev->port_in_redirect, 1);
    vln_conf_merge_value(conf->msie_padding, prev->msie_padding, 1);
    vln_conf_merge_value(conf->msie_refresh, prev->msie_refresh, 0);
    vln_conf_merge_value(conf->log_not_found, prev->log_not_found, 1);
    vln_conf_merge_value(conf->log_subrequest, prev->log_subrequest, 0);
    vln_conf_merge_value(conf->recursive_error_pages,
                         prev->recursive_error_pages, 0);
    vln_conf_merge_uint_value(conf->server_tokens, prev->server_tokens,
                              VLN_HTTP_SERVER_TOKENS_ON);
    vln_conf_merge_value(conf->chunked_transfer_encoding,
                         prev->chunked_transfer_encoding, 1);
    vln_conf_merge_value(conf->etag, prev->etag, 1);
    vln_conf_merge_ptr_value(conf->early_hints, prev->early_hints, NULL);
    vln_conf_merge_ptr_value(conf->open_file_cache, prev->open_file_cache,
                             NULL);
    vln_conf_merge_sec_value(conf->open_file_cache_valid,
                             prev->open_file_cache_valid, 60);
    vln_conf_merge_uint_value(conf->open_file_cache_min_uses,
                              prev->open_file_cache_min_uses, 1);
    vln_conf_merge_value(conf->open_file_cache_errors,
                         prev->open_file_cache_errors, 0);
    vln_conf_merge_value(conf->open_file_cache_events,
                         prev->open_file_cache_events, 0);
    vln_conf_merge_value(conf->gzip_vary, prev->gzip_vary, 0);
    vln_conf_merge_uint_value(conf->gzip_http_version,
                              prev->gzip_http_version, 1001);
    vln_conf_merge_bitmask_value(conf->gzip_proxied, prev->gzip_proxied,
                                 (VLN_CONF_BITMASK_SET
                                  |VLN_HTTP_GZIP_PROXIED_OFF));
    vln_conf_merge_ptr_value(conf->gzip_disable, prev->gzip_disable, NULL);

    // 3 is the unset marker given at creation, handled by hand in place of a macro. A child at 3
    // under a parent at 2 becomes 2; with both at 3 it becomes 0; a child at 1 stays 1.
    if (conf->gzip_disable_msie6 == 3) {
        conf->gzip_disable_msie6 =
            (prev->gzip_disable_msie6 == 3) ? 0 : prev->gzip_disable_msie6;
    }
}


// Expects the parent to be the enclosing level's record, possibly one whose own values were never
// merged and still hold markers. That is why the steps below test prev for unset values as well as
// conf.
char *
vln_http_core_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_core_loc_conf_t  *prev, *conf;

    prev = (vln_http_core_loc_conf_t *) parent;
    conf = (vln_http_core_loc_conf_t *) child;

    if (vln_http_core_merge_root(cf, prev, conf) != VLN_CONF_OK) {
        return VLN_CONF_ERROR;
    }

    if (vln_http_core_merge_types(cf, prev, conf) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // Falls back to the log of the cycle being configured. Only the pointer is taken, so levels
    // without a log of their own share one.
    if (conf->error_log == NULL) {
        conf->error_log = prev->error_log ? prev->error_log
                                          : &cf->cycle->new_log;
    }

    // Inherited as a whole list or not at all: a location with a single error page of its own gets
    // none of its parent's.
    if (conf->error_pages == NULL && prev->error_pages) {
        conf->error_pages = prev->error_pages;
    }

    // This is the type vln_http_set_content_type falls back to when an extension is missing or
    // unknown.
    vln_conf_merge_str_value(conf->default_type, prev->default_type,
                             "text/plain");
    vln_conf_merge_str_value(conf->post_action, prev->post_action, "");

    vln_http_core_merge_values(cf, prev, conf);

    // Storing the new resolver in prev first means the next sibling finds it there and no second
    // one is made. The test is against the marker, not NULL, as creation set it.
    if (conf->resolver == VLN_CONF_UNSET_PTR) {

        /* one resolver without name servers, shared from the first level
         * that needs it */

        if (prev->resolver == VLN_CONF_UNSET_PTR) {
            prev->resolver = vln_resolver_create(cf, NULL, 0);
            if (prev->resolver == NULL) {
                return VLN_CONF_ERROR;
            }
        }

        conf->resolver = prev->resolver;
    }

    if (vln_conf_merge_path_value(cf, &conf->client_body_temp_path,
                                  prev->client_body_temp_path,
                                  &vln_http_client_temp_path)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Settles the extension map of one location. Sizes come first because the hash may be built from
// them right away, for the parent as well as for this level.
static vln_int_t
vln_http_core_merge_types(vln_conf_t *cf, vln_http_core_loc_conf_t *prev,
    vln_http_core_loc_conf_t *conf)
{
    vln_uint_t       i;
    vln_hash_key_t  *type;

    vln_conf_merge_uint_value(conf->types_hash_max_size,
                              prev->types_hash_max_size, 1024);
    vln_conf_merge_uint_value(conf->types_hash_bucket_size,
                              prev->types_hash_bucket_size, 64);

    conf->types_hash_bucket_size = vln_align(conf->types_hash_bucket_size,
                                             vln_cacheline_size);

    // The parent's hash is built by the first child merged and kept in the parent. Later children
    // see its buckets and skip this; otherwise every child that inherits the types would build the
    // same table again.
    if (prev->types && prev->types_hash.buckets == NULL) {
        if (vln_http_core_types_hash(cf, prev, conf) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    // Copies the hash header, so parent and child share the same buckets. A location with its own
    // types doesn't get here and uses none of the parent's.
    if (conf->types == NULL) {
        conf->types = prev->types;
        conf->types_hash = prev->types_hash;
    }

    // Still NULL means that neither level has types, so the three built-in ones are used: html,
    // gif and jpg.
    if (conf->types == NULL) {
        conf->types = vln_array_create(cf->pool, 3, sizeof(vln_hash_key_t));
        if (conf->types == NULL) {
            return VLN_ERROR;
        }

        for (i = 0; vln_http_core_default_exts[i].len; i++) {
            type = (vln_hash_key_t *) vln_array_push(conf->types);
            if (type == NULL) {
                return VLN_ERROR;
            }

            type->key = vln_http_core_default_exts[i];
            type->key_hash = vln_hash_key(type->key.data, type->key.len);
            // The hash value points at the static string; a lookup returns this pointer and
            // vln_http_set_content_type copies the string header from it.
            type->value = &vln_http_core_default_types[i];
        }
    }

    // True for a location's own types and for the built-in ones. Inherited types arrive with
    // buckets filled and are not hashed twice.
    if (conf->types_hash.buckets == NULL) {
        return vln_http_core_types_hash(cf, conf, conf);
    }

    return VLN_OK;
}


/* The hash of clcf's types, sized by the level being merged (sizes): an
 * enclosing level may not have merged its sizes yet. */
static vln_int_t
vln_http_core_types_hash(vln_conf_t *cf, vln_http_core_loc_conf_t *clcf,
    vln_http_core_loc_conf_t *sizes)
{
    vln_hash_init_t  hinit;

    // The table is written straight into clcf's record, which may be the parent's. Its types array
    // must exist by now, since elts and nelts are read from it below.
    hinit.hash = &clcf->types_hash;
    hinit.key = vln_hash_key_lc;
    // When the parent is hashed for a child, its own size may still be the unset marker, so the
    // child's merged and aligned sizes are used. With clcf and sizes the same record, these are
    // simply its own.
    hinit.max_size = sizes->types_hash_max_size;
    hinit.bucket_size = sizes->types_hash_bucket_size;
    hinit.name = (char *) "types_hash";
    hinit.pool = cf->pool;
    hinit.temp_pool = NULL;

    return vln_hash_init(&hinit, (vln_hash_key_t *) clcf->types->elts,
                         clcf->types->nelts);
}
