/*
 * The request record's tables of known headers and the posted-request
 * list.
 */
#include "http_parse_test_util.h"

using vln_test::HttpParse;


TEST(HttpHeadersTable, KnownHeadersInFieldOrder)
{
    size_t  n = 0;
    size_t  first = offsetof(vln_http_headers_in_t, host);

    for (vln_http_header_t *h = vln_http_headers_in; h->name.len; h++) {
        SCOPED_TRACE(std::string((char *) h->name.data, h->name.len));

        if (n == 2) {
            /* Proxy-Connection has no pointer of its own */
            EXPECT_EQ(std::string((char *) h->name.data), "Proxy-Connection");
            EXPECT_EQ(h->offset, 0u);
            n++;
            continue;
        }

        /* the pointers follow each other in the order of the table */
        size_t slot = n < 2 ? n : n - 1;
        EXPECT_EQ(h->offset, first + slot * sizeof(vln_header_line_t *));
        n++;
    }

    EXPECT_EQ(n, 30u);
    EXPECT_EQ(vln_http_headers_in[29].offset,
              offsetof(vln_http_headers_in_t, cookie));
    EXPECT_EQ(vln_http_headers_in[20].offset,
              offsetof(vln_http_headers_in_t, authorization));

    n = 0;
    for (vln_http_header_out_t *h = vln_http_headers_out; h->name.len; h++) {
        n++;
    }
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(vln_http_headers_out[4].offset,
              offsetof(vln_http_headers_out_t, location));
    EXPECT_EQ(vln_http_headers_out[9].offset,
              offsetof(vln_http_headers_out_t, etag));
}


TEST(HttpPostRequest, AppendsInOrderOnTheMainRequest)
{
    HttpParse                  t;
    vln_http_request_t        *main = t.r();
    vln_http_request_t         sub1, sub2;
    vln_http_posted_request_t  own;

    main->main = main;
    sub1 = *main;
    sub2 = *main;

    /* subrequests post on the main request's list, in order, with a
     * node of the caller's or one from the pool */
    ASSERT_EQ(vln_http_post_request(&sub1, NULL), VLN_OK);
    ASSERT_EQ(vln_http_post_request(&sub2, &own), VLN_OK);
    ASSERT_EQ(vln_http_post_request(main, NULL), VLN_OK);

    vln_http_posted_request_t *pr = main->posted_requests;
    ASSERT_NE(pr, nullptr);
    EXPECT_EQ(pr->request, &sub1);
    ASSERT_EQ(pr->next, &own);
    EXPECT_EQ(own.request, &sub2);
    ASSERT_NE(own.next, nullptr);
    EXPECT_EQ(own.next->request, main);
    EXPECT_EQ(own.next->next, nullptr);
    EXPECT_EQ(sub1.posted_requests, nullptr);
}
