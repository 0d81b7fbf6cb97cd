/*
 * Variables: the core rows on a request, joins of repeated lines, the
 * binding of names and prefixes, duplicates, the depth guard, named
 * captures, caching, the request identifier and the map lookup.
 */
#include "http_request_util.h"

#include <set>

namespace {

using httptest::HttpReq;

// A pair of variable name and expected text. "<not found>" marks a variable that has no value,
// which differs from one found with an empty value: for the query "x=1&y=", arg_y gives "" and
// arg_z gives "<not found>".
struct var_case {
    const char  *name;
    const char  *value;
};

TEST_F(HttpReq, CoreVariablesOfARequest)
{
    // http() returns what was logged while the configuration was read, so an empty string means
    // that it was accepted silently. The root ends in a slash here, and document_root below is
    // expected without it.
    ASSERT_EQ(http("server { server_name one.example two;\n"
                   " location / { root /srv/www/; } }"), "");

    vln_http_request_t *r = request("/d/f.txt?x=1&y=",
                                    { { "X-Forwarded-For", "1.1.1.1" },
                                      { "X-Custom-Thing", "a" },
                                      { "x-custom-thing", "b" },
                                      { "Gone", "x" },
                                      { "Cookie", "s=1; t=2" } });
    // The header lines lie in the first list part in the order given to request(), so h[0] is
    // X-Forwarded-For, h[3] is Gone and h[4] is Cookie. Inserting a header above means renumbering
    // these uses.
    auto *h = (vln_header_line_t *) r->headers_in.headers.part.elts;
    r->headers_in.x_forwarded_for = &h[0];
    // A header line whose hash is zero counts as removed, so http_gone must not find it although
    // its name and value are still in the list.
    h[3].hash = 0;
    r->headers_in.cookie = &h[4];
    vln_str_set(&r->http_protocol, "HTTP/1.1");
    vln_str_set(&r->method_name, "GET");
    r->http_version = VLN_HTTP_VERSION_11;
    r->port = 8080;
    conn_.requests = 3;

    // These rows are read before any response exists, so status prints as "000" and most
    // sent_http_ names are not found. The two X-Custom-Thing lines differ in case but are joined
    // in request order as "a, b". A bare "arg_" names no argument and is not found.
    static const var_case cases[] = {
        { "remote_addr", "127.0.0.1" },
        { "remote_port", "40123" },
        { "binary_remote_addr", "\x7f\x00\x00\x01" },
        { "http_x_forwarded_for", "1.1.1.1" },
        { "http_x_custom_thing", "a, b" },
        { "http_gone", "<not found>" },
        { "http_host", "<not found>" },
        { "cookie_t", "2" },
        { "cookie_u", "<not found>" },
        { "arg_x", "1" },
        { "arg_y", "" },
        { "arg_z", "<not found>" },
        { "arg_", "<not found>" },
        { "args", "x=1&y=" },
        { "query_string", "x=1&y=" },
        { "is_args", "?" },
        { "uri", "/d/f.txt" },
        { "document_uri", "/d/f.txt" },
        { "request_uri", "/d/f.txt?x=1&y=" },
        { "server_protocol", "HTTP/1.1" },
        { "request_method", "GET" },
        { "host", "one.example" },
        { "server_name", "one.example" },
        { "scheme", "http" },
        { "https", "" },
        { "request_port", "8080" },
        { "is_request_port", ":" },
        { "document_root", "/srv/www" },
        { "request_filename", "/srv/www/d/f.txt" },
        { "remote_user", "<not found>" },
        { "realpath_root", "/srv/www" },
        { "status", "000" },
        { "pipe", "." },
        { "request_completion", "" },
        { "velno_version", "1.31.2" },
        { "hostname", "box.example" },
        { "connection_requests", "3" },
        { "proxy_protocol_addr", "<not found>" },
        { "proxy_protocol_server_port", "<not found>" },
        { "proxy_protocol_tlv_alpn", "<not found>" },
        { "content_length", "<not found>" },
        { "limit_rate", "0" },
        { "sent_http_connection", "close" },
        { "sent_http_keep_alive", "<not found>" },
        { "sent_http_transfer_encoding", "<not found>" },
        { "sent_http_content_length", "<not found>" },
        { "sent_http_content_type", "<not found>" },
        { "sent_http_last_modified", "<not found>" },
        { "sent_http_x_other", "<not found>" },
        { "sent_trailer_x", "<not found>" },
        { "no_such_name", "<not found>" },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string want = c.value;
        if (strcmp(c.name, "binary_remote_addr") == 0) {
            // The address holds zero bytes, and assigning it from the C string would stop after
            // the first byte, 0x7f. The explicit length keeps all four.
            want.assign("\x7f\x00\x00\x01", 4);
        }
        EXPECT_EQ(var(r, c.name), want);
    }

    /* the response side once a response exists */
    r->headers_out.status = 200;
    r->headers_out.content_length_n = 1234;
    // Zero is a real time, the first second of 1970, and must be printed as a date. The table
    // above saw the header as not found before this assignment, so "not set" is some other value.
    r->headers_out.last_modified_time = 0;
    r->keepalive = 1;
    r->chunked = 1;
    vln_str_set(&r->headers_out.content_type, "text/plain");
    // Headers without a field of their own are found by walking the list: the name is matched in
    // lower case with dashes turned to underscores, so X-Other answers to sent_http_x_other.
    // Trailers have a separate list and the sent_trailer_ prefix.
    add_header(&r->headers_out.headers, "X-Other", "o");
    add_header(&r->headers_out.trailers, "X", "t");

    static const var_case out[] = {
        { "status", "200" },
        { "sent_http_content_length", "1234" },
        { "sent_http_last_modified", "Thu, 01 Jan 1970 00:00:00 GMT" },
        { "sent_http_connection", "keep-alive" },
        { "sent_http_transfer_encoding", "chunked" },
        { "sent_http_content_type", "text/plain" },
        { "sent_http_x_other", "o" },
        { "sent_trailer_x", "t" },
    };

    for (auto &c : out) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(var(r, c.name), c.value);
    }

