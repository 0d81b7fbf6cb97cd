/*
 * The SSI include command: its parameters, the URI it names (relative
 * to the page's directory, checked as a URI given by a command) and the
 * named block that stands in for it.
 *
 * Interim: subrequests do not exist yet, so a valid include is refused
 * with an error of its own and the page gets the error text in its
 * place.
 */
#include "vln_http_ssi_filter.h"


#define VLN_HTTP_SSI_INCLUDE_VIRTUAL  0
#define VLN_HTTP_SSI_INCLUDE_FILE     1
#define VLN_HTTP_SSI_INCLUDE_WAIT     2
#define VLN_HTTP_SSI_INCLUDE_SET      3
#define VLN_HTTP_SSI_INCLUDE_STUB     4


vln_int_t
vln_http_ssi_include(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t **params)
{
    vln_int_t              rc;
    vln_str_t             *uri, *file, *wait, *set, *stub, args;
    vln_uint_t             i;
    vln_http_ssi_ctx_t    *mctx;
    vln_http_ssi_block_t  *bl;

    uri = params[VLN_HTTP_SSI_INCLUDE_VIRTUAL];
    file = params[VLN_HTTP_SSI_INCLUDE_FILE];
    wait = params[VLN_HTTP_SSI_INCLUDE_WAIT];
    set = params[VLN_HTTP_SSI_INCLUDE_SET];
    stub = params[VLN_HTTP_SSI_INCLUDE_STUB];

    if (uri && file) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "inclusion may be either virtual=\"%V\" or file=\"%V\"",
                      uri, file);
        return VLN_HTTP_SSI_ERROR;
    }

    if (uri == NULL && file == NULL) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "no parameter in \"include\" SSI command");
        return VLN_HTTP_SSI_ERROR;
    }

    if (set && stub) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "\"set\" and \"stub\" cannot be used together "
                      "in \"include\" SSI command");
        return VLN_HTTP_SSI_ERROR;
    }

    if (wait) {
        if (uri == NULL) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "\"wait\" cannot be used with file=\"%V\"", file);
            return VLN_HTTP_SSI_ERROR;
        }

        if (!(wait->len == 2
              && vln_strncasecmp(wait->data, (u_char *) "no", 2) == 0)
            && !(wait->len == 3
                 && vln_strncasecmp(wait->data, (u_char *) "yes", 3) == 0))
        {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "invalid value \"%V\" in the \"wait\" parameter",
                          wait);
            return VLN_HTTP_SSI_ERROR;
        }
    }

    if (uri == NULL) {
        uri = file;
    }

    rc = vln_http_ssi_evaluate_string(r, ctx, uri, VLN_HTTP_SSI_ADD_PREFIX);

    if (rc != VLN_OK) {
        return rc;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "ssi include: \"%V\"", uri);

    vln_str_null(&args);

    if (vln_http_parse_unsafe_uri(r, uri, &args, VLN_HTTP_LOG_UNSAFE)
        != VLN_OK)
    {
        return VLN_HTTP_SSI_ERROR;
    }

    if (stub) {
        mctx = vln_http_ssi_main_ctx(r);
        bl = NULL;

        if (mctx->blocks) {
            vln_http_ssi_block_t  *b = (vln_http_ssi_block_t *)
                                           mctx->blocks->elts;

            for (i = 0; i < mctx->blocks->nelts; i++) {
                if (stub->len == b[i].name.len
                    && vln_strncmp(stub->data, b[i].name.data, stub->len)
                       == 0)
                {
                    bl = &b[i];
                    break;
                }
            }
        }

        if (bl == NULL) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "\"stub\"=\"%V\" for \"include\" not found", stub);
            return VLN_HTTP_SSI_ERROR;
        }
    }

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "SSI include of \"%V\" needs subrequests, which are not "
                  "available yet", uri);

    return VLN_HTTP_SSI_ERROR;
}
