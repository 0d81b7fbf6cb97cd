/*
 * The open file cache over real files in a scratch directory: lookups
 * without a cache, handles kept after min_uses lookups, files replaced
 * or removed while requests hold them, cached errors, the size limit,
 * idle expiry, directories, log files made again after rotation, and
 * the end of the cache.
 */
#include "vln_core.h"

#include "file_test_util.h"
#include "log_capture_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <vector>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vln_test::TempDir;

// Asks the kernel about the descriptor number, not about a particular file. A number closed and
// then handed out again reads as open, so a check for a closed handle belongs before anything that
// could open another file.
bool
is_open(vln_fd_t fd)
{
    return fd != VLN_INVALID_FILE && fcntl(fd, F_GETFD) != -1;
}

// Gives 0 when the path can't be examined, so two missing files compare equal. Check for a
// non-zero result where the file has to exist.
ino_t
inode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Writing over an existing file truncates it in place and keeps its inode. To get a new identity
// under the same name, write another file and rename it over the old one. A failed ASSERT_NE
// returns from this helper alone; the calling test goes on.
void
put(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}


// Two pool lifetimes drive these tests: conf_pool_ stands for the configuration and carries the
// cache, while pools_ holds one short-lived pool per request. Destroying a request pool gives back
// what its lookup took.
class OpenFileCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        vln_time_init();
        // The cached clock is set by hand, and tests move it with sec += n instead of sleeping, so
        // expiry doesn't depend on real time.
        vln_cached_time->sec = 1000000;

        conf_pool_ = vln_create_pool(4096, log_.get());
        ASSERT_NE(conf_pool_, nullptr);
        // The four sizes, 5, 2, 1 and 4, all differ, so a size check also shows which file was
        // found.
        put(dir_.path("a"), "hello");
        put(dir_.path("b"), "bb");
        put(dir_.path("c"), "c");
        put(dir_.path("d"), "dddd");
    }

    void TearDown() override
    {
        // Request pools go first, because their cleanups may give entries back to a cache that
        // ends with conf_pool_.
        for (vln_pool_t *p : pools_) {
            vln_destroy_pool(p);
        }
        if (conf_pool_) {
            vln_destroy_pool(conf_pool_);
        }
        vln_cached_time->sec = 0;
    }

    // The cache ends with conf_pool_ and has no separate teardown. max limits the number of
    // entries; inactive is the idle time in seconds.
    vln_open_file_cache_t *cache(vln_uint_t max, vln_time_sec_t inactive)
    {
        vln_open_file_cache_t *c = vln_open_file_cache_init(conf_pool_, max,
                                                            inactive);
        EXPECT_NE(c, nullptr);
        return c;
    }

    /* A request's pool, destroyed by release() or at the end. */
    vln_pool_t *request()
    {
        vln_pool_t *p = vln_create_pool(1024, log_.get());
        EXPECT_NE(p, nullptr);
        // Remembered here so that a test stopped early by a failed ASSERT still has its pools
        // destroyed in TearDown().
        pools_.push_back(p);
        return p;
    }

    // The pool leaves pools_ before it is destroyed, so TearDown() can't destroy it again. Because
    // this erases from pools_, a loop over the pools must walk a copy or take from the end.
    void release(vln_pool_t *p)
    {
        for (size_t i = 0; i < pools_.size(); i++) {
            if (pools_[i] == p) {
                pools_.erase(pools_.begin() + i);
                vln_destroy_pool(p);
                return;
            }
        }
        ADD_FAILURE() << "no such pool";
    }

    /* One lookup of name (in the scratch directory unless absolute). */
    vln_int_t open(vln_open_file_cache_t *c, const std::string &name,
        vln_open_file_info_t *of, vln_pool_t *pool)
    {
        std::string full = name[0] == '/' ? name : dir_.path(name);
        // A list keeps its elements in place as it grows, so the pointer passed below stays good
        // after later lookups. In a vector, short strings would move when it reallocates.
        names_.push_back(full);
        vln_str_t n = { full.size(), (u_char *) names_.back().c_str() };
        return vln_open_cached_file(c, &n, of, pool);
    }

    // Start each lookup from a fresh value: results are written into the same structure, and a
    // uniq left from an earlier lookup would count as the identity the caller expects. The zeroed
    // fd is itself a possible descriptor, so a check for VLN_INVALID_FILE proves that the lookup
    // set it.
    static vln_open_file_info_t info(vln_time_sec_t valid = 60,
        vln_uint_t min_uses = 1)
    {
        vln_open_file_info_t of;
        memset(&of, 0, sizeof(of));
        of.valid = valid;
        of.min_uses = min_uses;
        of.directio = INT64_MAX;
        return of;
    }

    /* The name of the most recently used entry. */
    static std::string newest(vln_open_file_cache_t *c)
    {
        // The head of an empty queue is the queue itself, not a link inside an entry, so it must
        // not be turned into one.
        if (vln_queue_empty(&c->expire_queue)) {
            return "";
        }
        vln_cached_open_file_t *f = vln_queue_data(
            vln_queue_head(&c->expire_queue), vln_cached_open_file_t, queue);
        std::string n = (char *) f->name;
        // Keeps what follows the last slash: "/x/b" gives "b". Without a slash, rfind() gives
        // npos, and npos + 1 wraps to 0, which keeps the whole name.
        return n.substr(n.rfind('/') + 1);
    }

    vln_test::Log             log_{VLN_LOG_DEBUG_ALL};
    TempDir                   dir_;
    // Null also means that a test has already destroyed the pool to end the cache, and TearDown()
    // then skips it.
    vln_pool_t               *conf_pool_ = nullptr;
    std::vector<vln_pool_t *> pools_;
    std::list<std::string>    names_;
};


