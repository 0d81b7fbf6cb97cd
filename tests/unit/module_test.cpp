/*
 * Modules: the built-in list and its numbering, context indexes across a
 * reload, modules added at configuration time, the init_module hooks and
 * the checks of load_module that come before any library is opened.
 */
#include "vln_core.h"
#include "vln_core_module.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

/* The fixed order: name (between "vln_" and "_module") and type. */
const char  *builtin[][2] = {
    { "core", "CORE" }, { "errlog", "CORE" }, { "conf", "CONF" },
    { "openssl", "CORE" }, { "openssl_cache", "CORE" }, { "regex", "CORE" },
    { "events", "CORE" }, { "event_core", "EVNT" }, { "iocp", "EVNT" },
    { "select", "EVNT" }, { "poll", "EVNT" }, { "http", "CORE" },
    { "http_core", "HTTP" }, { "http_log", "HTTP" },
    { "http_upstream", "HTTP" }, { "http_v2", "HTTP" },
    { "http_static", "HTTP" }, { "http_gzip_static", "HTTP" },
    { "http_dav", "HTTP" }, { "http_autoindex", "HTTP" },
    { "http_index", "HTTP" }, { "http_random_index", "HTTP" },
    { "http_mirror", "HTTP" }, { "http_try_files", "HTTP" },
    { "http_auth_request", "HTTP" }, { "http_auth_basic", "HTTP" },
    { "http_access", "HTTP" }, { "http_limit_conn", "HTTP" },
    { "http_limit_req", "HTTP" }, { "http_realip", "HTTP" },
    { "http_geo", "HTTP" }, { "http_map", "HTTP" },
    { "http_split_clients", "HTTP" }, { "http_referer", "HTTP" },
    { "http_rewrite", "HTTP" }, { "http_ssl", "HTTP" },
    { "http_proxy", "HTTP" }, { "http_fastcgi", "HTTP" },
    { "http_uwsgi", "HTTP" }, { "http_scgi", "HTTP" },
    { "http_grpc", "HTTP" }, { "http_proxy_v2", "HTTP" },
    { "http_tunnel", "HTTP" }, { "http_memcached", "HTTP" },
    { "http_empty_gif", "HTTP" }, { "http_browser", "HTTP" },
    { "http_secure_link", "HTTP" }, { "http_flv", "HTTP" },
    { "http_mp4", "HTTP" }, { "http_upstream_hash", "HTTP" },
    { "http_upstream_ip_hash", "HTTP" },
    { "http_upstream_least_conn", "HTTP" },
    { "http_upstream_least_time", "HTTP" },
    { "http_upstream_random", "HTTP" },
    { "http_upstream_keepalive", "HTTP" },
    { "http_upstream_zone", "HTTP" }, { "http_upstream_sticky", "HTTP" },
    { "http_stub_status", "HTTP" }, { "http_write_filter", "HTTP" },
    { "http_header_filter", "HTTP" }, { "http_chunked_filter", "HTTP" },
    { "http_v2_filter", "HTTP" }, { "http_range_header_filter", "HTTP" },
    { "http_gzip_filter", "HTTP" }, { "http_postpone_filter", "HTTP" },
    { "http_ssi_filter", "HTTP" }, { "http_charset_filter", "HTTP" },
    { "http_sub_filter", "HTTP" }, { "http_addition_filter", "HTTP" },
    { "http_gunzip_filter", "HTTP" }, { "http_userid_filter", "HTTP" },
    { "http_headers_filter", "HTTP" }, { "http_copy_filter", "HTTP" },
    { "http_range_body_filter", "HTTP" },
    { "http_not_modified_filter", "HTTP" },
    { "http_slice_filter", "HTTP" }, { "mail", "CORE" },
    { "mail_core", "MAIL" }, { "mail_ssl", "MAIL" }, { "mail_pop3", "MAIL" },
    { "mail_imap", "MAIL" }, { "mail_smtp", "MAIL" },
    { "mail_auth_http", "MAIL" }, { "mail_proxy", "MAIL" },
    { "mail_realip", "MAIL" }, { "stream", "CORE" },
    { "stream_core", "STRM" }, { "stream_log", "STRM" },
    { "stream_proxy", "STRM" }, { "stream_upstream", "STRM" },
    { "stream_write_filter", "STRM" }, { "stream_ssl", "STRM" },
    { "stream_realip", "STRM" }, { "stream_limit_conn", "STRM" },
    { "stream_access", "STRM" }, { "stream_geo", "STRM" },
    { "stream_map", "STRM" }, { "stream_split_clients", "STRM" },
    { "stream_return", "STRM" }, { "stream_pass", "STRM" },
    { "stream_set", "STRM" }, { "stream_upstream_hash", "STRM" },
    { "stream_upstream_least_conn", "STRM" },
    { "stream_upstream_least_time", "STRM" },
    { "stream_upstream_random", "STRM" },
    { "stream_upstream_zone", "STRM" }, { "stream_ssl_preread", "STRM" },
#if VLN_TEST_HANDLER
    /* the test build's own protocol and HTTP module come after every
     * real module */
    { "test_handler", "CORE" }, { "http_test", "HTTP" },
    { "http_test_upstream", "HTTP" }, { "stream_test", "STRM" },
#endif
};

