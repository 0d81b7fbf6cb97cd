/*
 * The configuration parser: words, quotes, escapes, comments, blocks,
 * the word limits, argument counts, contexts, the -g text, includes, the
 * dump, full names and open files.  Texts are written to files in a
 * scratch directory and read by the real parser; test directives record
 * the words they receive, and parser messages are captured from the log.
 */
#include "vln_core.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// These are globals because the log writer and the directive handlers are plain functions with no
// access to the fixture. SetUp clears them once per test, so a test that parses several texts and
// compares the output has to clear them itself.
std::string               g_log;
std::vector<std::string>  g_seen;
// The configuration pointer given to the latest call of record(), compared by address in
// RecordHandedToTheHandler.
void                     *g_conf;

// Stands in as the log's writer and appends by length, without relying on a terminating zero.
void
capture(vln_log_t *, vln_uint_t, u_char *buf, size_t len)
{
    g_log.append((const char *) buf, len);
}

/* "name|arg|arg" for the words of the directive being handled. */
std::string
words(vln_conf_t *cf)
{
    std::string  s;
    // Element 0 is the directive name itself, so the joined text starts with it. An empty quoted
    // word still gets its separator: w \"\" '' becomes w||.
    vln_str_t   *w = (vln_str_t *) cf->args->elts;

    for (vln_uint_t i = 0; i < cf->args->nelts; i++) {
        if (i) {
            s += "|";
        }
        s.append((const char *) w[i].data, w[i].len);
    }

    return s;
}

// The handler of most test directives. It accepts whatever it gets, so a failing parse of such a
// directive was refused by the parser before the handler ran.
char *
record(vln_conf_t *cf, vln_command_t *, void *conf)
{
    g_seen.push_back(words(cf));
    g_conf = conf;
    return VLN_CONF_OK;
}

char *
block(vln_conf_t *cf, vln_command_t *, void *)
{
    char  *rv;

    g_seen.push_back(words(cf) + " {");
    // A null file name makes the parser go on in the current input up to the matching brace. The
    // closing mark is recorded even when this fails, so a file that ends inside a block still
    // shows } before its error message.
    rv = vln_conf_parse(cf, NULL);
    g_seen.push_back("}");

    return rv;
}

// A returned string is a message which the parser completes with the directive's name, here to
// \"broken\" directive is broken, and logs with the position.
char *
broken(vln_conf_t *, vln_command_t *, void *)
{
    return (char *) "is broken";
}

// Logs its own message and returns VLN_CONF_ERROR, which tells the parser to stop without adding a
// second one.
char *
own_error(vln_conf_t *cf, vln_command_t *, void *)
{
    vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "reported by the handler");
    return VLN_CONF_ERROR;
}

// A directive context of these tests alone. The parser works at the main level unless a test
// changes cf_.cmd_type, so lvl is normally refused.
#define LEVEL2  0x02000000

/* A block context record with two configuration arrays. */
struct test_ctx_t {
    // The lvl directive of test_module names second through its offset, so a handler given a
    // record from first would show that the offset was ignored.
    void  **first;
    void  **second;
};

// w and b take any number of words at any level, while n0 to m2 carry one argument-count rule
// each, so that a refusal in ArgumentCounts points to a single flag. The null command ends the
// table.
vln_command_t  test_commands[] = {
    { vln_string("w"), VLN_ANY_CONF|VLN_CONF_ANY, record, 0, 0, NULL },
    { vln_string("b"), VLN_ANY_CONF|VLN_CONF_BLOCK|VLN_CONF_ANY, block,
      0, 0, NULL },
    { vln_string("n0"), VLN_MAIN_CONF|VLN_CONF_NOARGS, record, 0, 0, NULL },
    { vln_string("t2"), VLN_MAIN_CONF|VLN_CONF_TAKE2, record, 0, 0, NULL },
    { vln_string("t13"), VLN_MAIN_CONF|VLN_CONF_TAKE13, record, 0, 0, NULL },
    { vln_string("t7"), VLN_MAIN_CONF|VLN_CONF_TAKE7, record, 0, 0, NULL },
    { vln_string("flag"), VLN_MAIN_CONF|VLN_CONF_FLAG, record, 0, 0, NULL },
    { vln_string("m1"), VLN_MAIN_CONF|VLN_CONF_1MORE, record, 0, 0, NULL },
    { vln_string("m2"), VLN_MAIN_CONF|VLN_CONF_2MORE, record, 0, 0, NULL },
    { vln_string("direct"), VLN_MAIN_CONF|VLN_DIRECT_CONF|VLN_CONF_NOARGS,
      record, 0, 0, NULL },
    { vln_string("lvl"), LEVEL2|VLN_CONF_NOARGS, record,
      offsetof(test_ctx_t, second), 0, NULL },
    { vln_string("broken"), VLN_MAIN_CONF|VLN_CONF_ANY, broken, 0, 0, NULL },
    { vln_string("own"), VLN_MAIN_CONF|VLN_CONF_ANY, own_error, 0, 0, NULL },
    vln_null_command
};

