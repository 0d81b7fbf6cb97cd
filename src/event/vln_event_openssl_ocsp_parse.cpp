/*
 * The OCSP client's texts: the responder's status line and headers, the
 * request, responder URLs.
 */
#include "vln_core.h"
#include "vln_event_openssl_ocsp.h"


// Feeds a responder's reply through two byte-driven state machines and builds the GET request that
// asks for it. ctx->process holds the current stage: the status line hands over to the headers and
// those to the body, calling the next stage at once on the bytes that remain. The stages share
// ctx->state, which goes back to 0 at a handover, and b->pos, the first unparsed byte, so that
// parsing can resume after VLN_AGAIN. The other functions split a responder URL, copy one out of a
// certificate and work out when to refresh a stapled answer.
static vln_int_t vln_ssl_ocsp_process_headers(vln_ssl_ocsp_ctx_t *ctx);
static vln_int_t vln_ssl_ocsp_process_body(vln_ssl_ocsp_ctx_t *ctx);


static vln_int_t
vln_ssl_ocsp_invalid(vln_ssl_ocsp_ctx_t *ctx)
{
    vln_log_error(VLN_LOG_ERR, ctx->log, 0,
                  "OCSP responder sent invalid response");
    return VLN_ERROR;
}


// The first five values are also indexes into "HTTP/", so they must stay 0 to 4 in this order.
enum {
    sw_start = 0,
    sw_H,
    sw_HT,
    sw_HTT,
    sw_HTTP,
    sw_first_major_digit,
    sw_major_digit,
    sw_first_minor_digit,
    sw_minor_digit,
    sw_space_after_version,
    sw_status,
    sw_space_after_status,
    sw_status_text,
    sw_almost_done
};


/* One byte of the status line; VLN_AGAIN to go on, VLN_OK at its end. */
static vln_int_t
vln_ssl_ocsp_status_byte(vln_ssl_ocsp_ctx_t *ctx, u_char ch)
{
    static const char  http[] = "HTTP/";

    switch (ctx->state) {

    case sw_start:
    case sw_H:
    case sw_HT:
    case sw_HTT:
    case sw_HTTP:
        if (ch != (u_char) http[ctx->state]) {
            return VLN_ERROR;
        }

        // The state counts the characters matched so far: in sw_HT (2) the byte must be http[2], a
        // 'T'. After the '/' at index 4 the increment gives 5, which is sw_first_major_digit.
        ctx->state++;
        return VLN_AGAIN;

    case sw_first_major_digit:
        if (ch < '1' || ch > '9') {
            return VLN_ERROR;
        }

        ctx->state = sw_major_digit;
        return VLN_AGAIN;

    case sw_major_digit:
        if (ch == '.') {
            ctx->state = sw_first_minor_digit;
            return VLN_AGAIN;
        }

        return (ch >= '0' && ch <= '9') ? VLN_AGAIN : VLN_ERROR;

    case sw_first_minor_digit:
    case sw_minor_digit:
        if (ch >= '0' && ch <= '9') {
            ctx->state = sw_minor_digit;
            return VLN_AGAIN;
        }

        // The space counts only after at least one minor digit, so "HTTP/1. 200" is refused.
        if (ctx->state == sw_minor_digit && ch == ' ') {
            ctx->state = sw_space_after_version;
            return VLN_AGAIN;
        }

        return VLN_ERROR;

    case sw_space_after_version:
        if (ch == ' ') {
            return VLN_AGAIN;
        }

        // This byte is already the first of the code, so it must fall through and be counted
        // instead of being skipped.
        ctx->state = sw_status;

        /* fall through */

    case sw_status:
        if (ch == ' ') {
            return VLN_AGAIN;
        }

        if (ch < '0' || ch > '9') {
            return VLN_ERROR;
        }

        // "200" builds up as 2, 20, 200. This needs code and count to be 0 when the line begins;
        // the third digit ends the number, and a fourth is refused by the next state.
        ctx->code = ctx->code * 10 + (ch - '0');

        if (++ctx->count == 3) {
            ctx->state = sw_space_after_status;
        }

        return VLN_AGAIN;

    // The reason text is optional, so the line may end right after the code. A '.' is let through
    // as well: in "403.1" the code is 403 and the rest is taken as text.
    case sw_space_after_status:
        switch (ch) {
        case ' ':
        case '.':
            ctx->state = sw_status_text;
            return VLN_AGAIN;
        case CR:
            ctx->state = sw_almost_done;
            return VLN_AGAIN;
        case LF:
            return VLN_OK;
        default:
            return VLN_ERROR;
        }

    case sw_status_text:
        if (ch == CR) {
            ctx->state = sw_almost_done;

        } else if (ch == LF) {
            return VLN_OK;
        }

        return VLN_AGAIN;

    default: /* sw_almost_done */
        return (ch == LF) ? VLN_OK : VLN_ERROR;
    }
}