    // Status 101 takes precedence over keepalive, which is still 1 from above and gave
    // "keep-alive" a moment ago.
    r->headers_out.status = 101;
    EXPECT_EQ(var(r, "sent_http_connection"), "upgrade");

    r = request("/", { { "Authorization", "Basic dXNlcjpwdw==" } });
    // The request has a single header line, so the first element is the Authorization header. The
    // pointer is set by hand, as with x_forwarded_for and cookie earlier, because remote_user
    // reads that field.
    r->headers_in.authorization =
        (vln_header_line_t *) r->headers_in.headers.part.elts;
    EXPECT_EQ(var(r, "remote_user"), "user");

    // No response status has been set on this second request, so the value comes from err_status.
    r->err_status = 404;
    EXPECT_EQ(var(r, "status"), "404");

    r = request("/");
    // With neither status set, an HTTP/0.9 request reports "009", where the first request with
    // version 1.1 reported "000".
    r->http_version = VLN_HTTP_VERSION_9;
    EXPECT_EQ(var(r, "status"), "009");
}

TEST_F(HttpReq, TimesAndCounters)
{
    ASSERT_EQ(http("server { location / { } }"), "");

    vln_http_request_t *r = request("/");
    // Seconds, a dot and exactly three digits of milliseconds; the fraction keeps its leading
    // zeros.
    static const std::regex msec("[0-9]+\\.[0-9]{3}");

    EXPECT_TRUE(std::regex_match(var(r, "msec"), msec));
    EXPECT_TRUE(std::regex_match(var(r, "request_time"), msec));
    EXPECT_TRUE(std::regex_match(var(r, "connection_time"), msec));
    EXPECT_TRUE(std::regex_match(var(r, "pid"), std::regex("[0-9]+")));
    // The expected text is the server's cached log time and not a fresh reading of the clock, so a
    // second passing during the test does not make the two differ.
    EXPECT_EQ(var(r, "time_local"),
              std::string((char *) vln_cached_http_log_time.data,
                          vln_cached_http_log_time.len));

    /* a request that began in the future still takes no negative time */
    r->start_sec = vln_time() + 100;
    // The start lies 100 seconds ahead, so the plain difference would be about -100 seconds. It is
    // raised to zero and still printed with three decimals.
    EXPECT_EQ(var(r, "request_time"), "0.000");
}

