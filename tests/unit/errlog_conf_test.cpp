/*
 * The error_log directive: targets, levels and masks with their
 * messages, the order of the chain it fills, memory rings, the default
 * file log and standard error pointed at the log.
 */
#include "vln_core.h"
#include "vln_log_conf.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The fixture builds by hand just the parser and cycle state that the directive reads, so each
// test can run one error_log line without a configuration file. Whatever the code under test logs
// through msgs_ ends up in lines_, where the tests check its text.
class ErrlogConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // msgs_ must be ready first, since the pool, the cycle and the parser state below all take
        // its address. writer is static, so wdata carries the fixture to it.
        msgs_ = {};
        msgs_.log_level = VLN_LOG_DEBUG;
        msgs_.writer = writer;
        msgs_.wdata = this;

        cycle_ = {};
        cycle_.pool = vln_create_pool(16384, &msgs_);
        ASSERT_NE(cycle_.pool, nullptr);
        cycle_.log = &msgs_;
        // The two prefixes differ on purpose: a relative log name has to land under /srv/velno/,
        // and one resolved against conf_prefix would show up as /srv/velno/conf/logs/a.log.
        vln_str_set(&cycle_.prefix, "/srv/velno/");
        vln_str_set(&cycle_.conf_prefix, "/srv/velno/conf/");
        vln_str_set(&cycle_.error_log, "logs/error.log");
        ASSERT_EQ(vln_list_init(&cycle_.open_files, cycle_.pool, 20,
                                sizeof(vln_open_file_t)), VLN_OK);
        ASSERT_EQ(vln_array_init(&cycle_.paths, cycle_.pool, 10,
                                 sizeof(void *)), VLN_OK);

        conf_file_ = {};
        /* any valid handle: the parser state is reading a file, not the
         * -g text (never read or closed here) */
        conf_file_.file.fd = 0;
        vln_str_set(&conf_file_.file.name, "/srv/velno/conf/velno.conf");
        // The name and line set here come back as "in /srv/velno/conf/velno.conf:12" in error
        // messages, and in the header of a memory ring.
        conf_file_.line = 12;

        cf_ = {};
        cf_.cycle = &cycle_;
        cf_.pool = cycle_.pool;
        cf_.log = &msgs_;
        cf_.conf_file = &conf_file_;
        cf_.args = vln_array_create(cycle_.pool, 8, sizeof(vln_str_t));
        ASSERT_NE(cf_.args, nullptr);
    }

    void TearDown() override
    {
        // MemoryRingCleanup destroys the pool itself and leaves a null here. In the other tests
        // the pool goes now, while msgs_, which it was given as its log, is still alive.
        if (cycle_.pool) {
            vln_destroy_pool(cycle_.pool);
        }
    }

    static void writer(vln_log_t *log, vln_uint_t, u_char *buf, size_t len)
    {
        auto *self = static_cast<ErrlogConf *>(log->wdata);
        // The bytes are copied with their length, as the buffer belongs to the logger and is only
        // lent for this call.
        self->lines_.emplace_back((char *) buf, len);
    }

    /* The message part of the last line logged. */
    std::string last_message() const
    {
        if (lines_.empty()) {
            return "<none>";
        }
        const std::string &l = lines_.back();
        // Needs a line holding both ": " and a newline. For "x: bad y\n", p is 1 and e is 8, so 5
        // characters from offset 3 are returned: "bad y". The first ": " ends the line's prefix,
        // so a later one inside the message is kept.
        size_t p = l.find(": ");
        size_t e = l.rfind("\n");
        return l.substr(p + 2, e - p - 2);
    }

    /* The words of one error_log directive, stored as the parser
     * leaves them: in the pool, NUL-terminated. */
    void words(const std::vector<std::string> &args)
    {
        // The array is reused, so words of an earlier directive must be dropped first. The
        // directive's name takes slot 0, which puts the target in slot 1 and the levels from slot
        // 2 on.
        cf_.args->nelts = 0;
        std::vector<std::string> all = { "error_log" };
        all.insert(all.end(), args.begin(), args.end());
        for (const std::string &w : all) {
            auto *s = (vln_str_t *) vln_array_push(cf_.args);
            s->len = w.size();
            // One byte more than len is allocated and copied, so that the terminator is there but
            // not counted.
            s->data = (u_char *) vln_pnalloc(cycle_.pool, w.size() + 1);
            memcpy(s->data, w.c_str(), w.size() + 1);
        }
    }

    // Runs the parser-independent half directly. A null *head receives a new record, while a set
    // one is filled in place or gets its chain extended, so a test picks between the two by what
    // it passes.
    vln_int_t set_log(vln_log_t **head, const std::vector<std::string> &args)
    {
        words(args);
        return vln_log_set_log(&cf_, head);
    }

    /* The error_log directive of the errlog module, on the cycle. */
    char *directive(const std::vector<std::string> &args)
    {
        vln_command_t *cmd = vln_errlog_module.commands;
        EXPECT_EQ(std::string((char *) cmd->name.data, cmd->name.len),
                  "error_log");
        words(args);
        // No module configuration is passed: the records go to the chain in cycle_.new_log, which
        // is where the tests look for them.
        return cmd->set(&cf_, cmd, NULL);
    }

    static std::string name(vln_open_file_t *file)
    {
        return std::string((char *) file->name.data, file->name.len);
    }

    vln_log_t                 msgs_;
    vln_cycle_t               cycle_;
    vln_conf_file_t           conf_file_;
    vln_conf_t                cf_;
    // Holds one entry per call of writer. Tests that check several cases clear it between them, so
    // a count or a last line belongs to one case.
    std::vector<std::string>  lines_;
};


