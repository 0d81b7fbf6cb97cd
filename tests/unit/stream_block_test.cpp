/*
 * The stream block read by the real parser: listen parameters and their
 * messages, several servers on one address, the sockets of a port, host
 * validation, the variable registry, and complex values with the guard
 * that stops a value pass from writing past what the length pass
 * counted.
 */
#include "stream_conf_util.h"

namespace {

using streamtest::StreamConf;


// Feeds configuration text to the real parser and checks the exact messages, then the structures
// it built: listening sockets, the address table of a port, server names and compiled values. The
// fixture's stream() wraps the text in a block, parses it and returns the messages, while ok()
// tells whether parsing succeeded. A fixture takes one configuration at a time, so reset() comes
// before another is read. Later tests build a session on the parsed servers and evaluate values,
// match host names or run the preread phase with a scripted client.
TEST_F(StreamConf, ListenMessages)
{
    static const struct { const char *conf; bool ok; const char *log; }
    cases[] = {
        { "listen 127.0.0.1:9000 udp;", false,
          "[emerg] invalid parameter \"udp\" in {F}:3\n" },
        { "listen 9000 backlog=0;", false,
          "[emerg] invalid backlog \"backlog=0\" in {F}:3\n" },
        { "listen 9000 rcvbuf=x;", false,
          "[emerg] invalid rcvbuf \"rcvbuf=x\" in {F}:3\n" },
        { "listen 9000 sndbuf=4g;", false,
          "[emerg] invalid sndbuf \"sndbuf=4g\" in {F}:3\n" },
        { "listen [::]:9000 ipv6only=onn;", false,
          "[emerg] invalid ipv6only flags \"onn\" in {F}:3\n" },
        { "listen 9000 so_keepalive=1:2:3;", false,
          "[emerg] the \"so_keepalive\" parameter accepts only \"on\" or "
          "\"off\" on this platform in {F}:3\n" },
        { "listen 9000 reuseport deferred accept_filter=x multipath;", true,
          "[emerg] reuseport is not supported on this platform, ignored "
          "in {F}:3\n"
          "[emerg] the deferred accept is not supported on this platform, "
          "ignored in {F}:3\n"
          "[emerg] accept filters \"accept_filter=x\" are not supported "
          "on this platform, ignored in {F}:3\n"
          "[emerg] multipath is not supported on this platform, ignored "
          "in {F}:3\n" },
        { "listen 9000 ssl;", false,
          "[emerg] no \"ssl_certificate\" is defined for the "
          "\"listen ... ssl\" directive in {F}:2\n" },
        { "listen 99999;", false,
          "[emerg] invalid port in \"99999\" of the \"listen\" directive "
          "in {F}:3\n" },
        { "listen 9000; listen 9000;", false,
          "[emerg] a duplicate listen 0.0.0.0:9000 in {F}:3\n" },
        { "server_name *x;", false,
          "[emerg] server name \"*x\" is invalid in {F}:3\n" },
        { "server_name ~;", false,
          "[emerg] empty regex in server name \"~\" in {F}:3\n" },
        { "server_name a/b; listen 9000;", true,
          "[warn] server name \"a/b\" has suspicious symbols in {F}:3\n" },
        { "server_name x;", false,
          "[emerg] no \"listen\" is defined for server in {F}:2\n" },
    };

    bool first = true;

    for (auto &t : cases) {
        // The fixture is ready for the first case, and each later one needs a fresh configuration.
        if (!first) {
            reset();
        }
        first = false;

        std::string m = stream(std::string("server {\n") + t.conf + "\n}");
        EXPECT_EQ(ok(), t.ok) << t.conf;
        EXPECT_EQ(m, t.log) << t.conf;
    }
}


TEST_F(StreamConf, AddressesOfSeveralServers)
{
    static const struct { const char *conf; bool ok; const char *log; }
    cases[] = {
        { "server { listen 9000 default_server; }\n"
          "server { listen 9000 default_server; }", false,
          "[emerg] a duplicate default server for 0.0.0.0:9000 in {F}:3\n" },
        { "server { listen 9000 backlog=10; }\n"
          "server { listen 9000 backlog=10; }", false,
          "[emerg] duplicate listen options for 0.0.0.0:9000 in {F}:3\n" },
        { "server { listen 9000; server_name a; }\n"
          "server { listen 9000 proxy_protocol; server_name b; }", true, "" },
        { "server { listen 9000; server_name a; }\n"
          "server { listen 9000 proxy_protocol; server_name b; }\n"
          "server { listen 9000 proxy_protocol; server_name c; }", true,
          "[warn] protocol options redefined for 0.0.0.0:9000 in {F}:4\n" },
        { "server { listen 127.0.0.1:9000 bind; }\n"
          "server { listen 9000; }", false,
          "[emerg] \"listen 127.0.0.1:9000\" cannot have its own socket "
          "beside the wildcard 0.0.0.0:9000 on this platform\n" },
        { "server { listen 127.0.0.1:9000; }\n"
          "server { listen [::]:9000 ipv6only=off; }", false,
          "[emerg] \"listen 127.0.0.1:9000\" cannot have its own socket "
          "beside the wildcard [::]:9000 on this platform\n" },
        { "server { listen 9000; server_name a; }\n"
          "server { listen 9000; server_name a; }", true,
          "[warn] conflicting server name \"a\" on 0.0.0.0:9000, ignored\n" },
    };

    bool first = true;

    for (auto &t : cases) {
        if (!first) {
            reset();
        }
        first = false;

        std::string m = stream(t.conf);
        EXPECT_EQ(ok(), t.ok) << t.conf;
        EXPECT_EQ(m, t.log) << t.conf;
    }
}


TEST_F(StreamConf, UnboundAddressesRideOnTheWildcardSocket)
{
    ASSERT_EQ(stream("server { listen 127.0.0.1:9000 proxy_protocol; }\n"
                     "server { listen 9000; }\n"
                     "server { listen 127.0.0.2:9000;"
                     " listen 127.0.0.3:9001 so_keepalive=on; }"), "");

    // Four listen parameters make two sockets: the wildcard on port 9000 takes in both loopback
    // addresses, and port 9001 has no wildcard, so its address gets a socket of its own.
    ASSERT_EQ(cycle_->listening.nelts, 2u);
    EXPECT_EQ(addr_text(0), "0.0.0.0:9000");
    EXPECT_EQ(addr_text(1), "127.0.0.3:9001");
    EXPECT_EQ(listening(0)->handler, vln_stream_init_connection);
    EXPECT_EQ(listening(0)->pool_size, 256u);
    EXPECT_EQ(listening(1)->keepalive, 1);

    auto *port = (vln_stream_port_t *) listening(0)->servers;
    // The shared socket carries a table of three addresses: the two specific ones and the
    // wildcard.
    ASSERT_EQ(port->naddrs, 3u);

    EXPECT_EQ(saddr_conf(0, "127.0.0.1")->default_server, sserver(0));
    EXPECT_EQ(saddr_conf(0, "127.0.0.1")->proxy_protocol, 1u);
    EXPECT_EQ(saddr_conf(0, "127.0.0.2")->default_server, sserver(2));
    EXPECT_EQ(saddr_conf(0, "127.0.0.2")->proxy_protocol, 0u);
    // An address that no server lists falls through to the wildcard entry, whose server is the
    // second in the file.
    EXPECT_EQ(saddr_conf(0, "10.9.9.9")->default_server, sserver(1));
}


TEST_F(StreamConf, BoundAddressesGetTheirOwnSockets)
{
    ASSERT_EQ(stream("server { listen 127.0.0.1:9000 bind; }\n"
                     "server { listen 127.0.0.2:9000 backlog=7; }\n"
                     "server { listen 127.0.0.3:9000; }"), "");

    /* without a wildcard every address is a socket */
    ASSERT_EQ(cycle_->listening.nelts, 3u);
    EXPECT_EQ(addr_text(0), "127.0.0.1:9000");
    EXPECT_EQ(addr_text(1), "127.0.0.2:9000");
    // The option stays with the socket of the address that set it.
    EXPECT_EQ(listening(1)->backlog, 7);
    EXPECT_EQ(addr_text(2), "127.0.0.3:9000");
}


TEST_F(StreamConf, DefaultServerAndNames)
{
    ASSERT_EQ(stream("server { listen 9000; server_name .example.org; }\n"
                     "server { listen 9000 default_server;"
                     " server_name ~^(?<sub>[a-z]+)\\.test$ B.example; }\n"
                     "server { listen 9001; server_name ~one; }"), "");

    // Both servers share the wildcard address on port 9000, so names are needed to tell them
    // apart.
    vln_stream_addr_conf_t *conf = saddr_conf(0, "0.0.0.0");
    // The default_server mark outweighs the order in the file, where server 0 comes first.
    EXPECT_EQ(conf->default_server, sserver(1));
    ASSERT_NE(conf->virtual_names, nullptr);

    // The leading dot is dropped from the stored name, but matching still covers both the bare
    // domain and its subdomains, as the cases below show.
    EXPECT_EQ(std::string((char *) sserver(0)->server_name.data,
                          sserver(0)->server_name.len), "example.org");
    EXPECT_EQ(std::string((char *) sserver(1)->server_name.data,
                          sserver(1)->server_name.len),
              "~^(?<sub>[a-z]+)\\.test$");
    // The named group (?<sub>...) makes the name one with captures.
    EXPECT_EQ(sserver(1)->captures, 1u);
    /* one server without captures needs no names */
    EXPECT_EQ(saddr_conf(1, "0.0.0.0")->virtual_names, nullptr);

    // No connection is initialized here, so the address's names are put into the session by hand.
    vln_stream_session_t *s = session(1);
    s->virtual_names = conf->virtual_names;

    // A server of -1 means that no name matches. "1.test" fails because the pattern wants letters
    // before the dot. B.example is found in lower case, the form in which host validation hands
    // names on.
    static const struct { const char *host; int server; } cases[] = {
        { "example.org", 0 }, { "www.example.org", 0 },
        { "b.example", 1 }, { "abc.test", 1 }, { "other", -1 },
        { "1.test", -1 },
    };

    for (auto &t : cases) {
        vln_str_t                    host;
        vln_stream_core_srv_conf_t  *found = nullptr;

        host.data = (u_char *) t.host;
        host.len = strlen(t.host);

        vln_int_t rc = vln_stream_find_virtual_server(s, &host, &found);

        if (t.server < 0) {
            EXPECT_EQ(rc, VLN_DECLINED) << t.host;
        } else {
            EXPECT_EQ(rc, VLN_OK) << t.host;
            EXPECT_EQ(found, sserver(t.server)) << t.host;
        }
    }
}


TEST(StreamHost, Validation)
{
    // A null out means refused. Accepted hosts come back in lower case, without port and without
    // one trailing dot, while an IPv6 literal keeps its brackets. The port may be empty but not
    // above 65535. A host with nothing left before the port or the dot is refused, as is a zone id
    // inside brackets.
    static const struct { const char *in; const char *out; } cases[] = {
        { "Example.COM.", "example.com" },
        { "example.com", "example.com" },
        { "[::1]:443", "[::1]" },
        { "[::1]", "[::1]" },
        { "host:", "host" },
        { "host:65535", "host" },
        { "a_b-c~d", "a_b-c~d" },
        /* invalid */
        { "a..b", nullptr },
        { "a/b", nullptr },
        { "host:65536", nullptr },
        { "host:80x", nullptr },
        { "[::1", nullptr },
        { "[::1]x", nullptr },
        { "[fe80::1%eth0]", nullptr },
        { "a b", nullptr },
        { "\xc3\xa9", nullptr },
        { ".", nullptr },
        { "", nullptr },
        { ":80", nullptr },
    };

    vln_log_t   log = {};
    vln_pool_t *pool = vln_create_pool(4096, &log);
    ASSERT_NE(pool, nullptr);

    for (auto &t : cases) {
        // The validator gets writable text, not the literal. The string stays alive until the
        // comparison, because without a copy the result may still point into it.
        std::string  text = t.in;
        vln_str_t    host;

        host.data = (u_char *) text.data();
        host.len = text.size();

        vln_int_t rc = vln_stream_validate_host(&host, pool, 0);

        if (t.out == nullptr) {
            EXPECT_EQ(rc, VLN_DECLINED) << t.in;
            continue;
        }

        ASSERT_EQ(rc, VLN_OK) << t.in;
        EXPECT_EQ(std::string((char *) host.data, host.len), t.out) << t.in;
    }

    /* alloc asks for a copy even when nothing changes */
    std::string  text = "same";
    vln_str_t    host = { text.size(), (u_char *) text.data() };

    ASSERT_EQ(vln_stream_validate_host(&host, pool, 1), VLN_OK);
    // The comparison is of addresses, not contents: the result must no longer lie in the caller's
    // string.
    EXPECT_NE((void *) host.data, (void *) text.data());

    vln_destroy_pool(pool);
}


#if VLN_TEST_HANDLER

TEST_F(StreamConf, VariableRegistryMessages)
{
    static const struct { const char *conf; const char *log; } cases[] = {
        { "test_value $nosuch;",
          "[emerg] unknown \"nosuch\" variable in {F}:5\n" },
        { "test_value \"a$\";",
          "[emerg] invalid variable name in {F}:3\n" },
        { "test_value \"${x\";",
          "[emerg] the closing bracket in \"x\" variable is missing "
          "in {F}:3\n" },
        { "test_value \"${\";",
          "[emerg] invalid variable name in {F}:3\n" },
        { "test_value a; test_value b;",
          "[emerg] \"test_value\" directive is duplicate in {F}:3\n" },
    };

    bool first = true;

    for (auto &t : cases) {
        if (!first) {
            reset();
        }
        first = false;

        std::string m = stream(std::string("server { listen 9000;\n")
                               + t.conf + "\n}");
        EXPECT_FALSE(ok()) << t.conf;
        EXPECT_EQ(m, t.log) << t.conf;
    }
}


TEST_F(StreamConf, CoreVariablesAndCompiledValues)
{
    // server_name comes after the value that uses it, and the value still shows it, because
    // variables are read when the value is evaluated.
    ASSERT_EQ(stream("server { listen 127.0.0.1:9000;\n"
                     "test_value \"${remote_addr}x:$remote_port $protocol "
                     "$velno_version $status $connection $1 "
                     "[$proxy_protocol_addr] [$proxy_protocol_tlv_alpn] "
                     "$server_name $binary_remote_addr $bytes_received\";"
                     " server_name Name.example; }"),
              "");

    vln_stream_session_t *s = session();
    // Shown as 007: the status is padded to three digits.
    s->status = 7;
    s->received = 12;

    // $1 is empty without a regex match, which leaves two spaces after 42. The binary address has
    // zero bytes in the middle, so its string is built with an explicit length of 4.
    EXPECT_EQ(value(s), "127.0.0.1x:5555 TCP 1.31.2 007 42  [] [] "
                        "name.example " + std::string("\x7f\0\0\x01", 4)
                        + " 12");

    /* a constant costs no codes */
    reset();
    ASSERT_EQ(stream("server { listen 9000; test_value plain; }"), "");
    // The module's server configuration is read as a pointer to its first member, the compiled
    // value.
    auto **cv = (vln_stream_complex_value_t **)
        sserver(0)->ctx->srv_conf[vln_stream_test_module.ctx_index];
    // Without length codes there is no length pass, and the text is used as it stands.
    EXPECT_EQ((*cv)->lengths, nullptr);
    EXPECT_EQ(value(session()), "plain");
}


/* A getter whose value grows on every evaluation and is never kept, as
 * one that depends on the clock or on other variables may. */
static vln_uint_t  growing_calls;

static vln_int_t
growing_get(vln_stream_session_t *s, vln_stream_variable_value_t *v,
    uintptr_t data)
{
    // The texts have 5, 6 and 7 bytes, one per call, and the last repeats from then on. A value
    // read twice in each pass is thus longer in the value pass than when it was counted.
    static const char  *texts[] = { "9.999", "10.000", "10.0001" };
    static const size_t ntexts = sizeof(texts) / sizeof(texts[0]);

    (void) s;
    (void) data;

    const char *t = texts[growing_calls < ntexts ? growing_calls
                                                 : ntexts - 1];
    growing_calls++;

    v->len = (unsigned) strlen(t);
    v->data = (u_char *) t;
    // Left invalid, the value is not kept in the session, so the next read calls this getter
    // again.
    v->valid = 0;
    v->no_cacheable = 0;
    v->not_found = 0;

    return VLN_OK;
}


TEST_F(StreamConf, ValuePassNeverWritesPastTheCountedLength)
{
    ASSERT_EQ(stream("server { listen 9000;"
                     " test_value \"t=$session_time $session_time\"; }"), "");

    /* session_time is not cacheable: each read computes it again */
    vln_stream_variable_t *v = indexed("session_time");
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->flags & VLN_STREAM_VAR_NOCACHEABLE);
    // The codes refer to the variable by its index, so exchanging the handler here changes what
    // the already compiled value reads.
    v->get_handler = growing_get;

