/*
 * The charset filter's header and body filters: the header side chooses
 * the destination and source charsets of a response and puts the
 * charset parameter on its type; the body side recodes when the two
 * differ and a map joins them.
 */
#include "vln_http_charset_filter.h"
#include "vln_http_text_filter.h"


// Decides for a response whether its charset is to be announced, recoded or left alone, and then
// recodes the body to match. The header filter finds a destination and a source charset as indexes
// in the configured list, and sets up a request context only when a table joins them. The body
// filter takes its work from that context and passes the body through when there is none, so the
// header filter has to run first. Recoding that involves UTF-8 builds a new chain and recycles its
// buffers after sending, while single-byte recoding works in place where it can.
static vln_int_t vln_http_destination_charset(vln_http_request_t *r,
    vln_str_t *name);
static vln_int_t vln_http_main_request_charset(vln_http_request_t *r,
    vln_str_t *name);
static vln_int_t vln_http_source_charset(vln_http_request_t *r,
    vln_str_t *name);
static vln_int_t vln_http_charset_variable(vln_http_request_t *r,
    vln_int_t charset, vln_str_t *name);
static void vln_http_set_charset(vln_http_request_t *r, vln_str_t *charset);
static vln_int_t vln_http_charset_ctx(vln_http_request_t *r,
    vln_http_charset_t *charsets, vln_int_t charset,
    vln_int_t source_charset);
static vln_int_t vln_http_charset_recode_in_place(vln_http_request_t *r,
    vln_chain_t **in, u_char *table);


// Both pointers are set in postconfiguration to the filters that headed the chains before this
// one; calling them is how a response moves on.
vln_http_output_header_filter_t  vln_http_charset_next_header_filter;
vln_http_output_body_filter_t    vln_http_charset_next_body_filter;


// Apart from errors, every path ends in the next header filter. A missing map is logged and the
// response goes on with its body unchanged.
vln_int_t
vln_http_charset_header_filter(vln_http_request_t *r)
{
    vln_int_t                      charset, source_charset;
    vln_str_t                      dst, src;
    vln_http_charset_t            *charsets;
    vln_http_charset_main_conf_t  *mcf;

    // A subrequest's output becomes part of the main response, so it has to end up in the main
    // response's charset and not in that of its own location.
    if (r == r->main) {
        charset = vln_http_destination_charset(r, &dst);

    } else {
        charset = vln_http_main_request_charset(r, &dst);
    }

    if (charset == VLN_ERROR) {
        return VLN_ERROR;
    }

    if (charset == VLN_DECLINED) {
        return vln_http_charset_next_header_filter(r);
    }

    /* charset: a charset index or VLN_HTTP_NO_CHARSET */

    source_charset = vln_http_source_charset(r, &src);

    if (source_charset == VLN_ERROR) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "charset: \"%V\" > \"%V\"", &src, &dst);

    // Nothing tells what the body is in, so it is not recoded; the destination is only announced.
    if (source_charset == VLN_HTTP_CHARSET_OFF) {
        vln_http_set_charset(r, &dst);
        return vln_http_charset_next_header_filter(r);
    }

    // At least one name is not in the configured list, so there is no index with which to look for
    // a table.
    if (charset == VLN_HTTP_NO_CHARSET
        || source_charset == VLN_HTTP_NO_CHARSET)
    {
        // Two unknown names are still fine if they are the same word, since no recoding is needed
        // then. The lengths are compared first because the comparison runs over dst.len bytes of
        // both.
        if (source_charset != charset || dst.len != src.len
            || vln_strncasecmp(dst.data, src.data, dst.len) != 0)
        {
            goto no_charset_map;
        }

        vln_http_set_charset(r, &dst);
        return vln_http_charset_next_header_filter(r);
    }

    if (source_charset == charset) {
        // Cuts the type back to content_type_len, so that whatever followed it in the value does
        // not stay beside the charset set next.
        r->headers_out.content_type.len = r->headers_out.content_type_len;
        vln_http_set_charset(r, &dst);
        return vln_http_charset_next_header_filter(r);
    }

    /* a compressed body cannot be recoded */
    if (r->headers_out.content_encoding
        && r->headers_out.content_encoding->value.len)
    {
        return vln_http_charset_next_header_filter(r);
    }

    mcf = (vln_http_charset_main_conf_t *)
              r->main_conf[vln_http_charset_filter_module.ctx_index];
    charsets = (vln_http_charset_t *) mcf->charsets.elts;

    // The outer pointer is NULL when no map mentions the source charset at all, so it is tested
    // before it is indexed. Pairs fixed in the configuration were checked at startup, but those
    // from variables or response headers are met here for the first time.
    if (charsets[source_charset].tables == NULL
        || charsets[source_charset].tables[charset] == NULL)
    {
        goto no_charset_map;
    }

    // The headers are changed only now that a table is known to exist; the exits above leave the
    // type and charset as they were.
    r->headers_out.content_type.len = r->headers_out.content_type_len;
    vln_http_set_charset(r, &dst);

    if (vln_http_charset_ctx(r, charsets, charset, source_charset) != VLN_OK)
    {
        return VLN_ERROR;
    }

    return vln_http_charset_next_header_filter(r);

