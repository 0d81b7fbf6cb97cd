/*
 * The http block read by the real parser: levels and merges from http
 * into servers, locations, nested locations and limit_except blocks,
 * the defaults of the core records, and the MIME-type list helpers.
 */
#include "http_conf_util.h"

#include <vector>

// Most tests hand a configuration text to the fixture's http(), compare the messages it returns
// with the expected ones, and then read the merged records through cmcf(), server(), server_loc()
// and find(). The HttpTypes tests skip the parser and call the list setter and the merge directly,
// in that order. The HttpMerge tests append a probe module to the cycle before parsing; its
// callbacks number the records and log the merges in globals that SetUp resets. A last test checks
// the position of flag bits in the server record.
extern vln_module_t  vln_http_ssl_module;
extern vln_module_t  vln_http_log_module;
extern vln_module_t  vln_http_rewrite_module;
extern vln_module_t  vln_http_map_module;
extern vln_module_t  vln_http_sub_filter_module;
extern vln_module_t  vln_http_charset_filter_module;
extern vln_module_t  vln_http_ssi_filter_module;
extern vln_module_t  vln_http_userid_filter_module;
extern vln_module_t  vln_http_slice_filter_module;
extern vln_module_t  vln_http_gzip_filter_module;
extern vln_module_t  vln_http_gunzip_filter_module;
extern vln_module_t  vln_http_headers_filter_module;
extern vln_module_t  vln_http_not_modified_filter_module;
extern vln_module_t  vln_http_gzip_static_module;
extern vln_module_t  vln_http_chunked_filter_module;
extern vln_module_t  vln_http_copy_filter_module;
extern vln_module_t  vln_http_index_module;
extern vln_module_t  vln_http_random_index_module;