TEST_F(OpenFileCache, WithoutCache)
{
    vln_open_file_info_t of = info();
    vln_pool_t *p = request();

    ASSERT_EQ(open(nullptr, "a", &of, p), VLN_OK);
    vln_fd_t fd = of.fd;
    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(of.size, 5);
    EXPECT_EQ(of.fs_size, 5);
    EXPECT_EQ(of.uniq, (vln_file_uniq_t) inode(dir_.path("a")));
    EXPECT_TRUE(of.is_file);
    EXPECT_FALSE(of.is_dir);
    EXPECT_EQ(of.err, 0u);
    release(p);
    EXPECT_FALSE(is_open(fd));

    of = info();
    EXPECT_EQ(open(nullptr, "missing", &of, request()), VLN_ERROR);
    EXPECT_EQ(of.err, (vln_err_t) win32::ERROR_FILE_NOT_FOUND);
    // The name of the failed call tells the two paths apart: a normal lookup fails while opening,
    // one with test_only fails while examining.
    EXPECT_STREQ(of.failed, "CreateFile()");
    EXPECT_EQ(of.fd, VLN_INVALID_FILE);

    /* only examined */
    of = info();
    of.test_only = 1;
    p = request();
    ASSERT_EQ(open(nullptr, "b", &of, p), VLN_OK);
    EXPECT_EQ(of.fd, VLN_INVALID_FILE);
    EXPECT_EQ(of.size, 2);
    // With no handle opened there is nothing to close, so the pool gets no cleanup.
    EXPECT_EQ(p->cleanup, nullptr);

    of = info();
    of.test_only = 1;
    EXPECT_EQ(open(nullptr, "missing", &of, request()), VLN_ERROR);
    EXPECT_STREQ(of.failed, "GetFileAttributesEx()");

    /* a directory, found by path or by opening it: no handle */
    for (int test_dir = 0; test_dir < 2; test_dir++) {
        of = info();
        of.test_dir = test_dir;
        p = request();
        ASSERT_EQ(open(nullptr, dir_.path(), &of, p), VLN_OK);
        EXPECT_TRUE(of.is_dir);
        EXPECT_FALSE(of.is_file);
        EXPECT_EQ(of.fd, VLN_INVALID_FILE);
    }
}