// Picks up at b->pos with the saved ctx->state, so a status line split over several reads parses
// like one that came whole.
vln_int_t
vln_ssl_ocsp_process_status_line(vln_ssl_ocsp_ctx_t *ctx)
{
    u_char     *p, *text;
    vln_int_t   rc;
    vln_buf_t  *b;

    b = ctx->response;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0,
                  "ssl ocsp process status line");

    for (p = b->pos; p < b->last; p++) {
        // This has to be tested before the byte is parsed, because parsing the first digit raises
        // count to 1. sw_space_after_version is included since the change to sw_status happens
        // inside that same call.
        if (ctx->count == 0 && *p >= '0' && *p <= '9'
            && (ctx->state == sw_status || ctx->state == sw_space_after_version))
        {
            /* the logged text starts at the code */
            ctx->header_start = p;
        }

        rc = vln_ssl_ocsp_status_byte(ctx, *p);

        if (rc == VLN_AGAIN) {
            continue;
        }

        if (rc == VLN_ERROR) {
            return vln_ssl_ocsp_invalid(ctx);
        }

        text = ctx->header_start ? ctx->header_start : p;

        vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0,
                      "ssl ocsp status %ui \"%*s\"", ctx->code,
                      (size_t) (p - text), text);

        b->pos = p + 1;
        // Both machines number their states from 0. Any state the status line can end in would
        // fall into the default case of vln_ssl_ocsp_header_byte, which accepts nothing but a LF.
        ctx->state = 0;
        ctx->header_start = NULL;
        ctx->process = vln_ssl_ocsp_process_headers;

        // The headers may already be in the buffer, so they are parsed now instead of after the
        // next read.
        return ctx->process(ctx);
    }

    // All bytes are used up; the next call starts with the newly read ones.
    b->pos = p;

    return VLN_AGAIN;
}


// sw_line_start must be 0, the value left by vln_ssl_ocsp_process_status_line.
enum {
    sw_line_start = 0,
    sw_name,
    sw_space_before_value,
    sw_value,
    sw_space_after_value,
    sw_line_almost_done,
    sw_header_almost_done
};


/* One byte of a header line: VLN_AGAIN, VLN_OK (a header is complete),
 * VLN_DONE (the empty line) or VLN_ERROR. */