/* The same directive name for another level and another module type. */
vln_command_t  http_commands[] = {
    { vln_string("h"), VLN_MAIN_CONF|VLN_CONF_TAKE1, record, 0, 0, NULL },
    { vln_string("lvl"), LEVEL2|VLN_CONF_TAKE1, record, 0, 0, NULL },
    vln_null_command
};

// Its type is VLN_CONF_MODULE, and its directives are accepted although the fixture sets
// cf_.module_type to VLN_CORE_MODULE.
vln_module_t  test_module = {
    VLN_MODULE_V1, NULL, test_commands, VLN_CONF_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL, VLN_MODULE_V1_PADDING
};

// Its directives are known by name but belong to a module type that is not being parsed, so h
// gives \"not allowed here\" and not \"unknown directive\".
vln_module_t  http_test_module = {
    VLN_MODULE_V1, NULL, http_commands, VLN_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL, VLN_MODULE_V1_PADDING
};


/* Log lines as "[level] message" plus their CR LF: time, pid and thread
 * id change from run to run. */
std::string
normalized_log()
{
    // Matches from the start of a line through the level in brackets, the two numbers joined by #
    // and the colon. The first group keeps the line break and the second the level, so a line with
    // [warn] 12#34: text comes out as [warn] text.
    static const std::regex  head("(^|\n)[^\n\\[]*\\[([a-z]+)\\] [0-9]+#[0-9]+: ");

    return std::regex_replace(g_log, head, "$1[$2] ");
}