no_charset_map:

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "no \"charset_map\" between the charsets \"%V\" and \"%V\"",
                  &src, &dst);

    return vln_http_charset_next_header_filter(r);
}


/*
 * The destination of a main request: the override charset of the
 * response, or the location's charset where the response may be given
 * one.  An index, VLN_HTTP_NO_CHARSET, VLN_DECLINED (leave it alone) or
 * VLN_ERROR.
 */
static vln_int_t
vln_http_destination_charset(vln_http_request_t *r, vln_str_t *name)
{
    vln_int_t                      charset;
    vln_http_charset_t            *charsets;
    vln_http_charset_loc_conf_t   *mlcf;
    vln_http_charset_main_conf_t  *mcf;

    // Without a content type there is nothing to attach a charset to.
    if (r->headers_out.content_type.len == 0) {
        return VLN_DECLINED;
    }

    // The response's own override comes before the location's settings, and neither the type list
    // nor "charset off" is consulted for it.
    if (r->headers_out.override_charset
        && r->headers_out.override_charset->len)
    {
        *name = *r->headers_out.override_charset;

        charset = vln_http_get_charset(r, name);

        if (charset == VLN_HTTP_NO_CHARSET) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "unknown charset \"%V\" to override", name);
            return VLN_DECLINED;
        }

        return charset;
    }

    mlcf = (vln_http_charset_loc_conf_t *)
               r->loc_conf[vln_http_charset_filter_module.ctx_index];
    charset = mlcf->charset;

    if (charset == VLN_HTTP_CHARSET_OFF) {
        return VLN_DECLINED;
    }

    // A response that already names a charset is changed only if override_charset is on, and then
    // its type is not checked. One that names none must have a type listed in charset_types.
    if (r->headers_out.charset.len) {
        if (mlcf->override_charset == 0) {
            return VLN_DECLINED;
        }

    } else if (vln_http_test_content_type(r, &mlcf->types) == NULL) {
        return VLN_DECLINED;
    }

    // Values below VLN_HTTP_CHARSET_VAR index the list directly; higher ones carry a variable's
    // index.
    if (charset < VLN_HTTP_CHARSET_VAR) {
        mcf = (vln_http_charset_main_conf_t *)
                  r->main_conf[vln_http_charset_filter_module.ctx_index];
        charsets = (vln_http_charset_t *) mcf->charsets.elts;
        *name = charsets[charset].name;
        return charset;
    }

    return vln_http_charset_variable(r, charset, name);
}


/*
 * The destination of a subrequest: that of its main request, which is
 * recorded on the main request the first time.
 */
