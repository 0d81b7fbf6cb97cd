/*
 * Test build only: test_crypt, the password-hash check of Basic
 * authentication driven by two request headers, until that module
 * exists.
 */
#include "vln_http_test_text.h"
#include "vln_crypt.h"

#if VLN_TEST_HANDLER

/* The NUL-terminated value of the request header name (lower case), or
 * "" when the request has none. */
static u_char *
vln_http_test_header(vln_http_request_t *r, const char *name)
{
    size_t              len;
    vln_uint_t          i;
    vln_list_part_t    *part;
    vln_header_line_t  *h;

    len = vln_strlen(name);

    for (part = &r->headers_in.headers.part; part; part = part->next) {
        h = (vln_header_line_t *) part->elts;

        for (i = 0; i < part->nelts; i++) {
            // Comparing the lengths first makes this a match of the whole name, not of a prefix.
            // When a header is repeated, the first line found wins.
            if (h[i].name.len == len
                && vln_strncmp(h[i].lowcase_name, name, len) == 0)
            {
                return h[i].value.data;
            }
        }
    }

    return (u_char *) "";
}


// The stored hash is passed to vln_crypt as its salt argument, in the manner of crypt(), where a
// hash carries its own salt. The answer is the computed hash on one line and the verdict on the
// next.
static vln_int_t
vln_http_test_crypt_handler(vln_http_request_t *r)
{
    u_char      *key, *stored, *encrypted, *text, *p;
    size_t       len;
    vln_uint_t   match;

    key = vln_http_test_header(r, "x-key");
    stored = vln_http_test_header(r, "x-stored");

    if (vln_crypt(r->pool, key, stored, &encrypted) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    match = vln_crypt_match(encrypted, stored);

    // Sized for the longer verdict: a hash of 13 characters gives 13 + 10 = 23 bytes. "match"
    // fills only 20 of them, so the length sent is p - text and not len.
    len = vln_strlen(encrypted) + sizeof("\nmismatch\n") - 1;

    text = (u_char *) vln_pnalloc(r->pool, len);
    if (text == NULL) {
        return VLN_ERROR;
    }

    p = vln_cpymem(text, encrypted, vln_strlen(encrypted));
    *p++ = '\n';
    p = match ? vln_cpymem(p, "match\n", 6) : vln_cpymem(p, "mismatch\n", 9);

    return vln_http_test_send_text(r, VLN_HTTP_OK, text, p - text);
}


// Only installs the content handler; the headers are read anew for each request.
char *
vln_http_test_crypt(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;
    (void) conf;

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_test_crypt_handler;

    return VLN_CONF_OK;
}

#endif