    vln_stream_session_t *s = session();

    /* the length pass counts "t=9.999 10.000" (14 bytes); the value
     * pass gets "10.0001" twice and would write past the count */
    growing_calls = 0;
    log_.clear();
    // The count was 2 + 5 + 1 + 6 = 14, but this pass would need 2 + 7 + 1 + 7 = 17. The whole
    // evaluation fails, and no shortened text is returned.
    EXPECT_EQ(value(s), "error");
    EXPECT_NE(log_.text().find("[alert]"), std::string::npos);
    EXPECT_NE(log_.text().find("a script value is longer than the 14 bytes "
                               "counted for it"), std::string::npos);

    /* a value that does not grow is written whole */
    v->get_handler = [](vln_stream_session_t *, vln_stream_variable_value_t
                        *val, uintptr_t) -> vln_int_t {
        val->len = 5;
        val->data = (u_char *) "1.234";
        val->valid = 1;
        val->not_found = 0;
        return VLN_OK;
    };

    // A new session carries nothing over from the failed evaluation. Both passes see 5 bytes, so 2
    // + 5 + 1 + 5 = 13 are counted and written.
    EXPECT_EQ(value(session()), "t=1.234 1.234");
}


TEST_F(StreamConf, SizeSlotAndCaptures)
{
    // The named group is also the second one, so $2 and $rest must agree.
    ASSERT_EQ(stream("server { listen 9000; server_name ~^(a)(?<rest>.*)$;"
                     " test_value \"[$1][$2][$rest]\"; }"), "");

    vln_stream_session_t *s = session();

    /* no match yet: captures and named groups are empty */
    EXPECT_EQ(value(s), "[][][]");

    vln_stream_server_name_t *sn =
        (vln_stream_server_name_t *) sserver(0)->server_names.elts;
    vln_str_t  text = vln_string("abc");

    // Another session, so that the empty values read before the match cannot linger.
    s = session();
    // The match leaves its captures in the session, where the value finds them: from "abc" the
    // first group takes "a" and the second "bc".
    ASSERT_EQ(vln_stream_regex_exec(s, sn[0].regex, &text), VLN_OK);
    EXPECT_EQ(value(s), "[a][bc][bc]");
}

