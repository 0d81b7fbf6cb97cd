/*
 * The `events` block and the event core's directives read by the real
 * parser: defaults, every directive, their messages, the checks made
 * once the whole configuration is read, and the refusal of methods that
 * cannot run.
 */
#include "event_test_util.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace {

using evtest::Log;


// Builds by hand as much of a cycle as the parser needs: module tables, a pool, the configuration
// context and the arrays the core fills. A test calls parse() first, then looks at rv_ and ecf(),
// and calls check() last, because check() judges what parse() left in the cycle. Tests with a
// table of cases run TearDown() and SetUp() themselves, so both must work repeatedly on one
// object.
class EventConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() replaces the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char  tmpl[] = "/tmp/vln-event-conf-XXXXXX";

        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_.clear();

        // The flag is global to the process and outlives the fixture. It is saved here so that
        // TearDown() can undo what a test writes to it.
        saved_have_wsapoll_ = vln_have_wsapoll;

        ASSERT_EQ(vln_preinit_modules(), VLN_OK);

        pool_ = vln_create_pool(16384, log_.get());
        ASSERT_NE(pool_, nullptr);

        // Zeroed memory: cycle fields that are not set below are read as zero or NULL.
        cycle_ = (vln_cycle_t *) vln_pcalloc(pool_, sizeof(vln_cycle_t));
        cycle_->pool = pool_;
        cycle_->log = log_.get();
        // The prefix borrows the bytes of dir_ without copying them, so dir_ must not change while
        // the cycle is in use.
        cycle_->prefix.len = dir_.size();
        cycle_->prefix.data = (u_char *) dir_.data();
        cycle_->conf_prefix = cycle_->prefix;

        ASSERT_EQ(vln_cycle_modules(cycle_), VLN_OK);

        // One slot for each module, all NULL at first. ecf() relies on that: a slot of the events
        // module that is still NULL means no block was read.
        cycle_->conf_ctx = (void ****) vln_pcalloc(pool_,
                                            vln_max_module * sizeof(void *));
        ASSERT_EQ(vln_array_init(&cycle_->config_dump, pool_, 1,
                                 sizeof(vln_conf_dump_t)), VLN_OK);
        vln_rbtree_init(&cycle_->config_dump_rbtree,
                        &cycle_->config_dump_sentinel,
                        vln_str_rbtree_insert_value);
        ASSERT_EQ(vln_list_init(&cycle_->open_files, pool_, 2,
                                sizeof(vln_open_file_t)), VLN_OK);
        // Two is just the starting size; the case with three listening sockets makes the array
        // grow.
        ASSERT_EQ(vln_array_init(&cycle_->listening, pool_, 2,
                                 sizeof(vln_listening_t)), VLN_OK);

        // Cleared as a whole because SetUp() may run again on the same object, when the old
        // members point into pools already destroyed.
        cf_ = {};
        cf_.args = vln_array_create(pool_, 10, sizeof(vln_str_t));
        cf_.temp_pool = vln_create_pool(16384, log_.get());
        cf_.ctx = cycle_->conf_ctx;
        cf_.cycle = cycle_;
        cf_.pool = pool_;
        cf_.log = log_.get();
        // Parsing starts at the top level, where `events` is allowed and the directives that
        // belong inside it are refused.
        cf_.module_type = VLN_CORE_MODULE;
        cf_.cmd_type = VLN_MAIN_CONF;
    }

    void TearDown() override
    {
        vln_have_wsapoll = saved_have_wsapoll_;
        vln_destroy_pool(cf_.temp_pool);
        // The cycle and the configuration records live in this pool, so a pointer got from ecf()
        // is dead after this. Tests that loop have to fetch it again in each round.
        vln_destroy_pool(pool_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void) system(cmd.c_str());
    }

    /* Parses the text as a configuration file; the log's messages with
     * the file's name as {F}, without time and process ids. */
    std::string parse(const std::string &text)
    {
        // Each call writes the same file, and "wb" empties it first, so nothing of an earlier text
        // remains.
        std::string  path = dir_ + "/t.conf";
        FILE        *f = fopen(path.c_str(), "wb");
        vln_str_t    name;

        EXPECT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);

        name.len = path.size();
        name.data = (u_char *) vln_pnalloc(pool_, path.size() + 1);
        // The copy takes the terminating zero along, while name.len leaves it out, so the data
        // also serves as a C string.
        memcpy(name.data, path.c_str(), path.size() + 1);

        // The parser's result is kept in rv_ because the return value is taken by the messages; a
        // test normally checks both.
        rv_ = vln_conf_parse(&cf_, &name);

        return messages(path);
    }

    std::string messages(const std::string &path = "")
    {
        // Matches from the start of a line up to the process ids and keeps the line break and the
        // level. For example "TIME [emerg] 17#17: text" becomes "[emerg] text", which lets tests
        // compare whole logs exactly.
        static const std::regex  head("(^|\n)[^\n\\[]*\\[([a-z]+)\\] "
                                      "[0-9]+#[0-9]+: ");
        std::string  out = std::regex_replace(log_.text(), head, "$1[$2] ");

        if (!path.empty()) {
            // Each search starts again from the beginning. It ends because the replacement does
            // not contain the path.
            for (size_t at; (at = out.find(path)) != std::string::npos; ) {
                out.replace(at, path.size(), "{F}");
            }
        }

        return out;
    }

    /* The `events` module's check of the whole configuration. */
    char *check()
    {
        // Calls the module's hook directly, so the check runs at the moment a test chooses, for
        // instance after it has added listening sockets.
        vln_core_module_t *m = (vln_core_module_t *) vln_events_module.ctx;
        return m->init_conf(cycle_, NULL);
    }

    vln_event_conf_t *ecf()
    {
        // Without an `events` block the slot is NULL. It is tested before the core's record is
        // looked up through it, so the caller gets NULL back.
        if (vln_get_conf(cycle_->conf_ctx, vln_events_module) == NULL) {
            return NULL;
        }
        return (vln_event_conf_t *) vln_event_get_conf(cycle_->conf_ctx,
                                                   vln_event_core_module);
    }

    std::string cidr_text(const vln_cidr_t &c)
    {
        char  a[64], m[64];

        if (c.family == AF_INET6) {
            inet_ntop(AF_INET6, &c.u.in6.addr, a, sizeof(a));
            inet_ntop(AF_INET6, &c.u.in6.mask, m, sizeof(m));
        } else {
            inet_ntop(AF_INET, &c.u.in.addr, a, sizeof(a));
            inet_ntop(AF_INET, &c.u.in.mask, m, sizeof(m));
        }
        return std::string(a) + "/" + m;
    }

    Log           log_;
    std::string   dir_;
    vln_pool_t   *pool_;
    vln_cycle_t  *cycle_;
    vln_conf_t    cf_;
    // Set by parse() alone; the result of check() goes straight to its caller.
    char         *rv_;
    vln_uint_t    saved_have_wsapoll_;
};


