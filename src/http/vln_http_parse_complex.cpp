/*
 * The path decoder: percent escapes, "." and ".." segments, repeated
 * and backward slashes; and the safety check of URIs that come from
 * responses or commands rather than from the request line.
 */
#include "vln_http_parse_internal.h"

namespace {

enum {
    sw_usual = 0,
    sw_slash,
    sw_dot,
    sw_dot_dot,
    sw_quoted,
    sw_quoted_second
};

/*
 * Climbs one segment for a ".." that ends at u: back past "/..", then to
 * the "/" before the previous segment.  Returns the new end of the
 * output, or null when the path would leave the root.
 */
u_char *
climb(u_char *start, u_char *u)
{
    if (u - start < 4) {
        return NULL;
    }

    for (u -= 4; *u != '/'; u--) {
        if (u == start) {
            return NULL;
        }
    }

    return u + 1;
}

/* The bytes that shape a path: separators, dots, arguments, fragment. */
inline bool
is_path_mark(u_char ch)
{
    return ch == '/' || ch == '\\' || ch == '.' || ch == '?' || ch == '#';
}

inline bool
is_separator(u_char ch)
{
    return ch == '/' || ch == '\\';
}

/* Does a segment end at p[n]?  In a URI still holding its arguments
 * a "?" ends it as well: "/a/..?x" climbs like "/a/..". */
inline bool
segment_end(u_char *p, size_t len, size_t n, bool query)
{
    return len == n || is_separator(p[n]) || (query && p[n] == '?');
}

/* A leading ".." segment in p..p+len. */
inline bool
leading_dot_dot(u_char *p, size_t len, bool query)
{
    return len > 1 && p[0] == '.' && p[1] == '.'
           && segment_end(p, len, 2, query);
}

/* p, len: from a separator on; true when a ".." segment follows it. */
inline bool
dot_dot_after(u_char *p, size_t len, bool query)
{
    return len > 2 && p[1] == '.' && p[2] == '.'
           && segment_end(p, len, 3, query);
}

}  // namespace


vln_int_t
vln_http_parse_complex_uri(vln_http_request_t *r, vln_uint_t merge_slashes)
{
    u_char      ch, decoded, *p, *u, *end;
    int         digit;
    bool        letter;
    vln_uint_t  state, quoted_state;

    state = sw_usual;
    quoted_state = sw_usual;
    decoded = 0;

    p = r->uri_start;
    end = r->uri_end;
    u = r->uri.data;
    r->uri_ext = NULL;
    r->args_start = NULL;

    if (r->empty_path_in_uri) {
        *u++ = '/';
    }

    while (p < end) {
        ch = *p++;

    again:

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "s:%d in:'%Xd:%c'", (int) state, (int) ch, (int) ch);

        /* in the path states every byte but the five that shape a path
         * is a byte of the name, and "%" starts an escape */
        if (state <= sw_dot_dot) {
            if (ch == '%') {
                quoted_state = state;
                state = sw_quoted;
                continue;
            }

            if (!is_path_mark(ch)) {
                if (ch == '+') {
                    r->plus_in_uri = 1;
                }
                state = sw_usual;
                *u++ = ch;
                continue;
            }
        }

        switch (state) {

        case sw_usual:
            switch (ch) {
            case '/':
            case '\\':
                /* a segment loses its trailing dot, but not "..": */
                if (u - r->uri.data >= 2 && u[-1] == '.' && u[-2] != '.') {
                    u--;
                }

                r->uri_ext = NULL;

                /* a "\" that ends the path is dropped, so that the
                 * redirect a browser then gets is to the name without it */
                if (ch == '\\' && (p == end || *p == '?')) {
                    break;
                }

                state = sw_slash;
                *u++ = '/';
                break;
            case '.':
                r->uri_ext = u + 1;
                *u++ = ch;
                break;
            case '?':
                goto args;
            default: /* '#' */
                goto done;
            }
            break;

        case sw_slash:
            switch (ch) {
            case '\\':
                break;
            case '/':
                if (!merge_slashes) {
                    *u++ = ch;
                }
                break;
            case '.':
                state = sw_dot;
                *u++ = ch;
                break;
            case '?':
                goto args;
            default: /* '#' */
                goto done;
            }
            break;

        case sw_dot:
            switch (ch) {
            case '/':
            case '\\':
                state = sw_slash;
                u--;
                break;
            case '.':
                state = sw_dot_dot;
                *u++ = ch;
                break;
            case '?':
                u--;
                goto args;
            default: /* '#' */
                u--;
                goto done;
            }
            break;

        case sw_dot_dot:
            if (ch == '.') {
                /* "..." is a name */
                state = sw_usual;
                *u++ = ch;
                break;
            }

            /* "/", "\\", "?" or "#" after "/..": up one segment */
            u = climb(r->uri.data, u);
            if (u == NULL) {
                return VLN_HTTP_PARSE_INVALID_REQUEST;
            }
            if (ch == '?') {
                goto args;
            }
            if (ch == '#') {
                goto done;
            }
            state = sw_slash;
            break;

        case sw_quoted:
            r->quoted_uri = 1;

            digit = vln_http_hex_value(ch);
            if (digit < 0) {
                return VLN_HTTP_PARSE_INVALID_REQUEST;
            }

            decoded = (u_char) digit;
            state = sw_quoted_second;
            break;

        default: /* sw_quoted_second */
            digit = vln_http_hex_value(ch);
            if (digit < 0) {
                return VLN_HTTP_PARSE_INVALID_REQUEST;
            }

            letter = (ch > '9');
            ch = (u_char) ((decoded << 4) + digit);

            if (!letter) {
                /* a decoded "%" or "#" is only a byte of the name */
                if (ch == '%' || ch == '#') {
                    state = sw_usual;
                    *u++ = ch;
                    break;
                }

                if (ch == '\0') {
                    return VLN_HTTP_PARSE_INVALID_REQUEST;
                }

            } else if (ch == '?') {
                /* a decoded "?" stays in the path */
                state = sw_usual;
                *u++ = ch;
                break;

            } else if (ch == '+') {
                r->plus_in_uri = 1;
            }

            state = quoted_state;
            goto again;
        }
    }

    if (state == sw_quoted || state == sw_quoted_second) {
        return VLN_HTTP_PARSE_INVALID_REQUEST;
    }

    if (state == sw_dot) {
        u--;

    } else if (state == sw_dot_dot) {
        u = climb(r->uri.data, u);
        if (u == NULL) {
            return VLN_HTTP_PARSE_INVALID_REQUEST;
        }
    }

