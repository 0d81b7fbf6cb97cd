/*
 * The proxy's rewriting of Location, Refresh and Set-Cookie values, on
 * settings read by the
 * real parser (the test build's upstream module carries the same rows
 * under its own prefix).
 */
#include "http_request_util.h"

#include "vln_http_proxy_rewrite.h"

// Checks the rewriting functions directly, with settings taken from a parsed configuration and no
// upstream response involved. A test first loads its configuration with http() and then passes
// values to redirect() or cookie(), which make a request for a URI, find the settings of its
// location through settings() and call the rewriter on a header line built for that one call. Both
// turn a result into a string, so that a table row can expect either the new value or
// "<declined>". Configurations that must be refused are compared by their error message instead.
extern vln_module_t  vln_http_test_upstream_module;

namespace {

using httptest::HttpReq;

// Fixture that reaches the rewriting settings inside the test module's location configuration and
// wraps the rewriters for use in tables. A configuration must have been loaded before the helpers
// are called, since they depend on the request's location.
class ProxyRewrite : public HttpReq {
protected:
    /* The rewriting settings of the location r is in. */
    vln_http_proxy_rewrite_conf_t *settings(vln_http_request_t *r)
    {
        // The offset of the settings within the module's configuration is not known here, so it is
        // taken from the command row of a directive that fills them.
        vln_command_t *cmd = vln_http_test_upstream_module.commands;

        // An empty name ends the command table.
        while (cmd->name.len
               && std::string((char *) cmd->name.data, cmd->name.len)
                  != "test_upstream_redirect")
        {
            cmd++;
        }

        EXPECT_NE(cmd->name.len, 0u);

        // loc_conf belongs to the location the request is in, so the same row leads to different
        // settings for "/a/" and "/off/".
        return (vln_http_proxy_rewrite_conf_t *)
                   ((char *) r->loc_conf[vln_http_test_upstream_module
                                             .ctx_index]
                    + cmd->offset);
    }

    std::string str(const vln_str_t &s)
    {
        return std::string((char *) s.data, s.len);
    }

    /* value through the redirects of the location of uri, from prefix;
     * "<declined>" or "<error>" for those results. */
    std::string redirect(const std::string &uri, const std::string &value,
                         size_t prefix = 0,
                         const std::vector<std::pair<std::string,
                                                     std::string>> &hd = {})
    {
        // The extra headers are there for replacements that use variables such as $http_x_to.
        vln_http_request_t *r = request(uri, hd);
        vln_header_line_t   h = {};

        h.value = text(value);

        vln_int_t rc = vln_http_proxy_rewrite_location(r, settings(r), &h,
                                                       prefix);
        // A declined value must be left exactly as it was, which is checked here for every row
        // that expects it.
        if (rc == VLN_DECLINED) {
            EXPECT_EQ(str(h.value), value);
            return "<declined>";
        }

        return rc == VLN_OK ? str(h.value) : "<error>";
    }

