/*
 * The HTTP proxy's wire format without sockets: the request writer's
 * exact bytes for settings and requests, the chunking filter of a body
 * relayed as it arrives, and the response reader with its body filters
 * (whole, byte by byte and in random splits; buffered and not) down to
 * the reuse decision.
 */
#include "http_request_util.h"
#include "ssl_test_util.h"
#include "vln_http_proxy_module.h"

#include <random>
#include <string>
#include <vector>

namespace {

// A test calls conf() first, since proxied() takes the proxy settings from the location that the
// request's URI selects. proxied() then builds the request and its upstream by hand, and written()
// or a direct call to a filter exercises them.
class Proxy : public httptest::HttpReq {
protected:
    void SetUp() override
    {
        /* a proxy_pass with variables may reach TLS targets */
        ssltest::start();
        httptest::HttpReq::SetUp();
    }

    /* Reads a server with the location bodies given, proxying to a
     * literal address. */
    void conf(const std::string &locations, const std::string &http = "")
    {
        // Drops what the previous call read, so a test may call conf() once per case, as
        // RequestWriterBytes does.
        reset();
        std::string msg = this->http(http + "\nserver { listen 127.0.0.1:1;\n"
                                     + locations + "\n}\n");
        // The ASSERT macros return from the enclosing function, so conf() has to stay void and
        // cannot hand back the parser's message.
        ASSERT_EQ(rv_, VLN_CONF_OK) << msg;
    }

    vln_http_proxy_loc_conf_t *plcf(vln_http_request_t *r)
    {
        return (vln_http_proxy_loc_conf_t *)
                   r->loc_conf[vln_http_proxy_module.ctx_index];
    }

    /* A request for uri in its location, proxied as the handler would. */
    vln_http_request_t *proxied(const std::string &method,
        const std::string &uri,
        const std::vector<std::pair<std::string, std::string>> &hs = {})
    {
        vln_http_request_t  *r = request(uri, hs);

        // The header list is a chain of parts, each an array, hence the two loops. The lowered
        // name gets exactly name.len bytes and no terminating null, so it must be read by length.
        for (vln_list_part_t *part = &r->headers_in.headers.part; part;
             part = part->next)
        {
            vln_header_line_t *h = (vln_header_line_t *) part->elts;

            for (vln_uint_t i = 0; i < part->nelts; i++) {
                h[i].lowcase_name = (u_char *) vln_pnalloc(pool_,
                                                           h[i].name.len);
                vln_strlow(h[i].lowcase_name, h[i].name.data, h[i].name.len);
            }
        }

        r->method_name = text(method);
        // Lets the writer forward the URI as the client sent it. The CR LF case of
        // RequestWriterBytes clears this again to force the escaping path.
        r->valid_unparsed_uri = 1;
        r->main_conf = main_ctx()->main_conf;

        // EXPECT, not ASSERT, because this function returns a value.
        EXPECT_EQ(vln_http_upstream_create(r), VLN_OK);

        vln_http_proxy_ctx_t *ctx = (vln_http_proxy_ctx_t *)
            vln_pcalloc(pool_, sizeof(vln_http_proxy_ctx_t));
        ctx->http1 = 1;
        // -1 stands for no length at all, which differs from an empty body: the Variables test
        // expects "<>" for a request without a length and "<0>" for a length of zero.
        ctx->internal_body_length = -1;
        // A copy by value: evaluating a proxy_pass with variables fills the request's own vars,
        // and the location's set stays as configured for the next request.
        ctx->vars = plcf(r)->vars;
        r->ctx[vln_http_proxy_module.ctx_index] = ctx;

        r->upstream->conf = &plcf(r)->upstream;
        r->upstream->output.tag = (vln_buf_tag_t) &vln_http_proxy_module;
        r->upstream->state = &state_;
        // The state belongs to the fixture and is cleared for each new request, so state_
        // describes only the request made last.
        state_ = {};

        return r;
    }

