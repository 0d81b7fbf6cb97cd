/*
 * libFuzzer target for the password file scan.  The first byte gives the
 * user name's length (0: the first entry of any name), the second caps
 * each read so that the chunks fall anywhere; the rest is the name and
 * then the file.  The scan must agree with a plain line-by-line reading
 * of the file, whatever the reads' sizes, and never read past its buffer.
 */
#include "vln_http.h"
#include "vln_http_auth_basic_module.h"

#include <cstdlib>
#include <string>

namespace {

struct source {
    const u_char  *data;
    size_t         len;
    size_t         cap;
};

ssize_t
read_source(void *data, u_char *buf, size_t size, vln_off_t offset)
{
    source  *s = (source *) data;
    size_t   n;

    if ((size_t) offset >= s->len) {
        return 0;
    }

    n = s->len - (size_t) offset;
    n = n < size ? n : size;
    n = n < s->cap ? n : s->cap;

    memcpy(buf, s->data + offset, n);

    return (ssize_t) n;
}

/* The expected result: "+hash", "-" (no entry) or "!" (too long). */
std::string
reference(const std::string &file, const std::string *user)
{
    size_t  start = 0;

    while (start <= file.size()) {
        size_t       end = file.find('\n', start);
        std::string  line = file.substr(start, end == std::string::npos
                                               ? std::string::npos
                                               : end - start);

        start = end == std::string::npos ? file.size() + 1 : end + 1;

        if (line.empty() || line[0] == '#' || line[0] == '\r') {
            continue;
        }

        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }

        if (user && line.compare(0, colon, *user) != 0) {
            continue;
        }

        if (user && colon != user->size()) {
            continue;
        }

        std::string  hash = line.substr(colon + 1);
        size_t       stop = hash.find_first_of(":\r");

        if (stop != std::string::npos) {
            hash.resize(stop);
        }

        if (hash.size() >= VLN_HTTP_AUTH_BUF_SIZE) {
            return "!";
        }

        return "+" + hash;
    }

    return "-";
}

}  // namespace


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }

    size_t  ulen = data[0] % 24;
    size_t  cap = data[1] ? data[1] * 16 : VLN_HTTP_AUTH_BUF_SIZE;

    data += 2;
    size -= 2;

    if (ulen > size) {
        return 0;
    }

    std::string  user((const char *) data, ulen);
    std::string  file((const char *) data + ulen, size - ulen);

    if (user.find(':') != std::string::npos) {
        /* the decoded credentials end the name at the first ':' */
        return 0;
    }

    for (size_t c : { cap, (size_t) VLN_HTTP_AUTH_BUF_SIZE }) {
        source     src = { (const u_char *) file.data(), file.size(), c };
        vln_str_t  u, hash;
        vln_int_t  rc;

        u_char *buf = (u_char *) malloc(VLN_HTTP_AUTH_BUF_SIZE);

        u.len = ulen;
        u.data = (u_char *) user.data();

        rc = vln_http_auth_basic_scan(ulen ? &u : NULL, read_source, &src,
                                      buf, &hash);

        std::string got;

        if (rc == VLN_OK) {
            if (hash.data < buf
                || hash.data + hash.len >= buf + VLN_HTTP_AUTH_BUF_SIZE
                || hash.data[hash.len] != '\0')
            {
                abort();
            }

            got = "+" + std::string((char *) hash.data, hash.len);

        } else if (rc == VLN_DECLINED) {
            got = "-";

        } else if (rc == VLN_ABORT) {
            got = "!";

        } else {
            abort();
        }

        free(buf);

        if (got != reference(file, ulen ? &user : NULL)) {
            abort();
        }
    }

    return 0;
}
