/*
 * Lookups by name: query arguments, items of repeated header lines,
 * cookies and the cookies of Set-Cookie lines.
 */
#include "vln_http_parse_internal.h"

namespace {

// Finds a named value in query arguments or in a chain of header lines and hands it back as a
// pointer and length into the original bytes, neither copied nor unescaped. The list and cookie
// lookups share parse_lines and differ only in the separator; Set-Cookie has its own walk, because
// there just the first pair of a line names the cookie. A lookup that finds nothing leaves value
// as it was.
inline u_char *
skip_spaces(u_char *p, u_char *end)
{
    while (p < end && *p == ' ') {
        p++;
    }

    return p;
}

/* Caseless: does p..end start with name? */
inline bool
starts_with(u_char *p, u_char *end, vln_str_t *name)
{
    return (size_t) (end - p) >= name->len
           && vln_strncasecmp(p, name->data, name->len) == 0;
}

// With name "foo" and a value wanted, the line "foobar=1, foo=2" first matches at "foobar", but
// "b" is not "=", so the walk skips past the comma and returns "2". Spaces after the name and
// after "=" are skipped; those before the next separator stay in the value.
vln_header_line_t *
parse_lines(vln_http_request_t *r, vln_header_line_t *headers,
    vln_str_t *name, vln_str_t *value, u_char sep)
{
    u_char             *start, *last, *end;
    vln_header_line_t  *h;

    for (h = headers; h; h = h->next) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "parse header: \"%V: %V\"", &h->name, &h->value);

        if (name->len > h->value.len) {
            continue;
        }

        start = h->value.data;
        end = h->value.data + h->value.len;

        while (start < end) {
            if (starts_with(start, end, name)) {
                start = skip_spaces(start + name->len, end);

                if (value == NULL) {
                    if (start == end || *start == sep) {
                        return h;
                    }

                } else if (start < end && *start == '=') {
                    start = skip_spaces(start + 1, end);

                    for (last = start; last < end && *last != sep; last++) {
                        /* void */
                    }

                    value->len = last - start;
                    value->data = start;

                    return h;
                }
            }

            /* on to the next item */
            while (start < end && *start++ != sep) {
                /* void */
            }

            // The loop above took the separator as well, so start is now in the next item or at
            // end.
            start = skip_spaces(start, end);
        }
    }

    return NULL;
}

}  // namespace


vln_header_line_t *
vln_http_parse_multi_header_lines(vln_http_request_t *r,
    vln_header_line_t *headers, vln_str_t *name, vln_str_t *value)
{
    return parse_lines(r, headers, name, value, ',');
}


vln_header_line_t *
vln_http_parse_cookie_lines(vln_http_request_t *r,
    vln_header_line_t *headers, vln_str_t *name, vln_str_t *value)
{
    return parse_lines(r, headers, name, value, ';');
}


vln_header_line_t *
vln_http_parse_set_cookie_lines(vln_http_request_t *r,
    vln_header_line_t *headers, vln_str_t *name, vln_str_t *value)
{
    u_char             *start, *last, *end;
    vln_header_line_t  *h;

    for (h = headers; h; h = h->next) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "parse header: \"%V: %V\"", &h->name, &h->value);

        // "=" must follow the name, so a value no longer than the name cannot match; this also
        // keeps the comparison below inside the value.
        if (name->len >= h->value.len) {
            continue;
        }

        start = h->value.data;
        end = h->value.data + h->value.len;

        if (vln_strncasecmp(start, name->data, name->len) != 0) {
            continue;
        }

        start = skip_spaces(start + name->len, end);

        if (start == end || *start != '=') {
            continue;
        }

        start = skip_spaces(start + 1, end);

        for (last = start; last < end && *last != ';'; last++) {
            /* void */
        }

        value->len = last - start;
        value->data = start;

        return h;
    }

    return NULL;
}


vln_int_t
vln_http_arg(vln_http_request_t *r, u_char *name, size_t len,
    vln_str_t *value)
{
    u_char  *p, *last;

    // The search below is given len - 1, which would wrap around for a zero len.
    if (r->args.len == 0 || len == 0) {
        return VLN_DECLINED;
    }

    p = r->args.data;
    last = p + r->args.len;

    for ( /* void */ ; p < last; p++) {

        /* "=" must follow the name: the name ends before the last byte */
        p = vln_strlcasestrn(p, last - 1, name, len - 1);

        if (p == NULL) {
            return VLN_DECLINED;
        }

        // In "xa=1&a=2" a search for "a" first hits offset 1, after "x", and goes on from offset
        // 2; the hit at 5 follows "&" and gives "2".
        if ((p == r->args.data || p[-1] == '&') && p[len] == '=') {
            value->data = p + len + 1;

            p = vln_strlchr(value->data, last, '&');

            if (p == NULL) {
                p = r->args.data + r->args.len;
            }

            value->len = p - value->data;

            return VLN_OK;
        }
    }

    return VLN_DECLINED;
}


void
vln_http_split_args(vln_http_request_t *r, vln_str_t *uri, vln_str_t *args)
{
    u_char  *p, *last;

    (void) r;

    last = uri->data + uri->len;

    p = vln_strlchr(uri->data, last, '?');

    if (p) {
        uri->len = p - uri->data;
        p++;
        args->len = last - p;
        args->data = p;

    } else {
        // args->data is not touched here; only the length tells that there are no arguments.
        args->len = 0;
    }
}
