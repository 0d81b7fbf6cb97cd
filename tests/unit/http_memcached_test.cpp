/*
 * The memcached answer as the module reads it: the VALUE and END lines
 * with every message, over every split of the bytes into reads; the
 * trailer that never reaches the client and marks the connection
 * reusable; values longer or shorter than announced; the key escaping of
 * the request.
 */
#include "http_request_util.h"
#include "vln_http_memcached.h"

#include <vector>

namespace {

struct Outcome {
    vln_int_t    rc = VLN_AGAIN;   /* of process_header */
    vln_uint_t   status = 0;
    std::string  body;
    bool         keepalive = false;
    bool         gzip = false;
    vln_off_t    left = -1;        /* u->length at the end */
};

class Memcached : public httptest::HttpReq {
protected:
    void SetUp() override
    {
        httptest::HttpReq::SetUp();
        ASSERT_EQ(http("server { location / { set $memcached_key $uri;"
                       " memcached_pass 127.0.0.1:1;"
                       " memcached_gzip_flag 2; } }"), "");
    }

    /* The response fed in reads cut at the given offsets, as the
     * upstream cycle feeds it: lines to process_header until it is done,
     * then the rest to the filter until nothing more is expected. */
    Outcome feed(const std::string &resp, const std::vector<size_t> &cuts,
                 const std::string &key = "k")
    {
        Outcome out;
        vln_http_request_t *r = request("/k");
        vln_http_upstream_t *u = (vln_http_upstream_t *)
            vln_pcalloc(pool_, sizeof(vln_http_upstream_t));
        r->upstream = u;

        vln_http_memcached_ctx_t *ctx = (vln_http_memcached_ctx_t *)
            vln_pcalloc(pool_, sizeof(vln_http_memcached_ctx_t));
        ctx->request = r;
        ctx->key = text(key);
        r->ctx[vln_http_memcached_module.ctx_index] = ctx;

        /* an exact-size buffer: a read past the response is caught */
        u_char *mem = (u_char *) vln_pnalloc(pool_, resp.size() + 1);
        u->buffer.start = u->buffer.pos = u->buffer.last = mem;
        u->buffer.end = mem + resp.size();

        std::vector<std::string> reads;
        size_t at = 0;
        for (size_t c : cuts) {
            reads.push_back(resp.substr(at, c - at));
            at = c;
        }
        reads.push_back(resp.substr(at));

        size_t i = 0;
        for (; i < reads.size(); i++) {
            memcpy(u->buffer.last, reads[i].data(), reads[i].size());
            u->buffer.last += reads[i].size();
            out.rc = vln_http_memcached_process_header(r);
            if (out.rc != VLN_AGAIN) {
                i++;
                break;
            }
        }

        if (out.rc != VLN_OK) {
            return out;
        }

        out.status = u->headers_in.status_n;
        out.gzip = r->headers_out.content_encoding != nullptr;

        EXPECT_EQ(vln_http_memcached_filter_init(ctx), VLN_OK);

        ssize_t n = u->buffer.last - u->buffer.pos;
        if (n) {
            u->buffer.last = u->buffer.pos;
            EXPECT_EQ(vln_http_memcached_filter(ctx, n), VLN_OK);
        }

        for (; i < reads.size() && u->length != 0; i++) {
            memcpy(u->buffer.last, reads[i].data(), reads[i].size());
            EXPECT_EQ(vln_http_memcached_filter(ctx, reads[i].size()),
                      VLN_OK);
        }

        for (vln_chain_t *cl = u->out_bufs; cl; cl = cl->next) {
            out.body.append((char *) cl->buf->pos,
                            cl->buf->last - cl->buf->pos);
        }

        out.keepalive = u->keepalive;
        out.left = u->length;
        return out;
    }

    Outcome whole(const std::string &resp, const std::string &key = "k")
    {
        return feed(resp, {}, key);
    }
};


TEST_F(Memcached, AValueIsReadTheSameOverEverySplit)
{
    const std::string resp = "VALUE k 2 5\r\nhello\r\nEND\r\n";

    for (size_t a = 0; a <= resp.size(); a++) {
        for (size_t b = a; b <= resp.size(); b++) {
            SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
            reset();
            Outcome o = feed(resp, { a, b });
            ASSERT_EQ(o.rc, VLN_OK);
            EXPECT_EQ(o.status, 200u);
            EXPECT_EQ(o.body, "hello");
            EXPECT_TRUE(o.keepalive);
            EXPECT_TRUE(o.gzip);
            EXPECT_EQ(o.left, 0);
            EXPECT_EQ(messages(), "");
        }
    }
}


TEST_F(Memcached, AnEmptyValueAndAMissingKey)
{
    for (size_t a = 0; a <= 20; a++) {
        SCOPED_TRACE(a);
        reset();
        Outcome o = feed("VALUE k 0 0\r\n\r\nEND\r\n", { a });
        ASSERT_EQ(o.rc, VLN_OK);
        EXPECT_EQ(o.body, "");
        EXPECT_TRUE(o.keepalive);
        EXPECT_FALSE(o.gzip);
    }

    reset();
    Outcome o = whole("END\r\n");
    ASSERT_EQ(o.rc, VLN_OK);
    EXPECT_EQ(o.status, 404u);
    EXPECT_TRUE(o.keepalive);
    EXPECT_EQ(o.left, 0);
    EXPECT_EQ(messages(), "[info] key: \"k\" was not found by memcached\n");
}


TEST_F(Memcached, BadLinesAreInvalidWithTheirMessage)
{
    static const struct {
        const char  *resp;
        const char  *message;
    } cases[] = {
        { "VALUE other 0 5\r\n", "invalid key in response \"VALUE other 0 5\" "
                                 "for key \"k\"" },
        /* shorter than "VALUE ", the key and a blank */
        { "VALUE k\r\n", "invalid key in response \"VALUE k\"" },
        { "VALUE \r\n", "invalid key in response \"VALUE \"" },
        { "VALUE kk 0 5\r\n", "invalid response: \"VALUE kk 0 5\"" },
        { "VALUE k 0\r\n", "invalid response: \"VALUE k 0\"" },
        { "VALUE k x 5\r\n", "invalid flags in response \"VALUE k x 5\"" },
        { "VALUE k 0 5x\r\n", "invalid length in response \"VALUE k 0 5x\"" },
        { "VALUE k 0 \r\n", "invalid length in response" },
        /* 2^63 - 7: the trailer would not fit the length */
        { "VALUE k 0 9223372036854775801\r\n", "invalid length in response" },
        { "VALUE k 0 99999999999999999999\r\n", "invalid length in response" },
        { "END \r\n", "invalid response: \"END \"" },
        { "ERROR\r\n", "invalid response: \"ERROR\"" },
        { "VALUE k 0 5\n", "invalid response: \"VALUE k 0 5\"" },
        { "\r\n", "invalid response: \"\"" },
        { "\n", "invalid response: \"\"" },
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.resp);
        reset();
        Outcome o = whole(c.resp);
        EXPECT_EQ(o.rc, VLN_HTTP_UPSTREAM_INVALID_HEADER);
        EXPECT_NE(messages().find(std::string("[error] memcached sent ")
                                  + c.message), std::string::npos)
            << messages();
    }