    std::string cookie(const std::string &uri, const std::string &value,
                       const std::vector<std::pair<std::string,
                                                   std::string>> &hd = {})
    {
        // The query in uri matters too: $arg_f in a flags rule is read from it.
        vln_http_request_t *r = request(uri, hd);
        vln_header_line_t   h = {};

        h.value = text(value);

        vln_int_t rc = vln_http_proxy_rewrite_set_cookie(r, settings(r), &h);
        // As for redirects, declining means that not a byte has changed, irregular spacing
        // included.
        if (rc == VLN_DECLINED) {
            EXPECT_EQ(str(h.value), value);
            return "<declined>";
        }

        if (rc == VLN_OK) {
            /* the rebuilt value ends with a zero byte, as parsed ones do */
            EXPECT_EQ(h.value.data[h.value.len], '\0');
            return str(h.value);
        }

        return "<error>";
    }
};

struct rewrite_case {
    const char  *uri;
    const char  *value;
    size_t       prefix;
    const char  *want;
};

TEST_F(ProxyRewrite, RedirectsByPrefixRegexAndDefault)
{
    // "/a/" has a plain, a case-sensitive and a caseless rule, "/dflt/" has none and so gets the
    // default, "/v/" takes part of its replacement from a request header, and "/off/" turns
    // rewriting off.
    ASSERT_EQ(http("server {\n"
                   "  location /a/ { test_upstream 127.0.0.1:1;\n"
                   "    test_upstream_redirect http://b/x/ /a/;\n"
                   "    test_upstream_redirect ~^http://c(/.*)$ /c$1;\n"
                   "    test_upstream_redirect ~*^HTTP://D/ /d/; }\n"
                   "  location /dflt/ { test_upstream 127.0.0.1:1; }\n"
                   "  location /v/ { test_upstream 127.0.0.1:1;\n"
                   "    test_upstream_redirect http://b/ /$http_x_to/; }\n"
                   "  location /off/ { test_upstream 127.0.0.1:1;\n"
                   "    test_upstream_redirect off; }\n"
                   "}"), "");
    ASSERT_TRUE(ok());

    static const rewrite_case cases[] = {
        { "/a/", "http://b/x/page?q", 0, "/a/page?q" },
        { "/a/", "http://b/x", 0, "<declined>" },          /* shorter */
        { "/a/", "HTTP://B/x/", 0, "<declined>" },         /* byte-exact */
        { "/a/", "http://c/p/q", 0, "/c/p/q" },            /* captures */
        { "/a/", "HTTP://C/p", 0, "<declined>" },          /* "~" has case */
        { "/a/", "http://d/z", 0, "/d/" },                 /* "~*" has none:
                                                            * whole value */
        { "/a/", "http://e/", 0, "<declined>" },
        /* Refresh: only from the URL's offset */
        { "/a/", "5; url=http://b/x/r", 7, "5; url=/a/r" },
        { "/a/", "http://b/x/; url=/r", 12, "<declined>" },
        /* the default of a target without a URI part */
        { "/dflt/", "127.0.0.1:1/z", 0, "/z" },
        { "/dflt/", "127.0.0.2:1/z", 0, "<declined>" },
    };

    for (const rewrite_case &c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + c.value);
        EXPECT_EQ(redirect(c.uri, c.value, c.prefix), c.want);
    }

    /* a decoded value in the replacement cannot end the line */
    EXPECT_EQ(redirect("/v/", "http://b/k", 0,
                       { { "X-To", "a\r\nSet-Cookie: s=1\x7f" } }),
              "/a%0D%0ASet-Cookie: s=1%7F/k");

    vln_http_request_t *r = request("/off/");
    EXPECT_FALSE(vln_http_proxy_rewrite_has_redirects(settings(r)));
    EXPECT_FALSE(vln_http_proxy_rewrite_has_cookies(settings(r)));
    // No redirect directive is written in "/dflt/", yet it has one redirect, the default made from
    // its target.
    EXPECT_TRUE(vln_http_proxy_rewrite_has_redirects(
                    settings(request("/dflt/"))));
}

TEST_F(ProxyRewrite, RedirectsInheritOrGetTheDefault)
{
    // "/i/" inherits a list from the http level, and "/o/n/" inherits "off" from the location
    // around it although it has a target of its own.
    ASSERT_EQ(http("test_upstream_redirect http://up/ /top/;\n"
                   "server {\n"
                   "  location /i/ { test_upstream 127.0.0.1:1; }\n"
                   "  location /o/ { test_upstream_redirect off;\n"
                   "    location /o/n/ { test_upstream 127.0.0.1:1; } }\n"
                   "}"), "");
    ASSERT_TRUE(ok());

    /* an inherited list replaces the default */
    EXPECT_EQ(redirect("/i/", "http://up/q"), "/top/q");
    // The default would have turned this into "/q", so declining shows that it was not added
    // beside the inherited list.
    EXPECT_EQ(redirect("/i/", "127.0.0.1:1/q"), "<declined>");

    /* "off" is inherited too */
    EXPECT_FALSE(vln_http_proxy_rewrite_has_redirects(
                     settings(request("/o/n/"))));
}

