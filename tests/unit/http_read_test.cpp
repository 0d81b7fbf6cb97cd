/*
 * The host check, the browser classes of "User-Agent" and the layout of
 * the phase engine.
 */
#include "vln_http.h"
#include "log_capture_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the host table: the bytes as sent, the expected result and, for an accepted host,
// what is left in the string and the port.
struct HostCase {
    const char  *in;
    vln_int_t    rc;
    const char  *host;    /* what remains */
    // 0 when the host names no port, which includes a bare colon as in "a:".
    in_port_t    port;
};

TEST(HttpValidateHost, Table)
{
    // The accepted rows show the changes made to a host: letters are lowered, one trailing dot is
    // dropped and the port is cut off, while brackets stay around an IPv6 address. The declined
    // rows cover ports above 65535 or with other characters, empty names and labels, misplaced
    // brackets, and bytes that are not allowed, such as the slash, space, DEL and non-ASCII ones.
    static const HostCase  cases[] = {
        { "example.com", VLN_OK, "example.com", 0 },
        { "Example.COM.", VLN_OK, "example.com", 0 },
        { "a.b:8080", VLN_OK, "a.b", 8080 },
        { "a:65535", VLN_OK, "a", 65535 },
        { "a:", VLN_OK, "a", 0 },
        { "[::1]", VLN_OK, "[::1]", 0 },
        { "[::1]:80", VLN_OK, "[::1]", 80 },
        { "[FE80::1]:1", VLN_OK, "[fe80::1]", 1 },
        { "x_y-z~!$%&'()*+,;=", VLN_OK, "x_y-z~!$%&'()*+,;=", 0 },
        { "a:65536", VLN_DECLINED, nullptr, 0 },
        { "a:8x", VLN_DECLINED, nullptr, 0 },
        { "a..b", VLN_DECLINED, nullptr, 0 },
        { "..", VLN_DECLINED, nullptr, 0 },
        { ".", VLN_DECLINED, nullptr, 0 },
        { "", VLN_DECLINED, nullptr, 0 },
        { ":80", VLN_DECLINED, nullptr, 0 },
        { "[::1", VLN_DECLINED, nullptr, 0 },
        { "[::1]x", VLN_DECLINED, nullptr, 0 },
        { "[::1].", VLN_DECLINED, nullptr, 0 },
        { "a[b]", VLN_DECLINED, nullptr, 0 },
        { "a]", VLN_DECLINED, nullptr, 0 },
        { "[a%b]", VLN_DECLINED, nullptr, 0 },
        { "a/b", VLN_DECLINED, nullptr, 0 },
        { "a b", VLN_DECLINED, nullptr, 0 },
        { "a@b", VLN_DECLINED, nullptr, 0 },
        { "a\\b", VLN_DECLINED, nullptr, 0 },
        { "a?", VLN_DECLINED, nullptr, 0 },
        { "a\x7f", VLN_DECLINED, nullptr, 0 },
        { "\xc3\xa9", VLN_DECLINED, nullptr, 0 },
    };

    vln_test::Log  log;
    // The validator takes a pool because a host with upper-case letters is lowered in a copy.
    vln_pool_t *pool = vln_create_pool(4096, log.get());
    ASSERT_NE(pool, nullptr);

    for (const HostCase &t : cases) {
        // host points into this string, so the results must be compared before the iteration ends.
        std::string  in = t.in;
        vln_str_t    host;
        // No row expects 7, so an accepted host without a port passes only if the validator itself
        // writes 0.
        in_port_t    port = 7;

        host.len = in.size();
        host.data = (u_char *) in.data();

        vln_int_t rc = vln_http_validate_host(&host, &port, pool, 0);

        ASSERT_EQ(rc, t.rc) << t.in;

        // Declined rows have a null host, which must not be compared with a string.
        if (rc == VLN_OK) {
            EXPECT_EQ(std::string((char *) host.data, host.len), t.host)
                << t.in;
            EXPECT_EQ(port, t.port) << t.in;
        }
    }

    vln_destroy_pool(pool);
}


