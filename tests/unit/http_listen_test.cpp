/*
 * listen and server_name read by the real parser: the parameters and
 * their messages, several listens on one address, the order and binding
 * of a port's addresses, the listening records, and the server-name
 * tables with the choice of a server by host name.
 */
#include "http_conf_util.h"
#include "ssl_test_util.h"

namespace {

using httptest::HttpConf;


// Each case is one configuration snippet, judged on two separate points: whether it is accepted,
// and the exact log text. The comparison is against the whole log, so a message added, dropped or
// moved in the parser breaks the case. The file name has to arrive as {F} in what http() returns.
TEST_F(HttpConf, ListenMessages)
{
    // Some inputs sit on a boundary. backlog=4294967807 is 2^32 + 511, so cutting it to 32 bits
    // before the range check would give a plausible 511. The ipv6only values "o" and "onn" are one
    // letter short and one too long, which a prefix comparison would let through. In the case with
    // four unsupported parameters the messages come in the order the parameters are written.
    static const struct { const char *conf; bool ok; const char *log; }
    cases[] = {
        { "listen 1.2.3.4:80 bogus;", false,
          "[emerg] invalid parameter \"bogus\" in {F}:2\n" },
        { "listen 80 setfib=1;", false,
          "[emerg] invalid parameter \"setfib=1\" in {F}:2\n" },
        { "listen 80 fastopen=10;", false,
          "[emerg] invalid parameter \"fastopen=10\" in {F}:2\n" },
        { "listen 80 backlog=0;", false,
          "[emerg] invalid backlog \"backlog=0\" in {F}:2\n" },
        { "listen 80 backlog=x;", false,
          "[emerg] invalid backlog \"backlog=x\" in {F}:2\n" },
        { "listen 80 backlog=4294967807;", false,
          "[emerg] invalid backlog \"backlog=4294967807\" in {F}:2\n" },
        { "listen 80 rcvbuf=4g;", false,
          "[emerg] invalid rcvbuf \"rcvbuf=4g\" in {F}:2\n" },
        { "listen 80 sndbuf=x;", false,
          "[emerg] invalid sndbuf \"sndbuf=x\" in {F}:2\n" },
        { "listen [::]:80 ipv6only=yes;", false,
          "[emerg] invalid parameter \"ipv6only=yes\" in {F}:2\n" },
        { "listen [::]:80 ipv6only=o;", false,
          "[emerg] invalid ipv6only flags \"o\" in {F}:2\n" },
        { "listen [::]:80 ipv6only=onn;", false,
          "[emerg] invalid ipv6only flags \"onn\" in {F}:2\n" },
        { "listen 80 so_keepalive=30m::10;", false,
          "[emerg] the \"so_keepalive\" parameter accepts only \"on\" or "
          "\"off\" on this platform in {F}:2\n" },
        { "listen 80 quic;", false,
          "[emerg] the \"quic\" parameter requires vln_http_v3_module "
          "in {F}:2\n" },
        { "listen 80 reuseport deferred accept_filter=dataready multipath;",
          true,
          "[emerg] reuseport is not supported on this platform, ignored "
          "in {F}:2\n"
          "[emerg] the deferred accept is not supported on this platform, "
          "ignored in {F}:2\n"
          "[emerg] accept filters \"accept_filter=dataready\" are not "
          "supported on this platform, ignored in {F}:2\n"
          "[emerg] multipath is not supported on this platform, ignored "
          "in {F}:2\n" },
        { "listen 80 http2;", true,
          "[warn] the \"listen ... http2\" directive is deprecated, use "
          "the \"http2\" directive instead in {F}:2\n" },
        { "listen 99999;", false,
          "[emerg] invalid port in \"99999\" of the \"listen\" directive "
          "in {F}:2\n" },
        { "listen nonexistent.invalid:80;", false,
          "[emerg] host not found in \"nonexistent.invalid:80\" of the "
          "\"listen\" directive in {F}:2\n" },
        { "listen 80; listen 80;", false,
          "[emerg] a duplicate listen 0.0.0.0:80 in {F}:2\n" },
        { "server_name *x;", false,
          "[emerg] server name \"*x\" is invalid in {F}:2\n" },
        { "server_name *.;", false,
          "[emerg] server name \"*.\" is invalid in {F}:2\n" },
        { "server_name .;", false,
          "[emerg] server name \".\" is invalid in {F}:2\n" },
        { "server_name a/b;", true,
          "[warn] server name \"a/b\" has suspicious symbols in {F}:2\n" },
        { "server_name ~;", false,
          "[emerg] empty regex in server name \"~\" in {F}:2\n" },
        { "server_name ~(;", false,
          "[emerg] pcre2_compile() failed: missing closing parenthesis in "
          "\"(\" in {F}:2\n" },
    };

    bool first = true;

    // The first case runs on the state the fixture set up; each later one needs reset() first, or
    // listens and log text of the case before would carry over.
    for (auto &t : cases) {
        if (!first) {
            reset();
        }
        first = false;

        // The newline after the brace puts the directives on a line of their own, so a position in
        // a message shows the directive's line and not that of the block.
        std::string m = http(std::string("server {\n") + t.conf + "\n}");
        // The outcome cannot be read off the log level: the unsupported reuseport case logs at
        // emerg and is still accepted, so the result is stated per case.
        EXPECT_EQ(ok(), t.ok) << t.conf;

        /* the server block's first line is 2, its directives' line 3 */
        std::string want = t.log;
        // A log may hold several positions, four in the reuseport case, so the search repeats
        // until none is left. It ends because the replacement, also five characters, does not
        // contain the text searched for.
        for (size_t at; (at = want.find("{F}:2")) != std::string::npos; ) {
            want.replace(at, 5, "{F}:3");
        }
        EXPECT_EQ(m, want) << t.conf;
    }
}

TEST_F(HttpConf, AddressesOfSeveralServers)
{
    // The protocol cases show when a difference is reported. Dropping ssl in a later listen is
    // silent unless that listen also sets a socket option such as bind. Adding a protocol is
    // silent unless an earlier listen had socket options, such as backlog=5. Going ssl, plain, ssl
    // warns at the third. The socket conflicts carry no file position. With ipv6only=off the IPv6
    // wildcard conflicts with an IPv4 address on its port even without bind; by default the two
    // families coexist.
    static const struct { const char *conf; bool ok; const char *log; }
    cases[] = {
        { "server { listen 80 default_server; }\n"
          "server { listen 80 default; }", false,
          "[emerg] a duplicate default server for 0.0.0.0:80 in {F}:3\n" },
        { "server { listen 80 backlog=100; }\n"
          "server { listen 80 backlog=100; }", false,
          "[emerg] duplicate listen options for 0.0.0.0:80 in {F}:3\n" },
        { "server { listen 80 ssl; server_name a; }\n"
          "server { listen 80; server_name b; }", true, "" },
        { "server { listen 80 ssl; server_name a; }\n"
          "server { listen 80; server_name b; }\n"
          "server { listen 80 ssl; server_name c; }", true,
          "[warn] protocol options redefined for 0.0.0.0:80 in {F}:4\n" },
        { "server { listen 80; server_name a; }\n"
          "server { listen 80 proxy_protocol; server_name b; }", true, "" },
        { "server { listen 80 backlog=5; server_name a; }\n"
          "server { listen 80 proxy_protocol; server_name b; }", true,
          "[warn] protocol options redefined for 0.0.0.0:80 in {F}:3\n" },
        { "server { listen 80 ssl backlog=10; server_name a; }\n"
          "server { listen 80 ssl; server_name b; }", true, "" },
        { "server { listen 80; server_name a; }\n"
          "server { listen 80 ssl bind; server_name b; }", true, "" },
        { "server { listen 80 ssl; server_name a; }\n"
          "server { listen 80 bind; server_name b; }", true,
          "[warn] protocol options redefined for 0.0.0.0:80 in {F}:3\n" },
        { "server { listen 127.0.0.1:8080 bind; }\n"
          "server { listen 8080; }", false,
          "[emerg] \"listen 127.0.0.1:8080\" cannot have its own socket "
          "beside the wildcard 0.0.0.0:8080 on this platform\n" },
        { "server { listen [::1]:8080 bind; }\n"
          "server { listen [::]:8080; }", false,
          "[emerg] \"listen [::1]:8080\" cannot have its own socket "
          "beside the wildcard [::]:8080 on this platform\n" },
        { "server { listen 127.0.0.1:8080; }\n"
          "server { listen [::]:8080 ipv6only=off; }", false,
          "[emerg] \"listen 127.0.0.1:8080\" cannot have its own socket "
          "beside the wildcard [::]:8080 on this platform\n" },
        { "server { listen 8080; listen [::]:8080; }", true, "" },
        { "server { listen 127.0.0.1:8080; listen 127.0.0.2:8080; }", true,
          "" },
    };

    bool first = true;

    /* a TLS address needs servers that can answer a handshake; refusing
     * every handshake needs no certificate */
    ssltest::start();

    for (auto &t : cases) {
        if (!first) {
            reset();
        }
        first = false;

        // The prefix ends in a space and not a newline; a line break here would shift the line
        // numbers expected in the table.
        std::string m = http(std::string("ssl_reject_handshake on; ")
                             + t.conf);
        EXPECT_EQ(ok(), t.ok) << t.conf;
        EXPECT_EQ(m, t.log) << t.conf;
    }
}

// Protocol options of one address are joined, not overwritten: the second listen has no ssl, yet
// the address keeps it, so both servers are reached over TLS there. With no default_server given,
// the first server in the text becomes the default.
TEST_F(HttpConf, ProtocolsOfAnAddressAreEitherSides)
{
    ssltest::start();
    ASSERT_EQ(http("ssl_reject_handshake on; "
                   "server { listen 80 ssl; server_name a; }\n"
                   "server { listen 80; server_name b; }"), "");
    ASSERT_EQ(cycle_->listening.nelts, 1u);
    vln_http_addr_conf_t *conf = addr_conf(0, "0.0.0.0");
    EXPECT_EQ(conf->ssl, 1u);
    EXPECT_EQ(conf->default_server, server(0));
}

// An empty server block still has to yield a complete listening record, so this pins the defaults:
// a backlog of 511, buffer sizes of -1 when none are given, and a 512-byte connection pool.
TEST_F(HttpConf, ServerWithoutListenTakesTheWildcardOfPort80)
{
    ASSERT_EQ(http("server { }"), "");
    ASSERT_EQ(cycle_->listening.nelts, 1u);
    EXPECT_EQ(addr_text(0), "0.0.0.0:80");
    vln_listening_t *ls = listening(0);
    EXPECT_EQ(ls->backlog, 511);
    EXPECT_EQ(ls->rcvbuf, -1);
    EXPECT_EQ(ls->sndbuf, -1);
    EXPECT_EQ(ls->type, SOCK_STREAM);
    EXPECT_EQ(ls->wildcard, 1u);
    EXPECT_EQ(ls->handler, vln_http_init_connection);
    EXPECT_EQ(ls->pool_size, 512u);
    EXPECT_EQ(ls->addr_ntop, 1u);
    EXPECT_EQ(((vln_http_port_t *) ls->servers)->naddrs, 1u);
    // With a single server and no captures there is nothing to choose between, so no name tables
    // exist. Code that looks up a host has to accept a null pointer here.
    EXPECT_EQ(addr_conf(0, "0.0.0.0")->virtual_names, nullptr);
}

// Follows values from the directive to the record: 64k becomes 65536 and 32k becomes 32768. The
// pool size comes from the server block rather than from the listen line, and applies although it
// is written after it.
TEST_F(HttpConf, ListenOptionsReachTheListeningRecord)
{
    ASSERT_EQ(http("server { listen 127.0.0.1:81 backlog=77 rcvbuf=64k "
                   "sndbuf=32k so_keepalive=off;\n"
                   "  listen [::]:82 ipv6only=off;\n"
                   "  connection_pool_size 1024; }"), "");
    ASSERT_EQ(cycle_->listening.nelts, 2u);

    vln_listening_t *v4 = listening(0), *v6 = listening(1);
    EXPECT_EQ(addr_text(0), "127.0.0.1:81");
    EXPECT_EQ(v4->backlog, 77);
    EXPECT_EQ(v4->rcvbuf, 65536);
    EXPECT_EQ(v4->sndbuf, 32768);
    // "off" is stored as 2, not 0, so this field must not be tested as a plain true or false.
    EXPECT_EQ(v4->keepalive, 2u);
    EXPECT_EQ(v4->pool_size, 1024u);
    EXPECT_EQ(addr_text(1), "[::]:82");
    EXPECT_EQ(v6->ipv6only, 0u);
    EXPECT_EQ(v6->wildcard, 1u);
}

// Both ends of the range count: 9000-9003 gives four records, in ascending order.
TEST_F(HttpConf, PortRangeGivesOneAddressPerPort)
{
    ASSERT_EQ(http("server { listen 127.0.0.1:9000-9003; }"), "");
    ASSERT_EQ(cycle_->listening.nelts, 4u);
    for (vln_uint_t i = 0; i < 4; i++) {
        EXPECT_EQ(addr_text(i), "127.0.0.1:" + std::to_string(9000 + i));
    }
}

// The range yields 29999 - 20000 + 1 = 10000 records, so the last index, 9999, is port 20000 +
// 9999 = 29999.
TEST_F(HttpConf, LongPortRange)
{
    ASSERT_EQ(http("server { listen 127.0.0.1:20000-29999; }"), "");
    ASSERT_EQ(cycle_->listening.nelts, 10000u);
    EXPECT_EQ(addr_text(9999), "127.0.0.1:29999");
}

TEST_F(HttpConf, UnboundAddressesRideOnTheWildcardSocket)
{
    ASSERT_EQ(http("server { listen 127.0.0.1:80; server_name one; }\n"
                   "server { listen 80; server_name two; }\n"
                   "server { listen 127.0.0.2:80; listen 127.0.0.3:81; }"),
              "");

    /* port 80: the wildcard socket carries both unbound addresses, the
     * wildcard last; port 81 has its own */
    ASSERT_EQ(cycle_->listening.nelts, 2u);
    EXPECT_EQ(addr_text(0), "0.0.0.0:80");
    EXPECT_EQ(addr_text(1), "127.0.0.3:81");

    // The entries may be read as IPv4 addresses because this record is an IPv4 one. The addresses
    // are in network byte order, as inet_addr() returns them.
    auto *port = (vln_http_port_t *) listening(0)->servers;
    ASSERT_EQ(port->naddrs, 3u);
    auto *a = (vln_http_in_addr_t *) port->addrs;
    EXPECT_EQ(a[0].addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(a[1].addr, inet_addr("127.0.0.2"));
    EXPECT_EQ(a[2].addr, INADDR_ANY);

    EXPECT_EQ(addr_conf(0, "127.0.0.1")->default_server, server(0));
    EXPECT_EQ(addr_conf(0, "127.0.0.2")->default_server, server(2));
    EXPECT_EQ(addr_conf(0, "127.0.0.9")->default_server, server(1));
}

// The same sharing for IPv6. The IPv4 address on port 80 does not join the IPv6 wildcard and gets
// its own record, which is why the first record holds two addresses and not three.
TEST_F(HttpConf, UnboundIpv6AddressesRideOnTheIpv6Wildcard)
{
    ASSERT_EQ(http("server { listen [::1]:80; server_name one; }\n"
                   "server { listen [::]:80; server_name two; }\n"
                   "server { listen 127.0.0.1:80; }"), "");
    ASSERT_EQ(cycle_->listening.nelts, 2u);
    EXPECT_EQ(addr_text(0), "[::]:80");
    EXPECT_EQ(addr_text(1), "127.0.0.1:80");
    EXPECT_EQ(((vln_http_port_t *) listening(0)->servers)->naddrs, 2u);

    EXPECT_EQ(addr_conf(0, "::1")->default_server, server(0));
    EXPECT_EQ(addr_conf(0, "fe80::1")->default_server, server(1));
    EXPECT_EQ(addr_conf(1, "127.0.0.1")->default_server, server(2));
}

// The address with bind moves to the front although it is written second; the other two keep their
// order. With no wildcard to carry them, the unbound ones need sockets of their own.
TEST_F(HttpConf, BoundAddressesComeFirstAndWithoutAWildcardAllAreOpened)
{
    ASSERT_EQ(http("server { listen 127.0.0.1:80; listen 127.0.0.2:80 bind;"
                   " listen 127.0.0.3:80; }"), "");
    ASSERT_EQ(cycle_->listening.nelts, 3u);
    EXPECT_EQ(addr_text(0), "127.0.0.2:80");
    EXPECT_EQ(addr_text(1), "127.0.0.1:80");
    EXPECT_EQ(addr_text(2), "127.0.0.3:80");
}

TEST_F(HttpConf, ServerNamesChooseTheServer)
{
    ASSERT_EQ(http("server { listen 80; server_name example.com"
                   " www.EXAMPLE.com; }\n"
                   "server { listen 80; server_name *.example.com; }\n"
                   "server { listen 80; server_name mail.*; }\n"
                   "server { listen 80; server_name ~^(?<n>[a-z]+)\\.re$"
                   " ~^x\\d+\\.re$; }\n"
                   "server { listen 80; server_name .wild.org $hostname; }"),
              "");

    vln_http_addr_conf_t *conf = addr_conf(0, "0.0.0.0");
    ASSERT_NE(conf->virtual_names, nullptr);
    EXPECT_EQ(conf->virtual_names->nregex, 2u);

    static const struct { const char *host; vln_uint_t line; } cases[] = {
        { "example.com", 2 }, { "www.example.com", 2 },
        { "a.example.com", 3 }, { "a.b.example.com", 3 },
        { "mail.org", 4 }, { "mail.x.y", 4 },
        { "abc.re", 5 }, { "x12.re", 5 }, { "x12.rex", 2 },
        { "wild.org", 6 }, { "a.wild.org", 6 }, { "box.example", 6 },
        { "unknown", 2 }, { "", 2 },
    };

    for (auto &t : cases) {
        EXPECT_EQ(pick(conf, t.host), t.line) << t.host;
    }

    /* a server chosen by an expression for a TLS name keeps it */
    hc_.ssl_servername_regex = NULL;
    // The lookups above used the same hc_, so the pointer is cleared first to prove that this call
    // sets it. The digit in x7.re rules out the first expression, so the second must be the one
    // recorded, without its tilde.
    EXPECT_EQ(pick(conf, "x7.re"), 5u);
    ASSERT_NE(hc_.ssl_servername_regex, nullptr);
    EXPECT_EQ(std::string((char *) hc_.ssl_servername_regex->name.data,
                          hc_.ssl_servername_regex->name.len), "^x\\d+\\.re$");

    // A server's own name is the first one in its directive. An expression keeps its tilde here,
    // while the leading dot of .wild.org is dropped.
    EXPECT_EQ(std::string((char *) server(0)->server_name.data,
                          server(0)->server_name.len), "example.com");
    EXPECT_EQ(std::string((char *) server(3)->server_name.data,
                          server(3)->server_name.len),
              "~^(?<n>[a-z]+)\\.re$");
    EXPECT_EQ(std::string((char *) server(4)->server_name.data,
                          server(4)->server_name.len), "wild.org");
}

TEST_F(HttpConf, ConflictingAndInvalidNames)
{
    std::string m = http("server { listen 80; server_name *.example; }\n"
                         "server { listen 80; server_name .example; }");
    EXPECT_TRUE(ok());
    EXPECT_EQ(m, "[warn] conflicting server name \".example\" on "
                 "0.0.0.0:80, ignored\n");
    EXPECT_EQ(pick(addr_conf(0, "0.0.0.0"), "a.example"), 2u);

    reset();

    // The second server matters although it has no name: a lone server without captures gets no
    // name tables, as the test after this one shows.
    m = http("server { listen 80; server_name www.*.example; }\n"
             "server { listen 80; }");
    EXPECT_FALSE(ok());
    EXPECT_EQ(m, "[emerg] invalid server name or wildcard \"www.*.example\" "
                 "on 0.0.0.0:80\n");
}

// One server would normally need no lookup by name, but a capture group must be filled from the
// host, so the expression has to run for it. The second half drops the parentheses and the tables
// go with them.
TEST_F(HttpConf, CapturesOfTheOnlyServerStillGetTables)
{
    ASSERT_EQ(http("server { listen 80; server_name ~^(www)\\.a$; }"), "");
    EXPECT_EQ(server(0)->captures, 1u);
    ASSERT_NE(addr_conf(0, "0.0.0.0")->virtual_names, nullptr);
    EXPECT_GE(cmcf()->ncaptures, 3u);

    reset();

    ASSERT_EQ(http("server { listen 80; server_name ~^www\\.a$; }"), "");
    EXPECT_EQ(server(0)->captures, 0u);
    EXPECT_EQ(addr_conf(0, "0.0.0.0")->virtual_names, nullptr);
}

TEST_F(HttpConf, ManyAndLongNames)
{
    std::string text = "server_names_hash_max_size 65536;\n"
                       "server_names_hash_bucket_size 8192;\n"
                       "server { listen 80; server_name";
    for (int i = 0; i < 10000; i++) {
        text += " n" + std::to_string(i) + ".example";
    }
    text += "; }\nserver { listen 80; server_name " + std::string(4000, 'a')
            + "; }";

    ASSERT_EQ(http(text), "");
    vln_http_addr_conf_t *conf = addr_conf(0, "0.0.0.0");
    EXPECT_EQ(pick(conf, "n9999.example"), 4u);
    EXPECT_EQ(pick(conf, std::string(4000, 'a')), 5u);
    EXPECT_EQ(pick(conf, std::string(3999, 'a')), 4u);
}

// Long names can fail at two stages: while the word is being read, and later when the name table
// is built. Each half checks the start of its message, since the name itself may fill the rest.
TEST_F(HttpConf, NamesThatDoNotFitAreReported)
{
    /* a word of 4096 bytes does not fit the reader's buffer */
    std::string m = http("server { listen 80; server_name "
                         + std::string(4096, 'b') + "; }");
    EXPECT_FALSE(ok());
    EXPECT_EQ(m.substr(0, 32), "[emerg] too long parameter \"bbbb");

    reset();

    // A name of 1000 bytes passes the reader but not the table, whose sizes are left at their
    // defaults. The second server makes sure that a table is built at all.
    m = http("server { listen 80; server_name " + std::string(1000, 'b')
             + "; }\nserver { listen 80; }");
    EXPECT_FALSE(ok());
    EXPECT_EQ(m.substr(0, 36), "[emerg] could not build server_names") << m;
}

} // namespace