namespace {

using httptest::HttpConf;


// An empty result means no message at all, not even a warning. Without a server there is nothing
// to listen on, so the port list is not even allocated.
TEST_F(HttpConf, BlockWithoutServersOpensNothing)
{
    EXPECT_EQ(http(""), "");
    ASSERT_TRUE(ok());
    EXPECT_EQ(cmcf()->servers.nelts, 0u);
    EXPECT_EQ(cmcf()->ports, nullptr);
    EXPECT_EQ(cycle_->listening.nelts, 0u);
}

TEST_F(HttpConf, SecondBlockIsDuplicate)
{
    std::string m = parse("http { }\nhttp { }\n");
    EXPECT_FALSE(ok());
    EXPECT_EQ(m, "[emerg] \"http\" directive is duplicate in {F}:2\n");
}

TEST_F(HttpConf, EveryHttpModuleIsNumberedAndOnlyTheCoreHasRecords)
{
    vln_uint_t  n = 0;

    ASSERT_EQ(http(""), "");

    // The module array ends with a null pointer. Modules of other types sit in the same array, so
    // n advances for HTTP modules alone, and ctx_index must run 0, 1, 2 without gaps in array
    // order.
    for (vln_uint_t i = 0; cycle_->modules[i]; i++) {
        if (cycle_->modules[i]->type == VLN_HTTP_MODULE) {
            EXPECT_EQ(cycle_->modules[i]->ctx_index, n);
            n++;
        }
    }

#if VLN_TEST_HANDLER
    /* the test build's own HTTP modules come last */
    const vln_uint_t  extra = 2;
#else
    const vln_uint_t  extra = 0;
#endif

    EXPECT_EQ(n, 64u + extra);
    // The total counted by the block itself has to agree with the walk above, since records are
    // kept in arrays indexed by ctx_index.
    EXPECT_EQ(vln_http_max_module, 64u + extra);
    EXPECT_EQ(vln_http_core_module.ctx_index, 0u);

    /* configuration records come from the create callbacks; the chain
     * ends are filter modules with a context without them, and a module
     * not written yet stands in without a context at all */
    auto records = [](vln_module_t &m) {
        // The null test comes first because the callbacks are read through ctx.
        auto *ctx = (vln_http_module_t *) m.ctx;
        return ctx != nullptr
               && (ctx->create_main_conf || ctx->create_srv_conf
                   || ctx->create_loc_conf);
    };

    EXPECT_TRUE(records(vln_http_core_module));
    EXPECT_TRUE(records(vln_http_ssl_module));
    EXPECT_TRUE(records(vln_http_log_module));
    EXPECT_TRUE(records(vln_http_rewrite_module));
    EXPECT_TRUE(records(vln_http_map_module));
    EXPECT_TRUE(records(vln_http_sub_filter_module));
    EXPECT_TRUE(records(vln_http_charset_filter_module));
    EXPECT_TRUE(records(vln_http_ssi_filter_module));
    EXPECT_TRUE(records(vln_http_userid_filter_module));
    EXPECT_TRUE(records(vln_http_slice_filter_module));
    EXPECT_TRUE(records(vln_http_gzip_filter_module));
    EXPECT_TRUE(records(vln_http_gunzip_filter_module));
    EXPECT_TRUE(records(vln_http_headers_filter_module));
    // records() is false for a missing context as well as for one without create callbacks, so the
    // context is checked separately here and for the other modules expected to have no records.
    EXPECT_NE(vln_http_not_modified_filter_module.ctx, nullptr);
    EXPECT_FALSE(records(vln_http_not_modified_filter_module));
    EXPECT_TRUE(records(vln_http_gzip_static_module));
    EXPECT_TRUE(records(vln_http_copy_filter_module));
    EXPECT_TRUE(records(vln_http_index_module));
    EXPECT_TRUE(records(vln_http_random_index_module));
    EXPECT_NE(vln_http_chunked_filter_module.ctx, nullptr);
    EXPECT_FALSE(records(vln_http_chunked_filter_module));
    EXPECT_NE(vln_http_write_filter_module.ctx, nullptr);
    EXPECT_FALSE(records(vln_http_write_filter_module));
    EXPECT_NE(vln_http_header_filter_module.ctx, nullptr);
    EXPECT_FALSE(records(vln_http_header_filter_module));
}

TEST_F(HttpConf, HttpLevelSettingReachesEveryLevelBelow)
{
    ASSERT_EQ(http("client_max_body_size 5m; send_timeout 7s;\n"
                   "server { location /a { location /a/b { }\n"
                   "  limit_except GET { } } }"), "");
    ASSERT_TRUE(ok());

    // The limit_except block is no location that a URI can find; its records hang off the
    // enclosing location, and core_loc() picks the core one from them.
    vln_http_core_loc_conf_t *a, *ab;
    EXPECT_EQ(find(0, "/a"), "/a");
    find(0, "/a", &a);
    // The longest matching prefix wins, so /a/b/c lands in /a/b although /a matches too.
    EXPECT_EQ(find(0, "/a/b/c"), "/a/b");
    find(0, "/a/b", &ab);

    for (vln_http_core_loc_conf_t *c :
         { server_loc(0), a, ab, core_loc(a->limit_except_loc_conf) })
    {
        // Sizes are kept in bytes and timeouts in milliseconds: 5m is 5242880 and 7s is 7000.
        EXPECT_EQ(c->client_max_body_size, 5 * 1024 * 1024);
        EXPECT_EQ(c->send_timeout, 7000u);
    }
}

TEST_F(HttpConf, InnerLevelsOverrideAndPassOnTheirOwnValue)
{
    ASSERT_EQ(http("keepalive_requests 10;\n"
                   "server { keepalive_requests 20;\n"
                   "  location /a { keepalive_requests 30;\n"
                   "    location /a/b { } }\n"
                   "  location /c { } }\n"
                   "server { server_name two; }"), "");

    vln_http_core_loc_conf_t *c;
    // Three levels set a value and /a/b sets none: it must get 30 from /a, the nearest one, not 20
    // from the server or 10 from http.
    find(0, "/a/b", &c);
    EXPECT_EQ(c->keepalive_requests, 30u);
    find(0, "/c", &c);
    EXPECT_EQ(c->keepalive_requests, 20u);
    // The second server sets nothing and takes the http value; the first server's 20 must not leak
    // into it.
    EXPECT_EQ(server_loc(1)->keepalive_requests, 10u);
}

TEST_F(HttpConf, DefaultsOfTheLocationRecord)
{
    ASSERT_EQ(http("server { }"), "");
    vln_http_core_loc_conf_t *c = server_loc(0);

    // The default root is relative and is completed with the prefix, as is the temporary path
    // further down.
    EXPECT_EQ(std::string((char *) c->root.data, c->root.len),
              prefix_ + "html");
    EXPECT_EQ(c->alias, 0u);
    EXPECT_EQ(std::string((char *) c->default_type.data,
                          c->default_type.len), "text/plain");
    EXPECT_EQ(c->client_max_body_size, 1048576);
    // Values that depend on the machine are compared with the page or cache line size, not with
    // fixed numbers.
    EXPECT_EQ(c->client_body_buffer_size, 2 * vln_pagesize);
    EXPECT_EQ(c->keepalive_timeout, 75000u);
    EXPECT_EQ(c->keepalive_header, 0);
    EXPECT_EQ(c->keepalive_disable, 0x5u);
    EXPECT_EQ(c->gzip_proxied, 0x3u);
    EXPECT_EQ(c->max_ranges, 2147483647u);
    EXPECT_EQ(c->directio, VLN_MAX_OFF_T_VALUE);
    EXPECT_EQ(c->tcp_nodelay, 1);
    EXPECT_EQ(c->sendfile, 0);
    EXPECT_EQ(c->server_tokens, 1u);
    EXPECT_EQ(c->gzip_http_version, 1001u);
    EXPECT_EQ(c->gzip_disable_msie6, 0u);
    EXPECT_EQ(c->open_file_cache, nullptr);
    EXPECT_EQ(c->open_file_cache_valid, 60);
    // The same log object is expected, not a copy of it.
    EXPECT_EQ(c->error_log, &cycle_->new_log);
    EXPECT_EQ(c->types_hash_bucket_size % vln_cacheline_size, 0u);
    // A resolver is there even with no directive, but it has no name servers, so code may follow
    // the pointer and has to look at the count.
    ASSERT_NE(c->resolver, nullptr);
    EXPECT_EQ(c->resolver->connections.nelts, 0u);
    ASSERT_NE(c->client_body_temp_path, nullptr);
    EXPECT_EQ(std::string((char *) c->client_body_temp_path->name.data,
                          c->client_body_temp_path->name.len),
              prefix_ + "temp/client_body_temp");

    vln_http_core_srv_conf_t *s = server(0);
    EXPECT_EQ(s->connection_pool_size, 512u);
    EXPECT_EQ(s->request_pool_size, 4096u);
    EXPECT_EQ(s->client_header_buffer_size, 1024u);
    EXPECT_EQ(s->large_client_header_buffers.num, 4);
    EXPECT_EQ(s->large_client_header_buffers.size, 8192u);
    EXPECT_EQ(s->client_header_timeout, 60000u);
    EXPECT_EQ(s->max_headers, 1000u);
    EXPECT_EQ(s->ignore_invalid_headers, 1);
    EXPECT_EQ(s->underscores_in_headers, 0);
    EXPECT_EQ(s->server_name.len, 0u);
    // The fixture puts the text it is given on the second line of the file; the messages expected
    // by other tests count from there too.
    EXPECT_EQ(s->line, 2u);

    EXPECT_EQ(cmcf()->server_names_hash_max_size, 512u);
    EXPECT_EQ(cmcf()->server_names_hash_bucket_size, vln_cacheline_size);
    EXPECT_EQ(cmcf()->variables_hash_bucket_size % vln_cacheline_size, 0u);
}

TEST_F(HttpConf, OneResolverWithoutNameServersIsShared)
{
    ASSERT_EQ(http("server { location /a { } location /b {\n"
                   "  resolver 127.0.0.1 valid=5s; } }"), "");

    vln_http_core_loc_conf_t *a, *b;
    find(0, "/a", &a);
    find(0, "/b", &b);
    // Pointers are compared because the location must share the server's object, not own an equal
    // one.
    EXPECT_EQ(a->resolver, server_loc(0)->resolver);
    EXPECT_EQ(a->resolver->connections.nelts, 0u);
    // Starting a lookup on a resolver with no servers gives this special value, which tells "none
    // configured" apart from a failure.
    EXPECT_EQ(vln_resolve_start(a->resolver, NULL), VLN_NO_RESOLVER);
    ASSERT_EQ(b->resolver->connections.nelts, 1u);
    // valid is kept in seconds, unlike resolver_timeout, which is in milliseconds.
    EXPECT_EQ(b->resolver->valid, 5);
    EXPECT_NE(b->resolver, a->resolver);
}

TEST_F(HttpConf, ResolversAtEveryLevel)
{
    ASSERT_EQ(http("resolver 127.0.0.1 ipv6=off; resolver_timeout 7s;\n"
                   "server { location /a { }\n"
                   "  location /b { resolver 127.0.0.2:5353 [::1];\n"
                   "    resolver_timeout 3s; } }\n"
                   "server { listen 8081; resolver localhost:5300;\n"
                   "  location /c { } }"),
              "");

    vln_http_core_loc_conf_t *a, *b, *c;
    find(0, "/a", &a);
    find(0, "/b", &b);
    find(1, "/c", &c);

    // The http-level resolver reaches /a by way of the server, so both hold the same pointer, and
    // ipv6=off comes along with it.
    EXPECT_EQ(a->resolver, server_loc(0)->resolver);
    ASSERT_EQ(a->resolver->connections.nelts, 1u);
    EXPECT_FALSE(a->resolver->ipv6);
    EXPECT_EQ(a->resolver_timeout, 7000u);

    ASSERT_EQ(b->resolver->connections.nelts, 2u);
    // A resolver line replaces the inherited one as a whole: /b does not repeat ipv6=off, so ipv6
    // is on again.
    EXPECT_TRUE(b->resolver->ipv6);
    EXPECT_EQ(b->resolver_timeout, 3000u);

    /* a host name gives one server per address */
    EXPECT_EQ(c->resolver, server_loc(1)->resolver);
    EXPECT_NE(c->resolver, a->resolver);
    // How many addresses localhost has depends on the host, hence at least one and not an exact
    // count.
    EXPECT_GE(c->resolver->connections.nelts, 1u);
    // The two directives are merged apart: this server replaces the resolver but still takes the
    // 7s timeout from http.
    EXPECT_EQ(c->resolver_timeout, 7000u);
}

// conf is put into a server block; text is a part of the message expected for it.
struct BadResolver {
    const char  *conf;
    const char  *text;
};

// Joins the parser fixture with a parameter, so each row of bad_resolvers runs as a test of its
// own with a fresh configuration.
class HttpBadResolver : public HttpConf,
                        public ::testing::WithParamInterface<BadResolver> {};

TEST_P(HttpBadResolver, IsRefusedWithItsMessage)
{
    std::string m = http(std::string("server { ") + GetParam().conf + " }");
    EXPECT_FALSE(ok());
    // A part is enough, since the full message also carries the file and line.
    EXPECT_NE(m.find(GetParam().text), std::string::npos) << m;
}

// Rows cover bad parameter values, both address families turned off, a line with parameters but no
// server, port 0, and a second resolver at the same level.
const BadResolver  bad_resolvers[] = {
    { "resolver 127.0.0.1 valid=x;", "invalid parameter: valid=x" },
    { "resolver 127.0.0.1 ipv6=no;", "invalid parameter: ipv6=no" },
    { "resolver 127.0.0.1 ipv4=off ipv6=off;",
      "\"ipv4\" and \"ipv6\" cannot both be \"off\"" },
    { "resolver ipv4=on;", "no name servers defined" },
    { "resolver 127.0.0.1:0;", "in resolver \"127.0.0.1:0\"" },
    { "resolver 127.0.0.1; resolver 127.0.0.2;",
      "\"resolver\" directive is duplicate" },
};

INSTANTIATE_TEST_SUITE_P(Words, HttpBadResolver,
                         ::testing::ValuesIn(bad_resolvers));

TEST_F(HttpConf, RootAndAliasAcrossLevels)
{
    ASSERT_EQ(http("server { root /srv/www/;\n"
                   "  location /a/ { alias /data/a/;\n"
                   "    location /a/b/ { root rel; } }\n"
                   "  location /c { }\n"
                   "  location /d { root /; }\n"
                   "  location ~ ^/e { alias /x/; } }"), "");

    // alias holds the length of the location name that the path replaces, 3 for "/a/", and 0 means
    // root. A regex location has no fixed name to cut off and gets the largest size_t. A null root
    // stands for "rel" under the prefix, which is known only at run time.
    struct { const char *path, *root; size_t alias; } cases[] = {
        { "/zzz", "/srv/www", 0 },
        { "/a/", "/data/a/", 3 },
        { "/a/b/", nullptr, 0 },
        { "/c", "/srv/www", 0 },
        { "/d", "/", 0 },
        { "/e", "/x/", VLN_MAX_SIZE_T_VALUE },
    };

    for (auto &t : cases) {
        vln_http_core_loc_conf_t *c;
        find(0, t.path, &c);
        std::string root((char *) c->root.data, c->root.len);
        // A root loses its trailing slash, except when it is just "/", while an alias keeps it.
        // The root in /a/b/ also has to clear the alias inherited from /a/.
        EXPECT_EQ(root, t.root ? t.root : prefix_ + "rel") << t.path;
        EXPECT_EQ(c->alias, t.alias) << t.path;
    }
}

TEST_F(HttpConf, KeepaliveTimeoutWithHeaderTime)
{
    ASSERT_EQ(http("keepalive_timeout 75s 60s; server { }"), "");
    EXPECT_EQ(server_loc(0)->keepalive_timeout, 75000u);
    // The second argument is kept in whole seconds and the first in milliseconds, so 60s stays 60
    // while 75s becomes 75000.
    EXPECT_EQ(server_loc(0)->keepalive_header, 60);
}

TEST_F(HttpConf, ErrorPagesAreRulesAndInherited)
{
    ASSERT_EQ(http("error_page 404 =  http://e.example/nf?x=1;\n"
                   "error_page 497 https://e.example/;\n"
                   "error_page 500 502 =301 http://e.example/down;\n"
                   "server { location /a { } location /b {\n"
                   "  error_page 403 http://e.example/f; } }"), "");

    vln_http_core_loc_conf_t *a, *b;
    find(0, "/a", &a);
    find(0, "/b", &b);

    ASSERT_NE(a->error_pages, nullptr);
    // Three lines give four rules, because a line with several codes makes one rule per code: 404,
    // 497, 500 and 502.
    ASSERT_EQ(a->error_pages->nelts, 4u);
    auto *e = (vln_http_err_page_t *) a->error_pages->elts;

    EXPECT_EQ(e[0].status, 404);
    // overwrite tells how the answer's status is chosen: 0 for a bare "=", the number for "=301",
    // and -1 when no "=" is given.
    EXPECT_EQ(e[0].overwrite, 0);
    /* a URL keeps its arguments */
    EXPECT_EQ(std::string((char *) e[0].value.value.data,
                          e[0].value.value.len),
              "http://e.example/nf?x=1");
    EXPECT_EQ(e[0].args.len, 0u);
    EXPECT_EQ(e[1].status, 497);
    // 497 has no "=" in its line, yet its overwrite is 400 and not -1.
    EXPECT_EQ(e[1].overwrite, 400);
    EXPECT_EQ(e[2].status, 500);
    EXPECT_EQ(e[3].status, 502);
    EXPECT_EQ(e[3].overwrite, 301);
    EXPECT_EQ(std::string((char *) e[3].value.value.data,
                          e[3].value.value.len),
              "http://e.example/down");

    // A level with its own error_page does not add to the inherited rules but replaces all four.
    ASSERT_EQ(b->error_pages->nelts, 1u);
    EXPECT_EQ(((vln_http_err_page_t *) b->error_pages->elts)[0].overwrite, -1);
}

TEST_F(HttpConf, ErrorPagesToUrisAndNamedLocations)
{
    struct {
        const char  *text;
        const char  *value;     /* the constant part kept */
        const char  *args;
        bool         variables;
    } cases[] = {
        /* a constant URI has its arguments split off once */
        { "error_page 404 /nf.html;", "/nf.html", "", false },
        { "error_page 404 = /nf.html?x=1&y;", "/nf.html", "x=1&y", false },
        { "error_page 404 /nf.html?;", "/nf.html", "", false },
        /* a named location and a URL keep everything */
        { "error_page 500 =200 @fallback;", "@fallback", "", false },
        { "error_page 404 @a?b;", "@a?b", "", false },
        /* with variables the arguments are split after evaluation */
        { "error_page 404 /nf?u=$uri;", "", "", true },
        { "error_page 404 http://$host/nf;", "", "", true },
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.text);
        // gtest sets the fixture up once per test, so each row rebuilds it by hand to parse into a
        // new cycle. The order leaves the last SetUp to be matched by gtest's own TearDown.
        TearDown();
        SetUp();

        ASSERT_EQ(http(std::string("server { ") + t.text + " }"), "");
        auto *e = (vln_http_err_page_t *) server_loc(0)->error_pages->elts;

        // lengths is set only when the value has variables and must be evaluated per request; then
        // there is no constant part to compare, and the row's value is not looked at.
        EXPECT_EQ(e[0].value.lengths != nullptr, t.variables);
        if (!t.variables) {
            EXPECT_EQ(std::string((char *) e[0].value.value.data,
                                  e[0].value.value.len), t.value);
        }
        EXPECT_EQ(std::string((char *) e[0].args.data, e[0].args.len),
                  t.args);
    }
}

