/*
 * libFuzzer target for the response reader of grpc_pass: arbitrary
 * bytes from the upstream, cut into pieces by a seed (the first four
 * bytes), through the header reader into a 4096-byte buffer as the
 * upstream cycle runs it, then through the body filter with the buffer
 * reused once its data is taken.  The fifth byte's low bit says whether
 * the queued control frames are "sent" between pieces.  Whatever comes,
 * the reader keeps its records consistent: the body never grows past
 * what came in, trailers stay within the buffer size.
 */
#include "http_fuzz_util.h"
#include "vln_http_grpc_module.h"

namespace {

vln_http_upstream_main_conf_t  umcf;
vln_pool_t                    *conf_pool;
vln_log_t                      conf_log;

void
build_hash()
{
    vln_array_t                  keys;
    vln_hash_key_t              *hk;
    vln_hash_init_t              hash;
    vln_http_upstream_header_t  *h;

    vln_memzero(&conf_log, sizeof(conf_log));
    conf_log.writer = vln_fuzz::discard;

    conf_pool = vln_create_pool(16384, &conf_log);
    if (conf_pool == NULL
        || vln_array_init(&keys, conf_pool, 32, sizeof(vln_hash_key_t))
           != VLN_OK)
    {
        abort();
    }

    for (h = vln_http_upstream_headers_in; h->name.len; h++) {
        hk = (vln_hash_key_t *) vln_array_push(&keys);
        hk->key.len = h->name.len;
        hk->key.data = (u_char *) vln_pnalloc(conf_pool, h->name.len);
        vln_strlow(hk->key.data, h->name.data, h->name.len);
        hk->key_hash = vln_hash_key(hk->key.data, hk->key.len);
        hk->value = h;
    }

    hash.hash = &umcf.headers_in_hash;
    hash.key = vln_hash_key_lc;
    hash.max_size = 512;
    hash.bucket_size = vln_align(64, vln_cacheline_size);
    hash.name = (char *) "upstream_headers_in_hash";
    hash.pool = conf_pool;
    hash.temp_pool = NULL;

    if (vln_hash_init(&hash, (vln_hash_key_t *) keys.elts, keys.nelts)
        != VLN_OK)
    {
        abort();
    }
}


/* The control frames queued are taken as sent: back to free. */
void
drain(vln_http_grpc_ctx_t *ctx)
{
    vln_chain_t  *cl;

    while (ctx->out) {
        cl = ctx->out;
        ctx->out = cl->next;
        cl->buf->pos = cl->buf->last;
        cl->next = ctx->free;
        ctx->free = cl;
    }
}

}  // namespace


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t                     n, got, body;
    u_char                    *buffer;
    uint32_t                   seed;
    vln_int_t                  rc;
    vln_uint_t                 header, sent;
    vln_chain_t               *cl;
    vln_list_part_t           *part;
    vln_fuzz::Request          req;
    vln_http_request_t        *r;
    vln_http_upstream_t        u;
    vln_http_upstream_conf_t   conf;
    vln_http_grpc_ctx_t        ctx;
    vln_http_grpc_conn_t       h2c;
    void                      *main_conf[2], *ctxs[2];

    if (size < 5) {
        return 0;
    }

    if (conf_pool == NULL) {
        build_hash();
    }

    vln_http_upstream_module.ctx_index = 0;
    vln_http_grpc_module.ctx_index = 1;

    seed = (uint32_t) data[0] << 24 | (uint32_t) data[1] << 16
           | (uint32_t) data[2] << 8 | data[3];
    sent = data[4] & 1;

    vln_fuzz::Bytes in(data + 5, size - 5);
    vln_fuzz::Splitter split(seed);

    r = req.r();

    vln_memzero(&u, sizeof(u));
    vln_memzero(&conf, sizeof(conf));
    vln_memzero(&ctx, sizeof(ctx));
    vln_memzero(&h2c, sizeof(h2c));

    conf.buffer_size = 4096;

    u.conf = &conf;
    u.headers_in.content_length_n = -1;
    u.headers_in.last_modified_time = -1;
    u.output.tag = (vln_buf_tag_t) &vln_http_grpc_module;

    main_conf[0] = &umcf;
    main_conf[1] = NULL;
    ctxs[0] = NULL;
    ctxs[1] = &ctx;

    r->main_conf = main_conf;
    r->ctx = ctxs;
    r->upstream = &u;
    r->method = VLN_HTTP_POST;

    h2c.init_window = 65535;
    h2c.send_window = 65535;
    h2c.recv_window = 0x7fffffff;
    h2c.id = 1;

    ctx.request = r;
    ctx.connection = &h2c;
    ctx.id = 1;
    ctx.send_window = 65535;
    ctx.recv_window = 0x7fffffff;

    if (vln_list_init(&u.headers_in.headers, r->pool, 8,
                      sizeof(vln_header_line_t)) != VLN_OK
        || vln_list_init(&u.headers_in.trailers, r->pool, 2,
                         sizeof(vln_header_line_t)) != VLN_OK)
    {
        return 0;
    }

    buffer = (u_char *) vln_palloc(r->pool, conf.buffer_size);
    if (buffer == NULL) {
        return 0;
    }

    u.buffer.start = buffer;
    u.buffer.pos = buffer;
    u.buffer.last = buffer;
    u.buffer.end = buffer + conf.buffer_size;

    got = 0;
    body = 0;
    header = 1;

    while (got < in.size()) {
        n = split.next(in.size() - got);

        if (n > (size_t) (u.buffer.end - u.buffer.last)) {
            n = u.buffer.end - u.buffer.last;
        }

        if (n == 0) {
            /* a full buffer: the header is too big */
            vln_fuzz::check(header);
            return 0;
        }

        vln_memcpy(u.buffer.last, in.start() + got, n);
        got += n;

        if (header) {
            u.buffer.last += n;

            rc = vln_http_grpc_process_header(r);

            if (rc == VLN_HTTP_UPSTREAM_EARLY_HINTS) {
                u.buffer.pos = u.buffer.start;
                u.buffer.last = u.buffer.start;
                continue;
            }

            if (rc == VLN_AGAIN) {
                if (sent) {
                    drain(&ctx);
                }
                continue;
            }

            if (rc != VLN_OK) {
                return 0;
            }

            header = 0;

            if (vln_http_grpc_filter_init(&ctx) != VLN_OK) {
                return 0;
            }

            n = u.buffer.last - u.buffer.pos;
            u.buffer.last = u.buffer.pos;
        }

        if (vln_http_grpc_filter(&ctx, (ssize_t) n) != VLN_OK) {
            return 0;
        }

        vln_fuzz::check(u.buffer.pos <= u.buffer.last
                        && u.buffer.last <= u.buffer.end);

        for (cl = u.out_bufs; cl; cl = cl->next) {
            vln_fuzz::check(cl->buf->pos >= u.buffer.start
                            && cl->buf->last <= u.buffer.last);
            body += cl->buf->last - cl->buf->pos;
        }

        /* the data was sent: the buffer starts over, as the relay does */
        u.out_bufs = NULL;
        u.buffer.pos = u.buffer.start;
        u.buffer.last = u.buffer.start;

        if (sent) {
            drain(&ctx);
        }

        vln_fuzz::check(body <= got);
        vln_fuzz::check(ctx.length >= -1);
    }

    n = 0;
    for (part = &u.headers_in.trailers.part; part; part = part->next) {
        n += part->nelts;
    }

    vln_fuzz::check(n * 4 <= conf.buffer_size);

    return 0;
}
