/*
 * The gunzip filter: gzip responses inflated for clients that do not
 * take gzip, one member or several, and streams that break or end early.
 */
#include "http_filters_util.h"

#include <zlib.h>

using httptest::FilterOut;


// Fixture that runs a gzip response through the header and body filter chains. A test calls
// encoded() first, to start the request and label the response, then send(), which works on the
// same r_, and last reads back line(), body() or messages().
class Gunzip : public FilterOut {
protected:
    void SetUp() override
    {
        FilterOut::SetUp();
        /* the filter is in the chains the configuration built */
        ASSERT_NE((void *) vln_http_gunzip_body_filter, nullptr);
    }

    /* one gzip member of data */
    static std::string gz(const std::string &data)
    {
        z_stream     z = {};
        // The 64 spare bytes let deflate() end in one call even when short data grows: the gzip
        // header and trailer alone take 18 bytes.
        std::string  out(data.size() + 64, '\0');

        // 31 is a 15-bit window plus 16, which makes zlib write a gzip wrapper instead of its own.
        EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY),
                  Z_OK);
        z.next_in = (Bytef *) data.data();
        z.avail_in = (uInt) data.size();
        z.next_out = (Bytef *) &out[0];
        z.avail_out = (uInt) out.size();
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }

    /* start() of a gzip-encoded response */
    bool encoded(const std::string &conf, const char *encoding = "gzip")
    {
        if (!start(conf)) {
            return false;
        }
        r_->headers_out.content_encoding = add("Content-Encoding", encoding);
        return true;
    }

    /* sends the header, then data in pieces of at most piece bytes, the
     * last one the last buffer; the first failing body result */
    vln_int_t send(const std::string &data, size_t piece)
    {
        // This is the compressed length, so it is wrong for an inflated body and right for one
        // passed through.
        r_->headers_out.content_length_n = (vln_off_t) data.size();

        EXPECT_EQ(vln_http_send_header(r_), VLN_OK);

        // piece must not be 0, or at never moves. Empty data sends no buffer at all, not even a
        // last one.
        for (size_t at = 0; at < data.size(); at += piece) {
            std::string part = data.substr(at, piece);
            // With 10 bytes in pieces of 5, the second round has 5 + 5 >= 10, so the last flag
            // travels with data and not in an empty buffer.
            bool last = at + piece >= data.size();
            vln_int_t rc = vln_http_output_filter(r_, chain(part, last));
            if (rc == VLN_ERROR) {
                return rc;
            }
        }

        return VLN_OK;
    }

    static std::string text(size_t n)
    {
        std::string s;
        for (size_t i = 0; s.size() < n; i++) {
            // Gives "0,919,838,757," and so on: the same text on every run, repeating after 1000
            // numbers.
            s += std::to_string(i * 7919 % 1000) + ",";
        }
        return s.substr(0, n);
    }
};


TEST_F(Gunzip, InflatesForClientsWithoutGzip)
{
    std::string data = text(50000);

    // The first size sends everything in one buffer, while 7 splits even the 10-byte gzip header.
    // The 50000 bytes that come out are far more than two 4k buffers hold.
    for (size_t piece : { (size_t) 100000, (size_t) 1000, (size_t) 7 }) {
        SCOPED_TRACE(piece);
        ASSERT_TRUE(encoded("gunzip on; gunzip_buffers 2 4k;"));
        etag("\"t\"");
        ASSERT_EQ(send(gz(data), piece), VLN_OK);
        EXPECT_EQ(line("Content-Encoding"), "-");
        EXPECT_EQ(line("Content-Length"), "-");
        // The strong tag must turn weak, as the bytes sent are no longer those it named.
        EXPECT_EQ(line("ETag"), "W/\"t\"");
        EXPECT_EQ(body(), data);
        EXPECT_TRUE(r_->response_sent);
    }
}


TEST_F(Gunzip, MembersMakeOneBody)
{
    ASSERT_TRUE(encoded("gunzip on;"));
    // Only the final piece is marked last, so inflating has to go on past the end of the first two
    // members.
    ASSERT_EQ(send(gz("first,") + gz("second,") + gz("third"), 5), VLN_OK);
    EXPECT_EQ(body(), "first,second,third");
}


TEST_F(Gunzip, WhoGetsItUntouched)
{
    // The first two rows have a client that takes gzip, and Vary appears only with gzip_vary on.
    // The others send no Accept-Encoding, yet stay untouched because the encoding is not "gzip" or
    // gunzip is not on.
    struct {
        const char  *conf;
        const char  *encoding;
        bool         accepts;
        const char  *vary;
    } cases[] = {
        { "gunzip on; gzip_vary on;", "gzip", true, "Accept-Encoding" },
        { "gunzip on;", "gzip", true, "-" },
        { "gunzip on; gzip_vary on;", "deflate", false, "-" },
        { "gunzip on;", "x-gzip", false, "-" },
        { "gzip_vary on;", "gzip", false, "-" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(std::string(t.conf) + t.encoding);
        ASSERT_TRUE(encoded(t.conf, t.encoding));
        if (t.accepts) {
            in(&r_->headers_in.accept_encoding, "Accept-Encoding", "gzip");
        }
        std::string data = gz("plain text");
        ASSERT_EQ(send(data, 1000), VLN_OK);
        EXPECT_EQ(line("Content-Encoding"), t.encoding);
        EXPECT_EQ(line("Vary"), t.vary);
        EXPECT_EQ(body(), data);
    }
}


TEST_F(Gunzip, BrokenStreamsFailTheResponse)
{
    std::string data = gz(text(5000));

    // Losing 10 bytes removes the 8-byte trailer and the end of the deflate data; 5 bytes stop
    // inside the header. Both run out of input, zlib's -5. The other two hold bad data, -3:
    // garbage after a whole member is taken for the start of another.
    struct {
        std::string  body;
        const char  *message;
    } cases[] = {
        { data.substr(0, data.size() - 10),
          "[error] inflate() returned -5 on response end" },
        { data.substr(0, 5), "[error] inflate() returned -5 on response end" },
        { "this is not gzip at all", "[error] inflate() failed: 4, -3" },
        { data + "garbage", "[error] inflate() failed: 4, -3" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.message);
        ASSERT_TRUE(encoded("gunzip on;"));
        EXPECT_EQ(send(t.body, 1000), VLN_ERROR);
        EXPECT_NE(messages().find(t.message), std::string::npos)
            << messages();
        EXPECT_FALSE(r_->response_sent);
    }
}
