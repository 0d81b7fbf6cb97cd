/*
 * The write filter over a recording send_chain: what is held back, what
 * is sent at once, pacing by limit_rate, and the refusals of broken
 * buffers.
 */
#include "http_output_util.h"

using httptest::HttpOut;


class WriteFilter : public HttpOut {};


TEST_F(WriteFilter, SignalsAloneAreDoneWithoutSending)
{
    ASSERT_TRUE(request(""));

    // The arguments of chain() are the text, the last flag and the flush flag. A flush with
    // nothing held back has nothing to push out, so it succeeds without calling the transport.
    EXPECT_EQ(vln_http_write_filter(r_, chain("", false, true)), VLN_OK);
    EXPECT_EQ(peer_.calls, 0);
    EXPECT_EQ(r_->out, nullptr);
    EXPECT_FALSE(r_->response_sent);

    EXPECT_EQ(vln_http_write_filter(r_, chain("", true)), VLN_OK);
    EXPECT_EQ(peer_.calls, 0);
    // The last marker completes the response even when it carries no bytes and no send takes
    // place.
    EXPECT_TRUE(r_->response_sent);

    /* unless the transport wants the marker handed down */
    ASSERT_TRUE(request(""));
    conn_.need_last_buf = 1;
    EXPECT_EQ(vln_http_write_filter(r_, chain("", true)), VLN_OK);
    // With need_last_buf set, the same empty last buffer costs one call of send_chain.
    EXPECT_EQ(peer_.calls, 1);
    EXPECT_TRUE(r_->response_sent);
}


TEST_F(WriteFilter, NothingAtAllIsAnError)
{
    ASSERT_TRUE(request(""));
    // A null chain normally means "send what is held". Here nothing is held either, so the call is
    // logged and refused.
    EXPECT_EQ(vln_http_write_filter(r_, nullptr), VLN_ERROR);
    EXPECT_NE(log_.text().find("[alert]"), std::string::npos);
    EXPECT_NE(log_.text().find("the http output chain is empty"),
              std::string::npos);
}


TEST_F(WriteFilter, SmallOutputWaitsForPostponeOutput)
{
    ASSERT_TRUE(request("", "/", "postpone_output 1460;"));

    std::string hundred(100, 'a');
    EXPECT_EQ(vln_http_write_filter(r_, chain(hundred)), VLN_OK);
    EXPECT_EQ(peer_.calls, 0);
    // The 100 bytes stay linked to the request, below the 1460 needed for a send.
    ASSERT_NE(r_->out, nullptr);

    // The last flag overrides the threshold: 103 bytes in all go out in one call, the held ones
    // first.
    EXPECT_EQ(vln_http_write_filter(r_, chain("end", true)), VLN_OK);
    EXPECT_EQ(peer_.calls, 1);
    EXPECT_EQ(peer_.received, hundred + "end");
    EXPECT_EQ(r_->out, nullptr);
    EXPECT_TRUE(r_->response_sent);

    /* a flush, a null chain or enough bytes send at once */
    struct {
        bool          null;
        std::string   text;
        bool          flush;
        const char   *what;
    } cases[] = {
        { true, "", false, "null chain" },
        { false, "b", true, "flush" },
        { false, std::string(1456, 'c'), false, "postpone_output bytes" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.what);
        ASSERT_TRUE(request("", "/", "postpone_output 1460;"));
        // Each case starts with 4 bytes held back. The 1456 bytes of the third case then bring the
        // total to exactly 1460, so reaching the threshold is enough and it need not be passed.
        ASSERT_EQ(vln_http_write_filter(r_, chain("held")), VLN_OK);
        ASSERT_EQ(peer_.calls, 0);

        vln_chain_t *in = t.null ? nullptr : chain(t.text, false, t.flush);
        EXPECT_EQ(vln_http_write_filter(r_, in), VLN_OK);
        EXPECT_EQ(peer_.calls, 1);
        EXPECT_EQ(peer_.received, "held" + t.text);
    }

    /* one byte short of it is held */
    ASSERT_TRUE(request("", "/", "postpone_output 1460;"));
    EXPECT_EQ(vln_http_write_filter(r_, chain(std::string(1459, 'd'))),
              VLN_OK);
    EXPECT_EQ(peer_.calls, 0);
}