TEST_F(HttpReq, RequestIdIsCachedPerRequestAndDiffersBetweenThem)
{
    // The variable is used twice in one value, so a single evaluation already shows whether both
    // uses share one identifier.
    ASSERT_EQ(http("server { location / { early_hints "
                   "$request_id-$request_id; } }"), "");

    std::set<std::string> seen;

    for (int i = 0; i < 4; i++) {
        vln_http_request_t *r = request("/");
        std::string v = eval(r, page("/"));

        // Two identifiers of 32 hexadecimal digits and the dash between them make 32 + 1 + 32 = 65
        // characters. The halves are then taken from offsets 0 and 33.
        ASSERT_EQ(v.size(), 65u) << v;
        std::string a = v.substr(0, 32);
        EXPECT_EQ(a, v.substr(33));
        EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
        // Evaluating again for the same request must return the cached identifier and not draw a
        // new one.
        EXPECT_EQ(eval(r, page("/")), v);
        // insert() reports false for a value already in the set, so this fails if two of the four
        // requests share an identifier.
        EXPECT_TRUE(seen.insert(a).second);
    }
}

TEST_F(HttpReq, UncacheableValuesFollowTheRequest)
{
    ASSERT_EQ(http("server { server_name s; location / {"
                   " early_hints $uri|$host; } }"), "");

    vln_http_request_t *r = request("/a");
    // The host name stored on the request is preferred to the configured server_name, so $host
    // gives "h1" and not "s".
    r->headers_in.server = text("h1");

    EXPECT_EQ(eval(r, page("/")), "/a|h1");

    r->uri = text("/rewritten");
    r->headers_in.server = text("h2");

    // Both sources have changed, but only $uri is read afresh. $host was cached by the first
    // evaluation and still gives "h1", so code that changes the server name afterwards cannot
    // count on $host following it.
    EXPECT_EQ(eval(r, page("/")), "/rewritten|h1");
}

TEST_F(HttpReq, NamedCapturesBecomeVariables)
{
    // Both expressions capture "user". Two captures may share one variable, and whichever
    // expression ran last for the request supplies its value.
    ASSERT_EQ(http("server { location ~ ^/n/(?<user>\\w+)/(?<id>\\d+)$ {"
                   " early_hints $user:$id; }\n"
                   " location ~ ^/m/(?<user>\\w+)$ { } }"), "");

    vln_http_request_t *r = request("/n/bob/7");
    EXPECT_EQ(eval(r, page("/n/bob/7")), "bob:7");

    /* before any match the names are not found */
    vln_http_core_loc_conf_t *clcf;
    // find() is given no request, so it selects the location without storing captures on one. The
    // request created next therefore starts with none.
    find(0, "/n/bob/7", &clcf);
    r = request("/plain");
    // A variable that is not found adds nothing to a complex value, so only the literal colon
    // between the two names is left.
    EXPECT_EQ(eval(r, (vln_http_complex_value_t *)
                         clcf->early_hints->elts), ":");

    vln_str_t s = text("/m/eve");
    find(0, "/m/eve", &clcf);
    // The expression is run on a string of its own, not on the request's URI "/plain". The
    // captures and the named variable come from the string passed in.
    EXPECT_EQ(vln_http_regex_exec(r, clcf->regex, &s), VLN_OK);
    EXPECT_EQ(var(r, "user"), "eve");
    // The count is of offsets and not of groups: a start and an end for the whole match and for
    // the single group make 2 * 2 = 4.
    EXPECT_EQ(r->ncaptures, 4);
}

/* Server names and locations chosen for a request set its captures and
 * named variables. */
