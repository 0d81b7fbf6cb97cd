/*
 * What the HTTP proxy rewrites in what an upstream says about itself:
 *
 *   proxy_redirect       default | off | PATTERN REPLACEMENT
 *   proxy_cookie_domain  off | DOMAIN REPLACEMENT
 *   proxy_cookie_path    off | PATH REPLACEMENT
 *   proxy_cookie_flags   off | COOKIE FLAG [FLAG [FLAG]]
 *
 * The settings are a vln_http_proxy_rewrite_conf_t that the proxy's
 * location record embeds; VLN_HTTP_PROXY_REWRITE_COMMANDS(offset) gives
 * the rows, vln_http_proxy_rewrite_conf_init and vln_http_proxy_rewrite_merge
 * the record's life at configuration time.  At run time the proxy's
 * rewrite_redirect and rewrite_cookie hooks of the upstream record call
 * vln_http_proxy_rewrite_location and vln_http_proxy_rewrite_set_cookie
 * with the request's settings.
 *
 * A rewritten value may hold decoded variables: it leaves with its
 * control bytes as %XX (vln_http_safe_location), so no replacement can
 * end the header line or add one.
 */
#ifndef VLN_HTTP_PROXY_REWRITE_H
#define VLN_HTTP_PROXY_REWRITE_H

#include "vln_http_upstream.h"


typedef struct vln_http_proxy_rewrite_s  vln_http_proxy_rewrite_t;

/* Rewrites len bytes of value from prefix on: VLN_OK (rewritten),
 * VLN_DECLINED (no match) or VLN_ERROR. */
typedef vln_int_t (*vln_http_proxy_rewrite_pt)(vln_http_request_t *r,
    vln_str_t *value, size_t prefix, size_t len, vln_http_proxy_rewrite_t *pr);

/* One proxy_redirect, proxy_cookie_domain or proxy_cookie_path entry. */
struct vln_http_proxy_rewrite_s {
    vln_http_proxy_rewrite_pt        handler;
    vln_http_complex_value_t         pattern;    /* prefix and domain */
    vln_http_regex_t                *regex;      /* the regex handler's */
    vln_http_complex_value_t         replacement;
};

/* One proxy_cookie_flags line. */
typedef struct {
    vln_http_complex_value_t         cookie;
    vln_http_regex_t                *regex;      /* set: cookie unused */
    vln_array_t                      flags_values;  /* complex values */
} vln_http_proxy_cookie_flags_t;


/* The bits of the proxy_cookie_flags words. */
#define VLN_HTTP_PROXY_COOKIE_SECURE           0x0001
#define VLN_HTTP_PROXY_COOKIE_SECURE_ON        0x0002
#define VLN_HTTP_PROXY_COOKIE_SECURE_OFF       0x0004
#define VLN_HTTP_PROXY_COOKIE_HTTPONLY         0x0008
#define VLN_HTTP_PROXY_COOKIE_HTTPONLY_ON      0x0010
#define VLN_HTTP_PROXY_COOKIE_HTTPONLY_OFF     0x0020
#define VLN_HTTP_PROXY_COOKIE_SAMESITE         0x0040
#define VLN_HTTP_PROXY_COOKIE_SAMESITE_STRICT  0x0080
#define VLN_HTTP_PROXY_COOKIE_SAMESITE_LAX     0x0100
#define VLN_HTTP_PROXY_COOKIE_SAMESITE_NONE    0x0200
#define VLN_HTTP_PROXY_COOKIE_SAMESITE_OFF     0x0400


/*
 * The rewriting settings of a location.  The arrays are
 * VLN_CONF_UNSET_PTR while unset and null when switched off.
 *
 * The pass fields are the embedding module's: its pass directive fills
 * them, before any proxy_redirect of the same level, for the "default"
 * redirect (the URL as written, whether it has variables, whether it
 * has a URI part).
 */