static vln_int_t
vln_ssl_ocsp_header_byte(vln_ssl_ocsp_ctx_t *ctx, u_char *p)
{
    u_char  ch, c;

    ch = *p;

    switch (ctx->state) {

    case sw_line_start:
        // The bounds of the name and value are kept in ctx, not in locals, because the rest of the
        // line may come with a later read.
        ctx->header_name_start = p;

        if (ch == CR) {
            ctx->state = sw_header_almost_done;
            return VLN_AGAIN;
        }

        if (ch == LF) {
            return VLN_DONE;
        }

        ctx->state = sw_name;

        /* fall through */

    case sw_name:
        // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range covers both cases.
        // Digits and '-' are tested on the unchanged byte.
        c = (u_char) (ch | 0x20);

        if ((c >= 'a' && c <= 'z') || (ch >= '0' && ch <= '9') || ch == '-') {
            return VLN_AGAIN;
        }

        if (ch == ':') {
            ctx->header_name_end = p;
            ctx->state = sw_space_before_value;
            return VLN_AGAIN;
        }

        // A line without a colon passes as a header with an empty value: start and end are the
        // same pointer, so vlen becomes 0.
        if (ch == CR || ch == LF) {
            ctx->header_name_end = p;
            ctx->header_start = p;
            ctx->header_end = p;
            ctx->state = (ch == CR) ? sw_line_almost_done : sw_line_start;
            return (ch == CR) ? VLN_AGAIN : VLN_OK;
        }

        return VLN_ERROR;

    case sw_space_before_value:
        if (ch == ' ') {
            return VLN_AGAIN;
        }

        // Both bounds are set here, so a line that ends at this byte has an empty value instead of
        // the bounds of the header before it.
        ctx->header_start = p;
        ctx->header_end = p;

        if (ch == CR || ch == LF) {
            ctx->state = (ch == CR) ? sw_line_almost_done : sw_line_start;
            return (ch == CR) ? VLN_AGAIN : VLN_OK;
        }

        ctx->state = sw_value;
        return VLN_AGAIN;

    case sw_value:
    case sw_space_after_value:
        if (ch == ' ') {
            // header_end stays at the first space of a run, which drops trailing spaces but keeps
            // inner ones. For "a b" followed by two spaces and CR it is set to offset 1, then to
            // offset 3 after the 'b', and is left there, so the value is the three bytes "a b".
            if (ctx->state == sw_value) {
                ctx->header_end = p;
                ctx->state = sw_space_after_value;
            }

            return VLN_AGAIN;
        }

        if (ch == CR || ch == LF) {
            if (ctx->state == sw_value) {
                ctx->header_end = p;
            }

            ctx->state = (ch == CR) ? sw_line_almost_done : sw_line_start;
            return (ch == CR) ? VLN_AGAIN : VLN_OK;
        }

        ctx->state = sw_value;
        return VLN_AGAIN;

    case sw_line_almost_done:
        if (ch != LF) {
            return VLN_ERROR;
        }

        ctx->state = sw_line_start;
        return VLN_OK;

    default: /* sw_header_almost_done */
        return (ch == LF) ? VLN_DONE : VLN_ERROR;
    }
}


/* A complete header: only Content-Type is checked. */
static vln_int_t
vln_ssl_ocsp_header(vln_ssl_ocsp_ctx_t *ctx)
{
    size_t  len, vlen;

    len = ctx->header_name_end - ctx->header_name_start;
    vlen = ctx->header_end - ctx->header_start;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0,
                  "ssl ocsp header \"%*s: %*s\"", len,
                  ctx->header_name_start, vlen, ctx->header_start);

    // The name is not null-terminated, so the lengths are compared first; after that the
    // comparison covers the whole of both names.
    if (len != sizeof("Content-Type") - 1
        || vln_strncasecmp(ctx->header_name_start, (u_char *) "Content-Type",
                           len)
           != 0)
    {
        return VLN_OK;
    }

    // The whole value must match, ignoring case. A type followed by parameters has another length
    // and is refused.
    if (vlen != sizeof("application/ocsp-response") - 1
        || vln_strncasecmp(ctx->header_start,
                           (u_char *) "application/ocsp-response", vlen)
           != 0)
    {
        vln_log_error(VLN_LOG_ERR, ctx->log, 0,
                      "OCSP responder sent invalid \"Content-Type\" header: "
                      "\"%*s\"", vlen, ctx->header_start);
        return VLN_ERROR;
    }

    return VLN_OK;
}