class Conf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char  tmpl[] = "/tmp/vln-conf-test-XXXXXX";

        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The slash at the end is needed because a relative name is joined directly to the prefix,
        // as the expected values in FullNames show.
        prefix_ = dir_ + "/";

        g_log.clear();
        g_seen.clear();
        g_conf = NULL;

        /* the lines are captured: no echo to standard error */
        saved_use_stderr_ = vln_use_stderr;
        vln_use_stderr = 0;

        log_ = {};
        log_.log_level = VLN_LOG_DEBUG;
        log_.writer = capture;

        pool_ = vln_create_pool(16384, &log_);
        ASSERT_NE(pool_, nullptr);

        cycle_ = (vln_cycle_t *) vln_pcalloc(pool_, sizeof(vln_cycle_t));
        cycle_->pool = pool_;
        cycle_->log = &log_;
        cycle_->prefix.len = prefix_.size();
        // The cycle points into prefix_ without a copy, so that string must not change or go away
        // while the cycle is in use.
        cycle_->prefix.data = (u_char *) prefix_.data();
        // Both prefixes start out equal; the tests that must tell them apart give conf_prefix a
        // directory of its own.
        cycle_->conf_prefix = cycle_->prefix;

        ASSERT_EQ(vln_preinit_modules(), VLN_OK);
        ASSERT_EQ(vln_cycle_modules(cycle_), VLN_OK);

        // The test modules are added behind those the cycle already has, which supply directives
        // such as include. index is the module's place in this list and its slot in conf_ctx;
        // ctx_index is its slot in the arrays of a block level.
        for (vln_module_t *m : { &test_module, &http_test_module }) {
            m->index = cycle_->modules_n;
            m->ctx_index = 1;
            cycle_->modules[cycle_->modules_n++] = m;
        }

        cycle_->conf_ctx = (void ****) vln_pcalloc(pool_,
                                            vln_max_module * sizeof(void *));
        // Room for one entry at first, so a test that includes another file also makes the array
        // grow.
        ASSERT_EQ(vln_array_init(&cycle_->config_dump, pool_, 1,
                                 sizeof(vln_conf_dump_t)), VLN_OK);
        vln_rbtree_init(&cycle_->config_dump_rbtree,
                        &cycle_->config_dump_sentinel,
                        vln_str_rbtree_insert_value);
        // Parts of two records, so that OpenFilesAreSharedByFullName gets past the first part.
        ASSERT_EQ(vln_list_init(&cycle_->open_files, pool_, 2,
                                sizeof(vln_open_file_t)), VLN_OK);

        // Zeroing leaves conf_file and handler null: no input is open yet, and directives are
        // looked up in the modules.
        cf_ = {};
        // Ten words is only the starting size; the longest line in ArgumentCounts has thirteen.
        cf_.args = vln_array_create(pool_, 10, sizeof(vln_str_t));
        cf_.temp_pool = vln_create_pool(16384, &log_);
        cf_.ctx = cycle_->conf_ctx;
        cf_.cycle = cycle_;
        cf_.pool = pool_;
        cf_.log = &log_;
        // Main level of the core configuration, the state from which each test starts. Tests of
        // block levels replace ctx and cmd_type.
        cf_.module_type = VLN_CORE_MODULE;
        cf_.cmd_type = VLN_MAIN_CONF;
    }

    void TearDown() override
    {
        vln_use_stderr = saved_use_stderr_;
        // The temporary pool was created separately and is not released with pool_.
        vln_destroy_pool(cf_.temp_pool);
        vln_destroy_pool(pool_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void) system(cmd.c_str());
    }

    std::string write(const std::string &name, const std::string &text)
    {
        std::string  path = dir_ + "/" + name;
        // Binary mode and a counted write keep the text byte for byte, so the carriage returns in
        // some cases reach the parser unchanged.
        FILE        *f = fopen(path.c_str(), "wb");

        EXPECT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);

        return path;
    }

    // Creates one directory level under the scratch directory; its parent must exist.
    void mkdir_p(const std::string &name)
    {
        mkdir((dir_ + "/" + name).c_str(), 0700);
    }

    /* Parses the file; the directives seen, one a line, then the log,
     * with the file's name as {F}. */
    std::string parse_file(const std::string &path)
    {
        vln_str_t    name;
        std::string  out;

        name.len = path.size();
        // The copy includes the terminating zero, which len does not count, and it lives as long
        // as pool_.
        name.data = (u_char *) vln_pnalloc(pool_, path.size() + 1);
        memcpy(name.data, path.c_str(), path.size() + 1);

        rv_ = vln_conf_parse(&cf_, &name);

        for (auto &s : g_seen) {
            out += s + "\n";
        }

        out += normalized_log();

        // The scratch directory differs from run to run, so the path is replaced wherever it
        // occurs. The loop ends because {F} cannot contain the path. Only the file being parsed is
        // replaced; an included file keeps its full name in the output.
        for (size_t at; (at = out.find(path)) != std::string::npos; ) {
            out.replace(at, path.size(), "{F}");
        }

        return out;
    }

    // Each call overwrites t.conf, so a test can parse one text after another under the same name.
    std::string parse(const std::string &text)
    {
        return parse_file(write("t.conf", text));
    }

    std::string parse_param(const std::string &text)
    {
        std::string  out;

        cycle_->conf_param.len = text.size();
        // The parser reads straight from the caller's string. No path is replaced afterwards,
        // because these messages say \"in command line\" in place of a file and line.
        cycle_->conf_param.data = (u_char *) text.data();

        rv_ = vln_conf_param(&cf_);

        for (auto &s : g_seen) {
            out += s + "\n";
        }

        return out + normalized_log();
    }

    std::string       dir_, prefix_;
    vln_uint_t        saved_use_stderr_;
    vln_log_t         log_;
    vln_pool_t       *pool_;
    vln_cycle_t      *cycle_;
    vln_conf_t        cf_;
    // Result of the latest parse; the parse functions return only the text, so tests check this
    // separately.
    char             *rv_;
};


struct text_case_t {
    const char   *what;
    std::string   text;
    std::string   expect;      /* directives seen, then the log */
    bool          ok;
};

