/*
 * Runs vln_get_options() on small argument lists and checks its return code, the fields it fills
 * in and the globals it sets. The tests go through parse(), which builds an argv, resets the
 * globals, calls the parser and copies the outcome into a parsed_t, so a test compares plain
 * values. Those globals outlive a parse, which is why the reset has to come before the call. Table
 * rows cover flags, values and errors; the remaining tests show where a value begins and ends and
 * how a signal name changes the process role.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vln_core.h"
#include "velno.h"
#include "vln_options.h"

namespace {

/* What one parse left behind, with unset texts as "(null)". */
struct parsed_t {
    vln_int_t    rc;
    unsigned     version, help, configure;
    vln_uint_t   test, dump, quiet, process;
    std::string  prefix, error_log, conf_file, conf_params, signal;
};

// Keeps an unset text apart from an empty one: a null pointer gives "(null)", while -p "" and -e
// stderr are both expected to give "".
std::string
text(const u_char *p)
{
    return p ? std::string((const char *) p) : "(null)";
}

parsed_t
parse(std::vector<std::string> args)
{
    std::vector<char *>  argv;
    vln_start_opts_t     opts;
    parsed_t             r;

    // The program name has to go in before any pointer is taken, because inserting moves the
    // strings and would leave earlier pointers stale.
    args.insert(args.begin(), "velno");

    for (auto &a : args) {
        argv.push_back(a.data());
    }
    // The closing null is not part of argc: for {"-c", "a"} the parser gets argc 3 and an argv of
    // four entries.
    argv.push_back(nullptr);

    // Without this reset, the "-t" row would leave vln_test_config set and the "-q" row after it
    // would fail.
    vln_test_config = 0;
    vln_dump_config = 0;
    vln_quiet_mode = 0;
    vln_process = VLN_PROCESS_SINGLE;

    memset(&opts, 0, sizeof(opts));
    r.rc = vln_get_options(&opts, (int) args.size(), argv.data());

    r.version = opts.show_version;
    r.help = opts.show_help;
    r.configure = opts.show_configure;
    r.test = vln_test_config;
    r.dump = vln_dump_config;
    r.quiet = vln_quiet_mode;
    r.process = vln_process;
    // The texts are copied while args still exists, so the result does not depend on strings that
    // end with this call.
    r.prefix = text(opts.prefix);
    r.error_log = text(opts.error_log);
    r.conf_file = text(opts.conf_file);
    r.conf_params = text(opts.conf_params);
    r.signal = text(opts.signal);

    return r;
}

// One row: the arguments, then the three show flags and the three globals in the order the checks
// read them.
struct flags_case_t {
    std::vector<std::string>  args;
    unsigned                  version, help, configure;
    vln_uint_t                test, dump, quiet;
};

TEST(Options, Flags)
{
    const flags_case_t cases[] = {
        { {},             0, 0, 0,  0, 0, 0 },
        { {"-"},          0, 0, 0,  0, 0, 0 },
        { {"-v"},         1, 0, 0,  0, 0, 0 },
        { {"-h"},         1, 1, 0,  0, 0, 0 },
        { {"-?"},         1, 1, 0,  0, 0, 0 },
        { {"-V"},         1, 0, 1,  0, 0, 0 },
        { {"-hV"},        1, 1, 1,  0, 0, 0 },
        { {"-t"},         0, 0, 0,  1, 0, 0 },
        { {"-T"},         0, 0, 0,  1, 1, 0 },
        { {"-q"},         0, 0, 0,  0, 0, 1 },
        { {"-tq"},        0, 0, 0,  1, 0, 1 },
        { {"-v", "-t"},   1, 0, 0,  1, 0, 0 },
        { {"-", "-T", "-"}, 0, 0, 0, 1, 1, 0 },
    };

    for (const auto &c : cases) {
        parsed_t r = parse(c.args);
        // The arguments in printed form, added to each check so a failure names its row.
        std::string what = ::testing::PrintToString(c.args);

        EXPECT_EQ(r.rc, VLN_OK) << what;
        EXPECT_EQ(r.version, c.version) << what;
        EXPECT_EQ(r.help, c.help) << what;
        EXPECT_EQ(r.configure, c.configure) << what;
        EXPECT_EQ(r.test, c.test) << what;
        EXPECT_EQ(r.dump, c.dump) << what;
        EXPECT_EQ(r.quiet, c.quiet) << what;
        // No flag in the table may change the role that parse() set beforehand.
        EXPECT_EQ(r.process, (vln_uint_t) VLN_PROCESS_SINGLE) << what;
    }
}

// The member pointer selects which text of parsed_t a row is about, so one loop serves prefix,
// log, file and parameters.
struct value_case_t {
    std::vector<std::string>  args;
    std::string               parsed_t::*field;
    std::string               value;
};

