/*
 * libFuzzer target for the request-line, status-line and header-line
 * parsers.  The first byte chooses underscores in names and whether the
 * rest is a request or an upstream response; the second seeds a split.
 * The message is parsed whole and again in that split: both runs must
 * find the same lines at the same places.  A parsed path is decoded as
 * the request reader does it.
 */
#include "http_fuzz_util.h"

#include <vector>

namespace {

typedef std::vector<long>  trace_t;

long
off(vln_fuzz::Bytes &in, u_char *p)
{
    if (p == NULL) {
        return -1;
    }

    vln_fuzz::check(p >= in.start() && p <= in.end());
    return p - in.start();
}

void
trace_request_line(trace_t &t, vln_fuzz::Bytes &in, vln_http_request_t *r)
{
    u_char  *positions[] = {
        r->request_start, r->request_end, r->method_end, r->uri_start,
        r->uri_end, r->uri_ext, r->args_start, r->host_start, r->host_end,
        r->schema_start, r->schema_end, r->http_protocol.data
    };

    for (u_char *p : positions) {
        t.push_back(off(in, p));
    }

    t.push_back((long) r->method);
    t.push_back((long) r->http_version);
    t.push_back(r->complex_uri | r->quoted_uri << 1 | r->plus_in_uri << 2
                | r->empty_path_in_uri << 3);
}

/* Decodes the path into room of the size the request reader gives. */
void
decode_path(trace_t &t, vln_http_request_t *r)
{
    if (!r->complex_uri && !r->quoted_uri && !r->empty_path_in_uri) {
        return;
    }

    size_t room = (r->uri_end - r->uri_start) + r->empty_path_in_uri;
    std::unique_ptr<u_char[]> out(new u_char[room ? room : 1]);

    r->uri.data = out.get();
    r->uri.len = room;

    vln_int_t rc = vln_http_parse_complex_uri(r, 1);
    t.push_back(rc);

    if (rc == VLN_OK) {
        vln_fuzz::check(r->uri.len <= room);
        t.push_back((long) r->uri.len);
        for (size_t i = 0; i < r->uri.len; i++) {
            t.push_back(r->uri.data[i]);
        }
    }

    r->uri.data = NULL;
}

void
trace_header(trace_t &t, vln_fuzz::Bytes &in, vln_http_request_t *r,
    vln_int_t rc)
{
    t.push_back(off(in, r->header_name_start));
    t.push_back(off(in, r->header_end));

    if (rc != VLN_OK) {
        return;
    }

    t.push_back(off(in, r->header_name_end));
    t.push_back(off(in, r->header_start));
    t.push_back((long) r->header_hash);
    t.push_back((long) r->lowcase_index);
    t.push_back(r->invalid_header);

    vln_fuzz::check(r->header_name_start <= r->header_name_end
                    && r->header_start <= r->header_end
                    && r->lowcase_index < VLN_HTTP_LC_HEADER_LEN);
}

/*
 * Parses the whole message, its bytes made visible as the splitter
 * says, and returns what each finished line gave.
 */
trace_t
run(vln_fuzz::Bytes &in, uint32_t seed, bool underscores, bool response)
{
    vln_fuzz::Request   req;
    vln_fuzz::Splitter  split(seed);
    vln_http_request_t *r = req.r();
    vln_http_status_t   status;
    vln_buf_t           b;
    vln_int_t           rc;
    trace_t             t;
    int                 dummy;
    bool                header = false;

    vln_memzero(&b, sizeof(b));
    vln_memzero(&status, sizeof(status));
    b.start = b.pos = b.last = in.start();
    b.end = in.end();

    if (response) {
        r->upstream = (vln_http_upstream_t *) &dummy;
    }

    for (int lines = 0; lines < 100000; lines++) {
        if (header) {
            rc = vln_http_parse_header_line(r, &b, underscores);
        } else if (response) {
            rc = vln_http_parse_status_line(r, &b, &status);
        } else {
            rc = vln_http_parse_request_line(r, &b);
        }

        vln_fuzz::check(b.pos >= in.start() && b.pos <= b.last);

        if (rc == VLN_AGAIN) {
            vln_fuzz::check(b.pos == b.last);

            if (b.last == b.end) {
                t.push_back(rc);
                return t;
            }

            b.last += split.next(b.end - b.last);
            continue;
        }

        t.push_back(rc);

        if (header) {
            /* a failing request or status line leaves pos where that
             * call began, which differs between splits */
            t.push_back(off(in, b.pos));
        } else if (rc == VLN_OK || rc == VLN_HTTP_PARSE_INVALID_09_METHOD) {
            t.push_back(off(in, b.pos));
        }

        if (header) {
            trace_header(t, in, r, rc);
            if (rc != VLN_OK) {
                return t;
            }
            continue;
        }

        if (rc != VLN_OK && rc != VLN_HTTP_PARSE_INVALID_09_METHOD) {
            return t;
        }

        if (response) {
            t.push_back((long) status.code);
            t.push_back((long) status.http_version);
            t.push_back(off(in, status.start));
            t.push_back(off(in, status.end));
        } else {
            trace_request_line(t, in, r);
            decode_path(t, r);
        }

        header = true;
    }

    return t;
}

}  // namespace


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }

    bool      underscores = data[0] & 1;
    bool      response = data[0] & 2;
    uint32_t  seed = data[1] | 0x100;

    vln_fuzz::Bytes in(data + 2, size - 2);

    trace_t whole = run(in, 0, underscores, response);
    trace_t split = run(in, seed, underscores, response);

    vln_fuzz::check(whole == split);

    return 0;
}