// The expected form of a positioned error: emerg(\"unexpected x\", 4) gives [emerg] unexpected x
// in {F}:4 and a line break.
std::string
emerg(const std::string &msg, int line)
{
    return "[emerg] " + msg + " in {F}:" + std::to_string(line) + "\n";
}

// The longest word the parser accepts from a file, and one byte more.
const std::string  A4095(4095, 'a');
const std::string  A4096(4096, 'a');

// Directives before an error are still handled, so a failing row may list them ahead of its
// message. A dollar sign directly before a brace keeps the brace in the word, as in a${v}b, but in
// $v{ the brace opens a block, which w does not allow.
std::vector<text_case_t>
text_cases()
{
    return {
        { "empty file", "", "", true },
        { "plain words", "w a bc;", "w|a|bc\n", true },
        { "whitespace of every kind", "\tw\r\n a \n\n b\t;", "w|a|b\n", true },
        { "several directives", "w a; w b;w c ;", "w|a\nw|b\nw|c\n", true },
        { "comments", "# one\nw a; # two\n  #three;\nw b;#", "w|a\nw|b\n",
          true },
        { "a comment does not end a word", "w a#b;", "w|a#b\n", true },
        { "quotes and braces inside words", "w a\"b a'b a}b;",
          "w|a\"b|a'b|a}b\n", true },
        { "double and single quotes", "w \"a b\" 'c;d' \"\" '';",
          "w|a b|c;d||\n", true },
        { "escapes resolved", "w \"a\\\"b\" 'c\\'d' e\\\\f \"\\t\\r\\n\";",
          "w|a\"b|c'd|e\\f|\t\r\n\n", true },
        { "other escapes kept", "w a\\x \"\\y\" a\\;b;",
          "w|a\\x|\\y|a\\;b\n", true },
        { "a backslash before a space keeps both", "w a\\ b;", "w|a\\ b\n",
          true },
        { "a variable in braces", "w ${v}x $v{;",
          "[emerg] directive \"w\" is not terminated by \";\" in {F}:1\n",
          false },
        { "a variable in braces inside a word", "w a${v}b \"${w}\";",
          "w|a${v}b|${w}\n", true },
        { "a quoted word followed by a letter", "w \"a\"b;",
          emerg("unexpected \"b\"", 1), false },
        { "a quoted word followed by a parenthesis", "w \"a\");",
          "w|a|)\n", true },
        { "a quoted word followed by a semicolon", "w 'a';", "w|a\n",
          true },
        { "a semicolon alone", ";", emerg("unexpected \";\"", 1), false },
        { "an opening brace alone", "\n{", emerg("unexpected \"{\"", 2),
          false },
        { "a closing brace at the top", "w a;\n}",
          "w|a\n" + emerg("unexpected \"}\"", 2), false },
        { "a closing brace after words", "b { w a }",
          "b {\n}\n" + emerg("unexpected \"}\"", 1), false },
        { "nested blocks", "b x { w 1; b { w 2; } } w 3;",
          "b|x {\nw|1\nb {\nw|2\n}\n}\nw|3\n", true },
        { "an empty block", "b {}", "b {\n}\n", true },
        { "the file ends inside a block", "b {\nw a;\n",
          "b {\nw|a\n}\n" + emerg("unexpected end of file, expecting \"}\"", 3),
          false },
        { "the file ends inside a word", "w a",
          emerg("unexpected end of file, expecting \";\" or \"}\"", 1),
          false },
        { "the file ends inside a quote", "w \"a;\n\n",
          emerg("unexpected end of file, expecting \";\" or \"}\"", 3),
          false },
        { "the file ends after a quote", "w 'a'",
          emerg("unexpected end of file, expecting \";\" or \"}\"", 1),
          false },
        { "the file ends after a backslash", "w \\",
          emerg("unexpected end of file, expecting \";\" or \"}\"", 1),
          false },
        { "the file ends inside a comment", "w a; # b", "w|a\n", true },
        { "the line of an error after a quoted line break",
          "\n\nw \"a\nb\"x;", emerg("unexpected \"x\"", 4), false },
        { "unknown directive", "nope a;",
          emerg("unknown directive \"nope\"", 1), false },
        { "a directive of another level", "lvl;",
          emerg("\"lvl\" directive is not allowed here", 1), false },
        { "a directive of another module type", "h a;",
          emerg("\"h\" directive is not allowed here", 1), false },
        { "a block directive without a brace", "b a;",
          emerg("directive \"b\" has no opening \"{\"", 1), false },
        { "a simple directive with a brace", "w a {",
          emerg("directive \"w\" is not terminated by \";\"", 1), false },
        { "a handler's message", "broken;",
          emerg("\"broken\" directive is broken", 1), false },
        { "a handler's own error", "own;",
          emerg("reported by the handler", 1), false },

        /* the longest word fits the read buffer; one more byte does not */
        { "a word of 4095 bytes", "w " + A4095 + ";", "w|" + A4095 + "\n",
          true },
        { "a quoted word of 4095 bytes", "w \"" + A4095 + "\";",
          "w|" + A4095 + "\n", true },
        { "a word of 4096 bytes", "w " + A4096 + ";",
          emerg("too long parameter \"aaaaaaaaaa...\" started", 1), false },
        { "a double-quoted word of 4096 bytes", "w \"" + A4096 + "\";",
          emerg("too long parameter, probably missing terminating "
                "\"\"\" character", 1), false },
        { "a single-quoted word of 4096 bytes", "w '" + A4096 + "';",
          emerg("too long parameter, probably missing terminating "
                "\"'\" character", 1), false },
        { "a long word is reported where it began",
          "w a;\nw \"" + std::string(3000, '\n') + A4096 + "\";",
          "w|a\n" + emerg("too long parameter, probably missing terminating "
                          "\"\"\" character", 2), false },
        { "a comment of 4096 bytes", "w a;\n#" + A4095 + "\nw b;",
          "w|a\n" + emerg("too long parameter \"#aaaaaaaaa...\" started", 2),
          false },
        { "a comment of 4095 bytes", "#" + std::string(4094, 'c') + "\nw b;",
          "w|b\n", true },
    };
}


