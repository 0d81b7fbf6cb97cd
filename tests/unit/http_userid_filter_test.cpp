/*
 * The user identification cookie: the words of new identifiers in both
 * layouts, the Set-Cookie text with its attributes, the mark's re-send
 * rule, cookies clients send (too short, invalid, on two lines), the
 * reset, the variables and the directive errors.
 */
#include "http_output_util.h"
#include "filters/vln_http_userid_filter.h"

#include <arpa/inet.h>
#include <unistd.h>

using httptest::HttpOut;


class UseridFilter : public HttpOut {
protected:
    void SetUp() override
    {
        HttpOut::SetUp();
        vln_pid = getpid();
        ASSERT_EQ(vln_http_userid_filter_module.init_process(cycle_), VLN_OK);
    }

    /* A request of the server text with the Cookie lines given. */
    bool start(const std::string &conf,
               const std::vector<std::string> &cookies = {})
    {
        if (!request(conf)) {
            return false;
        }

        r_->ctx = (void **) vln_pcalloc(pool_,
                                        sizeof(void *) * vln_http_max_module);

        vln_header_line_t **ll = &r_->headers_in.cookie;
        for (auto &c : cookies) {
            *ll = add("Cookie", c, false);
            ll = &(*ll)->next;
        }

        return true;
    }

    /* The Set-Cookie value sent, or "" without one. */
    std::string set_cookie()
    {
        EXPECT_EQ(vln_http_send_header(r_), VLN_OK);

        std::smatch  m;
        std::string  s = sent();
        if (!std::regex_search(s, m, std::regex("Set-Cookie: ([^\r]*)\r\n"))) {
            return "";
        }

        return m[1];
    }

    /* The four words of a cookie value's identifier, in memory order. */
    static std::vector<uint32_t> words(const std::string &cookie)
    {
        size_t       eq = cookie.find('=');
        std::string  b64 = cookie.substr(eq + 1, 22);
        uint32_t     w[4] = {};
        vln_str_t    src, dst;

        src.data = (u_char *) b64.data();
        src.len = b64.size();
        dst.data = (u_char *) w;
        EXPECT_EQ(vln_decode_base64(&dst, &src), VLN_OK);
        EXPECT_EQ(dst.len, 16u);

        return { w[0], w[1], w[2], w[3] };
    }

    std::string variable(const char *name)
    {
        vln_str_t   n;
        n.data = (u_char *) name;
        n.len = strlen(name);

        vln_http_variable_value_t *vv = vln_http_get_variable(r_, &n,
            vln_hash_key(n.data, n.len));
        if (vv == nullptr || vv->not_found) {
            return "<none>";
        }

        return std::string((char *) vv->data, vv->len);
    }

    /* Gives $uid_reset a value, as the rewrite module's set would: its
     * definition answers the value until the test ends. */
    void reset_to(const char *value)
    {
        auto *cmcf = (vln_http_core_main_conf_t *)
                         r_->main_conf[vln_http_core_module.ctx_index];
        auto *v = (vln_http_variable_t *) vln_hash_find(
                      &cmcf->variables_hash,
                      vln_hash_key((u_char *) "uid_reset", 9),
                      (u_char *) "uid_reset", 9);
        ASSERT_NE(v, nullptr);

        reset_value = value;
        v->get_handler = [](vln_http_request_t *, vln_http_variable_value_t *vv,
                            uintptr_t) -> vln_int_t {
            vv->len = strlen(reset_value);
            vv->data = (u_char *) reset_value;
            vv->valid = 1;
            vv->no_cacheable = 0;
            vv->not_found = 0;
            return VLN_OK;
        };
    }

    static inline const char  *reset_value;

    uint32_t start_value()
    {
        return words(issue("userid v1;"))[2];
    }

    std::string issue(const std::string &conf)
    {
        EXPECT_TRUE(start(conf));
        return set_cookie();
    }
};