static vln_int_t
vln_ssl_ocsp_process_headers(vln_ssl_ocsp_ctx_t *ctx)
{
    u_char     *p;
    vln_int_t   rc;
    vln_buf_t  *b;

    b = ctx->response;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0,
                  "ssl ocsp process headers");

    /* the buffer never moves its data, so a line's pointers stay valid
     * across reads */
    for (p = b->pos; p < b->last; p++) {
        rc = vln_ssl_ocsp_header_byte(ctx, p);

        if (rc == VLN_AGAIN) {
            continue;
        }

        if (rc == VLN_ERROR) {
            return vln_ssl_ocsp_invalid(ctx);
        }

        if (rc == VLN_DONE) {
            // From here b->pos stands at the first byte of the body, which is where
            // vln_ssl_ocsp_verify starts to decode.
            b->pos = p + 1;
            ctx->state = 0;
            ctx->process = vln_ssl_ocsp_process_body;
            return ctx->process(ctx);
        }

        // vln_ssl_ocsp_header has logged its own message, so the general one is not added.
        if (vln_ssl_ocsp_header(ctx) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    b->pos = p;

    return VLN_AGAIN;
}


// No Content-Length is read, so the body is complete when ctx->done is set. b->pos is left alone,
// which keeps the whole body between pos and last for the handler.
static vln_int_t
vln_ssl_ocsp_process_body(vln_ssl_ocsp_ctx_t *ctx)
{
    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp process body");

    if (ctx->done) {
        // The handler may release ctx, as vln_ssl_ocsp_handler does, so ctx must not be touched
        // after this call. VLN_DONE tells the callers so.
        ctx->handler(ctx);
        return VLN_DONE;
    }

    return VLN_AGAIN;
}


// Encodes the request as DER, then base64, then URI-escaped text that becomes the last part of the
// GET path. The buffers come from ctx->pool, while the library's request object is freed on both
// ways out.
vln_int_t
vln_ssl_ocsp_create_request(vln_ssl_ocsp_ctx_t *ctx)
{
    int            len;
    u_char        *p;
    uintptr_t      escape;
    vln_str_t      binary, base64;
    vln_buf_t     *b;
    OCSP_CERTID   *id;
    OCSP_REQUEST  *ocsp;

    ocsp = OCSP_REQUEST_new();
    if (ocsp == NULL) {
        vln_ssl_error(VLN_LOG_CRIT, ctx->log, 0, "OCSP_REQUEST_new() failed");
        return VLN_ERROR;
    }

    id = OCSP_cert_to_id(NULL, ctx->cert, ctx->issuer);
    if (id == NULL) {
        vln_ssl_error(VLN_LOG_CRIT, ctx->log, 0, "OCSP_cert_to_id() failed");
        goto failed;
    }

    if (OCSP_request_add0_id(ocsp, id) == NULL) {
        vln_ssl_error(VLN_LOG_CRIT, ctx->log, 0,
                      "OCSP_request_add0_id() failed");
        // A successful add hands id over to the request, which then frees it. It is freed by hand
        // just here, where the add failed.
        OCSP_CERTID_free(id);
        goto failed;
    }

    // Called with NULL, the encoder just returns the length. The second call writes the bytes and
    // moves its pointer past them, so it is given p and binary.data stays at the start.
    len = i2d_OCSP_REQUEST(ocsp, NULL);
    if (len <= 0) {
        vln_ssl_error(VLN_LOG_CRIT, ctx->log, 0, "i2d_OCSP_REQUEST() failed");
        goto failed;
    }

    binary.len = len;
    binary.data = (u_char *) vln_palloc(ctx->pool, len);
    if (binary.data == NULL) {
        goto failed;
    }

    p = binary.data;
    len = i2d_OCSP_REQUEST(ocsp, &p);
    if (len <= 0) {
        vln_ssl_error(VLN_LOG_EMERG, ctx->log, 0,
                      "i2d_OCSP_REQUEST() failed");
        goto failed;
    }

    base64.len = vln_base64_encoded_length(binary.len);
    base64.data = (u_char *) vln_palloc(ctx->pool, base64.len);
    if (base64.data == NULL) {
        goto failed;
    }

    vln_encode_base64(&base64, &binary);

    // Without a destination this counts the characters to escape. Each grows from one byte to
    // three, hence 2 * escape below: 100 characters with 2 to escape need 104 bytes.
    escape = vln_escape_uri(NULL, base64.data, base64.len,
                            VLN_ESCAPE_URI_COMPONENT);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ctx->log, 0,
                  "ssl ocsp request length %z, escape %d",
                  base64.len, (int) escape);

    // The "/" is counted even when the URI already ends with one, so len may be one byte more than
    // is written; b->last marks the real end.
    len = sizeof("GET ") - 1 + ctx->uri.len + sizeof("/") - 1
          + base64.len + 2 * escape + sizeof(" HTTP/1.0" CRLF) - 1
          + sizeof("Host: ") - 1 + ctx->host.len + sizeof(CRLF) - 1
          + sizeof(CRLF) - 1;

    b = vln_create_temp_buf(ctx->pool, len);
    if (b == NULL) {
        goto failed;
    }

    p = b->last;

    p = vln_cpymem(p, "GET ", sizeof("GET ") - 1);
    p = vln_cpymem(p, ctx->uri.data, ctx->uri.len);

    // The test for an empty URI comes first because the second test reads the byte at len - 1.
    // "/ocsp" gets a slash before the base64 text, "/" does not.
    if (ctx->uri.len == 0 || ctx->uri.data[ctx->uri.len - 1] != '/') {
        *p++ = '/';
    }

    if (escape == 0) {
        p = vln_cpymem(p, base64.data, base64.len);

    } else {
        p = (u_char *) vln_escape_uri(p, base64.data, base64.len,
                                      VLN_ESCAPE_URI_COMPONENT);
    }

    // With HTTP/1.0 and no keep-alive the responder closes the connection after its reply, and
    // that marks the end of a body whose length is not parsed.
    p = vln_cpymem(p, " HTTP/1.0" CRLF, sizeof(" HTTP/1.0" CRLF) - 1);
    p = vln_cpymem(p, "Host: ", sizeof("Host: ") - 1);
    p = vln_cpymem(p, ctx->host.data, ctx->host.len);
    *p++ = CR; *p++ = LF;

    /* end of the header */
    *p++ = CR; *p++ = LF;

    b->last = p;
    ctx->request = b;

    OCSP_REQUEST_free(ocsp);

    return VLN_OK;

failed:

    OCSP_REQUEST_free(ocsp);

    return VLN_ERROR;
}


