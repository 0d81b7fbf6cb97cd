/*
 * map and split_clients: lookups of exact, wildcard and expression keys,
 * shared and computed values, captures around a lookup, the block's
 * messages, and the split of hash space by percentages.
 */
#include "http_request_util.h"

#include "vln_http_split_clients_module.h"

namespace {

using httptest::HttpConf;
using httptest::HttpReq;

// One row of a lookup table. In the host rows uri is a request target whose h argument holds the
// key; in the uri rows it is the key itself, written over the request's uri.
struct lookup_case {
    const char  *uri;
    const char  *value;
};

TEST_F(HttpReq, MapLookups)
{
    // .example.com covers the bare name as well as names below it, while *.star.test needs a label
    // in front, so star.test falls to the default. In the second map the C escape leaves one
    // backslash for the parser, which makes \default and \~x plain keys instead of the default
    // entry and an expression.
    ASSERT_EQ(http("map $arg_h $host_map {\n"
                   "  hostnames;\n"
                   "  default other;\n"
                   "  .example.com dot;\n"
                   "  *.star.test star;\n"
                   "  www.tail.* tail;\n"
                   "  exact.test exact;\n"
                   "}\n"
                   "map $uri $uri_map {\n"
                   "  ~^/a a1;\n"
                   "  ~^/a/b a2;\n"
                   "  /a/b/exact exact;\n"
                   "  ~*^/CASE caseless;\n"
                   "  ~^/n/(?<tail>.*)$ \"named $tail\";\n"
                   "  ~^/c/(.*)$ \"cap $1\";\n"
                   "  \\default literal-default;\n"
                   "  \\~x literal-tilde;\n"
                   "}\n"
                   "server { location / { } }"), "");
    ASSERT_TRUE(ok());

    static const lookup_case hosts[] = {
        { "/?h=example.com", "dot" },
        { "/?h=www.example.com", "dot" },
        { "/?h=a.b.example.com.", "dot" },     /* trailing dot ignored */
        { "/?h=example.com.", "dot" },
        { "/?h=EXAMPLE.Com", "dot" },
        { "/?h=badexample.com", "other" },
        { "/?h=x.star.test", "star" },
        { "/?h=star.test", "other" },
        { "/?h=www.tail.org", "tail" },
        { "/?h=exact.test", "exact" },
        { "/?h=exact.test.", "exact" },
        { "/?h=", "other" },
    };

    for (const lookup_case &c : hosts) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(var(request(c.uri), "host_map"), c.value);
    }

    static const lookup_case uris[] = {
        { "/a/b", "a1" },                      /* the first expression wins */
        { "/a/b/exact", "exact" },             /* exact keys before them */
        { "/case", "caseless" },
        { "/n/xyz", "named xyz" },
        { "/c/q", "cap q" },
        { "default", "literal-default" },
        { "/~x", "<not found>" },
        { "~x", "literal-tilde" },
        { "/zz", "" },                         /* no default: empty */
    };

    for (const lookup_case &c : uris) {
        SCOPED_TRACE(c.uri);
        vln_http_request_t *r = request("/");
        // Keys like "default" and "~x" have no leading slash and could not come from a request
        // line, so the uri is replaced by hand. This must happen before the variable is read,
        // since the lookup uses the uri of that moment.
        r->uri = text(c.uri);
        std::string got = var(r, "uri_map");
        // An absent variable and an empty value count as equal here: both sides turn "<not found>"
        // into "". The "/~x" and "/zz" rows therefore check the same thing, a miss with no
        // default.
        EXPECT_EQ(got == "<not found>" ? "" : got,
                  std::string(c.value) == "<not found>" ? "" : c.value);
    }
}