TEST_F(WriteFilter, PartialSendKeepsTheRestAndPostsTheEvent)
{
    ASSERT_TRUE(request(""));
    // The peer accepts three bytes, exactly the first of the two links. The rest is then a single
    // untouched link.
    peer_.room = 3;

    vln_chain_t *in = chain("abc");
    in->next = chain("defg", true);

    EXPECT_EQ(vln_http_write_filter(r_, in), VLN_AGAIN);
    EXPECT_EQ(peer_.received, "abc");
    // The flag tells the connection's other code that this filter still holds output. It must be
    // cleared once the rest is gone, as checked below.
    EXPECT_TRUE(conn_.buffered & VLN_HTTP_WRITE_BUFFERED);
    EXPECT_FALSE(r_->response_sent);
    /* the socket was ready: try again after the next pass of the loop */
    EXPECT_TRUE(wev_.posted);
    ASSERT_NE(r_->out, nullptr);
    EXPECT_EQ(r_->out->next, nullptr);

    peer_.room = -1;
    // A null chain adds nothing and resumes the pending output. The last flag stayed with the kept
    // link, so response_sent becomes true only now.
    EXPECT_EQ(vln_http_write_filter(r_, nullptr), VLN_OK);
    EXPECT_EQ(peer_.received, "abcdefg");
    EXPECT_FALSE(conn_.buffered & VLN_HTTP_WRITE_BUFFERED);
    EXPECT_TRUE(r_->response_sent);
}


TEST_F(WriteFilter, LowLevelBufferedDataKeepsItPending)
{
    ASSERT_TRUE(request(""));
    // The bit belongs to a layer below the filter. The filter's own chain is empty and the
    // response is marked as sent, yet the result is VLN_AGAIN until that layer has drained.
    conn_.buffered = 0x01;

    EXPECT_EQ(vln_http_write_filter(r_, chain("x", true)), VLN_AGAIN);
    EXPECT_EQ(peer_.received, "x");
    EXPECT_EQ(r_->out, nullptr);
    EXPECT_TRUE(r_->response_sent);
}


TEST_F(WriteFilter, SendFailureFailsEveryLaterCall)
{
    ASSERT_TRUE(request(""));
    peer_.fail = true;

    EXPECT_EQ(vln_http_write_filter(r_, chain("x")), VLN_ERROR);
    EXPECT_TRUE(conn_.error);

    // The peer would accept data again, but conn_.error is permanent: the second call fails before
    // reaching the transport and the count stays at 1.
    peer_.fail = false;
    EXPECT_EQ(vln_http_write_filter(r_, chain("y")), VLN_ERROR);
    EXPECT_EQ(peer_.calls, 1);
}


TEST_F(WriteFilter, BrokenBuffersAreRefused)
{
    ASSERT_TRUE(request(""));
    vln_chain_t *in = chain("abc");
    // The buffer now has no bytes and no flag to justify it, unlike the empty last and flush
    // buffers above, which are legal.
    in->buf->pos = in->buf->last;

    EXPECT_EQ(vln_http_write_filter(r_, in), VLN_ERROR);
    EXPECT_NE(log_.text().find("[alert]"), std::string::npos);
    EXPECT_NE(log_.text().find("zero size buf in writer t:0 r:0 f:0"),
              std::string::npos);

    ASSERT_TRUE(request(""));
    in = chain("abc");
    // The start is one byte past the end, a size of -1. It is caught by a check of its own before
    // anything is sent.
    in->buf->pos = in->buf->last + 1;
    EXPECT_EQ(vln_http_write_filter(r_, in), VLN_ERROR);
    EXPECT_NE(log_.text().find("negative size buf in writer"),
              std::string::npos);
    EXPECT_EQ(peer_.calls, 0);
}


