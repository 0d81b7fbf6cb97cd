/*
 * libFuzzer target for an OCSP responder's answer: the status line, the
 * headers and the body, fed to the parser in pieces whose size the first
 * input byte picks, then the end of stream.  The parser must stay inside
 * the 16 KiB buffer, run the completion handler at most once, and only
 * after a complete header.
 */
#include "vln_core.h"
#include "vln_event_openssl_ocsp.h"

#include <cstdlib>
#include <cstring>

namespace {

void
discard(vln_log_t *, vln_uint_t, u_char *, size_t)
{
}

vln_log_t  fuzz_log;
int        handler_runs;

void
handler(vln_ssl_ocsp_ctx_t *ctx)
{
    const u_char   *p;
    OCSP_RESPONSE  *ocsp;

    handler_runs++;

    if (ctx->response->pos > ctx->response->last) {
        abort();
    }

    p = ctx->response->pos;
    ocsp = d2i_OCSP_RESPONSE(NULL, &p, ctx->response->last - p);
    OCSP_RESPONSE_free(ocsp);
}

} // namespace


extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_log.log_level = VLN_LOG_DEBUG_ALL;
    fuzz_log.writer = discard;
    vln_use_stderr = 0;

    return 0;
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t               step, n;
    vln_int_t            rc;
    vln_buf_t           *b;
    vln_ssl_ocsp_ctx_t  *ctx;

    if (size == 0) {
        return 0;
    }

    step = data[0] % 16 + 1;
    data++;
    size--;

    ctx = vln_ssl_ocsp_start(&fuzz_log);
    ctx->handler = handler;
    ctx->process = vln_ssl_ocsp_process_status_line;
    ctx->response = vln_create_temp_buf(ctx->pool, VLN_SSL_OCSP_BUFFER_SIZE);
    b = ctx->response;
    handler_runs = 0;
    rc = VLN_AGAIN;

    while (size && rc == VLN_AGAIN && b->last < b->end) {
        n = step < size ? step : size;
        n = n < (size_t) (b->end - b->last) ? n : b->end - b->last;
        memcpy(b->last, data, n);
        b->last += n;
        data += n;
        size -= n;

        rc = ctx->process(ctx);
    }

    if (rc == VLN_AGAIN) {
        ctx->done = 1;
        rc = ctx->process(ctx);
    }

    if (handler_runs != (rc == VLN_DONE ? 1 : 0)) {
        abort();
    }

    vln_ssl_ocsp_done(ctx);

    return 0;
}