// Without a level the record gets error. The debug_ words add up as bits, but a severity stands
// alone. Which message a bad pair gets depends on the order: a severity after anything already set
// is a duplicate, and a debug_ word after a severity is invalid. "debug" counts as a severity
// here, so "debug debug_core" is refused. Names are case-sensitive.
TEST_F(ErrlogConf, Levels)
{
    const struct {
        std::vector<std::string>  levels;
        vln_uint_t                log_level;    /* 0: refused */
        const char               *message;
    } cases[] = {
        { {}, VLN_LOG_ERR, nullptr },
        { { "emerg" }, VLN_LOG_EMERG, nullptr },
        { { "warn" }, VLN_LOG_WARN, nullptr },
        { { "info" }, VLN_LOG_INFO, nullptr },
        { { "debug" }, VLN_LOG_DEBUG_ALL, nullptr },
        { { "debug_http" }, VLN_LOG_DEBUG_HTTP, nullptr },
        { { "debug_core", "debug_stream" },
          VLN_LOG_DEBUG_CORE | VLN_LOG_DEBUG_STREAM, nullptr },
        { { "debug_http", "debug_http" }, VLN_LOG_DEBUG_HTTP, nullptr },
        { { "warn", "debug_http" }, 0,
          "invalid log level \"debug_http\"" },
        { { "debug", "debug_core" }, 0, "invalid log level \"debug_core\"" },
        { { "debug_http", "warn" }, 0, "duplicate log level \"warn\"" },
        { { "warn", "info" }, 0, "duplicate log level \"info\"" },
        { { "warn", "warn" }, 0, "duplicate log level \"warn\"" },
        { { "loud" }, 0, "invalid log level \"loud\"" },
        { { "WARN" }, 0, "invalid log level \"WARN\"" },
        { { "debug_all" }, 0, "invalid log level \"debug_all\"" },
        { { "" }, 0, "invalid log level \"\"" },
    };

    for (const auto &c : cases) {
        // A null head for each case gives each its own record, so no case is sorted into the chain
        // of the one before.
        vln_log_t *head = nullptr;
        lines_.clear();

        std::vector<std::string> w = { "a.log" };
        w.insert(w.end(), c.levels.begin(), c.levels.end());

        // Only the first level is used as the label, so cases starting with the same word are told
        // apart by their message or value.
        std::string label = c.levels.empty() ? "(none)" : c.levels[0];

        vln_int_t rc = set_log(&head, w);

        if (c.message) {
            EXPECT_EQ(rc, VLN_ERROR) << label;
            // A refused directive must log exactly one line; a second one would mean that parsing
            // went on after the error.
            ASSERT_EQ(lines_.size(), 1u) << label;
            EXPECT_NE(lines_.back().find("[emerg]"), std::string::npos);
            EXPECT_EQ(last_message(), std::string(c.message)
                      + " in /srv/velno/conf/velno.conf:12") << label;
        } else {
            ASSERT_EQ(rc, VLN_OK) << label;
            ASSERT_NE(head, nullptr);
            EXPECT_EQ(head->log_level, c.log_level) << label;
            EXPECT_TRUE(lines_.empty()) << last_message();
        }
    }
}