TEST_F(HttpReq, MapLeavesTheRequestCapturesAsItFoundThem)
{
    // The map's expression has two groups and the location's has one, so a lookup that wrote its
    // match into the request would change both the count and the offsets compared below.
    ASSERT_EQ(http("map $arg_k $m { ~^(\\w)(\\w)$ \"$2$1\"; default d; }\n"
                   "server { location ~ ^/m/(.*)$ { } }"), "");
    ASSERT_TRUE(ok());

    vln_http_request_t *r = request("/m/outer?k=ab");
    // A capture takes two offsets, start and end: the whole match and the one group of the
    // location make four. The fixed array below relies on this, hence the assertion that stops the
    // test.
    ASSERT_EQ(r->ncaptures, 4);
    int before[4];
    memcpy(before, r->captures, sizeof(before));
    u_char *data = r->captures_data;

    /* its own value saw its match's captures */
    EXPECT_EQ(var(r, "m"), "ba");

    EXPECT_EQ(r->ncaptures, 4);
    EXPECT_EQ(r->captures_data, data);
    EXPECT_EQ(memcmp(before, r->captures, sizeof(before)), 0);

    /* a miss leaves them too */
    vln_http_request_t *r2 = request("/m/x?k=abc");
    // Three letters do not fit the anchored two-letter expression, so this lookup tries it, fails
    // and takes the default. The snapshot is taken anew because r2 has offsets of its own.
    memcpy(before, r2->captures, sizeof(before));
    EXPECT_EQ(var(r2, "m"), "d");
    EXPECT_EQ(r2->ncaptures, 4);
    EXPECT_EQ(memcmp(before, r2->captures, sizeof(before)), 0);
}

TEST_F(HttpReq, MapValuesAreSharedAndVolatileOnesComputedAgain)
{
    // $a has constant values for /x and /y and one computed from an argument for /z. $b is named
    // in an if so that it gets an index, which the flushed lookup further down needs.
    ASSERT_EQ(http("map $uri $a { /x same; /y same; /z \"$arg_q\"; }\n"
                   "map $uri $b { volatile; default $arg_q; }\n"
                   "server { location / { if ($b) { } } }"), "");
    ASSERT_TRUE(ok());

    vln_http_request_t *r = request("/z?q=1");
    EXPECT_EQ(var(r, "a"), "1");

    vln_http_request_t *rx = request("/x"), *ry = request("/y");
    vln_str_t n = text("a");
    // The value records are fetched directly instead of through var(), which returns a copy of the
    // text: sharing shows only in the data pointers, here taken from two separate requests.
    vln_http_variable_value_t *vx =
        vln_http_get_variable(rx, &n, vln_hash_key(n.data, n.len));
    vln_http_variable_value_t *vy =
        vln_http_get_variable(ry, &n, vln_hash_key(n.data, n.len));
    ASSERT_TRUE(vx && vy);
    /* one record for the text of both keys */
    EXPECT_EQ(vx->data, vy->data);

    vln_http_request_t *rb = request("/?q=first");
    vln_int_t index = -1;
    vln_http_variable_t *v = (vln_http_variable_t *) cmcf()->variables.elts;
    for (vln_uint_t i = 0; i < cmcf()->variables.nelts; i++) {
        // Names are counted strings, so the length is compared along with the letter; without it a
        // longer name starting with b would match too.
        if (v[i].name.len == 1 && v[i].name.data[0] == 'b') {
            index = (vln_int_t) i;
        }
    }
    ASSERT_GE(index, 0);
    vln_http_variable_value_t *first = vln_http_get_flushed_variable(rb, index);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->no_cacheable);
    // The argument changes between two reads within one request. A value kept from the first read
    // would still say "first"; "second" shows that the map was evaluated again.
    rb->args = text("q=second");
    vln_http_variable_value_t *again = vln_http_get_flushed_variable(rb, index);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string((char *) again->data, again->len), "second");
}

// A configuration and a fragment its output must contain. An empty message means that it must load
// and print nothing.
struct conf_case {
    const char  *conf;
    const char  *message;
};