// Checks when host.data moves. A host that needs no lowering stays in place unless the last
// argument asks for a copy, and upper-case letters force a copy even without it.
TEST(HttpValidateHost, CopiesOnlyWhenAskedOrLowering)
{
    vln_test::Log  log;
    vln_pool_t *pool = vln_create_pool(4096, log.get());
    u_char      lower[] = "a.b";
    u_char      upper[] = "A.b";
    vln_str_t   host;

    host.len = 3;
    host.data = lower;
    // The port pointer may be null when the caller does not need the port.
    ASSERT_EQ(vln_http_validate_host(&host, nullptr, pool, 0), VLN_OK);
    EXPECT_EQ(host.data, lower);

    ASSERT_EQ(vln_http_validate_host(&host, nullptr, pool, 1), VLN_OK);
    // The text is the same, so only the address can show that a copy was made.
    EXPECT_NE(host.data, lower);
    EXPECT_EQ(std::string((char *) host.data, host.len), "a.b");

    // After the previous call host points to the copy, so both fields are set again.
    host.len = 3;
    host.data = upper;
    ASSERT_EQ(vln_http_validate_host(&host, nullptr, pool, 0), VLN_OK);
    EXPECT_NE(host.data, upper);
    EXPECT_EQ(std::string((char *) host.data, host.len), "a.b");
    EXPECT_EQ(upper[0], 'A');   /* the header's bytes stay as sent */

    vln_destroy_pool(pool);
}


// Many browsers name others in their header, so the rows fix which name wins: Opera over MSIE, and
// Chrome over the Gecko and Safari words it also sends. MSIE 4 to 6 get msie6 as well, unless
// "SV1" is present. Safari without the Mac OS X part gets no class.
TEST(HttpUserAgent, Classes)
{
    static const struct {
        const char  *ua;
        // The names are separated by spaces and follow the order of the bits table below, so
        // "msie6 msie" would not match.
        const char  *classes;
    } cases[] = {
        { "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)", "msie" },
        { "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)",
          "msie msie6" },
        { "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)", "msie msie6" },
        { "Mozilla/4.0 (compatible; MSIE 4.01; Windows 95)", "msie msie6" },
        { "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)", "msie" },
        { "Mozilla/4.0 (compatible; MSIE 8.0; Opera 9.0)", "opera" },
        { "Opera/9.80 (Windows NT 6.1)", "opera" },
        { "xx MSIE 6", "" },                    /* too short for a version */
        { "Mozilla/5.0 (X11; rv:109.0) Gecko/20100101 Firefox/115.0",
          "gecko" },
        { "Mozilla/5.0 (X11) AppleWebKit/537.36 (KHTML, like Gecko) "
          "Chrome/120.0 Safari/537.36", "chrome" },
        { "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605 "
          "(KHTML, like Gecko) Version/17.2 Safari/605.1.15", "safari" },
        { "Mozilla/5.0 (X11) Safari/605.1.15", "" },
        { "Mozilla/5.0 (compatible; Konqueror/4.0)", "konqueror" },
        { "curl/8.5.0", "" },
    };

    for (auto &t : cases) {
        // Zeroed for each row, so a bit set by the previous agent cannot remain.
        vln_http_headers_in_t  hin = {};
        std::string            v = t.ua;
        vln_str_t              ua = { v.size(), (u_char *) v.data() };

        vln_http_user_agent_classes(&hin, &ua);

        std::string got;
        // The bits are copied into this table, so it has to be built after the call that sets
        // them.
        const struct { unsigned bit; const char *name; } bits[] = {
            { hin.msie, "msie" }, { hin.msie6, "msie6" },
            { hin.opera, "opera" }, { hin.gecko, "gecko" },
            { hin.chrome, "chrome" }, { hin.safari, "safari" },
            { hin.konqueror, "konqueror" },
        };
        for (auto &b : bits) {
            if (b.bit) {
                // A space goes before every name but the first.
                got += got.empty() ? b.name : std::string(" ") + b.name;
            }
        }

        EXPECT_EQ(got, t.classes) << t.ua;
    }
}


/* Handlers only told apart by their addresses. */
vln_int_t h0(vln_http_request_t *) { return VLN_DECLINED; }
vln_int_t h1(vln_http_request_t *) { return VLN_DECLINED; }
vln_int_t h2(vln_http_request_t *) { return VLN_DECLINED; }
vln_int_t h3(vln_http_request_t *) { return VLN_DECLINED; }

