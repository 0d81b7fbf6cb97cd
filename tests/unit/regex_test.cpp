/*
 * Regular expressions: compile results and error texts, named captures,
 * options, match results and capture offsets, lists of patterns, and the
 * regex module's configuration, JIT pass and cleanup.
 */
#include "vln_core.h"
#include "vln_conf_setters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/* A log whose lines are kept in memory. */
struct LogCapture {
    vln_log_t    log;
    std::string  text;

    explicit LogCapture(vln_uint_t level = VLN_LOG_DEBUG)
    {
        log = {};
        log.log_level = level;
        log.writer = writer;
        // The log points back at this object, so a LogCapture must stay where it was built; a copy
        // would go on writing to the original.
        log.wdata = this;
    }

    static void writer(vln_log_t *log, vln_uint_t, u_char *buf, size_t len)
    {
        static_cast<LogCapture *>(log->wdata)->text.append((char *) buf, len);
    }
};


// Holds one compile request and the storage it points at. A test calls compile(), then reads rc_
// and err() or runs exec() on the result.
class Regex : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_ = {};
        pool_ = vln_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);
    }

    void TearDown() override
    {
        vln_destroy_pool(pool_);
    }

    /* Compiles pattern into rc_ with an error buffer of errcap bytes. */
    vln_int_t compile(const std::string &pattern, vln_uint_t options = 0,
                      size_t errcap = sizeof(errbuf_))
    {
        // The request only points at the text, so the text is kept in a member that outlives the
        // argument.
        pattern_ = pattern;
        rc_ = {};
        rc_.pattern.len = pattern_.size();
        rc_.pattern.data = (u_char *) pattern_.data();
        rc_.pool = pool_;
        rc_.options = options;
        // The length is the buffer's capacity going in and the length of the message coming out
        // after a failure, which is why err() can use it directly.
        rc_.err.len = errcap;
        rc_.err.data = errbuf_;
        return vln_regex_compile(&rc_);
    }

    std::string err() const
    {
        return std::string((const char *) rc_.err.data, rc_.err.len);
    }

    vln_int_t exec(const std::string &subject, int *captures, vln_uint_t size)
    {
        subject_ = subject;
        vln_str_t s = { subject_.size(), (u_char *) subject_.data() };
        // The size counts ints, not pairs: three are needed per pair, and the offsets fill the
        // first two thirds, so 30 ints give 10 pairs.
        return vln_regex_exec(rc_.regex, &s, captures, size);
    }

    /* PCRE2's own text of the compile error of pattern. */
    static std::string pcre_message(const std::string &pattern)
    {
        int         errcode;
        size_t      erroff;
        pcre2_code *re;
        u_char      msg[128];

        re = pcre2_compile((PCRE2_SPTR) pattern.data(), pattern.size(), 0,
                           &errcode, &erroff, NULL);
        EXPECT_EQ(re, nullptr);
        // Asking the library for its text keeps the tests free of wording that can differ between
        // PCRE2 releases.
        pcre2_get_error_message(errcode, msg, sizeof(msg));
        return (const char *) msg;
    }

    vln_log_t             log_;
    vln_pool_t           *pool_ = nullptr;
    vln_regex_compile_t   rc_;
    u_char                errbuf_[256];
    std::string           pattern_;
    std::string           subject_;
};


TEST_F(Regex, NamedCaptures)
{
    ASSERT_EQ(compile("(?<year>\\d{4})-(\\d\\d)-(?<day>\\d\\d)"), VLN_OK);

    EXPECT_EQ(rc_.captures, 3);
    EXPECT_EQ(rc_.named_captures, 2);
    ASSERT_NE(rc_.names, nullptr);
    ASSERT_GT(rc_.name_size, 2);

    /* entries sorted by name: a 2-byte big-endian group number, the name */
    std::vector<std::pair<int, std::string>> names;
    for (int i = 0; i < rc_.named_captures; i++) {
        u_char *e = rc_.names + i * rc_.name_size;
        // Group 3 is stored as the bytes 0 and 3, and the name follows as a NUL-terminated string.
        // Entries are name_size bytes apart whatever the length of the name.
        names.emplace_back(e[0] << 8 | e[1], (const char *) e + 2);
    }

    std::vector<std::pair<int, std::string>> expected = {
        { 3, "day" }, { 1, "year" }
    };
    EXPECT_EQ(names, expected);
}