#endif /* VLN_TEST_HANDLER */

} // namespace


#if VLN_TEST_HANDLER

namespace {

/* What the client "sends": one entry per receive, "" for its end,
 * "again" for nothing now. */
std::vector<std::string>  preread_script;
// Index of the next entry in preread_script. It has to go back to 0 whenever a new script is set.
size_t                    preread_next;

ssize_t
preread_recv(vln_connection_t *c, u_char *buf, size_t size)
{
    // A script that has run out behaves like "again". Clearing ready tells the caller that nothing
    // more can be read now, so it has to wait for an event.
    if (preread_next >= preread_script.size()
        || preread_script[preread_next] == "again")
    {
        preread_next++;
        c->read->ready = 0;
        return VLN_AGAIN;
    }

    std::string &d = preread_script[preread_next++];

    // The end of the client's data is a return of 0 together with the eof flag.
    if (d.empty()) {
        c->read->eof = 1;
        c->read->ready = 0;
        return 0;
    }

    // One call hands out at most one entry and never more than the buffer space offered. The rest
    // of a longer entry would be lost, so the scripts keep their entries within the 16-byte
    // buffer.
    size_t n = d.size() < size ? d.size() : size;
    memcpy(buf, d.data(), n);
    return (ssize_t) n;
}

} // namespace


