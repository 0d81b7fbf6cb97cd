/*
 * A response through the real filter chains for the tests of the
 * response filters: a request on a configured location, its request
 * header lines, a body in memory, and what reached the connection.
 */
#ifndef HTTP_FILTERS_UTIL_H
#define HTTP_FILTERS_UTIL_H

#include "http_output_util.h"
#include "vln_http_filters.h"

#include <string>

namespace httptest {

class FilterOut : public HttpOut {
protected:
    /* request() with the trailer list, a rangeable HTML response */
    bool start(const std::string &text, const std::string &path = "/",
               const std::string &http_level = "postpone_output 0;")
    {
        if (!request(text, path, http_level)) {
            return false;
        }

        EXPECT_EQ(vln_list_init(&r_->headers_out.trailers, pool_, 4,
                                sizeof(vln_header_line_t)), VLN_OK);
        r_->allow_ranges = 1;
        r_->headers_out.content_type = str("text/html");
        r_->headers_out.content_type_len = 9;
        return true;
    }

    /* A request header line, also set as the known header *slot. */
    void in(vln_header_line_t **slot, const std::string &name,
            const std::string &value)
    {
        *slot = add(name, value, false);
    }

    /* The response's ETag line. */
    void etag(const std::string &value)
    {
        r_->headers_out.etag = add("ETag", value);
    }

    /* Sends the header and, unless it ended the response, body in one
     * last buffer; what was sent (Date blanked).  rc gets the header
     * chain's result. */
    std::string respond(const std::string &body, vln_int_t *rc = nullptr)
    {
        vln_int_t  hrc;

        if (r_->headers_out.content_length_n == -1) {
            r_->headers_out.content_length_n = (vln_off_t) body.size();
        }

        hrc = vln_http_send_header(r_);
        if (rc) {
            *rc = hrc;
        }

        if (hrc == VLN_OK && !r_->header_only) {
            EXPECT_NE(vln_http_output_filter(r_, chain(body, true)),
                      VLN_ERROR);
        }

        return sent();
    }

    /* The value of the first sent header line of name, or "-". */
    std::string line(const std::string &name)
    {
        std::string  s = peer_.received;
        size_t       end = s.find("\r\n\r\n");
        size_t       at = s.find("\r\n" + name + ": ");

        if (at == std::string::npos || at > end) {
            return "-";
        }

        at += name.size() + 4;
        return s.substr(at, s.find("\r\n", at) - at);
    }

    /* What followed the header block, taken out of its chunks when the
     * response was chunked (up to the last chunk, or what came so far). */
    std::string body()
    {
        size_t at = peer_.received.find("\r\n\r\n");

        if (at == std::string::npos) {
            return "";
        }

        std::string rest = peer_.received.substr(at + 4);

        if (peer_.received.substr(0, at + 2).find(
                "\r\nTransfer-Encoding: chunked\r\n") == std::string::npos)
        {
            return rest;
        }

        std::string out;

        while (!rest.empty()) {
            size_t eol = rest.find("\r\n");
            if (eol == std::string::npos) {
                break;
            }

            size_t n = std::stoul(rest.substr(0, eol), nullptr, 16);
            if (n == 0) {
                break;
            }

            out += rest.substr(eol + 2, n);
            rest = rest.size() > eol + 2 + n + 2
                   ? rest.substr(eol + 2 + n + 2) : "";
        }

        return out;
    }

    /* The status of the sent status line. */
    int status()
    {
        return peer_.received.size() > 12
               ? atoi(peer_.received.c_str() + 9) : 0;
    }
};

} // namespace httptest

#endif /* HTTP_FILTERS_UTIL_H */