TEST_F(OpenFileCache, LogFilesAreCreatedForAppending)
{
    for (vln_open_file_cache_t *c : { (vln_open_file_cache_t *) nullptr,
                                      cache(10, 60) })
    {
        // Separate names make both rounds start without a log file, so each has to create its own.
        std::string name = c ? "cached.log" : "plain.log";
        put(dir_.path("x"), "");
        vln_open_file_info_t of = info();
        of.log = 1;
        vln_pool_t *p = request();
        ASSERT_EQ(open(c, name, &of, p), VLN_OK) << name;
        ASSERT_TRUE(is_open(of.fd));

        struct stat st;
        ASSERT_EQ(stat(dir_.path(name).c_str(), &st), 0);
        // Group and other write bits are masked on both sides: 0664 passes as 0644, but 0600
        // fails.
        EXPECT_EQ(st.st_mode & 0777 & ~0022, 0644u & ~0022);

        /* appending: a write lands after what another writer added */
        put(dir_.path(name), "first\n");
        // The handle has written nothing yet, so without append mode this write would start at
        // offset 0 and cover "first".
        ASSERT_EQ(write(of.fd, "second\n", 7), 7);
        FILE *f = fopen(dir_.path(name).c_str(), "rb");
        // Zero-filled and read one byte short, so the text is terminated for the comparison.
        char buf[64] = {};
        fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        EXPECT_STREQ(buf, "first\nsecond\n");
        release(p);
    }
}


TEST_F(OpenFileCache, HandleKeptAfterMinUses)
{
    vln_open_file_cache_t *c = cache(10, 60);

    /* first lookup: opened, closed when the request ends */
    vln_open_file_info_t of = info(60, 2);
    vln_pool_t *p = request();
    ASSERT_EQ(open(c, "a", &of, p), VLN_OK);
    vln_fd_t first = of.fd;
    EXPECT_TRUE(is_open(first));
    release(p);
    EXPECT_FALSE(is_open(first));
    // The entry outlives its closed handle, which is how the second lookup can reach a min_uses of
    // 2.
    EXPECT_EQ(c->current, 1u);

    /* second, within the inactive time: reopened and kept */
    of = info(60, 2);
    p = request();
    ASSERT_EQ(open(c, "a", &of, p), VLN_OK);
    vln_fd_t kept = of.fd;
    release(p);
    EXPECT_TRUE(is_open(kept));

    /* later lookups share it without touching the disk */
    unlink(dir_.path("a").c_str());
    of = info(60, 2);
    vln_pool_t *p1 = request();
    ASSERT_EQ(open(c, "a", &of, p1), VLN_OK);
    EXPECT_EQ(of.fd, kept);
    EXPECT_EQ(of.size, 5);
    vln_open_file_info_t of2 = info(60, 2);
    vln_pool_t *p2 = request();
    ASSERT_EQ(open(c, "a", &of2, p2), VLN_OK);
    EXPECT_EQ(of2.fd, kept);
    release(p1);
    release(p2);
    // Both readers are gone, but the cache itself still keeps the handle open.
    EXPECT_TRUE(is_open(kept));
    EXPECT_EQ(c->current, 1u);
}


