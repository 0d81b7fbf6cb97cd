/*
 * A request record over a configuration read by HttpConf, enough for the
 * variables and the script engine: its pool, the connection of the
 * fixture, the levels of a location, header lists and value slots.
 */
#ifndef HTTP_REQUEST_UTIL_H
#define HTTP_REQUEST_UTIL_H

#include "http_conf_util.h"

#include <netinet/in.h>

#include <string>
#include <utility>
#include <vector>

namespace httptest {

class HttpReq : public HttpConf {
protected:
    void SetUp() override
    {
        HttpConf::SetUp();

        vln_time_init();

        sin_ = {};
        sin_.sin_family = AF_INET;
        sin_.sin_port = htons(40123);
        sin_.sin_addr.s_addr = htonl(0x7f000001);

        conn_.sockaddr = (struct sockaddr *) &sin_;
        conn_.socklen = sizeof(sin_);
        vln_str_set(&conn_.addr_text, "127.0.0.1");
        conn_.pool = pool_;
    }

    /* A request for uri (arguments after "?") in the location path finds
     * in server 0, with the header lines given. */
    vln_http_request_t *request(const std::string &uri,
        const std::vector<std::pair<std::string, std::string>> &headers = {})
    {
        vln_http_core_loc_conf_t  *clcf;
        vln_http_request_t        *r;
        void                     **loc_conf;
        std::string                path = uri, args;
        size_t                     q = uri.find('?');

        if (q != std::string::npos) {
            path = uri.substr(0, q);
            args = uri.substr(q + 1);
        }

        r = (vln_http_request_t *) vln_pcalloc(pool_,
                                               sizeof(vln_http_request_t));
        r->pool = pool_;
        r->connection = &conn_;
        r->main = r;
        /* every request has a context slot for each HTTP module */
        r->ctx = (void **) vln_pcalloc(pool_,
                                       sizeof(void *) * vln_http_max_module);
        r->valid_location = 1;
        r->main_conf = main_ctx()->main_conf;
        r->srv_conf = server(0)->ctx->srv_conf;

        r->uri = text(path);
        r->args = text(args);
        r->unparsed_uri = text(uri);

        r->variables = (vln_http_variable_value_t *) vln_pcalloc(pool_,
            (cmcf()->variables.nelts + 1)
            * sizeof(vln_http_variable_value_t));

        loc_conf = server(0)->ctx->loc_conf;
        vln_http_find_location(&loc_conf, &r->uri,
                               vln_http_regex_match_plain, log_.get());
        r->loc_conf = loc_conf;

        clcf = core_loc(loc_conf);
        if (clcf->regex) {
            EXPECT_EQ(vln_http_regex_exec(r, clcf->regex, &r->uri), VLN_OK);
        }

        EXPECT_EQ(vln_list_init(&r->headers_in.headers, pool_, 8,
                                sizeof(vln_header_line_t)), VLN_OK);
        EXPECT_EQ(vln_list_init(&r->headers_out.headers, pool_, 4,
                                sizeof(vln_header_line_t)), VLN_OK);
        EXPECT_EQ(vln_list_init(&r->headers_out.trailers, pool_, 1,
                                sizeof(vln_header_line_t)), VLN_OK);
        r->headers_in.content_length_n = -1;
        r->headers_out.content_length_n = -1;
        r->headers_out.last_modified_time = -1;

        for (auto &h : headers) {
            add_header(&r->headers_in.headers, h.first, h.second);
        }

        return r;
    }

    /* Appends a line (linked to the earlier lines of its name). */
    vln_header_line_t *add_header(vln_list_t *list, const std::string &name,
                                  const std::string &value)
    {
        vln_header_line_t *h = (vln_header_line_t *) vln_list_push(list);

        h->hash = 1;
        h->name = text(name);
        h->value = text(value);
        h->lowcase_name = h->name.data;
        h->next = NULL;

        return h;
    }

    /* A copy of s in the pool. */
    vln_str_t text(const std::string &s)
    {
        vln_str_t  t;

        t.len = s.size();
        t.data = (u_char *) vln_pnalloc(pool_, s.size() + 1);
        memcpy(t.data, s.c_str(), s.size() + 1);

        return t;
    }

    /* The first early_hints value of the location path finds: the
     * directive compiles any text as a complex value. */
    vln_http_complex_value_t *page(const std::string &path)
    {
        vln_http_core_loc_conf_t *clcf;

        find(0, path, &clcf);
        EXPECT_NE(clcf->early_hints, nullptr);

        return (vln_http_complex_value_t *) clcf->early_hints->elts;
    }

    /* cv evaluated for r; "<error>" on failure. */
    std::string eval(vln_http_request_t *r, vln_http_complex_value_t *cv)
    {
        vln_str_t  v;

        if (vln_http_complex_value(r, cv, &v) != VLN_OK) {
            return "<error>";
        }

        return std::string((char *) v.data, v.len);
    }

    /* The variable named name for r, "<not found>" or "<error>". */
    std::string var(vln_http_request_t *r, const std::string &name)
    {
        vln_str_t                   n = text(name);
        vln_uint_t                  key = vln_hash_key(n.data, n.len);
        vln_http_variable_value_t  *v = vln_http_get_variable(r, &n, key);

        if (v == NULL) {
            return "<error>";
        }

        if (v->not_found) {
            return "<not found>";
        }

        return std::string((char *) v->data, v->len);
    }

    struct sockaddr_in  sin_;
};

} // namespace httptest

#endif /* HTTP_REQUEST_UTIL_H */