TEST_F(HttpConf, PostActionIsTextAndInherited)
{
    ASSERT_EQ(http("post_action /log;\n"
                   "server { location /a { } location /b {\n"
                   "  post_action @after; } location /c { } }"), "");

    vln_http_core_loc_conf_t *a, *b;
    find(0, "/a", &a);
    find(0, "/b", &b);
    EXPECT_EQ(std::string((char *) a->post_action.data, a->post_action.len),
              "/log");
    EXPECT_EQ(std::string((char *) b->post_action.data, b->post_action.len),
              "@after");

    // The default needs a configuration with no post_action at all. The checks on a and b come
    // before this point, because their records belong to the old setup.
    TearDown();
    SetUp();
    ASSERT_EQ(http("server { }"), "");
    EXPECT_EQ(server_loc(0)->post_action.len, 0u);
}

TEST_F(HttpConf, OpenFileCacheOffWinsAtItsLevel)
{
    ASSERT_EQ(http("open_file_cache max=100 inactive=20s;\n"
                   "server { location /a { open_file_cache off; }\n"
                   "  location /b { } }"), "");

    vln_http_core_loc_conf_t *a, *b;
    find(0, "/a", &a);
    find(0, "/b", &b);
    // "off" is stored as a null pointer but still counts as set; if the merge took null for unset,
    // /a would get the cache of the http level.
    EXPECT_EQ(a->open_file_cache, nullptr);
    ASSERT_NE(b->open_file_cache, nullptr);
    EXPECT_EQ(b->open_file_cache->max, 100u);
    // inactive is kept in seconds.
    EXPECT_EQ(b->open_file_cache->inactive, 20);
}

