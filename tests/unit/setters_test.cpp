/*
 * Generic directive setters driven directly: a hand-built parser state
 * with the words of one directive, a module record with one field of
 * each kind, and the messages the setters log or return.
 */
#include "vln_core.h"
#include "vln_conf_setters.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

/* The configuration record of an imaginary module. */
struct TestConf {
    // The numeric fields and the two array pointers have a marker value that means not given. For
    // str, bufs and mask the zeroed state plays that part, which is why SetUp gives them no
    // marker.
    vln_flag_t       flag;
    vln_str_t        str;
    vln_array_t     *strs;
    vln_array_t     *pairs;
    vln_int_t        num;
    size_t           size;
    vln_off_t        off;
    vln_msec_t       msec;
    vln_time_sec_t   sec;
    vln_bufs_t       bufs;
    vln_uint_t       choice;
    vln_uint_t       mask;
};


// Each test builds a command with make(), passes words to its setter with run(), then checks three
// things: the returned pointer, the field in conf_, and the lines that writer() collected. A
// setter can refuse a word by returning a message or by logging one and returning the error
// marker, so the tests look at both channels.
class Setters : public ::testing::Test {
protected:
    // Runs before each test, so every test starts with a fresh pool, an empty args array and a
    // record in which nothing has been given yet.
    void SetUp() override
    {
        log_ = {};
        // The tests expect both warnings and emergency messages, and this level lets both reach
        // writer().
        log_.log_level = VLN_LOG_DEBUG;
        log_.writer = writer;
        // The callback is a static function without an object of its own; this pointer is how it
        // finds the fixture again.
        log_.wdata = this;

        // The log is filled in first because the pool is created with a pointer to it.
        pool_ = vln_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);

        cf_ = {};
        cf_.pool = pool_;
        cf_.log = &log_;
        cf_.args = vln_array_create(pool_, 8, sizeof(vln_str_t));
        ASSERT_NE(cf_.args, nullptr);

        conf_ = {};
        conf_.flag = VLN_CONF_UNSET;
        // strs starts at the unset marker and pairs at NULL, so the array setters meet both
        // starting states; the tests later switch each field to the other one.
        conf_.strs = (vln_array_t *) VLN_CONF_UNSET_PTR;
        conf_.pairs = NULL;
        conf_.num = VLN_CONF_UNSET;
        conf_.size = VLN_CONF_UNSET_SIZE;
        conf_.off = VLN_CONF_UNSET;
        conf_.msec = VLN_CONF_UNSET_MSEC;
        conf_.sec = VLN_CONF_UNSET;
        conf_.choice = VLN_CONF_UNSET_UINT;
    }

    void TearDown() override
    {
        // The args array and the copies of the words come from this pool, so nothing in conf_ that
        // points at them may be used after this.
        vln_destroy_pool(pool_);
    }

    static void writer(vln_log_t *log, vln_uint_t level, u_char *buf,
                       size_t len)
    {
        auto *self = static_cast<Setters *>(log->wdata);
        // The text is copied by its length, so it need not end in a zero byte and may be reused by
        // the logger after the call.
        std::string line((char *) buf, len);
        // levels_ and lines_ grow together here, but the tests clear lines_ alone. Their indexes
        // can therefore drift apart, and just the last elements of the two are sure to belong
        // together.
        self->levels_.push_back(level);
        self->lines_.push_back(line);
    }

    /* The message part of the last line (after "]: " up to CR LF). */
    std::string last_message() const
    {
        if (lines_.empty()) {
            return "";
        }
        const std::string &l = lines_.back();
        // The first ": " ends the log prefix; a later one would belong to the message itself. In
        // "x: abc\n" p is 1 and e is 6, so three characters are taken from position 3, giving
        // "abc".
        size_t p = l.find(": ");
        size_t e = l.rfind("\n");
        return l.substr(p + 2, e - p - 2);
    }

    /* Runs cmd with the words given (the directive's name first). */
    char *run(vln_command_t *cmd, std::initializer_list<const char *> words)
    {
        // Resetting the count reuses the array, while the words of earlier runs stay in the pool.
        // A value in conf_ that still points at an earlier word therefore remains valid, which the
        // duplicate checks rely on when they read the first value again.
        cf_.args->nelts = 0;
        for (const char *w : words) {
            /* words live in the pool, NUL-terminated, as the parser
             * leaves them */
            size_t len = strlen(w);
            auto *s = (vln_str_t *) vln_array_push(cf_.args);
            s->len = len;
            s->data = (u_char *) vln_pnalloc(pool_, len + 1);
            memcpy(s->data, w, len + 1);
        }
        // The setter gets the base of the record and finds its field through cmd->offset, so one
        // conf_ serves every kind of setter.
        return cmd->set(&cf_, cmd, &conf_);
    }

    // The name is borrowed, not copied, and so is post; both must outlive the runs of the command.
    // What post points to depends on the setter: a word table for enum and bitmask, or a structure
    // that starts with a handler for the others.
    vln_command_t make(const char *name, vln_conf_set_pt set, size_t offset,
                       void *post = NULL)
    {
        vln_command_t cmd = {};
        cmd.name.len = strlen(name);
        cmd.name.data = (u_char *) name;
        cmd.set = set;
        cmd.offset = offset;
        cmd.post = post;
        return cmd;
    }

    vln_log_t                 log_;
    vln_pool_t               *pool_ = nullptr;
    vln_conf_t                cf_;
    // Kept between runs within one test, so a test that wants a first occurrence again has to put
    // the field back to its unset state itself.
    TestConf                  conf_;
    std::vector<std::string>  lines_;
    std::vector<vln_uint_t>   levels_;
};


