/*
 * memcached_pass: GET and HEAD answered with a value fetched by the text
 * protocol's "get" command, the key being $memcached_key.  A value is
 * relayed unbuffered; a missing key is a 404 the error pages (or
 * memcached_next_upstream not_found) deal with.
 */
#include "vln_http_memcached.h"
#include "vln_http_upstream_common.h"
#include "vln_http_core_handlers.h"
#include "vln_http_pass_common.h"


static char *vln_http_memcached_pass(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_http_memcached_create_loc_conf(vln_conf_t *cf);
static char *vln_http_memcached_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);


/* memcached knows no header: its failures have names of their own */
static vln_conf_bitmask_t  vln_http_memcached_next_upstream_masks[] = {
    { vln_string("error"), VLN_HTTP_UPSTREAM_FT_ERROR },
    { vln_string("timeout"), VLN_HTTP_UPSTREAM_FT_TIMEOUT },
    { vln_string("invalid_response"), VLN_HTTP_UPSTREAM_FT_INVALID_HEADER },
    { vln_string("not_found"), VLN_HTTP_UPSTREAM_FT_HTTP_404 },
    { vln_string("off"), VLN_HTTP_UPSTREAM_FT_OFF },
    { vln_null_string, 0 }
};


// memcached_pass runs a function of its own, since it also installs the content handler. The other
// settings are plain values stored by the general slot functions into the location's
// configuration, and vln_http_memcached_merge_loc_conf settles them later.
static vln_command_t  vln_http_memcached_commands[] = {

    { vln_string("memcached_pass"),
      VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_TAKE1,
      vln_http_memcached_pass,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("memcached_gzip_flag"),
      VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_memcached_loc_conf_t, gzip_flag),
      NULL },

    VLN_HTTP_UPSTREAM_ROW("memcached", "bind", VLN_CONF_TAKE12,
        vln_http_upstream_bind_set_slot, local, NULL),
    VLN_HTTP_UPSTREAM_ROW("memcached", "socket_keepalive", VLN_CONF_FLAG,
        vln_conf_set_flag_slot, socket_keepalive, NULL),
    VLN_HTTP_UPSTREAM_ROW("memcached", "connect_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, connect_timeout, NULL),
    VLN_HTTP_UPSTREAM_ROW("memcached", "send_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, send_timeout, NULL),
    VLN_HTTP_UPSTREAM_ROW("memcached", "read_timeout", VLN_CONF_TAKE1,
        vln_conf_set_msec_slot, read_timeout, NULL),
    VLN_HTTP_UPSTREAM_ROW("memcached", "buffer_size", VLN_CONF_TAKE1,
        vln_conf_set_size_slot, buffer_size, NULL),
    VLN_HTTP_UPSTREAM_ROW("memcached", "next_upstream", VLN_CONF_1MORE,
        vln_conf_set_bitmask_slot, next_upstream,
        &vln_http_memcached_next_upstream_masks),
    VLN_HTTP_UPSTREAM_ROW("memcached", "next_upstream_tries", VLN_CONF_TAKE1,
        vln_conf_set_num_slot, next_upstream_tries, NULL),
    VLN_HTTP_UPSTREAM_ROW("memcached", "next_upstream_timeout",
        VLN_CONF_TAKE1, vln_conf_set_msec_slot, next_upstream_timeout, NULL),

    vln_null_command
};


static vln_http_module_t  vln_http_memcached_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_memcached_create_loc_conf,
    vln_http_memcached_merge_loc_conf
};