TEST_F(HttpConf, TypesBlockMapsExtensionsAndWarnsOfADuplicate)
{
    // The file has to exist before the parser reaches the include line.
    write("more.types", "image/png png;\n");

    std::string m = http("types { text/plain html; text/html html HTM;\n"
                         "  include more.types; }\n"
                         "server { location /a { types { a/b x; } } }");
    ASSERT_TRUE(ok()) << m;
    // Only a warning: parsing goes on, and the later type replaces the earlier one, so html
    // becomes text/html.
    EXPECT_EQ(m, "[warn] duplicate extension \"html\", content type: "
                 "\"text/html\", previous content type: \"text/plain\" "
                 "in {F}:2\n");

    vln_http_core_loc_conf_t *s = server_loc(0), *a;
    find(0, "/a", &a);

    // The lookup does not fold case itself, so callers pass lower case; "-" stands for an
    // extension without a type.
    auto type = [](vln_http_core_loc_conf_t *c, const char *ext) {
        std::string e = ext;
        vln_str_t *t = (vln_str_t *) vln_hash_find(
            &c->types_hash, vln_hash_key((u_char *) e.data(), e.size()),
            (u_char *) e.data(), e.size());
        return t ? std::string((char *) t->data, t->len) : std::string("-");
    };

    EXPECT_EQ(type(s, "html"), "text/html");
    // HTM was written in upper case, so finding it as htm shows that extensions are folded when
    // they are stored.
    EXPECT_EQ(type(s, "htm"), "text/html");
    EXPECT_EQ(type(s, "png"), "image/png");
    EXPECT_EQ(type(s, "gif"), "-");
    EXPECT_EQ(type(a, "x"), "a/b");
    // A types block in a location replaces the inherited map as a whole, so html is unknown in /a.
    EXPECT_EQ(type(a, "html"), "-");
}