TEST_F(HttpReq, RequestMatchersSetCaptures)
{
    ASSERT_EQ(http("server { listen 80; server_name ~^(?<sub>\\w+)\\.ex$;\n"
                   " location ~ ^/p/(?<page>\\w+)$ { } }"), "");

    vln_http_request_t *r = request("/");
    vln_http_core_srv_conf_t *cscf = nullptr;
    vln_str_t host = text("www.ex");

    // Passing the request lets the matching server name leave its captures on it. The connection
    // and the virtual names of the listening address supply the candidates.
    ASSERT_EQ(vln_http_find_virtual_server(&conn_,
                  addr_conf(0, "127.0.0.1")->virtual_names, &host, r, &cscf),
              VLN_OK);
    EXPECT_EQ(cscf, server(0));
    EXPECT_EQ(var(r, "sub"), "www");

    // The search receives the address of this local pointer and may redirect it to the location
    // found. The server's own context keeps its value.
    void **loc_conf = server(0)->ctx->loc_conf;
    vln_str_t uri = text("/p/home");
    // The matcher is passed as a callback together with its data, here the request, which is how
    // the location search comes to set named variables.
    ASSERT_EQ(vln_http_find_location(&loc_conf, &uri,
                                     vln_http_regex_match_request, r),
              VLN_OK);
    EXPECT_EQ(var(r, "page"), "home");
    // The location's expression has since run on the same request, yet "sub" keeps its value: a
    // named variable outlives the captures it was taken from.
    EXPECT_EQ(var(r, "sub"), "www");
}

// A configuration and the exact log it must produce, with {F} where the name of the configuration
// file would appear. An empty log means that the configuration is accepted.
struct conf_case {
    const char  *conf;
    const char  *log;
};

class VariableConf : public HttpReq,
                     public ::testing::WithParamInterface<conf_case> {};

TEST_P(VariableConf, Messages)
{
    EXPECT_EQ(http(GetParam().conf), GetParam().log);
    // Success and an empty log must go together, so a failure without a message is caught as well
    // as a message without a failure.
    EXPECT_EQ(ok(), GetParam().log[0] == '\0');
}

// Names of built-in variables cannot be captured, and the comparison ignores case: "Host" collides
// with host, while the message repeats it as written. Prefixes such as http_ or arg_ accept any
// ending, even an empty one. The ssl_ names are a closed list, so one extra letter in
// "ssl_protocols" makes the name unknown.
INSTANTIATE_TEST_SUITE_P(Binding, VariableConf, ::testing::Values(
    conf_case{ "server { location ~ ^/(?<uri>.*)$ { } }",
               "[emerg] the duplicate \"uri\" variable in {F}:2\n" },
    conf_case{ "server { location ~ ^/(?<Host>.*)$ { } }",
               "[emerg] the duplicate \"Host\" variable in {F}:2\n" },
    conf_case{ "server { location ~ ^/(?<u>.*)$ { }"
               " location ~ ^/x/(?<u>.*)$ { } }", "" },
    conf_case{ "early_hints $http_x_y$sent_http_z$sent_trailer_t"
               "$cookie_c$arg_a$proxy_protocol_tlv_0x01$arg_;", "" },
    conf_case{ "early_hints $htt;",
               "[emerg] unknown \"htt\" variable in {F}:3\n" },
    /* the TLS module's variables are known, their family is not open */
    conf_case{ "early_hints $ssl_protocol$ssl_client_v_remain;", "" },
    conf_case{ "early_hints $ssl_protocols;",
               "[emerg] unknown \"ssl_protocols\" variable in {F}:3\n" },
    conf_case{ "limit_rate ${arg_r;", "[emerg] the closing bracket in "
               "\"arg_r\" variable is missing in {F}:2\n" },
    conf_case{ "root /srv/$;", "[emerg] invalid variable name in {F}:2\n" }));

/* A getter that asks for its own variable again: the guard stops the
 * nesting after 100 evaluations. */
static int  depth_calls;

// The data argument carries the variable's own index, so the lookup below enters this function
// again. Once the guard refuses a level, the NULL becomes VLN_ERROR here and travels up through
// every nested call.
static vln_int_t
self_getter(vln_http_request_t *r, vln_http_variable_value_t *v,
    uintptr_t data)
{
    depth_calls++;

    if (vln_http_get_indexed_variable(r, data) == NULL) {
        return VLN_ERROR;
    }

    v->not_found = 1;
    return VLN_OK;
}

