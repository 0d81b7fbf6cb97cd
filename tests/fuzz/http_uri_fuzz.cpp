/*
 * libFuzzer target for the path decoder and the URI checks.  The first
 * byte chooses merge_slashes and an empty path (an absolute target with
 * "?" after the host); the rest is the path after its leading "/" (or
 * "?").  A decoded path must fit its room, start with "/", hold no "."
 * or ".." segment, and with merging no "//"; the URI checks and lookups
 * run over the same bytes.
 */
#include "http_fuzz_util.h"

#include <string>

namespace {

void
check_decoded(vln_str_t *uri, bool merge)
{
    u_char  *p = uri->data, *end = uri->data + uri->len;

    vln_fuzz::check(uri->len > 0 && p[0] == '/');

    /* each segment after a "/" */
    for (u_char *s = p + 1; s <= end; ) {
        u_char *e = vln_strlchr(s, end, '/');
        if (e == NULL) {
            e = end;
        }

        size_t n = e - s;
        vln_fuzz::check(!(n == 1 && s[0] == '.'));
        vln_fuzz::check(!(n == 2 && s[0] == '.' && s[1] == '.'));
        vln_fuzz::check(!(merge && n == 0 && e < end));

        s = e + 1;
    }
}

void
decode(vln_fuzz::Bytes &path, bool merge, bool empty_path)
{
    vln_fuzz::Request   req;
    vln_http_request_t *r = req.r();

    size_t room = path.size() + (empty_path ? 1 : 0);
    std::unique_ptr<u_char[]> out(new u_char[room]);

    r->uri_start = path.start();
    r->uri_end = path.end();
    r->empty_path_in_uri = empty_path;
    r->uri.data = out.get();
    r->uri.len = room;

    if (vln_http_parse_complex_uri(r, merge) != VLN_OK) {
        return;
    }

    vln_fuzz::check(r->uri.len <= room);
    check_decoded(&r->uri, merge);

    if (r->exten.data) {
        vln_fuzz::check(r->exten.data >= r->uri.data
                        && r->exten.data + r->exten.len
                           == r->uri.data + r->uri.len);
    }

    /* the arguments found, looked up by a name from their own start */
    if (r->args_start && r->args.len == 0) {
        r->args.data = r->args_start;
        r->args.len = r->uri_end - r->args_start;
    }

    if (r->args.len) {
        vln_str_t  value;
        size_t     n = r->args.len < 3 ? r->args.len : 3;

        if (vln_http_arg(r, r->args.data, n, &value) == VLN_OK) {
            vln_fuzz::check(value.data >= r->args.data
                            && value.data + value.len
                               <= r->args.data + r->args.len);
        }
    }
}

void
check_whole_path(vln_fuzz::Bytes &path)
{
    vln_fuzz::Request   req;
    vln_http_request_t *r = req.r();

    r->uri_start = path.start();
    r->uri_end = path.end();

    if (vln_http_parse_uri(r) == VLN_OK) {
        for (u_char *p = path.start(); p < path.end(); p++) {
            vln_fuzz::check(*p > 0x20 && *p != 0x7f);
        }
    }
}

void
check_unsafe(const uint8_t *data, size_t size)
{
    vln_fuzz::Request   req;
    vln_fuzz::Bytes     in(data, size);
    vln_str_t           uri = { size, in.start() };
    vln_str_t           args = { 0, NULL };
    vln_str_t           copy;

    copy = uri;
    vln_http_split_args(req.r(), &copy, &args);
    vln_fuzz::check(copy.len <= size);

    args.len = 0;
    if (vln_http_parse_unsafe_uri(req.r(), &uri, &args, VLN_HTTP_LOG_UNSAFE)
        != VLN_OK)
    {
        return;
    }

    /* a safe URI holds no NUL and no ".." segment */
    std::string s((char *) uri.data, uri.len);
    vln_fuzz::check(s.find('\0') == std::string::npos);
    vln_fuzz::check(s != ".." && s.rfind("../", 0) != 0
                    && s.find("/../") == std::string::npos
                    && (s.size() < 3 || s.compare(s.size() - 3, 3, "/..")));
}

}  // namespace


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }

    bool  merge = data[0] & 1;
    bool  empty_path = data[0] & 2;

    std::string path(empty_path ? "?" : "/");
    path.append((const char *) data + 1, size - 1);

    vln_fuzz::Bytes p((const uint8_t *) path.data(), path.size());

    decode(p, merge, empty_path);
    check_whole_path(p);
    check_unsafe(data + 1, size - 1);

    return 0;
}