vln_module_t  vln_http_memcached_module = {
    VLN_MODULE_V1,
    &vln_http_memcached_module_ctx,        /* module context */
    vln_http_memcached_commands,           /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// The name is looked up once, by vln_http_memcached_pass at configuration time; requests then use
// the index found.
static vln_str_t  vln_http_memcached_key = vln_string("memcached_key");

// The array also holds the string's closing NUL, so lengths come from VLN_HTTP_MEMCACHED_END,
// which is 7: two bytes of CRLF, three of END and two of CRLF.
static u_char  vln_http_memcached_end[] = CRLF "END" CRLF;


/* "get " KEY CRLF, the key escaped so that it stays one word. */
vln_int_t
vln_http_memcached_create_request(vln_http_request_t *r)
{
    size_t                          len;
    uintptr_t                       escape;
    vln_buf_t                      *b;
    vln_chain_t                    *cl;
    vln_http_memcached_ctx_t       *ctx;
    vln_http_variable_value_t      *vv;
    vln_http_memcached_loc_conf_t  *mlcf;

    mlcf = (vln_http_memcached_loc_conf_t *)
               r->loc_conf[vln_http_memcached_module.ctx_index];

    vv = vln_http_get_indexed_variable(r, mlcf->index);

    // An empty value is refused like a missing one, because a "get" without a key is no valid
    // command.
    if (vv == NULL || vv->not_found || vv->len == 0) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "the \"$memcached_key\" variable is not set");
        return VLN_ERROR;
    }

    // Called without a destination, the escape function counts the characters to be escaped. Each
    // turns from one byte into three, as in %20, hence two more per character.
    escape = 2 * vln_escape_uri(NULL, vv->data, vv->len,
                                VLN_ESCAPE_MEMCACHED);

    // For the key "a b" with one escaped blank this is 4 + 3 + 2 + 2 = 11 bytes, just what "get
    // a%20b" and CRLF take. The buffer has no spare room, so this sum must follow a change to the
    // command.
    len = sizeof("get ") - 1 + vv->len + escape + sizeof(CRLF) - 1;

    b = vln_create_temp_buf(r->pool, len);
    if (b == NULL) {
        return VLN_ERROR;
    }

    cl = vln_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;

    r->upstream->request_bufs = cl;

    b->last = vln_cpymem(b->last, "get ", sizeof("get ") - 1);

    ctx = (vln_http_memcached_ctx_t *)
              r->ctx[vln_http_memcached_module.ctx_index];

    // The key is remembered as a place in the request buffer, in its escaped form, because the
    // server repeats it that way and vln_http_memcached_value compares the two. The context must
    // therefore exist before this function runs.
    ctx->key.data = b->last;

    if (escape == 0) {
        b->last = vln_cpymem(b->last, vv->data, vv->len);

    } else {
        b->last = (u_char *) vln_escape_uri(b->last, vv->data, vv->len,
                                            VLN_ESCAPE_MEMCACHED);
    }

    // Taken before CR and LF are added, so that they do not count as part of the key.
    ctx->key.len = b->last - ctx->key.data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http memcached request: \"%V\"", &ctx->key);

    *b->last++ = CR;
    *b->last++ = LF;

    return VLN_OK;
}


// A retry needs nothing reset: the request bytes and the key stay as made, and
// vln_http_memcached_filter_init sets the trailer count anew before a value is read.
static vln_int_t
vln_http_memcached_reinit_request(vln_http_request_t *r)
{
    (void) r;

    return VLN_OK;
}


/* Content-Encoding: gzip for a value whose flags say it is compressed. */
static vln_int_t
vln_http_memcached_gzip(vln_http_request_t *r)
{
    vln_header_line_t  *h;

    h = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    vln_str_set(&h->name, "Content-Encoding");
    vln_str_set(&h->value, "gzip");
    h->lowcase_name = (u_char *) "content-encoding";

    // The line is also linked from headers_out, so that the encoding can be found without a search
    // through the list.
    r->headers_out.content_encoding = h;

    return VLN_OK;
}


/* The value line after "VALUE ": key, blank, flags, blank, length.  p
 * is past "VALUE ", last at the line's CR. */
