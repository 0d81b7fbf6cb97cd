/*
 * The handlers of the known request headers, the browser classes of
 * "User-Agent", the host check and the hash the header reader looks the
 * names up in.
 */
#include "vln_http.h"


/* Where a known header's pointer lives in headers_in. */
static vln_header_line_t **
vln_http_header_slot(vln_http_request_t *r, vln_uint_t offset)
{
    // The offset counts bytes, hence the char cast; it must be that of a header line pointer field
    // in headers_in.
    return (vln_header_line_t **) ((char *) &r->headers_in + offset);
}


// Repeated lines are allowed: each is appended to the chain, so the slot keeps pointing at the
// first one and next follows arrival order.
vln_int_t
vln_http_process_header_line(vln_http_request_t *r, vln_header_line_t *h,
    vln_uint_t offset)
{
    vln_header_line_t  **ph;

    ph = vln_http_header_slot(r, offset);

    while (*ph) {
        ph = &(*ph)->next;
    }

    *ph = h;
    h->next = NULL;

    return VLN_OK;
}


/* Credentials never reach the log: the values of these are elided. */
static vln_uint_t
vln_http_header_is_secret(vln_uint_t offset)
{
    return offset == offsetof(vln_http_headers_in_t, authorization)
           || offset == offsetof(vln_http_headers_in_t, proxy_authorization);
}


// For headers that may appear once. A second line ends the request with 400 here, so on VLN_ERROR
// the caller must not finalize it again.
vln_int_t
vln_http_process_unique_header_line(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_str_t            nv, pv;
    vln_header_line_t  **ph;

    ph = vln_http_header_slot(r, offset);

    if (*ph == NULL) {
        *ph = h;
        h->next = NULL;
        return VLN_OK;
    }

    nv = h->value;
    pv = (*ph)->value;

    // Only the local copies are replaced, and both are, since the earlier value is as sensitive as
    // the new one.
    if (vln_http_header_is_secret(offset)) {
        vln_str_set(&nv, "...");
        vln_str_set(&pv, "...");
    }

    vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                  "client sent duplicate header line: \"%V: %V\", "
                  "previous value: \"%V: %V\"",
                  &h->name, &nv, &(*ph)->name, &pv);

    vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);

    return VLN_ERROR;
}


// Accepts a single host line, checks it and selects the virtual server by it. On each VLN_ERROR
// path that starts here the request has already been finalized or closed.
vln_int_t
vln_http_process_host(vln_http_request_t *r, vln_header_line_t *h,
    vln_uint_t offset)
{
    in_port_t   port;
    vln_int_t   rc;
    vln_str_t   host;

    (void) offset;

    if (r->headers_in.host) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent duplicate host header: \"%V: %V\", "
                      "previous value: \"%V: %V\"",
                      &h->name, &h->value, &r->headers_in.host->name,
                      &r->headers_in.host->value);
        vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
        return VLN_ERROR;
    }

    r->headers_in.host = h;
    h->next = NULL;

    // The check works on a local string, so the pointer and length in h->value stay as received.
    host = h->value;

    rc = vln_http_validate_host(&host, &port, r->pool, 0);

    if (rc == VLN_DECLINED) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent invalid host header");
        vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
        return VLN_ERROR;
    }

    if (rc == VLN_ERROR) {
        // An internal failure closes the request directly instead of going through finalizing, as
        // the 400 cases do.
        vln_http_close_request(r, VLN_HTTP_INTERNAL_SERVER_ERROR);
        return VLN_ERROR;
    }

    // Tested only after validation, so a malformed host line is refused even when the request line
    // already named the host.
    if (r->headers_in.server.len) {
        /* the request line's host stays */
        return VLN_OK;
    }

    // Results other than VLN_ERROR continue, so the name and port are recorded even if no server
    // was matched by that name.
    if (vln_http_set_virtual_server(r, &host) == VLN_ERROR) {
        return VLN_ERROR;
    }

    r->headers_in.server = host;
    r->port = port;

    return VLN_OK;
}


// The value is searched for substrings without regard to case, and "close" is tried first:
// "keep-alive, close" closes. With neither word, connection_type keeps its earlier value.
vln_int_t
vln_http_process_connection(vln_http_request_t *r, vln_header_line_t *h,
    vln_uint_t offset)
{
    if (vln_http_process_header_line(r, h, offset) != VLN_OK) {
        return VLN_ERROR;
    }

    // The search takes the word's length less one, and no length for the value, which therefore
    // has to be null-terminated.
    if (vln_strcasestrn(h->value.data, "close", 5 - 1)) {
        r->headers_in.connection_type = VLN_HTTP_CONNECTION_CLOSE;

    } else if (vln_strcasestrn(h->value.data, "keep-alive", 10 - 1)) {
        r->headers_in.connection_type = VLN_HTTP_CONNECTION_KEEP_ALIVE;
    }

    return VLN_OK;
}


