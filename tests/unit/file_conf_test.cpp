/*
 * Path and access directives: level widths, names made absolute, the
 * cycle's registry of paths shared by name with its conflict messages,
 * defaults merged in, directories created, and access words.
 */
#include "vln_core.h"
#include "vln_file_conf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// The record the directives write into, addressed by byte offset as in offsetof(TestConf, temp). A
// null path or VLN_CONF_UNSET_UINT means not set yet; any other value makes the directive answer
// "is duplicate", so tests reset a field before using it again.
struct TestConf {
    vln_path_t   *temp;
    vln_path_t   *cache;
    vln_uint_t    access;
};


// Stands in for the configuration parser: a cycle with an empty path registry, a file position and
// an argument array, all on one pool. run() fills the arguments and calls a directive's handler as
// the parser would, and messages come back through writer() into lines_ and levels_.
class FileConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        msgs_ = {};
        msgs_.log_level = VLN_LOG_DEBUG;
        msgs_.writer = writer;
        // Lets the static writer() find the fixture whose lines it has to fill.
        msgs_.wdata = this;

        cycle_ = {};
        cycle_.pool = vln_create_pool(16384, &msgs_);
        ASSERT_NE(cycle_.pool, nullptr);
        cycle_.log = &msgs_;
        // The two prefixes differ so that a result shows which one was used: relative paths come
        // out under this one, not under conf/.
        vln_str_set(&cycle_.prefix, "/srv/velno/");
        vln_str_set(&cycle_.conf_prefix, "/srv/velno/conf/");
        // The registry holds pointers to paths, which is what lets several directives share one
        // path.
        ASSERT_EQ(vln_array_init(&cycle_.paths, cycle_.pool, 10,
                                 sizeof(vln_path_t *)), VLN_OK);

        conf_file_ = {};
        conf_file_.file.fd = 0;     /* a file is being read, not -g */
        vln_str_set(&conf_file_.file.name, "/srv/velno/conf/velno.conf");
        // Conflict messages quote this line. Tests change it between two directives to tell their
        // places apart.
        conf_file_.line = 7;

        cf_ = {};
        cf_.cycle = &cycle_;
        cf_.pool = cycle_.pool;
        cf_.log = &msgs_;
        cf_.conf_file = &conf_file_;
        cf_.args = vln_array_create(cycle_.pool, 8, sizeof(vln_str_t));
        ASSERT_NE(cf_.args, nullptr);

        conf_ = {};
        // Zero would count as a value already given.
        conf_.access = VLN_CONF_UNSET_UINT;
    }

    void TearDown() override
    {
        // Also releases the argument strings and the registered paths, so pointers kept in conf_
        // end here.
        vln_destroy_pool(cycle_.pool);
    }

    static void writer(vln_log_t *log, vln_uint_t level, u_char *buf,
                       size_t len)
    {
        auto *self = static_cast<FileConf *>(log->wdata);
        self->lines_.emplace_back((char *) buf, len);
        self->levels_.push_back(level);
    }

    // The text of the last line, from behind its first ": " up to the newline. The colon in
    // "velno.conf:7" has no space after it and does not end the prefix. It counts on a line that
    // has both marks.
    std::string last_message() const
    {
        if (lines_.empty()) {
            return "<none>";
        }
        const std::string &l = lines_.back();
        size_t p = l.find(": ");
        size_t e = l.rfind("\n");
        return l.substr(p + 2, e - p - 2);
    }

    /* Runs set with the words given (the directive's name first). */
    char *run(vln_conf_set_pt set, size_t offset,
              const std::vector<std::string> &words, TestConf *conf = nullptr)
    {
        // Reuses the array; the strings of earlier calls stay in the pool, so a path registered by
        // then may go on pointing at them.
        cf_.args->nelts = 0;
        for (const std::string &w : words) {
            auto *s = (vln_str_t *) vln_array_push(cf_.args);
            s->len = w.size();
            // One byte more for the terminating zero, which the copy below brings along from
            // c_str().
            s->data = (u_char *) vln_pnalloc(cycle_.pool, w.size() + 1);
            memcpy(s->data, w.c_str(), w.size() + 1);
        }

        vln_command_t cmd = {};
        vln_str_set(&cmd.name, "test_path");
        cmd.set = set;
        cmd.offset = offset;
        return cmd.set(&cf_, &cmd, conf ? conf : &conf_);
    }

    // Puts the directive's name in front, since the handler looks for the path in the second
    // argument and for the levels after it.
    char *path(const std::vector<std::string> &words, TestConf *conf = nullptr)
    {
        std::vector<std::string> all = { "test_path" };
        all.insert(all.end(), words.begin(), words.end());
        return run(vln_conf_set_path_slot, offsetof(TestConf, temp), all, conf);
    }

    static std::string str(vln_str_t *s)
    {
        return std::string((char *) s->data, s->len);
    }

    // The two constants are special pointer values and not strings, so they are compared before rv
    // is read as text.
    static std::string text(char *rv)
    {
        if (rv == (char *) VLN_CONF_OK) {
            return "<ok>";
        }
        if (rv == (char *) VLN_CONF_ERROR) {
            return "<error>";
        }
        return rv;
    }

    vln_log_t                 msgs_;
    vln_cycle_t               cycle_;
    vln_conf_file_t           conf_file_;
    vln_conf_t                cf_;
    TestConf                  conf_;
    std::vector<std::string>  lines_;
    std::vector<vln_uint_t>   levels_;
};