TEST_F(ErrlogConf, FileTargets)
{
    vln_log_t *head = nullptr;

    ASSERT_EQ(set_log(&head, { "logs/a.log" }), VLN_OK);
    ASSERT_NE(head, nullptr);
    ASSERT_NE(head->file, nullptr);
    EXPECT_EQ(name(head->file), "/srv/velno/logs/a.log");
    // The directive only registers the file. Its descriptor stays invalid, and the tests that need
    // one put it in themselves.
    EXPECT_EQ(head->file->fd, VLN_INVALID_FILE);
    EXPECT_EQ(head->writer, nullptr);

    /* the same name twice shares one open-file record */
    vln_log_t *second = nullptr;
    // The absolute spelling matches the earlier relative one, so names are compared after the
    // prefix is added. Levels belong to the log record, not to the shared file.
    ASSERT_EQ(set_log(&second, { "/srv/velno/logs/a.log", "info" }), VLN_OK);
    EXPECT_EQ(second->file, head->file);

    vln_log_t *abs = nullptr;
    ASSERT_EQ(set_log(&abs, { "/var/log/velno.log" }), VLN_OK);
    EXPECT_EQ(name(abs->file), "/var/log/velno.log");

    EXPECT_EQ(cycle_.log_use_stderr, 0u);
}


TEST_F(ErrlogConf, StderrTarget)
{
    vln_log_t *head = nullptr;

    ASSERT_EQ(set_log(&head, { "stderr", "warn" }), VLN_OK);
    ASSERT_NE(head->file, nullptr);
    // Unlike a named file, this record has a usable descriptor at once, and its name is empty. The
    // cycle's flag also records that standard error is in use as a target.
    EXPECT_EQ(head->file->fd, vln_stderr);
    EXPECT_EQ(head->file->name.len, 0u);
    EXPECT_EQ(head->log_level, (vln_uint_t) VLN_LOG_WARN);
    EXPECT_EQ(cycle_.log_use_stderr, 1u);
}


TEST_F(ErrlogConf, SyslogTarget)
{
    vln_log_t *head = nullptr;

    ASSERT_EQ(set_log(&head, { "syslog:server=127.0.0.1:5140,tag=t",
                               "warn" }), VLN_OK) << last_message();
    // A syslog record has no file; its writer and the peer in wdata do the work instead. The tag
    // "t" gives the length 1 checked below.
    EXPECT_EQ(head->file, nullptr);
    EXPECT_EQ(head->writer, vln_syslog_writer);
    ASSERT_NE(head->wdata, nullptr);
    EXPECT_EQ(((vln_syslog_peer_t *) head->wdata)->tag.len, 1u);
    EXPECT_EQ(head->log_level, (vln_uint_t) VLN_LOG_WARN);

    /* the parameters' own errors stop the directive */
    lines_.clear();
    EXPECT_EQ(set_log(&head, { "syslog:tag=t" }), VLN_ERROR);
    EXPECT_EQ(last_message(), "no syslog server specified "
                              "in /srv/velno/conf/velno.conf:12");
}