TEST_F(HttpConf, TypesIncludeTakesOneFile)
{
    std::string m = http("types { include a b; }");
    EXPECT_FALSE(ok());
    EXPECT_EQ(m, "[emerg] invalid number of arguments in \"include\" "
                 "directive in {F}:2\n");
}

TEST_F(HttpConf, DefaultTypesWithoutATypesBlock)
{
    ASSERT_EQ(http("server { location /a { } }"), "");
    vln_http_core_loc_conf_t *a;
    find(0, "/a", &a);
    // Equal bucket pointers show that the location uses the server's table and did not build one
    // of its own.
    EXPECT_EQ(a->types_hash.buckets, server_loc(0)->types_hash.buckets);

    const char *exts[][2] = { { "html", "text/html" }, { "gif", "image/gif" },
                              { "jpg", "image/jpeg" } };
    for (auto &e : exts) {
        vln_str_t *t = (vln_str_t *) vln_hash_find(
            &a->types_hash, vln_hash_key((u_char *) e[0], strlen(e[0])),
            (u_char *) e[0], strlen(e[0]));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string((char *) t->data, t->len), e[1]);
    }
}


/* The MIME-type list setter and merge, driven as a module's directive. */
class HttpTypes : public HttpConf {
protected:
    // Stands in for a module's configuration record. types is null until a list is set, and hash
    // stays empty until the merge fills it.
    struct rec {
        vln_array_t  *types = nullptr;
        vln_hash_t    hash = {};
    };

