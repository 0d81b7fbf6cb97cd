/*
 * Locations read by the real parser: kinds and nesting rules with their
 * messages, ordering into the static tree, the named and expression
 * lists, and the lookup of a path.
 */
#include "http_conf_util.h"

namespace {

using httptest::HttpConf;


// Feeds nginx-style configuration text through the parser and checks the location structures it
// builds. http() returns an empty string when a text is accepted and the logged message otherwise,
// so a test first parses, then asks find() which location of a server takes a path, or reads the
// configuration structs directly. The last test goes one step further and applies a found location
// to a hand-made request. All tests share the fixture's single configuration, so a second parse
// within one test has to come after reset().
TEST_F(HttpConf, LocationLookup)
{
    ASSERT_EQ(http("server {\n"
                   "  location / { }\n"
                   "  location = /a { }\n"
                   "  location /a { }\n"
                   "  location /a/b { }\n"
                   "  location ^~ /static/ { }\n"
                   "  location ~ \\.css$ { }\n"
                   "  location /img/ { test_auto_redirect; }\n"
                   "  location =/exact/ { test_auto_redirect; }\n"
                   "  location /exact/ { }\n"
                   "  location /n { location ~ \\.php$ { } location /n/x { } }\n"
                   "  location ~* ^/N/.*\\.PHP$ { }\n"
                   "  location /Mixed { }\n"
                   "  location @fallback { }\n"
                   "}"), "");

    // The longest prefix wins by characters, not by segments, so /ab falls to /a. An exact
    // location takes only its own name: /a gives "= /a", but /a/ gives the prefix /a. Matching
    // ignores case, even for "~". A "^~" prefix stops the regex search, so /static/a.css never
    // reaches \.css$. /n/t.php fits both PHP expressions, and the one nested in the found prefix
    // is tried first; /n/x.css fits no nested one and goes on to the server's list.
    static const struct { const char *path, *want; } cases[] = {
        { "/a", "= /a" },
        { "/a/", "/a" },
        { "/ab", "/a" },
        { "/a/b/c", "/a/b" },
        { "/A/B", "/a/b" },
        { "/", "/" },
        { "/zzz", "/" },
        { "/static/a.css", "^~ /static/" },
        { "/x/a.css", "~ \\.css$" },
        { "/X/A.CSS", "~ \\.css$" },
        { "/img", "/img/ redirect" },
        { "/img/", "/img/" },
        { "/im", "/" },
        { "/exact", "= /exact/ redirect" },
        { "/exact/", "= /exact/" },
        { "/exact/1", "/exact/" },
        { "/n/t.php", "~ \\.php$" },
        { "/n/x", "/n/x" },
        { "/n/x.css", "~ \\.css$" },
        { "/mixed/1", "/Mixed" },
        { "@fallback", "none" },
        { "", "none" },
        { "relative", "none" },
    };

    for (auto &t : cases) {
        EXPECT_EQ(find(0, t.path), t.want) << t.path;
    }

    // The list ends with a NULL entry, which readers use instead of a count. Named locations live
    // here only, which is why a lookup of "@fallback" as a path gives "none" above.
    vln_http_core_loc_conf_t **named = server(0)->named_locations;
    ASSERT_NE(named, nullptr);
    ASSERT_NE(named[0], nullptr);
    EXPECT_EQ(std::string((char *) named[0]->name.data), "@fallback");
    EXPECT_EQ(named[1], nullptr);

    // Expressions keep the order of the configuration, because the first match wins. The \.php$
    // one nested in /n belongs to that location's own list, so the server's list ends after two
    // entries.
    vln_http_core_loc_conf_t **re = server_loc(0)->regex_locations;
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(std::string((char *) re[0]->name.data, re[0]->name.len),
              "\\.css$");
    EXPECT_EQ(std::string((char *) re[1]->name.data, re[1]->name.len),
              "^/N/.*\\.PHP$");
    EXPECT_EQ(re[2], nullptr);
}

TEST_F(HttpConf, NamedLocationsAreSortedByName)
{
    // Written as b, a, c to make the sort visible; /x is a prefix location and must not show up in
    // the named list.
    ASSERT_EQ(http("server { location @b { } location @a { } location @c { }"
                   " location /x { } }"), "");
    vln_http_core_loc_conf_t **named = server(0)->named_locations;
    std::string order;
    for (; *named; named++) {
        order += std::string((char *) (*named)->name.data) + " ";
    }
    EXPECT_EQ(order, "@a @b @c ");
}

// The limit_except block becomes an unnamed location of its own, hung on the enclosing one and
// carrying that one's name. The method mask on the enclosing location decides which requests move
// into the block.
TEST_F(HttpConf, LimitExceptApplies)
{
    ASSERT_EQ(http("server { location /l { limit_except GET post { } } }"),
              "");

    vln_http_core_loc_conf_t *l;
    find(0, "/l", &l);
    ASSERT_NE(l->limit_except_loc_conf, nullptr);

    vln_http_core_loc_conf_t *lmt = core_loc(l->limit_except_loc_conf);
    EXPECT_EQ(lmt->lmt_excpt, 1u);
    EXPECT_EQ(lmt->noname, 1u);
    EXPECT_EQ(std::string((char *) lmt->name.data, lmt->name.len), "/l");

    // The mask holds the methods the block applies to, which is the inverse of the list in the
    // directive. Naming GET exempts HEAD as well, "post" counts in lower case, and a method the
    // server does not know still falls into the block.
    static const struct { uint32_t method; bool in_block; } cases[] = {
        { VLN_HTTP_GET, false }, { VLN_HTTP_HEAD, false },
        { VLN_HTTP_POST, false }, { VLN_HTTP_PUT, true },
        { VLN_HTTP_DELETE, true }, { VLN_HTTP_TRACE, true },
        { VLN_HTTP_CONNECT, true }, { VLN_HTTP_UNKNOWN, true },
    };
    for (auto &t : cases) {
        EXPECT_EQ((l->limit_except & t.method) != 0, t.in_block) << t.method;
    }
}

TEST_F(HttpConf, LocationsAfterUnnamedBlocksAreStillFound)
{
    // The unnamed limit_except block is queued before /a/z, so the tree for /a has to be built
    // past it without losing the named location that follows.
    ASSERT_EQ(http("server { location /a { limit_except GET { } "
                   "location /a/z { } } }"), "");
    EXPECT_EQ(find(0, "/a/z1"), "/a/z");
}

TEST_F(HttpConf, LocationMessages)
{
    static const struct { const char *conf; const char *log; } cases[] = {
        { "location /a { }\nlocation /a { }",
          "[emerg] duplicate location \"/a\" in {F}:4\n" },
        { "location = /a { }\nlocation =/a { }",
          "[emerg] duplicate location \"/a\" in {F}:4\n" },
        { "location /a { location /a/b { }\nlocation /a/b { } }",
          "[emerg] duplicate location \"/a/b\" in {F}:4\n" },
        { "location /a { location @n { } }",
          "[emerg] named location \"@n\" can be on the server level only "
          "in {F}:3\n" },
        { "location = /a { location /a/b { } }",
          "[emerg] location \"/a/b\" cannot be inside the exact location "
          "\"/a\" in {F}:3\n" },
        { "location @n { location /b { } }",
          "[emerg] location \"/b\" cannot be inside the named location "
          "\"@n\" in {F}:3\n" },
        { "location /a { location /b { } }",
          "[emerg] location \"/b\" is outside location \"/a\" in {F}:3\n" },
        { "location /abc { location /ab { } }",
          "[emerg] location \"/ab\" is outside location \"/abc\" in {F}:3\n" },
        { "location ~~ /a { }",
          "[emerg] invalid location modifier \"~~\" in {F}:3\n" },
        { "location ~ ( { }",
          "[emerg] pcre2_compile() failed: missing closing parenthesis in "
          "\"(\" in {F}:3\n" },
        { "location /a { limit_except GET { } limit_except POST { } }",
          "[emerg] \"limit_except\" directive is duplicate in {F}:3\n" },
        { "location /a { limit_except GET FETCH { } }",
          "[emerg] invalid method \"FETCH\" in {F}:3\n" },
        { "limit_except GET { }",
          "[emerg] \"limit_except\" directive is not allowed here "
          "in {F}:3\n" },
        { "location /a { location",
          "[emerg] unexpected \"}\" in {F}:4\n" },
    };

    bool first = true;

    for (auto &t : cases) {
        // reset() runs between cases, so a half-built configuration from one rejected text cannot
        // reach the next.
        if (!first) {
            reset();
        }
        first = false;

        std::string m = http(std::string("server {\n") + t.conf + "\n}");
        EXPECT_FALSE(ok()) << t.conf;
        // The whole message is compared, so a second message or a missing line end fails the case
        // as well.
        EXPECT_EQ(m, t.log) << t.conf;
    }
}

TEST_F(HttpConf, ExactAndPrefixOfOneNameCoexist)
{
    // The two kinds are separate entries under one name, so this is no duplicate. The exact one
    // wins for /a although it is written second.
    ASSERT_EQ(http("server { location /a { } location = /a { } }"), "");
    EXPECT_EQ(find(0, "/a"), "= /a");
    EXPECT_EQ(find(0, "/a/"), "/a");
}

TEST_F(HttpConf, EscapedNames)
{
    ASSERT_EQ(http("server { location \"/a b\" { } location /c { } }"), "");
    vln_http_core_loc_conf_t *ab, *c;
    find(0, "/a b", &ab);
    find(0, "/c", &c);
    // The space turns into %20 in a separate string. A name with nothing to escape shares its
    // bytes with escaped_name, which the pointer comparison below proves.
    EXPECT_EQ(std::string((char *) ab->escaped_name.data,
                          ab->escaped_name.len), "/a%20b");
    EXPECT_EQ(c->escaped_name.data, c->name.data);
}

TEST_F(HttpConf, DeeplyNestedLocationsAndManyPrefixes)
{
    // 200 locations nest inside each other, each one "/d" longer than its parent, followed by 2000
    // siblings. This exercises the recursion and the balancing of the tree at sizes no small
    // example reaches.
    std::string text = "server {\n", path;
    for (int i = 0; i < 200; i++) {
        path += "/d";
        text += "location " + path + " {\n";
    }
    text += std::string(200, '}') + "\n";
    for (int i = 0; i < 2000; i++) {
        text += "location /p" + std::to_string(i) + " { }\n";
    }
    text += "}";

    ASSERT_EQ(http(text), "");
    EXPECT_EQ(find(0, path + "/x"), path);
    EXPECT_EQ(find(0, "/d/d/x"), "/d/d");
    for (int i = 0; i < 2000; i += 97) {
        EXPECT_EQ(find(0, "/p" + std::to_string(i) + "/"),
                  "/p" + std::to_string(i));
    }
    // /p1, /p19, /p199 and /p1999 are all prefixes of this path, and the search must keep going to
    // the longest.
    EXPECT_EQ(find(0, "/p19999"), "/p1999");
}

TEST_F(HttpConf, UpdateLocationConfigAppliesTheLocation)
{
    ASSERT_EQ(http("server { location /l { client_body_in_file_only clean;\n"
                   "  client_body_in_single_buffer on; keepalive_requests 3;\n"
                   "  error_log stderr warn;\n"
                   "  limit_except GET { } }\n"
                   "  location /k { keepalive_timeout 0; tcp_nopush on; }\n"
                   "  location /s { keepalive_disable safari; } }"), "");

    // A copy of the log, because applying a location changes the level of the connection's log and
    // the fixture's own log must keep its level.
    vln_log_t          clog = *log_.get();
    vln_connection_t   c = {};
    vln_http_request_t r = {};

    c.log = &clog;
    // A connection that starts now has no age, so its lifetime gives no reason to end keepalive.
    c.start_time = vln_current_msec;
    r.connection = &c;
    r.main = &r;

    auto run = [&](const char *path, uint32_t method, uint64_t requests) {
        vln_str_t uri = { strlen(path), (u_char *) path };
        // The lookup replaces r.loc_conf with what it finds, so each run has to start again from
        // the server's level. Keepalive and tcp_nopush are preset too, so that a changed value
        // comes from this run. The request body fields are not preset and carry over until the
        // next update overwrites them.
        r.loc_conf = server(0)->ctx->loc_conf;
        EXPECT_NE(vln_http_find_location(&r.loc_conf, &uri,
                                         vln_http_regex_match_plain,
                                         log_.get()), VLN_ERROR);
        r.method = method;
        r.keepalive = 1;
        c.requests = requests;
        c.tcp_nopush = VLN_TCP_NOPUSH_UNSET;
        vln_http_update_location_config(&r);
        return core_loc(r.loc_conf);
    };

    // "clean" sets all three body file flags and lowers the file message to notice, since the file
    // was asked for. With tcp_nopush not enabled, the unset state becomes disabled.
    vln_http_core_loc_conf_t *l = run("/l", VLN_HTTP_GET, 1);
    EXPECT_EQ(l->lmt_excpt, 0u);
    EXPECT_EQ(r.request_body_in_file_only, 1u);
    EXPECT_EQ(r.request_body_in_persistent_file, 1u);
    EXPECT_EQ(r.request_body_in_clean_file, 1u);
    EXPECT_EQ(r.request_body_file_log_level, (unsigned) VLN_LOG_NOTICE);
    EXPECT_EQ(r.request_body_in_single_buf, 1u);
    EXPECT_EQ(r.keepalive, 1u);
    EXPECT_EQ(clog.log_level, (vln_uint_t) VLN_LOG_WARN);
    EXPECT_EQ(c.tcp_nopush, (unsigned) VLN_TCP_NOPUSH_DISABLED);

    // The same path with POST ends in the limit_except block, because the update swaps r.loc_conf
    // after the lookup.
    EXPECT_EQ(run("/l", VLN_HTTP_POST, 1)->lmt_excpt, 1u);
    // keepalive_requests is 3, so the third request is the last one on its connection.
    run("/l", VLN_HTTP_GET, 3);
    EXPECT_EQ(r.keepalive, 0u);

    run("/k", VLN_HTTP_GET, 1);
    EXPECT_EQ(r.keepalive, 0u);
    // The level left at notice by /l returns to warn, as /k does not ask for body files.
    EXPECT_EQ(r.request_body_file_log_level, (unsigned) VLN_LOG_WARN);
    EXPECT_EQ(c.tcp_nopush, (unsigned) VLN_TCP_NOPUSH_UNSET);

    // The browser flag matters only where keepalive_disable names it: /s drops keepalive, while /l
    // keeps it for the same client.
    r.headers_in.safari = 1;
    run("/s", VLN_HTTP_GET, 1);
    EXPECT_EQ(r.keepalive, 0u);
    run("/l", VLN_HTTP_GET, 1);
    EXPECT_EQ(r.keepalive, 1u);
}

} // namespace