static vln_int_t
vln_http_memcached_value(vln_http_request_t *r, vln_http_memcached_ctx_t *ctx,
    vln_str_t *line, u_char *p, u_char *last)
{
    u_char                         *start;
    vln_int_t                       flags;
    vln_http_upstream_t            *u;
    vln_http_memcached_loc_conf_t  *mlcf;

    u = r->upstream;

    /* the key is compared only where the line holds it and a blank */
    if ((size_t) (last - p) < ctx->key.len + 1
        || vln_memcmp(p, ctx->key.data, ctx->key.len) != 0)
    {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "memcached sent invalid key in response \"%V\" "
                      "for key \"%V\"", line, &ctx->key);

        return VLN_HTTP_UPSTREAM_INVALID_HEADER;
    }

    p += ctx->key.len;

    // The length test above leaves at least one byte here, so this read stays within the line. It
    // also catches a longer key with the same beginning: for the key "ab" a line with "abc 0 5"
    // passes the comparison and fails on the "c".
    if (*p++ != ' ') {
        goto no_valid;
    }

    start = p;

    while (p < last && *p != ' ') {
        p++;
    }

    // The flags ran up to the end of the line, so there is no blank and no length after them.
    if (p == last) {
        goto no_valid;
    }

    mlcf = (vln_http_memcached_loc_conf_t *)
               r->loc_conf[vln_http_memcached_module.ctx_index];

    // The flags are looked at just when memcached_gzip_flag is nonzero; otherwise their text is
    // skipped unread. The setting is a bit mask: with 2, flags of 3 mark the value as gzip and
    // flags of 1 do not.
    if (mlcf->gzip_flag) {
        flags = vln_atoi(start, p - start);

        if (flags == VLN_ERROR) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "memcached sent invalid flags in response \"%V\" "
                          "for key \"%V\"", line, &ctx->key);
            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }

        if (((vln_uint_t) flags & mlcf->gzip_flag)
            && vln_http_memcached_gzip(r) != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    // p stands on the blank after the flags, and the length is what lies between it and the CR.
    start = ++p;

    u->headers_in.content_length_n = vln_atoof(start, last - start);

    /* the trailer is counted into the length: keep that sum an off_t */
    if (u->headers_in.content_length_n == VLN_ERROR
        || u->headers_in.content_length_n
           > VLN_MAX_OFF_T_VALUE - (vln_off_t) VLN_HTTP_MEMCACHED_END)
    {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "memcached sent invalid length in response \"%V\" "
                      "for key \"%V\"", line, &ctx->key);
        return VLN_HTTP_UPSTREAM_INVALID_HEADER;
    }

    u->headers_in.status_n = 200;

    if (u->state) {
        u->state->status = 200;
    }

    // last is at the CR, so this steps over CR and LF to the first byte of the value. In "VALUE k
    // 0 5" the CR is at offset 11 and the value begins at 13.
    u->buffer.pos = last + sizeof(CRLF) - 1;

    return VLN_OK;

no_valid:

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "memcached sent invalid response: \"%V\"", line);

    return VLN_HTTP_UPSTREAM_INVALID_HEADER;
}


// The answer is judged by its first line alone. Nothing is consumed until that line is complete,
// so a call after VLN_AGAIN starts over from the same buffer.pos. The value and its trailer are
// left in the buffer for the filter.
vln_int_t
vln_http_memcached_process_header(vln_http_request_t *r)
{
    u_char                    *p, *last;
    vln_str_t                  line;
    vln_http_upstream_t       *u;
    vln_http_memcached_ctx_t  *ctx;

    u = r->upstream;

    last = (u_char *) vln_strlchr(u->buffer.pos, u->buffer.last, LF);

    if (last == NULL) {
        return VLN_AGAIN;
    }

    line.data = u->buffer.pos;
    line.len = last - u->buffer.pos;

    // The test for an empty line comes first, as otherwise the byte before the buffer's position
    // would be read.
    if (line.len == 0 || *(last - 1) != CR) {
        goto no_valid;
    }

    *last = '\0';
    // From here on neither the line nor last covers the line end: last points at the CR, which
    // vln_http_memcached_value relies on.
    line.len--;
    last--;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "memcached: \"%V\"", &line);

    ctx = (vln_http_memcached_ctx_t *)
              r->ctx[vln_http_memcached_module.ctx_index];

    p = u->buffer.pos;

    // The length is tested before the comparison, so that it stays within the line.
    if (line.len >= sizeof("VALUE ") - 1
        && vln_strncmp(p, "VALUE ", sizeof("VALUE ") - 1) == 0)
    {
        return vln_http_memcached_value(r, ctx, &line,
                                        p + sizeof("VALUE ") - 1, last);
    }

    // The line has to be END and nothing more; a longer word that begins with it is an invalid
    // response.
    if (line.len == sizeof("END") - 1
        && vln_strncmp(p, "END", sizeof("END") - 1) == 0)
    {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "key: \"%V\" was not found by memcached", &ctx->key);

        u->headers_in.content_length_n = 0;
        u->headers_in.status_n = 404;

        if (u->state) {
            u->state->status = 404;
        }

        // END is the whole answer to a missing key and no trailer follows, so the position moves
        // past its CRLF and the connection can be used again at once.
        u->buffer.pos = p + sizeof("END" CRLF) - 1;
        u->keepalive = 1;

        return VLN_OK;
    }

