/*
 * The postpone filter: a request and its subrequests reach the client in
 * document order whoever produces first, and in-memory subrequests
 * collect their body in one buffer.
 */
#include "http_filters_util.h"

using httptest::FilterOut;


class Postpone : public FilterOut {
protected:
    void SetUp() override
    {
        FilterOut::SetUp();
        /* the filter is in the chains the configuration built */
        ASSERT_NE((void *) vln_http_postpone_filter, nullptr);
    }

    /* A subrequest of parent on its location, placed in the parent's
     * postponed list as the subrequest call does: it becomes active when
     * the parent is and had nothing postponed. */
    vln_http_request_t *sub(vln_http_request_t *parent)
    {
        vln_http_request_t *sr = (vln_http_request_t *)
            vln_pcalloc(pool_, sizeof(vln_http_request_t));

        sr->connection = parent->connection;
        sr->pool = pool_;
        sr->main = parent->main;
        sr->parent = parent;
        sr->ctx = (void **) vln_pcalloc(pool_,
                                        sizeof(void *) * vln_http_max_module);
        sr->main_conf = parent->main_conf;
        sr->srv_conf = parent->srv_conf;
        sr->loc_conf = parent->loc_conf;
        sr->method = VLN_HTTP_GET;
        sr->http_version = parent->http_version;
        sr->uri = str("/sub");
        sr->variables = parent->variables;
        EXPECT_EQ(vln_list_init(&sr->headers_out.headers, pool_, 4,
                                sizeof(vln_header_line_t)), VLN_OK);
        sr->headers_out.status = VLN_HTTP_OK;
        sr->headers_out.content_length_n = -1;
        sr->headers_out.last_modified_time = -1;

        vln_http_postponed_request_t *pr = (vln_http_postponed_request_t *)
            vln_pcalloc(pool_, sizeof(*pr));
        pr->request = sr;

        vln_http_postponed_request_t **ppr = &parent->postponed;
        bool had = *ppr != nullptr;
        while (*ppr) {
            ppr = &(*ppr)->next;
        }
        *ppr = pr;

        if (conn_.data == parent && !had) {
            conn_.data = sr;
        }

        return sr;
    }

    /* What finalising a finished subrequest does to the output order:
     * its place goes and the parent is active again. */
    void done(vln_http_request_t *sr)
    {
        vln_http_request_t *parent = sr->parent;

        if (parent->postponed && parent->postponed->request == sr) {
            parent->postponed = parent->postponed->next;
        }

        conn_.data = parent;
    }

    vln_int_t out(vln_http_request_t *r, const std::string &text,
                  bool last = false)
    {
        return vln_http_output_filter(r, chain(text, last));
    }
};


TEST_F(Postpone, DocumentOrderWhoeverProducesFirst)
{
    for (bool parent_first : { true, false }) {
        SCOPED_TRACE(parent_first ? "B before S" : "S before B");
        ASSERT_TRUE(start(""));
        ASSERT_EQ(vln_http_send_header(r_), VLN_OK);

        EXPECT_EQ(out(r_, "A"), VLN_OK);
        EXPECT_EQ(body(), "A");

        vln_http_request_t *sr = sub(r_);
        EXPECT_EQ(conn_.data, sr);

        if (parent_first) {
            EXPECT_EQ(out(r_, "B", true), VLN_OK);
            EXPECT_EQ(body(), "A");
        }

        EXPECT_EQ(out(sr, "S"), VLN_OK);
        EXPECT_EQ(body(), "AS");

        if (!parent_first) {
            EXPECT_EQ(out(r_, "B", true), VLN_OK);
            EXPECT_EQ(body(), "AS");
        }

        done(sr);
        EXPECT_EQ(vln_http_output_filter(r_, nullptr), VLN_OK);
        EXPECT_EQ(body(), "ASB");
        EXPECT_EQ(r_->postponed, nullptr);
        EXPECT_TRUE(r_->response_sent);
    }
}