    // Calls the setter as the parser would: the words go into cf_.args with the directive name
    // first, and the offset in cmd tells the setter where the list is in r. Returns the messages
    // of this call alone, as the log is cleared before it.
    std::string set(rec *r, std::initializer_list<const char *> words)
    {
        static vln_str_t  def = vln_string("text/html");
        vln_command_t      cmd = { vln_string("x_types"), 0, NULL, 0,
                                   offsetof(rec, types), &def };

        cf_.args->nelts = 0;
        for (const char *w : words) {
            vln_str_t *a = (vln_str_t *) vln_array_push(cf_.args);
            a->len = strlen(w);
            // A pool copy can be written to, unlike the literal, and the extra byte holds the
            // closing NUL.
            a->data = (u_char *) vln_pnalloc(pool_, a->len + 1);
            memcpy(a->data, w, a->len + 1);
        }

        log_.clear();
        char *rv = vln_http_types_slot(&cf_, &cmd, r);
        EXPECT_EQ(rv, VLN_CONF_OK);
        return messages();
    }

    bool matches(vln_hash_t *h, const char *type)
    {
        // No size and no buckets mean "any type", so an empty hash matches everything. A list with
        // types in it has to be looked up.
        if (h->size == 0 && h->buckets == NULL) {
            return true;
        }
        return vln_hash_find(h, vln_hash_key((u_char *) type, strlen(type)),
                             (u_char *) type, strlen(type)) != NULL;
    }
};