// The length of a path's levels is the sum of the widths plus one separator for each: "1", "2"
// gives 1 + 1 + 2 + 1 = 5. The widths may add up to 10 at most, so "10" and "3", "3", "3" pass
// while "11" and "5", "5", "1" do not. A trailing slash is dropped, except from "/" itself.
TEST_F(FileConf, PathSlot)
{
    const struct {
        std::vector<std::string>  words;
        const char               *result;     /* null: accepted */
        const char               *name;
        size_t                    len;
        std::vector<size_t>       levels;
    } cases[] = {
        { { "/var/tmp/a" }, nullptr, "/var/tmp/a", 0, { 0, 0, 0 } },
        { { "/var/tmp/b/" }, nullptr, "/var/tmp/b", 0, { 0, 0, 0 } },
        { { "temp/c" }, nullptr, "/srv/velno/temp/c", 0, { 0, 0, 0 } },
        { { "/var/tmp/d", "1", "2" }, nullptr, "/var/tmp/d", 5, { 1, 2, 0 } },
        { { "/var/tmp/e", "3", "3", "3" }, nullptr, "/var/tmp/e", 12,
          { 3, 3, 3 } },
        { { "/var/tmp/f", "10" }, nullptr, "/var/tmp/f", 11, { 10, 0, 0 } },
        { { "/", "1" }, nullptr, "/", 2, { 1, 0, 0 } },
        { { "/var/tmp/g", "5", "5", "1" }, "invalid value", nullptr, 0, {} },
        { { "/var/tmp/h", "11" }, "invalid value", nullptr, 0, {} },
        { { "/var/tmp/i", "0" }, "invalid value", nullptr, 0, {} },
        { { "/var/tmp/j", "-1" }, "invalid value", nullptr, 0, {} },
        { { "/var/tmp/k", "x" }, "invalid value", nullptr, 0, {} },
    };

    for (const auto &c : cases) {
        // The accepted path of an earlier case would turn this one into "is duplicate".
        conf_.temp = nullptr;
        lines_.clear();

        std::string rv = text(path(c.words));

        if (c.result) {
            EXPECT_EQ(rv, c.result) << c.words[0];
            // A refused directive must leave the slot unset.
            EXPECT_EQ(conf_.temp, nullptr);
            continue;
        }

        ASSERT_EQ(rv, "<ok>") << c.words[0];
        ASSERT_NE(conf_.temp, nullptr);
        EXPECT_EQ(str(&conf_.temp->name), c.name);
        // The name needs its terminating zero also where the slash was cut off or the prefix put
        // in front.
        EXPECT_EQ(conf_.temp->name.data[conf_.temp->name.len], '\0');
        EXPECT_EQ(conf_.temp->len, c.len) << c.words[0];
        std::vector<size_t> levels(conf_.temp->level, conf_.temp->level + 3);
        EXPECT_EQ(levels, c.levels) << c.words[0];
        EXPECT_STREQ((char *) conf_.temp->conf_file,
                     "/srv/velno/conf/velno.conf");
        EXPECT_EQ(conf_.temp->line, 7u);
        EXPECT_TRUE(lines_.empty()) << last_message();
    }

    /* the accepted ones were all registered, each once */
    EXPECT_EQ(cycle_.paths.nelts, 7u);

    conf_.temp = nullptr;
    ASSERT_EQ(text(path({ "/var/tmp/z" })), "<ok>");
    EXPECT_EQ(text(path({ "/var/tmp/y" })), "is duplicate");
    // The refused second directive does not replace the first path.
    EXPECT_EQ(str(&conf_.temp->name), "/var/tmp/z");
}