TEST(Options, ValuesInSameOrNextArgument)
{
    const value_case_t cases[] = {
        { {"-p", "/srv/velno"},    &parsed_t::prefix, "/srv/velno" },
        { {"-p/srv/velno/"},       &parsed_t::prefix, "/srv/velno/" },
        { {"-p", ""},              &parsed_t::prefix, "" },
        { {"-e", "x.log"},         &parsed_t::error_log, "x.log" },
        { {"-ex.log"},             &parsed_t::error_log, "x.log" },
        { {"-e", "stderr"},        &parsed_t::error_log, "" },
        { {"-estderr"},            &parsed_t::error_log, "" },
        { {"-e", "stderr.log"},    &parsed_t::error_log, "stderr.log" },
        { {"-c", "a.conf"},        &parsed_t::conf_file, "a.conf" },
        { {"-ca.conf"},            &parsed_t::conf_file, "a.conf" },
        { {"-c", "-t"},            &parsed_t::conf_file, "-t" },
        { {"-ct"},                 &parsed_t::conf_file, "t" },
        { {"-c", "a", "-c", "b"},  &parsed_t::conf_file, "b" },
        { {"-g", "daemon off;"},   &parsed_t::conf_params, "daemon off;" },
        { {"-gdaemon off;"},       &parsed_t::conf_params, "daemon off;" },
    };

    // Rows worth noting: "-c" followed by "-t" takes "-t" as the file name, a repeated -c keeps
    // the last value, and just the exact word "stderr" turns into an empty log name, while
    // "stderr.log" stays whole.
    for (const auto &c : cases) {
        parsed_t r = parse(c.args);
        std::string what = ::testing::PrintToString(c.args);

        EXPECT_EQ(r.rc, VLN_OK) << what;
        EXPECT_EQ(r.*c.field, c.value) << what;
    }
}

TEST(Options, ValueEndsItsArgument)
{
    /* -tc takes the next argument as the file and still sets -t */
    parsed_t r = parse({"-tc", "a.conf"});
    EXPECT_EQ(r.rc, VLN_OK);
    EXPECT_EQ(r.test, 1u);
    EXPECT_EQ(r.conf_file, "a.conf");

    /* letters after a value letter belong to the value */
    r = parse({"-cqv"});
    EXPECT_EQ(r.rc, VLN_OK);
    EXPECT_EQ(r.conf_file, "qv");
    EXPECT_EQ(r.quiet, 0u);
    EXPECT_EQ(r.version, 0u);

    /* -c with its value given whole does not read the next argument */
    r = parse({"-c", "a.conf", "-q"});
    EXPECT_EQ(r.rc, VLN_OK);
    EXPECT_EQ(r.conf_file, "a.conf");
    EXPECT_EQ(r.quiet, 1u);
}

TEST(Options, Signals)
{
    // Each name is tried as a separate argument and joined to the letter, as in "-sstop"; both
    // must turn the process into a signaller.
    for (const char *name : { "stop", "quit", "reopen", "reload" }) {
        parsed_t r = parse({"-s", name});
        EXPECT_EQ(r.rc, VLN_OK) << name;
        EXPECT_EQ(r.signal, name);
        EXPECT_EQ(r.process, (vln_uint_t) VLN_PROCESS_SIGNALLER) << name;

        r = parse({std::string("-s") + name});
        EXPECT_EQ(r.signal, name);
        EXPECT_EQ(r.process, (vln_uint_t) VLN_PROCESS_SIGNALLER) << name;
    }
}

TEST(Options, Errors)
{
    // Covers words without a dash, unknown letters alone or after a good one, value letters with
    // nothing following, and signal names that are longer, differ in case or are empty. In the
    // last row a valid -v does not excuse the stray word after it.
    const std::vector<std::string> cases[] = {
        {"x"}, {""}, {"-x"}, {"-tx"}, {"--"},
        {"-p"}, {"-e"}, {"-c"}, {"-g"}, {"-s"}, {"-tp"},
        {"-s", "restart"}, {"-s", "stopp"}, {"-s", "Stop"}, {"-s", ""},
        {"-v", "x"},
    };

    for (const auto &args : cases) {
        ::testing::internal::CaptureStderr();
        parsed_t r = parse(args);
        std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(r.rc, VLN_ERROR) << ::testing::PrintToString(args);
        // rfind() with position 0 can match just at the very start, so a result of 0 means the
        // message begins with the program name.
        EXPECT_EQ(err.rfind("velno: ", 0), 0u) << err;
        EXPECT_EQ(err.substr(err.size() - 1), "\n") << err;
        /* a refused signal does not make this process a signaller */
        EXPECT_EQ(r.process, (vln_uint_t) VLN_PROCESS_SINGLE);
    }
}

} // namespace