TEST_F(Conf, Words)
{
    for (auto &c : text_cases()) {
        SCOPED_TRACE(c.what);

        // The fixture is set up once for the whole table, so what the previous row left has to be
        // cleared here.
        g_log.clear();
        g_seen.clear();

        EXPECT_EQ(parse(c.text), c.expect);
        EXPECT_EQ(rv_, c.ok ? VLN_CONF_OK : VLN_CONF_ERROR);
    }
}


/* Words across many refills of the read buffer keep every byte. */
TEST_F(Conf, WordsAcrossBufferRefills)
{
    std::string  text, expect;

    for (int i = 0; i < 2000; i++) {
        // The multiplier varies the digits and so the length: word0, word7919, word15838. Word
        // starts therefore shift against the edge of the read buffer. A line has at least 19
        // bytes, which makes the text over 38,000 bytes long, many times the longest word.
        std::string w = "word" + std::to_string(i * 7919 % 100003);

        text += "w " + w + " '" + w + " q';\n";
        expect += "w|" + w + "|" + w + " q\n";
    }

    EXPECT_EQ(parse(text), expect);
    EXPECT_EQ(rv_, VLN_CONF_OK);
}


// No expected text is needed: a wrong count always gives the same message with the directive's
// name in it.
struct args_case_t {
    std::string  text;
    bool         ok;
};

TEST_F(Conf, ArgumentCounts)
{
    const std::vector<args_case_t>  cases = {
        { "n0;", true }, { "n0 a;", false },
        { "t2 a b;", true }, { "t2 a;", false }, { "t2 a b c;", false },
        { "t13 a;", true }, { "t13 a b c;", true }, { "t13 a b;", false },
        { "t7 1 2 3 4 5 6 7;", true }, { "t7 1 2 3 4 5 6;", false },
        { "t7 1 2 3 4 5 6 7 8;", false },
        { "flag on;", true }, { "flag;", false }, { "flag on off;", false },
        { "m1 a;", true }, { "m1 a b c d e f g h i;", true }, { "m1;", false },
        { "m2 a b;", true }, { "m2 a b c d e f g h i;", true },
        { "m2 a;", false },
        { "w;", true }, { "w 1 2 3 4 5 6 7 8 9 10 11 12;", true },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.text);

        g_log.clear();
        g_seen.clear();

        // The name ends at the first space or semicolon, so both \"n0 a;\" and \"n0;\" give n0.
        std::string name = c.text.substr(0, c.text.find_first_of(" ;"));
        std::string out = parse(c.text);

        if (c.ok) {
            EXPECT_EQ(rv_, VLN_CONF_OK);
            // Success leaves the log empty even at the debug level set in SetUp.
            EXPECT_EQ(g_log, "");

        } else {
            EXPECT_EQ(rv_, VLN_CONF_ERROR);
            // The whole output is the message, which also proves that the handler was not called
            // with the wrong number of words.
            EXPECT_EQ(out, emerg("invalid number of arguments in \"" + name
                                 + "\" directive", 1));
        }
    }
}