    /* The request bytes create_request makes (header buffer and body). */
    std::string written(vln_http_request_t *r)
    {
        // No request line can look like "<error>", so tests compare failures and bytes with the
        // same EXPECT_EQ.
        if (vln_http_proxy_create_request(r) != VLN_OK) {
            return "<error>";
        }

        std::string out;

        // request_bufs is both input and output: a test may leave the client's body there
        // beforehand, and create_request leaves the header buffer followed by whatever body is to
        // be sent. Reading does not move pos, so the chain stays intact.
        for (vln_chain_t *cl = r->upstream->request_bufs; cl; cl = cl->next) {
            out.append((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
        }

        return out;
    }

    vln_http_upstream_state_t  state_;
};


// One row is one configuration and one request. The order of headers matters, because the expected
// bytes list the forwarded ones in the order they came.
struct WriterCase {
    const char  *locations;
    const char  *method;
    const char  *uri;
    std::vector<std::pair<std::string, std::string>>  headers;
    const char  *body;      /* a buffered client body, or null */
    const char  *expect;
};


TEST_F(Proxy, RequestWriterBytes)
{
    // In the first row the client's Host gives way to the target's, and CONNECTION, te and Upgrade
    // are dropped whatever their letter case, as they concern a single hop. X-A and x-b go through
    // in their own spelling.
    const std::vector<WriterCase> cases = {
        { "location / { proxy_pass http://127.0.0.1:8080; }", "GET",
          "/a/b?c=d",
          { {"Host", "front"}, {"X-A", "1"}, {"CONNECTION", "close"},
            {"te", "x"}, {"x-b", "2"}, {"Upgrade", "u"} }, nullptr,
          "GET /a/b?c=d HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
          "X-A: 1\r\nx-b: 2\r\n\r\n" },
        /* the default port is no part of Host */
        { "location / { proxy_pass http://127.0.0.1:80; }", "GET", "/",
          {}, nullptr, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" },
        /* the URI part replaces the location; Content-Length after Host */
        { "location /a/ { proxy_pass http://127.0.0.1:81/x/; }", "POST",
          "/a/c?q", { {"X-A", "1"} }, "hello",
          "POST /x/c?q HTTP/1.1\r\nHost: 127.0.0.1:81\r\n"
          "Content-Length: 5\r\nX-A: 1\r\n\r\nhello" },
        /* set headers first, in order; an empty value only suppresses */
        { "location / { proxy_pass http://127.0.0.1:81;"
          " proxy_set_header X-Z z; proxy_set_header Host \"\";"
          " proxy_set_header Connection close;"
          " proxy_set_header X-Gone \"\"; proxy_http_version 1.0; }",
          "GET", "/", { {"x-gone", "1"}, {"Host", "h"}, {"X-K", "k"} },
          nullptr,
          "GET / HTTP/1.0\r\nX-Z: z\r\nConnection: close\r\n"
          "X-K: k\r\n\r\n" },
        { "location / { proxy_pass http://127.0.0.1:81;"
          " proxy_pass_request_headers off; proxy_method HEAD; }",
          "GET", "/x", { {"X-A", "1"} }, nullptr,
          "HEAD /x HTTP/1.1\r\nHost: 127.0.0.1:81\r\n\r\n" },
        /* a replacing body is counted, the client's is not sent */
        { "location / { proxy_pass http://127.0.0.1:81;"
          " proxy_set_body \"v=$arg_v\"; }",
          "POST", "/?v=7", {}, "ignored",
          "POST /?v=7 HTTP/1.1\r\nHost: 127.0.0.1:81\r\n"
          "Content-Length: 3\r\n\r\nv=7" },
        /* no body goes out, so no length is announced */
        { "location / { proxy_pass http://127.0.0.1:81;"
          " proxy_pass_request_body off; }",
          "POST", "/", {}, "abc",
          "POST / HTTP/1.1\r\nHost: 127.0.0.1:81\r\n\r\n" },
        /* a header value with CR LF (a decoded $uri) is left out */
        { "location / { proxy_pass http://127.0.0.1:81;"
          " proxy_set_header X-U $uri; }",
          "GET", "/a\r\nB: c", {}, nullptr,
          "GET /a%0D%0AB:%20c HTTP/1.1\r\nHost: 127.0.0.1:81\r\n\r\n" },
    };

    for (const WriterCase &c : cases) {
        // The configuration is read anew for each row, so nothing of the previous row's request
        // may be used past this point.
        conf(c.locations);

        vln_http_request_t *r = proxied(c.method, c.uri, c.headers);

        if (c.body) {
            size_t n = strlen(c.body);
            vln_buf_t *b = vln_create_temp_buf(pool_, n);
            b->last = vln_cpymem(b->last, c.body, n);
            // Marks the end of the body; the whole of it sits in this one buffer.
            b->last_buf = 1;
            r->upstream->request_bufs = vln_alloc_chain_link(pool_);
            r->upstream->request_bufs->buf = b;
            r->upstream->request_bufs->next = NULL;
            // The client's length is what the writer announces when it relays the body: 5 for
            // "hello". In the proxy_set_body row it is 7 for "ignored", yet the expected header
            // says 3, the size of "v=7".
            r->headers_in.content_length_n = n;
        }

        /* an unparsed URI with a CR LF never arrives: make it a decoded
         * one the writer must escape */
        if (strchr(c.uri, '\r')) {
            // With the flag off the writer works from the decoded path. "/a\r\nB: c" must come out
            // as "/a%0D%0AB:%20c": CR, LF and the space are escaped and the colon stays, so the
            // path cannot start a header line of its own.
            r->valid_unparsed_uri = 0;
        }

        EXPECT_EQ(written(r), c.expect) << c.locations;
    }
}


TEST_F(Proxy, MethodMustBeAToken)
{
    conf("location / { proxy_pass http://127.0.0.1:81;"
         " proxy_method \"$arg_m\"; }\n"
         "location /u { proxy_pass http://127.0.0.1:81;"
         " proxy_method \"G$uri\"; }");

    /* a decoded URI may bring a space, a slash or a CR */
    EXPECT_EQ(written(proxied("GET", "/u a")), "<error>");
    // The method evaluates to "G/u", and a slash is not a token character.
    EXPECT_EQ(written(proxied("GET", "/u")), "<error>");
    // An empty argument gives an empty method, which is an error and not a fallback to the
    // client's GET.
    EXPECT_EQ(written(proxied("GET", "/?m=")), "<error>");
    // The configured method replaces GET in the request line, while the URI is forwarded with its
    // query unchanged.
    EXPECT_EQ(written(proxied("GET", "/?m=PROPFIND")),
              "PROPFIND /?m=PROPFIND HTTP/1.1\r\nHost: 127.0.0.1:81\r\n\r\n");

    vln_http_request_t *r = proxied("GET", "/?m=head");
    // The bytes are not looked at; the call is made because create_request is what sets ctx->head.
    // The context starts zeroed, so a true value below can only come from matching "head" without
    // regard to case.
    written(r);
    EXPECT_TRUE(((vln_http_proxy_ctx_t *)
                 r->ctx[vln_http_proxy_module.ctx_index])->head);
}


TEST_F(Proxy, EvaluatedTargets)
{
    conf("location / { proxy_pass $arg_t; }");

    struct { const char *t, *host, *port, *uri, *key; vln_int_t rc; } cases[] = {
        { "http://127.0.0.1:81/p?q", "127.0.0.1:81", "81", "/p?q",
          "http://127.0.0.1:81", VLN_OK },
        { "HTTPS://example.com", "example.com", "443", "",
          "HTTPS://example.com", VLN_OK },
        { "http://h:80?x", "h", "80", "/?x", "http://h", VLN_OK },
        { "http://a/b%20c d", "a", "80", "/b%20c%20d", "http://a", VLN_OK },
        { "ftp://x/", "", "", "", "", VLN_ERROR },
        { "http://", "", "", "", "", VLN_ERROR },
    };

    for (auto &c : cases) {
        std::string uri = std::string("/?t=") + c.t;
        vln_http_request_t *r = proxied("GET", "/");
        // The arguments are set directly, so the question mark and the raw space of a target reach
        // $arg_t as written in the table.
        r->args = text(std::string("t=") + c.t);
        (void) uri;

        vln_http_proxy_ctx_t *ctx = (vln_http_proxy_ctx_t *)
            r->ctx[vln_http_proxy_module.ctx_index];

        // Must come before the URI is asked for, as it fills the ctx->vars that the rest of the
        // loop reads.
        ASSERT_EQ(vln_http_proxy_eval(r, ctx, plcf(r)), c.rc) << c.t;

        if (c.rc != VLN_OK) {
            // A refused target leaves no host, port or URI to compare.
            continue;
        }

        vln_str_t sent;
        ASSERT_EQ(vln_http_proxy_request_uri(r, plcf(r), ctx, &sent),
                  VLN_OK) << c.t;

        auto s = [](vln_str_t &v) {
            return std::string((char *) v.data, v.len);
        };

        EXPECT_EQ(s(ctx->vars.host_header), c.host) << c.t;
        EXPECT_EQ(s(ctx->vars.port), c.port) << c.t;
        EXPECT_EQ(s(ctx->vars.key_start), c.key) << c.t;
        // An empty expectation means the sent URI is not compared; making it must still have
        // succeeded above.
        if (*c.uri) {
            EXPECT_EQ(s(sent), c.uri) << c.t;
        }
    }
}


/* The chunking filter's output for a sequence of calls. */

static std::string  sent_bytes;

// Takes the place of the socket. Moving pos up to last marks each buffer as sent, and returning
// NULL reports that nothing is left over, so the chain writer has no reason to hold buffers back.
// The bytes go to a static string because a plain function pointer carries no context.
static vln_chain_t *
capture_send_chain(vln_connection_t *c, vln_chain_t *in, vln_off_t limit)
{
    (void) c;
    (void) limit;

    for ( /* void */ ; in; in = in->next) {
        sent_bytes.append((char *) in->buf->pos,
                          in->buf->last - in->buf->pos);
        in->buf->pos = in->buf->last;
    }

    return NULL;
}


TEST_F(Proxy, ChunkingFilter)
{
    conf("location / { proxy_pass http://127.0.0.1:81;"
         " proxy_request_buffering off; }");

    vln_http_request_t *r = proxied("POST", "/");
    vln_http_upstream_t *u = r->upstream;

    // Both live on the test's stack and serve the two requests below; the writer keeps a pointer
    // to the connection.
    vln_connection_t  c = {};
    vln_event_t       wev = {};
    c.write = &wev;
    c.log = log_.get();
    c.send_chain = capture_send_chain;

    u->writer.connection = &c;
    u->writer.pool = pool_;
    u->writer.out = NULL;
    // An empty output queue is out at NULL with last pointing at it; links are appended through
    // last, so the two have to be set together.
    u->writer.last = &u->writer.out;

    auto chain = [&](std::vector<std::string> parts, bool last) {
        // ll points at the slot for the next link, first the head and then each link's next, so
        // the first part needs no special case.
        vln_chain_t *head = NULL, **ll = &head;
        for (size_t i = 0; i < parts.size(); i++) {
            // The spare byte keeps the allocation from being zero-sized for an empty part. last is
            // moved by the true size only, so such a buffer still holds no data.
            vln_buf_t *b = vln_create_temp_buf(pool_, parts[i].size() + 1);
            b->last = vln_cpymem(b->last, parts[i].data(), parts[i].size());
            // Only the final part can carry the end-of-body mark, and only when the caller asks
            // for it.
            b->last_buf = (last && i + 1 == parts.size());
            *ll = vln_alloc_chain_link(pool_);
            (*ll)->buf = b;
            (*ll)->next = NULL;
            ll = &(*ll)->next;
        }
        return head;
    };

    sent_bytes.clear();

    /* the header alone, then two parts as one chunk, an empty call, a
     * last part, and a body that ends with an empty last buffer */
    ASSERT_EQ(vln_http_proxy_body_output_filter(r, chain({"HEAD\r\n\r\n"},
                                                         false)), VLN_OK);
    // The two buffers of one call make one chunk of 5 + 4 = 9 bytes.
    ASSERT_EQ(vln_http_proxy_body_output_filter(r, chain({"hello", " you"},
                                                         false)), VLN_OK);
    // Must write nothing: a chunk of size zero would tell the upstream that the body is over.
    ASSERT_EQ(vln_http_proxy_body_output_filter(r, NULL), VLN_OK);
    // Seventeen bytes show that the size is written in hexadecimal: 17 is "11".
    for (int i = 0; i < 3; i++) {
        /* the size buffers come back from the free list */
        ASSERT_EQ(vln_http_proxy_body_output_filter(
                      r, chain({std::string(17, 'x')}, false)), VLN_OK);
    }
    // Expected are the chunk "1\r\n!\r\n" and then the closing "0\r\n\r\n", both from this one
    // call.
    ASSERT_EQ(vln_http_proxy_body_output_filter(r, chain({"!"}, true)),
              VLN_OK);

    EXPECT_EQ(sent_bytes, "HEAD\r\n\r\n9\r\nhello you\r\n"
                          "11\r\nxxxxxxxxxxxxxxxxx\r\n"
                          "11\r\nxxxxxxxxxxxxxxxxx\r\n"
                          "11\r\nxxxxxxxxxxxxxxxxx\r\n"
                          "1\r\n!\r\n0\r\n\r\n");

    /* a body whose last buffer is empty ends with the final chunk only */
    r = proxied("POST", "/");
    u = r->upstream;
    // proxied() made a new upstream and a new context, so the writer is wired again and the filter
    // once more takes its first buffer for the request header.
    u->writer.connection = &c;
    u->writer.pool = pool_;
    u->writer.out = NULL;
    u->writer.last = &u->writer.out;
    sent_bytes.clear();

    // Header and body come in the same call here: the first buffer must pass unchunked and only
    // "ab" be framed.
    ASSERT_EQ(vln_http_proxy_body_output_filter(r, chain({"H\r\n\r\n", "ab"},
                                                         false)), VLN_OK);
    ASSERT_EQ(vln_http_proxy_body_output_filter(r, chain({""}, true)),
              VLN_OK);
    EXPECT_EQ(sent_bytes, "H\r\n\r\n2\r\nab\r\n0\r\n\r\n");
}


/* The response side: the reader and filters over pieces of an answer. */

struct Answer {
    std::string  status;     /* e.g. "200", "ERROR", "INVALID" */
    std::string  body;
    std::string  trailers;   /* "name: value;" each */
    int          keepalive;
};


// Plays the part of the upstream framework: run() feeds an answer piece by piece to the header
// reader, hands over what is left of that read, and then drives one of the two body filters.
class ProxyResponse : public Proxy {
protected:
    // The locations differ only in proxy_pass_trailers, so a case picks the trailer handling by
    // its URI.
    void two_locations()
    {
        conf("location / { proxy_pass http://127.0.0.1:81; }\n"
             "location /t/ { proxy_pass http://127.0.0.1:81;"
             " proxy_pass_trailers on; }");
    }

    /* Runs the answer, cut at the given offsets, through the header
     * reader and then the buffered or unbuffered body filter. */
    Answer run(const std::string &uri, const std::string &data,
               std::vector<size_t> cuts, bool buffered, bool head = false)
    {
        Answer                a;
        vln_http_request_t   *r = proxied(head ? "HEAD" : "GET", uri);
        vln_http_upstream_t  *u = r->upstream;
        vln_http_proxy_ctx_t *ctx = (vln_http_proxy_ctx_t *)
                                        r->ctx[vln_http_proxy_module.ctx_index];

        // Set by hand because run() does not call create_request, which would derive it from the
        // method.
        ctx->head = head;
        u->buffering = buffered;
        EXPECT_EQ(vln_list_init(&u->headers_in.headers, pool_, 8,
                                sizeof(vln_header_line_t)), VLN_OK);
        EXPECT_EQ(vln_list_init(&u->headers_in.trailers, pool_, 2,
                                sizeof(vln_header_line_t)), VLN_OK);
        // This is only the first reader. The loop below calls through the pointer, so the status
        // line reader can put another in its place once its line is complete.
        u->process_header = vln_http_proxy_process_status_line;
        r->state = 0;

        vln_event_pipe_t *p = (vln_event_pipe_t *)
            vln_pcalloc(pool_, sizeof(vln_event_pipe_t));
        // Both kinds of filter are installed; the buffered flag decides further down which one is
        // driven.
        p->input_filter = vln_http_proxy_copy_filter;
        p->input_ctx = r;
        p->pool = pool_;
        p->log = log_.get();
        p->tag = u->output.tag;
        p->last_in = &p->in;
        u->pipe = p;
        u->input_filter = vln_http_proxy_non_buffered_copy_filter;
        u->input_filter_ctx = r;

        // The end of the data becomes the last cut. For 5 bytes and a cut at 2 the pieces are
        // [0,2) and [2,5). Cuts must ascend, and one that repeats or is zero yields no piece. The
        // vector is this function's own copy, so the caller's is unchanged.
        cuts.push_back(data.size());
        std::vector<std::string> pieces;
        size_t at = 0;
        for (size_t cut : cuts) {
            if (cut > at) {
                pieces.push_back(data.substr(at, cut - at));
                at = cut;
            }
        }

        // All header pieces are appended to this one area, so a line split between reads is
        // contiguous when the reader resumes.
        size_t cap = 65536;
        u_char *mem = (u_char *) vln_pnalloc(pool_, cap);
        u->buffer.start = u->buffer.pos = u->buffer.last = mem;
        u->buffer.end = mem + cap;
        u->buffer.temporary = 1;

        size_t i = 0;
        vln_int_t rc = VLN_AGAIN;

        for ( /* void */ ; i < pieces.size(); i++) {
            u->buffer.last = vln_cpymem(u->buffer.last, pieces[i].data(),
                                        pieces[i].size());
            rc = u->process_header(r);
            if (rc != VLN_AGAIN) {
                // The break skips the loop's own increment. The piece has been consumed, and
                // without this step it would be fed again as body.
                i++;
                break;
            }
        }

        if (rc == VLN_HTTP_UPSTREAM_INVALID_HEADER) {
            a.status = "INVALID";
            return a;
        }

        if (rc != VLN_OK) {
            // VLN_AGAIN here means that the data ran out before the header was complete.
            a.status = rc == VLN_AGAIN ? "AGAIN" : "ERROR";
            return a;
        }

        a.status = std::to_string(u->headers_in.status_n);

        /* what the framework does with the rest of the header's read */
        std::string rest((char *) u->buffer.pos,
                         u->buffer.last - u->buffer.pos);

        if (buffered) {
            // The number of body bytes that arrived together with the header, in place before the
            // filter is initialised.
            p->preread_size = rest.size();
        }

        // Has to follow the header reader, because the status, the length and the chunked coding
        // decide how the body is filtered.
        if (vln_http_proxy_input_filter_init(r) != VLN_OK) {
            a.status = "ERROR";
            return a;
        }

        std::vector<std::string> body_pieces;
        // An empty remainder is not queued. The first entry may then be a fresh read, which is why
        // "later" below tests rest as well as k.
        if (!rest.empty()) {
            body_pieces.push_back(rest);
        }
        for ( /* void */ ; i < pieces.size(); i++) {
            body_pieces.push_back(pieces[i]);
        }

        bool failed = false;

        for (size_t k = 0; k < body_pieces.size(); k++) {
            const std::string &piece = body_pieces[k];
            /* the rest of the header's read always goes through the
             * filter; nothing is read once the body is complete */
            bool later = k > 0 || rest.empty();

            if (buffered) {
                // length counts what is still wanted, so zero means that the body is complete.
                if (p->upstream_done || (later && p->length == 0)) {
                    break;
                }
                // Every piece gets a buffer of its own, as the chain the filter builds may point
                // into it.
                vln_buf_t *b = vln_create_temp_buf(pool_, piece.size());
                b->last = vln_cpymem(b->last, piece.data(), piece.size());
                if (p->input_filter(p, b) != VLN_OK) {
                    failed = true;
                    break;
                }
                for (vln_chain_t *cl = p->in; cl; cl = cl->next) {
                    a.body.append((char *) cl->buf->pos,
                                  cl->buf->last - cl->buf->pos);
                }
                p->in = NULL;
                // Emptying the chain needs both assignments: with last_in left alone, the next
                // output would be linked to the old tail and not be found from p->in.
                p->last_in = &p->in;
                if (p->length == 0) {
                    p->upstream_done = 1;
                }

            } else {
                if (later && u->length == 0) {
                    break;
                }
                // The unbuffered filter gets its bytes placed at last, with last not advanced, and
                // the count as an argument. The buffer is rewound for each piece, so the output
                // has to be collected before the next round overwrites it.
                u->buffer.pos = u->buffer.last = u->buffer.start;
                memcpy(u->buffer.last, piece.data(), piece.size());
                if (u->input_filter(r, piece.size()) != VLN_OK) {
                    failed = true;
                    break;
                }
                for (vln_chain_t *cl = u->out_bufs; cl; cl = cl->next) {
                    a.body.append((char *) cl->buf->pos,
                                  cl->buf->last - cl->buf->pos);
                }
                u->out_bufs = NULL;
            }
        }

        if (failed) {
            // A bad chunk shows up only after the header was accepted, so this replaces the status
            // already stored: the "zz" case goes from "200" to "ERROR".
            a.status = "ERROR";
        }

        for (vln_list_part_t *part = &u->headers_in.trailers.part; part;
             part = part->next)
        {
            vln_header_line_t *h = (vln_header_line_t *) part->elts;
            for (vln_uint_t k = 0; k < part->nelts; k++) {
                a.trailers += std::string((char *) h[k].name.data,
                                          h[k].name.len)
                              + ": " + std::string((char *) h[k].value.data,
                                                   h[k].value.len) + ";";
            }
        }

        /* reusable only with the whole body read */
        bool complete = buffered ? p->length == 0 : u->length == 0;
        // Both conditions count. An answer cut off after "hel" of a 5 byte chunk still wants data,
        // and a body that runs up to the close does not reach length zero, so neither is reusable.
        a.keepalive = u->keepalive && complete;

        return a;
    }
};


struct ResponseCase {
    const char  *uri;
    std::string  data;
    bool         head;
    Answer       expect;
    // Left out of most rows, which makes it zero.
    size_t       junk;     /* bytes past the body at the end of data */
};


TEST_F(ProxyResponse, ReaderAndBodyFiltersInAnySplit)
{
    // CL stops before the number, so each case adds its own length and the blank line; CH is a
    // complete header.
    const std::string CL = "HTTP/1.1 200 OK\r\nContent-Length: ";
    const std::string CH = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked"
                           "\r\n\r\n";
    // In the chunked row with "3;x=y" the extension after the semicolon is ignored, and the chunks
    // of 5 and 3 bytes join to "helloabc".
    const std::vector<ResponseCase> cases = {
        { "/", CL + "5\r\n\r\nhello", false, { "200", "hello", "", 1 } },
        /* a 1.0 status line never leaves the connection reusable */
        { "/", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", false,
          { "200", "hi", "", 0 } },
        { "/", CL + "2\r\nConnection: close\r\n\r\nhi", false,
          { "200", "hi", "", 0 } },
        /* bytes past the length are cut and spoil reuse */
        { "/", CL + "3\r\n\r\nabcXY", false, { "200", "abc", "", 0 }, 2 },
        { "/", CH + "5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n", false,
          { "200", "helloabc", "", 1 } },
        { "/", CH + "5\r\nhello\r\n0\r\n\r\nJUNK", false,
          { "200", "hello", "", 0 }, 4 },
        /* trailers are skipped, or kept when asked */
        { "/", CH + "1\r\na\r\n0\r\nX-T: 1\r\n\r\n", false,
          { "200", "a", "", 1 } },
        { "/t/", CH + "1\r\na\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", false,
          { "200", "a", "X-T: 1;X-U: 2;", 1 } },
        { "/t/", CH + "1\r\na\r\n0\r\nX-T: 1\r\n\r\nmore", false,
          { "200", "a", "X-T: 1;", 0 }, 4 },
        { "/", CH + "5\r\nhel", false, { "200", "hel", "", 0 } },
        { "/", CH + "zz\r\n", false, { "ERROR", "", "", 0 } },
        /* bodiless answers: reusable when nothing follows them */
        { "/", "HTTP/1.1 204 No Content\r\n\r\n", false,
          { "204", "", "", 1 } },
        { "/", "HTTP/1.1 304 Not Modified\r\n\r\nX", false,
          { "304", "", "", 0 }, 1 },
        { "/", CL + "5\r\n\r\n", true, { "200", "", "", 1 } },
        { "/", CL + "5\r\n\r\nhello", true, { "200", "", "", 0 }, 5 },
        /* no length: up to the close, never reusable */
        { "/", "HTTP/1.1 200 OK\r\n\r\nall of it", false,
          { "200", "all of it", "", 0 } },
        /* 100 is skipped, nothing of it kept */
        { "/", "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\n" + CL + "1\r\n\r\nz",
          false, { "200", "z", "", 1 } },
        { "/", "HTTP/1.1 150 Odd\r\n\r\n", false, { "INVALID", "", "", 0 } },
        { "/", "HTTP/1.1 101 Switching\r\n\r\n", false,
          { "INVALID", "", "", 0 } },
        { "/", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", false,
          { "INVALID", "", "", 0 } },
    };

    // A fixed seed gives the same splits on each run, so a failure can be repeated.
    std::mt19937 rng(29);

    two_locations();

    for (const ResponseCase &c : cases) {
        for (int buffered = 0; buffered < 2; buffered++) {
            std::vector<std::vector<size_t>> splits;
            // No cuts: the whole answer arrives in one read.
            splits.push_back({});
            std::vector<size_t> bytes;
            // Starts at 1, since a cut at 0 would make an empty piece. Cutting at each further
            // offset gives one byte per read.
            for (size_t k = 1; k < c.data.size(); k++) {
                bytes.push_back(k);
            }
            splits.push_back(bytes);
            for (int n = 0; n < 20; n++) {
                std::vector<size_t> cuts;
                for (size_t k = 1; k < c.data.size(); k++) {
                    // Each offset is cut with a chance of one in four. Going upwards keeps the
                    // cuts in the ascending order run() needs.
                    if (rng() % 4 == 0) {
                        cuts.push_back(k);
                    }
                }
                splits.push_back(cuts);
            }

            for (auto &cuts : splits) {
                Answer a = run(c.uri, c.data, cuts, buffered, c.head);
                std::string where = c.data + (buffered ? " buffered"
                                                       : " unbuffered")
                                    + " in " + std::to_string(cuts.size())
                                    + " cuts";

                EXPECT_EQ(a.status, c.expect.status) << where;
                // After a wrong status the other fields would only repeat the failure, and a
                // refused header has no body to compare.
                if (a.status != c.expect.status
                    || c.expect.status == "INVALID")
                {
                    continue;
                }

                /* bytes past the body spoil reuse when they come in the
                 * read that ends the body; a later read is the idle
                 * connection's business */
                int keepalive = c.expect.keepalive;
                for (size_t cut : cuts) {
                    // With "abcXY" and junk 2, a cut right after "abc" completes the body in a
                    // read of its own. run() then stops before "XY", and the connection counts as
                    // reusable. The byte by byte split contains this cut for each case with junk.
                    if (c.junk && cut == c.data.size() - c.junk) {
                        keepalive = 1;
                    }
                }

                if (c.expect.status != "ERROR") {
                    EXPECT_EQ(a.body, c.expect.body) << where;
                    EXPECT_EQ(a.trailers, c.expect.trailers) << where;
                    EXPECT_EQ(a.keepalive, keepalive) << where;
                }
            }
        }
    }
}


TEST_F(ProxyResponse, NoStatusLineIsHttp09)
{
    two_locations();

    vln_http_request_t *r = proxied("GET", "/");
    vln_http_upstream_t *u = r->upstream;

    EXPECT_EQ(vln_list_init(&u->headers_in.headers, pool_, 8,
                            sizeof(vln_header_line_t)), VLN_OK);

    u_char data[] = "HTXP whatever";
    u->buffer.start = u->buffer.pos = data;
    // The size less one leaves out the string's terminating null.
    u->buffer.last = u->buffer.end = data + sizeof(data) - 1;

    /* the first two bytes looked like a status line */
    u->buffer.last = data + 2;
    // "HT" could still become "HTTP/", so the reader has to wait for more.
    ASSERT_EQ(vln_http_proxy_process_status_line(r), VLN_AGAIN);
    u->buffer.last = u->buffer.end;
    ASSERT_EQ(vln_http_proxy_process_status_line(r), VLN_OK);

    EXPECT_EQ(r->http_version, (vln_uint_t) VLN_HTTP_VERSION_9);
    // Everything is body in such an answer, so pos has to go back over the two bytes already
    // examined.
    EXPECT_EQ(u->buffer.pos, data);
    // Without a header only the close marks the end of the body.
    EXPECT_TRUE(u->headers_in.connection_close);
    // There is no status line to take a code from, so 200 is recorded.
    EXPECT_EQ(state_.status, (vln_uint_t) 200);
    EXPECT_NE(log_.text().find("upstream sent no valid HTTP/1.0 header"),
              std::string::npos);
}

} // namespace


namespace {

TEST_F(Proxy, Variables)
{
    /* the variables are not hashed: they are reached through the
     * configuration that names them */
    conf("location / { proxy_pass http://127.0.0.1:8081/u/;"
         " proxy_set_header X-H \"$proxy_host|$proxy_port\";"
         " proxy_set_header X-F $proxy_add_x_forwarded_for;"
         " proxy_set_header X-L \"<$proxy_internal_body_length>\";"
         " proxy_set_header X-C \"<$proxy_internal_chunked>\"; }");

    vln_http_request_t *r = proxied("GET", "/");
    // "/" is replaced by "/u/". Without an X-Forwarded-For from the client the variable is the
    // client address alone, and without a body the length is empty, not zero.
    EXPECT_EQ(written(r),
              "GET /u/ HTTP/1.1\r\nX-H: 127.0.0.1:8081|8081\r\n"
              "X-F: 127.0.0.1\r\nX-L: <>\r\nX-C: <>\r\n"
              "Host: 127.0.0.1:8081\r\n\r\n");

    r = proxied("POST", "/",
                { {"X-Forwarded-For", "10.0.0.1"},
                  {"X-Forwarded-For", "10.0.0.2, 10.0.0.3"} });
    vln_header_line_t *h = (vln_header_line_t *) r->headers_in.headers.part.elts;
    // Headers of the same name are linked through next, which is done by hand here. Indexing h[1]
    // relies on both headers lying in the first part of the list.
    h[0].next = &h[1];
    r->headers_in.x_forwarded_for = &h[0];
    // A length of zero is still a length: it yields "<0>" and a "Content-Length: 0" line, unlike
    // the GET above.
    r->headers_in.content_length_n = 0;

    // The two client values and the address are joined with commas in X-F. The client's own
    // X-Forwarded-For lines still follow unchanged, since the configuration sets no header of that
    // name.
    EXPECT_EQ(written(r),
              "POST /u/ HTTP/1.1\r\nX-H: 127.0.0.1:8081|8081\r\n"
              "X-F: 10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1\r\n"
              "X-L: <0>\r\nX-C: <>\r\nHost: 127.0.0.1:8081\r\n"
              "Content-Length: 0\r\n"
              "X-Forwarded-For: 10.0.0.1\r\n"
              "X-Forwarded-For: 10.0.0.2, 10.0.0.3\r\n\r\n");
}

} // namespace