    /* the largest length the trailer still fits */
    reset();
    Outcome o = whole("VALUE k 0 9223372036854775800\r\n");
    EXPECT_EQ(o.rc, VLN_OK);
    EXPECT_EQ(o.status, 200u);
}


TEST_F(Memcached, AValueOfTheWrongLengthEndsWithoutTheTrailer)
{
    static const struct {
        const char  *resp;
        const char  *body;
        bool         complete;
    } cases[] = {
        /* longer than announced: the rest is not the trailer */
        { "VALUE k 0 3\r\nhello\r\nEND\r\n", "hel", false },
        /* shorter: the trailer is taken for value bytes */
        { "VALUE k 0 7\r\nhello\r\nEND\r\n", "hello\r\n", false },
        { "VALUE k 0 5\r\nhello\r\nEXIT\r\n", "hello", false },
    };

    for (const auto &c : cases) {
        for (size_t a = 12; a <= strlen(c.resp); a++) {
            SCOPED_TRACE(std::string(c.resp) + " cut " + std::to_string(a));
            reset();
            Outcome o = feed(c.resp, { a });
            ASSERT_EQ(o.rc, VLN_OK);
            EXPECT_EQ(o.body, c.body);
            EXPECT_FALSE(o.keepalive);
            EXPECT_EQ(o.left, 0);
            EXPECT_NE(messages().find("memcached sent invalid trailer"),
                      std::string::npos);
        }
    }

    /* bytes after the trailer in the same read */
    reset();
    Outcome more = whole("VALUE k 0 5\r\nhello\r\nEND\r\nmore");
    EXPECT_EQ(more.body, "hello");
    EXPECT_FALSE(more.keepalive);
    EXPECT_NE(messages().find("memcached sent invalid trailer"),
              std::string::npos);

    /* a value cut short by the peer: what came is passed, the rest is
     * still awaited */
    reset();
    Outcome o = whole("VALUE k 0 5\r\nhel");
    EXPECT_EQ(o.body, "hel");
    EXPECT_EQ(o.left, 2 + 7);
    EXPECT_FALSE(o.keepalive);
}


TEST_F(Memcached, TheKeyIsSentEscapedAndRemembered)
{
    vln_http_request_t *r = request("/k");
    r->upstream = (vln_http_upstream_t *)
                      vln_pcalloc(pool_, sizeof(vln_http_upstream_t));

    vln_http_memcached_ctx_t *ctx = (vln_http_memcached_ctx_t *)
        vln_pcalloc(pool_, sizeof(vln_http_memcached_ctx_t));
    ctx->request = r;
    r->ctx[vln_http_memcached_module.ctx_index] = ctx;

    vln_http_memcached_loc_conf_t *mlcf = (vln_http_memcached_loc_conf_t *)
        r->loc_conf[vln_http_memcached_module.ctx_index];

    vln_str_t key = text(std::string("a b\x01%\x7f\xff", 7));
    vln_http_variable_value_t *vv = &r->variables[mlcf->index];
    vv->len = key.len;
    vv->data = key.data;
    vv->valid = 1;

    ASSERT_EQ(vln_http_memcached_create_request(r), VLN_OK);

    vln_buf_t *b = r->upstream->request_bufs->buf;
    EXPECT_EQ(std::string((char *) b->pos, b->last - b->pos),
              std::string("get a%20b%01%25\x7f\xff\r\n"));
    EXPECT_EQ(std::string((char *) ctx->key.data, ctx->key.len),
              std::string("a%20b%01%25\x7f\xff"));

    /* a key not set is refused before anything is sent */
    vv->len = 0;
    EXPECT_EQ(vln_http_memcached_create_request(r), VLN_ERROR);
    EXPECT_NE(messages().find("the \"$memcached_key\" variable is not set"),
              std::string::npos);
}

}  // namespace
