/*
 * Signed links: $secure_link tells whether the request carries a valid
 * MD5 signature (and, in MD5 mode, whether its expiry has passed);
 * $secure_link_expires is the expiry the last check read.  Digests are
 * compared over all 16 bytes without an early exit, so the time taken
 * does not tell how much of a forged signature was right.
 */
#include "vln_http.h"
#include "vln_http_browser.h"
#include "vln_md5.h"


// Holds one of two modes. After merging, either secret is set and both pointers are NULL, or
// secret is empty and the pointers describe the MD5 mode; until then an unconfigured pointer is
// VLN_CONF_UNSET_PTR.
typedef struct {
    vln_http_complex_value_t  *variable;
    vln_http_complex_value_t  *md5;
    vln_str_t                  secret;
} vln_http_secure_link_conf_t;


// expires points into the evaluated link value and is not a copy, so that value's memory has to
// last as long as the request may read the variable.
typedef struct {
    vln_str_t                  expires;
} vln_http_secure_link_ctx_t;


static vln_int_t vln_http_secure_link_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_secure_link_expires_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static void *vln_http_secure_link_create_conf(vln_conf_t *cf);
static char *vln_http_secure_link_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_secure_link_add_variables(vln_conf_t *cf);


// All three directives are stored in the location record even when given at main or server level;
// vln_http_secure_link_merge_conf hands them down from there.
static vln_command_t  vln_http_secure_link_commands[] = {

    { vln_string("secure_link"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_set_complex_value_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_secure_link_conf_t, variable),
      NULL },

    { vln_string("secure_link_md5"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_set_complex_value_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_secure_link_conf_t, md5),
      NULL },

    { vln_string("secure_link_secret"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_conf_set_str_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_secure_link_conf_t, secret),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_secure_link_module_ctx = {
    vln_http_secure_link_add_variables,    /* preconfiguration */
    NULL,                                  /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_secure_link_create_conf,      /* create location configuration */
    vln_http_secure_link_merge_conf        /* merge location configuration */
};


vln_module_t  vln_http_secure_link_module = {
    VLN_MODULE_V1,
    &vln_http_secure_link_module_ctx,      /* module context */
    vln_http_secure_link_commands,         /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static vln_str_t  vln_http_secure_link_name = vln_string("secure_link");
static vln_str_t  vln_http_secure_link_expires_name =
    vln_string("secure_link_expires");


/* Differences accumulated over every byte: no early exit. */
static vln_uint_t
vln_http_secure_link_differ(u_char *a, u_char *b, size_t n)
{
    size_t  i;
    u_char  d;

    d = 0;

    for (i = 0; i < n; i++) {
        d |= (u_char) (a[i] ^ b[i]);
    }

    // OR never clears a bit once set, so d is zero only if all n bytes were equal.
    return d != 0;
}


// Expects a URI of the form /prefix/hash/rest, where hash is 32 hex digits of the MD5 over rest
// followed by the secret. For /p/<hash>/a/b.txt the hashed text is "a/b.txt" plus the secret,
// without the slash before "a". rest is filled in before the digests are compared, so it means
// something only on VLN_OK.
vln_int_t
vln_http_secure_link_secret_check(vln_str_t *uri, vln_str_t *secret,
    vln_str_t *rest)
{
    u_char      *p, *last, *hash_end;
    u_char       hash[16], digest[16];
    vln_int_t    n;
    vln_uint_t   i;
    vln_md5_t    md5;

    if (uri->len < 2) {
        return VLN_DECLINED;
    }

    // The first byte is skipped without a look, as the leading slash; the loop then finds the
    // slash that ends the prefix.
    p = uri->data + 1;
    last = uri->data + uri->len;

    while (p < last && *p != '/') {
        p++;
    }

    if (p == last) {
        return VLN_DECLINED;
    }

    p++;
    hash_end = p;

    while (hash_end < last && *hash_end != '/') {
        hash_end++;
    }

    // Refuses a hash without a closing slash, one that is not 32 characters long, and an empty
    // rest. The distance last - hash_end includes the slash, so 2 stands for at least one byte
    // after it.
    if (hash_end == last || hash_end - p != 32 || last - hash_end < 2) {
        return VLN_DECLINED;
    }

    rest->data = hash_end + 1;
    rest->len = last - rest->data;

    vln_md5_init(&md5);
    vln_md5_update(&md5, rest->data, rest->len);
    vln_md5_update(&md5, secret->data, secret->len);
    vln_md5_final(digest, &md5);

    // Each pair of digits makes one byte: pair i starts at p[2 * i], and "a0" gives 160. The
    // length check above keeps the last pair, at 30 and 31, inside the hash.
    for (i = 0; i < 16; i++) {
        n = vln_hextoi(&p[2 * i], 2);
        if (n == VLN_ERROR) {
            return VLN_DECLINED;
        }

        hash[i] = (u_char) n;
    }

    if (vln_http_secure_link_differ(hash, digest, 16)) {
        return VLN_DECLINED;
    }

    return VLN_OK;
}


// link is either "hash" or "hash,expiry", with the hash in base64url. A matching signature gives
// VLN_OK even when its time has passed, and expired tells the difference: with now at 1000, expiry
// 999 sets it to 1, while 1000 or no expiry sets it to 0. On VLN_DECLINED expired is not written,
// though expires may already be.
vln_int_t
vln_http_secure_link_md5_check(vln_str_t *link, vln_str_t *text,
    vln_time_sec_t now, vln_uint_t *expired, vln_str_t *expires)
{
    u_char          *p, *last;
    u_char           hash_buf[18], md5_buf[16];
    vln_str_t        val, hash;
    vln_md5_t        md5;
    vln_time_sec_t   expiry;

    val = *link;
    last = val.data + val.len;
    expires->len = 0;
    expires->data = NULL;

    p = (u_char *) vln_strlchr(val.data, last, ',');
    expiry = 0;

    if (p) {
        // The length is taken before p steps over the comma: for "abc,123" val.len becomes 3 and p
        // ends up at "1".
        val.len = p++ - val.data;

        expiry = vln_atotm(p, last - p);
        // Zero means "no expiry" in the final test, so a given expiry of zero or less is refused
        // here and not taken for a link without a time limit.
        if (expiry <= 0) {
            return VLN_DECLINED;
        }

        expires->data = p;
        expires->len = last - p;
    }

    // Every 4 base64 characters decode to 3 bytes, so 24 give at most 18, the size of hash_buf.
    // This bound has to be checked before decoding.
    if (val.len > 24) {
        return VLN_DECLINED;
    }

    hash.data = hash_buf;

    if (vln_decode_base64url(&hash, &val) != VLN_OK) {
        return VLN_DECLINED;
    }

    // A shorter result would leave part of hash_buf unset, and the comparison below reads all 16
    // bytes.
    if (hash.len != 16) {
        return VLN_DECLINED;
    }

    // Only text is hashed, so the expiry is covered by the signature when the configured text
    // includes it.
    vln_md5_init(&md5);
    vln_md5_update(&md5, text->data, text->len);
    vln_md5_final(md5_buf, &md5);

    if (vln_http_secure_link_differ(hash_buf, md5_buf, 16)) {
        return VLN_DECLINED;
    }

    *expired = (expiry && expiry < now) ? 1 : 0;

    return VLN_OK;
}


// The value is the part of the URI after the hash, pointing into r->unparsed_uri without a copy. A
// link that fails the check is not an evaluation error, hence VLN_OK with not_found set.
static vln_int_t
vln_http_secure_link_old_variable(vln_http_request_t *r,
    vln_http_secure_link_conf_t *conf, vln_http_variable_value_t *v)
{
    vln_str_t  rest;

    if (vln_http_secure_link_secret_check(&r->unparsed_uri, &conf->secret,
                                          &rest)
        != VLN_OK)
    {
        v->not_found = 1;
        return VLN_OK;
    }

    v->len = rest.len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = rest.data;

    return VLN_OK;
}


/* The expiry of link, when it has a valid one, into the request's
 * context for $secure_link_expires.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_secure_link_keep_expires(vln_http_request_t *r, vln_str_t *link)
{
    u_char                      *p, *last;
    vln_http_secure_link_ctx_t  *ctx;

    last = link->data + link->len;
    p = (u_char *) vln_strlchr(link->data, last, ',');

    // Without a usable expiry no context is made, and $secure_link_expires stays not found. A bad
    // expiry is no error here, because vln_http_secure_link_md5_check parses it again and declines
    // the link.
    if (p == NULL || vln_atotm(p + 1, last - p - 1) <= 0) {
        return VLN_OK;
    }

    ctx = (vln_http_secure_link_ctx_t *)
              vln_pcalloc(r->pool, sizeof(vln_http_secure_link_ctx_t));
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    ctx->expires.data = p + 1;
    ctx->expires.len = last - p - 1;

    r->ctx[vln_http_secure_link_module.ctx_index] = ctx;

    return VLN_OK;
}


static vln_int_t
vln_http_secure_link_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_int_t                     rc;
    vln_str_t                     val, text, expires;
    vln_uint_t                    expired;
    vln_http_secure_link_conf_t  *conf;

    (void) data;

    conf = (vln_http_secure_link_conf_t *)
               r->loc_conf[vln_http_secure_link_module.ctx_index];

    // A configured secret selects the URI mode alone; the link and MD5 expressions are not looked
    // at.
    if (conf->secret.data) {
        return vln_http_secure_link_old_variable(r, conf, v);
    }

    // The MD5 mode needs both expressions; with only one of them configured the variable is not
    // found.
    if (conf->variable == NULL || conf->md5 == NULL) {
        goto not_found;
    }

    if (vln_http_complex_value(r, conf->variable, &val) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "secure link: \"%V\"", &val);

    /* the expiry is kept before the signed text is evaluated: that text
     * usually holds $secure_link_expires */
    if (vln_http_secure_link_keep_expires(r, &val) != VLN_OK) {
        return VLN_ERROR;
    }

    if (vln_http_complex_value(r, conf->md5, &text) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "secure link md5: \"%V\"", &text);

    // The expires result is left unused here, since vln_http_secure_link_keep_expires has already
    // stored the same text in the request's context.
    rc = vln_http_secure_link_md5_check(&val, &text, vln_time(), &expired,
                                        &expires);

    if (rc != VLN_OK) {
        goto not_found;
    }

    // "1" is a matching link still in time and "0" a matching one past its expiry; a link that
    // does not match has no value at all.
    v->len = 1;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = (u_char *) (expired ? "0" : "1");

    return VLN_OK;

not_found:

    v->not_found = 1;

    return VLN_OK;
}


// Depends on $secure_link having been evaluated first: the context is created there, and without
// it the variable is not found. The expiry is reported even if the signature then turned out not
// to match.
static vln_int_t
vln_http_secure_link_expires_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_http_secure_link_ctx_t  *ctx;

    (void) data;

    ctx = (vln_http_secure_link_ctx_t *)
              r->ctx[vln_http_secure_link_module.ctx_index];

    if (ctx) {
        v->len = ctx->expires.len;
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;
        v->data = ctx->expires.data;

    } else {
        v->not_found = 1;
    }

    return VLN_OK;
}


static void *
vln_http_secure_link_create_conf(vln_conf_t *cf)
{
    vln_http_secure_link_conf_t  *conf;

    conf = (vln_http_secure_link_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_secure_link_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /*
     * set by vln_pcalloc():
     *
     *     conf->secret = { 0, NULL };
     */

    conf->variable = (vln_http_complex_value_t *) VLN_CONF_UNSET_PTR;
    // The unset mark lets the merge tell "not configured at this level" from NULL; for secret, a
    // NULL data pointer does that job.
    conf->md5 = (vln_http_complex_value_t *) VLN_CONF_UNSET_PTR;

    return conf;
}


static char *
vln_http_secure_link_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_secure_link_conf_t *prev = (vln_http_secure_link_conf_t *) parent;
    vln_http_secure_link_conf_t *conf = (vln_http_secure_link_conf_t *) child;

    // Tested before anything is inherited, so only directives of the same level conflict. A level
    // with its own secret drops the parent's link and MD5 expressions.
    if (conf->secret.data) {
        if (conf->variable != VLN_CONF_UNSET_PTR
            || conf->md5 != VLN_CONF_UNSET_PTR)
        {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "\"secure_link_secret\" cannot be mixed with "
                               "\"secure_link\" and \"secure_link_md5\"");
            return (char *) VLN_CONF_ERROR;
        }

        conf->variable = NULL;
        conf->md5 = NULL;

        return VLN_CONF_OK;
    }

    vln_conf_merge_ptr_value(conf->variable, prev->variable, NULL);
    vln_conf_merge_ptr_value(conf->md5, prev->md5, NULL);

    // The parent's secret comes down only when neither expression is set here or inherited. A
    // level that sets just secure_link therefore leaves the parent's secret mode.
    if (conf->variable == NULL && conf->md5 == NULL) {
        conf->secret = prev->secret;
    }

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_secure_link_add_variables(vln_conf_t *cf)
{
    vln_http_variable_t  *var;

    var = vln_http_add_variable(cf, &vln_http_secure_link_name, 0);
    if (var == NULL) {
        return VLN_ERROR;
    }

    var->get_handler = vln_http_secure_link_variable;

    var = vln_http_add_variable(cf, &vln_http_secure_link_expires_name, 0);
    if (var == NULL) {
        return VLN_ERROR;
    }

    var->get_handler = vln_http_secure_link_expires_variable;

    return VLN_OK;
}