TEST_F(HttpConf, MapAndSplitBlockMessages)
{
    std::string long_key(4096, 'k');

    const conf_case cases[] = {
        { "map $uri $m { a; }",
          "[emerg] invalid number of the map parameters in {F}:2" },
        { "map $uri $m { a b c; }",
          "[emerg] invalid number of the map parameters in {F}:2" },
        { "map $uri $m { default a; default b; }",
          "[emerg] duplicate default map parameter in {F}:2" },
        { "map $uri $m { k a; k b; }",
          "[emerg] conflicting parameter \"k\" in {F}:2" },
        { "map $uri $m { K a; k b; }",
          "[emerg] conflicting parameter \"k\" in {F}:2" },
        { "map $uri $m { hostnames; *.a.* x; }",
          "[emerg] invalid hostname or wildcard \"*.a.*\" in {F}:2" },
        { "map $uri $m { ~(a x; }",
          "[emerg] pcre2_compile() failed: missing closing parenthesis in "
          "\"(a\" in {F}:2" },
        { "map $uri m { }", "[emerg] invalid variable name \"m\" in {F}:2" },
        { "map $uri $m { }\nmap_hash_bucket_size 128;",
          "[emerg] \"map_hash_bucket_size\" directive is duplicate in {F}:3" },
        { "map_hash_bucket_size 128;\nmap $uri $m { a b; }", "" },
        { "split_clients $uri $s { 10% a; 20% b; * c; }", "" },
        { "split_clients $uri $s { 0% a; }",
          "[emerg] invalid percent value \"0%\" in {F}:2" },
        { "split_clients $uri $s { abc% a; }",
          "[emerg] invalid percent value \"abc%\" in {F}:2" },
        { "split_clients $uri $s { 0.001% a; }",
          "[emerg] invalid percent value \"0.001%\" in {F}:2" },
        { "split_clients $uri $s { 10 a; }",
          "[emerg] invalid percent value \"10\" in {F}:2" },
        { "split_clients $uri $s { 100.01% a; }",
          "[emerg] percent total is greater than 100% in {F}:2" },
        { "split_clients $uri $s { 42949673% a; }",
          "[emerg] percent total is greater than 100% in {F}:2" },
        { "split_clients $uri $s { 60% a; 50% b; }",
          "[emerg] percent total is greater than 100% in {F}:2" },
        { "split_clients $uri $s { 50%; }",
          "[emerg] invalid number of the split_clients parameters in {F}:2" },
        { "split_clients $uri s { }",
          "[emerg] invalid variable name \"s\" in {F}:2" },
    };

    for (const conf_case &c : cases) {
        SCOPED_TRACE(c.conf);
        // Without a fresh start, the variables and messages of the previous case would mix with
        // those of this one.
        reset();

        std::string got = http(c.conf);
        if (c.message[0] == '\0') {
            EXPECT_TRUE(ok()) << got;
            EXPECT_EQ(got, "");

        } else {
            EXPECT_FALSE(ok());
            EXPECT_NE(got.find(c.message), std::string::npos) << got;
        }
    }

    /* a long key is a key like any other, up to what a word may hold */
    reset();
    // A bucket of 64 bytes cannot hold a 4000-byte key, so the build fails after parsing has
    // succeeded. The same key passes below with buckets of 8192.
    EXPECT_EQ(http("map $uri $m { " + std::string(4000, 'k') + " v; }"),
              "[emerg] could not build map_hash, you should increase "
              "map_hash_bucket_size: 64\n");
    EXPECT_FALSE(ok());
    reset();
    EXPECT_EQ(http("map_hash_bucket_size 8192;\n"
                   "map $uri $m { " + std::string(4000, 'k') + " v; }"), "");
    EXPECT_TRUE(ok());
    reset();
    // At 4096 bytes the word is refused by the parser, before the map sees it, so the message
    // differs from the hash one above.
    EXPECT_NE(http("map $uri $m { " + long_key + " v; }")
                  .find("[emerg] too long parameter \"kkkkkkkkkk...\" "
                        "started in {F}:2"), std::string::npos);
    EXPECT_FALSE(ok());
}