static vln_int_t
vln_http_main_request_charset(vln_http_request_t *r, vln_str_t *name)
{
    vln_int_t                charset;
    vln_str_t               *main_charset;
    vln_http_charset_ctx_t  *ctx;

    ctx = (vln_http_charset_ctx_t *)
              r->main->ctx[vln_http_charset_filter_module.ctx_index];

    // Present when the main response is itself recoded, or when an earlier subrequest left its
    // record here.
    if (ctx) {
        *name = ctx->charset_name;
        return ctx->charset;
    }

    main_charset = &r->main->headers_out.charset;

    // The main response announces no charset, so there is no target to recode the subrequest to.
    if (main_charset->len == 0) {
        return VLN_DECLINED;
    }

    ctx = (vln_http_charset_ctx_t *) vln_pcalloc(r->pool,
                                              sizeof(vln_http_charset_ctx_t));
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    // The record has a zeroed table, which makes the body filter pass the main body through: it
    // remembers the charset without starting any recoding of the main response.
    r->main->ctx[vln_http_charset_filter_module.ctx_index] = ctx;

    charset = vln_http_get_charset(r, main_charset);

    // VLN_HTTP_NO_CHARSET is stored as well, so later subrequests skip the search even when the
    // name is unknown.
    ctx->charset = charset;
    ctx->charset_name = *main_charset;
    *name = *main_charset;

    return charset;
}


/* The charset the response is in: its own, else source_charset. */
static vln_int_t
vln_http_source_charset(vln_http_request_t *r, vln_str_t *name)
{
    vln_int_t                      charset;
    vln_http_charset_t            *charsets;
    vln_http_charset_loc_conf_t   *lcf;
    vln_http_charset_main_conf_t  *mcf;

    // What the response says about itself is preferred to the configured source_charset.
    if (r->headers_out.charset.len) {
        *name = r->headers_out.charset;
        return vln_http_get_charset(r, name);
    }

    lcf = (vln_http_charset_loc_conf_t *)
              r->loc_conf[vln_http_charset_filter_module.ctx_index];
    charset = lcf->source_charset;

    if (charset == VLN_HTTP_CHARSET_OFF) {
        // Emptied because the caller logs the name even when there is no source charset.
        name->len = 0;
        name->data = NULL;
        return charset;
    }

    if (charset < VLN_HTTP_CHARSET_VAR) {
        mcf = (vln_http_charset_main_conf_t *)
                  r->main_conf[vln_http_charset_filter_module.ctx_index];
        charsets = (vln_http_charset_t *) mcf->charsets.elts;
        *name = charsets[charset].name;
        return charset;
    }

    return vln_http_charset_variable(r, charset, name);
}


/* A charset named by a variable; VLN_ERROR when it is not found. */
static vln_int_t
vln_http_charset_variable(vln_http_request_t *r, vln_int_t charset,
    vln_str_t *name)
{
    vln_http_variable_value_t  *vv;

    // Undoes the shift made by the configuration setter: VLN_HTTP_CHARSET_VAR + 3 asks for
    // variable 3.
    vv = vln_http_get_indexed_variable(r, charset - VLN_HTTP_CHARSET_VAR);

    if (vv == NULL || vv->not_found) {
        return VLN_ERROR;
    }

    name->len = vv->len;
    name->data = vv->data;

    return vln_http_get_charset(r, name);
}


// Looks a name up without regard to case. Unlike the configuration side it does not add unknown
// names, because the pointer arrays in the charsets were sized for the list as it stood at
// startup.
vln_int_t
vln_http_get_charset(vln_http_request_t *r, vln_str_t *name)
{
    vln_uint_t                     i;
    vln_http_charset_t            *charset;
    vln_http_charset_main_conf_t  *mcf;

    mcf = (vln_http_charset_main_conf_t *)
              r->main_conf[vln_http_charset_filter_module.ctx_index];
    charset = (vln_http_charset_t *) mcf->charsets.elts;

    for (i = 0; i < mcf->charsets.nelts; i++) {
        if (charset[i].name.len == name->len
            && vln_strncasecmp(charset[i].name.data, name->data, name->len)
               == 0)
        {
            return (vln_int_t) i;
        }
    }

    return VLN_HTTP_NO_CHARSET;
}