TEST_F(EventConf, EmptyBlockGivesTheDefaults)
{
    EXPECT_EQ(parse("events {}\n"), "");
    ASSERT_EQ(rv_, VLN_CONF_OK);

    vln_event_conf_t *e = ecf();
    ASSERT_NE(e, nullptr);

    EXPECT_EQ(e->connections, (vln_uint_t) 512);
    // The number is held in the event record and in the cycle, and the two must agree.
    EXPECT_EQ(cycle_->connection_n, (vln_uint_t) 512);
    // The method is stored as its index among the event modules, with its name beside it for
    // messages.
    EXPECT_EQ(e->use, vln_select_module.ctx_index);
    EXPECT_STREQ((char *) e->name, "select");
    EXPECT_EQ(e->multi_accept, 0);
    EXPECT_EQ(e->accept_mutex, 0);
    EXPECT_EQ(e->accept_mutex_delay, (vln_msec_t) 500);
    EXPECT_EQ(e->debug_connection.nelts, (vln_uint_t) 0);

    // With no listening sockets the 512 default connections are more than enough.
    EXPECT_EQ(check(), VLN_CONF_OK);
}


TEST_F(EventConf, EveryDirectiveIsStored)
{
    // Makes `use poll` acceptable whatever the host reports; with 0 the directive is refused.
    vln_have_wsapoll = 1;

    // Each value differs from the default checked in the test above, so a directive that was read
    // but not stored would show.
    EXPECT_EQ(parse("events {\n"
                    "    worker_connections 1024;\n"
                    "    use poll;\n"
                    "    multi_accept on;\n"
                    "    accept_mutex on;\n"
                    "    accept_mutex_delay 2s;\n"
                    "}\n"), "");
    ASSERT_EQ(rv_, VLN_CONF_OK);

    vln_event_conf_t *e = ecf();

    EXPECT_EQ(e->connections, (vln_uint_t) 1024);
    EXPECT_EQ(cycle_->connection_n, (vln_uint_t) 1024);
    EXPECT_EQ(e->use, vln_poll_module.ctx_index);
    EXPECT_STREQ((char *) e->name, "poll");
    EXPECT_EQ(e->multi_accept, 1);
    EXPECT_EQ(e->accept_mutex, 1);
    // Times are kept in milliseconds: 2s is 2 * 1000.
    EXPECT_EQ(e->accept_mutex_delay, (vln_msec_t) 2000);
}