TEST_F(HttpTypes, ListsStartWithTheDefaultAndKeepEachTypeOnce)
{
    rec r;
    // TEXT/CSS equals text/css once folded, and text/html is already there as the setter's
    // default, so both are reported and two types remain.
    EXPECT_EQ(set(&r, { "x_types", "text/css", "TEXT/CSS", "text/html" }),
              "[warn] duplicate MIME type \"text/css\"\n"
              "[warn] duplicate MIME type \"text/html\"\n");
    ASSERT_NE(r.types, nullptr);
    ASSERT_EQ(r.types->nelts, 2u);

    rec child;
    static vln_str_t defaults[] = { vln_string("a/b"), vln_null_string };
    // The child has no list of its own and takes the parent's, so a/b from the defaults must not
    // appear. The null string ends the defaults.
    ASSERT_EQ(vln_http_merge_types(&cf_, &child.types, &child.hash,
                                   &r.types, &r.hash, defaults),
              VLN_CONF_OK);
    EXPECT_TRUE(matches(&child.hash, "text/css"));
    EXPECT_TRUE(matches(&child.hash, "text/html"));
    EXPECT_FALSE(matches(&child.hash, "a/b"));
}

TEST_F(HttpTypes, StarMatchesEveryTypeAndIsInherited)
{
    rec r, child;
    set(&r, { "x_types", "text/css", "*" });
    // The star drops the text/css read before it and leaves a marker in place of an array, so
    // types must be compared with it before it is used as one.
    EXPECT_EQ(r.types, VLN_HTTP_TYPES_ANY);

    static vln_str_t defaults[] = { vln_string("a/b"), vln_null_string };
    ASSERT_EQ(vln_http_merge_types(&cf_, &child.types, &child.hash,
                                   &r.types, &r.hash, defaults),
              VLN_CONF_OK);
    EXPECT_EQ(child.types, VLN_HTTP_TYPES_ANY);
    // The marker is inherited and no hash is built; null buckets are what matches() reads as every
    // type.
    EXPECT_EQ(child.hash.buckets, nullptr);
}

TEST_F(HttpTypes, NoLevelSetsAListSoTheDefaultsServe)
{
    rec parent, child;
    static vln_str_t defaults[] = { vln_string("a/b"), vln_string("c/d"),
                                    vln_null_string };
    ASSERT_EQ(vln_http_merge_types(&cf_, &child.types, &child.hash,
                                   &parent.types, &parent.hash, defaults),
              VLN_CONF_OK);
    // The setter never ran, so its text/html is absent and only the merge's defaults count.
    EXPECT_TRUE(matches(&child.hash, "c/d"));
    EXPECT_FALSE(matches(&child.hash, "text/html"));
    // The defaults are hashed into the parent first and the child shares the table, so sibling
    // levels need not build it again.
    EXPECT_EQ(child.hash.buckets, parent.hash.buckets);
}

} // namespace