/* Only the main response carries a charset; redirects carry none. */
static void
vln_http_set_charset(vln_http_request_t *r, vln_str_t *charset)
{
    if (r != r->main) {
        return;
    }

    if (r->headers_out.status == VLN_HTTP_MOVED_PERMANENTLY
        || r->headers_out.status == VLN_HTTP_MOVED_TEMPORARILY)
    {
        r->headers_out.charset.len = 0;
        return;
    }

    // Copies the pointer and length, so the header shares the name's bytes with the charset list,
    // the variable or the header it came from.
    r->headers_out.charset = *charset;
}


// Prepares the body filter's state once a table is known to exist, and sets the request flags that
// the coming recoding depends on.
static vln_int_t
vln_http_charset_ctx(vln_http_request_t *r, vln_http_charset_t *charsets,
    vln_int_t charset, vln_int_t source_charset)
{
    vln_http_charset_ctx_t  *ctx;

    ctx = (vln_http_charset_ctx_t *) vln_pcalloc(r->pool,
                                              sizeof(vln_http_charset_ctx_t));
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    r->ctx[vln_http_charset_filter_module.ctx_index] = ctx;

    // The first index is the charset recoded from, the second the one recoded to; swapping them
    // would select the table for the opposite direction.
    ctx->table = charsets[source_charset].tables[charset];
    ctx->charset = charset;
    // Kept for subrequests, which read their destination from the main request's context.
    ctx->charset_name = charsets[charset].name;
    ctx->length = charsets[charset].length;
    ctx->from_utf8 = charsets[source_charset].utf8;
    ctx->to_utf8 = charsets[charset].utf8;

    // Recoding looks at each byte, so the body has to be in memory and not merely a range of a
    // file.
    r->filter_need_in_memory = 1;

    // A character can take a different number of bytes in UTF-8 than in a single-byte charset, so
    // the announced length would no longer fit the body. Between single-byte charsets one byte
    // gives one byte and the length stays right.
    if ((ctx->to_utf8 || ctx->from_utf8) && r == r->main) {
        vln_http_text_drop_length(r);

    } else {
        // Asks for buffers that may be written to, as single-byte recoding changes them in place.
        r->filter_need_temporary = 1;
    }

    return VLN_OK;
}