// One entry of the built phase engine in a form that can be compared and printed. The checker is
// held by name so that a failed comparison can be read.
struct Entry {
    const char          *checker;
    vln_http_handler_t   handler;
    // An index into the engine's array, not a distance from this entry.
    vln_uint_t           next;

    bool operator==(const Entry &o) const
    {
        // The names are compared as strings; comparing the two pointers would test addresses
        // instead of text.
        return std::string(checker) == o.checker && handler == o.handler
               && next == o.next;
    }
};

// googletest uses this operator to print entries when two layouts differ.
std::ostream &
operator<<(std::ostream &os, const Entry &e)
{
    // Without the cast a function pointer would turn into a bool and print as 1 for each handler.
    return os << "{" << e.checker << ", " << (void *) e.handler << ", "
              << e.next << "}";
}

// Compares the pointer with each known checker in turn. An unknown one gives "?", which no
// expected layout contains, so it fails the comparison.
const char *
checker_name(vln_http_phase_handler_pt c)
{
    if (c == vln_http_core_generic_phase) return "generic";
    if (c == vln_http_core_rewrite_phase) return "rewrite";
    if (c == vln_http_core_find_config_phase) return "find_config";
    if (c == vln_http_core_post_rewrite_phase) return "post_rewrite";
    if (c == vln_http_core_access_phase) return "access";
    if (c == vln_http_core_post_access_phase) return "post_access";
    if (c == vln_http_core_content_phase) return "content";
    return "?";
}

// Builds a phase engine from handlers pushed by the test. push() fills the lists of cmcf_, and
// layout() then runs the builder and reads the flat array back. All pushes must come before
// layout().
class PhaseLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool_ = vln_create_pool(16384, log_.get());
        cf_ = {};
        cf_.pool = pool_;
        cf_.log = log_.get();
        cmcf_ = {};
        // Both indexes start as unset (-1), so the values seen after the build were written by the
        // builder.
        cmcf_.phase_engine.server_rewrite_index = (vln_uint_t) -1;
        cmcf_.phase_engine.location_rewrite_index = (vln_uint_t) -1;

        // Each phase needs a ready array, even one that gets no handler, since push() may pick any
        // of them.
        for (auto &ph : cmcf_.phases) {
            ASSERT_EQ(vln_array_init(&ph.handlers, pool_, 1,
                                     sizeof(vln_http_handler_t)), VLN_OK);
        }
    }

    // Runs before the members are destroyed, so the log given to the pool still exists at this
    // point.
    void TearDown() override { vln_destroy_pool(pool_); }

    void push(vln_uint_t phase, vln_http_handler_t h)
    {
        // The array returns a free slot and the handler is stored there, so the list keeps the
        // order of the pushes.
        auto *p = (vln_http_handler_t *)
                      vln_array_push(&cmcf_.phases[phase].handlers);
        ASSERT_NE(p, nullptr);
        *p = h;
    }

    std::vector<Entry> layout()
    {
        std::vector<Entry> out;

        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return one.
        EXPECT_EQ(vln_http_init_phase_handlers(&cf_, &cmcf_), VLN_OK);

        // The walk stops at the first entry with a null checker, so the builder has to leave one
        // after the last real entry.
        for (auto *ph = cmcf_.phase_engine.handlers; ph->checker; ph++) {
            out.push_back({ checker_name(ph->checker), ph->handler,
                            ph->next });
        }

        return out;
    }

    vln_test::Log              log_;
    vln_pool_t                *pool_;
    vln_conf_t                 cf_;
    vln_http_core_main_conf_t  cmcf_;
};

TEST_F(PhaseLayout, WithoutHandlersTheContentEntryStillEndsTheRequest)
{
    // Two entries are made without any handler. The content entry's next is 2, one past the end.
    // The location index is 1, the entry right after find_config, though no rewrite handler
    // exists.
    std::vector<Entry> want = {
        { "find_config", nullptr, 0 },
        { "content", nullptr, 2 },
    };

    EXPECT_EQ(layout(), want);
    EXPECT_EQ(cmcf_.phase_engine.server_rewrite_index, 0u);
    EXPECT_EQ(cmcf_.phase_engine.location_rewrite_index, 1u);
}