TEST_F(Postpone, TheNextSubrequestIsWokenInTurn)
{
    ASSERT_TRUE(start(""));
    ASSERT_EQ(vln_http_send_header(r_), VLN_OK);

    vln_http_request_t *s1 = sub(r_);
    vln_http_request_t *s2 = sub(r_);
    EXPECT_EQ(conn_.data, s1);

    /* the second one's output waits at its own place */
    EXPECT_EQ(out(s2, "2"), VLN_OK);
    EXPECT_EQ(out(r_, "3", true), VLN_OK);
    EXPECT_EQ(out(s1, "1"), VLN_OK);
    EXPECT_EQ(body(), "1");

    /* with s1 done the parent passes nothing yet: s2 is woken */
    done(s1);
    EXPECT_EQ(vln_http_output_filter(r_, nullptr), VLN_OK);
    EXPECT_EQ(conn_.data, s2);
    ASSERT_NE(r_->posted_requests, nullptr);
    EXPECT_EQ(r_->posted_requests->request, s2);
    EXPECT_EQ(body(), "1");

    /* s2 active: what it held goes out */
    EXPECT_EQ(vln_http_output_filter(s2, nullptr), VLN_OK);
    EXPECT_EQ(body(), "12");

    done(s2);
    EXPECT_EQ(vln_http_output_filter(r_, nullptr), VLN_OK);
    EXPECT_EQ(body(), "123");
}


TEST_F(Postpone, InactiveRequestWithoutOutputIsANoOp)
{
    ASSERT_TRUE(start(""));
    vln_http_request_t *sr = sub(r_);
    conn_.data = r_;

    EXPECT_EQ(vln_http_output_filter(sr, nullptr), VLN_OK);
    EXPECT_EQ(sr->postponed, nullptr);
    EXPECT_EQ(peer_.calls, 0);

    /* consecutive pieces share one place */
    EXPECT_EQ(out(sr, "a"), VLN_OK);
    EXPECT_EQ(out(sr, "b"), VLN_OK);
    ASSERT_NE(sr->postponed, nullptr);
    EXPECT_EQ(sr->postponed->next, nullptr);
    EXPECT_EQ(sr->postponed->request, nullptr);
    ASSERT_NE(sr->postponed->out, nullptr);
    EXPECT_NE(sr->postponed->out->next, nullptr);
}


TEST_F(Postpone, InMemorySubrequests)
{
    struct {
        vln_off_t    length;
        size_t       produced;
        bool         ok;
        const char  *message;
    } cases[] = {
        { 5000, 5000, false, "[error] too big subrequest response: 5000" },
        { -1, 5000, false, "[error] too big subrequest response" },
        { -1, 4096, true, nullptr },
        { 100, 100, true, nullptr },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(::testing::Message() << t.length << " " << t.produced);
        ASSERT_TRUE(start("subrequest_output_buffer_size 4k;"));
        vln_http_request_t *sr = sub(r_);
        sr->subrequest_in_memory = 1;
        sr->headers_out.content_length_n = t.length;

        std::string data(t.produced, 'm');
        vln_chain_t *first = chain(data.substr(0, t.produced / 2));
        first->next = chain("", false, true);       /* a flush: skipped */
        first->next->next = chain(data.substr(t.produced / 2));

        vln_int_t rc = vln_http_output_filter(sr, first);
        EXPECT_EQ(peer_.calls, 0);

        if (!t.ok) {
            EXPECT_EQ(rc, VLN_ERROR);
            EXPECT_NE(messages().find(t.message), std::string::npos)
                << messages();
            continue;
        }

        EXPECT_EQ(rc, VLN_OK);
        ASSERT_NE(sr->out, nullptr);
        vln_buf_t *b = sr->out->buf;
        EXPECT_EQ(std::string((char *) b->pos, (size_t) (b->last - b->pos)),
                  data);
        EXPECT_TRUE(b->last_buf);
        /* the sources are consumed */
        EXPECT_EQ(first->buf->pos, first->buf->last);
    }
}