// Counted from the table, so it follows the entries that VLN_TEST_HANDLER adds. A change to the
// built-in list needs the same change, at the same place, in the table.
const size_t  nbuiltin = sizeof(builtin) / sizeof(builtin[0]);

/* A type of its own, so that no built-in module takes part. */
const vln_uint_t  TEST_TYPE = 0x54534554;     /* "TEST" */

// The log writer and the module hooks are plain functions with no access to the fixture, so they
// record what happens in globals, which SetUp() clears before each test.
std::string  g_log;
std::string  g_calls;

// Cuts a log line down to its level and message, so that tests can compare whole lines: "...
// [emerg] 12#34: text" is stored as "[emerg] text". A line that does not match the pattern is
// added unchanged.
void
capture(vln_log_t *, vln_uint_t, u_char *buf, size_t len)
{
    static const std::regex  head("^[^\\[]*\\[([a-z]+)\\] [0-9]+#[0-9]+: ");

    g_log += std::regex_replace(std::string((const char *) buf, len), head,
                                "[$1] ");
}

// Makes a module with an acceptable version and signature and no hooks, so a test changes just the
// field it is about. The name is kept as a pointer and must outlive the module.
vln_module_t
test_module(const char *name, vln_uint_t type = TEST_TYPE)
{
    vln_module_t  m = { VLN_MODULE_V1, NULL, NULL, type,
                        NULL, NULL, NULL, NULL, NULL, NULL, NULL,
                        VLN_MODULE_V1_PADDING };

    m.name = name;
    return m;
}


