/*
 * Platform start-up, status lines, the system crypt, loader texts and the
 * event log.
 */
#include "file_test_util.h"
#include "velno.h"

#include <crypt.h>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/utsname.h>
#include <vector>

using namespace vln_test;

namespace {

// Saves and restores the globals that tests or vln_os_init() change, and clears vln_unique from
// the environment before and after each test. A leftover value would make vln_os_init() take the
// next test for a worker process.
class OsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before anything is logged, since the log lines matched in these tests begin with a
        // time.
        vln_time_init();
        saved_process_ = vln_process;
        saved_use_stderr_ = vln_use_stderr;
        vln_use_stderr = 0;
        unsetenv("vln_unique");
    }

    void TearDown() override
    {
        unsetenv("vln_unique");
        vln_process = saved_process_;
        vln_use_stderr = saved_use_stderr_;
    }

    vln_uint_t  saved_process_;
    vln_uint_t  saved_use_stderr_;
};

/* The kernel release's first numbers, as the version record reports
 * them. */
void
kernel_version(unsigned *major, unsigned *minor, unsigned *build)
{
    struct utsname un;
    ASSERT_EQ(uname(&un), 0);
    *major = *minor = *build = 0;
    // Numbers the release does not have stay 0: "6.8.0-45-generic" gives 6, 8 and 0, and "6.8-rc1"
    // gives 6 and 8 with build left at 0.
    sscanf(un.release, "%u.%u.%u", major, minor, build);
}

}  // namespace


TEST_F(OsTest, InitLearnsTheSystemFigures)
{
    LogCapture cap;
    ASSERT_EQ(vln_os_init(cap.log()), VLN_OK);

    EXPECT_EQ(vln_pagesize, (vln_uint_t) sysconf(_SC_PAGESIZE));
    // The shift must be the exact power of two: 12 for a page of 4096 bytes.
    EXPECT_EQ((vln_uint_t) 1 << vln_pagesize_shift, vln_pagesize);
    EXPECT_EQ(vln_allocation_granularity, (vln_uint_t) 65536);
    EXPECT_EQ(vln_cacheline_size, (vln_uint_t) 64);

    // Counts the processors this process may run on, not those installed: if it is bound to 2 of
    // 8, vln_ncpu has to be 2.
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_EQ(vln_ncpu, (vln_int_t) CPU_COUNT(&set));

    unsigned major, minor, build;
    kernel_version(&major, &minor, &build);
    // Packs the version into one number: kernel 6.8 gives 200000 + 60000 + 800 = 260800. The build
    // number is left out.
    EXPECT_EQ(vln_win32_version, (vln_uint_t) (2 * 100000 + major * 10000
                                               + minor * 100));
    EXPECT_EQ(vln_max_wsabufs, (vln_uint_t) 1048576);

    // These extension functions are reached through pointers, so after start-up each of them must
    // have been filled in.
    EXPECT_NE(vln_acceptex, nullptr);
    EXPECT_NE(vln_getacceptexsockaddrs, nullptr);
    EXPECT_NE(vln_transmitfile, nullptr);
    EXPECT_NE(vln_transmitpackets, nullptr);
    EXPECT_NE(vln_connectex, nullptr);
    EXPECT_NE(vln_disconnectex, nullptr);

    EXPECT_EQ(vln_have_wsapoll, (vln_uint_t) 1);
    EXPECT_EQ(vln_wsapoll, (vln_wsapoll_pt) &win32::WSAPoll);

    /* nothing worth a notice */
    EXPECT_EQ(cap.take(), "");
}

TEST_F(OsTest, RoleComesFromTheEnvironment)
{
    struct {
        const char  *env;
        vln_int_t    rc;
        vln_uint_t   process;
        std::string  unique;
    } cases[] = {
        { nullptr, VLN_OK, VLN_PROCESS_SINGLE, std::to_string(getpid()) },
        { "12345", VLN_OK, VLN_PROCESS_WORKER, "12345" },
        { "12345678901", VLN_OK, VLN_PROCESS_WORKER, "12345678901" },
        /* longer than any pid: not taken as one */
        { "123456789012", VLN_ERROR, VLN_PROCESS_SINGLE, "" },
    };

    for (auto &c : cases) {
        LogCapture cap;
        // The worker rows change the role, so it is set back before each row; the failing row
        // relies on this to show that it left the role alone.
        vln_process = VLN_PROCESS_SINGLE;
        if (c.env) {
            setenv("vln_unique", c.env, 1);
        } else {
            unsetenv("vln_unique");
        }

        EXPECT_EQ(vln_os_init(cap.log()), c.rc) << (c.env ? c.env : "-");
        EXPECT_EQ(vln_process, c.process);

        if (c.rc == VLN_OK) {
            // A single process identifies itself by its own pid, while a worker keeps the text it
            // was given, even one too large for a 32-bit number.
            EXPECT_EQ(std::string(vln_unique), c.unique);
        } else {
            std::string out = cap.take();
            EXPECT_NE(out.find("[emerg]"), std::string::npos) << out;
            EXPECT_NE(out.find("GetEnvironmentVariable(\"vln_unique\") "
                               "failed"), std::string::npos) << out;
        }
    }
}