TEST_F(WriteFilter, SendfileMaxChunkLimitsEachSend)
{
    ASSERT_TRUE(request("sendfile_max_chunk 4;"));
    // One call sends at most one chunk: four of ten bytes go out and VLN_AGAIN hands control back,
    // so a fast client cannot hold the worker.
    EXPECT_EQ(vln_http_write_filter(r_, chain("abcdefghij", true)),
              VLN_AGAIN);
    EXPECT_EQ(peer_.last_limit, 4);
    EXPECT_EQ(peer_.received, "abcd");

    // Zero switches the limit off, and the transport is given 0, meaning no limit.
    ASSERT_TRUE(request("sendfile_max_chunk 0;"));
    EXPECT_EQ(vln_http_write_filter(r_, chain("abcdefghij", true)), VLN_OK);
    EXPECT_EQ(peer_.last_limit, 0);
}


TEST_F(WriteFilter, RateLimitDelaysAfterTheFirstSecondsBytes)
{
    ASSERT_TRUE(request("limit_rate 1000;"));

    /* 3000 bytes went in the first second: 2 seconds more to wait */
    conn_.sent = 3000;
    // The allowance for the first second is 1000 bytes and 3000 have gone, so 2000 bytes are
    // overdrawn. At 1000 bytes a second that is 2000 ms, and one more is added so that the timer
    // does not fire early.
    EXPECT_EQ(vln_http_write_filter(r_, chain("x", true)), VLN_AGAIN);
    EXPECT_EQ(peer_.calls, 0);
    EXPECT_TRUE(wev_.delayed);
    ASSERT_TRUE(wev_.timer_set);
    EXPECT_EQ((vln_msec_t) (wev_.timer.key - vln_current_msec), 2001u);
    EXPECT_TRUE(conn_.buffered & VLN_HTTP_WRITE_BUFFERED);
    // The rate of the location has been copied to the request by the first write.
    EXPECT_EQ(r_->limit_rate, 1000u);

    /* while delayed nothing goes */
    EXPECT_EQ(vln_http_write_filter(r_, nullptr), VLN_AGAIN);
    EXPECT_EQ(peer_.calls, 0);
}


TEST_F(WriteFilter, RateLimitPacesWhatWasSent)
{
    ASSERT_TRUE(request("limit_rate 1000; limit_rate_after 100;"));

    /* the first 100 bytes are free, the other 500 take half a second */
    EXPECT_EQ(vln_http_write_filter(r_, chain(std::string(600, 'a'), true)),
              VLN_OK);
    EXPECT_EQ(peer_.received.size(), 600u);
    /* 1000 in the first second, plus the 100 free ones */
    EXPECT_EQ(peer_.last_limit, 1100);
    EXPECT_TRUE(wev_.delayed);
    ASSERT_TRUE(wev_.timer_set);
    EXPECT_EQ((vln_msec_t) (wev_.timer.key - vln_current_msec), 500u);
    EXPECT_EQ(r_->limit_rate_after, 100u);
    /* a delayed event is not posted */
    EXPECT_FALSE(wev_.posted);
}


TEST_F(WriteFilter, RatesSetForTheRequestWin)
{
    ASSERT_TRUE(request("limit_rate 1000;"));
    r_->limit_rate = 0;
    // The flag marks the rate as chosen for this request. Without it the location's 1000 would be
    // copied over the zero, and 5000 bytes would not go out in one call.
    r_->limit_rate_set = 1;

    EXPECT_EQ(vln_http_write_filter(r_, chain(std::string(5000, 'a'), true)),
              VLN_OK);
    EXPECT_EQ(peer_.received.size(), 5000u);
    EXPECT_FALSE(wev_.delayed);
}