vln_int_t
vln_http_charset_body_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_int_t                rc;
    vln_buf_t               *b;
    vln_chain_t             *cl, *out, **ll;
    vln_http_charset_ctx_t  *ctx;

    ctx = (vln_http_charset_ctx_t *)
              r->ctx[vln_http_charset_filter_module.ctx_index];

    // A context without a table is the record left by vln_http_main_request_charset, which calls
    // for no recoding.
    if (ctx == NULL || ctx->table == NULL) {
        return vln_http_charset_next_body_filter(r, in);
    }

    if (!ctx->to_utf8 && !ctx->from_utf8 && ctx->busy == NULL) {
        if (vln_http_charset_recode_in_place(r, &in, ctx->table) != VLN_OK) {
            return VLN_ERROR;
        }

        return vln_http_charset_next_body_filter(r, in);
    }

    out = NULL;
    ll = &out;

    for (cl = in; cl; cl = cl->next) {
        b = cl->buf;

        // An empty buffer has nothing to recode but must still travel on in its place, so the
        // buffer itself is passed in a new link. When bytes saved from an earlier buffer are
        // waiting, even an empty one goes to the recoder.
        if (vln_buf_size(b) == 0 && ctx->saved_len == 0) {
            *ll = vln_alloc_chain_link(r->pool);
            if (*ll == NULL) {
                return VLN_ERROR;
            }

            (*ll)->buf = b;
            (*ll)->next = NULL;
            ll = &(*ll)->next;
            continue;
        }

        *ll = ctx->to_utf8 ? vln_http_charset_recode_to_utf8(r->pool, b, ctx)
                           : vln_http_charset_recode_from_utf8(r->pool, b,
                                                                ctx);
        if (*ll == NULL) {
            return VLN_ERROR;
        }

        // One input buffer can yield several output links, so ll is moved to the end of what was
        // added before the next buffer is handled.
        while (*ll) {
            ll = &(*ll)->next;
        }
    }

    rc = vln_http_charset_next_body_filter(r, out);

    // The next filter may not have sent everything, so the links stay on the busy list until their
    // buffers are empty. New output goes behind the old, which keeps the list in sending order.
    if (out) {
        if (ctx->busy == NULL) {
            ctx->busy = out;

        } else {
            for (cl = ctx->busy; cl->next; cl = cl->next) { /* void */ }
            cl->next = out;
        }
    }

    while (ctx->busy) {

        cl = ctx->busy;
        b = cl->buf;

        // Stops at the first buffer with bytes still to send; those behind it wait for a later
        // call.
        if (vln_buf_size(b) != 0) {
            break;
        }

        ctx->busy = cl->next;

        // The tag marks buffers made by this module. Others were only passed through and belong to
        // someone else, so they leave the list without being reused.
        if (b->tag != (vln_buf_tag_t) &vln_http_charset_filter_module) {
            continue;
        }

        // Marks the input buffer as consumed, which tells its owner that it can be reused. This
        // waits until the recoded output has gone.
        if (b->shadow) {
            b->shadow->pos = b->shadow->last;
        }

        // Buffers with memory of their own are kept apart from bare buffer structures, because
        // code that reuses the first kind counts on having space to write to.
        if (b->start) {
            cl->next = ctx->free_buffers;
            ctx->free_buffers = cl;
            continue;
        }

        cl->next = ctx->free_bufs;
        ctx->free_bufs = cl;
    }

    return rc;
}


/*
 * Recodes the chain between single-byte charsets.  Buffers the request
 * owns change in place; a buffer owned elsewhere (a constant of the
 * configuration, another filter's memory) that would change is copied,
 * and *in becomes a chain of new links holding the copy.
 */
static vln_int_t
vln_http_charset_recode_in_place(vln_http_request_t *r, vln_chain_t **in,
    u_char *table)
{
    vln_buf_t    *b;
    vln_chain_t  *cl, *out, **ll, *ln;

    // While out is NULL the original chain is good as it is. Given A, B, C where only B has to be
    // copied, out becomes new links to A, the copy of B, and C; the links of the incoming chain
    // are not altered.
    out = NULL;
    ll = &out;

    for (cl = *in; cl; cl = cl->next) {

        // Three results are told apart: -1 is a failure, NULL means that the buffer in the link
        // can go on being used, and anything else is a copy to send in its place.
        b = vln_http_charset_recode(r->pool, cl->buf, table);
        if (b == (vln_buf_t *) -1) {
            return VLN_ERROR;
        }

        if (b == NULL && out == NULL) {
            /* nothing copied so far: the links may stay */
            continue;
        }

        if (out == NULL) {
            /* the first copy: the links before it are taken over */
            for (ln = *in; ln != cl; ln = ln->next) {
                *ll = vln_alloc_chain_link(r->pool);
                if (*ll == NULL) {
                    return VLN_ERROR;
                }

                (*ll)->buf = ln->buf;
                ll = &(*ll)->next;
            }
        }

        *ll = vln_alloc_chain_link(r->pool);
        if (*ll == NULL) {
            return VLN_ERROR;
        }

        (*ll)->buf = b ? b : cl->buf;
        ll = &(*ll)->next;
        *ll = NULL;
    }

    if (out) {
        *in = out;
    }

    return VLN_OK;
}