TEST_F(OsTest, StatusLines)
{
    // Start-up gets a capture of its own, so its messages cannot mix with the two status lines. It
    // must run first because it sets the version printed in them.
    LogCapture init;
    ASSERT_EQ(vln_os_init(init.log()), VLN_OK);

    LogCapture cap(VLN_LOG_INFO);
    vln_os_status(cap.log());
    std::string out = cap.take();

    struct utsname un;
    ASSERT_EQ(uname(&un), 0);
    unsigned major, minor, build;
    kernel_version(&major, &minor, &build);

    std::string version = std::to_string(vln_win32_version);
    // Nineteen characters of date and time, the level, two numbers joined by '#', then the product
    // line. The literal line end takes part in the match.
    std::regex notice("[0-9/: ]{19} \\[notice\\] \\d+#\\d+: velno/1\\.31\\.2\n");
    std::string info = " [info] ";
    std::string os = "OS: " + version + " build:" + std::to_string(build)
                     + ", \"Linux " + un.release + "\", suite:0, type:3\n";

    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = out.find("\n", start)) != std::string::npos) {
        // The line end is kept with each line because both the pattern and the expected system
        // text include it.
        lines.push_back(out.substr(start, end + 1 - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), (size_t) 2) << out;
    EXPECT_TRUE(std::regex_match(lines[0], notice)) << lines[0];
    EXPECT_NE(lines[1].find(info), std::string::npos) << lines[1];
    // Just the tail is compared, since the time and process numbers in front vary from run to run.
    EXPECT_EQ(lines[1].substr(lines[1].size() - os.size()), os);

    /* at notice only the product line */
    LogCapture quiet(VLN_LOG_NOTICE);
    vln_os_status(quiet.log());
    out = quiet.take();
    EXPECT_NE(out.find("velno/1.31.2"), std::string::npos);
    EXPECT_EQ(out.find("OS:"), std::string::npos);
}


/* ---- crypt ---- */

namespace {

// Hashes the password under a fresh setting for the given scheme. With no random bytes passed in,
// the library draws its own salt, and a count of 0 selects the scheme's default cost, so the hash
// differs on each run and cannot be written down as a constant.
std::string
make_hash(const char *prefix, const char *password)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(prefix, 0, NULL, 0, setting, sizeof(setting)),
              nullptr) << prefix;
    // crypt_r() needs this work area zeroed before its first use.
    struct crypt_data cd = {};
    char *h = crypt_r(password, setting, &cd);
    EXPECT_NE(h, nullptr);
    return h ? h : "";
}

}  // namespace