TEST_F(FileConf, SharedByName)
{
    TestConf other = {};

    ASSERT_EQ(text(path({ "/var/tmp/p", "1", "2" })), "<ok>");
    // The names are compared after the trailing slash is gone, so this is the same path.
    ASSERT_EQ(text(path({ "/var/tmp/p/", "1", "2" }, &other)), "<ok>");

    /* the second directive points at the path registered first */
    EXPECT_EQ(other.temp, conf_.temp);
    EXPECT_EQ(cycle_.paths.nelts, 1u);
}


TEST_F(FileConf, DifferentLevels)
{
    TestConf other = {};

    ASSERT_EQ(text(path({ "/var/tmp/p", "1", "2" })), "<ok>");
    conf_file_.line = 9;

    // Set against { 1, 2 }: a level too few, one too many, another width in the first level, and
    // no levels at all. The unused levels are zero, so a missing one differs just as a wrong one
    // does.
    for (auto levels : { std::vector<std::string>{ "1" },
                         std::vector<std::string>{ "1", "2", "1" },
                         std::vector<std::string>{ "2", "2" },
                         std::vector<std::string>{} })
    {
        // Starts each round with an empty slot, so that the answer is the conflict and not "is
        // duplicate".
        other = {};
        lines_.clear();
        std::vector<std::string> w = { "/var/tmp/p" };
        w.insert(w.end(), levels.begin(), levels.end());

        EXPECT_EQ(text(path(w, &other)), "<error>");
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(levels_.back(), (vln_uint_t) VLN_LOG_EMERG);
        EXPECT_EQ(last_message(),
                  "the same path name \"/var/tmp/p\" in "
                  "/srv/velno/conf/velno.conf:7 has the different levels "
                  "than in /srv/velno/conf/velno.conf:9");
    }
}


TEST_F(FileConf, DifferentOwner)
{
    ASSERT_EQ(text(path({ "/var/cache/c", "1" })), "<ok>");
    // The path directive leaves data null. Name and levels agree below, so the owner is the only
    // thing that differs.
    conf_.temp->data = &conf_;         /* a cache owns it */

    TestConf other = {};
    conf_file_.line = 30;
    EXPECT_EQ(text(path({ "/var/cache/c", "1" }, &other)), "<error>");
    EXPECT_EQ(last_message(),
              "the same path name \"/var/cache/c\" used in "
              "/srv/velno/conf/velno.conf:7 and in "
              "/srv/velno/conf/velno.conf:30");
}


// Three outcomes in this order: a path already in the slot stays, else the outer level's pointer
// is taken over, else the default is built and registered.
TEST_F(FileConf, MergeKeepsInheritsOrDefaults)
{
    static vln_path_init_t  init = { vln_string("proxy_temp"), { 1, 2, 0 } };

    vln_path_t  given = {}, outer = {};
    vln_path_t *slot;

    slot = &given;
    EXPECT_EQ(vln_conf_merge_path_value(&cf_, &slot, &outer, &init),
              (char *) VLN_CONF_OK);
    EXPECT_EQ(slot, &given);

    slot = nullptr;
    EXPECT_EQ(vln_conf_merge_path_value(&cf_, &slot, &outer, &init),
              (char *) VLN_CONF_OK);
    EXPECT_EQ(slot, &outer);
    // Keeping or inheriting registers nothing; the registry grows only when a default is made.
    EXPECT_EQ(cycle_.paths.nelts, 0u);

    slot = nullptr;
    ASSERT_EQ(vln_conf_merge_path_value(&cf_, &slot, nullptr, &init),
              (char *) VLN_CONF_OK);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(str(&slot->name), "/srv/velno/proxy_temp");
    // Widths 1 and 2 with a separator each.
    EXPECT_EQ(slot->len, 5u);
    EXPECT_EQ(slot->level[0], 1u);
    EXPECT_EQ(slot->level[1], 2u);
    EXPECT_EQ(slot->level[2], 0u);
    // A null conf_file marks a path as a default, and the conflict messages are chosen by it.
    EXPECT_EQ(slot->conf_file, nullptr);
    EXPECT_EQ(cycle_.paths.nelts, 1u);

    /* the same default again is the registered one */
    vln_path_t *again = nullptr;
    ASSERT_EQ(vln_conf_merge_path_value(&cf_, &again, nullptr, &init),
              (char *) VLN_CONF_OK);
    // The second default is dropped in favour of the pointer already in the registry, as with two
    // directives.
    EXPECT_EQ(again, slot);
    EXPECT_EQ(cycle_.paths.nelts, 1u);
}


