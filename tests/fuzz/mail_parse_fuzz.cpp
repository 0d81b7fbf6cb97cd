/*
 * libFuzzer target for the mail proxy's parsers: the POP3, IMAP and
 * SMTP command parsers (fed in pieces into a buffer of the protocol's
 * size, as the session does), the authentication server's answer and the
 * backend reply checker.  The first byte picks the parser and the piece
 * size; the rest is the input, in a heap block of exactly its size.
 */
#include "vln_mail.h"
#include "vln_mail_auth_http.h"
#include "vln_mail_proxy.h"

#include <cstdlib>
#include <cstring>

namespace {

void
discard(vln_log_t *, vln_uint_t, u_char *, size_t)
{
}

vln_log_t  fuzz_log;


void
commands(vln_pool_t *pool, vln_int_t (*parse)(vln_mail_session_t *),
    size_t size, const u_char *data, size_t len, size_t piece)
{
    size_t              i, n;
    vln_int_t           rc;
    vln_mail_session_t  s;

    memset(&s, 0, sizeof(s));

    s.buffer = vln_create_temp_buf(pool, size);
    if (s.buffer == NULL
        || vln_array_init(&s.args, pool, 2, sizeof(vln_str_t)) != VLN_OK)
    {
        return;
    }

    for (i = 0; i < len; i += n) {
        n = piece < len - i ? piece : len - i;

        if ((size_t) (s.buffer->end - s.buffer->last) < n) {
            /* a full buffer: the session ends with "too long" */
            return;
        }

        memcpy(s.buffer->last, data + i, n);
        s.buffer->last += n;

        while (s.buffer->pos < s.buffer->last) {
            rc = parse(&s);

            if (rc == VLN_AGAIN) {
                break;
            }

            if (rc == VLN_ERROR || s.quit) {
                return;
            }

            if (rc == VLN_MAIL_PARSE_INVALID_COMMAND) {
                s.state = 0;
            }

            if (rc != VLN_IMAP_NEXT) {
                s.args.nelts = 0;

                if (s.state) {
                    s.arg_start = s.buffer->pos;

                } else if (s.buffer->pos == s.buffer->last) {
                    s.buffer->pos = s.buffer->start;
                    s.buffer->last = s.buffer->start;
                }
            }
        }
    }
}


void
answer(vln_pool_t *pool, const u_char *data, size_t len)
{
    vln_int_t                  rc;
    vln_mail_auth_http_ctx_t   ctx;

    memset(&ctx, 0, sizeof(ctx));

    ctx.response = vln_create_temp_buf(pool, 1024);
    if (ctx.response == NULL) {
        return;
    }

    if (len > 1024) {
        len = 1024;
    }

    memcpy(ctx.response->last, data, len);
    ctx.response->last += len;

    rc = vln_mail_auth_http_parse_status_line(&ctx);

    while (rc == VLN_OK) {
        rc = vln_mail_auth_http_parse_header_line(&ctx);
    }
}

} // namespace


extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    vln_time_init();

    fuzz_log.log_level = VLN_LOG_DEBUG_ALL;
    fuzz_log.writer = discard;
    vln_use_stderr = 0;

    return 0;
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    u_char       *buf;
    size_t        piece;
    vln_str_t     tag = vln_string("a1 ");
    vln_pool_t   *pool;
    unsigned      pick;

    if (size < 1) {
        return 0;
    }

    pick = data[0];
    piece = (pick >> 4) + 1;
    data++;
    size--;

    pool = vln_create_pool(4096, &fuzz_log);
    if (pool == NULL) {
        return 0;
    }

    buf = (u_char *) malloc(size ? size : 1);
    memcpy(buf, data, size);

    switch (pick & 0x7) {
    case 0:
        commands(pool, vln_mail_pop3_parse_command, 128, buf, size, piece);
        break;
    case 1:
        commands(pool, vln_mail_imap_parse_command, 4096, buf, size, piece);
        break;
    case 2:
        commands(pool, vln_mail_smtp_parse_command, 4096, buf, size, piece);
        break;
    case 3:
        answer(pool, buf, size);
        break;
    default:
        (void) vln_mail_proxy_reply_status((pick & 0x7) - 4, pick >> 3,
                                           &tag, buf, size, pick & 0x80);
        break;
    }

    free(buf);
    vln_destroy_pool(pool);

    return 0;
}