struct conf_case {
    const char  *text;
    // A part of the expected error text, not the whole of it.
    const char  *message;
};

TEST_F(ProxyRewrite, SetterMessages)
{
    // The messages about "default" name proxy_redirect and proxy_pass literally, while the
    // duplicate ones use the name of the directive as configured. "default" is built from the
    // target, so the target has to come first and be free of variables. "off" clashes with another
    // rule in either order.
    static const conf_case cases[] = {
        { "location / { test_upstream_redirect default; "
          "test_upstream 127.0.0.1:1; }",
          "\"proxy_redirect default\" should be placed after the "
          "\"proxy_pass\" directive" },
        { "location / { test_upstream 127.0.0.1:$arg_p; "
          "test_upstream_redirect default; }",
          "\"proxy_redirect default\" cannot be used with \"proxy_pass\" "
          "directive with variables" },
        { "location / { test_upstream_redirect off; "
          "test_upstream_redirect / /; }",
          "\"test_upstream_redirect\" directive is duplicate" },
        { "location / { test_upstream_redirect / /; "
          "test_upstream_redirect off; }",
          "\"test_upstream_redirect\" directive is duplicate" },
        { "location / { test_upstream_redirect on; }",
          "invalid parameter \"on\"" },
        { "location / { test_upstream_cookie_domain on; }",
          "invalid parameter \"on\"" },
        { "location / { test_upstream_cookie_path /a /b; "
          "test_upstream_cookie_path off; }",
          "\"test_upstream_cookie_path\" directive is duplicate" },
        { "location / { test_upstream_cookie_flags off; "
          "test_upstream_cookie_flags c secure; }",
          "\"test_upstream_cookie_flags\" directive is duplicate" },
        { "location / { test_upstream_redirect ~( /; }",
          "missing closing parenthesis" },
    };

    for (const conf_case &c : cases) {
        SCOPED_TRACE(c.text);
        // Each row loads a configuration of its own, so it starts from a reset fixture.
        reset();
        std::string got = http(std::string("server { ") + c.text + " }");
        EXPECT_FALSE(ok());
        EXPECT_NE(got.find(c.message), std::string::npos) << got;
    }
}

// Input value and expected result, shared by the domain and path test and the flags test.
struct cookie_case {
    const char  *value;
    const char  *want;
};

TEST_F(ProxyRewrite, CookieDomainsAndPaths)
{
    // The doubled backslash is for C++; the configuration sees "\.", a literal dot.
    ASSERT_EQ(http("server { location / { test_upstream 127.0.0.1:1;\n"
                   "  test_upstream_cookie_domain .example.com .new.org;\n"
                   "  test_upstream_cookie_domain ~^(.+)\\.test$ $1.live;\n"
                   "  test_upstream_cookie_path /one/ /two/;\n"
                   "  test_upstream_cookie_path ~*^/R/(.*)$ /q/$1;\n"
                   "  test_upstream_cookie_path /v/ $http_x_p;\n"
                   "} }"), "");
    ASSERT_TRUE(ok());

    // Domains are compared whole and without case, and a leading dot is kept only if the cookie
    // had one: ".example.com" becomes ".new.org", "EXAMPLE.com" becomes "new.org", and
    // "sub.example.com" matches nothing. Plain paths match as prefixes, so "/one/x" becomes
    // "/two/x" while "/onex" lacks the second slash and is left alone.
    static const cookie_case cases[] = {
        { "a=b; Domain=.example.com; Path=/", "a=b; Domain=.new.org; Path=/" },
        { "a=b; domain=EXAMPLE.com", "a=b; domain=new.org" },
        { "a=b; Domain=sub.example.com", "<declined>" },
        { "a=b; Domain=shop.TEST", "a=b; Domain=shop.live" },
        /* irregular spacing is normalised once something changed ... */
        { "a = b ;Domain =  example.com ;  path=/one/x ;Secure",
          "a=b; Domain=new.org; path=/two/x; Secure" },
        /* ... and kept byte for byte otherwise */
        { "a = b ;Domain =  other.com ;  path=/x ;Secure", "<declined>" },
        { "a=b; Path=/r/deep", "a=b; Path=/q/deep" },
        { "a=b; Path=/onex", "<declined>" },
        /* a first attribute without "=" is no cookie to rewrite */
        { "flag; Domain=example.com; Path=/one/", "<declined>" },
        /* attributes without a value are not rewritten */
        { "a=b; Domain; Path", "<declined>" },
        { "a=; Path=/one/", "a=; Path=/two/" },
    };

    for (const cookie_case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(cookie("/", c.value), c.want);
    }

    // The line break from the request header is escaped, so "X-Bad: 1" stays inside the Path
    // attribute and does not become a header.
    EXPECT_EQ(cookie("/", "s=1; Path=/v/", { { "X-P", "/p\r\nX-Bad: 1" } }),
              "s=1; Path=/p%0D%0AX-Bad: 1");
}