TEST_F(Conf, RecordHandedToTheHandler)
{
    // record_here is only an address to recognise; nothing is read through it. The two arrays let
    // the last part tell which one the parser used.
    void        *slots[8] = {}, *record_here = &slots;
    void        *second[4] = {}, *first[4] = {};
    test_ctx_t   ctx = { first, second };

    /* direct: the module's own record */
    cycle_->conf_ctx[test_module.index] = (void ***) record_here;
    parse("direct;");
    EXPECT_EQ(g_conf, record_here);

    /* main: the address of the module's slot, for a block to fill */
    parse("n0;");
    // Unlike direct, an ordinary main-level directive gets the address of the slot and not what
    // the slot holds.
    EXPECT_EQ(g_conf, (void *) &cycle_->conf_ctx[test_module.index]);

    /* a block level: the array the directive names, at the context
     * index */
    second[test_module.ctx_index] = record_here;
    // Puts the parser inside a block by hand: ctx is the block's record and cmd_type its level.
    // The offset in lvl selects second, and ctx_index 1 selects the entry in it.
    cf_.ctx = &ctx;
    cf_.cmd_type = LEVEL2;
    parse("lvl;");
    EXPECT_EQ(g_conf, record_here);

    // A level without an array still calls the handler, with a null record. g_conf held
    // record_here before, so null here shows that the handler ran again.
    ctx.second = NULL;
    parse("lvl;");
    EXPECT_EQ(g_conf, nullptr);
    EXPECT_EQ(rv_, VLN_CONF_OK);
}


TEST_F(Conf, HandlerTakesEveryLine)
{
    // With a handler set, lines go to it without a directive lookup: neither a nor c is a
    // directive of any test module.
    cf_.handler = record;

    EXPECT_EQ(parse("a b;\nc \"d e\";\n"), "a|b\nc|d e\n");
    EXPECT_EQ(rv_, VLN_CONF_OK);

    g_seen.clear();
    // A handler takes simple lines only, so an opening brace is an error, reported after the first
    // line was handled.
    EXPECT_EQ(parse("a;\nb {"), "a\n" + emerg("unexpected \"{\"", 2));
    EXPECT_EQ(rv_, VLN_CONF_ERROR);
}


// expect is compared as it stands, since command-line messages carry no file name or line.
struct param_case_t {
    std::string  text;
    std::string  expect;
    bool         ok;
};

TEST_F(Conf, CommandLineText)
{
    const std::vector<param_case_t>  cases = {
        { "", "", true },
        { "w a; w 'b c';", "w|a\nw|b c\n", true },
        { "w a", "[emerg] unexpected end of parameter, expecting \";\" "
                 "in command line\n", false },
        { "b {}", "[emerg] block directives are not supported in -g option "
                  "in command line\n", false },
        { "w a;}", "w|a\n[emerg] unexpected \"}\" in command line\n",
          false },
        { "nope;", "[emerg] unknown directive \"nope\" in command line\n",
          false },
        /* the whole text is in memory: no word limit applies */
        { "w " + A4096 + ";", "w|" + A4096 + "\n", true },
    };

    for (auto &c : cases) {
        // Shortened because one of the texts is over 4096 bytes long.
        SCOPED_TRACE(c.text.substr(0, 40));

        g_log.clear();
        g_seen.clear();

        EXPECT_EQ(parse_param(c.text), c.expect);
        EXPECT_EQ(rv_, c.ok ? VLN_CONF_OK : VLN_CONF_ERROR);
        // The call must not leave its own input behind in cf_, whether it succeeded or failed.
        EXPECT_EQ(cf_.conf_file, nullptr);
    }
}