// Gives each test its own log, pool and freshly numbered built-in modules. Cycles and
// configurations made here live in the pool and are freed with it, while the test modules are
// locals of the test that the cycles merely point to.
class Modules : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log.clear();
        g_calls.clear();

        // The switch belongs to the whole process, so its value is saved here and restored in
        // TearDown().
        saved_use_stderr_ = vln_use_stderr;
        vln_use_stderr = 0;

        log_ = {};
        log_.log_level = VLN_LOG_DEBUG;
        log_.writer = capture;

        // Must come before any call to cycle(): it numbers the built-in modules and sets
        // vln_max_module, from which cycle() sizes its arrays.
        ASSERT_EQ(vln_preinit_modules(), VLN_OK);

        pool_ = vln_create_pool(16384, &log_);
        ASSERT_NE(pool_, nullptr);
    }

    void TearDown() override
    {
        vln_destroy_pool(pool_);
        vln_use_stderr = saved_use_stderr_;
    }

    /* A cycle holding only the given modules (no built-in ones). */
    vln_cycle_t *cycle(std::vector<vln_module_t *> modules,
        vln_cycle_t *old = NULL)
    {
        vln_cycle_t  *c;

        c = (vln_cycle_t *) vln_pcalloc(pool_, sizeof(vln_cycle_t));
        c->pool = pool_;
        c->log = &log_;
        c->old_cycle = old;
        // Zeroed memory with one slot more than the largest number of modules, so the list ends in
        // a null pointer even when full. Code that walks the list, names() for one, stops at that
        // null.
        c->modules = (vln_module_t **) vln_pcalloc(pool_,
                                  (vln_max_module + 1) * sizeof(void *));
        // Indexed by a module's index and not by its place in the list, hence a slot for each
        // possible index.
        c->conf_ctx = (void ****) vln_pcalloc(pool_,
                                              vln_max_module * sizeof(void *));

        // Modules are stored in the given order and their index fields are left alone. A test that
        // needs them numbered sets them by hand.
        for (auto *m : modules) {
            c->modules[c->modules_n++] = m;
        }

        return c;
    }

    // Returned by value with the remaining fields zero. That includes args, which the load_module
    // tests fill in themselves.
    vln_conf_t conf(vln_cycle_t *c)
    {
        vln_conf_t  cf = {};

        cf.cycle = c;
        cf.pool = pool_;
        cf.log = &log_;
        cf.module_type = VLN_CORE_MODULE;
        cf.cmd_type = VLN_MAIN_CONF;

        return cf;
    }

    std::vector<std::string> names(vln_cycle_t *c)
    {
        std::vector<std::string>  v;

        // Walks to the null entry instead of counting to modules_n, so a list whose end was not
        // kept in order would show in the result.
        for (vln_uint_t i = 0; c->modules[i]; i++) {
            v.push_back(c->modules[i]->name);
        }

        return v;
    }

    vln_log_t      log_;
    vln_pool_t    *pool_;
    vln_uint_t     saved_use_stderr_;
};


TEST_F(Modules, BuiltInOrderNamesAndTypes)
{
    // An ASSERT, because the loop below uses nbuiltin to index the module and name arrays and
    // would run past their ends if the counts differed.
    ASSERT_EQ(vln_modules_n, nbuiltin);
    EXPECT_EQ(vln_max_module, nbuiltin + 128);
    EXPECT_EQ(vln_modules[nbuiltin], nullptr);
    EXPECT_EQ(vln_module_names[nbuiltin], nullptr);

    for (size_t i = 0; i < nbuiltin; i++) {
        std::string name = std::string("vln_") + builtin[i][0] + "_module";

        SCOPED_TRACE(name);

        EXPECT_EQ(vln_modules[i]->index, i);
        EXPECT_EQ(std::string(vln_modules[i]->name), name);
        EXPECT_EQ(std::string(vln_module_names[i]), name);
        EXPECT_EQ(vln_modules[i]->version, (vln_uint_t) 1031002);
        EXPECT_STREQ(vln_modules[i]->signature,
                     "8,4,8,0100000111010000000100111111101110");

        /* four letters from the lowest byte up */
        vln_uint_t type = vln_modules[i]->type;
        // Reads the number's bytes in memory order, which gives the letters in reading order on a
        // little-endian machine. TEST_TYPE shows the scheme: 0x54534554 is stored as 54 45 53 54,
        // "TEST".
        EXPECT_EQ(std::string((const char *) &type, 4), builtin[i][1]);
        // The type field is wider than four letters, so the upper half is checked on its own.
        EXPECT_EQ(type >> 32, 0u);
    }
}


TEST_F(Modules, CoreModulesNameTheirContext)
{
    for (size_t i = 0; i < nbuiltin; i++) {
        vln_module_t *m = vln_modules[i];

        // A core module may have no context, and there is no name to compare then. The check after
        // the loop makes sure that the core module itself was not passed over this way.
        if (m->type != VLN_CORE_MODULE || m->ctx == NULL) {
            continue;
        }

        SCOPED_TRACE(m->name);

        vln_core_module_t *ctx = (vln_core_module_t *) m->ctx;
        // The context's name is the short one, without "vln_" and "_module": the module
        // vln_events_module has a context named "events".
        EXPECT_EQ(std::string((char *) ctx->name.data, ctx->name.len),
                  builtin[i][0]);
    }

    EXPECT_NE(vln_core_module.ctx, nullptr);
}