TEST_F(ErrlogConf, MemorySizes)
{
    /* the ring must hold 2100 bytes beyond the configuration's name */
    size_t min = 2100 + strlen("/srv/velno/conf/velno.conf");

    const struct {
        std::string  size;
        bool         ok;
    } cases[] = {
        { "1k", false },
        { "", false },
        { "abc", false },
        { "1g", false },
        { std::to_string(min - 1), false },
        { std::to_string(min), true },
        { "4k", true },
        { "1m", true },
    };

    for (const auto &c : cases) {
        vln_log_t *head = nullptr;
        lines_.clear();

        vln_int_t rc = set_log(&head, { "memory:" + c.size });

        if (c.ok) {
            EXPECT_EQ(rc, VLN_OK) << c.size;
            EXPECT_TRUE(lines_.empty()) << last_message();
        } else {
            EXPECT_EQ(rc, VLN_ERROR) << c.size;
            EXPECT_EQ(last_message(), "invalid buffer size \"" + c.size
                      + "\" in /srv/velno/conf/velno.conf:12");
        }
    }
}


TEST_F(ErrlogConf, MemoryRing)
{
    vln_log_t *head = nullptr;

    ASSERT_EQ(set_log(&head, { "memory:4k", "info" }), VLN_OK);
    EXPECT_EQ(head->file, nullptr);
    EXPECT_EQ(head->writer, vln_log_memory_writer);
    ASSERT_NE(head->wdata, nullptr);
    EXPECT_EQ(head->log_level, (vln_uint_t) VLN_LOG_INFO);

    auto *buf = (vln_log_memory_buf_t *) head->wdata;
    // The size given is that of the whole buffer, header included, so the room for log lines is
    // smaller than 4096.
    EXPECT_EQ(buf->end - buf->start, 4096);

    std::string header = "MEMLOG 4096 /srv/velno/conf/velno.conf:12\n";
    std::string ring((char *) buf->start, buf->end - buf->start);
    EXPECT_EQ(ring.substr(0, header.size()), header);
    // pos marks the end of the header, here 42 bytes in, and everything from there to the end is
    // filled with spaces. A reader of the ring can thus tell unused room from text.
    EXPECT_EQ(buf->pos - buf->start, (ptrdiff_t) header.size());
    EXPECT_EQ(ring.find_first_not_of(' ', header.size()), std::string::npos);

    /* lines go after the header */
    vln_log_error(VLN_LOG_NOTICE, head, 0, "hello %s", "ring");
    // ring is a copy of the buffer, so it has to be taken again to see the new line. The search
    // starts after the header, which must not be overwritten.
    ring.assign((char *) buf->start, buf->end - buf->start);
    EXPECT_NE(ring.find("hello ring\n", header.size()), std::string::npos);
}


/* The ring goes with the pool; a record that outlives it is disowned. */
TEST_F(ErrlogConf, MemoryRingCleanup)
{
    // This record lives on the stack, outside the pool, so it can still be read once the pool is
    // gone. Passing its address as head makes the directive fill it in place.
    vln_log_t  outside = {};
    vln_log_t *head = &outside;

    ASSERT_EQ(set_log(&head, { "memory:4k" }), VLN_OK);
    EXPECT_EQ(head, &outside);
    EXPECT_NE(outside.wdata, nullptr);

    vln_destroy_pool(cycle_.pool);
    // Keeps TearDown from destroying the same pool a second time.
    cycle_.pool = nullptr;
    EXPECT_EQ(outside.wdata, nullptr);
}


TEST_F(ErrlogConf, MemoryHeaderOfCommandLine)
{
    vln_log_t *head = nullptr;

    cf_.conf_file = nullptr;
    ASSERT_EQ(set_log(&head, { "memory:2100" }), VLN_OK);
    auto *buf = (vln_log_memory_buf_t *) head->wdata;
    std::string header = "MEMLOG 2100 :0\n";
    EXPECT_EQ(std::string((char *) buf->start, header.size()), header);
}


/* Records sorted by level, higher first, after equal ones; a message goes
 * to every record whose level admits it. */