TEST_F(Regex, NoGroupsLeavesNameFields)
{
    // The request is filled by hand because compile() would clear the marker values set below.
    pattern_ = "abc";
    rc_ = {};
    rc_.pattern = { pattern_.size(), (u_char *) pattern_.data() };
    rc_.pool = pool_;
    rc_.err = { sizeof(errbuf_), errbuf_ };
    rc_.named_captures = 77;
    rc_.name_size = 78;
    rc_.names = (u_char *) 0x1234;

    ASSERT_EQ(vln_regex_compile(&rc_), VLN_OK);
    EXPECT_EQ(rc_.captures, 0);
    // Without groups the three name fields are not written, so a caller must look at captures
    // before relying on them.
    EXPECT_EQ(rc_.named_captures, 77);
    EXPECT_EQ(rc_.name_size, 78);
    EXPECT_EQ(rc_.names, (u_char *) 0x1234);
}


TEST_F(Regex, GroupsWithoutNames)
{
    ASSERT_EQ(compile("(a)(b)"), VLN_OK);
    EXPECT_EQ(rc_.captures, 2);
    EXPECT_EQ(rc_.named_captures, 0);
    EXPECT_EQ(rc_.names, nullptr);
}


TEST_F(Regex, InvalidOptions)
{
    for (vln_uint_t options : { 0x4ul, 0x5ul, 0x100ul }) {
        // The pattern is malformed too, so the message shows that bad options are reported ahead
        // of any error in the pattern.
        EXPECT_EQ(compile("a(", options), VLN_ERROR);
        EXPECT_EQ(err(), "regex \"a(\" compilation failed: invalid options");
        EXPECT_EQ(rc_.regex, nullptr);
    }
}


TEST_F(Regex, CompileErrorTexts)
{
    struct {
        const char  *pattern;
        const char  *at;          /* null: the error is at the end */
    } cases[] = {
        { "a(b", nullptr },
        { "(x", nullptr },
        { "a)bc", ")bc" },
        { "x[z", nullptr },
        { "ab*+?+c", "?+c" },
        { "ab{2,1}c", "}c" },
        { "a\\", nullptr },
        { "*a", "*a" },
    };

    for (const auto &c : cases) {
        int         errcode;
        size_t      erroff;
        pcre2_code *re;

        /* where PCRE2 itself puts the error decides the form */
        re = pcre2_compile((PCRE2_SPTR) c.pattern, PCRE2_ZERO_TERMINATED, 0,
                           &errcode, &erroff, NULL);
        if (re != NULL) {
            pcre2_code_free(re);
            EXPECT_EQ(compile(c.pattern), VLN_OK) << c.pattern;
            continue;
        }

        ASSERT_EQ(compile(c.pattern), VLN_ERROR) << c.pattern;

        std::string expected = "pcre2_compile() failed: "
                               + pcre_message(c.pattern) + " in \""
                               + c.pattern + "\"";
        // An offset at the very end leaves nothing to quote, so the closing part of the message is
        // dropped. For a)bc the offset is 1 and the quoted rest is )bc.
        if (erroff != strlen(c.pattern)) {
            expected += " at \"" + std::string(c.pattern + erroff) + "\"";
        }
        EXPECT_EQ(err(), expected) << c.pattern;

        if (c.at) {
            EXPECT_NE(err().find(std::string(" at \"") + c.at + "\""),
                      std::string::npos) << err();
        } else {
            EXPECT_EQ(err().find(" at \""), std::string::npos) << err();
        }
    }
}


TEST_F(Regex, ErrorTextIsBounded)
{
    // The fixed start of the message is 24 characters long, so a 20-byte buffer cuts it to
    // "pcre2_compile() fail". The text fills the whole capacity and must be read by its length.
    ASSERT_EQ(compile("a(b", 0, 20), VLN_ERROR);
    EXPECT_EQ(rc_.err.len, 20u);
    EXPECT_EQ(err(), std::string("pcre2_compile() failed: ").substr(0, 20));
}