TEST_F(Conf, MissingFile)
{
    std::string  path = dir_ + "/none.conf";

    EXPECT_EQ(parse_file(path), "[emerg] CreateFile() \"{F}\" failed "
                                "(2: No such file or directory)\n");
    EXPECT_EQ(rv_, VLN_CONF_ERROR);
    // A file that could not be opened leaves no entry in the dump.
    EXPECT_EQ(cycle_->config_dump.nelts, 0u);
}


TEST_F(Conf, IncludeOneFileTwice)
{
    write("inc.conf", "w x;\n");

    EXPECT_EQ(parse("include inc.conf;\nw y;\ninclude inc.conf;\n"),
              "w|x\nw|y\nw|x\n");
    EXPECT_EQ(rv_, VLN_CONF_OK);

    /* read twice, dumped once */
    ASSERT_EQ(cycle_->config_dump.nelts, 2u);

    // Entries follow the order in which files were first opened, so the main file comes before the
    // one it includes.
    vln_conf_dump_t *cd = (vln_conf_dump_t *) cycle_->config_dump.elts;
    // The dump keeps the text as written: the include lines stay and are not replaced by the
    // contents of the file.
    std::string main_text((char *) cd[0].buffer->pos,
                          cd[0].buffer->last - cd[0].buffer->pos);
    std::string inc_text((char *) cd[1].buffer->pos,
                         cd[1].buffer->last - cd[1].buffer->pos);

    EXPECT_EQ(std::string((char *) cd[0].name.data), dir_ + "/t.conf");
    EXPECT_EQ(std::string((char *) cd[1].name.data), dir_ + "/inc.conf");
    EXPECT_EQ(main_text, "include inc.conf;\nw y;\ninclude inc.conf;\n");
    EXPECT_EQ(inc_text, "w x;\n");
}


TEST_F(Conf, IncludeByPatternInNameOrder)
{
    mkdir_p("inc");
    // Written out of order on purpose, so that the sorted result cannot come from the order of
    // creation.
    write("inc/b.conf", "w b;");
    write("inc/c.conf", "w c;");
    write("inc/a.conf", "w a;");
    write("inc/a.txt", "w txt;");

    EXPECT_EQ(parse("include inc/*.conf;"), "w|a\nw|b\nw|c\n");
    EXPECT_EQ(rv_, VLN_CONF_OK);
    // The main file and three matches; a.txt does not fit the pattern and is not read.
    EXPECT_EQ(cycle_->config_dump.nelts, 4u);
}


TEST_F(Conf, IncludeRelativeToTheConfigurationPrefix)
{
    std::string  conf_prefix = dir_ + "/sub/";

    mkdir_p("sub");
    // The same name exists under both prefixes with different words, so the output shows which
    // directory was searched.
    write("sub/inc.conf", "w sub;");
    write("inc.conf", "w top;");

    cycle_->conf_prefix.len = conf_prefix.size();
    cycle_->conf_prefix.data = (u_char *) conf_prefix.data();

    EXPECT_EQ(parse("include inc.conf;"), "w|sub\n");
}


TEST_F(Conf, IncludeMatchingNothing)
{
    // A pattern without a match is not an error, even when its directory does not exist, whereas a
    // plain name that is missing stops the parse.
    EXPECT_EQ(parse("include *.none;\ninclude nodir/*.conf;\nw a;"),
              "w|a\n");
    EXPECT_EQ(rv_, VLN_CONF_OK);
}


TEST_F(Conf, IncludeErrorsNameTheirFile)
{
    std::string  inc = write("bad.conf", "w a;\n\nnope;\n");

    std::string out = parse("w 0;\ninclude bad.conf;\nw 1;");

    EXPECT_EQ(out, "w|0\nw|a\n[emerg] unknown directive \"nope\" in " + inc
                   + ":3\n");
    EXPECT_EQ(rv_, VLN_CONF_ERROR);
}


TEST_F(Conf, MissingIncludeNamesIt)
{
    // The system error names the included file, while the position is the include line in the file
    // that asked for it.
    EXPECT_EQ(parse("\ninclude gone.conf;"),
              "[emerg] CreateFile() \"" + dir_ + "/gone.conf\" failed "
              "(2: No such file or directory) in {F}:2\n");
}


/* A file that includes itself stops with a message instead of
 * recursing until the stack runs out. */