TEST_F(ErrlogConf, ChainOrder)
{
    // The first record is part of the cycle, so head must keep pointing at it even when a higher
    // level arrives. After "error", adding "info" has to leave info in new_log and error in the
    // record behind it.
    vln_log_t *head = &cycle_.new_log;

    ASSERT_EQ(set_log(&head, { "memory:4k", "error" }), VLN_OK);
    EXPECT_EQ(head, &cycle_.new_log);                 /* filled in place */
    ASSERT_EQ(set_log(&head, { "memory:4k", "info" }), VLN_OK);
    ASSERT_EQ(set_log(&head, { "memory:4k", "warn" }), VLN_OK);
    ASSERT_EQ(set_log(&head, { "memory:4k", "error" }), VLN_OK);
    ASSERT_EQ(set_log(&head, { "memory:4k", "debug_http" }), VLN_OK);
    EXPECT_EQ(head, &cycle_.new_log);

    std::vector<vln_uint_t> levels;
    for (vln_log_t *l = head; l; l = l->next) {
        levels.push_back(l->log_level);
    }
    // The order is that of the numbers, highest first. debug_http, though added last, comes to the
    // front, and the two error records end up side by side.
    std::vector<vln_uint_t> expected = {
        VLN_LOG_DEBUG_HTTP, VLN_LOG_INFO, VLN_LOG_WARN, VLN_LOG_ERR,
        VLN_LOG_ERR
    };
    EXPECT_EQ(levels, expected);

    /* a notice reaches the http debug and info records only */
    vln_log_error(VLN_LOG_NOTICE, head, 0, "only two");

    std::vector<bool> got;
    for (vln_log_t *l = head; l; l = l->next) {
        auto *b = (vln_log_memory_buf_t *) l->wdata;
        // Looking from pos to the end skips the header, and finds the message only if writing
        // leaves pos where it was.
        std::string ring((char *) b->pos, b->end - b->pos);
        got.push_back(ring.find("only two") != std::string::npos);
    }
    std::vector<bool> want = { true, true, false, false, false };
    EXPECT_EQ(got, want);
}


// The same ordering as in ChainOrder, but through the module's command, with the result read from
// the cycle. It also shows that a refused level reaches the parser as VLN_CONF_ERROR.
TEST_F(ErrlogConf, InfoBeforeError)
{
    ASSERT_EQ(directive({ "memory:4k", "error" }), (char *) VLN_CONF_OK);
    ASSERT_EQ(directive({ "memory:4k", "info" }), (char *) VLN_CONF_OK);

    ASSERT_NE(cycle_.new_log.next, nullptr);
    EXPECT_EQ(cycle_.new_log.log_level, (vln_uint_t) VLN_LOG_INFO);
    EXPECT_EQ(cycle_.new_log.next->log_level, (vln_uint_t) VLN_LOG_ERR);
    EXPECT_EQ(cycle_.new_log.next->next, nullptr);

    EXPECT_EQ(directive({ "memory:4k", "loud" }), (char *) VLN_CONF_ERROR);
}


TEST_F(ErrlogConf, ModuleRecord)
{
    auto *ctx = (vln_core_module_t *) vln_errlog_module.ctx;
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(std::string((char *) ctx->name.data, ctx->name.len), "errlog");
    // The module has no configuration of its own to create or initialise, in line with the NULL
    // that directive() passes.
    EXPECT_EQ(ctx->create_conf, nullptr);
    EXPECT_EQ(ctx->init_conf, nullptr);
    EXPECT_EQ(vln_errlog_module.type, (vln_uint_t) VLN_CORE_MODULE);

    vln_command_t *cmd = vln_errlog_module.commands;
    // The flags are compared as a whole, so an extra context or another argument count fails too.
    // The entry with an empty name right after it ends the table, which makes error_log its only
    // directive.
    EXPECT_EQ(cmd->type, (vln_uint_t) (VLN_MAIN_CONF | VLN_CONF_1MORE));
    EXPECT_EQ(cmd[1].name.len, 0u);
}