/* The first occurrence of s in [p, last), or null. */
static u_char *
vln_http_ua_find(u_char *p, u_char *last, const char *s)
{
    size_t  n;

    n = vln_strlen(s);

    // The cast makes a negative difference huge, so callers must pass p no greater than last. An
    // empty range simply finds nothing.
    for ( /* void */ ; (size_t) (last - p) >= n; p++) {
        if (vln_memcmp(p, s, n) == 0) {
            return p;
        }
    }

    return NULL;
}


// Sets browser flags by case-sensitive searches bounded by the value's length. Flags are only
// raised, apart from the two that Opera clears, so they are expected to start at zero.
void
vln_http_user_agent_classes(vln_http_headers_in_t *hin, vln_str_t *ua)
{
    u_char  *msie, *last, *v;

    last = ua->data + ua->len;

    msie = vln_http_ua_find(ua->data, last, "MSIE ");

    // In "MSIE 6.0" the major digit is at offset 5, the dot at 6 and the minor digit at 7.
    // Requiring offset 7 to lie inside the value makes these reads valid and keeps the later
    // search start, offset 8, within last.
    if (msie && msie + 7 < last) {
        hin->msie = 1;

        v = msie + 5;

        // The dot must follow a single digit, so "MSIE 10.0" sets msie but never msie6.
        if (v[1] == '.') {
            switch (v[0]) {
            case '4':
            case '5':
                hin->msie6 = 1;
                break;
            case '6':
                if (vln_http_ua_find(msie + 8, last, "SV1") == NULL) {
                    hin->msie6 = 1;
                }
                break;
            }
        }
    }

    // Opera can present itself with an "MSIE " token too, so this test comes after that one and
    // overrides it.
    if (vln_http_ua_find(ua->data, last, "Opera")) {
        hin->opera = 1;
        hin->msie = 0;
        hin->msie6 = 0;
    }

    if (hin->msie || hin->opera) {
        return;
    }

    // The slash matters: Chrome and Safari send "like Gecko)", which must not match. Chrome also
    // sends "Safari/", so it has to be tested before Safari.
    if (vln_http_ua_find(ua->data, last, "Gecko/")) {
        hin->gecko = 1;

    } else if (vln_http_ua_find(ua->data, last, "Chrome/")) {
        hin->chrome = 1;

    } else if (vln_http_ua_find(ua->data, last, "Safari/")
               && vln_http_ua_find(ua->data, last, "Mac OS X"))
    {
        hin->safari = 1;

    } else if (vln_http_ua_find(ua->data, last, "Konqueror")) {
        hin->konqueror = 1;
    }
}


vln_int_t
vln_http_process_user_agent(vln_http_request_t *r, vln_header_line_t *h,
    vln_uint_t offset)
{
    if (vln_http_process_header_line(r, h, offset) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_http_user_agent_classes(&r->headers_in, &h->value);

    return VLN_OK;
}


// The line is refused with 400 from HTTP/2 on; in earlier versions it is accepted and has no
// effect here, with no slot in headers_in set.
vln_int_t
vln_http_process_proxy_connection(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    (void) h;
    (void) offset;

    if (r->http_version >= VLN_HTTP_VERSION_20) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "client sent \"Proxy-Connection\" header");
        vln_http_finalize_request(r, VLN_HTTP_BAD_REQUEST);
        return VLN_ERROR;
    }

    return VLN_OK;
}


// Builds the lookup hash at configuration time. The key array is needed only during the build and
// comes from temp_pool, while the hash itself is allocated from cf->pool.
vln_int_t
vln_http_init_headers_in_hash(vln_conf_t *cf)
{
    vln_array_t                 headers_in;
    vln_hash_key_t             *hk;
    vln_hash_init_t             hash;
    vln_http_header_t          *header;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    if (vln_array_init(&headers_in, cf->temp_pool, 32,
                       sizeof(vln_hash_key_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    // An entry with an empty name ends the table.
    for (header = vln_http_headers_in; header->name.len; header++) {
        hk = (vln_hash_key_t *) vln_array_push(&headers_in);
        if (hk == NULL) {
            return VLN_ERROR;
        }

        hk->key = header->name;
        // The same lowercasing hash function is given to the hash below, so a name matches
        // whatever case the client used.
        hk->key_hash = vln_hash_key_lc(header->name.data, header->name.len);
        // The hash refers to the table entry itself, so the table must outlive it.
        hk->value = header;
    }

    hash.hash = &cmcf->headers_in_hash;
    hash.key = vln_hash_key_lc;
    hash.max_size = 512;
    // Rounds 64 up to a multiple of the cache line size: 64 stays 64 with 32-byte lines and
    // becomes 128 with 128-byte lines.
    hash.bucket_size = vln_align(64, vln_cacheline_size);
    hash.name = (char *) "headers_in_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    return vln_hash_init(&hash, (vln_hash_key_t *) headers_in.elts,
                         headers_in.nelts);
}