TEST_F(OpenFileCache, ReplacedWhileHeld)
{
    vln_open_file_cache_t *c = cache(10, 60);

    vln_open_file_info_t of = info(5);
    vln_pool_t *old_reader = request();
    ASSERT_EQ(open(c, "a", &of, old_reader), VLN_OK);
    vln_fd_t old_fd = of.fd;
    vln_file_uniq_t old_uniq = of.uniq;

    /* a new file under the same name */
    put(dir_.path("a.new"), "replaced!");
    ASSERT_EQ(rename(dir_.path("a.new").c_str(), dir_.path("a").c_str()), 0);

    /* still trusted within valid */
    of = info(5);
    ASSERT_EQ(open(c, "a", &of, request()), VLN_OK);
    EXPECT_EQ(of.fd, old_fd);

    // Ten seconds exceeds the valid time of 5, so the next lookup has to check the disk.
    vln_cached_time->sec += 10;
    of = info(5);
    vln_pool_t *reader = request();
    ASSERT_EQ(open(c, "a", &of, reader), VLN_OK);
    EXPECT_NE(of.uniq, old_uniq);
    EXPECT_EQ(of.uniq, (vln_file_uniq_t) inode(dir_.path("a")));
    EXPECT_EQ(of.size, 9);
    vln_fd_t new_fd = of.fd;
    EXPECT_NE(new_fd, old_fd);
    EXPECT_EQ(c->current, 1u);

    /* the old handle lives as long as its readers */
    EXPECT_TRUE(is_open(old_fd));
    release(old_reader);
    // Walks a copy, since release() erases from pools_. The lookup made within valid shares the
    // old handle too, so its pool must go before that handle can close.
    for (vln_pool_t *p : std::vector<vln_pool_t *>(pools_)) {
        if (p != reader) {
            release(p);
        }
    }
    EXPECT_FALSE(is_open(old_fd));
    EXPECT_TRUE(is_open(new_fd));

    /* a caller expecting another identity gets the file looked at again */
    of = info(60);
    // The clock hasn't moved and valid is 60, so the differing uniq is what forces the new look.
    // The file on disk still matches the entry, so its handle is kept.
    of.uniq = old_uniq;
    ASSERT_EQ(open(c, "a", &of, request()), VLN_OK);
    EXPECT_EQ(of.fd, new_fd);
    // One retest came from the expired valid time and one from the uniq mismatch; the lookup
    // within valid added none.
    EXPECT_EQ(log_.count("retest open file:", "/a,"), 2u) << log_.text();
}