TEST_F(UseridFilter, V1WordsInHostOrder)
{
    vln_time_sec_t  now = vln_time();
    std::string     one = issue("userid v1; userid_service 77;");
    std::string     two = issue("userid v1; userid_service 77;");

    ASSERT_EQ(one.substr(0, 4), "uid=");
    ASSERT_EQ(one.substr(26, 2), "==");

    auto a = words(one), b = words(two);

    EXPECT_EQ(a[0], 77u);
    EXPECT_LE(std::abs((long) a[1] - (long) now), 2);
    EXPECT_EQ(a[2] & 0xffff, (uint32_t) vln_pid & 0xffff);
    EXPECT_EQ(b[2], a[2]);
    /* counters of one process step by 0x100 */
    EXPECT_EQ(b[3] - a[3], 0x100u);
    EXPECT_EQ(a[3] & 0xff, 1u);

    /* without a service the first word is 0 */
    EXPECT_EQ(words(issue("userid v1;"))[0], 0u);
}


TEST_F(UseridFilter, OnWordsInNetworkOrder)
{
    std::string one = issue("userid on;");
    std::string two = issue("userid on;");

    auto a = words(one), b = words(two);

    /* the server's address, 127.0.0.1, as it is stored */
    EXPECT_EQ(a[0], htonl(0x7f000001));
    EXPECT_LE(std::abs((long) ntohl(a[1]) - (long) vln_time()), 2);
    EXPECT_EQ(ntohl(a[2]) & 0xffff, (uint32_t) vln_pid & 0xffff);
    EXPECT_GE(ntohl(a[3]), 0x03030302u);
    EXPECT_EQ(ntohl(b[3]) - ntohl(a[3]), 0x100u);

    EXPECT_EQ(words(issue("userid on; userid_service 258;"))[0], htonl(258));

    /* an IPv6 listener gives the last four bytes of its address */
    ASSERT_TRUE(start("userid on;"));
    local("2001:db8::a:b0c", 8080);
    EXPECT_EQ(words(set_cookie())[0], htonl(0x000a0b0c));
}


TEST_F(UseridFilter, CookieText)
{
    struct {
        const char  *conf;
        const char  *tail;    /* after the identifier */
    } cases[] = {
        { "userid v1;", "; path=/" },
        { "userid v1; userid_name visitor; userid_domain example.org;"
          " userid_path /app; userid_expires max;"
          " userid_flags httponly samesite=lax secure;",
          "; expires=Thu, 31-Dec-37 23:55:55 GMT; domain=example.org;"
          " path=/app; secure; httponly; samesite=lax" },
        { "userid v1; userid_domain none; userid_expires off;"
          " userid_flags samesite=none;",
          "; path=/; samesite=none" },
        { "userid v1; userid_flags samesite=strict;",
          "; path=/; samesite=strict" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.conf);
        std::string c = issue(t.conf);
        size_t eq = c.find('=');
        ASSERT_NE(eq, std::string::npos);
        EXPECT_EQ(c.substr(eq + 25), t.tail);
    }

    /* a relative expiry is a cookie date ahead by that time */
    std::string c = issue("userid v1; userid_expires 1d;");
    u_char      date[64];
    u_char     *end = vln_http_cookie_time(date, vln_time() + 86400);
    EXPECT_EQ(c.substr(c.find(';')),
              "; expires=" + std::string((char *) date, end - date)
              + "; path=/");

    /* P3P goes with the cookie */
    ASSERT_TRUE(start("userid v1; userid_p3p 'CP=\"NOI\"';"));
    set_cookie();
    EXPECT_NE(sent().find("\r\nP3P: CP=\"NOI\"\r\n"), std::string::npos);
}


