/*
 * libFuzzer target for the HTTP proxy's response reader: the status
 * line, header lines (through the known header table), the body by
 * length or chunks and the trailers, fed in pieces of a repeatable split
 * to the buffered (event-pipe) or unbuffered filters.  The first byte
 * chooses buffered, trailers kept, HEAD and the split seed.  Properties:
 * no body byte is invented (the relayed body is never longer than the
 * input), a reusable connection means the body was read to its end, and
 * 101 never leaves one reusable.
 */
#include "http_fuzz_util.h"
#include "vln_http_proxy_module.h"

namespace {

// The configuration shared by all inputs. The first non-empty input builds it and it is never
// freed, so the header hash and the pool it lives in outlast each request. The fuzz target itself
// rewrites only pass_trailers in it between inputs.
struct Setup {
    vln_log_t                       log;
    vln_pool_t                     *pool;
    vln_http_upstream_main_conf_t   umcf;
    vln_http_proxy_loc_conf_t       plcf;
    void                           *main_conf[2];
    void                           *loc_conf[2];

    Setup()
    {
        vln_memzero(&log, sizeof(log));
        log.log_level = VLN_LOG_INFO;
        log.writer = vln_fuzz::discard;

        pool = vln_create_pool(16384, &log);

        // No configuration is parsed here, so the indexes are set by hand. They must match the
        // slots filled below: the proxy module uses loc_conf[0] and ctxs[0], the upstream module
        // main_conf[1].
        vln_http_proxy_module.ctx_index = 0;
        vln_http_upstream_module.ctx_index = 1;

        /* the framework's known header hash, as the http block builds it */
        vln_array_t  keys;
        vln_array_init(&keys, pool, 32, sizeof(vln_hash_key_t));

        // The table ends at a row with an empty name. Each key is a lower-cased copy of the name,
        // hashed in that form, while the value points at the table row itself.
        for (vln_http_upstream_header_t *h = vln_http_upstream_headers_in;
             h->name.len; h++)
        {
            vln_hash_key_t *hk = (vln_hash_key_t *) vln_array_push(&keys);
            hk->key.len = h->name.len;
            hk->key.data = (u_char *) vln_pnalloc(pool, h->name.len);
            vln_strlow(hk->key.data, h->name.data, h->name.len);
            hk->key_hash = vln_hash_key(hk->key.data, hk->key.len);
            hk->value = h;
        }

        vln_memzero(&umcf, sizeof(umcf));

        vln_hash_init_t  hash;
        hash.hash = &umcf.headers_in_hash;
        hash.key = vln_hash_key_lc;
        hash.max_size = 512;
        hash.bucket_size = vln_align(64, vln_cacheline_size);
        hash.name = (char *) "upstream_headers_in_hash";
        hash.pool = pool;
        hash.temp_pool = NULL;

        if (vln_hash_init(&hash, (vln_hash_key_t *) keys.elts, keys.nelts)
            != VLN_OK)
        {
            abort();
        }

        vln_memzero(&plcf, sizeof(plcf));
        plcf.upstream.buffer_size = 1024;
        plcf.upstream.change_buffering = 1;

        main_conf[1] = &umcf;
        loc_conf[0] = &plcf;
    }
};

Setup *setup;

}  // namespace


