/*
 * Whether a response may go gzip-compressed: the client's
 * Accept-Encoding, its class and version, the proxy rules and the
 * location's gzip_disable expressions.
 */
#include "vln_http.h"


static vln_int_t vln_http_gzip_accept_encoding(vln_str_t *ae);
static vln_uint_t vln_http_gzip_quantity(u_char *p, u_char *last);
static vln_int_t vln_http_gzip_proxied(vln_http_request_t *r,
    vln_http_core_loc_conf_t *clcf);


vln_int_t
vln_http_gzip_ok(vln_http_request_t *r)
{
    vln_header_line_t         *ae, *ua;
    vln_http_core_loc_conf_t  *clcf;

    r->gzip_tested = 1;

    if (r != r->main) {
        return VLN_DECLINED;
    }

    ae = r->headers_in.accept_encoding;

    if (ae == NULL || ae->value.len < sizeof("gzip") - 1) {
        return VLN_DECLINED;
    }

    if (vln_http_gzip_accept_encoding(&ae->value) != VLN_OK) {
        return VLN_DECLINED;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    if (r->headers_in.msie6 && clcf->gzip_disable_msie6 == 1) {
        return VLN_DECLINED;
    }

    if (r->http_version < clcf->gzip_http_version) {
        return VLN_DECLINED;
    }

    if (r->headers_in.via && vln_http_gzip_proxied(r, clcf) != VLN_OK) {
        return VLN_DECLINED;
    }

    ua = r->headers_in.user_agent;

    if (clcf->gzip_disable && clcf->gzip_disable != VLN_CONF_UNSET_PTR
        && ua
        && vln_regex_exec_array(clcf->gzip_disable, &ua->value,
                                r->connection->log)
           != VLN_DECLINED)
    {
        return VLN_DECLINED;
    }

    r->gzip_ok = 1;

    return VLN_OK;
}


/*
 * VLN_OK when the value names gzip as a whole item with no zero
 * quality: "gzip" at the start or after "," or " " (a later one is
 * tried when it is part of a longer word), then the end, "," or
 * ";q=" with a quality.  VLN_DECLINED otherwise.
 */
static vln_int_t
vln_http_gzip_accept_encoding(vln_str_t *ae)
{
    u_char  *p, *start, *last;

    start = ae->data;
    last = start + ae->len;

    if (ae->len >= 5 && vln_strncasecmp(start, (u_char *) "gzip,", 5) == 0) {
        return VLN_OK;
    }

    for (p = start; /* void */; p += 4) {
        p = vln_strlcasestrn(p, last, (u_char *) "gzip", 4 - 1);
        if (p == NULL) {
            return VLN_DECLINED;
        }

        if (p == start || p[-1] == ',' || p[-1] == ' ') {
            break;
        }
    }

    p += 4;

    while (p < last) {
        switch (*p++) {
        case ',':
            return VLN_OK;
        case ';':
            goto quantity;
        case ' ':
            continue;
        default:
            return VLN_DECLINED;
        }
    }

    return VLN_OK;

quantity:

    while (p < last) {
        switch (*p++) {
        case 'q':
        case 'Q':
            goto equal;
        case ' ':
            continue;
        default:
            return VLN_DECLINED;
        }
    }

    return VLN_DECLINED;

equal:

    if (p + 2 > last || *p++ != '=') {
        return VLN_DECLINED;
    }

    return vln_http_gzip_quantity(p, last) == 0 ? VLN_DECLINED : VLN_OK;
}


/*
 * A quality "0" or "1" with at most three digits after ".", ended by the
 * end, "," or " ": 100 for a leading "1" plus the fraction's digits; 0
 * for a zero quality and anything malformed or above 100.
 */
static vln_uint_t
vln_http_gzip_quantity(u_char *p, u_char *last)
{
    u_char      c;
    vln_uint_t  n, q;

    c = *p++;

    if (c != '0' && c != '1') {
        return 0;
    }

    q = (c == '1' ? 100 : 0);

    if (p == last) {
        return q;
    }

    c = *p++;

    if (c == ',' || c == ' ') {
        return q;
    }

    if (c != '.') {
        return 0;
    }

    n = 0;

    while (p < last) {
        c = *p++;

        if (c == ',' || c == ' ') {
            break;
        }

        if (c >= '0' && c <= '9') {
            q += c - '0';
            n++;
            continue;
        }

        return 0;
    }

    if (q > 100 || n > 3) {
        return 0;
    }

    return q;
}


/* gzip_proxied for a request that came through a proxy: VLN_OK when the
 * response may be compressed, else VLN_DECLINED. */
static vln_int_t
vln_http_gzip_proxied(vln_http_request_t *r, vln_http_core_loc_conf_t *clcf)
{
    vln_uint_t          p;
    vln_time_sec_t      date, expires;
    vln_header_line_t  *e, *d, *cc;

    static vln_str_t  no_cache = vln_string("no-cache");
    static vln_str_t  no_store = vln_string("no-store");
    static vln_str_t  priv = vln_string("private");

    p = clcf->gzip_proxied;

    if (p & VLN_HTTP_GZIP_PROXIED_OFF) {
        return VLN_DECLINED;
    }

    if (p & VLN_HTTP_GZIP_PROXIED_ANY) {
        return VLN_OK;
    }

    if ((p & VLN_HTTP_GZIP_PROXIED_AUTH) && r->headers_in.authorization) {
        return VLN_OK;
    }

    e = r->headers_out.expires;

    if (e) {
        if (!(p & VLN_HTTP_GZIP_PROXIED_EXPIRED)) {
            return VLN_DECLINED;
        }

        expires = vln_parse_http_time(e->value.data, e->value.len);
        if (expires == VLN_ERROR) {
            return VLN_DECLINED;
        }

        d = r->headers_out.date;

        if (d) {
            date = vln_parse_http_time(d->value.data, d->value.len);
            if (date == VLN_ERROR) {
                return VLN_DECLINED;
            }

        } else {
            date = vln_time();
        }

        return expires < date ? VLN_OK : VLN_DECLINED;
    }

    cc = r->headers_out.cache_control;

    if (cc) {
        if (((p & VLN_HTTP_GZIP_PROXIED_NO_CACHE)
             && vln_http_parse_multi_header_lines(r, cc, &no_cache, NULL))
            || ((p & VLN_HTTP_GZIP_PROXIED_NO_STORE)
                && vln_http_parse_multi_header_lines(r, cc, &no_store, NULL))
            || ((p & VLN_HTTP_GZIP_PROXIED_PRIVATE)
                && vln_http_parse_multi_header_lines(r, cc, &priv, NULL)))
        {
            return VLN_OK;
        }

        return VLN_DECLINED;
    }

    if ((p & VLN_HTTP_GZIP_PROXIED_NO_LM) && r->headers_out.last_modified) {
        return VLN_DECLINED;
    }

    if ((p & VLN_HTTP_GZIP_PROXIED_NO_ETAG) && r->headers_out.etag) {
        return VLN_DECLINED;
    }

    return VLN_OK;
}