TEST_F(EventConf, MethodsAreChosenByName)
{
    struct { const char *name; vln_module_t *module; } cases[] = {
        { "select", &vln_select_module },
        { "poll", &vln_poll_module },
    };

    vln_have_wsapoll = 1;

    for (const auto &tc : cases) {
        // The first round drops the fixture the framework prepared, and the last round leaves one
        // for the framework to drop, so set-up and tear-down stay paired.
        TearDown();
        SetUp();
        // TearDown() has just put the saved value back, so the flag is needed anew in each round.
        vln_have_wsapoll = 1;

        EXPECT_EQ(parse(std::string("events { use ") + tc.name + "; }"), "");
        ASSERT_EQ(rv_, VLN_CONF_OK) << tc.name;
        EXPECT_EQ(ecf()->use, tc.module->ctx_index) << tc.name;
        EXPECT_STREQ((char *) ecf()->name, tc.name);
    }
}


TEST_F(EventConf, MistakesAreReportedWithTheirPlace)
{
    struct { const char *text; const char *log; } cases[] = {
        { "events {}\nevents {}\n",
          "[emerg] \"events\" directive is duplicate in {F}:2\n" },
        { "events {\nworker_connections 10;\nworker_connections 20;\n}\n",
          "[emerg] \"worker_connections\" directive is duplicate "
          "in {F}:3\n" },
        { "events { worker_connections ten; }\n",
          "[emerg] invalid number \"ten\" in {F}:1\n" },
        { "events { worker_connections -5; }\n",
          "[emerg] invalid number \"-5\" in {F}:1\n" },
        { "events { use kqueue; }\n",
          "[emerg] invalid event type \"kqueue\" in {F}:1\n" },
        { "events { use event_core; }\n",
          "[emerg] invalid event type \"event_core\" in {F}:1\n" },
        { "events { use select; use poll; }\n",
          "[emerg] \"use\" directive is duplicate in {F}:1\n" },
        { "events { multi_accept maybe; }\n",
          "[emerg] invalid value \"maybe\" in \"multi_accept\" directive, "
          "it must be \"on\" or \"off\" in {F}:1\n" },
        { "events { accept_mutex_delay soon; }\n",
          "[emerg] \"accept_mutex_delay\" directive invalid value "
          "in {F}:1\n" },
    };

    for (const auto &tc : cases) {
        TearDown();
        SetUp();

        std::string got = parse(tc.text);

        EXPECT_EQ(rv_, VLN_CONF_ERROR) << tc.text;
        EXPECT_EQ(got, tc.log) << tc.text;
    }
}


TEST_F(EventConf, CompletionPortIsChosenWithItsDefaults)
{
    EXPECT_EQ(parse("events { use iocp; }\n"), "");
    ASSERT_EQ(rv_, VLN_CONF_OK);
    EXPECT_EQ(ecf()->use, vln_iocp_module.ctx_index);
    EXPECT_STREQ((char *) ecf()->name, "iocp");

    vln_iocp_conf_t *icf = vln_iocp_get_conf(cycle_);
    ASSERT_NE(icf, nullptr);
    // The three values below are defaults, filled in although the block names nothing but the
    // method.
    EXPECT_EQ(icf->threads, 0);
    EXPECT_EQ(icf->post_acceptex, 10);
    EXPECT_EQ(icf->acceptex_read, 1);

    /* the record keeps its place and name in the module table */
    EXPECT_EQ(vln_modules[8], &vln_iocp_module);
    EXPECT_STREQ(vln_iocp_module.name, "vln_iocp_module");
}


