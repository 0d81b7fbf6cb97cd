/*
 * The known upstream response headers: what each line means when it
 * arrives (lengths, validity for the cache, the X-Accel controls) and
 * how it is copied to the client's response.
 */
#include "vln_http_upstream.h"
#include "vln_http_cache.h"


// Longest Vary value, in bytes, that is kept with a cached response. A value of exactly 128 bytes
// is accepted; at 129 the response stops being cacheable.
#define VLN_HTTP_UPSTREAM_VARY_MAX  128


// The process handlers store a line in upstream->headers_in and act on its meaning. VLN_OK covers
// accepted, ignored and dropped lines alike; VLN_HTTP_UPSTREAM_INVALID_HEADER comes from the two
// body length headers, and VLN_ERROR from Vary when memory runs out.
static vln_int_t vln_http_upstream_process_header_line(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_process_multi_header_lines(
    vln_http_request_t *r, vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_ignore_header_line(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_process_content_length(
    vln_http_request_t *r, vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_process_last_modified(
    vln_http_request_t *r, vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_process_set_cookie(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_process_cache_control(
    vln_http_request_t *r, vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_process_expires(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_process_accel_expires(
    vln_http_request_t *r, vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_process_limit_rate(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_process_buffering(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_process_charset(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_process_connection(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_process_transfer_encoding(
    vln_http_request_t *r, vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_process_vary(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);

// The copy handlers build the client's line from the upstream's one. They return VLN_ERROR when
// the new line can't be allocated, and the two redirect handlers and the cookie handler can also
// pass on the result of a rewrite callback. This one is not static, unlike the handlers around it,
// so its signature must stay usable from other code.
vln_int_t vln_http_upstream_copy_header_line(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_copy_multi_header_lines(
    vln_http_request_t *r, vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_copy_content_type(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_copy_last_modified(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_rewrite_location(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_rewrite_refresh(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_rewrite_set_cookie(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);
static vln_int_t vln_http_upstream_copy_allow_ranges(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset);


// Byte offsets let one handler serve many headers: it adds the offset to the start of the
// structure and treats the result as a pointer to a header line. The named field must therefore be
// of type vln_header_line_t *.
#define VLN_HTTP_UPSTREAM_IN(field)                                           \
    offsetof(vln_http_upstream_headers_in_t, field)
#define VLN_HTTP_UPSTREAM_OUT(field)                                          \
    offsetof(vln_http_headers_out_t, field)


// Each entry holds the name, the process handler with its offset in headers_in, then the copy
// handler with its offset in headers_out. Handlers tied to one field take 0 and don't look at the
// offset. For vln_http_upstream_copy_header_line, 0 means that the line is sent but no headers_out
// field points to it. Connection, Keep-Alive, Transfer-Encoding and Content-Length are not copied,
// since they describe the upstream connection and its framing. The entry with the null name ends
// the table.
vln_http_upstream_header_t  vln_http_upstream_headers_in[] = {

    { vln_string("Status"),
                 vln_http_upstream_process_header_line,
                 VLN_HTTP_UPSTREAM_IN(status),
                 vln_http_upstream_copy_header_line, 0, 0 },

    { vln_string("Content-Type"),
                 vln_http_upstream_process_header_line,
                 VLN_HTTP_UPSTREAM_IN(content_type),
                 vln_http_upstream_copy_content_type, 0, 1 },

    { vln_string("Content-Length"),
                 vln_http_upstream_process_content_length, 0,
                 vln_http_upstream_ignore_header_line, 0, 0 },

    { vln_string("Date"),
                 vln_http_upstream_process_header_line,
                 VLN_HTTP_UPSTREAM_IN(date),
                 vln_http_upstream_copy_header_line,
                 VLN_HTTP_UPSTREAM_OUT(date), 0 },

    { vln_string("Last-Modified"),
                 vln_http_upstream_process_last_modified, 0,
                 vln_http_upstream_copy_last_modified, 0, 0 },

    { vln_string("ETag"),
                 vln_http_upstream_process_header_line,
                 VLN_HTTP_UPSTREAM_IN(etag),
                 vln_http_upstream_copy_header_line,
                 VLN_HTTP_UPSTREAM_OUT(etag), 0 },

    { vln_string("Server"),
                 vln_http_upstream_process_header_line,
                 VLN_HTTP_UPSTREAM_IN(server),
                 vln_http_upstream_copy_header_line,
                 VLN_HTTP_UPSTREAM_OUT(server), 0 },

    { vln_string("WWW-Authenticate"),
                 vln_http_upstream_process_multi_header_lines,
                 VLN_HTTP_UPSTREAM_IN(www_authenticate),
                 vln_http_upstream_copy_header_line, 0, 0 },

    { vln_string("Location"),
                 vln_http_upstream_process_header_line,
                 VLN_HTTP_UPSTREAM_IN(location),
                 vln_http_upstream_rewrite_location, 0, 0 },

    { vln_string("Refresh"),
                 vln_http_upstream_process_header_line,
                 VLN_HTTP_UPSTREAM_IN(refresh),
                 vln_http_upstream_rewrite_refresh, 0, 0 },

    { vln_string("Set-Cookie"),
                 vln_http_upstream_process_set_cookie,
                 VLN_HTTP_UPSTREAM_IN(set_cookie),
                 vln_http_upstream_rewrite_set_cookie, 0, 1 },

    { vln_string("Content-Disposition"),
                 vln_http_upstream_ignore_header_line, 0,
                 vln_http_upstream_copy_header_line, 0, 1 },

    { vln_string("Cache-Control"),
                 vln_http_upstream_process_cache_control, 0,
                 vln_http_upstream_copy_multi_header_lines,
                 VLN_HTTP_UPSTREAM_OUT(cache_control), 1 },

    { vln_string("Expires"),
                 vln_http_upstream_process_expires, 0,
                 vln_http_upstream_copy_header_line,
                 VLN_HTTP_UPSTREAM_OUT(expires), 1 },

    { vln_string("Accept-Ranges"),
                 vln_http_upstream_ignore_header_line, 0,
                 vln_http_upstream_copy_allow_ranges,
                 VLN_HTTP_UPSTREAM_OUT(accept_ranges), 1 },

    { vln_string("Content-Range"),
                 vln_http_upstream_ignore_header_line, 0,
                 vln_http_upstream_copy_header_line,
                 VLN_HTTP_UPSTREAM_OUT(content_range), 0 },

    { vln_string("Connection"),
                 vln_http_upstream_process_connection, 0,
                 vln_http_upstream_ignore_header_line, 0, 0 },

    { vln_string("Keep-Alive"),
                 vln_http_upstream_ignore_header_line, 0,
                 vln_http_upstream_ignore_header_line, 0, 0 },

    { vln_string("Vary"),
                 vln_http_upstream_process_vary, 0,
                 vln_http_upstream_copy_header_line, 0, 0 },

    { vln_string("Link"),
                 vln_http_upstream_ignore_header_line, 0,
                 vln_http_upstream_copy_multi_header_lines,
                 VLN_HTTP_UPSTREAM_OUT(link), 0 },

    { vln_string("X-Accel-Expires"),
                 vln_http_upstream_process_accel_expires, 0,
                 vln_http_upstream_copy_header_line, 0, 0 },

    { vln_string("X-Accel-Redirect"),
                 vln_http_upstream_process_header_line,
                 VLN_HTTP_UPSTREAM_IN(x_accel_redirect),
                 vln_http_upstream_copy_header_line, 0, 0 },

    { vln_string("X-Accel-Limit-Rate"),
                 vln_http_upstream_process_limit_rate, 0,
                 vln_http_upstream_copy_header_line, 0, 0 },

    { vln_string("X-Accel-Buffering"),
                 vln_http_upstream_process_buffering, 0,
                 vln_http_upstream_copy_header_line, 0, 0 },

    { vln_string("X-Accel-Charset"),
                 vln_http_upstream_process_charset, 0,
                 vln_http_upstream_copy_header_line, 0, 0 },

    { vln_string("Transfer-Encoding"),
                 vln_http_upstream_process_transfer_encoding, 0,
                 vln_http_upstream_ignore_header_line, 0, 0 },

    { vln_string("Content-Encoding"),
                 vln_http_upstream_ignore_header_line, 0,
                 vln_http_upstream_copy_header_line,
                 VLN_HTTP_UPSTREAM_OUT(content_encoding), 0 },

    { vln_null_string, NULL, 0, NULL, 0, 0 }
};


/* The headers_in slot at offset. */
#define vln_http_upstream_slot(r, offset)                                     \
    ((vln_header_line_t **) ((char *) &(r)->upstream->headers_in + (offset)))


/* The previous line of the same slot: warned about and the new one
 * dropped (its hash 0: neither used nor copied). */
static vln_uint_t
vln_http_upstream_duplicate(vln_http_request_t *r, vln_header_line_t *h,
    vln_header_line_t *old)
{
    // An empty slot means that h is the first line of its kind, and the caller then stores it.
    if (old == NULL) {
        return 0;
    }

    // Both values are logged because only the earlier one stays in use.
    vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                  "upstream sent duplicate header line: \"%V: %V\", "
                  "previous value: \"%V: %V\", ignored",
                  &h->name, &h->value, &old->name, &old->value);

    h->hash = 0;

    return 1;
}


/* Appends h to the chain that starts in *slot. */
static void
vln_http_upstream_append(vln_header_line_t **slot, vln_header_line_t *h)
{
    // ph points at the link to be filled, not at a line, so an empty slot and the end of a longer
    // chain are handled by the same assignment.
    vln_header_line_t  **ph;

    for (ph = slot; *ph; ph = &(*ph)->next) { /* void */ }

    // The chain must end at h, or later walks, such as the joining of Vary values, would run on
    // through a stale link.
    h->next = NULL;
    *ph = h;
}


/* A case-insensitive search of text in the value of h. */
static u_char *
vln_http_upstream_find(vln_header_line_t *h, const char *text, size_t len)
{
    // The value may be shorter than the text, and then no search is made. A match may start
    // anywhere in the value, so "close" is found in "Keep-Alive, Close" too.
    if (h->value.len < len) {
        return NULL;
    }

    // The search is bounded by the end of the value and expects one less than the length of the
    // text.
    return vln_strlcasestrn(h->value.data, h->value.data + h->value.len,
                            (u_char *) text, len - 1);
}


// Keeps a single line in the slot at the given offset. The first line wins: a later one is logged,
// marked as unused and dropped, and the response goes on.
static vln_int_t
vln_http_upstream_process_header_line(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_header_line_t  **ph;

    ph = vln_http_upstream_slot(r, offset);

    if (vln_http_upstream_duplicate(r, h, *ph)) {
        return VLN_OK;
    }

    h->next = NULL;
    *ph = h;

    return VLN_OK;
}


// Keeps repeated lines, chained in the order of their arrival, for headers that may legally occur
// more than once.
static vln_int_t
vln_http_upstream_process_multi_header_lines(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_http_upstream_append(vln_http_upstream_slot(r, offset), h);

    return VLN_OK;
}


// Used in the table both as a process handler, for lines that need no action on arrival, and as a
// copy handler, for lines that must not reach the client.
static vln_int_t
vln_http_upstream_ignore_header_line(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    (void) r;
    (void) h;
    (void) offset;

    return VLN_OK;
}


/* The error of a second Content-Length or Transfer-Encoding. */
static vln_int_t
vln_http_upstream_framing_duplicate(vln_http_request_t *r,
    vln_header_line_t *h, vln_header_line_t *old)
{
    // Unlike other duplicates, these fail the response: the end of the body depends on them, and
    // two values leave it in doubt.
    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "upstream sent duplicate header line: \"%V: %V\", "
                  "previous value: \"%V: %V\"",
                  &h->name, &h->value, &old->name, &old->value);

    return VLN_HTTP_UPSTREAM_INVALID_HEADER;
}


// Called by whichever of the two headers arrives second, so the order of the lines doesn't matter.
static vln_int_t
vln_http_upstream_framing_both(vln_http_request_t *r)
{
    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "upstream sent \"Content-Length\" and "
                  "\"Transfer-Encoding\" headers at the same time");

    return VLN_HTTP_UPSTREAM_INVALID_HEADER;
}


// Accepts one Content-Length, provided no Transfer-Encoding came before it, and leaves the parsed
// length in content_length_n.
static vln_int_t
vln_http_upstream_process_content_length(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_http_upstream_t  *u;

    (void) offset;

    u = r->upstream;

    // Even a repeated line with the same value is refused, as the values are not compared.
    if (u->headers_in.content_length) {
        return vln_http_upstream_framing_duplicate(r, h,
                                               u->headers_in.content_length);
    }

    if (u->headers_in.transfer_encoding) {
        return vln_http_upstream_framing_both(r);
    }

    h->next = NULL;
    u->headers_in.content_length = h;
    u->headers_in.content_length_n = vln_atoof(h->value.data, h->value.len);

    // A length that doesn't parse can't be skipped like a bad date: the end of the body would be
    // unknown.
    if (u->headers_in.content_length_n == VLN_ERROR) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid \"Content-Length\" header: "
                      "\"%V: %V\"", &h->name, &h->value);
        return VLN_HTTP_UPSTREAM_INVALID_HEADER;
    }

    return VLN_OK;
}


// Accepts "chunked" alone, in any letter case. A list such as "gzip, chunked" has a length other
// than 7 and is refused as unknown.
static vln_int_t
vln_http_upstream_process_transfer_encoding(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_http_upstream_t  *u;

    (void) offset;

    u = r->upstream;

    if (u->headers_in.transfer_encoding) {
        return vln_http_upstream_framing_duplicate(r, h,
                                           u->headers_in.transfer_encoding);
    }

    if (u->headers_in.content_length) {
        return vln_http_upstream_framing_both(r);
    }

    u->headers_in.transfer_encoding = h;
    h->next = NULL;

    // The length is compared first, so a longer value that merely begins with "chunked" doesn't
    // match.
    if (h->value.len == 7
        && vln_strncasecmp(h->value.data, (u_char *) "chunked", 7) == 0)
    {
        u->headers_in.chunked = 1;

    } else {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent unknown \"Transfer-Encoding\": \"%V\"",
                      &h->value);
        return VLN_HTTP_UPSTREAM_INVALID_HEADER;
    }

    return VLN_OK;
}


// Stores the line and its parsed time together. vln_http_upstream_copy_last_modified later takes
// the time from here rather than parsing the value again.
static vln_int_t
vln_http_upstream_process_last_modified(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_http_upstream_t  *u;

    (void) offset;

    u = r->upstream;

    if (vln_http_upstream_duplicate(r, h, u->headers_in.last_modified)) {
        return VLN_OK;
    }

    h->next = NULL;
    u->headers_in.last_modified = h;
    u->headers_in.last_modified_time = vln_parse_http_time(h->value.data,
                                                           h->value.len);

    return VLN_OK;
}


// Chains the cookies and makes the response uncacheable, since a stored cookie would be handed to
// other clients. The ignore setting lifts only the cache rule; the line is still chained.
static vln_int_t
vln_http_upstream_process_set_cookie(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_http_upstream_t  *u;

    (void) offset;

    u = r->upstream;

    vln_http_upstream_append(&u->headers_in.set_cookie, h);

    if (!(u->conf->ignore_headers & VLN_HTTP_UPSTREAM_IGN_SET_COOKIE)) {
        // Nothing in these handlers sets cacheable back to 1, so this holds whatever lines follow.
        // The no_cache and expired flags are different: a later X-Accel-Expires can clear them.
        u->cacheable = 0;
    }

    return VLN_OK;
}


static vln_int_t
vln_http_upstream_process_connection(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_http_upstream_t  *u;

    (void) offset;

    u = r->upstream;

    vln_http_upstream_append(&u->headers_in.connection, h);

    // One line with "close" is enough: later Connection lines never clear the flag.
    if (vln_http_upstream_find(h, "close", 5)) {
        u->headers_in.connection_close = 1;
    }

    return VLN_OK;
}


/*
 * The number after a Cache-Control directive at p: digits up to a blank,
 * comma, semicolon or the end; no digits give 0, a value past the largest
 * signed 64-bit number gives that number; any other byte: -1.
 */
vln_time_sec_t
vln_http_upstream_cache_control_number(u_char *p, u_char *last)
{
    int64_t  n, max, d;

    n = 0;
    // The sum below is kept within this limit, since signed overflow is undefined in C++.
    max = VLN_MAX_OFF_T_VALUE;

    for ( /* void */ ; p < last; p++) {
        // In "600, public" the comma ends the number and the result is 600.
        if (*p == ';' || *p == ',' || *p == ' ') {
            break;
        }

        if (*p < '0' || *p > '9') {
            return -1;
        }

        d = *p - '0';

        // Tests before multiplying whether n * 10 + d would pass max. With n = 922337203685477580
        // a 7 still fits and gives max exactly, while an 8 makes the right side 922337203685477579
        // and n becomes max.
        if (n > (max - d) / 10) {
            n = max;
            // Scanning goes on after the limit is reached: further digits leave n at max, but a
            // wrong byte still gives -1.
            continue;
        }

        n = n * 10 + d;
    }

    return n;
}


/* The number after "name=" in h's value: -2 when the name is absent. */
static vln_time_sec_t
vln_http_upstream_cache_control_arg(vln_header_line_t *h, const char *name,
    size_t len)
{
    u_char  *p;

    // Absent (-2) is kept apart from malformed (-1), because callers go on to other directives in
    // the first case and give up caching in the second.
    p = vln_http_upstream_find(h, name, len);
    if (p == NULL) {
        return -2;
    }

    // The whole name has matched, so p + len is at most the end of the value. A bare "max-age="
    // leaves no digits and counts as 0.
    return vln_http_upstream_cache_control_number(p + len,
                                              h->value.data + h->value.len);
}


// Derives the cache lifetime and the stale periods from one Cache-Control line. Each line is
// judged on its own, so several lines act one after another on the same cache fields. The line is
// chained even when its directives are ignored or there is no cache.
static vln_int_t
vln_http_upstream_process_cache_control(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_time_sec_t        n;
    vln_http_upstream_t  *u;

    (void) offset;

    u = r->upstream;

    vln_http_upstream_append(&u->headers_in.cache_control, h);

    if ((u->conf->ignore_headers & VLN_HTTP_UPSTREAM_IGN_CACHE_CONTROL)
        || r->cache == NULL)
    {
        return VLN_OK;
    }

    // X-Accel-Expires takes precedence over the lifetime here. If it came earlier and a lifetime
    // is set, only the stale periods are read; if it comes later, its handler overwrites valid_sec
    // and clears no_cache and expired.
    if (r->cache->valid_sec != 0 && u->headers_in.x_accel_expires != NULL) {
        goto extensions;
    }

    // These directives win over any age in the same line, and the stale periods after them are not
    // read.
    if (vln_http_upstream_find(h, "no-cache", 8)
        || vln_http_upstream_find(h, "no-store", 8)
        || vln_http_upstream_find(h, "private", 7))
    {
        u->headers_in.no_cache = 1;
        return VLN_OK;
    }

    // s-maxage is meant for shared caches and so goes before max-age: "max-age=60, s-maxage=600"
    // gives 600. The text "max-age=" doesn't occur in "s-maxage=", so the two searches can't be
    // confused.
    n = vln_http_upstream_cache_control_arg(h, "s-maxage=", 9);

    if (n == -2) {
        n = vln_http_upstream_cache_control_arg(h, "max-age=", 8);
    }

    if (n != -2) {

        // A malformed age such as "60x" turns caching off for good instead of falling back to
        // another source.
        if (n == -1) {
            u->cacheable = 0;
            return VLN_OK;
        }

        // A zero age sets no_cache rather than cacheable = 0, so a later X-Accel-Expires can still
        // give a lifetime.
        if (n == 0) {
            u->headers_in.no_cache = 1;
            return VLN_OK;
        }

        // valid_sec is an absolute time: at time 1000, "max-age=600" gives 1600. The comparison is
        // made by subtraction because the parser may return the largest value, to which the
        // current time can't be added.
        r->cache->valid_sec = (n > VLN_MAX_OFF_T_VALUE - vln_time())
                              ? VLN_MAX_OFF_T_VALUE : vln_time() + n;
        // An Expires line seen earlier may have marked the response as expired; the age given here
        // overrides it.
        u->headers_in.expired = 0;
    }

// Reached also when the line gives no age at all, so stale periods may stand in a line of their
// own.
extensions:

    n = vln_http_upstream_cache_control_arg(h, "stale-while-revalidate=", 23);

    if (n == -1) {
        u->cacheable = 0;
        return VLN_OK;
    }

    // The period covers errors as well until stale-if-error says otherwise. That directive is read
    // second, so its place in the line is of no account: with 30 here and "stale-if-error=300",
    // updating_sec is 30 and error_sec is 300.
    if (n >= 0) {
        r->cache->updating_sec = n;
        r->cache->error_sec = n;
    }

    n = vln_http_upstream_cache_control_arg(h, "stale-if-error=", 15);

    if (n == -1) {
        u->cacheable = 0;
        return VLN_OK;
    }

    if (n >= 0) {
        r->cache->error_sec = n;
    }

    return VLN_OK;
}


// The weakest source of the lifetime: it applies only while valid_sec is still 0. If Expires
// arrives first, a later Cache-Control age or X-Accel-Expires replaces its time.
static vln_int_t
vln_http_upstream_process_expires(vln_http_request_t *r, vln_header_line_t *h,
    vln_uint_t offset)
{
    vln_time_sec_t        expires;
    vln_http_upstream_t  *u;

    (void) offset;

    u = r->upstream;

    if (vln_http_upstream_duplicate(r, h, u->headers_in.expires)) {
        return VLN_OK;
    }

    h->next = NULL;
    u->headers_in.expires = h;

    if ((u->conf->ignore_headers & VLN_HTTP_UPSTREAM_IGN_EXPIRES)
        || r->cache == NULL
        || r->cache->valid_sec != 0)
    {
        return VLN_OK;
    }

    expires = vln_parse_http_time(h->value.data, h->value.len);

    // A value that is not a date, such as "0", counts as already expired. A time equal to the
    // current one is still accepted.
    if (expires == VLN_ERROR || expires < vln_time()) {
        u->headers_in.expired = 1;
        return VLN_OK;
    }

    r->cache->valid_sec = expires;

    return VLN_OK;
}


// The strongest source of the lifetime. It takes either a number of seconds from now or, after
// "@", an absolute time, and undoes no_cache and expired set by earlier lines.
static vln_int_t
vln_http_upstream_process_accel_expires(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    u_char               *p;
    size_t                len;
    vln_int_t             n;
    vln_http_upstream_t  *u;

    (void) offset;

    u = r->upstream;

    if (vln_http_upstream_duplicate(r, h, u->headers_in.x_accel_expires)) {
        return VLN_OK;
    }

    h->next = NULL;
    // Stored before the checks below, since vln_http_upstream_process_cache_control tests this
    // pointer to learn that the header has been seen.
    u->headers_in.x_accel_expires = h;

    if ((u->conf->ignore_headers & VLN_HTTP_UPSTREAM_IGN_XA_EXPIRES)
        || r->cache == NULL)
    {
        return VLN_OK;
    }

    len = h->value.len;
    p = h->value.data;

    // After "@" the number is stored as it is, without adding the current time. A value that
    // doesn't parse leaves the cache fields untouched.
    if (len && p[0] == '@') {
        n = vln_atotm(p + 1, len - 1);
        if (n != VLN_ERROR) {
            r->cache->valid_sec = n;
            u->headers_in.no_cache = 0;
            u->headers_in.expired = 0;
        }

        return VLN_OK;
    }

    n = vln_atotm(p, len);

    // 0 forbids caching. A positive number counts from now, so 60 at time 1000 gives 1060. A
    // negative result, as for a parse error, changes nothing.
    if (n == 0) {
        u->cacheable = 0;

    } else if (n > 0) {
        r->cache->valid_sec = vln_time() + n;
        u->headers_in.no_cache = 0;
        u->headers_in.expired = 0;
    }

    return VLN_OK;
}


// Lets the upstream set the rate limit of this one request. The line is kept for the duplicate
// check even when its value is ignored.
static vln_int_t
vln_http_upstream_process_limit_rate(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    ssize_t               n;
    vln_http_upstream_t  *u;

    (void) offset;

    u = r->upstream;

    if (vln_http_upstream_duplicate(r, h, u->headers_in.x_accel_limit_rate)) {
        return VLN_OK;
    }

    h->next = NULL;
    u->headers_in.x_accel_limit_rate = h;

    if (u->conf->ignore_headers & VLN_HTTP_UPSTREAM_IGN_XA_LIMIT_RATE) {
        return VLN_OK;
    }

    n = vln_atosz(h->value.data, h->value.len);

    // An unreadable value leaves the earlier limit in force, and limit_rate_set marks the limit as
    // given explicitly.
    if (n != VLN_ERROR) {
        r->limit_rate = (size_t) n;
        r->limit_rate_set = 1;
    }

    return VLN_OK;
}


// Switches buffering for this response if the configuration permits it. No slot is kept, so there
// is no duplicate check, and the last "yes" or "no" wins.
static vln_int_t
vln_http_upstream_process_buffering(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_http_upstream_t  *u;

    (void) offset;

    u = r->upstream;

    if (u->conf->ignore_headers & VLN_HTTP_UPSTREAM_IGN_XA_BUFFERING) {
        return VLN_OK;
    }

    if (u->conf->change_buffering) {

        // Only the exact words count, in any letter case; anything else keeps the present setting.
        if (h->value.len == 2
            && vln_strncasecmp(h->value.data, (u_char *) "no", 2) == 0)
        {
            u->buffering = 0;

        } else if (h->value.len == 3
                   && vln_strncasecmp(h->value.data, (u_char *) "yes", 3) == 0)
        {
            u->buffering = 1;
        }
    }

    return VLN_OK;
}


static vln_int_t
vln_http_upstream_process_charset(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    (void) offset;

    if (r->upstream->conf->ignore_headers & VLN_HTTP_UPSTREAM_IGN_XA_CHARSET) {
        return VLN_OK;
    }

    // Stores the address of the value inside h, not a copy, so h must live as long as headers_out
    // is used. A later line replaces an earlier one.
    r->headers_out.override_charset = &h->value;

    return VLN_OK;
}


// Collects the Vary lines into the single value that is kept with the cached response. The value
// is built anew with each line, so after the last one it covers them all.
static vln_int_t
vln_http_upstream_process_vary(vln_http_request_t *r, vln_header_line_t *h,
    vln_uint_t offset)
{
    u_char               *p;
    size_t                len;
    vln_str_t             vary;
    vln_header_line_t    *v;
    vln_http_upstream_t  *u;

    (void) offset;

    u = r->upstream;

    vln_http_upstream_append(&u->headers_in.vary, h);

    // Once the response is not cacheable, further lines are only chained and no memory is spent on
    // joining them.
    if ((u->conf->ignore_headers & VLN_HTTP_UPSTREAM_IGN_VARY)
        || r->cache == NULL
        || !u->cacheable)
    {
        return VLN_OK;
    }

    // "*" says that the response may vary with anything, so no stored copy could be matched to a
    // later request.
    if (h->value.len == 1 && h->value.data[0] == '*') {
        u->cacheable = 0;
        return VLN_OK;
    }

    // h is already in the chain, so a missing next means that it is the only line. Its bytes are
    // then shared instead of copied.
    if (u->headers_in.vary->next == NULL) {
        vary = h->value;

    } else {
        len = 0;

        // Counts ", " after every value and then takes the last one off. "Accept" and
        // "Accept-Encoding" give 6 + 2 + 15 + 2 - 2 = 23 bytes, just what the second loop writes.
        for (v = u->headers_in.vary; v; v = v->next) {
            len += v->value.len + 2;
        }

        len -= 2;

        p = (u_char *) vln_pnalloc(r->pool, len);
        if (p == NULL) {
            return VLN_ERROR;
        }

        vary.len = len;
        vary.data = p;

        for (v = u->headers_in.vary; v; v = v->next) {
            p = vln_cpymem(p, v->value.data, v->value.len);

            // Leaving before the separator keeps the writes within the allocated length.
            if (v->next == NULL) {
                break;
            }

            *p++ = ','; *p++ = ' ';
        }
    }

    // The limit applies to the joined value, so several short lines may exceed it together. The
    // check comes before the assignment, which keeps an overlong value out of the cache fields.
    if (vary.len > VLN_HTTP_UPSTREAM_VARY_MAX) {
        u->cacheable = 0;
        return VLN_OK;
    }

    r->cache->vary = vary;

    return VLN_OK;
}


/* A copy of h on the client's response; null when memory is refused. */
static vln_header_line_t *
vln_http_upstream_copy_line(vln_http_request_t *r, vln_header_line_t *h)
{
    // The name and value strings are shared with h: giving the copy a new value leaves the
    // upstream's line alone, but changing the bytes in place would alter both.
    vln_header_line_t  *ho;

    ho = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
    if (ho == NULL) {
        return NULL;
    }

    *ho = *h;
    // The copied link still points into the upstream's chain and must be cut, or the client's
    // chain would continue with upstream lines.
    ho->next = NULL;

    return ho;
}


vln_int_t
vln_http_upstream_copy_header_line(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_header_line_t  *ho;

    ho = vln_http_upstream_copy_line(r, h);
    if (ho == NULL) {
        return VLN_ERROR;
    }

    // The field is simply replaced, so with repeated lines it points to the last copy, though each
    // of them is in the list.
    if (offset) {
        *(vln_header_line_t **) ((char *) &r->headers_out + offset) = ho;
    }

    return VLN_OK;
}


// For fields that hold a chain. Here offset 0 has no special meaning, so the table entry must name
// a real field.
static vln_int_t
vln_http_upstream_copy_multi_header_lines(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_header_line_t  *ho, **ph;

    ho = vln_http_upstream_copy_line(r, h);
    if (ho == NULL) {
        return VLN_ERROR;
    }

    ph = (vln_header_line_t **) ((char *) &r->headers_out + offset);

    vln_http_upstream_append(ph, ho);

    return VLN_OK;
}


// Sets the type in headers_out without adding a line to the list, and splits off the charset. For
// "text/html; charset=utf-8", content_type_len becomes 9 and charset is the last 5 bytes, while
// content_type keeps all 24.
static vln_int_t
vln_http_upstream_copy_content_type(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    u_char  *p, *last;

    (void) offset;

    r->headers_out.content_type_len = h->value.len;
    r->headers_out.content_type = h->value;
    // A lowercase form made for an earlier type would no longer match.
    r->headers_out.content_type_lowcase = NULL;

    // The scan stops at a zero byte and not at the length, so the value must be zero-terminated.
    for (p = h->value.data; *p; p++) {

        if (*p != ';') {
            continue;
        }

        // Remembers the semicolon, because the type is cut here only if a charset turns out to
        // follow.
        last = p;

        while (*++p == ' ') { /* void */ }

        if (*p == '\0') {
            return VLN_OK;
        }

        // Another parameter: the search goes on to the next semicolon and content_type_len still
        // covers the whole value.
        if (vln_strncasecmp(p, (u_char *) "charset=", 8) != 0) {
            continue;
        }

        p += 8;

        r->headers_out.content_type_len = last - h->value.data;

        if (*p == '"') {
            p++;
        }

        last = h->value.data + h->value.len;

        // The first test matters for a value that ends in charset=" with nothing after the quote:
        // p is then at the end, and taking off the same quote again would give a length of -1.
        if (last > p && *(last - 1) == '"') {
            last--;
        }

        r->headers_out.charset.len = last - p;
        r->headers_out.charset.data = p;

        return VLN_OK;
    }

    return VLN_OK;
}


static vln_int_t
vln_http_upstream_copy_last_modified(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_header_line_t  *ho;

    (void) offset;

    ho = vln_http_upstream_copy_line(r, h);
    if (ho == NULL) {
        return VLN_ERROR;
    }

    r->headers_out.last_modified = ho;
    // The time was parsed when the line was processed, so that handler must have run before this
    // one.
    r->headers_out.last_modified_time =
        r->upstream->headers_in.last_modified_time;

    return VLN_OK;
}


// Copies the line and lets the rewrite callback, if there is one, change the copy. The line goes
// out in every successful case; what varies is whether headers_out.location points to it.
static vln_int_t
vln_http_upstream_rewrite_location(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_int_t           rc;
    vln_header_line_t  *ho;

    (void) offset;

    ho = vln_http_upstream_copy_line(r, h);
    if (ho == NULL) {
        return VLN_ERROR;
    }

    if (r->upstream->rewrite_redirect) {
        // The 0 is where the URL begins in the value. VLN_DECLINED means that nothing was
        // rewritten, which is no error: the line is sent unchanged and the field stays unset.
        rc = r->upstream->rewrite_redirect(r, ho, 0);

        if (rc == VLN_DECLINED) {
            return VLN_OK;
        }

        if (rc == VLN_OK) {
            r->headers_out.location = ho;
        }

        return rc;
    }

    // Without a callback, a value that begins with "/" is sent as it stands and not entered in
    // headers_out.location. The length is tested first, as an empty value has no first byte to
    // read.
    if (ho->value.len == 0 || ho->value.data[0] != '/') {
        r->headers_out.location = ho;
    }

    return VLN_OK;
}


// Works like the Location handler, but the URL lies inside the value, after "url=".
static vln_int_t
vln_http_upstream_rewrite_refresh(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    u_char             *p;
    vln_int_t           rc;
    vln_header_line_t  *ho;

    (void) offset;

    ho = vln_http_upstream_copy_line(r, h);
    if (ho == NULL) {
        return VLN_ERROR;
    }

    if (r->upstream->rewrite_redirect) {

        p = vln_http_upstream_find(ho, "url=", 4);

        // A Refresh with only a delay has no URL to rewrite and is passed on as it is.
        if (p == NULL) {
            return VLN_OK;
        }

        // The callback gets the offset of the URL: in "5; url=/a" the text is found at 3, so 7 is
        // passed.
        rc = r->upstream->rewrite_redirect(r, ho, p + 4 - ho->value.data);

        if (rc == VLN_DECLINED) {
            return VLN_OK;
        }

        if (rc == VLN_OK) {
            r->headers_out.refresh = ho;
        }

        return rc;
    }

    r->headers_out.refresh = ho;

    return VLN_OK;
}


// Each cookie line is copied and rewritten on its own. The callback works on the copy, so the line
// chained in headers_in keeps its value.
static vln_int_t
vln_http_upstream_rewrite_set_cookie(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    vln_int_t           rc;
    vln_header_line_t  *ho;

    (void) offset;

    ho = vln_http_upstream_copy_line(r, h);
    if (ho == NULL) {
        return VLN_ERROR;
    }

    if (r->upstream->rewrite_cookie) {
        rc = r->upstream->rewrite_cookie(r, ho);
        // VLN_DECLINED only says that the cookie was left alone; any other result, errors
        // included, goes to the caller.
        return (rc == VLN_DECLINED) ? VLN_OK : rc;
    }

    return VLN_OK;
}


static vln_int_t
vln_http_upstream_copy_allow_ranges(vln_http_request_t *r,
    vln_header_line_t *h, vln_uint_t offset)
{
    // With ranges forced by the configuration, the upstream's own line is dropped.
    if (r->upstream->conf->force_ranges) {
        return VLN_OK;
    }

    // For a cacheable response the line is replaced by flags on the request, which allow ranges
    // but limit them to a single one. Otherwise the upstream's statement is passed on to the
    // client. The answer depends on cacheable, so the process handlers must have settled it before
    // this runs.
    if (r->upstream->cacheable) {
        r->allow_ranges = 1;
        r->single_range = 1;
        return VLN_OK;
    }

    return vln_http_upstream_copy_header_line(r, h, offset);
}