TEST_F(HttpReq, MutualReferenceStopsAtDepth100)
{
    /* without the default access log, whose format would index its
     * own variables first */
    ASSERT_EQ(http("server { access_log off;"
                   " location / { early_hints $uri; } }"), "");

    auto *v = (vln_http_variable_t *) cmcf()->variables.elts;
    // The replaced getter relies on $uri being the only indexed variable, at index 0. Any other
    // variable used by the configuration would shift it.
    ASSERT_EQ(cmcf()->variables.nelts, 1u);
    v[0].get_handler = self_getter;
    // The index that self_getter passes back to the lookup.
    v[0].data = 0;

    vln_http_request_t *r = request("/");
    depth_calls = 0;

    // The outermost lookup fails too: an error at the deepest level is not turned into an empty or
    // missing value on the way out.
    EXPECT_EQ(vln_http_get_indexed_variable(r, 0), nullptr);
    EXPECT_EQ(depth_calls, 100);
    EXPECT_NE(messages().find("[error] cycle while evaluating variable "
                              "\"uri\""), std::string::npos);

    /* the guard is whole again afterwards */
    v[0].get_handler = vln_http_core_variables[0].get_handler;
    // The built-in table ends with an entry whose name is empty. The length is compared before the
    // bytes, so memcmp reads three bytes only from names that have three.
    for (auto *cv = vln_http_core_variables; cv->name.len; cv++) {
        if (cv->name.len == 3 && memcmp(cv->name.data, "uri", 3) == 0) {
            v[0].get_handler = cv->get_handler;
            v[0].data = cv->data;
        }
    }

    // A new request carries no value left from the failed evaluation. If the depth had not been
    // restored on the error path, this ordinary lookup would be refused as well.
    r = request("/again");
    EXPECT_EQ(eval(r, page("/")), "/again");
}

TEST_F(HttpReq, RootAndAliasWithCaptures)
{
    ASSERT_EQ(http("server { location ~ ^/img/(\\w+)$ { root /srv/$1; }\n"
                   " location ~ ^/a(.*)$ { alias /data; }\n"
                   " location /rel { root $arg_d/x; } }"), "");

    vln_http_core_loc_conf_t *clcf;

    find(0, "/img/cat", &clcf);
    // A root with captures or variables is compiled into a script, and root_lengths is then not
    // null. The directory is worked out for each request, here "/srv/" plus "cat".
    ASSERT_NE(clcf->root_lengths, nullptr);
    EXPECT_EQ(var(request("/img/cat"), "document_root"), "/srv/cat");

    find(0, "/ab", &clcf);
    // This alias contains no variable, yet in an expression location it is compiled to a script
    // like the others, and its alias field holds the largest size_t instead of a length.
    EXPECT_NE(clcf->root_lengths, nullptr);
    EXPECT_EQ(clcf->alias, VLN_MAX_SIZE_T_VALUE);

    // A root that turns out relative after evaluation is placed under the prefix, which already
    // ends in a slash: "docs/x" becomes prefix_ + "docs/x".
    EXPECT_EQ(var(request("/rel?d=docs"), "document_root"),
              prefix_ + "docs/x");
}

/* Paths of roots and aliases with captures or variables; a ".." segment
 * the client put in never leaves the configured directory. */