TEST_F(ProxyRewrite, CookieFlags)
{
    // Cookie names are compared without case, by "c" as well as by "~^s". The "both" rule sets and
    // clears the same flag and takes a further word from the query.
    ASSERT_EQ(http("server { location / { test_upstream 127.0.0.1:1;\n"
                   "  test_upstream_cookie_flags c secure samesite=lax;\n"
                   "  test_upstream_cookie_flags ~^s httponly nosecure;\n"
                   "  test_upstream_cookie_flags x nosamesite;\n"
                   "  test_upstream_cookie_flags both secure nosecure "
                   "$arg_f;\n"
                   "  test_upstream_cookie_flags w bogus;\n"
                   "} }"), "");
    ASSERT_TRUE(ok());

    // An attribute that is present is changed or removed where it stands, and a missing one is
    // added at the end: "C=1; SameSite=None" gives "SameSite=Lax" in place and then "Secure". One
    // that already agrees keeps its spelling, as "samesite=LAX" does. "x=1" comes back unchanged
    // but not declined, because a rule applied to it.
    static const cookie_case cases[] = {
        { "c=1", "c=1; Secure; SameSite=Lax" },
        { "C=1; SameSite=None", "C=1; SameSite=Lax; Secure" },
        { "c=1;secure;  samesite=LAX", "c=1; secure; samesite=LAX" },
        { "c=1; SameSite", "c=1; SameSite=Lax; Secure" },
        { "s1=2; Secure; Path=/", "s1=2; Path=/; HttpOnly" },
        { "S=2; HTTPONLY", "S=2; HTTPONLY" },
        { "x=1; SameSite=Strict; Path=/", "x=1; Path=/" },
        { "x=1", "x=1" },
        { "other=1;  Secure", "<declined>" },
        { "both=1; secure", "both=1; secure" },     /* on wins over off */
        { "both=1", "both=1; Secure" },
        { "w=1;  Secure", "<declined>" },           /* no known word */
        { "c", "<declined>" },
    };

    for (const cookie_case &c : cases) {
        SCOPED_TRACE(c.value);
        // These requests have no query, so $arg_f is empty and adds no flag to the "both" rows.
        EXPECT_EQ(cookie("/", c.value), c.want);
    }

    /* a flag word from a variable */
    EXPECT_EQ(cookie("/?f=samesite=strict", "both=1"),
              "both=1; Secure; SameSite=Strict");
    // The rule has no word for SameSite here, so the cookie's own attribute stays in front and the
    // added flags follow it.
    EXPECT_EQ(cookie("/?f=HttpOnly", "both=1; SameSite=Lax"),
              "both=1; SameSite=Lax; Secure; HttpOnly");
}

} // namespace