#define OK  ((char *) VLN_CONF_OK)
#define ERR ((char *) VLN_CONF_ERROR)

// Turns a setter's result into a printable string. The two markers are compared by address before
// anything is read, because they are not text; any other pointer is taken as a message ending in a
// zero byte.
std::string
text(char *rv)
{
    if (rv == OK) {
        return "<ok>";
    }
    if (rv == ERR) {
        return "<error>";
    }
    return rv;
}


TEST_F(Setters, Flag)
{
    // Case does not matter, but the whole word must match: "o" is too short and "onn" too long,
    // and the empty word is refused too. A refused word leaves the field at its unset marker.
    const struct {
        const char   *word;
        std::string   result;
        vln_flag_t    value;
    } cases[] = {
        { "on", "<ok>", 1 },
        { "off", "<ok>", 0 },
        { "ON", "<ok>", 1 },
        { "Off", "<ok>", 0 },
        { "oN", "<ok>", 1 },
        { "yes", "<error>", VLN_CONF_UNSET },
        { "onn", "<error>", VLN_CONF_UNSET },
        { "o", "<error>", VLN_CONF_UNSET },
        { "", "<error>", VLN_CONF_UNSET },
    };

    vln_command_t cmd = make("sendfile", vln_conf_set_flag_slot,
                             offsetof(TestConf, flag));

    for (const auto &c : cases) {
        // Without this reset every case after the first accepted one would end in "is duplicate".
        conf_.flag = VLN_CONF_UNSET;
        lines_.clear();
        EXPECT_EQ(text(run(&cmd, { "sendfile", c.word })), c.result) << c.word;
        EXPECT_EQ(conf_.flag, c.value) << c.word;

        if (c.result == "<error>") {
            // An ASSERT rather than an EXPECT, since the lines below call back(), which must not
            // happen on an empty vector.
            ASSERT_EQ(lines_.size(), 1u);
            EXPECT_EQ(levels_.back(), (vln_uint_t) VLN_LOG_EMERG);
            EXPECT_EQ(last_message(),
                      std::string("invalid value \"") + c.word
                      + "\" in \"sendfile\" directive, "
                        "it must be \"on\" or \"off\"");
        } else {
            EXPECT_TRUE(lines_.empty());
        }
    }

    conf_.flag = VLN_CONF_UNSET;
    EXPECT_EQ(text(run(&cmd, { "sendfile", "on" })), "<ok>");
    // The second word differs from the first on purpose: the flag still being 1 shows that the
    // refused value was not stored.
    EXPECT_EQ(text(run(&cmd, { "sendfile", "off" })), "is duplicate");
    EXPECT_EQ(conf_.flag, 1);
}


