/*
 * What the HTTP/2 fuzz targets share: a client connection taken over as
 * an HTTP/2 connection on a fake socket (no descriptor, marked failed, so
 * a connection error closes it without sending), the settings of one
 * server with a stream limit of 0 (every stream is refused, and its
 * header block still decoded), and a reader fed in pieces the way the
 * read handler feeds it: the saved bytes first, then what "arrived".
 */
#ifndef VLN_HTTP2_FUZZ_UTIL_H
#define VLN_HTTP2_FUZZ_UTIL_H

#include "vln_http_v2.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace vln_fuzz {

inline void
h2_discard(vln_log_t *, vln_uint_t, u_char *, size_t)
{
}

struct H2Setup {
    vln_log_t                  log;
    vln_http_core_srv_conf_t   cscf;
    vln_http_core_loc_conf_t   clcf;
    vln_http_v2_srv_conf_t     h2scf;
    void                      *srv_conf[2];
    void                      *loc_conf[2];
    void                      *main_conf[2];
    vln_http_conf_ctx_t        ctx;
    vln_http_addr_conf_t       addr;
    vln_http_connection_t      hc;

    void init()
    {
        vln_time_init();

        vln_memzero(this, sizeof(*this));
        log.log_level = VLN_LOG_DEBUG_ALL;
        log.writer = h2_discard;
        vln_use_stderr = 0;

        /* the two modules the reader looks up, at fixed places */
        vln_http_core_module.ctx_index = 0;
        vln_http_v2_module.ctx_index = 1;

        cscf.large_client_header_buffers.num = 4;
        cscf.large_client_header_buffers.size = 8192;
        cscf.client_header_timeout = 60000;

        clcf.keepalive_requests = 1000;
        clcf.keepalive_timeout = 75000;
        clcf.keepalive_time = 3600000;

        h2scf.enable = 1;
        h2scf.pool_size = 4096;
        h2scf.concurrent_streams = 0;
        h2scf.preread_size = 65536;
        h2scf.streams_index_mask = 31;

        srv_conf[0] = &cscf;
        srv_conf[1] = &h2scf;
        loc_conf[0] = &clcf;
        loc_conf[1] = &clcf;
        ctx.srv_conf = srv_conf;
        ctx.loc_conf = loc_conf;
        ctx.main_conf = main_conf;

        hc.conf_ctx = &ctx;
        hc.addr_conf = &addr;
    }
};


inline void
h2_pools_cleanup(void *data)
{
    vln_http_v2_connection_t  *h2c = (vln_http_v2_connection_t *) data;

    if (h2c->state.pool) {
        vln_destroy_pool(h2c->state.pool);
        h2c->state.pool = NULL;
    }

    if (h2c->pool) {
        vln_destroy_pool(h2c->pool);
        h2c->pool = NULL;
    }
}


/*
 * Runs the reader from step first over data cut into pieces whose sizes
 * come from cuts (each 1 to 64 bytes, cycling); the connection is gone
 * afterwards either way.
 */
inline void
h2_run(H2Setup *s, vln_http_v2_handler_pt first, const u_char *data,
    size_t size, const u_char *cuts, size_t ncuts)
{
    vln_event_t                rev, wev;
    vln_connection_t           c;
    vln_pool_cleanup_t        *cln;
    vln_http_v2_connection_t  *h2c;

    vln_memzero(&c, sizeof(c));
    vln_memzero(&rev, sizeof(rev));
    vln_memzero(&wev, sizeof(wev));

    c.log = &s->log;
    c.fd = VLN_INVALID_SOCKET;
    c.read = &rev;
    c.write = &wev;
    c.error = 1;
    rev.data = &c;
    wev.data = &c;
    wev.write = 1;

    c.pool = vln_create_pool(4096, &s->log);
    if (c.pool == NULL) {
        abort();
    }

    h2c = (vln_http_v2_connection_t *)
              vln_pcalloc(c.pool, sizeof(vln_http_v2_connection_t));
    h2c->connection = &c;
    h2c->http_connection = &s->hc;
    h2c->send_window = VLN_HTTP_V2_DEFAULT_WINDOW;
    h2c->recv_window = VLN_HTTP_V2_MAX_WINDOW;
    h2c->init_window = VLN_HTTP_V2_DEFAULT_WINDOW;
    h2c->frame_size = VLN_HTTP_V2_DEFAULT_FRAME_SIZE;
    h2c->priority_limit = 100;
    h2c->pool = vln_create_pool(4096, &s->log);
    h2c->streams_index = (vln_http_v2_node_t **)
                             vln_pcalloc(c.pool, 32 * sizeof(void *));
    vln_queue_init(&h2c->waiting);
    vln_queue_init(&h2c->dependencies);
    vln_queue_init(&h2c->closed);
    h2c->state.handler = first;

    cln = vln_pool_cleanup_add(c.pool, 0);
    cln->handler = h2_pools_cleanup;
    cln->data = h2c;

    c.data = h2c;

    std::vector<u_char>  buf(VLN_HTTP_V2_STATE_BUFFER_SIZE + 64);
    size_t               pos = 0, k = 0;

    while (pos < size) {
        size_t  n = ncuts ? (size_t) (cuts[k++ % ncuts] % 64) + 1 : 64;

        if (n > size - pos) {
            n = size - pos;
        }

        u_char *p = buf.data();
        u_char *end = vln_cpymem(p, h2c->state.buffer,
                                 h2c->state.buffer_used);

        end = vln_cpymem(end, data + pos, n);
        pos += n;

        h2c->state.buffer_used = 0;
        h2c->state.incomplete = 0;

        do {
            p = h2c->state.handler(h2c, p, end);

            if (p == NULL) {
                /* a connection error closed it, pool and all */
                return;
            }

        } while (p != end);
    }

    vln_destroy_pool(c.pool);
}

}  // namespace vln_fuzz

#endif /* VLN_HTTP2_FUZZ_UTIL_H */