TEST_F(Modules, CycleGetsEveryBuiltInModule)
{
    vln_cycle_t  *c = cycle({});

    // Drops the array made by the fixture, so that what is checked below was allocated and filled
    // by vln_cycle_modules().
    c->modules = NULL;
    ASSERT_EQ(vln_cycle_modules(c), VLN_OK);

    EXPECT_EQ(c->modules_n, nbuiltin);

    for (size_t i = 0; i < nbuiltin; i++) {
        EXPECT_EQ(c->modules[i], vln_modules[i]);
    }

    /* room for the loaded ones, all null */
    for (size_t i = nbuiltin; i <= vln_max_module; i++) {
        EXPECT_EQ(c->modules[i], nullptr);
    }
}


TEST_F(Modules, ContextIndexesLastAcrossAReload)
{
    vln_module_t  a = test_module("a"), b = test_module("b"),
                  c = test_module("c"), d = test_module("d"),
                  other = test_module("other", VLN_MAIL_MODULE);

    // The mail module stands between a and b to show that places in the list do not matter: b gets
    // 1, not 2, and the module of the other type keeps its unset index.
    vln_cycle_t *first = cycle({ &a, &other, &b, &c });

    EXPECT_EQ(vln_count_modules(first, TEST_TYPE), 3);
    EXPECT_EQ(first->modules_used, 1u);
    EXPECT_EQ(a.ctx_index, 0u);
    EXPECT_EQ(b.ctx_index, 1u);
    EXPECT_EQ(c.ctx_index, 2u);
    EXPECT_EQ(other.ctx_index, VLN_MODULE_UNSET_INDEX);

    /* b is gone and d is new: d may not take b's slot while the previous
     * cycle's records are still in use */
    vln_cycle_t *second = cycle({ &a, &c, &d }, first);

    // The result is the highest index plus one, the size an array of contexts needs, and not the
    // number of modules. Here a and c keep 0 and 2, 1 is still b's in the old cycle, d gets 3, and
    // so three modules give 4.
    EXPECT_EQ(vln_count_modules(second, TEST_TYPE), 4);
    EXPECT_EQ(a.ctx_index, 0u);
    EXPECT_EQ(c.ctx_index, 2u);
    EXPECT_EQ(d.ctx_index, 3u);

    /* without the previous cycle the lowest free index is taken */
    vln_module_t e = test_module("e");
    vln_cycle_t *third = cycle({ &a, &e, &c });

    // e comes before c in the list, yet c's index 2 from the earlier counts is respected. With no
    // old cycle to hold it, 1 is free, and the highest index 2 makes the result 3.
    EXPECT_EQ(vln_count_modules(third, TEST_TYPE), 3);
    EXPECT_EQ(e.ctx_index, 1u);
}


TEST_F(Modules, CountingATypeWithoutModules)
{
    vln_cycle_t  *c = cycle({});

    // With no module of the type the highest index is taken as 0, so the result is 1 and an array
    // of that size is not empty.
    EXPECT_EQ(vln_count_modules(c, TEST_TYPE), 1);
    // Counting marks the cycle's list as in use even when nothing matched. It is the same field
    // that makes load_module too late in a test below.
    EXPECT_EQ(c->modules_used, 1u);
}


// Leaves a trace in g_calls, so that a test can tell that the hook ran and how often, and returns
// a record from the cycle's pool.
void *
create_conf(vln_cycle_t *cycle)
{
    g_calls += "create;";
    return vln_pcalloc(cycle->pool, 16);
}

void *
create_conf_fails(vln_cycle_t *)
{
    return NULL;
}