TEST_F(Conf, IncludeLoop)
{
    // The include resolves to this same path, so the message contains {F} after the replacement in
    // parse_file.
    std::string  path = write("t.conf", "w a;\ninclude t.conf;\n");
    std::string  out = parse_file(path);

    EXPECT_EQ(rv_, VLN_CONF_ERROR);
    // Searched for and not compared whole, since a hundred lines of w|a come first.
    EXPECT_NE(out.find(emerg("\"{F}\" is included too deep: 100 files are "
                             "open already", 2)), std::string::npos) << out;

    /* every level read its first directive */
    EXPECT_EQ(g_seen.size(), 100u);
}


TEST_F(Conf, LogErrorSuffixes)
{
    vln_conf_file_t  cmdline = {};

    // Without a current file there is nothing to point to, so the message gets no suffix.
    vln_conf_log_error(VLN_LOG_EMERG, &cf_, 0, "no file %d", 1);

    // An input whose descriptor is invalid stands for the -g text, which gives the \"in command
    // line\" suffix. A non-zero error number also adds the system's text before it.
    cmdline.file.fd = VLN_INVALID_FILE;
    cf_.conf_file = &cmdline;
    vln_conf_log_error(VLN_LOG_WARN, &cf_, 2, "with error");
    // cmdline is a local, so the pointer to it is taken back before the test ends.
    cf_.conf_file = NULL;

    EXPECT_EQ(normalized_log(),
              "[emerg] no file 1\n"
              "[warn] with error (2: No such file or directory) "
              "in command line\n");
}


TEST_F(Conf, FullNames)
{
    // conf chooses the prefix for a relative name: 0 for prefix, 1 for conf_prefix. An absolute
    // name is left alone in both cases.
    struct { const char *name; vln_uint_t conf; std::string expect; } cases[] = {
        { "logs/a.log", 0, prefix_ + "logs/a.log" },
        { "a.conf", 1, dir_ + "/conf/a.conf" },
        { "/etc/x", 0, "/etc/x" },
        { "/etc/x", 1, "/etc/x" },
    };
    std::string  conf_prefix = dir_ + "/conf/";

    cycle_->conf_prefix.len = conf_prefix.size();
    cycle_->conf_prefix.data = (u_char *) conf_prefix.data();

    for (auto &c : cases) {
        vln_str_t  name;

        SCOPED_TRACE(c.name);
        name.len = strlen(c.name);
        // The name starts out on a string literal, which cannot be written, so the call has to
        // point name at other memory for the longer result.
        name.data = (u_char *) c.name;

        ASSERT_EQ(vln_conf_full_name(cycle_, &name, c.conf), VLN_OK);
        EXPECT_EQ(std::string((char *) name.data, name.len), c.expect);
    }
}


TEST_F(Conf, OpenFilesAreSharedByFullName)
{
    std::string  full = prefix_ + "logs/x.log";
    // Names are compared after expansion: this relative name and the absolute one below stand for
    // one file and must yield one record.
    vln_str_t    rel = vln_string("logs/x.log");
    vln_str_t    abs = { full.size(), (u_char *) full.data() };
    vln_str_t    other = vln_string("logs/y.log");
    vln_str_t    empty = vln_null_string;

    vln_open_file_t *a = vln_conf_open_file(cycle_, &rel);
    vln_open_file_t *b = vln_conf_open_file(cycle_, &abs);
    vln_open_file_t *c = vln_conf_open_file(cycle_, &other);
    vln_open_file_t *e1 = vln_conf_open_file(cycle_, &empty);
    vln_open_file_t *e2 = vln_conf_open_file(cycle_, &empty);

    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(std::string((char *) a->name.data), full);
    // The call only registers the name; the file itself is not opened yet, so the descriptor is
    // still invalid.
    EXPECT_EQ(a->fd, VLN_INVALID_FILE);
    EXPECT_EQ(a->flush, nullptr);

    /* standard error: a record each time, on the standard error handle */
    EXPECT_NE(e1, e2);
    // An empty name stands for standard error and is already usable, while named files are still
    // waiting to be opened.
    EXPECT_EQ(e1->fd, vln_stderr);
    EXPECT_EQ(e1->name.len, 0u);

    /* the list grew past its first part and still finds the first one */
    EXPECT_EQ(vln_conf_open_file(cycle_, &rel), a);
}

} // namespace