TEST_F(OsTest, CryptHashesEveryStoredValue)
{
    LogCapture cap;
    vln_pool_t *pool = vln_create_pool(1024, cap.log());
    ASSERT_NE(pool, nullptr);

    const char *schemes[] = { "$6$", "$5$", "$2b$", "$y$", "$gy$", "$sha1", "$md5" };

    for (const char *scheme : schemes) {
        std::string stored = make_hash(scheme, "secret");
        // On failure the library may return a text starting with '*' instead of null, so the
        // prefix is checked before the value is used as a stored hash.
        ASSERT_EQ(stored.compare(0, strlen(scheme), scheme), 0) << stored;

        struct {
            const char  *key;
            bool         match;
        } cases[] = {
            { "secret", true },
            { "Secret", false },
            { "", false },
            /* the stored hash is never its own password */
            { stored.c_str(), false },
        };

        for (auto &c : cases) {
            u_char *out = nullptr;
            ASSERT_EQ(vln_libc_crypt(pool, u(c.key), u(stored), &out), VLN_OK)
                << scheme;
            ASSERT_NE(out, nullptr);
            // A wrong password is still hashed with VLN_OK. The caller learns of a match just by
            // comparing the output with the stored value, so the return code must not be read as
            // an answer.
            EXPECT_EQ(std::string((char *) out) == stored, c.match)
                << scheme << " " << c.key;
        }
    }

    /* a value of no "$id$" form is a DES setting, never plain text */
    u_char *out = nullptr;
    // The first two characters, "ab", are the salt and the rest is the hash, so the right password
    // reproduces the whole string.
    ASSERT_EQ(vln_libc_crypt(pool, u("secret"), u("abNANd1rDfiNc"), &out),
              VLN_OK);
    EXPECT_STREQ((char *) out, "abNANd1rDfiNc");
    ASSERT_EQ(vln_libc_crypt(pool, u("abNANd1rDfiNc"), u("abNANd1rDfiNc"),
                             &out), VLN_OK);
    EXPECT_STRNE((char *) out, "abNANd1rDfiNc");

    /* values the system cannot take as a setting fail */
    for (const char *bad : { "", "!", "*", "$zz$x", "plain-password" }) {
        // One member of the list behaves differently from the rest: it is accepted as a setting,
        // and the check is that the output differs from the text itself.
        if (std::string(bad) == "plain-password") {
            /* "pl" is a valid DES salt: hashed, not compared */
            ASSERT_EQ(vln_libc_crypt(pool, u(bad), u(bad), &out), VLN_OK);
            EXPECT_STRNE((char *) out, bad);
            continue;
        }
        EXPECT_EQ(vln_libc_crypt(pool, u("secret"), u(bad), &out), VLN_ERROR)
            << bad;
    }

    /* a setting the system refuses */
    out = nullptr;
    // The scheme is known, but a cost of 99 is beyond bcrypt's maximum of 31 and the salt is too
    // short.
    EXPECT_EQ(vln_libc_crypt(pool, u("secret"), u("$2b$99$short"), &out),
              VLN_ERROR);

    vln_destroy_pool(pool);
}


/* ---- loader texts and the event log ---- */

TEST_F(OsTest, DlerrorIsTheLastErrorText)
{
    vln_err_t codes[] = { win32::ERROR_FILE_NOT_FOUND,
                          win32::ERROR_MOD_NOT_FOUND };

    for (vln_err_t err : codes) {
        // The text is made from the thread's last error, so nothing that could change it may come
        // between these two calls.
        vln_set_errno(err);
        u_char *text = vln_dlerror();
        EXPECT_EQ(std::string((char *) text), error_text(err));
    }
}

namespace {

// Kept at file level because the sink is a plain function pointer and cannot carry a reference to
// a test's variables. Identifier and text are added together, so equal indexes belong to one
// report.
std::vector<std::string>  event_reports;
std::vector<std::string>  event_idents;

void
capture_event(const char *ident, int priority, const char *text)
{
    (void) priority;
    event_idents.push_back(ident);
    event_reports.push_back(text);
}

}  // namespace

TEST_F(OsTest, EventLogStartsWithTheProgramName)
{
    // The lists outlive a test, and a repeated run in the same process would otherwise count
    // earlier reports.
    event_reports.clear();
    event_idents.clear();
    win32::event_log_sink_pt saved = win32::set_event_log_sink(capture_event);

    vln_event_log(win32::ERROR_PATH_NOT_FOUND,
                  "could not open error log file: CreateFile() \"%s\" failed",
                  "/x/error.log");
    // With an error code of 0 the record has no "(code: text)" part, while the call above ends in
    // "(3: ...)".
    vln_event_log(0, "no error %d", 7);

    /* longer than the record: cut, still ended */
    std::string big(3000, 'b');
    vln_event_log(0, "%s", big.c_str());

    // Put back before the first assertion that can leave the test, so a failure does not leave the
    // capture installed for later tests.
    win32::set_event_log_sink(saved);

    char exe[4096];
    // readlink() adds no terminator, so one byte is held back for the one written below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';

    ASSERT_EQ(event_reports.size(), (size_t) 3);
    EXPECT_EQ(event_idents[0], "velno");

    /* the line ends of the record become blanks in the syslog line */
    std::string first = std::string(exe) + ":  could not open error log file: "
                        "CreateFile() \"/x/error.log\" failed (3: "
                        + error_text(win32::ERROR_PATH_NOT_FOUND) + ")";
    EXPECT_EQ(event_reports[0], first);
    EXPECT_EQ(event_reports[1], std::string(exe) + ":  no error 7");

    // The 3000 characters must be cut to fit the record, yet nearly all of its room must be used.
    EXPECT_LT(event_reports[2].size(), (size_t) 2048);
    EXPECT_GT(event_reports[2].size(), (size_t) 2000);
}