TEST_F(StreamConf, PrereadCollectsUntilTheHandlerDecides)
{
    // In the first case the handler sees 4 bytes and waits, then has 8 and declines, which ends
    // the phase. In the second the client pauses after 4, so the phase asks to be called again. In
    // the third the client ends early and the phase finishes with what there is. In the fourth two
    // entries of 8 fill the buffer, and "x" is never read.
    static const struct {
        const char  *want;        /* test_preread N */
        std::vector<std::string> sends;
        vln_int_t    rc;
        vln_uint_t   wait;
        size_t       collected;
        const char  *log;
    } cases[] = {
        { "8", { "abcd", "efgh" }, VLN_DECLINED, 0, 8, nullptr },
        { "8", { "abcd", "again" }, VLN_AGAIN, 1, 4, nullptr },
        { "8", { "abcd", "" }, VLN_STREAM_OK, 0, 4, nullptr },
        /* a handler that never decides and a buffer of 16 bytes */
        { "0", { "12345678", "12345678", "x" }, VLN_STREAM_BAD_REQUEST, 0,
          16, "[error] preread buffer full" },
    };

    for (auto &t : cases) {
        reset();

        ASSERT_EQ(stream(std::string("server { listen 9000; "
                                     "preread_buffer_size 16; test_preread ")
                         + t.want + "; test_value x; }"), "");

        vln_stream_phase_handler_t *ph = scmcf()->phase_engine;

        // The engine is a row of handlers ended by one without a checker. The assertion stops the
        // search there, or the loop would run past the end.
        while (ph->checker != vln_stream_core_preread_phase) {
            ASSERT_NE(ph->checker, nullptr);
            ph++;
        }

        vln_stream_session_t *s = session();
        vln_event_t           rev = {};

        // Marked ready so that the first call reads at once and does not wait for an event.
        rev.ready = 1;
        rev.data = &sconn_;
        sconn_.read = &rev;
        sconn_.recv = preread_recv;

        preread_script = t.sends;
        preread_next = 0;
        log_.clear();

        // A value the phase does not use, so a wait of 0 must have been written by the call and is
        // not just the starting value.
        vln_uint_t wait = 7;
        vln_int_t  rc = vln_stream_core_preread(s, ph,
            (vln_stream_core_srv_conf_t *) s->srv_conf
                [vln_stream_core_module.ctx_index], &wait);

        SCOPED_TRACE(t.sends.size());
        EXPECT_EQ(rc, t.rc);
        EXPECT_EQ(wait, t.wait);
        ASSERT_NE(sconn_.buffer, nullptr);
        // The bytes stay in the connection's buffer between pos and last for whoever handles the
        // session next. They are also counted as received, as the check after this one shows.
        EXPECT_EQ((size_t) (sconn_.buffer->last - sconn_.buffer->pos),
                  t.collected);
        EXPECT_EQ(s->received, (vln_off_t) t.collected);

        if (t.log) {
            EXPECT_NE(messages().find(t.log), std::string::npos)
                << messages();
        } else {
            // Waiting, an early end and a decision are all ordinary outcomes, so none of them may
            // log an error.
            EXPECT_EQ(messages().find("[error]"), std::string::npos);
        }
    }
}

#endif /* VLN_TEST_HANDLER */