// Two core contexts that differ in whether creating the configuration succeeds. Neither has the
// second hook.
vln_core_module_t  good_ctx = { vln_string("good"), create_conf, NULL };
vln_core_module_t  bad_ctx = { vln_string("bad"), create_conf_fails, NULL };


TEST_F(Modules, AddedModuleGetsTheLowestFreeIndex)
{
    vln_module_t  a = test_module("a"), b = test_module("b"),
                  n = test_module("n");
    vln_str_t     file = vln_string("/lib/x.so");

    // cycle() does not number modules, so the indexes are set here with a gap at 1, which the
    // module of the old cycle then fills.
    a.index = 0;
    b.index = 2;

    vln_module_t  gone = test_module("gone");
    gone.index = 1;

    vln_cycle_t *old = cycle({ &gone });
    vln_cycle_t *c = cycle({ &a, &b }, old);
    vln_conf_t   cf = conf(c);

    ASSERT_EQ(vln_add_module(&cf, &file, &n, NULL), VLN_OK);

    /* 0 and 2 are held here, 1 by the previous cycle */
    EXPECT_EQ(n.index, 3u);
    EXPECT_EQ(c->modules_n, 3u);
    EXPECT_EQ(names(c), (std::vector<std::string>{ "a", "b", "n" }));

    /* a module that keeps its index from an earlier load */
    vln_module_t kept = test_module("kept");
    // 7 is neither the lowest free index nor next to one in use, so it can survive only if a set
    // index is left as it is.
    kept.index = 7;
    ASSERT_EQ(vln_add_module(&cf, &file, &kept, NULL), VLN_OK);
    EXPECT_EQ(kept.index, 7u);
}


TEST_F(Modules, AddedCoreModuleGetsItsConfiguration)
{
    vln_module_t  good = test_module("good", VLN_CORE_MODULE),
                  bad = test_module("bad", VLN_CORE_MODULE);
    vln_str_t     file = vln_string("/lib/x.so");

    good.ctx = &good_ctx;
    bad.ctx = &bad_ctx;

    vln_cycle_t *c = cycle({});
    vln_conf_t   cf = conf(c);

    ASSERT_EQ(vln_add_module(&cf, &file, &good, NULL), VLN_OK);
    // The configuration is created while the module is being added, and its record is stored under
    // the index the module has just received.
    EXPECT_EQ(g_calls, "create;");
    EXPECT_NE(c->conf_ctx[good.index], nullptr);

    EXPECT_EQ(vln_add_module(&cf, &file, &bad, NULL), VLN_ERROR);
    // The failed module has its index by now, which this lookup depends on, but its slot stays
    // null.
    EXPECT_EQ(c->conf_ctx[bad.index], nullptr);
}


// A filled order list ends in NULL, as vln_add_module() expects it. An empty one stands for no
// list at all and is passed as a null pointer.
struct order_case_t {
    std::vector<const char *>  order;
    std::vector<std::string>   expect;
};

TEST_F(Modules, OrderListPlacesTheModule)
{
    const std::vector<order_case_t>  cases = {
        /* no list: at the end */
        { {}, { "a", "b", "c", "n" } },
        /* not in the list: at the end */
        { { "x", "b", NULL }, { "a", "b", "c", "n" } },
        /* before the first present module listed after it */
        { { "n", "c", NULL }, { "a", "b", "n", "c" } },
        { { "n", "c", "a", NULL }, { "n", "a", "b", "c" } },
        { { "n", "b", "x", "c", NULL }, { "a", "n", "b", "c" } },
        /* names listed before it do not count */
        { { "a", "n", NULL }, { "a", "b", "c", "n" } },
    };

    for (auto &oc : cases) {
        // New modules for each case, since adding n gives it an index that the next case would
        // otherwise inherit.
        vln_module_t  a = test_module("a"), b = test_module("b"),
                      c = test_module("c"), n = test_module("n");
        vln_str_t     file = vln_string("/lib/x.so");

        // With 0 to 2 taken, n's index is the same in all cases. The order list changes its place
        // in the list and not its number.
        a.index = 0;
        b.index = 1;
        c.index = 2;

        vln_cycle_t *cy = cycle({ &a, &b, &c });
        vln_conf_t   cf = conf(cy);
        std::vector<char *> order;

        for (auto *s : oc.order) {
            order.push_back((char *) s);
        }

        // For the list n, c, a both c and a count as listed after n. The one that comes first in
        // the cycle decides, so n goes before a. In n, b, x, c the name x matches nothing and is
        // passed over.
        ASSERT_EQ(vln_add_module(&cf, &file, &n,
                                 order.empty() ? NULL : order.data()),
                  VLN_OK);
        EXPECT_EQ(names(cy), oc.expect);
        // Putting a module in the middle moves the later ones up by one, and the null at the end
        // has to move with them.
        EXPECT_EQ(cy->modules[4], nullptr);
    }
}


