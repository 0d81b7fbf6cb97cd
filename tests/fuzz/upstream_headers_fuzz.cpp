/*
 * libFuzzer target for upstream response header lines: parsed as a
 * protocol module parses them and passed through the rows of the known
 * header table, with a cache record so that every handler does its
 * work, then copied to the client's response.  The first byte chooses
 * the ignore_headers bits; the handlers must keep their records
 * consistent (a length of -1 or more, a joined Vary within its limit).
 */
#include "http_fuzz_util.h"
#include "vln_http_upstream.h"
#include "vln_http_cache.h"

namespace {

vln_http_upstream_header_t *
row(vln_header_line_t *h)
{
    vln_http_upstream_header_t  *hh;

    for (hh = vln_http_upstream_headers_in; hh->name.len; hh++) {
        if (hh->name.len == h->name.len
            && vln_strncasecmp(hh->name.data, h->name.data, h->name.len) == 0)
        {
            return hh;
        }
    }

    return NULL;
}

}  // namespace


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vln_fuzz::Request            req;
    vln_http_request_t          *r;
    vln_http_upstream_t          u;
    vln_http_upstream_conf_t     conf;
    vln_http_cache_t             cache;
    vln_header_line_t           *h;
    vln_http_upstream_header_t  *hh;
    vln_list_part_t             *part;
    vln_buf_t                    b;
    vln_int_t                    rc;
    vln_uint_t                   i;

    if (size < 1) {
        return 0;
    }

    vln_fuzz::Bytes in(data + 1, size - 1);

    r = req.r();

    vln_memzero(&u, sizeof(u));
    vln_memzero(&conf, sizeof(conf));
    vln_memzero(&cache, sizeof(cache));

    conf.ignore_headers = (vln_uint_t) data[0] << 1;
    conf.change_buffering = 1;
    conf.force_ranges = data[0] & 1;

    u.conf = &conf;
    u.cacheable = 1;
    u.headers_in.content_length_n = -1;
    u.headers_in.last_modified_time = -1;

    r->upstream = &u;
    r->cache = &cache;

    if (vln_list_init(&u.headers_in.headers, r->pool, 8,
                      sizeof(vln_header_line_t)) != VLN_OK
        || vln_list_init(&r->headers_out.headers, r->pool, 8,
                         sizeof(vln_header_line_t)) != VLN_OK)
    {
        return 0;
    }

    vln_memzero(&b, sizeof(b));
    b.start = b.pos = in.start();
    b.last = b.end = in.end();

    for ( ;; ) {
        rc = vln_http_parse_header_line(r, &b, 1);

        if (rc != VLN_OK) {
            break;
        }

        h = (vln_header_line_t *) vln_list_push(&u.headers_in.headers);
        if (h == NULL) {
            return 0;
        }

        h->hash = r->header_hash;
        h->next = NULL;
        h->name.len = r->header_name_end - r->header_name_start;
        h->value.len = r->header_end - r->header_start;
        h->name.data = (u_char *) vln_pnalloc(r->pool, 2 * h->name.len
                                                       + h->value.len + 2);
        if (h->name.data == NULL) {
            return 0;
        }

        h->value.data = h->name.data + h->name.len + 1;
        h->lowcase_name = h->value.data + h->value.len + 1;
        vln_memcpy(h->name.data, r->header_name_start, h->name.len);
        h->name.data[h->name.len] = '\0';
        vln_memcpy(h->value.data, r->header_start, h->value.len);
        h->value.data[h->value.len] = '\0';
        vln_strlow(h->lowcase_name, h->name.data, h->name.len);

        hh = row(h);

        if (hh && hh->handler(r, h, hh->offset) != VLN_OK) {
            /* an invalid header ends the response as a protocol would */
            return 0;
        }

        vln_fuzz::check(u.headers_in.content_length_n >= -1);
    }

    vln_fuzz::check(cache.vary.len <= 128);

    part = &u.headers_in.headers.part;
    h = (vln_header_line_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = (vln_header_line_t *) part->elts;
            i = 0;
        }

        if (h[i].hash == 0) {
            continue;
        }

        hh = row(&h[i]);

        if (hh && hh->copy_handler(r, &h[i], hh->conf) != VLN_OK) {
            break;
        }
    }

    vln_fuzz::check(r->headers_out.content_type_len
                    <= r->headers_out.content_type.len);

    return 0;
}
