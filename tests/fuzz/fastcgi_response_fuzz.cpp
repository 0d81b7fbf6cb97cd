/*
 * libFuzzer target for a FastCGI response stream: the header reader
 * over reads of 1 to 16 bytes into a small header buffer (so STDERR
 * fills it and header lines split over records and reads), then the
 * unbuffered body relay over the rest.  The first byte chooses the
 * split and fastcgi_keep_conn.  The body passed on must never exceed a
 * Content-Length the header gave, nor the STDOUT bytes sent.
 */
#include "http_fuzz_util.h"
#include "vln_http_fastcgi.h"

namespace {

vln_log_t                       conf_log;
vln_pool_t                     *conf_pool;
vln_http_upstream_main_conf_t   umcf;

/* The known-header hash the protocol modules look lines up in. */
void
headers_hash()
{
    vln_array_t                  keys;
    vln_hash_key_t              *k;
    vln_hash_init_t              hash;
    vln_http_upstream_header_t  *h;

    if (conf_pool) {
        return;
    }

    conf_log.log_level = VLN_LOG_INFO;
    conf_log.writer = vln_fuzz::discard;

    conf_pool = vln_create_pool(16384, &conf_log);
    if (conf_pool == NULL
        || vln_array_init(&keys, conf_pool, 32, sizeof(vln_hash_key_t))
           != VLN_OK)
    {
        abort();
    }

    for (h = vln_http_upstream_headers_in; h->name.len; h++) {
        k = (vln_hash_key_t *) vln_array_push(&keys);
        k->key = h->name;
        k->key_hash = vln_hash_key_lc(h->name.data, h->name.len);
        k->value = h;
    }

    hash.hash = &umcf.headers_in_hash;
    hash.key = vln_hash_key_lc;
    hash.max_size = 512;
    hash.bucket_size = 64;
    hash.name = (char *) "fuzz_headers_in_hash";
    hash.pool = conf_pool;
    hash.temp_pool = NULL;

    if (vln_hash_init(&hash, (vln_hash_key_t *) keys.elts, keys.nelts)
        != VLN_OK)
    {
        abort();
    }
}

}  // namespace


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    u_char                        header[256];
    size_t                        n, left, sent;
    vln_int_t                     rc;
    vln_str_t                    *catch_text;
    vln_chain_t                  *cl;
    vln_event_pipe_t              pipe;
    vln_http_request_t           *r;
    vln_http_upstream_t           u;
    vln_http_fastcgi_ctx_t        f;
    vln_http_fastcgi_loc_conf_t   flcf;
    void                         *ctx[2], *loc_conf[2], *main_conf[2];
    vln_fuzz::Request             req;

    if (size < 1) {
        return 0;
    }

    headers_hash();

    vln_http_upstream_module.ctx_index = 0;
    vln_http_fastcgi_module.ctx_index = 1;

    vln_fuzz::Bytes in(data + 1, size - 1);
    vln_fuzz::Splitter split(data[0] >> 1);

    r = req.r();

    vln_memzero(&u, sizeof(u));
    vln_memzero(&f, sizeof(f));
    vln_memzero(&flcf, sizeof(flcf));
    vln_memzero(&pipe, sizeof(pipe));

    flcf.keep_conn = data[0] & 1;
    flcf.upstream.change_buffering = 1;
    flcf.catch_stderr = vln_array_create(r->pool, 1, sizeof(vln_str_t));
    if (flcf.catch_stderr == NULL) {
        return 0;
    }
    catch_text = (vln_str_t *) vln_array_push(flcf.catch_stderr);
    vln_str_set(catch_text, "fatal");

    u.conf = &flcf.upstream;
    u.pipe = &pipe;
    u.headers_in.content_length_n = -1;
    u.headers_in.last_modified_time = -1;
    u.buffer.start = u.buffer.pos = u.buffer.last = header;
    u.buffer.end = header + sizeof(header);

    ctx[1] = &f;
    loc_conf[1] = &flcf;
    main_conf[0] = &umcf;
    r->ctx = ctx;
    r->loc_conf = loc_conf;
    r->main_conf = main_conf;
    r->upstream = &u;
    r->method = VLN_HTTP_GET;

    if (vln_list_init(&u.headers_in.headers, r->pool, 8,
                      sizeof(vln_header_line_t)) != VLN_OK)
    {
        return 0;
    }

    u_char *p = in.start();
    left = in.size();

    /* the header: reads appended to the header buffer */

    for ( ;; ) {
        rc = vln_http_fastcgi_process_header(r);

        if (rc == VLN_OK) {
            break;
        }

        if (rc != VLN_AGAIN || left == 0
            || u.buffer.last == u.buffer.end)
        {
            /* an invalid header, the end, or a header over the buffer */
            return 0;
        }

        n = split.next(left);
        if (n > (size_t) (u.buffer.end - u.buffer.last)) {
            n = u.buffer.end - u.buffer.last;
        }

        vln_memcpy(u.buffer.last, p, n);
        u.buffer.last += n;
        p += n;
        left -= n;
    }

    vln_fuzz::check(u.headers_in.status_n >= 200
                    && u.headers_in.status_n <= 999);

    if (vln_http_fastcgi_input_filter_init(r) != VLN_OK) {
        return 0;
    }

    /* the body, as the unbuffered relay hands it over */

    sent = 0;
    n = u.buffer.last - u.buffer.pos;
    u.buffer.last = u.buffer.pos;

    for ( ;; ) {
        if (n && vln_http_fastcgi_non_buffered_filter(r, (ssize_t) n)
                 != VLN_OK)
        {
            return 0;
        }

        for (cl = u.out_bufs; cl; cl = cl->next) {
            vln_fuzz::check(cl->buf->pos >= u.buffer.start
                            && cl->buf->last <= u.buffer.last
                            && cl->buf->pos <= cl->buf->last);
            sent += cl->buf->last - cl->buf->pos;
        }

        u.out_bufs = NULL;

        if (u.headers_in.content_length_n >= 0) {
            vln_fuzz::check(sent <= (size_t) u.headers_in.content_length_n);
        }

        vln_fuzz::check(sent <= in.size());

        if (u.length == 0 || u.error || left == 0) {
            return 0;
        }

        u.buffer.pos = u.buffer.start;
        u.buffer.last = u.buffer.start;

        n = split.next(left);
        if (n > (size_t) (u.buffer.end - u.buffer.last)) {
            n = u.buffer.end - u.buffer.last;
        }

        vln_memcpy(u.buffer.last, p, n);
        p += n;
        left -= n;
    }
}