TEST_F(ErrlogConf, OpenDefault)
{
    /* nothing configured: new_log itself becomes the default file log */
    ASSERT_EQ(vln_log_open_default(&cycle_), VLN_OK);
    EXPECT_EQ(cycle_.new_log.log_level, (vln_uint_t) VLN_LOG_ERR);
    ASSERT_NE(cycle_.new_log.file, nullptr);
    EXPECT_EQ(name(cycle_.new_log.file), "/srv/velno/logs/error.log");
    EXPECT_EQ(cycle_.new_log.next, nullptr);

    /* a chain with a file record is left as it is */
    ASSERT_EQ(vln_log_open_default(&cycle_), VLN_OK);
    EXPECT_EQ(cycle_.new_log.next, nullptr);
}


TEST_F(ErrlogConf, OpenDefaultBesideMemory)
{
    // A memory ring is not a file record, so having one does not stop the default from being
    // added. The default has the level error, lower than info, and is therefore placed behind the
    // ring.
    ASSERT_EQ(directive({ "memory:4k", "info" }), (char *) VLN_CONF_OK);

    ASSERT_EQ(vln_log_open_default(&cycle_), VLN_OK);

    EXPECT_EQ(cycle_.new_log.writer, vln_log_memory_writer);
    ASSERT_NE(cycle_.new_log.next, nullptr);
    EXPECT_EQ(cycle_.new_log.next->log_level, (vln_uint_t) VLN_LOG_ERR);
    EXPECT_EQ(name(cycle_.new_log.next->file), "/srv/velno/logs/error.log");
}


TEST_F(ErrlogConf, OpenDefaultOnStderr)
{
    // An empty default name selects standard error instead of a file.
    cycle_.error_log.len = 0;

    ASSERT_EQ(vln_log_open_default(&cycle_), VLN_OK);
    EXPECT_EQ(cycle_.new_log.file->fd, vln_stderr);
}


/* Standard error follows the first file log, unless a target is
 * standard error. */
class ErrlogRedirect : public ErrlogConf {
protected:
    void SetUp() override
    {
        ErrlogConf::SetUp();
        // The handle is saved before a test can redirect it. The pipe then supplies a real
        // descriptor to play the opened log file.
        saved_ = vln_stderr;
        ASSERT_EQ(pipe(fds_), 0);
    }

    void TearDown() override
    {
        // Standard error is put back before the pipe is closed, because after a redirect it may be
        // the pipe's write end, and later output would go to a closed descriptor.
        win32::SetStdHandle(win32::STD_ERROR_HANDLE, saved_);
        close(fds_[0]);
        close(fds_[1]);
        ErrlogConf::TearDown();
    }

    vln_fd_t  saved_;
    int       fds_[2];
};


TEST_F(ErrlogRedirect, ToFirstFileLog)
{
    // The ring has the higher level and so heads the chain. The redirect has to pass over it to
    // reach the first record with a file.
    ASSERT_EQ(directive({ "memory:4k", "debug" }), (char *) VLN_CONF_OK);
    ASSERT_EQ(directive({ "logs/a.log", "warn" }), (char *) VLN_CONF_OK);

    vln_log_t *file_log = vln_log_get_file_log(&cycle_.new_log);
    ASSERT_NE(file_log, nullptr);
    // Nothing has opened the log, so the descriptor is filled in by hand; this is the value that
    // standard error must take over.
    file_log->file->fd = fds_[1];

    cycle_.log = &cycle_.new_log;
    ASSERT_EQ(vln_log_redirect_stderr(&cycle_), VLN_OK);
    EXPECT_EQ(vln_stderr, (vln_fd_t) fds_[1]);
}


TEST_F(ErrlogRedirect, KeptWhenATargetIsStderr)
{
    ASSERT_EQ(directive({ "logs/a.log" }), (char *) VLN_CONF_OK);
    ASSERT_EQ(directive({ "stderr" }), (char *) VLN_CONF_OK);

    // Both records have the level error, and equal ones keep their order, so this is the record of
    // logs/a.log. Giving it a valid descriptor makes a redirect visible, should one happen in
    // spite of the stderr target.
    vln_log_get_file_log(&cycle_.new_log)->file->fd = fds_[1];

    cycle_.log = &cycle_.new_log;
    ASSERT_EQ(vln_log_redirect_stderr(&cycle_), VLN_OK);
    EXPECT_EQ(vln_stderr, saved_);
}

} // namespace