TEST_F(Regex, PatternNeedNotEndInNul)
{
    /* the rest of the pattern after the error is counted, not read to a
     * NUL that is not there */
    std::string text = "a)bcXYZ";
    rc_ = {};
    // The length covers a)bc only. XYZ lies right behind it in memory and would show up in the
    // message if the end were found by a NUL.
    rc_.pattern = { 4, (u_char *) text.data() };
    rc_.err = { sizeof(errbuf_), errbuf_ };

    ASSERT_EQ(vln_regex_compile(&rc_), VLN_ERROR);
    EXPECT_EQ(err(), "pcre2_compile() failed: " + pcre_message("a)bc")
                     + " in \"a)bc\" at \")bc\"");
}


TEST_F(Regex, Options)
{
    struct {
        const char  *pattern;
        vln_uint_t   options;
        const char  *subject;
        bool         matches;
    } cases[] = {
        { "abc", 0, "xABCx", false },
        { "abc", VLN_REGEX_CASELESS, "xABCx", true },
        { "^b$", 0, "a\nb\nc", false },
        { "^b$", VLN_REGEX_MULTILINE, "a\nb\nc", true },
        { "^B$", VLN_REGEX_MULTILINE, "a\nb\nc", false },
        { "^B$", VLN_REGEX_MULTILINE|VLN_REGEX_CASELESS, "a\nb\nc", true },
    };

    for (const auto &c : cases) {
        ASSERT_EQ(compile(c.pattern, c.options), VLN_OK) << c.pattern;
        // No capture array is passed: the caller only asks whether the subject matches.
        vln_int_t n = exec(c.subject, NULL, 0);
        if (c.matches) {
            // A result of 0 counts as a match, being what a match returns when the array has no
            // room for all pairs.
            EXPECT_GE(n, 0) << c.pattern << " " << c.options;
        } else {
            EXPECT_EQ(n, VLN_REGEX_NO_MATCHED) << c.pattern << " " << c.options;
        }
    }
}


TEST_F(Regex, CaptureOffsets)
{
    int  captures[30];

    ASSERT_EQ(compile("(\\d+)-(\\d+)(x)?"), VLN_OK);

    // No offset can be -7, so an entry that was not written can be told from one set to -1.
    std::fill(std::begin(captures), std::end(captures), -7);
    // The result is one more than the highest group that took part, 3 here because the optional
    // third group did not.
    EXPECT_EQ(exec("ab 12-345 cd", captures, 30), 3);

    /* whole match, group 1, group 2 */
    const int expected[] = { 3, 9, 3, 5, 6, 9 };
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(captures[i], expected[i]) << i;
    }

    /* the unset group after the last set one reads as -1 */
    EXPECT_EQ(captures[6], -1);
    EXPECT_EQ(captures[7], -1);

    EXPECT_EQ(exec("no digits", captures, 30), VLN_REGEX_NO_MATCHED);
}


TEST_F(Regex, TooSmallCapturesArray)
{
    int  captures[9];

    ASSERT_EQ(compile("(a)(b)(c)"), VLN_OK);

    std::fill(std::begin(captures), std::end(captures), -7);

    /* room for one pair: PCRE2's "too small" result, the first pair set */
    EXPECT_EQ(exec("abc", captures, 3), 0);
    // Four pairs are needed, for the whole match and three groups, but 3 ints give one. That pair
    // is still valid: abc spans 0 to 3.
    EXPECT_EQ(captures[0], 0);
    EXPECT_EQ(captures[1], 3);
    EXPECT_EQ(captures[2], -7);
}


/* A larger block kept from an earlier call never writes or reports more
 * pairs than the caller has room for; a larger request gets all pairs. */