TEST_F(Setters, Str)
{
    vln_command_t cmd = make("root", vln_conf_set_str_slot,
                             offsetof(TestConf, str));

    EXPECT_EQ(text(run(&cmd, { "root", "/srv/www" })), "<ok>");
    EXPECT_EQ(std::string((char *) conf_.str.data, conf_.str.len), "/srv/www");

    // The field was filled by the first run, so the second is refused and must leave the old path
    // in place.
    EXPECT_EQ(text(run(&cmd, { "root", "/other" })), "is duplicate");
    EXPECT_EQ(std::string((char *) conf_.str.data, conf_.str.len), "/srv/www");

    /* an empty word is a given value: its data is set */
    conf_.str = {};
    EXPECT_EQ(text(run(&cmd, { "root", "" })), "<ok>");
    EXPECT_EQ(conf_.str.len, 0u);
    // Length 0 alone does not mean unset, or this second word would have been accepted.
    EXPECT_EQ(text(run(&cmd, { "root", "x" })), "is duplicate");
}


TEST_F(Setters, StrArrayKeepsOrder)
{
    vln_command_t cmd = make("index", vln_conf_set_str_array_slot,
                             offsetof(TestConf, strs));

    // Repeating the directive is allowed for arrays: each run appends its word where a scalar
    // setter would report a duplicate.
    for (const char *w : { "a.html", "b.html", "c.html" }) {
        EXPECT_EQ(text(run(&cmd, { "index", w })), "<ok>");
    }

    // Checked before the dereference below, because the marker is not a null pointer and a plain
    // null check would let it through.
    ASSERT_NE(conf_.strs, (vln_array_t *) VLN_CONF_UNSET_PTR);
    ASSERT_EQ(conf_.strs->nelts, 3u);
    auto *s = (vln_str_t *) conf_.strs->elts;
    EXPECT_EQ(std::string((char *) s[0].data, s[0].len), "a.html");
    EXPECT_EQ(std::string((char *) s[1].data, s[1].len), "b.html");
    EXPECT_EQ(std::string((char *) s[2].data, s[2].len), "c.html");

    /* a null field is created as well instead of crashing */
    conf_.strs = NULL;
    EXPECT_EQ(text(run(&cmd, { "index", "x" })), "<ok>");
    ASSERT_NE(conf_.strs, nullptr);
    EXPECT_EQ(conf_.strs->nelts, 1u);
}


TEST_F(Setters, KeyvalFromNullOrUnset)
{
    vln_command_t cmd = make("env_pair", vln_conf_set_keyval_slot,
                             offsetof(TestConf, pairs));

    // The word after the name becomes the key and the next one the value. The field is NULL here,
    // so the first run has to create the array and the second must append to it.
    EXPECT_EQ(text(run(&cmd, { "env_pair", "A", "1" })), "<ok>");
    EXPECT_EQ(text(run(&cmd, { "env_pair", "B", "2" })), "<ok>");

    ASSERT_NE(conf_.pairs, nullptr);
    ASSERT_EQ(conf_.pairs->nelts, 2u);
    auto *kv = (vln_keyval_t *) conf_.pairs->elts;
    EXPECT_EQ(std::string((char *) kv[1].key.data, kv[1].key.len), "B");
    EXPECT_EQ(std::string((char *) kv[1].value.data, kv[1].value.len), "2");

    conf_.pairs = (vln_array_t *) VLN_CONF_UNSET_PTR;
    EXPECT_EQ(text(run(&cmd, { "env_pair", "C", "3" })), "<ok>");
    ASSERT_NE(conf_.pairs, (vln_array_t *) VLN_CONF_UNSET_PTR);
    // One element, not three: replacing the pointer with the marker dropped the earlier list, and
    // the setter started a new one.
    EXPECT_EQ(conf_.pairs->nelts, 1u);
}