namespace {

/* A module that records what the block asks of it. */
struct probe_conf {
    // Given out in creation order, starting at 1, so it tells which record a merge received.
    int   id;
    // The id of the enclosing record, or 0 while no merge has run, since the record is allocated
    // zeroed.
    int   merged_from;
};

int               probe_next_id;
std::vector<int>  probe_srv_merges, probe_loc_merges;
// Stays true only while each merge sees its own record through cf.
bool              probe_ctx_ok;
vln_module_t      probe_module;

// Serves both server and location records, so the two kinds share one number sequence.
void *
probe_create(vln_conf_t *cf)
{
    probe_conf *c = (probe_conf *) vln_pcalloc(cf->pool, sizeof(probe_conf));
    c->id = ++probe_next_id;
    return c;
}

char *
probe_merge_srv(vln_conf_t *cf, void *prev, void *conf)
{
    probe_srv_merges.push_back(((probe_conf *) conf)->id);
    // While a level is merged, cf's context must point at that level: a module that looks its
    // record up through cf has to get the one passed as conf. One mismatch keeps the flag false
    // for the rest of the run.
    probe_ctx_ok &= vln_http_conf_get_module_srv_conf(cf, probe_module)
                    == conf;
    ((probe_conf *) conf)->merged_from = ((probe_conf *) prev)->id;
    return VLN_CONF_OK;
}

char *
probe_merge_loc(vln_conf_t *cf, void *prev, void *conf)
{
    probe_loc_merges.push_back(((probe_conf *) conf)->id);
    probe_ctx_ok &= vln_http_conf_get_module_loc_conf(cf, probe_module)
                    == conf;
    ((probe_conf *) conf)->merged_from = ((probe_conf *) prev)->id;
    return VLN_CONF_OK;
}

// The probe has no main record and no configuration hooks. SetUp restores the location merge,
// because one test sets it to NULL.
vln_http_module_t  probe_ctx = {
    NULL, NULL, NULL, NULL,
    probe_create, probe_merge_srv,
    probe_create, probe_merge_loc
};


class HttpMerge : public HttpConf {
protected:
    void SetUp() override
    {
        // The base must run first, as it makes the cycle that the probe is added to.
        HttpConf::SetUp();

        probe_next_id = 0;
        probe_srv_merges.clear();
        probe_loc_merges.clear();
        probe_ctx_ok = true;
        probe_ctx.merge_loc_conf = probe_merge_loc;

        probe_module = {};
        // The block gives the probe its ctx_index while parsing, so it can be used as an index
        // only after http() has returned.
        probe_module.ctx_index = VLN_MODULE_UNSET_INDEX;
        // Has to equal the slot the module is stored in below, so it is read before modules_n
        // grows.
        probe_module.index = cycle_->modules_n;
        probe_module.name = "probe";
        probe_module.ctx = &probe_ctx;
        probe_module.type = VLN_HTTP_MODULE;

        cycle_->modules[cycle_->modules_n++] = &probe_module;
    }
};

TEST_F(HttpMerge, EveryLevelIsMergedFromItsEnclosingOneInDefinitionOrder)
{
    /* records are numbered as they are created: http srv 1, loc 2;
     * each server srv then loc; each location its loc */
    ASSERT_EQ(http("server { location /b { location /b/c { }\n"
                   "  limit_except GET { } }\n"
                   "  location /a { } }\n"
                   "server { server_name two; }"), "");
    ASSERT_TRUE(ok());

#if VLN_TEST_HANDLER
    /* the module added here and the test build's own HTTP modules */
    EXPECT_EQ(vln_http_max_module, 67u);
#else
    EXPECT_EQ(vln_http_max_module, 65u);
#endif
    // The numbers run: first server 3 and 4, /b 5, /b/c 6, limit_except 7, /a 8, second server 9
    // and 10. The http records 1 and 2 are the outermost, so nothing is merged into them.
    EXPECT_EQ(probe_srv_merges, (std::vector<int>{ 3, 9 }));
    // /b comes before /a as written, not in name order, and a location is merged before those
    // nested in it, so the inner one gets finished values.
    EXPECT_EQ(probe_loc_merges, (std::vector<int>{ 4, 5, 6, 7, 8, 10 }));
    EXPECT_TRUE(probe_ctx_ok);

    vln_http_core_loc_conf_t *b, *c, *a;
    find(0, "/b", &b);
    find(0, "/b/c", &c);
    find(0, "/a", &a);
    auto rec = [](vln_http_core_loc_conf_t *l) {
        return (probe_conf *) l->loc_conf[probe_module.ctx_index];
    };
    // /b takes from its server's location record 4, while /b/c and limit_except take from /b,
    // number 5. The server's own record takes from http's number 2.
    EXPECT_EQ(rec(b)->merged_from, 4);
    EXPECT_EQ(rec(c)->merged_from, 5);
    EXPECT_EQ(((probe_conf *) b->limit_except_loc_conf
                   [probe_module.ctx_index])->merged_from, 5);
    EXPECT_EQ(rec(a)->merged_from, 4);
    EXPECT_EQ(rec(server_loc(0))->merged_from, 2);
}

TEST_F(HttpMerge, WithoutALocationMergeNoLocationIsWalked)
{
    probe_ctx.merge_loc_conf = NULL;

    ASSERT_EQ(http("server { location /b { location /b/c { } } }"), "");
    // Server records are merged all the same: leaving out one callback must not turn off the
    // other.
    EXPECT_EQ(probe_srv_merges, (std::vector<int>{ 3 }));
    EXPECT_TRUE(probe_loc_merges.empty());
}

} // namespace


namespace {

using httptest::HttpConf;

/* The tunnel module and the request reader meet on this bit. */
TEST_F(HttpConf, AllowConnectIsBit4OfTheServerFlags)
{
    // Zeroed first, so any bit in the word comes from the flags set below.
    vln_http_core_srv_conf_t  cscf = {};
    uint32_t                  word;
    size_t                    at;

    // offsetof cannot be used on a bit-field, so the flags' place is worked out as the end of the
    // member before them. A member put in between, or padding there, would make this test fail.
    at = offsetof(vln_http_core_srv_conf_t, underscores_in_headers)
         + sizeof(cscf.underscores_in_headers);

    cscf.listen = 1;
    cscf.captures = 1;
    memcpy(&word, (u_char *) &cscf + at, sizeof(word));
    // listen is 0x1 and captures 0x2, together 0x3, which leaves 0x4 as the next bit.
    EXPECT_EQ(word, 0x3u);

    cscf.allow_connect = 1;
    memcpy(&word, (u_char *) &cscf + at, sizeof(word));
    // Only 0x4 may be added. This holds where bit-fields fill from the lowest bit; a flag declared
    // ahead of allow_connect would move it and break code that tests the bit by its value.
    EXPECT_EQ(word, 0x7u);
}

} // namespace