TEST_F(Regex, MatchDataBlockSizes)
{
    std::string pattern;
    for (int i = 0; i < 25; i++) {
        pattern += "(.)";
    }

    ASSERT_EQ(compile(pattern), VLN_OK);
    std::string subject(25, 'q');

    std::vector<int> big(60, -7);
    EXPECT_EQ(exec(subject, big.data(), 60), 0);       /* 20 pairs < 26 */
    // Of the 26 pairs, the last that fits is number 19, at index 2 * 19 = 38, and group 19 covers
    // the character from 18 to 19.
    EXPECT_EQ(big[38], 18);
    EXPECT_EQ(big[39], 19);

    // The vector is longer than the 30 ints announced, so a write beyond the 20 offsets stays
    // inside it and can be seen.
    std::vector<int> small(36, -7);
    EXPECT_EQ(exec(subject, small.data(), 30), 0);     /* 10 pairs */
    EXPECT_EQ(small[18], 8);
    EXPECT_EQ(small[19], 9);
    EXPECT_EQ(small[20], -7);                          /* not written */

    std::vector<int> all(90, -7);
    EXPECT_EQ(exec(subject, all.data(), 90), 26);      /* 30 pairs >= 26 */
    EXPECT_EQ(all[50], 24);
    EXPECT_EQ(all[51], 25);

    std::vector<int> few(9, -7);
    ASSERT_EQ(compile("(a)"), VLN_OK);
    EXPECT_EQ(exec("xa", few.data(), 9), 2);
    EXPECT_EQ(few[2], 1);
    EXPECT_EQ(few[3], 2);
}


// Adds a list of patterns on top of the single-pattern fixture. Entries are compiled through the
// inherited compile(), which overwrites rc_, so add() saves the compiled pattern in the entry.
class RegexArray : public Regex {
protected:
    void add(const std::string &pattern)
    {
        ASSERT_EQ(compile(pattern), VLN_OK) << pattern;
        auto *e = (vln_regex_entry_t *) vln_array_push(array_);
        ASSERT_NE(e, nullptr);
        e->regex = rc_.regex;
        // The name is a NUL-terminated copy in the pool, since the argument may be a temporary and
        // the name is quoted when a match fails.
        e->name = (u_char *) vln_pnalloc(pool_, pattern.size() + 1);
        memcpy(e->name, pattern.c_str(), pattern.size() + 1);
    }

    vln_int_t run(const std::string &subject, vln_log_t *log)
    {
        subject_ = subject;
        vln_str_t s = { subject_.size(), (u_char *) subject_.data() };
        return vln_regex_exec_array(array_, &s, log);
    }

    void SetUp() override
    {
        // The base must run first, because the array is taken from its pool.
        Regex::SetUp();
        // Starts with room for 2 entries, so a third add() makes the array grow.
        array_ = vln_array_create(pool_, 2, sizeof(vln_regex_entry_t));
        ASSERT_NE(array_, nullptr);
    }

    vln_array_t  *array_ = nullptr;
};


TEST_F(RegexArray, FirstMatchWins)
{
    LogCapture capture;

    EXPECT_EQ(run("anything", &capture.log), VLN_DECLINED);

    add("^/a");
    add("\\.php$");
    add("^/b");

    const struct {
        const char  *subject;
        vln_int_t    result;
    } cases[] = {
        { "/a/x", VLN_OK },
        { "/x/y.php", VLN_OK },
        { "/b", VLN_OK },
        { "/c", VLN_DECLINED },
        { "", VLN_DECLINED },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(run(c.subject, &capture.log), c.result) << c.subject;
    }

    // Finding no match is a normal outcome and leaves no trace in the log.
    EXPECT_EQ(capture.text, "");
}


TEST_F(RegexArray, MatchFailureIsLogged)
{
    LogCapture capture;

    /* a pattern whose match runs out of its match limit */
    add("^(a+)+$");
    // This pattern would match the subject if it were tried, so VLN_ERROR also shows that the list
    // is abandoned at the failing one.
    add("a");

    std::string subject(26, 'a');
    // The final b keeps $ from matching, which makes the nested repeats backtrack through the ways
    // to split the a's.
    subject += "b";

    /* the library's default limit is met long before the 2^26 ways of
     * splitting the a's are tried */
    vln_int_t rc = run(subject, &capture.log);
    // Whether the limit is hit depends on the library and its build, so any other result skips the
    // test.
    if (rc != VLN_ERROR) {
        GTEST_SKIP() << "match limit not reached: " << rc;
    }

    EXPECT_NE(capture.text.find("[alert]"), std::string::npos) << capture.text;
    EXPECT_NE(capture.text.find("pcre2_match() failed: "
                                + std::to_string(PCRE2_ERROR_MATCHLIMIT)
                                + " on \"" + subject + "\" using \"^(a+)+$\""),
              std::string::npos) << capture.text;
}


