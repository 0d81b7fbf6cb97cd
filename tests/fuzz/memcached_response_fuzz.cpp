/*
 * libFuzzer target for memcached answers: the VALUE/END line and the
 * value with its trailer, fed in reads of a repeatable split (the first
 * byte seeds it, the second's low bit turns memcached_gzip_flag on) as
 * the upstream cycle feeds them.  Nothing may be read past the input;
 * the body passed never exceeds the announced length, the lengths stay
 * non-negative, and a reusable connection had exactly its value.
 */
#include "http_fuzz_util.h"
#include "vln_http_memcached.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static u_char                   key[] = "k";
    vln_fuzz::Request               req;
    vln_http_request_t             *r;
    vln_http_upstream_t             u;
    vln_http_memcached_ctx_t        ctx;
    vln_http_memcached_loc_conf_t   mlcf;
    void                           *loc_conf[1], *mctx[1];
    vln_buf_t                      *b;
    vln_chain_t                    *cl;
    vln_int_t                       rc;
    size_t                          n, sent;

    if (size < 2) {
        return 0;
    }

    if (vln_http_memcached_module.ctx_index == VLN_MODULE_UNSET_INDEX) {
        vln_http_memcached_module.ctx_index = 0;
    }

    vln_fuzz::Splitter split(data[0]);
    vln_fuzz::Bytes in(data + 2, size - 2);

    r = req.r();

    vln_memzero(&mlcf, sizeof(mlcf));
    mlcf.gzip_flag = data[1] & 1 ? 2 : 0;
    loc_conf[0] = &mlcf;
    r->loc_conf = loc_conf;

    vln_memzero(&ctx, sizeof(ctx));
    ctx.request = r;
    ctx.key.data = key;
    ctx.key.len = 1;
    mctx[0] = &ctx;
    r->ctx = mctx;

    vln_fuzz::check(vln_list_init(&r->headers_out.headers, r->pool, 2,
                                  sizeof(vln_header_line_t)) == VLN_OK);

    vln_memzero(&u, sizeof(u));
    r->upstream = &u;

    b = &u.buffer;
    b->start = b->pos = b->last = in.start();
    b->end = in.end();

    /* the line, read by read */
    rc = VLN_AGAIN;

    while (b->last < b->end) {
        b->last += split.next(b->end - b->last);
        rc = vln_http_memcached_process_header(r);
        if (rc != VLN_AGAIN) {
            break;
        }
    }

    if (rc != VLN_OK) {
        vln_fuzz::check(rc == VLN_AGAIN
                        || rc == VLN_HTTP_UPSTREAM_INVALID_HEADER);
        return 0;
    }

    vln_fuzz::check(u.headers_in.status_n == 200
                    || u.headers_in.status_n == 404);
    vln_fuzz::check(u.headers_in.content_length_n >= 0);
    vln_fuzz::check(b->pos >= b->start && b->pos <= b->last);

    vln_fuzz::check(vln_http_memcached_filter_init(&ctx) == VLN_OK);

    /* the bytes after the line, then the reads that follow */
    n = b->last - b->pos;
    b->last = b->pos;

    if (n) {
        vln_fuzz::check(vln_http_memcached_filter(&ctx, n) == VLN_OK);
    }

    while (u.length != 0 && b->last < b->end) {
        n = split.next(b->end - b->last);
        vln_fuzz::check(vln_http_memcached_filter(&ctx, n) == VLN_OK);
        vln_fuzz::check(u.length >= 0 && ctx.rest <= VLN_HTTP_MEMCACHED_END);
    }

    sent = 0;

    for (cl = u.out_bufs; cl; cl = cl->next) {
        vln_fuzz::check(cl->buf->pos >= in.start()
                        && cl->buf->last <= in.end()
                        && cl->buf->pos <= cl->buf->last);
        sent += cl->buf->last - cl->buf->pos;
    }

    if (u.headers_in.status_n == 404) {
        vln_fuzz::check(sent == 0 && u.length == 0);
        return 0;
    }

    vln_fuzz::check((vln_off_t) sent <= u.headers_in.content_length_n);

    if (u.keepalive) {
        vln_fuzz::check(u.length == 0
                        && (vln_off_t) sent == u.headers_in.content_length_n);
    }

    return 0;
}