/* Post handlers get the address of the new element of an array. */
char *
record_post(vln_conf_t *, void *post, void *data)
{
    // Reads the caller's two-pointer structure as an array of pointers: slot 0 is the handler,
    // slot 1 the vector to fill. The order of the members in that structure, and both being the
    // size of a void pointer, must therefore stay as they are.
    auto *seen = (std::vector<void *> *) ((void **) post)[1];
    seen->push_back(data);
    return NULL;
}

TEST_F(Setters, ArrayPostGetsNewElement)
{
    std::vector<void *> seen;
    // The handler has to come first, as the setter sees post as nothing more than a structure that
    // begins with one.
    struct {
        vln_conf_post_handler_pt  handler;
        void                     *seen;
    } post = { record_post, &seen };

    vln_command_t cmd = make("index", vln_conf_set_str_array_slot,
                             offsetof(TestConf, strs), &post);

    EXPECT_EQ(text(run(&cmd, { "index", "a" })), "<ok>");
    EXPECT_EQ(text(run(&cmd, { "index", "b" })), "<ok>");

    ASSERT_EQ(seen.size(), 2u);
    // The newest address is the one compared, since an earlier element could have moved if the
    // array had to grow in between.
    EXPECT_EQ(seen[1], (vln_str_t *) conf_.strs->elts + 1);
}


/* One table for every numeric setter: the word, what it returns, what it
 * stores. */
struct NumberCase {
    const char   *word;
    // Null stands for success; otherwise this is the exact message the setter returns.
    const char   *result;
    // For refused words this is -1, which has the same bits as the unset marker, so the check
    // cannot tell an untouched field from a stored error value.
    int64_t       stored;
};


