/*
 * The request-line parser: method, target (origin form, absolute form or
 * the CONNECT authority), version, resumable at any byte.
 */
#include "vln_http_parse_internal.h"

namespace {

// The order carries meaning: vln_http_parse_request_line sends states from sw_http_09 on to
// version_byte, the three path states to path_byte and the others after sw_method to target_byte.
// version_byte also steps from sw_http_H to sw_http_HT and sw_http_HTT by adding 1.
enum {
    sw_start = 0,
    sw_method,
    sw_spaces_before_uri,
    sw_schema,
    sw_schema_slash,
    sw_schema_slash_slash,
    sw_spaces_before_host,
    sw_host_start,
    sw_host,
    sw_host_end,
    sw_host_ip_literal,
    sw_port_start,
    sw_port,
    sw_after_slash_in_uri,        /* 13: vln_http_path_after_slash */
    sw_check_uri,                 /* 14: vln_http_path_check */
    sw_uri,                       /* 15: vln_http_path_uri */
    sw_http_09,
    sw_http_H,
    sw_http_HT,
    sw_http_HTT,
    sw_http_HTTP,
    sw_first_major_digit,
    sw_major_digit,
    sw_first_minor_digit,
    sw_minor_digit,
    sw_spaces_after_digit,
    sw_almost_done
};

// vln_http_parse_path_byte returns its own state numbers, and path_byte hands them on as states of
// this parser unconverted.
static_assert((int) sw_after_slash_in_uri == (int) vln_http_path_after_slash
              && (int) sw_check_uri == (int) vln_http_path_check
              && (int) sw_uri == (int) vln_http_path_uri, "path states");

/* the result of one byte when it does not simply set the next state */
enum {
    // Parse errors travel in the same variable, so none of them may equal these two values.
    step_next = 0,
    step_done = 1
};

struct method_name {
    size_t       len;
    const char  *name;
    vln_uint_t   method;
};

// len must be the exact length of name, as identify_method compares it first and then that many
// bytes.
const method_name  methods[] = {
    { 3, "GET", VLN_HTTP_GET },
    { 3, "PUT", VLN_HTTP_PUT },
    { 4, "POST", VLN_HTTP_POST },
    { 4, "COPY", VLN_HTTP_COPY },
    { 4, "MOVE", VLN_HTTP_MOVE },
    { 4, "LOCK", VLN_HTTP_LOCK },
    { 4, "HEAD", VLN_HTTP_HEAD },
    { 5, "MKCOL", VLN_HTTP_MKCOL },
    { 5, "PATCH", VLN_HTTP_PATCH },
    { 5, "TRACE", VLN_HTTP_TRACE },
    { 6, "DELETE", VLN_HTTP_DELETE },
    { 6, "UNLOCK", VLN_HTTP_UNLOCK },
    { 7, "OPTIONS", VLN_HTTP_OPTIONS },
    { 7, "CONNECT", VLN_HTTP_CONNECT },
    { 8, "PROPFIND", VLN_HTTP_PROPFIND },
    { 9, "PROPPATCH", VLN_HTTP_PROPPATCH },
};


// Setting bit 0x20 folds capitals onto small letters, as "A" 0x41 becomes 0x61. The neighbours "@"
// and "[" become 0x60 and 0x7b and stay outside the range.
inline bool
is_letter(u_char ch)
{
    u_char  c = (u_char) (ch | 0x20);

    return c >= 'a' && c <= 'z';
}

inline bool
is_digit(u_char ch)
{
    return ch >= '0' && ch <= '9';
}

// A name of these bytes that is not in methods still parses, and its method becomes
// VLN_HTTP_UNKNOWN.
inline bool
is_method_byte(u_char ch)
{
    return (ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '_';
}

/* The method bit of request_start .. method_end (inclusive). */
vln_uint_t
identify_method(vln_http_request_t *r)
{
    size_t  len = r->method_end - r->request_start + 1;

    for (const method_name &m : methods) {
        if (m.len == len && vln_memcmp(r->request_start, m.name, len) == 0) {
            return m.method;
        }
    }

    return VLN_HTTP_UNKNOWN;
}

/* The byte after a host name or an address literal: its end.  Returns
 * the next state; a parse error goes to *rc. */
vln_int_t
end_of_host(vln_http_request_t *r, u_char *p, vln_int_t *rc)
{
    r->host_end = p;

    if (r->method == VLN_HTTP_CONNECT) {
        /* the authority of CONNECT needs a port */
        *rc = VLN_HTTP_PARSE_INVALID_REQUEST;
        return sw_host;
    }

    switch (*p) {
    case '/':
        r->uri_start = p;
        return sw_after_slash_in_uri;

    case '?':
        r->uri_start = p;
        r->args_start = p + 1;
        r->empty_path_in_uri = 1;
        return sw_uri;

    case ' ':
        /* no path: the "/" of "://" stands for it */
        r->uri_start = r->schema_end + 1;
        r->uri_end = r->schema_end + 2;
        return sw_http_09;
    }

    *rc = VLN_HTTP_PARSE_INVALID_REQUEST;
    return sw_host;
}

/*
 * The target's states before the path: spaces, schema, host, port.
 * Returns the next state; a parse error goes to *rc.
 */
vln_int_t
target_byte(vln_http_request_t *r, vln_int_t state, u_char *p,
    vln_int_t *rc)
{
    u_char  ch = *p;

    // The host cases fall through, so one byte can start the host, be tested as a host byte and,
    // failing that, end the host, all in one call.
    switch (state) {

    case sw_spaces_before_uri:
        if (ch == ' ') {
            return state;
        }
        if (ch == '/') {
            r->uri_start = p;
            return sw_after_slash_in_uri;
        }
        if (is_letter(ch)) {
            r->schema_start = p;
            return sw_schema;
        }
        break;

    case sw_schema:
        if (is_letter(ch) || is_digit(ch)
            || ch == '+' || ch == '-' || ch == '.')
        {
            return state;
        }
        if (ch == ':') {
            r->schema_end = p;
            return sw_schema_slash;
        }
        break;

    case sw_schema_slash:
        if (ch == '/') {
            return sw_schema_slash_slash;
        }
        break;

    case sw_schema_slash_slash:
        if (ch == '/') {
            return sw_host_start;
        }
        break;

    case sw_spaces_before_host:
        if (ch == ' ') {
            return state;
        }
        /* fall through */

    case sw_host_start:
        r->host_start = p;
        if (ch == '[') {
            return sw_host_ip_literal;
        }
        /* fall through */

    case sw_host:
        if (is_letter(ch) || is_digit(ch) || ch == '-' || ch == '.') {
            return sw_host;
        }
        /* fall through */

    case sw_host_end:
        // host_end is not set at the colon. It is set where the port ends, so for "a:80/" the
        // range from host_start holds "a:80".
        if (ch == ':') {
            return sw_port_start;
        }
        return end_of_host(r, p, rc);

    case sw_host_ip_literal:
        // Only the set of bytes inside the brackets is checked, not whether they form an address.
        if (is_letter(ch) || is_digit(ch)) {
            return state;
        }
        switch (ch) {
        case ']':
            return sw_host_end;
        case '~': case '!': case '$': case '&': case '\'': case '(':
        case ')': case '*': case '+': case ',': case '-': case '.':
        case ':': case ';': case '=': case '_':
            return state;
        }
        break;

    case sw_port_start:
        if (is_digit(ch)) {
            return sw_port;
        }
        if (r->method == VLN_HTTP_CONNECT) {
            break;
        }
        r->host_end = p;
        return end_of_host(r, p, rc);

    default: /* sw_port */
        if (is_digit(ch)) {
            return state;
        }
        r->host_end = p;
        // CONNECT has no path, so only a space may follow the port, and the version comes next.
        if (r->method == VLN_HTTP_CONNECT) {
            if (ch == ' ') {
                return sw_http_09;
            }
            break;
        }
        return end_of_host(r, p, rc);
    }

    *rc = VLN_HTTP_PARSE_INVALID_REQUEST;
    return state;
}

/* A byte of the path (states 13 to 15), where space and the line ends
 * close it.  Returns the next state, step_done or a parse error in
 * *rc. */
vln_int_t
path_byte(vln_http_request_t *r, vln_int_t state, u_char *p, vln_int_t *rc)
{
    switch (*p) {
    case ' ':
        r->uri_end = p;
        return sw_http_09;

    case CR:
        r->uri_end = p;
        // A line that ends after the target has no version. Only the minor number is set, which
        // makes version 9 as long as http_major is 0.
        r->http_minor = 9;
        return sw_almost_done;

    case LF:
        r->uri_end = p;
        r->http_minor = 9;
        *rc = step_done;
        return state;
    }

    if (vln_http_is_path_stop(*p)) {
        *rc = VLN_HTTP_PARSE_INVALID_REQUEST;
        return state;
    }

    return (vln_int_t) vln_http_parse_path_byte(r, state, p);
}

/* A byte of "HTTP/major.minor" and the line end.  As path_byte. */
vln_int_t
version_byte(vln_http_request_t *r, vln_int_t state, u_char *p,
    vln_int_t *rc)
{
    u_char  ch = *p;

    switch (state) {

    case sw_http_09:
        switch (ch) {
        case ' ':
            return state;
        case CR:
            r->http_minor = 9;
            return sw_almost_done;
        case LF:
            r->http_minor = 9;
            *rc = step_done;
            return state;
        case 'H':
            r->http_protocol.data = p;
            return sw_http_H;
        }
        break;

    case sw_http_H:
    case sw_http_HT:
        if (ch == 'T') {
            return state + 1;
        }
        break;

    case sw_http_HTT:
        if (ch == 'P') {
            return sw_http_HTTP;
        }
        break;

    case sw_http_HTTP:
        if (ch == '/') {
            // CONNECT brought no path, so the "/" of "HTTP/" is lent to it as a URI of one byte.
            if (r->method == VLN_HTTP_CONNECT) {
                r->uri_start = p;
                r->uri_end = p + 1;
            }
            return sw_first_major_digit;
        }
        break;

    case sw_first_major_digit:
        // A leading 0 fails here as an invalid request, while 2 to 9 give the invalid version
        // error below.
        if (ch < '1' || ch > '9') {
            break;
        }
        r->http_major = ch - '0';
        if (r->http_major > 1) {
            *rc = VLN_HTTP_PARSE_INVALID_VERSION;
        }
        return sw_major_digit;

    case sw_major_digit:
        if (ch == '.') {
            return sw_first_minor_digit;
        }
        if (!is_digit(ch)) {
            break;
        }
        // The major number is 1 whenever this is reached, so another digit makes 10 to 19 and ends
        // the parse.
        r->http_major = r->http_major * 10 + (ch - '0');
        if (r->http_major > 1) {
            *rc = VLN_HTTP_PARSE_INVALID_VERSION;
        }
        return state;

    case sw_first_minor_digit:
        if (!is_digit(ch)) {
            break;
        }
        r->http_minor = ch - '0';
        return sw_minor_digit;

    case sw_minor_digit:
        if (is_digit(ch)) {
            // The test comes before the multiplication, so the minor number can reach 999 at most,
            // from 99 and a 9. It thus never spills into the thousands, where http_version holds
            // the major number.
            if (r->http_minor > 99) {
                break;
            }
            r->http_minor = r->http_minor * 10 + (ch - '0');
            return state;
        }
        if (ch == ' ') {
            return sw_spaces_after_digit;
        }
        /* fall through */

    case sw_spaces_after_digit:
        switch (ch) {
        case ' ':
            return state;
        case CR:
            return sw_almost_done;
        case LF:
            *rc = step_done;
            return state;
        }
        break;

    default: /* sw_almost_done */
        if (ch == LF) {
            // p is the LF and the byte before it the CR, so the range up to request_end excludes
            // both.
            r->request_end = p - 1;
            *rc = step_done;
            return state;
        }
        break;
    }

    *rc = VLN_HTTP_PARSE_INVALID_REQUEST;
    return state;
}

}  // namespace


// Feeds the buffer byte by byte to the helper of the current state. On VLN_AGAIN the position and
// state are saved for the next call; on a parse error raised in the loop both stay as they were
// when the call began.
vln_int_t
vln_http_parse_request_line(vln_http_request_t *r, vln_buf_t *b)
{
    u_char     *p, ch;
    vln_int_t   state, rc;

    state = r->state;

    for (p = b->pos; p < b->last; p++) {
        ch = *p;
        rc = step_next;

        switch (state) {

        case sw_start:
            r->request_start = p;

            // CR and LF before the method are skipped, and request_start moves along with them.
            if (ch == CR || ch == LF) {
                break;
            }
            if (!is_method_byte(ch)) {
                return VLN_HTTP_PARSE_INVALID_METHOD;
            }
            state = sw_method;
            break;

        case sw_method:
            if (is_method_byte(ch)) {
                break;
            }
            if (ch != ' ') {
                return VLN_HTTP_PARSE_INVALID_METHOD;
            }
            r->method_end = p - 1;
            r->method = identify_method(r);
            state = (r->method == VLN_HTTP_CONNECT) ? sw_spaces_before_host
                                                    : sw_spaces_before_uri;
            break;

        case sw_after_slash_in_uri:
        case sw_check_uri:
        case sw_uri:
            state = path_byte(r, state, p, &rc);
            break;

        default:
            if (state >= sw_http_09) {
                state = version_byte(r, state, p, &rc);
            } else {
                state = target_byte(r, state, p, &rc);
            }
            break;
        }

        if (rc == step_done) {
            goto done;
        }
        if (rc != step_next) {
            return rc;
        }
    }

    b->pos = p;
    r->state = state;

    return VLN_AGAIN;

done:

    b->pos = p + 1;

    // Still unset when a bare LF ended the line. This relies on request_end being NULL before the
    // line is parsed.
    if (r->request_end == NULL) {
        r->request_end = p;
    }

    r->http_version = r->http_major * 1000 + r->http_minor;
    // vln_http_parse_header_line resumes from the same r->state, and 0 is its start state as well.
    r->state = sw_start;

    if (r->http_version == VLN_HTTP_VERSION_9 && r->method != VLN_HTTP_GET) {
        return VLN_HTTP_PARSE_INVALID_09_METHOD;
    }

    return VLN_OK;
}