TEST_F(Modules, AddedModuleIsChecked)
{
    vln_module_t  a = test_module("a");
    vln_str_t     file = vln_string("/lib/x.so");

    vln_cycle_t *c = cycle({ &a });
    vln_conf_t   cf = conf(c);

    vln_module_t old_version = test_module("v");
    old_version.version = 1031001;
    EXPECT_EQ(vln_add_module(&cf, &file, &old_version, NULL), VLN_ERROR);

    vln_module_t other_abi = test_module("s");
    // The part with the sizes is right and the flags after it differ, so the check has to cover
    // the whole signature.
    other_abi.signature = "8,4,8,0000000000000000000000000000000000";
    EXPECT_EQ(vln_add_module(&cf, &file, &other_abi, NULL), VLN_ERROR);

    vln_module_t no_abi = test_module("s");
    // A module without a signature must be refused with the same message and not be read through a
    // null pointer.
    no_abi.signature = NULL;
    EXPECT_EQ(vln_add_module(&cf, &file, &no_abi, NULL), VLN_ERROR);

    // A separate record with the same name: modules are told apart by name, not by address.
    vln_module_t twin = test_module("a");
    EXPECT_EQ(vln_add_module(&cf, &file, &twin, NULL), VLN_ERROR);

    // One line for each refusal, in the order of the calls. The first three name the library file,
    // the last one the module.
    EXPECT_EQ(g_log,
              "[emerg] module \"/lib/x.so\" version 1031001 instead of "
              "1031002\n"
              "[emerg] module \"/lib/x.so\" is not binary compatible\n"
              "[emerg] module \"/lib/x.so\" is not binary compatible\n"
              "[emerg] module \"a\" is already loaded\n");
    // A refused module must leave no entry behind, so a alone remains.
    EXPECT_EQ(c->modules_n, 1u);
}


TEST_F(Modules, AtMost128AreAdded)
{
    // Sized in advance because the cycle keeps pointers to the elements, and a growing vector
    // would move them.
    std::vector<vln_module_t>  mods(VLN_MAX_DYNAMIC_MODULES + 1);
    std::vector<std::string>   mod_names;
    vln_str_t                  file = vln_string("/lib/x.so");

    vln_cycle_t *c = cycle({});
    c->modules_n = 0;
    ASSERT_EQ(vln_cycle_modules(c), VLN_OK);
    vln_conf_t cf = conf(c);

    // All the names are made before the first c_str() is taken. A later push_back() could move the
    // strings and leave earlier modules with dangling names.
    for (size_t i = 0; i < mods.size(); i++) {
        mod_names.push_back("m" + std::to_string(i));
    }

    for (size_t i = 0; i < VLN_MAX_DYNAMIC_MODULES; i++) {
        mods[i] = test_module(mod_names[i].c_str());
        ASSERT_EQ(vln_add_module(&cf, &file, &mods[i], NULL), VLN_OK) << i;
    }

    EXPECT_EQ(c->modules_n, vln_max_module);
    // The list is now full, and the slot that was allocated beyond the limit still ends it.
    EXPECT_EQ(c->modules[vln_max_module], nullptr);

    mods.back() = test_module(mod_names.back().c_str());
    EXPECT_EQ(vln_add_module(&cf, &file, &mods.back(), NULL), VLN_ERROR);
    EXPECT_EQ(g_log, "[emerg] too many modules loaded\n");
}