TEST_F(Setters, Numbers)
{
    struct Kind {
        const char                    *name;
        vln_conf_set_pt                set;
        size_t                         offset;
        const char                    *invalid;
        std::vector<NumberCase>        cases;
    };

    // The suffixes differ by kind. Sizes take k and m but not g, while offsets take g: "2g" is 2 *
    // 1024^3 = 2147483648. For times a bare number means seconds, so "10" is 10000 in msec, and
    // "1h 30m" is 5400 s or 5400000 ms. Larger units must come first, hence "5m1h" fails; msec
    // refuses "1y" and sec refuses "1ms". The num cases include the largest 64-bit value and the
    // one just above it.
    const Kind kinds[] = {
        { "num", vln_conf_set_num_slot, offsetof(TestConf, num),
          "invalid number",
          { { "42", nullptr, 42 }, { "0", nullptr, 0 },
            { "-1", "invalid number", -1 }, { "4x", "invalid number", -1 },
            { "", "invalid number", -1 },
            { "9223372036854775807", nullptr, INT64_MAX },
            { "9223372036854775808", "invalid number", -1 } } },
        { "size", vln_conf_set_size_slot, offsetof(TestConf, size),
          "invalid value",
          { { "16k", nullptr, 16384 }, { "0", nullptr, 0 },
            { "1m", nullptr, 1048576 }, { "1g", "invalid value", -1 },
            { "", "invalid value", -1 } } },
        { "off", vln_conf_set_off_slot, offsetof(TestConf, off),
          "invalid value",
          { { "2g", nullptr, 2147483648LL }, { "7", nullptr, 7 },
            { "1t", "invalid value", -1 } } },
        { "msec", vln_conf_set_msec_slot, offsetof(TestConf, msec),
          "invalid value",
          { { "1h 30m", nullptr, 5400000 }, { "500ms", nullptr, 500 },
            { "10", nullptr, 10000 }, { "1y", "invalid value", -1 },
            { "5m1h", "invalid value", -1 } } },
        { "sec", vln_conf_set_sec_slot, offsetof(TestConf, sec),
          "invalid value",
          { { "1y", nullptr, 31536000 }, { "30", nullptr, 30 },
            { "1ms", "invalid value", -1 } } },
    };

    for (const Kind &k : kinds) {
        vln_command_t cmd = make(k.name, k.set, k.offset);
        // Reaches all five fields through one type, which works as long as each of them is 64 bits
        // wide; a narrower field added to the table would be read together with its neighbour.
        int64_t *field = (int64_t *) ((char *) &conf_ + k.offset);

        for (const NumberCase &c : k.cases) {
            /* every unset marker is all ones in 64 bits */
            *field = -1;
            lines_.clear();

            char *rv = run(&cmd, { k.name, c.word });
            EXPECT_EQ(text(rv), c.result ? c.result : "<ok>")
                << k.name << " " << c.word;
            EXPECT_EQ(*field, c.stored) << k.name << " " << c.word;
            // These setters hand their message back to the caller and log nothing themselves,
            // unlike the flag and enum setters.
            EXPECT_TRUE(lines_.empty());
        }

        /* given once: the second is refused and the first value stays */
        *field = -1;
        // Uses the first case of each kind, so that case must be a word the setter accepts.
        ASSERT_EQ(text(run(&cmd, { k.name, k.cases.front().word })), "<ok>");
        EXPECT_EQ(text(run(&cmd, { k.name, k.cases.front().word })),
                  "is duplicate") << k.name;
        EXPECT_EQ(*field, k.cases.front().stored);

        /* a module that leaves the field at 0 instead of its unset
         * marker makes the first occurrence a duplicate */
        *field = 0;
        EXPECT_EQ(text(run(&cmd, { k.name, k.cases.front().word })),
                  "is duplicate") << k.name;
    }
}


TEST_F(Setters, NumberPostHandler)
{
    vln_conf_num_bounds_t between = { vln_conf_check_num_bounds, 1, 10 };
    // An upper bound of -1 means no upper limit, which also selects the other wording of the
    // message.
    vln_conf_num_bounds_t atleast = { vln_conf_check_num_bounds, 5, -1 };

    const struct {
        vln_conf_num_bounds_t  *bounds;
        const char             *word;
        const char             *message;     /* null: accepted */
    } cases[] = {
        { &between, "1", nullptr },
        { &between, "10", nullptr },
        { &between, "0", "value must be between 1 and 10" },
        { &between, "11", "value must be between 1 and 10" },
        { &atleast, "5", nullptr },
        { &atleast, "9223372036854775807", nullptr },
        { &atleast, "4", "value must be equal to or greater than 5" },
    };

    // The post handler runs after the number was parsed, so these words are all valid numbers and
    // just the range decides. Both ends of the range are included: 1 and 10 pass, 0 and 11 fail.
    for (const auto &c : cases) {
        vln_command_t cmd = make("workers", vln_conf_set_num_slot,
                                 offsetof(TestConf, num), c.bounds);
        conf_.num = VLN_CONF_UNSET;
        lines_.clear();

        char *rv = run(&cmd, { "workers", c.word });

        if (c.message) {
            // A range failure is logged and gives the error marker, whereas a word that is not a
            // number gives a returned message.
            EXPECT_EQ(rv, ERR) << c.word;
            ASSERT_EQ(lines_.size(), 1u);
            EXPECT_EQ(levels_.back(), (vln_uint_t) VLN_LOG_EMERG);
            EXPECT_EQ(last_message(), c.message);
        } else {
            EXPECT_EQ(rv, OK) << c.word;
            EXPECT_TRUE(lines_.empty());
        }
    }
}