TEST_F(PhaseLayout, EveryPhaseLaterPushedFirst)
{
    // h0 is pushed before h1 but is expected after it: inside a phase the handlers run in reverse
    // order of their pushing.
    push(VLN_HTTP_POST_READ_PHASE, h0);
    push(VLN_HTTP_POST_READ_PHASE, h1);
    push(VLN_HTTP_SERVER_REWRITE_PHASE, h2);
    push(VLN_HTTP_REWRITE_PHASE, h3);
    push(VLN_HTTP_PREACCESS_PHASE, h0);
    push(VLN_HTTP_ACCESS_PHASE, h1);
    push(VLN_HTTP_ACCESS_PHASE, h2);
    push(VLN_HTTP_PRECONTENT_PHASE, h3);
    push(VLN_HTTP_CONTENT_PHASE, h0);
    push(VLN_HTTP_CONTENT_PHASE, h1);
    // Pushed to show that log handlers stay out of the engine: h2 appears below only for server
    // rewrite and access.
    push(VLN_HTTP_LOG_PHASE, h2);

    // In most entries next is the first index of the following phase: both post-read entries give
    // 2, where server rewrite starts. The access entries at 7 and 8 give 10 and so pass over
    // post_access at 9. post_rewrite points back to 3 for a new location lookup. The 13 entries
    // end at index 12, so content gives 13.
    std::vector<Entry> want = {
        { "generic", h1, 2 },           /* 0: post-read */
        { "generic", h0, 2 },
        { "rewrite", h2, 3 },           /* 2: server rewrite */
        { "find_config", nullptr, 0 },  /* 3 */
        { "rewrite", h3, 5 },           /* 4: rewrite */
        { "post_rewrite", nullptr, 3 }, /* 5: back to find config */
        { "generic", h0, 7 },           /* 6: pre-access */
        { "access", h2, 10 },           /* 7: access, past post access */
        { "access", h1, 10 },
        { "post_access", nullptr, 10 }, /* 9 */
        { "generic", h3, 11 },          /* 10: pre-content */
        { "content", h1, 13 },          /* 11: content */
        { "content", h0, 13 },
    };

    EXPECT_EQ(layout(), want);
    EXPECT_EQ(cmcf_.phase_engine.server_rewrite_index, 2u);
    EXPECT_EQ(cmcf_.phase_engine.location_rewrite_index, 4u);
}

TEST_F(PhaseLayout, NoRewriteOrAccessEntriesWithoutTheirHandlers)
{
    push(VLN_HTTP_SERVER_REWRITE_PHASE, h0);
    push(VLN_HTTP_PREACCESS_PHASE, h1);

    // With no location rewrite handler there is no post_rewrite entry, and with no access handler
    // no post_access entry, so pre-access directly follows find_config.
    std::vector<Entry> want = {
        { "rewrite", h0, 1 },
        { "find_config", nullptr, 0 },
        { "generic", h1, 3 },
        { "content", nullptr, 4 },
    };

    EXPECT_EQ(layout(), want);
}

TEST(HttpKnownHeaders, EveryRowHasAHandler)
{
    size_t n = 0;

    // The table has no stored size; a row with an empty name ends it.
    for (vln_http_header_t *h = vln_http_headers_in; h->name.len; h++) {
        EXPECT_NE(h->handler, nullptr) << (char *) h->name.data;
        n++;
    }

    // Adding or removing a known header means changing this number as well.
    EXPECT_EQ(n, 30u);
}

}  // namespace


namespace {

/* A request with just what the checkers read, for the results that go
 * on to another entry (those that finalise are driven end to end). */
class Checkers : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* the core module is the first HTTP module wherever a block was
         * read; a test run alone has numbered none */
        vln_http_core_module.ctx_index = 0;

        pool_ = vln_create_pool(16384, log_.get());
        conn_ = {};
        conn_.log = log_.get();