typedef struct {
    vln_array_t                     *redirects;      /* rewrite entries */
    vln_array_t                     *cookie_domains;
    vln_array_t                     *cookie_paths;
    vln_array_t                     *cookie_flags;   /* cookie_flags_t */

    vln_flag_t                       redirect;       /* not "off" */

    vln_str_t                        pass_url;
    vln_uint_t                       pass_variables;
    vln_uint_t                       pass_uri;
} vln_http_proxy_rewrite_conf_t;


/* The rows of a module whose location record holds the settings at
 * offset off; prefix names the directives ("proxy"). */
#define VLN_HTTP_PROXY_REWRITE_ROW(prefix, suffix, args, set, off)            \
    { vln_string(prefix "_" suffix),                                          \
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|(args), set,     \
      VLN_HTTP_LOC_CONF_OFFSET, off, NULL }

#define VLN_HTTP_PROXY_REWRITE_ROWS(prefix, off)                              \
    VLN_HTTP_PROXY_REWRITE_ROW(prefix, "redirect", VLN_CONF_TAKE12,           \
        vln_http_proxy_redirect_slot, off),                                   \
    VLN_HTTP_PROXY_REWRITE_ROW(prefix, "cookie_domain", VLN_CONF_TAKE12,      \
        vln_http_proxy_cookie_domain_slot, off),                              \
    VLN_HTTP_PROXY_REWRITE_ROW(prefix, "cookie_path", VLN_CONF_TAKE12,        \
        vln_http_proxy_cookie_path_slot, off),                                \
    VLN_HTTP_PROXY_REWRITE_ROW(prefix, "cookie_flags", VLN_CONF_TAKE1234,     \
        vln_http_proxy_cookie_flags_slot, off)

#define VLN_HTTP_PROXY_REWRITE_COMMANDS(off)                                  \
    VLN_HTTP_PROXY_REWRITE_ROWS("proxy", off)

/* The setters of the rows; cmd->offset locates the settings record. */
char *vln_http_proxy_redirect_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_proxy_cookie_domain_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_proxy_cookie_path_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_proxy_cookie_flags_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* Every field unset (the record may come zeroed). */
void vln_http_proxy_rewrite_conf_init(vln_http_proxy_rewrite_conf_t *rcf);

/*
 * Inherits what conf leaves unset from prev; redirects on by default,
 * and a level with a literal pass URL and no redirects of its own or
 * inherited gets the default one (the location being merged is read
 * from cf).  Call after the pass fields of conf are final.
 * VLN_CONF_OK or VLN_CONF_ERROR.
 */
char *vln_http_proxy_rewrite_merge(vln_conf_t *cf,
    vln_http_proxy_rewrite_conf_t *conf, vln_http_proxy_rewrite_conf_t *prev);

/* Whether the merged settings rewrite redirects, and cookies: the proxy
 * installs its rewrite_redirect and rewrite_cookie hooks only then. */
#define vln_http_proxy_rewrite_has_redirects(rcf)  ((rcf)->redirects != NULL)
#define vln_http_proxy_rewrite_has_cookies(rcf)                               \
    ((rcf)->cookie_domains || (rcf)->cookie_paths || (rcf)->cookie_flags)

/*
 * The body of the rewrite_redirect hook: h's value from byte prefix on
 * (0 for Location, the URL's offset in Refresh) through rcf's redirects
 * in order; the first that matches rewrites.  VLN_OK, VLN_DECLINED (no
 * entry matched) or VLN_ERROR.
 */
vln_int_t vln_http_proxy_rewrite_location(vln_http_request_t *r,
    vln_http_proxy_rewrite_conf_t *rcf, vln_header_line_t *h, size_t prefix);

/*
 * The body of the rewrite_cookie hook: a Set-Cookie value's Domain and
 * Path attributes through the cookie lists and its flags by the first
 * matching proxy_cookie_flags line; a changed value is rebuilt in the
 * normalised form ("; " between attributes, no spaces around "=").
 * VLN_OK, VLN_DECLINED (left byte for byte) or VLN_ERROR.
 */
vln_int_t vln_http_proxy_rewrite_set_cookie(vln_http_request_t *r,
    vln_http_proxy_rewrite_conf_t *rcf, vln_header_line_t *h);

#endif /* VLN_HTTP_PROXY_REWRITE_H */
