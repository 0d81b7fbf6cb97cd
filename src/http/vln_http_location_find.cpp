/*
 * Finding the location of a path: the static tree of each level, then
 * the expressions nested in the longest prefix, then those of the
 * enclosing levels.
 */
#include "vln_http_core_handlers.h"


#define vln_http_core_loc(loc_conf)                                           \
    ((vln_http_core_loc_conf_t *) (loc_conf)[vln_http_core_module.ctx_index])


// Walks the tree of one level. VLN_OK is an exact hit, VLN_AGAIN a prefix, VLN_DONE a path that
// lacks only the last character of an auto_redirect name, and VLN_DECLINED no match, with
// *loc_conf left alone.
static vln_int_t
vln_http_find_static_location(void ***loc_conf, vln_str_t *path,
    vln_http_location_tree_node_t *node)
{
    u_char     *uri;
    size_t      len, n;
    vln_int_t   rc, rv;

    len = path->len;
    uri = path->data;

    rv = VLN_DECLINED;

    while (node) {

        n = (len <= (size_t) node->len) ? len : node->len;

        rc = vln_filename_cmp(uri, node->name, n);

        if (rc != 0) {
            node = (rc < 0) ? node->left : node->right;
            continue;
        }

        // The path goes on after this name. A prefix is remembered as the best so far, and the
        // search continues in its subtree, whose names lack the bytes already matched: after
        // "/img/", the path "/img/a.png" is searched as "a.png". If nothing longer fits, VLN_AGAIN
        // stands.
        if (len > (size_t) node->len) {

            if (node->inclusive) {
                *loc_conf = node->inclusive->loc_conf;
                rv = VLN_AGAIN;

                node = node->tree;
                uri += n;
                len -= n;

                continue;
            }

            /* exact only */

            node = node->right;
            continue;
        }

        if (len == (size_t) node->len) {

            // An exact location ends the whole search, while a prefix of the same length still
            // lets nested locations and expressions compete.
            if (node->exact) {
                *loc_conf = node->exact->loc_conf;
                return VLN_OK;
            }

            *loc_conf = node->inclusive->loc_conf;
            return VLN_AGAIN;
        }

        /* the path is shorter than the name */

        if (len + 1 == (size_t) node->len && node->auto_redirect) {

            *loc_conf = node->exact ? node->exact->loc_conf
                                    : node->inclusive->loc_conf;
            // For the path "/app" and the name "/app/", 4 + 1 equals 5. This is only a candidate:
            // the walk goes on to the left, where "/app" itself would stand, and a match there
            // replaces the answer.
            rv = VLN_DONE;
        }

        node = node->left;
    }

    return rv;
}


// Searches one level and calls itself for the levels below. VLN_DECLINED does not mean that
// *loc_conf is unchanged: when a prefix matched but nothing nested in it did, *loc_conf stays at
// that prefix.
vln_int_t
vln_http_find_location(void ***loc_conf, vln_str_t *uri,
    vln_http_regex_match_pt match, void *data)
{
    vln_int_t                   rc, n;
    vln_uint_t                  noregex;
    vln_http_core_loc_conf_t   *pclcf, **clcfp;

    // Fetched before the static search moves *loc_conf, because the expressions of this level are
    // tried further down.
    pclcf = vln_http_core_loc(*loc_conf);

    rc = vln_http_find_static_location(loc_conf, uri,
                                       pclcf->static_locations);

    noregex = 0;

    if (rc == VLN_AGAIN) {
        // Read before the nested search moves *loc_conf again. The flag holds back only the
        // expressions of this level; those nested in the prefix are tried by the call below.
        noregex = vln_http_core_loc(*loc_conf)->noregex;

        /* look for the locations nested in the prefix found */

        rc = vln_http_find_location(loc_conf, uri, match, data);
    }

    if (rc == VLN_OK || rc == VLN_DONE || rc == VLN_ERROR) {
        return rc;
    }

    if (noregex || pclcf->regex_locations == NULL) {
        return rc;
    }

    // The first expression that matches wins, so the order of the array decides.
    for (clcfp = pclcf->regex_locations; *clcfp; clcfp++) {

        n = match(data, (*clcfp)->regex, uri);

        if (n == VLN_OK) {
            *loc_conf = (*clcfp)->loc_conf;

            n = vln_http_find_location(loc_conf, uri, match, data);

            // The expression itself has matched, so a nested search that finds nothing, or only a
            // redirect candidate, still counts as success.
            return (n == VLN_ERROR) ? VLN_ERROR : VLN_OK;
        }

        if (n == VLN_DECLINED) {
            continue;
        }

        return VLN_ERROR;
    }

    return rc;
}