TEST_F(Setters, Deprecated)
{
    // The handler is attached through post like the bounds check, but it warns without failing:
    // the value is still stored and the run succeeds.
    vln_conf_deprecated_t post = { vln_conf_deprecated, "old_name",
                                   "new_name" };
    vln_command_t cmd = make("old_name", vln_conf_set_flag_slot,
                             offsetof(TestConf, flag), &post);

    EXPECT_EQ(run(&cmd, { "old_name", "on" }), OK);
    EXPECT_EQ(conf_.flag, 1);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(levels_.back(), (vln_uint_t) VLN_LOG_WARN);
    EXPECT_EQ(last_message(), "the \"old_name\" directive is deprecated, "
                              "use the \"new_name\" directive instead");
}


TEST_F(Setters, Bufs)
{
    // The count is stored before the size is looked at, so a bad size leaves the count behind: "8"
    // with "0" or "4g" ends with num 8. The word "x" leaves -1, and a count of 0 is refused
    // although it parses. As with the size setter, "4g" is not accepted.
    const struct {
        const char  *num;
        const char  *size;
        const char  *result;
        vln_int_t    stored_num;
    } cases[] = {
        { "8", "4k", "<ok>", 8 },
        { "1", "1", "<ok>", 1 },
        { "0", "4k", "invalid value", 0 },
        { "8", "0", "invalid value", 8 },
        { "x", "4k", "invalid value", -1 },
        { "8", "4g", "invalid value", 8 },
    };

    vln_command_t cmd = make("proxy_buffers", vln_conf_set_bufs_slot,
                             offsetof(TestConf, bufs));

    for (const auto &c : cases) {
        // Zeroing makes the field count as not given; the leftovers of the previous case would
        // otherwise make this one a duplicate.
        conf_.bufs = {};
        EXPECT_EQ(text(run(&cmd, { "proxy_buffers", c.num, c.size })),
                  c.result) << c.num << " " << c.size;
        EXPECT_EQ(conf_.bufs.num, c.stored_num);
    }

    conf_.bufs = {};
    ASSERT_EQ(run(&cmd, { "proxy_buffers", "8", "4k" }), OK);
    EXPECT_EQ(conf_.bufs.size, 4096u);
    EXPECT_EQ(text(run(&cmd, { "proxy_buffers", "4", "8k" })), "is duplicate");
    EXPECT_EQ(conf_.bufs.num, 8);
}


TEST_F(Setters, Enum)
{
    // The entry with the null name ends the table; the setter is given no length, so it must stay
    // last.
    static vln_conf_enum_t table[] = {
        { vln_string("lru"), 1 },
        { vln_string("fifo"), 2 },
        { vln_null_string, 0 }
    };

    vln_command_t cmd = make("policy", vln_conf_set_enum_slot,
                             offsetof(TestConf, choice), table);

    const struct {
        const char  *word;
        vln_uint_t   value;
    } good[] = { { "lru", 1 }, { "FIFO", 2 }, { "Lru", 1 } };

    // Words match without regard to case, and the value stored is the number beside the name in
    // the table.
    for (const auto &c : good) {
        conf_.choice = VLN_CONF_UNSET_UINT;
        EXPECT_EQ(run(&cmd, { "policy", c.word }), OK) << c.word;
        EXPECT_EQ(conf_.choice, c.value);
    }

    // The field still holds 1 from the last good word, so even a valid word is refused now.
    EXPECT_EQ(text(run(&cmd, { "policy", "fifo" })), "is duplicate");

    // A prefix, a longer word, an unknown word and an empty one: a match needs the full length of
    // a table name.
    for (const char *bad : { "lr", "lruu", "random", "" }) {
        conf_.choice = VLN_CONF_UNSET_UINT;
        lines_.clear();
        EXPECT_EQ(run(&cmd, { "policy", bad }), ERR) << bad;
        EXPECT_EQ(conf_.choice, VLN_CONF_UNSET_UINT);
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(levels_.back(), (vln_uint_t) VLN_LOG_EMERG);
        EXPECT_EQ(last_message(), std::string("invalid value \"") + bad + "\"");
    }
}