/* The module: configuration, pcre_jit, the JIT pass and the cleanup. */
class RegexModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The index stays set for the rest of the process, so the modules are numbered only once
        // however many tests run.
        if (vln_regex_module.index == VLN_MODULE_UNSET_INDEX) {
            vln_preinit_modules();
        }

        log_ = {};
        cycle_ = {};
        cycle_.pool = vln_create_pool(16384, &log_);
        ASSERT_NE(cycle_.pool, nullptr);
        cycle_.log = &capture_.log;

        // One slot per module, filled for this one only. The cycle keeps a bare pointer to the
        // storage, so the vector must not be resized afterwards.
        conf_ctx_.assign(vln_max_module, nullptr);
        cycle_.conf_ctx = (void ****) conf_ctx_.data();

        ctx_ = (vln_core_module_t *) vln_regex_module.ctx;
        ASSERT_NE(ctx_, nullptr);
        EXPECT_EQ(std::string((char *) ctx_->name.data, ctx_->name.len),
                  "regex");

        conf_ = ctx_->create_conf(&cycle_);
        ASSERT_NE(conf_, nullptr);
        // The later init_module() call is given just the cycle, so the configuration has to be
        // reachable through this slot.
        conf_ctx_[vln_regex_module.index] = conf_;
    }

    void TearDown() override
    {
        if (cycle_.pool) {
            vln_destroy_pool(cycle_.pool);
        }
    }

    vln_command_t *command(const char *name)
    {
        for (vln_command_t *c = vln_regex_module.commands; c->name.len; c++) {
            if (c->name.len == strlen(name)
                && memcmp(c->name.data, name, c->name.len) == 0)
            {
                return c;
            }
        }
        return nullptr;
    }

    /* Runs the directive "name word" through its handler. */
    char *directive(const char *name, const char *word)
    {
        vln_command_t *cmd = command(name);
        EXPECT_NE(cmd, nullptr);

        vln_conf_t cf = {};
        cf.cycle = &cycle_;
        cf.pool = cycle_.pool;
        cf.log = &capture_.log;
        cf.args = vln_array_create(cycle_.pool, 2, sizeof(vln_str_t));
        // The words include the directive's own name at index 0; its value is at index 1.
        auto *w = (vln_str_t *) vln_array_push_n(cf.args, 2);
        w[0] = { strlen(name), (u_char *) name };
        w[1] = { strlen(word), (u_char *) word };

        EXPECT_EQ(cmd->type & VLN_DIRECT_CONF, (vln_uint_t) VLN_DIRECT_CONF);
        return cmd->set(&cf, cmd, conf_);
    }

    pcre2_code *compile(const char *pattern)
    {
        u_char  err[128];

        vln_regex_compile_t rc = {};
        rc.pattern = { strlen(pattern), (u_char *) pattern };
        rc.pool = cycle_.pool;
        rc.err = { sizeof(err), err };
        EXPECT_EQ(vln_regex_compile(&rc), VLN_OK);
        return rc.regex;
    }

    static size_t jit_size(pcre2_code *re)
    {
        size_t size = 0;
        pcre2_pattern_info(re, PCRE2_INFO_JITSIZE, &size);
        return size;
    }

    static bool library_has_jit()
    {
        uint32_t jit = 0;
        return pcre2_config(PCRE2_CONFIG_JIT, &jit) == 0 && jit == 1;
    }

    vln_flag_t pcre_jit() const
    {
        // The configuration has an opaque type here, so the cast relies on the flag being its
        // first member.
        return *(vln_flag_t *) conf_;
    }

    vln_log_t                 log_;
    LogCapture                capture_;
    vln_cycle_t               cycle_;
    std::vector<void *>       conf_ctx_;
    vln_core_module_t        *ctx_ = nullptr;
    void                     *conf_ = nullptr;
};


TEST_F(RegexModule, DefaultIsOff)
{
    EXPECT_EQ(pcre_jit(), VLN_CONF_UNSET);
    // Replaces the unset marker with the default. The marker has to last until then, because it is
    // what tells an absent directive from an explicit off.
    EXPECT_EQ(ctx_->init_conf(&cycle_, conf_), (char *) VLN_CONF_OK);
    EXPECT_EQ(pcre_jit(), 0);

    pcre2_code *re = compile("a+b");
    ASSERT_EQ(vln_regex_module.init_module(&cycle_), VLN_OK);
    EXPECT_EQ(jit_size(re), 0u);
}