TEST_F(EventConf, CompletionPortDirectivesUseTheGenericSetters)
{
    // None of the three values equals its default (0, 10 and 1), so each check shows a stored
    // value.
    EXPECT_EQ(parse("events {\n    use iocp;\n    iocp_threads 4;\n"
                    "    post_acceptex 3;\n    acceptex_read off;\n}\n"),
              "");
    ASSERT_EQ(rv_, VLN_CONF_OK);

    vln_iocp_conf_t *icf = vln_iocp_get_conf(cycle_);
    EXPECT_EQ(icf->threads, 4);
    EXPECT_EQ(icf->post_acceptex, 3);
    EXPECT_EQ(icf->acceptex_read, 0);

    struct { const char *text; const char *log; } cases[] = {
        { "events { post_acceptex many; }\n",
          "[emerg] \"post_acceptex\" directive invalid number in {F}:1\n" },
        { "events { post_acceptex 2; post_acceptex 3; }\n",
          "[emerg] \"post_acceptex\" directive is duplicate in {F}:1\n" },
        { "events { acceptex_read yes; }\n",
          "[emerg] invalid value \"yes\" in \"acceptex_read\" directive, "
          "it must be \"on\" or \"off\" in {F}:1\n" },
        { "iocp_threads 2;\nevents {}\n",
          "[emerg] \"iocp_threads\" directive is not allowed here "
          "in {F}:1\n" },
    };

    for (const auto &tc : cases) {
        TearDown();
        SetUp();

        std::string got = parse(tc.text);

        EXPECT_EQ(rv_, VLN_CONF_ERROR) << tc.text;
        EXPECT_EQ(got, tc.log) << tc.text;
    }
}


/*
 * Under the completion port each listening socket holds post_acceptex
 * prepared connections besides its own slot, and a completed one posts
 * its replacement before it is handed on.
 */
TEST_F(EventConf, CompletionPortNeedsRoomForThePostedAccepts)
{
    // The connections must exceed listening * (posted + 1). One socket with 10 posted takes 1 * 11
    // = 11, so 12 pass and 11 do not; two sockets with 3 posted take 2 * 4 = 8, so 9 pass and 8 do
    // not. With no sockets one connection is enough.
    struct {
        vln_uint_t connections, listening, posted;
        bool ok;
    } cases[] = {
        { 12, 1, 10, true }, { 11, 1, 10, false },
        { 9, 2, 3, true }, { 8, 2, 3, false },
        { 1, 0, 10, true },
    };

    for (const auto &tc : cases) {
        TearDown();
        SetUp();

        EXPECT_EQ(parse("events { use iocp; worker_connections "
                        + std::to_string(tc.connections) + "; post_acceptex "
                        + std::to_string(tc.posted) + "; }"), "");

        for (vln_uint_t i = 0; i < tc.listening; i++) {
            vln_listening_t *ls = (vln_listening_t *)
                                  vln_array_push(&cycle_->listening);
            // A pushed element is raw memory, so it is cleared before anything reads it.
            vln_memzero(ls, sizeof(vln_listening_t));
        }

        EXPECT_EQ(check(), tc.ok ? VLN_CONF_OK : VLN_CONF_ERROR)
            << tc.connections << " " << tc.listening;

        std::string want = tc.ok ? ""
            : "[emerg] " + std::to_string(tc.connections)
              + " worker_connections are not enough for "
              + std::to_string(tc.listening) + " listening sockets with "
              + std::to_string(tc.posted) + " AcceptEx posted on each\n";
        // The log was empty after parse(), so what is compared here comes from check() alone. No
        // path is passed since the message names no file.
        EXPECT_EQ(messages(), want);
    }

    /* the same numbers pass under the readiness methods */
    TearDown();
    SetUp();
    // Two sockets need more than 2 connections here, so 3 will do; under the completion port with
    // its default of 10 posted they would need more than 2 * 11 = 22.
    EXPECT_EQ(parse("events { worker_connections 3; }"), "");
    for (int i = 0; i < 2; i++) {
        vln_memzero(vln_array_push(&cycle_->listening),
                    sizeof(vln_listening_t));
    }
    EXPECT_EQ(check(), VLN_CONF_OK);
}


TEST_F(EventConf, PollIsRefusedWithoutWSAPoll)
{
    vln_have_wsapoll = 0;

    std::string got = parse("events { use poll; }\n");

    EXPECT_EQ(rv_, VLN_CONF_ERROR);
    // The refusal comes while the directive is read, yet its message carries no file and line,
    // unlike the mistakes above.
    EXPECT_EQ(got, "[emerg] poll is not available on this platform\n");
}


