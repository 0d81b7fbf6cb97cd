/*
 * Creating subrequests: the three refusals at their edges, what a
 * subrequest shares with its parent, the output order, the URI-change
 * limit of internal redirects, and cleanups of the main request.
 */
#include "http_output_util.h"

using httptest::HttpOut;


namespace {

// Calls vln_http_subrequest() directly on the fixture's request and reads the results off the
// parent and the new subrequest. Tests set r_->subrequests and r_->count by hand first, as both
// decide whether the call is allowed.
class Sub : public HttpOut {
protected:
    // No argument string is passed, so a subrequest starts with empty args whatever its parent
    // has. On a refusal *sr is not to be read; LimitsAtTheirEdges leaves it alone then.
    vln_int_t start(vln_http_request_t *r, const char *uri,
                    vln_uint_t flags, vln_http_request_t **sr)
    {
        vln_str_t u = str(uri);
        return vln_http_subrequest(r, &u, nullptr, sr, nullptr, flags);
    }

    // Counts r's own list, without going down into the subrequests' lists.
    size_t postponed(vln_http_request_t *r)
    {
        size_t n = 0;
        for (auto *p = r->postponed; p; p = p->next) {
            n++;
        }
        return n;
    }
};

} // namespace


TEST_F(Sub, LimitsAtTheirEdges)
{
    // Each refusal stands beside the nearest values that pass. The counter is 16 bits wide and the
    // refusal starts 1000 below its top: 65535 - 1000 = 64535, so 64534 still passes.
    struct {
        uint8_t      subrequests;
        uint16_t     count;
        bool         in_memory;
        const char  *message;       /* null: allowed */
    } cases[] = {
        { 1, 1, false, nullptr },
        { 0, 1, false, "[error] subrequests cycle while processing \"/s\"" },
        { 51, 64534, false, nullptr },
        { 51, 64535, false, "[crit] request reference counter overflow "
                            "while processing \"/s\"" },
        { 51, 1, true, "[error] nested in-memory subrequest \"/s\"" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(testing::Message() << (int) t.subrequests << " "
                     << t.count << " " << t.in_memory);
        ASSERT_TRUE(request(""));
        r_->subrequests = t.subrequests;
        r_->count = t.count;
        r_->subrequest_in_memory = t.in_memory;

        vln_http_request_t *sr = nullptr;
        vln_int_t rc = start(r_, "/s", 0, &sr);

        if (t.message) {
            EXPECT_EQ(rc, VLN_ERROR);
            // A refused call must not take a reference, or the main request would wait for a
            // subrequest that does not exist.
            EXPECT_EQ(r_->count, t.count);
            EXPECT_NE(messages().find(t.message), std::string::npos)
                << messages();
            continue;
        }

        ASSERT_EQ(rc, VLN_OK);
        ASSERT_NE(sr, nullptr);
        EXPECT_EQ((int) r_->count, t.count + 1);
        // The budget goes down by one per level: a parent with 1 gets a child with 0, and that
        // child's own subrequests would be refused as a cycle, as in the second case.
        EXPECT_EQ((int) sr->subrequests, t.subrequests - 1);
        EXPECT_EQ((unsigned) sr->uri_changes, 11u);
    }
}


TEST_F(Sub, WhatASubrequestSharesAndOwns)
{
    ASSERT_TRUE(request(""));
    r_->subrequests = 51;
    r_->count = 1;
    r_->method = VLN_HTTP_POST;
    // The parent is given a method and args that differ from what is expected below, so a plain
    // copy of its fields would show.
    r_->args = str("x=1");

    vln_http_request_t *sr = nullptr;
    ASSERT_EQ(start(r_, "/s.html", VLN_HTTP_SUBREQUEST_IN_MEMORY, &sr),
              VLN_OK);

    EXPECT_EQ(sr->main, r_);
    EXPECT_EQ(sr->parent, r_);
    EXPECT_EQ(sr->pool, r_->pool);
    EXPECT_EQ(sr->variables, r_->variables);
    EXPECT_EQ(sr->method, (vln_uint_t) VLN_HTTP_GET);
    EXPECT_EQ(std::string((char *) sr->method_name.data,
                          sr->method_name.len), "GET");
    EXPECT_EQ(sr->args.len, 0u);
    EXPECT_EQ(std::string((char *) sr->exten.data, sr->exten.len), "html");
    EXPECT_TRUE(sr->internal);
    EXPECT_TRUE(sr->subrequest_in_memory);
    EXPECT_TRUE(sr->filter_need_in_memory);
    EXPECT_FALSE(sr->background);
    EXPECT_EQ(sr->headers_out.content_length_n, -1);
    /* it looks its location up afresh, from the server's level */
    EXPECT_EQ(sr->loc_conf, server(0)->ctx->loc_conf);
    /* posted to run on the main request */
    ASSERT_NE(r_->posted_requests, nullptr);
    EXPECT_EQ(r_->posted_requests->request, sr);
}


TEST_F(Sub, OutputOrderAndTheActiveRequest)
{
    ASSERT_TRUE(request(""));
    r_->subrequests = 51;
    r_->count = 1;

    /* the connection's data is the fixture's peer: make r active */
    void *peer = conn_.data;
    // A subrequest takes over as the active one when its parent is active, so r_ has to be in
    // conn_.data before the first start().
    conn_.data = r_;

    vln_http_request_t *a = nullptr, *b = nullptr, *bg = nullptr;
    ASSERT_EQ(start(r_, "/a", 0, &a), VLN_OK);
    EXPECT_EQ(conn_.data, a);
    ASSERT_EQ(start(r_, "/b", 0, &b), VLN_OK);
    /* r had something pending: the first stays active */
    EXPECT_EQ(conn_.data, a);
    ASSERT_EQ(start(r_, "/bg", VLN_HTTP_SUBREQUEST_BACKGROUND, &bg), VLN_OK);

    // The background subrequest has no place in the output order and is missing from this list,
    // yet it holds a reference: 1 + 3 subrequests makes the count 4.
    EXPECT_EQ(postponed(r_), 2u);
    EXPECT_EQ(r_->postponed->request, a);
    EXPECT_EQ(r_->postponed->next->request, b);
    EXPECT_TRUE(bg->background);
    EXPECT_EQ((int) r_->count, 4);

    conn_.data = peer;
}


TEST_F(Sub, CleanupsGoToTheMainRequestNewestFirst)
{
    ASSERT_TRUE(request(""));
    r_->subrequests = 51;
    r_->count = 1;

    vln_http_request_t *sr = nullptr;
    ASSERT_EQ(start(r_, "/s", 0, &sr), VLN_OK);

    vln_http_cleanup_t *first = vln_http_cleanup_add(r_, 0);
    // Added through the subrequest but chained on the main request. The size decides data: 0 bytes
    // leave it null, 16 give a block. The handler stays null for the caller to fill.
    vln_http_cleanup_t *second = vln_http_cleanup_add(sr, 16);

    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->data, nullptr);
    EXPECT_NE(second->data, nullptr);
    EXPECT_EQ(second->handler, nullptr);
    EXPECT_EQ(r_->cleanup, second);
    EXPECT_EQ(second->next, first);
    EXPECT_EQ(sr->cleanup, nullptr);
}