TEST_F(FileConf, DefaultConflicts)
{
    static vln_path_init_t  one = { vln_string("proxy_temp"), { 1, 2, 0 } };
    static vln_path_init_t  two = { vln_string("proxy_temp"), { 2, 0, 0 } };

    vln_path_t *slot = nullptr;

    /* a default against a configured path with other levels */
    ASSERT_EQ(text(path({ "/srv/velno/proxy_temp", "1" })), "<ok>");
    conf_file_.line = 40;

    EXPECT_EQ(vln_conf_merge_path_value(&cf_, &slot, nullptr, &one),
              (char *) VLN_CONF_ERROR);
    EXPECT_EQ(last_message(),
              "the path name \"/srv/velno/proxy_temp\" in "
              "/srv/velno/conf/velno.conf:7 has the same name as default "
              "path, but the different levels, you need to define default "
              "path in http section in /srv/velno/conf/velno.conf:40");

    /* two defaults with other levels */
    ((vln_path_t **) cycle_.paths.elts)[0]->conf_file = nullptr;
    // A path left in the slot would simply be kept, and nothing would be compared.
    slot = nullptr;
    // The registered path still has the single level 1. With conf_file cleared it passes for a
    // default, so the level 2 of this one clashes with it under the other message.
    EXPECT_EQ(vln_conf_merge_path_value(&cf_, &slot, nullptr, &two),
              (char *) VLN_CONF_ERROR);
    EXPECT_EQ(last_message(),
              "the default path name \"/srv/velno/proxy_temp\" has the same "
              "name as another default path, but the different levels, you "
              "need to redefine one of them in http section in "
              "/srv/velno/conf/velno.conf:40");
}


TEST_F(FileConf, DefaultOwnedElsewhere)
{
    static vln_path_init_t  init = { vln_string("/var/t"), { 0, 0, 0 } };
    static int               owner;

    vln_path_t *slot = nullptr;
    ASSERT_EQ(vln_conf_merge_path_value(&cf_, &slot, nullptr, &init),
              (char *) VLN_CONF_OK);

    /* a configured path of another owner on the default's directory */
    vln_path_t cache = {};
    vln_str_set(&cache.name, "/var/t");
    cache.data = &owner;
    cache.conf_file = (u_char *) "/srv/velno/conf/velno.conf";
    cache.line = 3;
    // vln_add_path takes the address of the pointer, as it may have to point it at the path
    // registered before.
    vln_path_t *p = &cache;

    // Both have no levels, so only the owner sets them apart. The 7 in the message is the parser's
    // current line; the 3 stored in cache is not printed.
    EXPECT_EQ(vln_add_path(&cf_, &p), VLN_ERROR);
    EXPECT_EQ(last_message(), "the same path name \"/var/t\" used as default "
                              "path and in /srv/velno/conf/velno.conf:7");
}


TEST_F(FileConf, PathOfCommandLine)
{
    // The state for directives given on the command line: no open file, no name and no line.
    conf_file_.file.fd = VLN_INVALID_FILE;
    conf_file_.file.name = {};
    conf_file_.line = 0;

    ASSERT_EQ(text(path({ "/var/tmp/g" })), "<ok>");
    /* not taken for a default */
    EXPECT_NE(conf_.temp->conf_file, nullptr);
}