/* The connection log writes where log does; its level stays when it was
 * raised for a debugged connection. */
void
vln_http_set_connection_log(vln_connection_t *c, vln_log_t *log)
{
    c->log->file = log->file;
    c->log->next = log->next;
    c->log->writer = log->writer;
    c->log->wdata = log->wdata;

    if (!(c->log->log_level & VLN_LOG_DEBUG_CONNECTION)) {
        c->log->log_level = log->log_level;
    }
}


/* Whether a keepalive request stops being one in location clcf. */
static vln_uint_t
vln_http_location_ends_keepalive(vln_http_request_t *r,
    vln_http_core_loc_conf_t *clcf)
{
    vln_connection_t  *c;

    c = r->connection;

    // A timeout of 0 turns keepalive off for the location. The next tests limit the requests and
    // the age of the connection, and the last two apply only to browsers named in
    // keepalive_disable, for msie6 only on POST.
    return clcf->keepalive_timeout == 0
           || c->requests >= clcf->keepalive_requests
           || vln_current_msec - c->start_time > clcf->keepalive_time
           || (r->headers_in.msie6 && r->method == VLN_HTTP_POST
               && (clcf->keepalive_disable & VLN_HTTP_KEEPALIVE_DISABLE_MSIE6))
           || (r->headers_in.safari
               && (clcf->keepalive_disable
                   & VLN_HTTP_KEEPALIVE_DISABLE_SAFARI));
}


// Copies the settings of the location found into the request and its connection.
void
vln_http_update_location_config(vln_http_request_t *r)
{
    vln_http_core_loc_conf_t  *clcf;

    clcf = vln_http_core_loc(r->loc_conf);

    // This comes first so that every setting below is taken from the limit_except block when it
    // applies. A mask of 0 matches no method.
    if (r->method & clcf->limit_except) {
        r->loc_conf = clcf->limit_except_loc_conf;
        clcf = vln_http_core_loc(r->loc_conf);
    }

    // Only the main request may redirect the connection log, which other requests on the
    // connection share.
    if (r == r->main) {
        vln_http_set_connection_log(r->connection, clcf->error_log);
    }

    /* the socket tables of this platform have no sendfile */
    r->connection->sendfile = 0;

    if (clcf->client_body_in_file_only) {
        r->request_body_in_file_only = 1;
        r->request_body_in_persistent_file = 1;
        r->request_body_in_clean_file =
            clcf->client_body_in_file_only == VLN_HTTP_REQUEST_BODY_FILE_CLEAN;
        r->request_body_file_log_level = VLN_LOG_NOTICE;

    } else {
        r->request_body_file_log_level = VLN_LOG_WARN;
    }

    r->request_body_in_single_buf = clcf->client_body_in_single_buffer;

    // Keepalive can only be switched off here, never back on.
    if (r->keepalive && vln_http_location_ends_keepalive(r, clcf)) {
        r->keepalive = 0;
    }

    if (!clcf->tcp_nopush) {
        r->connection->tcp_nopush = VLN_TCP_NOPUSH_DISABLED;
    }

    // Without a handler in the location, the content handler of the request stays as it was.
    if (clcf->handler) {
        r->content_handler = clcf->handler;
    }
}