no_valid:

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "memcached sent invalid response: \"%V\"", &line);

    return VLN_HTTP_UPSTREAM_INVALID_HEADER;
}


// Sets up the rule the filter works by: u->length is the number of value bytes still to come plus
// ctx->rest, the trailer bytes still to come. A value of 5 bytes starts with length 12 and rest 7.
// A 404 has neither, so its length is 0 and nothing more is read.
vln_int_t
vln_http_memcached_filter_init(void *data)
{
    vln_http_upstream_t       *u;
    vln_http_memcached_ctx_t  *ctx;

    ctx = (vln_http_memcached_ctx_t *) data;
    u = ctx->request->upstream;

    if (u->headers_in.status_n != 404) {
        u->length = u->headers_in.content_length_n + VLN_HTTP_MEMCACHED_END;
        ctx->rest = VLN_HTTP_MEMCACHED_END;

    } else {
        u->length = 0;
    }

    return VLN_OK;
}


/* Whether the n bytes at p go on with the trailer where rest bytes of it
 * are still expected. */
static vln_uint_t
vln_http_memcached_trailer_ok(vln_http_memcached_ctx_t *ctx, u_char *p,
    size_t n)
{
    // The first test keeps the comparison inside the array and refuses bytes beyond the trailer.
    // The start is found from the end: with 4 bytes still expected, 7 - 4 = 3 have been seen, and
    // the comparison goes on at the "N" of END.
    return n <= ctx->rest
           && vln_memcmp(p, vln_http_memcached_end
                            + VLN_HTTP_MEMCACHED_END - ctx->rest, n) == 0;
}


// Called with new bytes at b->last, which it has to move itself. They may be value, value and
// trailer, or trailer alone. A value of 5 bytes read as 3 and then 9 leaves length 9 after the
// first call; in the second, 2 bytes are passed on and 7 match the trailer, which makes the length
// 0.
vln_int_t
vln_http_memcached_filter(void *data, ssize_t bytes)
{
    u_char                    *last;
    vln_buf_t                 *b;
    vln_chain_t               *cl, **ll;
    vln_http_upstream_t       *u;
    vln_http_memcached_ctx_t  *ctx;

    ctx = (vln_http_memcached_ctx_t *) data;
    u = ctx->request->upstream;
    b = &u->buffer;

    // Equal counts mean that the value is complete and just trailer bytes are due. An empty value
    // gets here on the first call. b->last is not moved, so these bytes do not become output.
    if (u->length == (vln_off_t) ctx->rest) {

        if (!vln_http_memcached_trailer_ok(ctx, b->last, bytes)) {
            vln_log_error(VLN_LOG_ERR, ctx->request->connection->log, 0,
                          "memcached sent invalid trailer");

            // The body ends here, but keepalive is not set: after a wrong trailer it is unknown
            // where the next answer would begin.
            u->length = 0;
            ctx->rest = 0;

            return VLN_OK;
        }

        // The trailer may come in pieces. Both counts go down together, so the next call gets into
        // this branch again.
        u->length -= bytes;
        ctx->rest -= bytes;

        if (u->length == 0) {
            u->keepalive = 1;
        }

        return VLN_OK;
    }

    // Walks to the last link, so that the new buffer goes behind output already queued.
    for (cl = u->out_bufs, ll = &u->out_bufs; cl; cl = cl->next) {
        ll = &cl->next;
    }

    cl = vln_chain_get_free_buf(ctx->request->pool, &u->free_bufs);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    cl->buf->flush = 1;
    cl->buf->memory = 1;

    *ll = cl;

    // The start of the new bytes is kept, since b->last is about to move past them and the trailer
    // check below needs it.
    last = b->last;
    cl->buf->pos = last;
    b->last += bytes;
    cl->buf->last = b->last;
    cl->buf->tag = u->output.tag;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, ctx->request->connection->log, 0,
                  "memcached filter bytes:%z size:%z length:%O rest:%z",
                  bytes, b->last - b->pos, u->length, ctx->rest);

    // No trailer byte has been taken yet when this line is reached, so length minus 7 is what
    // remains of the value. If the bytes end exactly with the value, the length left is 7, equal
    // to rest, and the next call checks the trailer.
    if (bytes <= (ssize_t) (u->length - VLN_HTTP_MEMCACHED_END)) {
        u->length -= bytes;
        return VLN_OK;
    }

    /* the value ends in these bytes: what follows is the trailer */

    last += (size_t) (u->length - VLN_HTTP_MEMCACHED_END);

    if (!vln_http_memcached_trailer_ok(ctx, last, b->last - last)) {
        vln_log_error(VLN_LOG_ERR, ctx->request->connection->log, 0,
                      "memcached sent invalid trailer");

        // The value itself is complete, so it is still sent; cutting both ends back to last keeps
        // the wrong bytes from the client.
        b->last = last;
        cl->buf->last = last;
        u->length = 0;
        ctx->rest = 0;

        return VLN_OK;
    }

    // The count has to be taken before b->last is cut back, as it is the distance between the two.
    // With 3 trailer bytes in, rest and length both become 4.
    ctx->rest -= b->last - last;
    b->last = last;
    cl->buf->last = last;
    u->length = ctx->rest;

    if (u->length == 0) {
        u->keepalive = 1;
    }

    return VLN_OK;
}