TEST_F(FileConf, CreatePaths)
{
    namespace fs = std::filesystem;

    // The process id keeps parallel runs apart, and the removal below clears what an earlier run
    // with the same id may have left.
    fs::path base = fs::temp_directory_path()
                    / ("velno-paths-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "exists");

    std::vector<std::string> dirs = { (base / "exists").string(),
                                      (base / "new").string() };

    for (const std::string &d : dirs) {
        conf_.temp = nullptr;
        ASSERT_EQ(text(path({ d, "1" })), "<ok>");
    }

    EXPECT_EQ(vln_create_paths(&cycle_), VLN_OK);
    EXPECT_TRUE(fs::is_directory(base / "exists"));
    EXPECT_TRUE(fs::is_directory(base / "new"));
    // A directory that is already there is no error and is not reported either.
    EXPECT_TRUE(lines_.empty()) << last_message();

    /* again: existing directories are fine */
    EXPECT_EQ(vln_create_paths(&cycle_), VLN_OK);

    /* a parent that does not exist fails the cycle */
    std::string deep = (base / "missing" / "deeper").string();
    // The two paths before stay registered, so the call below passes over them again before it
    // reaches this one.
    conf_.temp = nullptr;
    ASSERT_EQ(text(path({ deep })), "<ok>");

    EXPECT_EQ(vln_create_paths(&cycle_), VLN_ERROR);
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(levels_.back(), (vln_uint_t) VLN_LOG_EMERG);
    std::string want = "CreateDirectory() \"" + deep + "\" failed (";
    // Compared only up to the bracket, leaving out the error number and its text.
    EXPECT_EQ(last_message().substr(0, want.size()), want) << last_message();
    // Only the last part of a path is created, so the absent parent must still be absent.
    EXPECT_FALSE(fs::exists(base / "missing"));

    fs::remove_all(base);
}


// The values are octal file modes. Where the user is not named, read and write for the user are
// added: "group:r" gives 0600 + 0040 = 0640. Naming the user turns that off, so "user:r" gives
// 0400. Repeating a word changes nothing. Letters count only as "r" or "rw", in lower case.
TEST_F(FileConf, AccessSlot)
{
    const struct {
        std::vector<std::string>  words;
        vln_uint_t                access;     /* 0: refused */
        const char               *bad;
    } cases[] = {
        { { "group:rw", "all:r" }, 0664, nullptr },
        { { "user:r" }, 0400, nullptr },
        { { "user:rw" }, 0600, nullptr },
        { { "group:r" }, 0640, nullptr },
        { { "all:rw" }, 0606, nullptr },
        { { "user:rw", "group:rw", "all:rw" }, 0666, nullptr },
        { { "all:r", "user:r" }, 0404, nullptr },
        { { "group:rw", "group:rw" }, 0660, nullptr },
        { { "user:x" }, 0, "user:x" },
        { { "user:" }, 0, "user:" },
        { { "user:wr" }, 0, "user:wr" },
        { { "group:rwx" }, 0, "group:rwx" },
        { { "others:rw" }, 0, "others:rw" },
        { { "USER:rw" }, 0, "USER:rw" },
        { { "all:r", "rw" }, 0, "rw" },
    };

    for (const auto &c : cases) {
        // A mode left from the previous case would make this one a duplicate.
        conf_.access = VLN_CONF_UNSET_UINT;
        lines_.clear();

        std::vector<std::string> w = { "test_access" };
        w.insert(w.end(), c.words.begin(), c.words.end());
        std::string rv = text(run(vln_conf_set_access_slot,
                                  offsetof(TestConf, access), w));

        if (c.bad) {
            EXPECT_EQ(rv, "<error>") << c.words[0];
            ASSERT_EQ(lines_.size(), 1u);
            EXPECT_EQ(levels_.back(), (vln_uint_t) VLN_LOG_EMERG);
            // The message quotes the offending word and not the first one: in { "all:r", "rw" }
            // that is "rw", and the good word before it does not save the directive.
            EXPECT_EQ(last_message(), std::string("invalid value \"") + c.bad
                      + "\" in /srv/velno/conf/velno.conf:7");
        } else {
            EXPECT_EQ(rv, "<ok>") << c.words[0];
            EXPECT_EQ(conf_.access, c.access) << c.words[0];
        }
    }

    conf_.access = VLN_CONF_UNSET_UINT;
    ASSERT_EQ(text(run(vln_conf_set_access_slot, offsetof(TestConf, access),
                       { "test_access", "user:r" })), "<ok>");
    EXPECT_EQ(text(run(vln_conf_set_access_slot, offsetof(TestConf, access),
                       { "test_access", "user:rw" })), "is duplicate");
    // The refused second directive leaves the first mode as it was.
    EXPECT_EQ(conf_.access, 0400u);
}

} // namespace