// Works in two phases: the header is fed into one fixed buffer until the reader stops asking for
// more, then the body goes piece by piece through the chosen filter. An input that is refused or
// ends early returns without a failure; only a broken property trips a check.
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vln_fuzz::Request       req;
    vln_http_request_t     *r;
    vln_http_upstream_t     u;
    vln_http_upstream_state_t  state;
    vln_http_proxy_ctx_t    ctx;
    vln_event_pipe_t        p;
    void                   *ctxs[2];
    vln_int_t               rc;
    size_t                  at, n, body, cap;
    vln_uint_t              buffered;
    u_char                 *mem;

    if (size < 1) {
        return 0;
    }

    if (setup == NULL) {
        setup = new Setup();
    }

    vln_fuzz::Bytes in(data + 1, size - 1);
    // Bits 0 to 2 are flags and the upper five bits are the seed. For example, 0x1D means
    // buffered, trailers not kept, HEAD, and seed 3.
    vln_fuzz::Splitter split(data[0] >> 3);

    buffered = data[0] & 1;
    // Setup outlives the input, so this must be written every time or the previous input's choice
    // would carry over.
    setup->plcf.upstream.pass_trailers = (data[0] >> 1) & 1;

    r = req.r();

    vln_memzero(&u, sizeof(u));
    vln_memzero(&state, sizeof(state));
    vln_memzero(&ctx, sizeof(ctx));
    vln_memzero(&p, sizeof(p));

    ctx.head = (data[0] >> 2) & 1;
    ctxs[0] = &ctx;
    ctxs[1] = NULL;

    r->ctx = ctxs;
    r->main_conf = setup->main_conf;
    r->loc_conf = setup->loc_conf;
    r->upstream = &u;

    u.conf = &setup->plcf.upstream;
    u.state = &state;
    u.buffering = buffered;
    // -1 stands for "not given"; the zero left by vln_memzero would read as a stated length of 0.
    u.headers_in.content_length_n = -1;
    u.headers_in.last_modified_time = -1;
    u.process_header = vln_http_proxy_process_status_line;
    u.input_filter = vln_http_proxy_non_buffered_copy_filter;
    u.input_filter_ctx = r;
    u.pipe = &p;

    p.input_filter = vln_http_proxy_copy_filter;
    p.input_ctx = r;
    p.pool = r->pool;
    p.log = r->connection->log;
    // With an empty chain the tail pointer must refer to the head, as new links are attached
    // through it.
    p.last_in = &p.in;

    if (vln_list_init(&u.headers_in.headers, r->pool, 8,
                      sizeof(vln_header_line_t)) != VLN_OK
        || vln_list_init(&u.headers_in.trailers, r->pool, 2,
                         sizeof(vln_header_line_t)) != VLN_OK)
    {
        return 0;
    }

    /* the header buffer, as big as proxy_buffer_size would make it */
    cap = 4096;
    mem = (u_char *) vln_pnalloc(r->pool, cap);
    u.buffer.start = u.buffer.pos = u.buffer.last = mem;
    u.buffer.end = mem + cap;

    at = 0;
    rc = VLN_AGAIN;

    while (at < in.size()) {
        n = split.next(in.size() - at);
        // Limits the piece to the room left. With 4000 bytes held, a piece of 200 is cut to 96,
        // and if the header is still incomplete the next pass finds no room and gives up.
        n = vln_min(n, (size_t) (u.buffer.end - u.buffer.last));

        if (n == 0) {
            return 0;   /* too big a header */
        }

        u.buffer.last = vln_cpymem(u.buffer.last, in.start() + at, n);
        at += n;

        // After early hints the buffer may already hold the start of the next response, so parsing
        // goes on before more input is added. The resets keep the hints' headers, length and
        // framing out of the final response.
        do {
            rc = u.process_header(r);

            if (rc == VLN_HTTP_UPSTREAM_EARLY_HINTS) {
                /* what the framework does after relaying early hints */
                if (vln_list_init(&u.headers_in.headers, r->pool, 8,
                                  sizeof(vln_header_line_t)) != VLN_OK)
                {
                    return 0;
                }
                u.headers_in.content_length_n = -1;
                u.headers_in.chunked = 0;
                u.headers_in.connection_close = 0;
            }
        } while (rc == VLN_HTTP_UPSTREAM_EARLY_HINTS);

        if (rc != VLN_AGAIN) {
            break;
        }
    }

    // Also taken when the input runs out inside the header, or when there was nothing after the
    // first byte, as rc is then still VLN_AGAIN.
    if (rc != VLN_OK) {
        return 0;
    }

    if (u.headers_in.status_n == VLN_HTTP_SWITCHING_PROTOCOLS) {
        vln_fuzz::check(!u.keepalive);
        return 0;
    }

    // Bytes that arrived behind the header are already body data and become the first piece below.
    n = u.buffer.last - u.buffer.pos;

    if (buffered) {
        p.preread_size = n;
    }

    if (vln_http_proxy_input_filter_init(r) != VLN_OK) {
        return 0;
    }

    body = 0;

    /* the rest of the header's read, then the remaining pieces */
    for (vln_uint_t first = 1; ; first = 0) {
        u_char  *piece;

        if (first) {
            piece = u.buffer.pos;

        } else {
            if (at >= in.size()) {
                break;
            }

            n = split.next(in.size() - at);
            piece = in.start() + at;
            at += n;

            // Stops once the body is complete, using the length that belongs to the mode. The
            // first piece skips this test, so bytes right behind a header reach the filter even if
            // no body is expected.
            if (buffered ? (p.upstream_done || p.length == 0)
                         : u.length == 0)
            {
                break;
            }
        }

        if (n == 0) {
            continue;
        }

        if (buffered) {
            vln_buf_t *b = vln_create_temp_buf(r->pool, n);
            if (b == NULL) {
                return 0;
            }

            b->last = vln_cpymem(b->last, piece, n);

            if (p.input_filter(&p, b) != VLN_OK) {
                return 0;
            }

            for (vln_chain_t *cl = p.in; cl; cl = cl->next) {
                vln_fuzz::check(cl->buf->pos <= cl->buf->last);
                body += cl->buf->last - cl->buf->pos;
            }

            // Both must be reset together: a stale last_in would attach the next buffers to the
            // chain already counted, and p.in would stay empty.
            p.in = NULL;
            p.last_in = &p.in;

        } else {
            // The first piece lies in this same buffer behind the header, so source and target can
            // overlap.
            vln_memmove(u.buffer.start, piece, n);
            // The filter gets the byte count as an argument, so last stays in front of the new
            // data instead of behind it.
            u.buffer.pos = u.buffer.last = u.buffer.start;

            if (u.input_filter(r, n) != VLN_OK) {
                return 0;
            }

            for (vln_chain_t *cl = u.out_bufs; cl; cl = cl->next) {
                vln_fuzz::check(cl->buf->pos <= cl->buf->last);
                body += cl->buf->last - cl->buf->pos;
            }

            // Dropping the chain keeps the next pass from counting these buffers again.
            u.out_bufs = NULL;
        }
    }

    // The limit covers the header bytes and any chunk framing as well as the body.
    vln_fuzz::check(body <= in.size());

    // The flag starts at zero, so these checks apply only when the reader or a filter has declared
    // the connection reusable.
    if (u.keepalive) {
        vln_fuzz::check(buffered ? p.length == 0 : u.length == 0);
        vln_fuzz::check(!u.headers_in.connection_close);
    }

    return 0;
}