        // A zeroed location configuration, reached through the slot of the core module as in a
        // real request. Tests set only the fields they need.
        clcf_ = {};
        loc_[vln_http_core_module.ctx_index] = &clcf_;
        cscf_ = {};
        // The location array here is a different one from loc_, so a test can see when a checker
        // moves the request back to the server's level.
        ctx_ = { nullptr, srv_, server_loc_ };
        cscf_.ctx = &ctx_;
        srv_[vln_http_core_module.ctx_index] = &cscf_;

        r_ = {};
        r_.pool = pool_;
        r_.connection = &conn_;
        // A request that is its own main is a main request; the access checker treats others as
        // subrequests.
        r_.main = &r_;
        r_.loc_conf = loc_;
        r_.srv_conf = srv_;
        ASSERT_EQ(vln_list_init(&r_.headers_out.headers, pool_, 4,
                                sizeof(vln_header_line_t)), VLN_OK);
    }

    void TearDown() override { vln_destroy_pool(pool_); }

    void add_header(const char *name)
    {
        auto *h = (vln_header_line_t *) vln_list_push(&r_.headers_out.headers);
        *h = {};
        // A non-zero hash marks the header as live; a header is hidden by clearing it, not by
        // removing the entry.
        h->hash = 1;
        h->name.len = strlen(name);
        // The name is not copied, so the caller's string must outlive the request. The tests pass
        // literals.
        h->name.data = (u_char *) name;
    }

    vln_uint_t live(const char *name)
    {
        vln_uint_t n = 0;
        // Only the first part of the list is read. It has room for 4 headers and the tests add 2,
        // so nothing is missed.
        auto *h = (vln_header_line_t *) r_.headers_out.headers.part.elts;
        for (vln_uint_t i = 0; i < r_.headers_out.headers.part.nelts; i++) {
            // The whole condition is 0 or 1, so adding it counts the headers that match and are
            // not hidden.
            n += h[i].hash && h[i].name.len == strlen(name)
                 && memcmp(h[i].name.data, name, h[i].name.len) == 0;
        }
        return n;
    }

    // Static because a handler is a plain function pointer and cannot reach the fixture object. A
    // test sets this before each checker call.
    static vln_int_t result_;
    static vln_int_t handler(vln_http_request_t *) { return result_; }

    vln_test::Log              log_;
    vln_pool_t                *pool_;
    vln_connection_t           conn_;
    vln_http_core_loc_conf_t   clcf_;
    vln_http_core_srv_conf_t   cscf_;
    vln_http_conf_ctx_t        ctx_;
    void                      *loc_[128] = {};
    void                      *srv_[128] = {};
    void                      *server_loc_[128] = {};
    vln_http_request_t         r_;
};

vln_int_t Checkers::result_;

TEST_F(Checkers, GenericAndRewriteResultsThatGoOn)
{
    // The checker is null since the tests call the checkers directly. next is 7, far enough from 3
    // + 1 to tell a jump to the next phase from a step to the next handler.
    vln_http_phase_handler_t  ph = { nullptr, handler, 7 };

    static const struct {
        bool       rewrite;
        vln_int_t  result;
        // VLN_AGAIN from a checker means that the engine goes on with the entry now in
        // phase_handler; VLN_OK means that it stops for now.
        vln_int_t  rc;
        vln_int_t  at;
    } cases[] = {
        { false, VLN_OK, VLN_AGAIN, 7 },          /* the next phase */
        { false, VLN_DECLINED, VLN_AGAIN, 4 },    /* the next handler */
        { false, VLN_AGAIN, VLN_OK, 3 },          /* stops, stays */
        { false, VLN_DONE, VLN_OK, 3 },
        { true, VLN_DECLINED, VLN_AGAIN, 4 },
        { true, VLN_DONE, VLN_OK, 3 },
    };

    for (auto &t : cases) {
        // Set back for each row, since a checker that goes on moves it.
        r_.phase_handler = 3;
        result_ = t.result;
        vln_int_t rc = t.rewrite ? vln_http_core_rewrite_phase(&r_, &ph)
                                 : vln_http_core_generic_phase(&r_, &ph);
        EXPECT_EQ(rc, t.rc) << t.result;
        EXPECT_EQ(r_.phase_handler, t.at) << t.result;
    }
}