// The context and the request bytes come from the request's pool, so there is nothing to release
// here.
static void
vln_http_memcached_abort_request(vln_http_request_t *r)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "abort http memcached request");
}


static void
vln_http_memcached_finalize_request(vln_http_request_t *r, vln_int_t rc)
{
    (void) rc;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "finalize http memcached request");
}


// Sets up the upstream and starts it; the answer is produced later by the callbacks installed
// here. The order matters: r->upstream exists after vln_http_upstream_create, and the callbacks
// and the context must be in place before vln_http_upstream_init.
static vln_int_t
vln_http_memcached_handler(vln_http_request_t *r)
{
    vln_int_t                       rc;
    vln_http_upstream_t            *u;
    vln_http_memcached_ctx_t       *ctx;
    vln_http_memcached_loc_conf_t  *mlcf;

    if (!(r->method & (VLN_HTTP_GET|VLN_HTTP_HEAD))) {
        return VLN_HTTP_NOT_ALLOWED;
    }

    // The "get" command carries no body, so one sent by the client is thrown away.
    rc = vln_http_discard_request_body(r);

    if (rc != VLN_OK) {
        return rc;
    }

    // The protocol gives no content type, so it is chosen from the request before the value is
    // fetched.
    if (vln_http_set_content_type(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (vln_http_upstream_create(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    u = r->upstream;

    vln_str_set(&u->schema, "memcached://");
    u->output.tag = (vln_buf_tag_t) &vln_http_memcached_module;

    mlcf = (vln_http_memcached_loc_conf_t *)
               r->loc_conf[vln_http_memcached_module.ctx_index];

    // The configuration is shared by the requests of this location and not copied, so it must not
    // be changed while one is served.
    u->conf = &mlcf->upstream;

    u->create_request = vln_http_memcached_create_request;
    u->reinit_request = vln_http_memcached_reinit_request;
    u->process_header = vln_http_memcached_process_header;
    u->abort_request = vln_http_memcached_abort_request;
    u->finalize_request = vln_http_memcached_finalize_request;

    ctx = (vln_http_memcached_ctx_t *)
              vln_palloc(r->pool, sizeof(vln_http_memcached_ctx_t));
    if (ctx == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // vln_palloc does not clear the memory, so the fields are set one by one. A field added to the
    // context needs a line here too.
    ctx->rest = VLN_HTTP_MEMCACHED_END;
    ctx->request = r;
    ctx->key.len = 0;
    ctx->key.data = NULL;

    // vln_http_memcached_create_request and vln_http_memcached_process_header take the context
    // from here without a test for NULL.
    r->ctx[vln_http_memcached_module.ctx_index] = ctx;

    u->input_filter_init = vln_http_memcached_filter_init;
    u->input_filter = vln_http_memcached_filter;
    u->input_filter_ctx = ctx;

    // The upstream goes on after this function has returned. The extra count keeps the request
    // alive meanwhile, and VLN_DONE tells the caller that it is being taken care of.
    r->main->count++;

    vln_http_upstream_init(r);

    return VLN_DONE;
}


static char *
vln_http_memcached_pass(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_url_t                       u;
    vln_str_t                      *value;
    vln_http_core_loc_conf_t       *clcf;
    vln_http_memcached_loc_conf_t  *mlcf;

    (void) cmd;

    mlcf = (vln_http_memcached_loc_conf_t *) conf;

    // The pointer is NULL until a memcached_pass was read for this very location, as inheritance
    // takes place later, in the merge.
    if (mlcf->upstream.upstream) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&u, sizeof(vln_url_t));

    // value[0] is the directive's own name, value[1] its single argument.
    u.url = value[1];
    u.no_resolve = 1;

    mlcf->upstream.upstream = vln_http_upstream_add(cf, &u, 0);
    if (mlcf->upstream.upstream == NULL) {
        return VLN_CONF_ERROR;
    }

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);

    clcf->handler = vln_http_memcached_handler;

    // For a location such as "/cache/" this lets a request for "/cache" be redirected to the name
    // with the slash. The length test guards the index of the last character.
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    // Asking for the index here makes the variable known at configuration time, wherever it is
    // set.
    mlcf->index = vln_http_get_variable_index(cf, &vln_http_memcached_key);

    if (mlcf->index == VLN_ERROR) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// The zeroed memory matters: a NULL upstream.upstream stands for a location without
// memcached_pass, both in the directive's duplicate test and in the merge.
static void *
vln_http_memcached_create_loc_conf(vln_conf_t *cf)
{
    vln_http_memcached_loc_conf_t  *conf;

    conf = (vln_http_memcached_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_memcached_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /* only these settings are directives here; the rest is fixed for a
     * short unbuffered answer that no other settings would change */

    vln_http_pass_init_short(&conf->upstream);

    conf->upstream.cyclic_temp_file = 0;
    // Without buffering the value goes through vln_http_memcached_filter, which takes the trailer
    // off.
    conf->upstream.buffering = 0;
    conf->upstream.ignore_client_abort = 0;
    conf->upstream.send_lowat = 0;
    conf->upstream.bufs.num = 0;
    conf->upstream.busy_buffers_size = 0;
    conf->upstream.max_temp_file_size = 0;
    conf->upstream.temp_file_write_size = 0;
    // Together with the next line this lets the 404 of a missing key be answered by an error page
    // of the configuration.
    conf->upstream.intercept_errors = 1;
    conf->upstream.intercept_404 = 1;
    // The request is the "get" line alone, so neither headers nor body of the client are added to
    // it.
    conf->upstream.pass_request_headers = 0;
    conf->upstream.pass_request_body = 0;
    // memcached does not say whether it can serve ranges, so they are allowed here regardless and
    // cut from the whole value.
    conf->upstream.force_ranges = 1;

    vln_str_set(&conf->upstream.module, "memcached");

    // Not 0, which is a possible index: the unset mark lets the merge tell an inherited key from
    // one of this location's own.
    conf->index = VLN_CONF_UNSET;
    conf->gzip_flag = VLN_CONF_UNSET_UINT;

    return conf;
}


static char *
vln_http_memcached_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_memcached_loc_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_http_memcached_loc_conf_t *) parent;
    conf = (vln_http_memcached_loc_conf_t *) child;

    vln_http_pass_merge_short(&conf->upstream, &prev->upstream);

    // A block without its own memcached_pass takes the server of the enclosing one, and the index
    // of the key just below goes along with it.
    if (conf->upstream.upstream == NULL) {
        conf->upstream.upstream = prev->upstream.upstream;
    }

    if (conf->index == VLN_CONF_UNSET) {
        conf->index = prev->index;
    }

    // The default of 0 turns the gzip check off, and the flags in the answer are then not parsed.
    vln_conf_merge_uint_value(conf->gzip_flag, prev->gzip_flag, 0);

    return VLN_CONF_OK;
}