vln_int_t
vln_ssl_ocsp_parse_url(vln_pool_t *pool, vln_str_t *url, vln_uint_t resolve,
    vln_url_t *u)
{
    vln_memzero(u, sizeof(vln_url_t));

    if (url->len < 8
        || vln_strncasecmp(url->data, (u_char *) "http://", 7) != 0)
    {
        return VLN_DECLINED;
    }

    u->url.len = url->len - 7;
    u->url.data = url->data + 7;
    u->default_port = 80;
    u->uri_part = 1;
    u->no_resolve = !resolve;

    return vln_parse_url(pool, u);
}


// Takes the first OCSP URL in the certificate and ignores further ones. VLN_DECLINED means there
// is none, VLN_ERROR that memory ran out. The copy has no terminating null, so url->len must be
// used.
vln_int_t
vln_ssl_ocsp_cert_url(vln_pool_t *pool, X509 *cert, vln_str_t *url)
{
    char                     *s;
    STACK_OF(OPENSSL_STRING) *aia;

    aia = X509_get1_ocsp(cert);
    if (aia == NULL) {
        return VLN_DECLINED;
    }

    s = sk_OPENSSL_STRING_value(aia, 0);
    if (s == NULL) {
        X509_email_free(aia);
        return VLN_DECLINED;
    }

    /* the text is copied: the stack goes now */
    url->len = vln_strlen(s);
    url->data = (u_char *) vln_pnalloc(pool, url->len);

    if (url->data) {
        vln_memcpy(url->data, s, url->len);
    }

    X509_email_free(aia);

    return url->data ? VLN_OK : VLN_ERROR;
}


const char *
vln_ssl_ocsp_status_text(int status)
{
    return OCSP_cert_status_str(status);
}


// Aims for 300 seconds before expiry, but no later than an hour and no sooner than 300 seconds
// from now. An answer valid for 7200 more seconds is refreshed after 3600, one valid for 1000
// after 700, and one valid for 400 after 300. An answer without nextUpdate has the largest time as
// valid and so gets the hour.
vln_time_sec_t
vln_ssl_stapling_refresh(vln_time_sec_t valid, vln_time_sec_t now)
{
    vln_time_sec_t  refresh;

    refresh = (valid - 300 < now + 3600) ? valid - 300 : now + 3600;

    return (refresh > now + 300) ? refresh : now + 300;
}