TEST_F(Checkers, SatisfyAnyKeepsTheFirstChallengeAndHidesItOnSuccess)
{
    vln_http_phase_handler_t  ph = { nullptr, handler, 9 };

    clcf_.satisfy = VLN_HTTP_SATISFY_ANY;
    add_header("WWW-Authenticate");
    add_header("X-Other");

    // The steps build on each other: access_code is carried from one to the next, so their order
    // matters. A 403 is replaced by a later 401, but not the other way round.
    static const struct {
        vln_int_t   result;
        vln_uint_t  code;     /* access_code after it */
        vln_int_t   at;
    } steps[] = {
        { VLN_HTTP_FORBIDDEN, 403, 4 },
        { VLN_HTTP_UNAUTHORIZED, 401, 4 },
        { VLN_HTTP_FORBIDDEN, 401, 4 },     /* a challenge is kept */
        { VLN_DECLINED, 401, 4 },
        { VLN_OK, 0, 9 },                   /* past the post-access entry */
    };

    for (auto &t : steps) {
        // Only the position is set back; access_code is left as the previous step made it.
        r_.phase_handler = 3;
        result_ = t.result;
        EXPECT_EQ(vln_http_core_access_phase(&r_, &ph), VLN_AGAIN);
        EXPECT_EQ(r_.access_code, t.code) << t.result;
        EXPECT_EQ(r_.phase_handler, t.at) << t.result;
    }

    // The final VLN_OK lets the request in, so the challenge collected before must not be sent.
    // Headers with other names are left alone.
    EXPECT_EQ(live("WWW-Authenticate"), 0u);
    EXPECT_EQ(live("X-Other"), 1u);
}

TEST_F(Checkers, SatisfyAllAllowsOnlyWhenEveryHandlerDoes)
{
    vln_http_phase_handler_t  ph = { nullptr, handler, 9 };

    // satisfy keeps its zero value here and so is not the "any" mode.
    r_.phase_handler = 3;
    result_ = VLN_OK;
    EXPECT_EQ(vln_http_core_access_phase(&r_, &ph), VLN_AGAIN);
    // One approval moves only to the next handler, 3 + 1, and not to 9, since the others must
    // still agree.
    EXPECT_EQ(r_.phase_handler, 4);

    /* a subrequest skips the phase without running the handler */
    vln_http_request_t  sr = r_;
    sr.main = &r_;
    sr.phase_handler = 3;
    // A refusal is prepared, so the jump to 9 shows that the handler was not asked.
    result_ = VLN_HTTP_FORBIDDEN;
    EXPECT_EQ(vln_http_core_access_phase(&sr, &ph), VLN_AGAIN);
    EXPECT_EQ(sr.phase_handler, 9);
}

TEST_F(Checkers, PostAccessWithoutACodeAndPostRewrite)
{
    vln_http_phase_handler_t  ph = { nullptr, nullptr, 2 };

    // access_code is still 0, which means that nothing was refused, so the checker steps from 5 to
    // 6.
    r_.phase_handler = 5;
    EXPECT_EQ(vln_http_core_post_access_phase(&r_, &ph), VLN_AGAIN);
    EXPECT_EQ(r_.phase_handler, 6);

    /* no URI change: on to the next entry */
    r_.uri_changes = 11;
    r_.phase_handler = 5;
    EXPECT_EQ(vln_http_core_post_rewrite_phase(&r_, &ph), VLN_AGAIN);
    EXPECT_EQ(r_.phase_handler, 6);
    // The count is of changes still allowed, and it is not spent when the URI stayed the same.
    EXPECT_EQ(r_.uri_changes, 11u);

    /* a change: back to the location lookup from the server's level */
    r_.uri_changed = 1;
    EXPECT_EQ(vln_http_core_post_rewrite_phase(&r_, &ph), VLN_AGAIN);
    // The jump goes to the entry's next, 2, where a real engine holds find_config.
    EXPECT_EQ(r_.phase_handler, 2);
    // One of the 11 allowed changes is used, which is what bounds a rewrite loop.
    EXPECT_EQ(r_.uri_changes, 10u);
    // The old location's settings no longer apply, so the request takes the server's own array
    // again, found through cscf_.ctx.
    EXPECT_EQ(r_.loc_conf, server_loc_);
}

}  // namespace
