/*
 * Browser classification and signed links, offered to tests and to the
 * variables of their modules.
 */
#ifndef VLN_HTTP_BROWSER_H
#define VLN_HTTP_BROWSER_H

#include "vln_http.h"

/* One modern_browser entry: its family (the row of the known families),
 * the minimum version as a × 1000000 + b × 10000 + c × 100 + d, and the
 * family's search data filled in when the configuration is merged. */
typedef struct {
    vln_uint_t                   version;
    size_t                       skip;
    size_t                       add;
    u_char                       name[12];
    vln_uint_t                   family;
} vln_http_modern_browser_t;

/* What a location's rules are made of. */
typedef struct {
    vln_array_t                 *modern;     /* vln_http_modern_browser_t */
    vln_array_t                 *ancient;    /* vln_str_t, NUL-terminated */
    unsigned                     unlisted:1;
    unsigned                     netscape4:1;
} vln_http_browser_rules_t;

#define VLN_HTTP_BROWSER_MODERN   0
#define VLN_HTTP_BROWSER_ANCIENT  1

/* A configured version ("6.0", "4.10.1"): VLN_OK with *version, or
 * VLN_ERROR for a byte other than a digit or "." or a part past 32 bits. */
vln_int_t vln_http_browser_parse_version(u_char *p, size_t len,
    vln_uint_t *version);

/*
 * The version a User-Agent gives from p, read until a byte that is
 * neither a digit nor "."; *over is set when the value passed limit at
 * a "." (the client is then newer at once).  A part of many digits stays
 * at the largest 32-bit value instead of wrapping.
 */
vln_uint_t vln_http_browser_version(u_char *p, u_char *last,
    vln_uint_t limit, vln_uint_t *over);

/* VLN_HTTP_BROWSER_MODERN or _ANCIENT for the User-Agent ua (len bytes,
 * NUL-terminated; null when the request has none). */
vln_uint_t vln_http_browser_classify(vln_http_browser_rules_t *rules,
    u_char *ua, size_t len, vln_log_t *log);

/* $modern_browser (data 0), $ancient_browser (1), $msie. */
vln_int_t vln_http_browser_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
vln_int_t vln_http_msie_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);

/*
 * The secret-mode check of a raw request target uri: "/prefix/" then 32
 * hexadecimal digits of MD5(rest, secret), "/" and the rest.  VLN_OK
 * with *rest set, or VLN_DECLINED.
 */
vln_int_t vln_http_secure_link_secret_check(vln_str_t *uri,
    vln_str_t *secret, vln_str_t *rest);

/*
 * The MD5-mode check: link is "signature[,expires]" (the signature the
 * URL-safe base64 of 16 bytes), md5 the signed text.  VLN_DECLINED when
 * the link is malformed or does not match; VLN_OK with *expired (1 when
 * the expiry lies before now) and *expires (the expiry text, empty when
 * none).
 */
vln_int_t vln_http_secure_link_md5_check(vln_str_t *link, vln_str_t *md5,
    vln_time_sec_t now, vln_uint_t *expired, vln_str_t *expires);

#endif /* VLN_HTTP_BROWSER_H */