done:

    r->uri.len = u - r->uri.data;

    if (r->uri_ext) {
        r->exten.len = u - r->uri_ext;
        r->exten.data = r->uri_ext;
    }

    r->uri_ext = NULL;

    return VLN_OK;

args:

    /* p is the byte after "?"; a fragment after the arguments is cut */
    r->args_start = p;

    for ( /* void */ ; p < end; p++) {
        if (*p == '#') {
            r->args.len = p - r->args_start;
            r->args.data = r->args_start;
            r->args_start = NULL;
            break;
        }
    }

    goto done;
}


vln_int_t
vln_http_parse_unsafe_uri(vln_http_request_t *r, vln_str_t *uri,
    vln_str_t *args, vln_uint_t flags)
{
    u_char      ch, *p, *src, *dst;
    size_t      len;
    vln_uint_t  quoted;

    len = uri->len;
    p = uri->data;
    quoted = 0;

    if (len == 0 || p[0] == '?' || leading_dot_dot(p, len, true)) {
        goto unsafe;
    }

    for ( /* void */ ; len; len--, p++) {
        ch = *p;

        if (ch == '%') {
            quoted = 1;
            continue;
        }

        if (vln_http_is_usual(ch)) {
            continue;
        }

        if (ch == '?') {
            args->len = len - 1;
            args->data = p + 1;
            uri->len -= len;
            break;
        }

        if (ch == '\0') {
            goto unsafe;
        }

        if (is_separator(ch) && dot_dot_after(p, len, true)) {
            goto unsafe;
        }
    }

    if (quoted) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "escaped URI: \"%V\"", uri);

        src = uri->data;

        dst = (u_char *) vln_pnalloc(r->pool, uri->len);
        if (dst == NULL) {
            return VLN_ERROR;
        }

        uri->data = dst;

        vln_unescape_uri(&dst, &src, uri->len, 0);

        uri->len = dst - uri->data;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "unescaped URI: \"%V\"", uri);

        len = uri->len;
        p = uri->data;

        if (leading_dot_dot(p, len, false)) {
            goto unsafe;
        }

        for ( /* void */ ; len; len--, p++) {
            ch = *p;

            if (ch == '\0') {
                goto unsafe;
            }

            if (is_separator(ch) && dot_dot_after(p, len, false)) {
                goto unsafe;
            }
        }
    }

    return VLN_OK;

unsafe:

    if (flags & VLN_HTTP_LOG_UNSAFE) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "unsafe URI \"%V\" was detected", uri);
    }

    return VLN_ERROR;
}