TEST_F(Setters, Bitmask)
{
    // Each name has a bit of its own, which lets the setter OR several words into one field and
    // notice a word whose bit is already set.
    static vln_conf_bitmask_t table[] = {
        { vln_string("TLSv1.2"), 0x08 },
        { vln_string("TLSv1.3"), 0x10 },
        { vln_string("SSLv3"), 0x02 },
        { vln_null_string, 0 }
    };

    vln_command_t cmd = make("ssl_protocols", vln_conf_set_bitmask_slot,
                             offsetof(TestConf, mask), table);

    // Starts from a mask of 0, so no bit is present yet and no warning is due.
    EXPECT_EQ(run(&cmd, { "ssl_protocols", "TLSv1.2" }), OK);
    EXPECT_EQ(conf_.mask, 0x08u);
    EXPECT_TRUE(lines_.empty());

    /* given again: both sets ORed, a warning only for the word present */
    EXPECT_EQ(run(&cmd, { "ssl_protocols", "tlsv1.3", "TLSv1.2" }), OK);
    EXPECT_EQ(conf_.mask, 0x18u);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(levels_.back(), (vln_uint_t) VLN_LOG_WARN);
    EXPECT_EQ(last_message(), "duplicate value \"TLSv1.2\"");

    lines_.clear();
    EXPECT_EQ(run(&cmd, { "ssl_protocols", "SSLv3", "TLSv9" }), ERR);
    // Words are applied from left to right and not undone on failure: SSLv3 had already added 0x02
    // to 0x18, giving 0x1a, before TLSv9 was refused.
    EXPECT_EQ(conf_.mask, 0x1au);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(levels_.back(), (vln_uint_t) VLN_LOG_EMERG);
    EXPECT_EQ(last_message(), "invalid value \"TLSv9\"");
}