TEST_F(OpenFileCache, RemovedWhileCached)
{
    vln_open_file_cache_t *c = cache(10, 60);

    vln_open_file_info_t of = info(5);
    vln_pool_t *p = request();
    ASSERT_EQ(open(c, "b", &of, p), VLN_OK);
    vln_fd_t fd = of.fd;
    release(p);
    ASSERT_TRUE(is_open(fd));

    unlink(dir_.path("b").c_str());
    vln_cached_time->sec += 10;

    of = info(5);
    EXPECT_EQ(open(c, "b", &of, request()), VLN_ERROR);
    EXPECT_EQ(of.err, (vln_err_t) win32::ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(of.failed, "GetFileAttributesEx()");
    // With errors off the failure isn't cached, so the entry is dropped, and as no request holds
    // it the handle closes at once.
    EXPECT_EQ(c->current, 0u);
    EXPECT_FALSE(is_open(fd));
}


TEST_F(OpenFileCache, RotatedLogIsMadeAgain)
{
    vln_open_file_cache_t *c = cache(10, 60);

    vln_open_file_info_t of = info(1);
    of.log = 1;
    vln_pool_t *p = request();
    ASSERT_EQ(open(c, "access.log", &of, p), VLN_OK);
    vln_fd_t fd = of.fd;
    release(p);

    /* rotation moves the file away; the next line must not be lost */
    ASSERT_EQ(rename(dir_.path("access.log").c_str(),
                     dir_.path("access.log.1").c_str()), 0);
    vln_cached_time->sec += 2;

    of = info(1);
    of.log = 1;
    p = request();
    ASSERT_EQ(open(c, "access.log", &of, p), VLN_OK) << log_.text();
    EXPECT_TRUE(is_open(of.fd));
    EXPECT_EQ(of.uniq, (vln_file_uniq_t) inode(dir_.path("access.log")));
    // Guards the comparison above, which would mean nothing if both sides were 0.
    EXPECT_NE(inode(dir_.path("access.log")), 0u);
    // The new file may have been given the number of the old handle. An open fd is therefore a
    // leak only when it differs from of.fd.
    EXPECT_FALSE(is_open(fd) && fd != of.fd);
    EXPECT_EQ(c->current, 1u);
}


TEST_F(OpenFileCache, Errors)
{
    vln_open_file_cache_t *c = cache(10, 60);

    /* errors off: looked for on every lookup, never cached */
    for (int i = 0; i < 2; i++) {
        vln_open_file_info_t of = info(60);
        EXPECT_EQ(open(c, "late", &of, request()), VLN_ERROR);
        EXPECT_EQ(of.err, (vln_err_t) win32::ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(c->current, 0u);
    }

    /* errors on: cached for valid seconds */
    vln_open_file_info_t of = info(5);
    of.errors = 1;
    EXPECT_EQ(open(c, "late", &of, request()), VLN_ERROR);
    EXPECT_EQ(c->current, 1u);

    put(dir_.path("late"), "now here");

    of = info(5);
    of.errors = 1;
    // The file exists by now, but the cached error answers until its 5 seconds have passed, along
    // with the name of the call that first failed.
    EXPECT_EQ(open(c, "late", &of, request()), VLN_ERROR);
    EXPECT_EQ(of.err, (vln_err_t) win32::ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(of.failed, "CreateFile()");

    vln_cached_time->sec += 10;
    of = info(5);
    of.errors = 1;
    ASSERT_EQ(open(c, "late", &of, request()), VLN_OK);
    EXPECT_EQ(of.size, 8);
    EXPECT_TRUE(is_open(of.fd));
    // The entry that held the error now holds the file, so the count stays at 1.
    EXPECT_EQ(c->current, 1u);

    /* and gone again: the error is cached in the same entry */
    unlink(dir_.path("late").c_str());
    vln_cached_time->sec += 10;
    of = info(5);
    of.errors = 1;
    EXPECT_EQ(open(c, "late", &of, request()), VLN_ERROR);
    EXPECT_EQ(c->current, 1u);
}


TEST_F(OpenFileCache, MaxDropsTheOldest)
{
    vln_open_file_cache_t *c = cache(1, 60);

    vln_open_file_info_t of = info();
    vln_pool_t *p = request();
    ASSERT_EQ(open(c, "a", &of, p), VLN_OK);
    vln_fd_t fd_a = of.fd;
    release(p);
    ASSERT_TRUE(is_open(fd_a));

    of = info();
    ASSERT_EQ(open(c, "b", &of, request()), VLN_OK);
    // The limit is 1 and a is idle, so adding b pushes a out and closes its handle.
    EXPECT_EQ(c->current, 1u);
    EXPECT_EQ(newest(c), "b");
    EXPECT_FALSE(is_open(fd_a));
    EXPECT_EQ(log_.count("expire cached open file:", "/a"), 1u);

    /* an entry still held leaves the cache but keeps its handle */
    vln_fd_t fd_b = of.fd;
    of = info();
    ASSERT_EQ(open(c, "c", &of, request()), VLN_OK);
    EXPECT_EQ(newest(c), "c");
    // The limit counts entries, not open handles: b and c are both open here while the cache holds
    // one entry.
    EXPECT_TRUE(is_open(fd_b));
    while (!pools_.empty()) {
        release(pools_.back());
    }
    EXPECT_FALSE(is_open(fd_b));
    EXPECT_EQ(c->current, 1u);
}


TEST_F(OpenFileCache, IdleEntriesExpireTwoAtATime)
{
    vln_open_file_cache_t *c = cache(10, 10);

    for (const char *n : { "a", "b", "c" }) {
        vln_open_file_info_t of = info();
        vln_pool_t *p = request();
        ASSERT_EQ(open(c, n, &of, p), VLN_OK);
        release(p);
    }
    EXPECT_EQ(c->current, 3u);

    vln_cached_time->sec += 20;

    /* the lookup of d itself drops nothing; giving d back drops the two
     * oldest idle entries */
    vln_open_file_info_t of = info();
    vln_pool_t *p = request();
    ASSERT_EQ(open(c, "d", &of, p), VLN_OK);
    EXPECT_EQ(c->current, 4u);
    release(p);
    // Four entries less two leaves c and d. c has been idle for 20 seconds against a limit of 10,
    // just like a and b, but one pass removes no more than two.
    EXPECT_EQ(c->current, 2u);
    EXPECT_EQ(log_.count("expire cached open file:", "/a"), 1u);
    EXPECT_EQ(log_.count("expire cached open file:", "/b"), 1u);
    EXPECT_EQ(log_.count("expire cached open file:", "/c"), 0u);
}


TEST_F(OpenFileCache, Directories)
{
    vln_open_file_cache_t *c = cache(10, 60);

    for (int i = 0; i < 2; i++) {
        vln_open_file_info_t of = info(5);
        of.test_dir = 1;
        vln_pool_t *p = request();
        ASSERT_EQ(open(c, dir_.path(), &of, p), VLN_OK);
        EXPECT_TRUE(of.is_dir);
        EXPECT_EQ(of.fd, VLN_INVALID_FILE);
        /* nothing to give back */
        for (vln_pool_cleanup_t *cl = p->cleanup; cl; cl = cl->next) {
            // A cleanup slot may exist, but with a null handler destroying the pool runs nothing
            // for it.
            EXPECT_EQ(cl->handler, nullptr);
        }
    }
    EXPECT_EQ(c->current, 1u);

    /* a directory replaced by a file is seen once valid has passed */
    ASSERT_EQ(mkdir(dir_.path("sub").c_str(), 0700), 0);
    vln_open_file_info_t of = info(5);
    // test_dir is off here, so the directory is discovered while opening it as a file.
    ASSERT_EQ(open(c, "sub", &of, request()), VLN_OK);
    EXPECT_TRUE(of.is_dir);
    ASSERT_EQ(rmdir(dir_.path("sub").c_str()), 0);
    put(dir_.path("sub"), "file");
    vln_cached_time->sec += 10;
    of = info(5);
    ASSERT_EQ(open(c, "sub", &of, request()), VLN_OK);
    EXPECT_FALSE(of.is_dir);
    EXPECT_TRUE(is_open(of.fd));
    EXPECT_EQ(of.size, 4);
}


TEST_F(OpenFileCache, ManyMissingNamesStayWithinMax)
{
    vln_open_file_cache_t *c = cache(100, 60);
    // Keeps the debug lines of 10000 lookups out of the captured log.
    log_.get()->log_level = VLN_LOG_INFO;

    for (int i = 0; i < 10000; i++) {
        vln_open_file_info_t of = info();
        of.errors = 1;
        vln_pool_t *p = request();
        ASSERT_EQ(open(c, "missing-" + std::to_string(i), &of, p), VLN_ERROR);
        release(p);
        // Each name is new and its error is cached, so from the 101st lookup on an older entry has
        // to make room.
        ASSERT_LE(c->current, 100u) << i;
        // Drops the names of finished lookups now and then, so the list doesn't grow to 10000
        // strings.
        if (i % 1000 == 0) {
            names_.clear();
        }
    }

    // Ends the cache while it still holds cached errors; that must raise no alert.
    vln_destroy_pool(conf_pool_);
    conf_pool_ = nullptr;
    EXPECT_EQ(log_.count("[alert]"), 0u) << log_.text();
}


TEST_F(OpenFileCache, EndOfTheCacheClosesEverything)
{
    vln_open_file_cache_t *c = cache(10, 60);
    std::vector<vln_fd_t> fds;

    for (const char *n : { "a", "b" }) {
        vln_open_file_info_t of = info();
        vln_pool_t *p = request();
        ASSERT_EQ(open(c, n, &of, p), VLN_OK);
        fds.push_back(of.fd);
        release(p);
    }
    vln_open_file_info_t of = info();
    of.errors = 1;
    EXPECT_EQ(open(c, "missing", &of, request()), VLN_ERROR);
    EXPECT_EQ(c->current, 3u);

    // No request holds a or b any more, so their handles were open for the cache alone, and ending
    // it must close them.
    vln_destroy_pool(conf_pool_);
    conf_pool_ = nullptr;

    for (vln_fd_t fd : fds) {
        EXPECT_FALSE(is_open(fd));
    }
    // Two files and one cached error: an entry without a handle is deleted and logged as well.
    EXPECT_EQ(log_.count("delete cached open file:"), 3u);
    EXPECT_EQ(log_.count("[alert]"), 0u) << log_.text();
}

}  // namespace