TEST_F(HttpConf, TenThousandHostNamesBuildWithTheDefaultSizes)
{
    std::string conf = "map $host $m { hostnames;\n";
    for (int i = 0; i < 10000; i++) {
        conf += "name" + std::to_string(i) + ".example.org v;\n";
    }
    conf += "}";

    std::string got = http(conf);
    EXPECT_TRUE(ok()) << got;
    // The warning is required, not just tolerated: with this many names the build must fall back
    // to a less than optimal table and still succeed.
    EXPECT_NE(got.find("[warn] could not build optimal map_hash"),
              std::string::npos) << got;
}

TEST_F(HttpConf, SplitThresholdsOfParts)
{
    // Parts are hundredths of a percent, 10000 being the whole. Each share of 4294967295 is
    // rounded down by itself and then added: 5000 gives 2147483647, 2500 gives 1073741823,
    // together 3221225470. Rounding the sum of 7500 instead would give 3221225471. A threshold of
    // 0 means no upper bound.
    struct {
        std::vector<uint32_t>  in;
        std::vector<uint32_t>  out;    /* empty: refused */
    } cases[] = {
        { { 1000, 2000 }, { 429496729, 1288490188 } },
        { { 5000, 5000 }, { 2147483647, 0 } },          /* the last is 0 */
        { { 5000, 2500 }, { 2147483647, 3221225470u } },
        { { 1000, 0 }, { 429496729, 0 } },              /* "*" */
        { { 0, 1 }, {} },                               /* nothing after "*" */
        { { 9999, 2 }, {} },
        { { 10000 }, { 0 } },
        { { 1 }, { 429496 } },
    };

    for (auto &c : cases) {
        // The thresholds are written over the parts in place, so the call works on a copy and the
        // row keeps its input.
        std::vector<uint32_t> p = c.in;
        uint32_t done = vln_http_split_clients_thresholds(&cf_, p.data(),
                                                          p.size());
        EXPECT_EQ(done, c.out.empty() ? 0u : 1u);
        if (done) {
            EXPECT_EQ(p, c.out);
        }
    }

    EXPECT_NE(messages().find("percent total is greater than 100%"),
              std::string::npos);
}

TEST_F(HttpReq, SplitClientsGivesEveryKeyOnePart)
{
    // $half and $part hash the same key and have the same first bound. The percentages of $part
    // add up to 75, so the remaining quarter of the keys gets an empty value.
    ASSERT_EQ(http("split_clients \"$arg_k\" $half { 50% a; 50% b; }\n"
                   "split_clients \"$arg_k\" $part { 50% a; 25% b; }\n"
                   "server { location / { } }"), "");
    ASSERT_TRUE(ok());

    int empty = 0, a = 0;
    for (int i = 0; i < 400; i++) {
        std::string k = "/?k=client" + std::to_string(i);
        std::string half = var(request(k), "half");
        EXPECT_TRUE(half == "a" || half == "b") << half;
        a += half == "a";

        std::string part = var(request(k), "part");
        empty += part.empty();
        /* the same key always lands in the same part of equal bounds */
        if (part == "a") {
            // The reverse need not be checked per key: the first bound is 2147483647 in both
            // blocks, so a key below it is "a" in both.
            EXPECT_EQ(half, "a");
        }
    }

    /* about a quarter get nothing, about half get a */
    EXPECT_GT(empty, 50);
    // The expected counts are 100 empty and 200 "a" out of 400. The keys are fixed and the hash
    // has no random input, so the wide margins guard against a skewed hash, not against chance.
    EXPECT_LT(empty, 150);
    EXPECT_GT(a, 140);
    EXPECT_LT(a, 260);

    /* the hash of "abc" with the length as seed decides */
    uint32_t h = vln_murmur_hash2((u_char *) "abc", 3);
    // The comparison is strict: a hash equal to the threshold belongs to the next part.
    EXPECT_EQ(var(request("/?k=abc"), "half"), h < 2147483647u ? "a" : "b");
}

} // namespace