TEST_F(UseridFilter, MarkAndClientCookies)
{
    std::string fresh = issue("userid v1;");
    std::string id = fresh.substr(4, 24);      /* "...==" */

    /* a new cookie carries the mark in its 23rd character */
    std::string marked = issue("userid v1; userid_mark x;");
    EXPECT_EQ(marked.substr(4 + 22, 2), "x=");

    struct {
        const char   *conf;
        std::string   cookie;
        std::string   want;   /* "" no Set-Cookie, "new", or a value */
    } cases[] = {
        /* a valid identifier is kept */
        { "userid v1;", "uid=" + id, "" },
        { "userid v1;", "uid=" + id.substr(0, 22), "" },
        /* with a mark: one that has it stays, one without gets it */
        { "userid v1; userid_mark x;", "uid=" + id.substr(0, 22) + "x=", "" },
        { "userid v1; userid_mark x;", "uid=" + id,
          "uid=" + id.substr(0, 22) + "x=; path=/" },
        /* cookies that count as none: a new identifier */
        { "userid v1;", "uid=" + id.substr(0, 21), "new" },
        { "userid v1;", "uid=" + std::string(4096, 'B') + "-", "" },
        { "userid v1;", "uid=" + id.substr(0, 10) + "-" + id.substr(11),
          "new" },
        { "userid v1;", "uid=" + id.substr(0, 10) + "=" + id.substr(11),
          "new" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.conf + (" " + t.cookie.substr(0, 40)));
        ASSERT_TRUE(start(t.conf, { "a=1; " + t.cookie + "; session=SECRET" }));
        std::string c = set_cookie();

        if (t.want == "new") {
            ASSERT_FALSE(c.empty());
            EXPECT_NE(words(c), words("uid=" + id));
        } else {
            EXPECT_EQ(c, t.want);
        }
    }

    /* the messages name the cookie's value only, never the other
     * cookies of the line */
    log_.clear();
    ASSERT_TRUE(start("userid v1;", { "a=1; uid=short; session=SECRET" }));
    set_cookie();
    EXPECT_EQ(log_.count("client sent too short userid cookie \"short\""), 1u)
        << log_.text();

    log_.clear();
    ASSERT_TRUE(start("userid v1;",
                      { "uid=" + id.substr(0, 5) + "-" + id.substr(6)
                        + "; session=SECRET" }));
    set_cookie();
    EXPECT_EQ(log_.count("client sent invalid userid cookie \"" + id.substr(0, 5)
                         + "-" + id.substr(6) + "\""), 1u) << log_.text();
    EXPECT_EQ(log_.text().find("SECRET"), std::string::npos);

    /* uid on the second of two Cookie lines is found */
    ASSERT_TRUE(start("userid v1;", { "a=1", "uid=" + id }));
    EXPECT_EQ(set_cookie(), "");
    EXPECT_NE(variable("uid_got"), "<none>");
}


TEST_F(UseridFilter, ResetAndVariables)
{
    std::string id = issue("userid v1;").substr(4, 24);
    auto        old = words("uid=" + id);
    char        got[64];

    snprintf(got, sizeof(got), "uid=%08X%08X%08X%08X",
             old[0], old[1], old[2], old[3]);

    struct {
        const char  *reset;
        bool         replaced;
        bool         logged;
    } cases[] = {
        { "0", false, false },
        { "1", true, false },
        { "log", true, true },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.reset);
        log_.clear();
        ASSERT_TRUE(start("userid v1;", { "uid=" + id }));
        reset_to(t.reset);

        std::string c = set_cookie();
        EXPECT_EQ(!c.empty(), t.replaced);
        if (t.replaced) {
            EXPECT_NE(words(c), old);
        }
        EXPECT_EQ(log_.count(std::string("userid cookie \"") + got
                             + "\" was reset"), t.logged ? 1u : 0u)
            << log_.text();
    }

    /* log: read only; the identifier is known, none is issued */
    ASSERT_TRUE(start("userid log;", { "uid=" + id }));
    EXPECT_EQ(variable("uid_got"), got);
    EXPECT_EQ(variable("uid_set"), "<none>");
    EXPECT_EQ(set_cookie(), "");

    ASSERT_TRUE(start("userid off;", { "uid=" + id }));
    EXPECT_EQ(variable("uid_got"), "<none>");

    /* $uid_set is the identifier the response will carry */
    ASSERT_TRUE(start("userid v1;"));
    std::string set = variable("uid_set");
    std::string c = set_cookie();
    auto w = words(c);
    snprintf(got, sizeof(got), "uid=%08X%08X%08X%08X", w[0], w[1], w[2], w[3]);
    EXPECT_EQ(set, got);
}


TEST_F(UseridFilter, DirectiveErrors)
{
    struct {
        const char  *conf;
        const char  *message;
    } cases[] = {
        { "userid_mark ab;", "value must be \"off\" or a single letter, "
                             "digit or \"=\"" },
        { "userid_mark -;", "value must be \"off\"" },
        { "userid_mark x; userid_mark y;", "is duplicate" },
        { "userid_expires soon;", "invalid value" },
        { "userid_expires max; userid_expires off;", "is duplicate" },
        { "userid maybe;", "invalid value" },
        { "userid_flags secure nosuch;", "invalid value" },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.conf);
        reset();
        http(std::string("server {\nlisten 127.0.0.1:8080;\n") + t.conf
             + "\n}\n");
        EXPECT_FALSE(ok());
        EXPECT_NE(messages().find(t.message), std::string::npos)
            << messages();
    }
}