TEST_F(RegexModule, PcreJitOn)
{
    EXPECT_EQ(directive("pcre_jit", "on"), (char *) VLN_CONF_OK);
    EXPECT_EQ(ctx_->init_conf(&cycle_, conf_), (char *) VLN_CONF_OK);

    // Both patterns are compiled before init_module() runs, which is what gets them recorded for
    // the JIT pass.
    pcre2_code *re1 = compile("a+b");
    pcre2_code *re2 = compile("(?i)x[yz]");

    ASSERT_EQ(vln_regex_module.init_module(&cycle_), VLN_OK);

    // Without JIT support in the library, asking for it is not fatal: the module warns, turns its
    // flag off and goes on.
    if (library_has_jit()) {
        EXPECT_EQ(pcre_jit(), 1);
        EXPECT_EQ(capture_.text.find("does not support JIT"),
                  std::string::npos) << capture_.text;
        EXPECT_GT(jit_size(re1), 0u);
        EXPECT_GT(jit_size(re2), 0u);
    } else {
        EXPECT_EQ(pcre_jit(), 0);
        EXPECT_NE(capture_.text.find("[warn]"), std::string::npos);
        EXPECT_NE(capture_.text.find("PCRE2 library does not support JIT"),
                  std::string::npos) << capture_.text;
        EXPECT_EQ(jit_size(re1), 0u);
    }

    /* patterns compiled after the cycle is complete are not recorded, and
     * are not JIT-compiled by a later pass */
    pcre2_code *late = compile("late+");
    ASSERT_EQ(vln_regex_module.init_module(&cycle_), VLN_OK);
    EXPECT_EQ(jit_size(late), 0u);

    /* JIT code still matches */
    std::string subject = "xxaaab";
    vln_str_t s = { subject.size(), (u_char *) subject.data() };
    int caps[3];
    // Three ints hold one pair, and the pattern has no groups, so the result is 1. The match aaab
    // runs from 2 to 6.
    EXPECT_EQ(vln_regex_exec(re1, &s, caps, 3), 1);
    EXPECT_EQ(caps[0], 2);
    EXPECT_EQ(caps[1], 6);
}


TEST_F(RegexModule, PcreJitOffAndDuplicate)
{
    EXPECT_EQ(directive("pcre_jit", "OFF"), (char *) VLN_CONF_OK);
    EXPECT_EQ(pcre_jit(), 0);
    // An explicit off already counts as set, so a second directive is refused even though it asks
    // for another value. The handler returns the reason and logs nothing itself.
    EXPECT_STREQ(directive("pcre_jit", "on"), "is duplicate");
    EXPECT_EQ(capture_.text, "");
}


TEST_F(RegexModule, CleanupFreesAndRestarts)
{
    EXPECT_EQ(directive("pcre_jit", "on"), (char *) VLN_CONF_OK);
    compile("a+b");
    ASSERT_EQ(vln_regex_module.init_module(&cycle_), VLN_OK);

    // Destroying the pool runs the module's cleanup. The pointer is then cleared to keep
    // TearDown() from destroying the pool again.
    vln_destroy_pool(cycle_.pool);
    cycle_.pool = nullptr;

    /* the process-wide contexts are made again on next use */
    vln_pool_t *pool = vln_create_pool(4096, &log_);
    u_char err[128];
    std::string pattern = "c(d)";
    vln_regex_compile_t rc = {};
    rc.pattern = { pattern.size(), (u_char *) pattern.data() };
    rc.pool = pool;
    rc.err = { sizeof(err), err };
    ASSERT_EQ(vln_regex_compile(&rc), VLN_OK);

    std::string subject = "acdc";
    vln_str_t s = { subject.size(), (u_char *) subject.data() };
    int caps[6];
    // Six ints give two pairs: cd is found from 1 to 3, and group 1, the d, starts at 2.
    EXPECT_EQ(vln_regex_exec(rc.regex, &s, caps, 6), 2);
    EXPECT_EQ(caps[2], 2);

    vln_destroy_pool(pool);
}

} // namespace
