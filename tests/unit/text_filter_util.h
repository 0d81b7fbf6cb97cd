/*
 * Driving one body filter of a text-rewriting module by itself: the
 * response header goes through the real header chain, then the body is
 * fed to the filter in pieces (whole, at every two-piece split, byte by
 * byte) with the filter's next link replaced by a recorder that takes
 * every byte it is given, as a socket that never blocks would.
 */
#ifndef TEXT_FILTER_UTIL_H
#define TEXT_FILTER_UTIL_H

#include "http_output_util.h"

#include <string>
#include <vector>

namespace httptest {

struct BodyRecord {
    std::string  body;
    int          last_bufs = 0;
    int          calls = 0;
};

/* the recorder of the test that runs (tests run one at a time) */
inline BodyRecord  *body_record;

inline vln_int_t
record_body(vln_http_request_t *r, vln_chain_t *in)
{
    (void) r;

    body_record->calls++;

    for (vln_chain_t *cl = in; cl; cl = cl->next) {
        vln_buf_t *b = cl->buf;

        if (vln_buf_in_memory(b)) {
            body_record->body.append((char *) b->pos, b->last - b->pos);
            b->pos = b->last;
        }

        if (b->last_buf) {
            body_record->last_bufs++;
        }
    }

    return VLN_OK;
}


class TextFilter : public HttpOut {
protected:
    /*
     * A request for path?args under the configuration text, its context
     * slots allocated, content type type; the header sent through the
     * chain.
     */
    bool start(const std::string &text, const std::string &type = "text/html",
               const std::string &path = "/", const std::string &args = "")
    {
        if (parsed_ && text == conf_ && path == path_) {
            /* the same configuration: a new request on it is enough */
            renew();

        } else {
            if (!request(text, path)) {
                return false;
            }

            conf_ = text;
            path_ = path;
            fresh_ = *r_;
        }

        r_->args = str(args);

        r_->ctx = (void **) vln_pcalloc(pool_,
                                        sizeof(void *) * vln_http_max_module);
        r_->headers_out.content_type = str(type);
        r_->headers_out.content_type_len = type.find(';') == std::string::npos
                                           ? type.size() : type.find(';');
        return vln_http_send_header(r_) == VLN_OK;
    }

    /* A request like the first one made on the configuration. */
    void renew()
    {
        auto *cmcf = (vln_http_core_main_conf_t *)
                         fresh_.main_conf[vln_http_core_module.ctx_index];

        r_ = (vln_http_request_t *) vln_pcalloc(pool_, sizeof(*r_));
        *r_ = fresh_;
        r_->main = r_;
        r_->variables = (vln_http_variable_value_t *) vln_pcalloc(pool_,
            (cmcf->variables.nelts + 1) * sizeof(vln_http_variable_value_t));

        EXPECT_EQ(vln_list_init(&r_->headers_out.headers, pool_, 20,
                                sizeof(vln_header_line_t)), VLN_OK);
        EXPECT_EQ(vln_list_init(&r_->headers_in.headers, pool_, 20,
                                sizeof(vln_header_line_t)), VLN_OK);

        peer_ = {};
        conn_.sent = 0;
    }

    /*
     * Feeds pieces to filter (the last one marked last_buf) with *next
     * pointing at the recorder meanwhile; what the recorder got.
     */
    BodyRecord feed(vln_http_output_body_filter_t filter,
                    vln_http_output_body_filter_t *next,
                    const std::vector<std::string> &pieces)
    {
        BodyRecord                     rec;
        vln_http_output_body_filter_t  saved = *next;

        body_record = &rec;
        *next = record_body;

        for (size_t i = 0; i < pieces.size(); i++) {
            EXPECT_EQ(filter(r_, chain(pieces[i], i + 1 == pieces.size())),
                      VLN_OK);
        }

        *next = saved;
        body_record = nullptr;

        return rec;
    }

    /* The body split three ways, each run in a request of its own. */
    static std::vector<std::vector<std::string>> splits(const std::string &s)
    {
        std::vector<std::vector<std::string>>  out;

        out.push_back({ s });

        for (size_t i = 1; i < s.size(); i++) {
            out.push_back({ s.substr(0, i), s.substr(i) });
        }

        std::vector<std::string>  bytes;
        for (char c : s) {
            bytes.push_back(std::string(1, c));
        }
        out.push_back(bytes);

        return out;
    }

    static std::string join(const std::vector<std::string> &pieces)
    {
        std::string  s;

        for (size_t i = 0; i < pieces.size(); i++) {
            s += (i ? "|" : "") + pieces[i];
        }

        return s;
    }

    std::string          conf_;
    std::string          path_;
    vln_http_request_t   fresh_ = {};
};

} // namespace httptest

#endif /* TEXT_FILTER_UTIL_H */
