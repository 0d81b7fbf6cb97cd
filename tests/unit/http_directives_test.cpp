/*
 * The messages of the HTTP core directives, each for the smallest
 * configuration that gives it, and the values that are accepted.
 */
#include "http_conf_util.h"

namespace {

using httptest::HttpConf;

// One row: a configuration, whether it must load, and everything it must log. A row that loads can
// still log, as "send_lowat 10k;" does with its warning, so ok and log are checked separately.
struct dir_case {
    const char  *conf;      /* inside "http {", starting at line 2 */
    bool         ok;
    // Compared as a whole, so "" demands silence. {F} stands where the message names the
    // configuration file.
    const char  *log;
};

TEST_F(HttpConf, DirectiveMessages)
{
    static const dir_case cases[] = {
        { "request_pool_size 100;", false,
          "[emerg] the pool size must be no less than 112 in {F}:2\n" },
        { "request_pool_size 1000;", false,
          "[emerg] the pool size must be a multiple of 16 in {F}:2\n" },
        { "connection_pool_size 96;", false,
          "[emerg] the pool size must be no less than 112 in {F}:2\n" },
        { "request_pool_size 4k; connection_pool_size 256;", true, "" },
        { "large_client_header_buffers 4 256; server { }", false,
          "[emerg] the \"large_client_header_buffers\" size must be equal "
          "to or greater than \"connection_pool_size\" in {F}:3\n" },
        { "large_client_header_buffers 4 256; connection_pool_size 256;"
          " server { }", true, "" },
        { "aio threads;", false,
          "[emerg] \"aio threads\" is unsupported on this platform "
          "in {F}:2\n" },
        { "aio threads=pool;", false,
          "[emerg] \"aio threads\" is unsupported on this platform "
          "in {F}:2\n" },
        { "aio on;", false,
          "[emerg] \"aio on\" is unsupported on this platform in {F}:2\n" },
        { "aio off;", true, "" },
        { "aio maybe;", false, "[emerg] \"aio\" directive invalid value "
          "in {F}:2\n" },
        { "aio off; aio off;", false,
          "[emerg] \"aio\" directive is duplicate in {F}:2\n" },
        { "send_lowat 10k;", true,
          "[warn] \"send_lowat\" is not supported, ignored in {F}:2\n" },
        { "root /a; root /b;", false,
          "[emerg] \"root\" directive is duplicate in {F}:2\n" },
        { "server { location /x { root /a; alias /b; } }", false,
          "[emerg] \"alias\" directive is duplicate, \"root\" directive "
          "was specified earlier in {F}:2\n" },
        { "server { location /x { alias /a; root /b; } }", false,
          "[emerg] \"root\" directive is duplicate, \"alias\" directive "
          "was specified earlier in {F}:2\n" },
        { "server { location @n { alias /a; } }", false,
          "[emerg] the \"alias\" directive cannot be used inside the named "
          "location in {F}:2\n" },
        { "root /a/$document_root;", false,
          "[emerg] the $document_root variable cannot be used in the "
          "\"root\" directive in {F}:2\n" },
        { "server { location /x { alias ${document_root}/x; } }", false,
          "[emerg] the $document_root variable cannot be used in the "
          "\"alias\" directive in {F}:2\n" },
        { "root $realpath_root;", false,
          "[emerg] the $realpath_root variable cannot be used in the "
          "\"root\" directive in {F}:2\n" },
        { "root /srv/$host;", true, "" },
        { "error_page 499 /x;", false,
          "[emerg] invalid value \"499\" in {F}:2\n" },
        { "error_page 299 /x;", false,
          "[emerg] value \"299\" must be between 300 and 599 in {F}:2\n" },
        { "error_page 600 /x;", false,
          "[emerg] value \"600\" must be between 300 and 599 in {F}:2\n" },
        { "error_page abc /x;", false,
          "[emerg] invalid value \"abc\" in {F}:2\n" },
        { "error_page =200 /x;", false,
          "[emerg] invalid value \"=200\" in {F}:2\n" },
        { "error_page 404 =2x /x;", false,
          "[emerg] invalid value \"=2x\" in {F}:2\n" },
        { "open_file_cache inactive=10s;", false,
          "[emerg] \"open_file_cache\" must have the \"max\" parameter "
          "in {F}:2\n" },
        { "open_file_cache max=0;", false,
          "[emerg] invalid \"open_file_cache\" parameter \"max=0\" "
          "in {F}:2\n" },
        { "open_file_cache max=10 inactive=x;", false,
          "[emerg] invalid \"open_file_cache\" parameter \"inactive=x\" "
          "in {F}:2\n" },
        { "open_file_cache big;", false,
          "[emerg] invalid \"open_file_cache\" parameter \"big\" in {F}:2\n" },
        { "open_file_cache off; open_file_cache off;", false,
          "[emerg] \"open_file_cache\" directive is duplicate in {F}:2\n" },
        { "keepalive_timeout 10s x;", false,
          "[emerg] \"keepalive_timeout\" directive invalid value in {F}:2\n" },
        { "keepalive_timeout 1; keepalive_timeout 2;", false,
          "[emerg] \"keepalive_timeout\" directive is duplicate in {F}:2\n" },
        { "directio 4m; directio off;", false,
          "[emerg] \"directio\" directive is duplicate in {F}:2\n" },
        { "directio many;", false,
          "[emerg] \"directio\" directive invalid value in {F}:2\n" },
        { "resolver 127.0.0.1; resolver 127.0.0.2;", false,
          "[emerg] \"resolver\" directive is duplicate in {F}:2\n" },
        { "server { location /x { internal; internal; } }", false,
          "[emerg] \"internal\" directive is duplicate in {F}:2\n" },
        { "internal;", false,
          "[emerg] \"internal\" directive is not allowed here in {F}:2\n" },
        { "gzip_disable \"(\";", false,
          "[emerg] pcre2_compile() failed: missing closing parenthesis in "
          "\"(\" in {F}:2\n" },
        { "gzip_disable msie6 \"MSIE [4-6]\\.\";", true, "" },
        { "limit_rate 10x;", false,
          "[emerg] \"limit_rate\" directive invalid value in {F}:2\n" },
        { "limit_rate $arg_rate; limit_rate_after 1m;", true, "" },
        { "satisfy some;", false,
          "[emerg] invalid value \"some\" in {F}:2\n" },
        { "keepalive_disable msie6 safari;", true, "" },
        { "server_name x;", false,
          "[emerg] \"server_name\" directive is not allowed here "
          "in {F}:2\n" },
        { "server { location /x { server_names_hash_max_size 1; } }", false,
          "[emerg] \"server_names_hash_max_size\" directive is not allowed "
          "here in {F}:2\n" },
        { "server { location /x { limit_except GET { root /x; } } }", false,
          "[emerg] \"root\" directive is not allowed here in {F}:2\n" },
        { "server { location /x { if_modified_since before; "
          "client_body_in_file_only clean; gzip_http_version 1.0;"
          " gzip_proxied expired any; server_tokens build;"
          " lingering_close always; early_hints $http_a $arg_b; } }", true, "" },
        { "client_body_temp_path /tmp/cb 1 2;", true, "" },
        { "server {", false,
          "[emerg] unexpected end of file, expecting \"}\" in {F}:4\n" },
        { "server { location /x { types { text/html html;", false,
          "[emerg] unexpected end of file, expecting \"}\" in {F}:4\n" },
    };

    // The fixture is fresh for the first row; the later ones must drop the previous row's
    // configuration and log.
    bool first = true;

    for (const dir_case &t : cases) {
        if (!first) {
            reset();
        }
        first = false;

        // The parse has to come before ok(), which reports on it.
        std::string m = http(t.conf);
        // Both checks print the row's text and do not stop the loop, so a single run shows all the
        // rows that fail.
        EXPECT_EQ(ok(), t.ok) << t.conf;
        EXPECT_EQ(m, t.log) << t.conf;
    }
}

// Accepting a directive does not show what was stored, so this test reads the values back from the
// location's configuration after loading, and from the enclosing server's to see that nothing
// moved upwards.
TEST_F(HttpConf, MergedFlagsAndWords)
{
    ASSERT_EQ(http("server { location /x { if_modified_since before;\n"
                   "  client_body_in_file_only clean; gzip_http_version 1.0;\n"
                   "  gzip_proxied expired any; keepalive_disable none;\n"
                   "  gzip_disable msie6; server_tokens build;\n"
                   "  send_lowat 1k; limit_rate 10k; } }"), "[warn] \"send_lowat\" is not supported, ignored in {F}:6\n");

    vln_http_core_loc_conf_t *c;
    // Fills c with the configuration of location "/x" in the first server.
    find(0, "/x", &c);
    // The directive takes words, not just on and off, so the stored value is a number that can
    // exceed 1; the same holds for client_body_in_file_only and server_tokens below.
    EXPECT_EQ(c->if_modified_since, 2u);
    EXPECT_EQ(c->client_body_in_file_only, 2u);
    // Version 1.0 is kept as the integer 1000.
    EXPECT_EQ(c->gzip_http_version, 1000u);
    // Two words were given and two bits are set, 0x200 and 0x4: the words of one directive gather
    // in a mask.
    EXPECT_EQ(c->gzip_proxied, 0x204u);
    // The word "none" is stored as a bit of its own and not as an empty mask.
    EXPECT_EQ(c->keepalive_disable, 0x2u);
    EXPECT_EQ(c->gzip_disable_msie6, 1u);
    EXPECT_EQ(c->server_tokens, 2u);
    // The 1k is dropped along with the warning, so the field stays 0.
    EXPECT_EQ(c->send_lowat, 0u);
    // A null pointer means that no limit was set, so this must hold before the fields behind it
    // are read.
    ASSERT_NE(c->limit_rate, nullptr);
    // No lengths means that the value is a constant, without variables to evaluate per request;
    // the table above shows that "$arg_rate" is accepted too. The constant is already parsed: 10k
    // is 10 * 1024 = 10240.
    EXPECT_EQ(c->limit_rate->lengths, nullptr);
    EXPECT_EQ(c->limit_rate->u.size, 10240u);
    // Settings are inherited from server to location and never the other way, so the server's own
    // configuration must still show no limit and no msie6 flag.
    EXPECT_EQ(server_loc(0)->limit_rate, nullptr);
    EXPECT_EQ(server_loc(0)->gzip_disable_msie6, 0u);
}

} // namespace