// Takes the merge macros through their three outcomes in order: the default, the outer value, the
// inner value. The same two records are reused, so each stage depends on what the previous one
// left in outer.
TEST(SettersMerge, Macros)
{
    struct {
        vln_flag_t   flag;
        vln_uint_t   uint;
        size_t       size;
        vln_msec_t   msec;
        void        *ptr;
        vln_str_t    str;
        vln_bufs_t   bufs;
        vln_uint_t   mask;
    } inner, outer;

    static char  ptr_value;

    // Takes its argument as auto because the record type has no name. Strings, buffers and masks
    // have no marker of their own, so their empty or zero value stands for unset.
    auto unset = [](auto &c) {
        c.flag = VLN_CONF_UNSET;
        c.uint = VLN_CONF_UNSET_UINT;
        c.size = VLN_CONF_UNSET_SIZE;
        c.msec = VLN_CONF_UNSET_MSEC;
        c.ptr = VLN_CONF_UNSET_PTR;
        c.str = {};
        c.bufs = {};
        c.mask = 0;
    };

    unset(inner);
    unset(outer);

    /* both unset: the defaults */
    vln_conf_merge_value(inner.flag, outer.flag, 1);
    vln_conf_merge_uint_value(inner.uint, outer.uint, 7u);
    vln_conf_merge_size_value(inner.size, outer.size, (size_t) 4096);
    vln_conf_merge_msec_value(inner.msec, outer.msec, (vln_msec_t) 60000);
    vln_conf_merge_ptr_value(inner.ptr, outer.ptr, NULL);
    vln_conf_merge_str_value(inner.str, outer.str, "index.html");
    vln_conf_merge_bufs_value(inner.bufs, outer.bufs, 8, (size_t) 4096);
    vln_conf_merge_bitmask_value(inner.mask, outer.mask, 0x18u);

    // Each default differs from the unset state of its field, so a macro that did nothing would be
    // noticed.
    EXPECT_EQ(inner.flag, 1);
    EXPECT_EQ(inner.uint, 7u);
    EXPECT_EQ(inner.size, 4096u);
    EXPECT_EQ(inner.msec, 60000u);
    EXPECT_EQ(inner.ptr, nullptr);
    EXPECT_EQ(std::string((char *) inner.str.data, inner.str.len), "index.html");
    EXPECT_EQ(inner.bufs.num, 8);
    EXPECT_EQ(inner.mask, 0x18u);

    /* outer given: inherited */
    unset(inner);
    // Zero for flag and size is deliberate: it must be inherited as a given value and not be
    // replaced by the defaults 1 and 4096.
    outer.flag = 0;
    outer.uint = 3;
    outer.size = 0;
    outer.msec = 5;
    outer.ptr = &ptr_value;
    outer.str = vln_string("o.html");
    outer.bufs = { 2, 100 };
    outer.mask = 0x02;

    vln_conf_merge_value(inner.flag, outer.flag, 1);
    vln_conf_merge_uint_value(inner.uint, outer.uint, 7u);
    vln_conf_merge_size_value(inner.size, outer.size, (size_t) 4096);
    vln_conf_merge_msec_value(inner.msec, outer.msec, (vln_msec_t) 60000);
    vln_conf_merge_ptr_value(inner.ptr, outer.ptr, NULL);
    vln_conf_merge_str_value(inner.str, outer.str, "index.html");
    vln_conf_merge_bufs_value(inner.bufs, outer.bufs, 8, (size_t) 4096);
    vln_conf_merge_bitmask_value(inner.mask, outer.mask, 0x18u);

    EXPECT_EQ(inner.flag, 0);
    EXPECT_EQ(inner.uint, 3u);
    EXPECT_EQ(inner.size, 0u);
    EXPECT_EQ(inner.msec, 5u);
    EXPECT_EQ(inner.ptr, &ptr_value);
    EXPECT_EQ(std::string((char *) inner.str.data, inner.str.len), "o.html");
    EXPECT_EQ(inner.bufs.size, 100u);
    // The outer mask is taken whole and not combined with the default; ORing the two would give
    // 0x1a.
    EXPECT_EQ(inner.mask, 0x02u);

    /* inner given: kept */
    inner.flag = 1;
    inner.uint = 9;
    vln_conf_merge_value(inner.flag, outer.flag, 0);
    vln_conf_merge_uint_value(inner.uint, outer.uint, 7u);
    EXPECT_EQ(inner.flag, 1);
    EXPECT_EQ(inner.uint, 9u);

    /* the one-level defaults */
    vln_flag_t f = VLN_CONF_UNSET;
    vln_conf_init_value(f, 0);
    EXPECT_EQ(f, 0);
    // f is 0 after the first call, which is a given value and no longer the marker, so the second
    // default is ignored.
    vln_conf_init_value(f, 1);
    EXPECT_EQ(f, 0);

    vln_msec_t m = VLN_CONF_UNSET_MSEC;
    vln_conf_init_msec_value(m, (vln_msec_t) 1000);
    EXPECT_EQ(m, 1000u);

    size_t s = VLN_CONF_UNSET_SIZE;
    vln_conf_init_size_value(s, (size_t) 10);
    EXPECT_EQ(s, 10u);

    vln_uint_t u = VLN_CONF_UNSET_UINT;
    vln_conf_init_uint_value(u, 4u);
    EXPECT_EQ(u, 4u);

    void *p = VLN_CONF_UNSET_PTR;
    // The default is a real address, since NULL would not show whether the marker was replaced by
    // the argument or simply cleared.
    vln_conf_init_ptr_value(p, &ptr_value);
    EXPECT_EQ(p, &ptr_value);
}

} // namespace