TEST_F(EventConf, BlockIsRequired)
{
    // An empty file is no error for the parser, as no directive is there to complain. The missing
    // block can be noticed only by the later check.
    EXPECT_EQ(parse("\n"), "");
    ASSERT_EQ(rv_, VLN_CONF_OK);

    EXPECT_EQ(check(), VLN_CONF_ERROR);
    EXPECT_EQ(messages(), "[emerg] no \"events\" section in "
                          "configuration\n");
}


TEST_F(EventConf, EveryListeningSocketNeedsAConnectionMore)
{
    // The connections must be strictly more than the listening sockets: 3 for 3 fails, 4 for 3
    // passes.
    struct { vln_uint_t connections, listening; bool ok; } cases[] = {
        { 1, 1, false }, { 2, 1, true }, { 1, 0, true },
        { 3, 3, false }, { 4, 3, true },
    };

    for (const auto &tc : cases) {
        TearDown();
        SetUp();

        EXPECT_EQ(parse("events { worker_connections "
                        + std::to_string(tc.connections) + "; }"), "");

        for (vln_uint_t i = 0; i < tc.listening; i++) {
            vln_listening_t *ls = (vln_listening_t *)
                                  vln_array_push(&cycle_->listening);
            vln_memzero(ls, sizeof(vln_listening_t));
        }

        EXPECT_EQ(check(), tc.ok ? VLN_CONF_OK : VLN_CONF_ERROR);

        std::string want = tc.ok ? ""
            : "[emerg] " + std::to_string(tc.connections)
              + " worker_connections are not enough for "
              + std::to_string(tc.listening) + " listening sockets\n";
        EXPECT_EQ(messages(), want);
    }
}


TEST_F(EventConf, DebugConnectionTakesAddressesRangesAndNames)
{
    std::string got = parse("events {\n"
                            "    debug_connection 127.0.0.1;\n"
                            "    debug_connection 10.1.2.3/8;\n"
                            "    debug_connection ::1;\n"
                            "    debug_connection 2001:db8::/32;\n"
                            "    debug_connection localhost;\n"
                            "}\n");

    ASSERT_EQ(rv_, VLN_CONF_OK) << got;
    EXPECT_EQ(got, "[warn] low address bits of 10.1.2.3/8 are meaningless "
                   "in {F}:3\n");

    vln_array_t  *a = &ecf()->debug_connection;
    vln_cidr_t   *c = (vln_cidr_t *) a->elts;

    // Four entries come from the literal addresses and at least one from the name, which may
    // resolve to several. Being fatal, this also guards the indexing below.
    ASSERT_GE(a->nelts, (vln_uint_t) 5);

    EXPECT_EQ(cidr_text(c[0]), "127.0.0.1/255.255.255.255");
    EXPECT_EQ(cidr_text(c[1]), "10.0.0.0/255.0.0.0");
    EXPECT_EQ(cidr_text(c[2]), "::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_EQ(cidr_text(c[3]), "2001:db8::/ffff:ffff::");

    /* every address of the name, each as a single host */
    bool loopback = false;

    // Entries keep the order of the directives, so whatever follows the first four belongs to the
    // name.
    for (vln_uint_t i = 4; i < a->nelts; i++) {
        std::string t = cidr_text(c[i]);
        EXPECT_TRUE(t == "127.0.0.1/255.255.255.255"
                    || t == "::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")
            << t;
        loopback = loopback || t == "127.0.0.1/255.255.255.255";
    }

    // Whether the name also gives an IPv6 address depends on the host, but the IPv4 one is
    // required.
    EXPECT_TRUE(loopback);
}


TEST_F(EventConf, DebugConnectionNameThatDoesNotResolve)
{
    // The .invalid domain is reserved and does not exist, so the lookup fails on any properly set
    // up resolver.
    std::string got = parse("events { debug_connection "
                            "no-such-host.invalid; }\n");

    EXPECT_EQ(rv_, VLN_CONF_ERROR);
    EXPECT_EQ(got, "[emerg] host not found in debug_connection "
                   "\"no-such-host.invalid\" in {F}:1\n");
}


TEST_F(EventConf, DirectivesBelongInTheBlock)
{
    std::string got = parse("worker_connections 10;\n");

    EXPECT_EQ(rv_, VLN_CONF_ERROR);
    EXPECT_NE(got.find("\"worker_connections\" directive is not allowed "
                       "here in {F}:1"), std::string::npos) << got;
}

}  // namespace