vln_int_t
hook_one(vln_cycle_t *)
{
    g_calls += "one;";
    return VLN_OK;
}

vln_int_t
hook_two(vln_cycle_t *)
{
    g_calls += "two;";
    return VLN_OK;
}

// Records its call before failing, so that a test can see the failing hook ran and that nothing
// ran after it.
vln_int_t
hook_fails(vln_cycle_t *)
{
    g_calls += "fails;";
    return VLN_ERROR;
}

TEST_F(Modules, InitModuleHooksRunInOrder)
{
    vln_module_t  a = test_module("a"), none = test_module("none"),
                  b = test_module("b"), f = test_module("f"),
                  after = test_module("after");

    a.init_module = hook_one;
    b.init_module = hook_two;
    f.init_module = hook_fails;
    after.init_module = hook_one;

    // The module in the middle has no hook and is skipped without ending the run.
    EXPECT_EQ(vln_init_modules(cycle({ &a, &none, &b })), VLN_OK);
    EXPECT_EQ(g_calls, "one;two;");

    g_calls.clear();
    // The first failure stops the loop and becomes the result, so the hook of the last module
    // leaves no "one;" in the record.
    EXPECT_EQ(vln_init_modules(cycle({ &b, &f, &after })), VLN_ERROR);
    EXPECT_EQ(g_calls, "two;fails;");
}


TEST_F(Modules, LoadModuleTooLate)
{
    vln_cycle_t  *c = cycle({});
    vln_conf_t    cf = conf(c);
    vln_str_t     args[2] = { vln_string("load_module"),
                              vln_string("/lib/x.so") };
    // An array laid over the local args: two elements in use, two allocated. It stands for a
    // parsed directive, the name first and its parameter second.
    vln_array_t   a = { args, 2, sizeof(vln_str_t), 2, pool_ };

    cf.args = &a;
    c->modules_used = 1;

    char *rv = vln_load_module(&cf, NULL, NULL);
    ASSERT_NE(rv, nullptr);
    // These have to be ASSERTs: the next line reads rv as text, and neither null nor the error
    // constant points to any.
    ASSERT_NE(rv, VLN_CONF_ERROR);
    EXPECT_STREQ(rv, "is specified too late");
}


TEST_F(Modules, LoadModuleMissingLibrary)
{
    std::string   prefix = "/nonexistent-vln-dir/";
    vln_cycle_t  *c = cycle({});
    vln_conf_t    cf = conf(c);
    vln_str_t     args[2] = { vln_string("load_module"),
                              vln_string("modules/none.so") };
    vln_array_t   a = { args, 2, sizeof(vln_str_t), 2, pool_ };

    cf.args = &a;
    // Points into the local string, which lives until the test ends. The prefix brings its own
    // slash, so joining it with "modules/none.so" gives the full path expected below.
    c->prefix.len = prefix.size();
    c->prefix.data = (u_char *) prefix.data();

    // The message has been logged by then, so the result is the plain error constant, unlike the
    // text returned for a directive that comes too late.
    EXPECT_EQ(vln_load_module(&cf, NULL, NULL), VLN_CONF_ERROR);

    /* the name is taken from the prefix; the loader says why */
    EXPECT_TRUE(g_log.starts_with("[emerg] LoadLibrary() \""
                                  "/nonexistent-vln-dir/modules/none.so\" "
                                  "failed (")) << g_log;
    // The reason is the dynamic loader's own wording, so a fragment of it is looked for and not
    // the whole line.
    EXPECT_NE(g_log.find("cannot open shared object file"),
              std::string::npos) << g_log;
    EXPECT_TRUE(g_log.ends_with(")\n")) << g_log;
}

} // namespace