TEST_F(HttpReq, PathsOfEvaluatedRootsAndAliases)
{
    ASSERT_EQ(http("server { location ~ ^/img(.*)$ { alias /srv/img/$1; }\n"
                   " location /r { root /srv/$arg_d; }\n"
                   " location /rel { root $arg_d/x; } }"), "");

    // The root column is the length of the part that comes from the directive. For an alias with
    // captures that is the whole path: "/srv/img//x.png" has 15 characters. For a root it stops
    // before the URI: "/srv/a" has 6. Only a segment that is exactly ".." is refused, so
    // "/srv/img/..x" passes, and "a%2F.." stays one segment because arguments are not decoded.
    struct {
        const char  *uri;
        const char  *path;     /* null: refused */
        size_t       root;
    } cases[] = {
        { "/img/x.png", "/srv/img//x.png", 15 },
        { "/img..x", "/srv/img/..x", 12 },
        { "/img../x", nullptr, 0 },
        { "/img/a/../../etc", nullptr, 0 },
        { "/r/f?d=a", "/srv/a/r/f", 6 },
        { "/r/f?d=..", nullptr, 0 },
        { "/r/f?d=a%2F..", "/srv/a%2F../r/f", 11 },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.uri);

        vln_http_request_t *r = request(c.uri);
        vln_str_t path;
        size_t root = 0;
        // The last argument reserves three extra bytes after the path for a suffix. The result
        // points at the terminating zero, where a caller would write it.
        u_char *last = vln_http_map_uri_to_path(r, &path, &root, 3);

        if (c.path == nullptr) {
            EXPECT_EQ(last, nullptr);
            EXPECT_NE(messages().find("[error] unsafe URI \"/srv/"),
                      std::string::npos);
            continue;
        }

        ASSERT_NE(last, nullptr) << messages();
        // The text is compared up to its zero byte, because path.len also counts the reserved
        // bytes and is larger than the text.
        EXPECT_EQ(std::string((char *) path.data), c.path);
        EXPECT_EQ(root, c.root);
        EXPECT_EQ(*last, '\0');
        EXPECT_GE(path.len, strlen(c.path) + 3);
    }

    vln_http_request_t *r = request("/rel/f?d=docs");
    vln_str_t path;
    size_t root;
    ASSERT_NE(vln_http_map_uri_to_path(r, &path, &root, 0), nullptr);
    EXPECT_EQ(std::string((char *) path.data), prefix_ + "docs/x/rel/f");
    // "docs/x" adds 6 characters to the prefix, and the URI after it is not counted.
    EXPECT_EQ(root, prefix_.size() + 6);
}

TEST_F(HttpReq, MapFindTriesNamesThenExpressions)
{
    ASSERT_EQ(http("server { location / { } }"), "");
    // The expression is compiled below by direct call and not while a configuration is read, so
    // the context it needs is set by hand.
    cf_.ctx = main_ctx();

    vln_hash_keys_arrays_t ha = {};
    ha.pool = pool_;
    ha.temp_pool = pool_;
    ASSERT_EQ(vln_hash_keys_array_init(&ha, VLN_HASH_SMALL), VLN_OK);

    vln_str_t k = text("Exact.Example");
    // The key is added in mixed case and without flags. The cases below find it whatever case the
    // request uses.
    ASSERT_EQ(vln_hash_add_key(&ha, &k, (void *) "exact", 0), VLN_OK);

    vln_http_map_t map = {};
    vln_hash_init_t hinit = {};
    // The table is built straight into the map, so nothing has to be copied before
    // vln_http_map_find uses it.
    hinit.hash = &map.hash.hash;
    hinit.key = vln_hash_key_lc;
    hinit.max_size = 64;
    hinit.bucket_size = 64;
    hinit.name = (char *) "test_map_hash";
    hinit.pool = pool_;
    ASSERT_EQ(vln_hash_init(&hinit, (vln_hash_key_t *) ha.keys.elts,
                            ha.keys.nelts), VLN_OK);

    vln_regex_compile_t rc = {};
    rc.pattern = text("^Up(\\d+)$");
    vln_http_map_regex_t re[1];
    re[0].regex = vln_http_regex_compile(&cf_, &rc);
    ASSERT_NE(re[0].regex, nullptr);
    re[0].value = (void *) "regex";
    // The map borrows this array from the stack, so it must not be used after the test returns.
    map.regex = re;
    map.nregex = 1;

    /* the capture count of the expression was recorded after the
     * main configuration was finished */
    cmcf()->ncaptures = (cmcf()->ncaptures + 1) * 3;

    vln_http_request_t *r = request("/");

    // Names are tried first and without regard to case. The expression is then tried on the text
    // as given, so "Up42" matches and "up42" does not. An empty string matches neither and gives
    // null.
    struct {
        const char  *match;
        const char  *value;
    } cases[] = {
        { "exact.example", "exact" },
        { "EXACT.example", "exact" },
        { "Up42", "regex" },
        { "up42", nullptr },
        { "", nullptr },
        { "other", nullptr },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.match);
        vln_str_t m = text(c.match);
        auto *v = (const char *) vln_http_map_find(r, &map, &m);
        // A null result is replaced by a marker, since a std::string must not be built from a null
        // pointer.
        EXPECT_EQ(v ? std::string(v) : "<null>",
                  c.value ? c.value : "<null>");
    }
}

} // namespace
