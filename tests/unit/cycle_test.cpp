/*
 * Building cycles: declaring shared zones, mapping them or taking them
 * over from the previous cycle (and refusing what the mapping names
 * cannot express), giving back what a failed build mapped, the listening
 * sockets handed from one cycle to the next, the cycle's open files and
 * the pid file of a reload that renames it.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_core_module.h"
#include "vln_cycle_steps.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Drives the single steps of building a cycle against three hand-made cycles and checks the
// records, the mapped memory, the sockets, the files and the log after each. A typical test
// declares zones or adds records in the old and new cycles, runs a take-over or init step, then a
// commit or rollback step, and looks at what each cycle still owns. Log lines and init callbacks
// are gathered in lines_ and init_calls, which start empty for each test. The process-wide
// settings the steps read are saved in SetUp() and put back in TearDown(). Zone tests map real
// shared memory, so whatever a test leaves mapped is released before the pools that hold its
// records.
struct captured_line {
    vln_uint_t   level;
    std::string  text;
};

// wdata carries the fixture's vector. The level is stored beside the text so that count() can tell
// an emergency from a lesser message with the same words.
void
capture_writer(vln_log_t *log, vln_uint_t level, u_char *buf, size_t len)
{
    ((std::vector<captured_line> *) log->wdata)->push_back(
        { level, std::string((char *) buf, len) });
}


/* What the zones' init callbacks were called with. */
struct init_call {
    vln_shm_zone_t  *zone;
    void            *data;
};

// Globals, because the zone callback is a plain function and cannot reach the fixture.
std::vector<init_call>  init_calls;
// What record_init() returns; a test sets it to VLN_ERROR to make the build fail at the init step.
vln_int_t               init_result;

vln_int_t
record_init(vln_shm_zone_t *zone, void *data)
{
    init_calls.push_back({ zone, data });
    // A later cycle's init should receive this value as its data argument, so comparing that
    // argument with the old zone's address proves where it came from.
    zone->data = zone;      /* any owner data, told apart by address */
    return init_result;
}


// Only the addresses count: equal tags mean the same owner, and the int values are never read.
int  owner_a, owner_b;      /* zone owners' tags */


/* Two cycles as a reload sees them: old, already built, and the new one
 * being built; boot stands for the bootstrap cycle before old. */
class CycleTest : public ::testing::Test {
protected:
    // Saves the globals before changing any of them, then builds the cycles and a configuration
    // context that points at the new one.
    void SetUp() override
    {
        win32::SYSTEM_INFO  si;

        saved_granularity_ = vln_allocation_granularity;
        saved_use_stderr_ = vln_use_stderr;
        saved_test_ = vln_test_config;
        saved_process_ = vln_process;
        saved_pid_ = vln_pid;
        memcpy(saved_unique_, vln_unique, sizeof(saved_unique_));

        win32::GetSystemInfo(&si);
        vln_allocation_granularity = si.dwAllocationGranularity;
        vln_use_stderr = 0;
        vln_test_config = 0;
        vln_process = VLN_PROCESS_MASTER;
        vln_pid = getpid();

        /* zone names are unique per test run: the mappings are named
         * after them and this master id */
        snprintf(vln_unique, sizeof(vln_unique), "%d", (int) getpid());

        // Comes before make_cycle(), which sizes conf_ctx by vln_max_module.
        vln_preinit_modules();

        log_ = {};
        log_.log_level = VLN_LOG_DEBUG;
        log_.writer = capture_writer;
        log_.wdata = &lines_;

        init_calls.clear();
        init_result = VLN_OK;

        // boot_ gets no conf_ctx and no zones, so a build against it has nothing to take over, as
        // at a first start.
        make_cycle(&boot_, false);
        make_cycle(&old_, true);
        make_cycle(&new_, true);
        new_.old_cycle = &old_;

        conf_file_ = {};
        conf_file_.file.fd = 0;
        vln_str_set(&conf_file_.file.name, "/srv/velno.conf");
        // Name and line together give the "in /srv/velno.conf:7" ending that the declaration tests
        // expect in error messages.
        conf_file_.line = 7;
        cf_ = {};
        cf_.cycle = &new_;
        cf_.pool = new_.pool;
        cf_.log = &log_;
        cf_.conf_file = &conf_file_;
    }

    void TearDown() override
    {
        // The new cycle goes first because shared_with_old() compares handles with the old one's.
        // Freeing the old zones first would clear those handles, and a handed-over mapping would
        // then be released a second time.
        free_zones(&new_);
        free_zones(&old_);
        for (vln_shm_t *shm : extra_) {
            vln_shm_free(shm);
            delete shm;
        }

        // The zone lists live in these pools, so the pools can go only after both lists have been
        // walked.
        vln_destroy_pool(new_.pool);
        vln_destroy_pool(old_.pool);
        vln_destroy_pool(boot_.pool);

        memcpy(vln_unique, saved_unique_, sizeof(saved_unique_));
        vln_process = saved_process_;
        vln_pid = saved_pid_;
        vln_test_config = saved_test_;
        vln_use_stderr = saved_use_stderr_;
        vln_allocation_granularity = saved_granularity_;
    }

    // Prepares only the containers the tested steps use: zones, open files and listening sockets.
    // configured adds the per-module table that set_pid() writes to.
    void make_cycle(vln_cycle_t *cycle, bool configured)
    {
        vln_memzero(cycle, sizeof(vln_cycle_t));
        cycle->log = &log_;
        cycle->pool = vln_create_pool(16384, &log_);
        ASSERT_NE(cycle->pool, nullptr);
        // Room for a single zone in the first part makes cycles with several zones use more than
        // one part, so walking the list has to follow next.
        ASSERT_EQ(vln_list_init(&cycle->shared_memory, cycle->pool, 1,
                                sizeof(vln_shm_zone_t)), VLN_OK);
        ASSERT_EQ(vln_list_init(&cycle->open_files, cycle->pool, 2,
                                sizeof(vln_open_file_t)), VLN_OK);
        ASSERT_EQ(vln_array_init(&cycle->listening, cycle->pool, 2,
                                 sizeof(vln_listening_t)), VLN_OK);
        if (configured) {
            cycle->conf_ctx = (void ****) vln_pcalloc(cycle->pool,
                                              vln_max_module * sizeof(void *));
            ASSERT_NE(cycle->conf_ctx, nullptr);
        }
    }

    /* Unmaps what a test left mapped; a handed-over mapping once. */
    void free_zones(vln_cycle_t *cycle)
    {
        vln_list_part_t *part = &cycle->shared_memory.part;
        for (; part; part = part->next) {
            auto *zone = (vln_shm_zone_t *) part->elts;
            for (vln_uint_t i = 0; i < part->nelts; i++) {
                // A mapping in both cycles is left for the call on old_, which runs next and
                // releases it once.
                if (cycle == &new_ && shared_with_old(&zone[i])) {
                    continue;
                }
                // Zones that were declared but never mapped, or already given back, come here too,
                // with a null address and a zero handle.
                vln_shm_free(&zone[i].shm);
            }
        }
    }

    bool shared_with_old(vln_shm_zone_t *zone)
    {
        vln_list_part_t *part = &old_.shared_memory.part;
        for (; part; part = part->next) {
            auto *oz = (vln_shm_zone_t *) part->elts;
            for (vln_uint_t i = 0; i < part->nelts; i++) {
                // Zones without a mapping all have handle 0, so without this test two unmapped
                // zones would count as sharing one.
                if (oz[i].shm.handle != 0
                    && oz[i].shm.handle == zone->shm.handle)
                {
                    return true;
                }
            }
        }
        return false;
    }

    // The counter runs on across tests, so no two calls return the same name. A mapping still open
    // under a repeated name would be found again instead of created, and checks such as exists
    // being 0 would fail.
    std::string fresh_name(const std::string &what)
    {
        static int counter;
        return "cycletest_" + what + "_" + std::to_string(++counter);
    }

    /* Declares a zone in cycle as a directive would. */
    vln_shm_zone_t *declare(vln_cycle_t *cycle, const std::string &name,
                            size_t size, void *tag)
    {
        vln_str_t s;
        s.len = name.size();
        // The name is copied into the cycle's own pool so that it lives as long as the zone
        // record, not just as long as the caller's string. It has no terminating null; the length
        // alone bounds it.
        s.data = (u_char *) vln_pnalloc(cycle->pool, name.size());
        memcpy(s.data, name.data(), name.size());

        // The context is pointed at the wanted cycle for this one call and then back at new_, so a
        // declaration in old_ leaves no trace in cf_.
        cf_.cycle = cycle;
        cf_.pool = cycle->pool;
        vln_shm_zone_t *zone = vln_shared_memory_add(&cf_, &s, size, tag);
        cf_.cycle = &new_;
        cf_.pool = new_.pool;

        // A refused declaration returns null and is passed on as it is, for the tests that expect
        // a conflict.
        if (zone) {
            zone->init = record_init;
        }
        return zone;
    }

    /* The old cycle with its zones mapped, as its own build left it. */
    void build_old()
    {
        ASSERT_EQ(vln_cycle_init_zones(&old_, &boot_), VLN_OK);
        // Drops the calls made for the old zones, so that a test's later count covers the new
        // cycle alone.
        init_calls.clear();
    }

    size_t count(vln_uint_t level, const std::string &part)
    {
        size_t n = 0;
        for (const captured_line &l : lines_) {
            // The level must be equal, not just at least as severe. An empty part is found in
            // every line, so count(VLN_LOG_EMERG, "") is the number of all emergency messages.
            n += (l.level == level && l.text.find(part) != std::string::npos);
        }
        return n;
    }

    static std::string text(size_t n)
    {
        return std::to_string(n);
    }

    std::vector<captured_line>  lines_;
    // Mappings a test made outside any cycle; TearDown() unmaps and deletes them.
    std::vector<vln_shm_t *>    extra_;
    vln_log_t                   log_;
    vln_cycle_t                 boot_, old_, new_;
    vln_conf_file_t             conf_file_;
    vln_conf_t                  cf_;

private:
    vln_uint_t                  saved_granularity_;
    vln_uint_t                  saved_use_stderr_;
    vln_uint_t                  saved_test_;
    vln_uint_t                  saved_process_;
    vln_pid_t                   saved_pid_;
    char                        saved_unique_[VLN_UNIQUE_LEN];
};


/* -- declaring zones ------------------------------------------------------ */

TEST_F(CycleTest, ZoneDeclaredWithoutSizeTakesTheLaterSize)
{
    // Size 0 refers to a zone whose size another directive gives. The second call must return the
    // same record with 0 replaced by 10485760, not add a second zone.
    vln_shm_zone_t *a = declare(&new_, "keys", 0, &owner_a);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->shm.size, 0u);

    vln_shm_zone_t *b = declare(&new_, "keys", 10485760, &owner_a);
    EXPECT_EQ(b, a);
    EXPECT_EQ(a->shm.size, 10485760u);

    /* a later size 0 or the same size finds it unchanged */
    EXPECT_EQ(declare(&new_, "keys", 0, &owner_a), a);
    EXPECT_EQ(declare(&new_, "keys", 10485760, &owner_a), a);
    EXPECT_EQ(a->shm.size, 10485760u);
    EXPECT_EQ(count(VLN_LOG_EMERG, ""), 0u);
}

// Only 0 gives way to another size. With 5242880 already set, 10485760 is a conflict, and the
// message must show both numbers and the place in the configuration.
TEST_F(CycleTest, ZoneDeclaredWithTwoSizesNamesBoth)
{
    ASSERT_NE(declare(&new_, "keys", 5242880, &owner_a), nullptr);
    EXPECT_EQ(declare(&new_, "keys", 10485760, &owner_a), nullptr);
    EXPECT_EQ(count(VLN_LOG_EMERG,
                    "the size 10485760 of shared memory zone \"keys\" "
                    "conflicts with already declared size 5242880 "
                    "in /srv/velno.conf:7"), 1u);
}

TEST_F(CycleTest, ZoneNameOfAnotherOwnerIsRefused)
{
    // Name and size agree in both calls, so the tag alone causes the refusal.
    ASSERT_NE(declare(&new_, "keys", 65536, &owner_a), nullptr);
    EXPECT_EQ(declare(&new_, "keys", 65536, &owner_b), nullptr);
    EXPECT_EQ(count(VLN_LOG_EMERG,
                    "the shared memory zone \"keys\" is already declared "
                    "for a different use in /srv/velno.conf:7"), 1u);
}

// Declaring only records the request. The address and handle stay empty until
// vln_cycle_init_zones() maps the zone.
TEST_F(CycleTest, DeclaredZoneWaitsForTheCycleToMapIt)
{
    vln_shm_zone_t *z = declare(&new_, "keys", 65536, &owner_a);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->shm.addr, nullptr);
    EXPECT_EQ(z->shm.handle, 0);
    EXPECT_EQ(z->tag, &owner_a);
    EXPECT_EQ(z->noreuse, 0u);
    EXPECT_EQ(z->data, nullptr);
    EXPECT_EQ(std::string((char *) z->shm.name.data, z->shm.name.len), "keys");
}


/* -- mapping zones -------------------------------------------------------- */

TEST_F(CycleTest, NewZoneGetsItsSlabHeaderAndInitWithoutData)
{
    vln_shm_zone_t *z = declare(&new_, fresh_name("new"), 65536, &owner_a);
    ASSERT_EQ(vln_cycle_init_zones(&new_, &boot_), VLN_OK);

    ASSERT_NE(z->shm.addr, nullptr);
    EXPECT_EQ(z->shm.exists, 0u);
    auto *sp = (vln_slab_pool_t *) z->shm.addr;
    // The header records the address it was mapped at, which a process that opens the same mapping
    // later has to use as well.
    EXPECT_EQ(sp->addr, (void *) z->shm.addr);
    EXPECT_EQ(sp->end, z->shm.addr + 65536);
    EXPECT_EQ(sp->min_shift, 3u);
    // The lock word lies inside the mapping itself, so each process that maps the zone locks the
    // same memory.
    EXPECT_EQ(sp->mutex.lock, &sp->lock.lock);

    /* the pool is ready for the owner */
    void *p = vln_slab_alloc(sp, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_GE((u_char *) p, sp->start);
    EXPECT_LT((u_char *) p, sp->end);

    // The zone was mapped and its header written before this call, and data is null because boot_
    // holds no zone of that name.
    ASSERT_EQ(init_calls.size(), 1u);
    EXPECT_EQ(init_calls[0].zone, z);
    EXPECT_EQ(init_calls[0].data, nullptr);
    EXPECT_EQ(z->shm.log, new_.log);
}

TEST_F(CycleTest, ZoneWithoutSlabIsLeftAsMapped)
{
    vln_shm_zone_t *z = declare(&new_, fresh_name("raw"), 65536, &owner_a);
    // Set after declaring and before mapping, since the init step reads it when it decides whether
    // to write a slab header.
    z->noslab = 1;
    ASSERT_EQ(vln_cycle_init_zones(&new_, &boot_), VLN_OK);

    ASSERT_NE(z->shm.addr, nullptr);
    for (size_t i = 0; i < sizeof(vln_slab_pool_t); i++) {
        // Fresh mappings are filled with zeros, so any nonzero byte here would mean a header had
        // been written. The owner's init is still called once.
        ASSERT_EQ(z->shm.addr[i], 0) << "byte " << i;
    }
    EXPECT_EQ(init_calls.size(), 1u);
}

TEST_F(CycleTest, ZeroSizeZoneFailsTheBuild)
{
    // The name need not be unique, because the build stops before anything is mapped under it.
    declare(&new_, "later", 0, &owner_a);
    EXPECT_EQ(vln_cycle_init_zones(&new_, &boot_), VLN_ERROR);
    EXPECT_EQ(count(VLN_LOG_EMERG,
                    "zero size shared memory zone \"later\""), 1u);
    EXPECT_TRUE(init_calls.empty());
}

TEST_F(CycleTest, FailingInitFailsTheBuild)
{
    declare(&new_, fresh_name("init"), 65536, &owner_a);
    // The zone's own init is what fails here, so the call is recorded once and its error becomes
    // the result of the whole build.
    init_result = VLN_ERROR;
    EXPECT_EQ(vln_cycle_init_zones(&new_, &boot_), VLN_ERROR);
    EXPECT_EQ(init_calls.size(), 1u);
}

TEST_F(CycleTest, ReloadTakesOverAZoneOfTheSameNameOwnerAndSize)
{
    std::string name = fresh_name("same");
    vln_shm_zone_t *oz = declare(&old_, name, 65536, &owner_a);
    build_old();
    auto *osp = (vln_slab_pool_t *) oz->shm.addr;
    // A value placed in the old zone's memory. Reading it back after the commit proves that the
    // contents survived, not just the address.
    auto *kept = (uint64_t *) vln_slab_alloc(osp, sizeof(uint64_t));
    ASSERT_NE(kept, nullptr);
    *kept = 0x1234;

    vln_shm_zone_t *z = declare(&new_, name, 65536, &owner_a);
    // Name, tag and size all match, so the new record receives the old address and handle instead
    // of a new mapping.
    ASSERT_EQ(vln_cycle_init_zones(&new_, &old_), VLN_OK);

    EXPECT_EQ(z->shm.addr, oz->shm.addr);
    EXPECT_EQ(z->shm.handle, oz->shm.handle);
    ASSERT_EQ(init_calls.size(), 1u);
    EXPECT_EQ(init_calls[0].data, (void *) oz);   /* the old zone's data */

    /* once committed the mapping stays: it is the new cycle's now */
    vln_cycle_free_old_zones(&new_, &old_);
    EXPECT_EQ(z->shm.addr, oz->shm.addr);
    EXPECT_EQ(*kept, 0x1234u);
    EXPECT_NE(vln_slab_alloc((vln_slab_pool_t *) z->shm.addr, 64), nullptr);
}

TEST_F(CycleTest, CommittedReloadUnmapsTheZonesItDropped)
{
    std::string kept = fresh_name("kept"), dropped = fresh_name("dropped");
    vln_shm_zone_t *ok = declare(&old_, kept, 65536, &owner_a);
    vln_shm_zone_t *od = declare(&old_, dropped, 65536, &owner_a);
    build_old();
    // Kept aside because freeing the zone sets its address to null.
    u_char *dropped_view = od->shm.addr;

    declare(&new_, kept, 65536, &owner_a);
    ASSERT_EQ(vln_cycle_init_zones(&new_, &old_), VLN_OK);
    vln_cycle_free_old_zones(&new_, &old_);

    EXPECT_NE(ok->shm.addr, nullptr);
    EXPECT_EQ(od->shm.addr, nullptr);
    EXPECT_EQ(od->shm.handle, 0);
    // Unmapping succeeds only on a live view, so a failure here proves that the commit had already
    // removed it.
    EXPECT_FALSE(win32::UnmapViewOfFile(dropped_view));
}

TEST_F(CycleTest, ZoneTakenOverStaysMappedWhateverTheOldNoreuseSays)
{
    /* the old cycle's owner never reused, the new one does: the new
     * cycle took the mapping over, so it must not be unmapped */
    std::string name = fresh_name("flags");
    vln_shm_zone_t *oz = declare(&old_, name, 65536, &owner_a);
    // Only the old record has the flag. The new one keeps 0 and takes the mapping over, so a
    // commit that looked at the old flag alone would unmap memory in use.
    oz->noreuse = 1;
    build_old();

    vln_shm_zone_t *z = declare(&new_, name, 65536, &owner_a);
    ASSERT_EQ(vln_cycle_init_zones(&new_, &old_), VLN_OK);
    ASSERT_EQ(z->shm.handle, oz->shm.handle);

    vln_cycle_free_old_zones(&new_, &old_);
    EXPECT_NE(oz->shm.addr, nullptr);
    EXPECT_NE(vln_slab_alloc((vln_slab_pool_t *) z->shm.addr, 64), nullptr);
}

TEST_F(CycleTest, ReloadThatResizesAZoneIsRefusedAndTheOldZoneServesOn)
{
    std::string name = fresh_name("resize");
    vln_shm_zone_t *oz = declare(&old_, name, 65536, &owner_a);
    build_old();
    auto *kept = (uint64_t *) vln_slab_alloc((vln_slab_pool_t *) oz->shm.addr,
                                             sizeof(uint64_t));
    *kept = 77;

    // The old mapping is 65536 bytes and still in use, so a request for 131072 under the same name
    // cannot be met by reusing it.
    vln_shm_zone_t *z = declare(&new_, name, 131072, &owner_a);
    EXPECT_EQ(vln_cycle_init_zones(&new_, &old_), VLN_ERROR);
    EXPECT_EQ(count(VLN_LOG_EMERG,
                    "the size of shared memory zone \"" + name
                    + "\" cannot change from 65536 to 131072 while the "
                      "server runs, restart the server to apply it"), 1u);
    EXPECT_EQ(z->shm.addr, nullptr);
    EXPECT_EQ(z->shm.handle, 0);
    EXPECT_TRUE(init_calls.empty());

    // The refused zone has no handle, so the rollback has nothing to unmap for it, and the old
    // zone still holds 77 and can allocate.
    vln_cycle_free_new_zones(&new_, &old_);
    EXPECT_EQ(*kept, 77u);
    EXPECT_NE(vln_slab_alloc((vln_slab_pool_t *) oz->shm.addr, 64), nullptr);
}

TEST_F(CycleTest, ReloadThatShrinksAZoneIsRefusedToo)
{
    std::string name = fresh_name("shrink");
    declare(&old_, name, 131072, &owner_a);
    build_old();

    declare(&new_, name, 65536, &owner_a);
    // A smaller size would fit into the old mapping, yet it is refused as well: any difference in
    // size counts, not just growth.
    EXPECT_EQ(vln_cycle_init_zones(&new_, &old_), VLN_ERROR);
    EXPECT_EQ(count(VLN_LOG_EMERG, "cannot change from 131072 to 65536"), 1u);
}

TEST_F(CycleTest, ReloadThatGivesAZoneToAnotherOwnerIsRefused)
{
    std::string name = fresh_name("owner");
    declare(&old_, name, 65536, &owner_a);
    build_old();

    // Same name and size, but another tag. The old contents were laid out by the first owner, so
    // they must not reach the second one's init.
    vln_shm_zone_t *z = declare(&new_, name, 65536, &owner_b);
    EXPECT_EQ(vln_cycle_init_zones(&new_, &old_), VLN_ERROR);
    EXPECT_EQ(count(VLN_LOG_EMERG,
                    "shared memory zone \"" + name + "\" cannot change to a "
                    "different use while the server runs"), 1u);
    EXPECT_EQ(z->shm.handle, 0);
}

TEST_F(CycleTest, ZoneNeverReusedGetsAMappingOfItsOwnLoad)
{
    /* each load maps its own object: of another size, with the old
     * one's data handed to the init and the old contents untouched */
    std::string name = fresh_name("noreuse");
    vln_shm_zone_t *oz = declare(&old_, name, 65536, &owner_a);
    oz->noreuse = 1;
    build_old();
    auto *kept = (uint64_t *) vln_slab_alloc((vln_slab_pool_t *) oz->shm.addr,
                                             sizeof(uint64_t));
    *kept = 77;

    vln_uint_t saved = vln_shm_load;
    // Stands for the next load, so that the zone gets an object of its own while the old one is
    // still open under the same zone name.
    vln_shm_load++;
    vln_shm_zone_t *z = declare(&new_, name, 131072, &owner_a);
    z->noreuse = 1;
    // A nonfatal check, so the line that restores the load number runs even when the build fails.
    EXPECT_EQ(vln_cycle_init_zones(&new_, &old_), VLN_OK);
    vln_shm_load = saved;

    ASSERT_NE(z->shm.addr, nullptr);
    EXPECT_NE(z->shm.addr, oz->shm.addr);
    EXPECT_EQ(z->shm.exists, 0u);
    ASSERT_EQ(init_calls.size(), 1u);
    // The mapping is new but the old owner data is still passed on, which lets an init carry state
    // over from the previous cycle.
    EXPECT_EQ(init_calls[0].data, oz->data);
    EXPECT_EQ(*kept, 77u);

    // The two handles differ, so the old mapping is released although a zone of the same name
    // lives on in the new cycle.
    vln_cycle_free_old_zones(&new_, &old_);
    EXPECT_EQ(oz->shm.handle, 0);
    EXPECT_NE(vln_slab_alloc((vln_slab_pool_t *) z->shm.addr, 64), nullptr);
}

TEST_F(CycleTest, FailedBuildUnmapsOnlyItsOwnZones)
{
    std::string kept = fresh_name("kept"), added = fresh_name("added"),
                resized = fresh_name("resized");
    vln_shm_zone_t *ok = declare(&old_, kept, 65536, &owner_a);
    declare(&old_, resized, 65536, &owner_a);
    build_old();

    vln_shm_zone_t *zk = declare(&new_, kept, 65536, &owner_a);
    vln_shm_zone_t *za = declare(&new_, added, 65536, &owner_a);
    // Declared last, so that the kept zone is taken over and the added one mapped before this size
    // conflict stops the build. That leaves one zone of each kind for the rollback to tell apart.
    declare(&new_, resized, 131072, &owner_a);
    ASSERT_EQ(vln_cycle_init_zones(&new_, &old_), VLN_ERROR);
    ASSERT_NE(za->shm.addr, nullptr);
    u_char *added_view = za->shm.addr;

    vln_cycle_free_new_zones(&new_, &old_);

    EXPECT_EQ(za->shm.addr, nullptr);
    EXPECT_EQ(za->shm.handle, 0);
    // As the view is already gone, unmapping it again must fail.
    EXPECT_FALSE(win32::UnmapViewOfFile(added_view));

    /* the one handed over still belongs to the old cycle */
    EXPECT_EQ(zk->shm.addr, ok->shm.addr);
    EXPECT_NE(vln_slab_alloc((vln_slab_pool_t *) ok->shm.addr, 64), nullptr);
}

TEST_F(CycleTest, ZoneOfAnotherProcessMovesToItsRecordedAddress)
{
    std::string name = fresh_name("moved");

    /* the master's mapping, as another process made it: its header says
     * the zone lives at a free address further up */
    auto *theirs = new vln_shm_t();
    extra_.push_back(theirs);
    theirs->name.data = (u_char *) name.data();
    theirs->name.len = name.size();
    theirs->size = 65536;
    theirs->log = &log_;
    ASSERT_EQ(vln_shm_alloc(theirs), VLN_OK);
    // An address well away from where the next zone would go: with a granularity of 65536 it is 4
    // MB further up. Whole multiples are used because Windows maps views only at addresses aligned
    // to the granularity.
    u_char *recorded = vln_shm_next_base() + 64 * vln_allocation_granularity;
    ((vln_slab_pool_t *) theirs->addr)->addr = recorded;
    // A mark in the last byte, read again through the moved view, shows that both views belong to
    // one mapping and that the full 65536 bytes are there.
    theirs->addr[65535] = 5;

    vln_shm_zone_t *z = declare(&new_, name, 65536, &owner_a);
    ASSERT_EQ(vln_cycle_init_zones(&new_, &boot_), VLN_OK);

    // The name was found, not created, so the header is read instead of written and the zone moves
    // to the address it gives.
    EXPECT_EQ(z->shm.exists, 1u);
    EXPECT_EQ(z->shm.addr, recorded);
    EXPECT_EQ(z->shm.addr[65535], 5);
    EXPECT_EQ(init_calls.size(), 1u);
}

TEST_F(CycleTest, ZoneWhoseRecordedAddressIsTakenFailsAndIsGivenBack)
{
    std::string name = fresh_name("taken");

    /* the recorded address is that process's own view here */
    auto *theirs = new vln_shm_t();
    extra_.push_back(theirs);
    theirs->name.data = (u_char *) name.data();
    theirs->name.len = name.size();
    theirs->size = 65536;
    theirs->log = &log_;
    ASSERT_EQ(vln_shm_alloc(theirs), VLN_OK);
    ((vln_slab_pool_t *) theirs->addr)->addr = theirs->addr;

    vln_shm_zone_t *z = declare(&new_, name, 65536, &owner_a);
    // The mapping is found by name, but its view cannot move to the recorded address because
    // theirs already occupies it in this process.
    EXPECT_EQ(vln_cycle_init_zones(&new_, &boot_), VLN_ERROR);

    std::ostringstream want;
    // The message prints addresses as 16 uppercase hexadecimal digits. The second is all zeros
    // because the zone ends up without a view.
    want << "shared zone \"" << name << "\" has no equal addresses: "
         << std::uppercase << std::hex << std::setfill('0') << std::setw(16)
         << (uintptr_t) theirs->addr << " vs 0000000000000000";
    EXPECT_EQ(count(VLN_LOG_EMERG, want.str()), 1u) << want.str();
    EXPECT_TRUE(init_calls.empty());

    /* no view, but the mapping handle is still the zone's to give back */
    EXPECT_EQ(z->shm.addr, nullptr);
    EXPECT_NE(z->shm.handle, 0);
    // The rollback has to go by the handle, not the address: a zone skipped for its null address
    // would leave the mapping open.
    vln_cycle_free_new_zones(&new_, &boot_);
    EXPECT_EQ(z->shm.handle, 0);
    EXPECT_NE(theirs->addr, nullptr);
}


/* -- listening sockets ---------------------------------------------------- */

class CycleListening : public CycleTest {
protected:
    // Adds a stream record with the default backlog, which a test then alters in the one respect
    // it is about. The returned pointer is good until the array grows.
    vln_listening_t *add(vln_cycle_t *cycle, const char *addr,
                         in_port_t port, vln_socket_t fd = VLN_INVALID_SOCKET)
    {
        auto *ls = (vln_listening_t *) vln_array_push(&cycle->listening);
        vln_memzero(ls, sizeof(vln_listening_t));
        auto *sin = (struct sockaddr_in *) vln_pcalloc(cycle->pool,
                                                       sizeof(sockaddr_in));
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        inet_pton(AF_INET, addr, &sin->sin_addr);
        ls->sockaddr = (struct sockaddr *) sin;
        ls->socklen = sizeof(sockaddr_in);
        ls->fd = fd;
        ls->type = SOCK_STREAM;
        ls->backlog = VLN_LISTEN_BACKLOG;
        // The same text is used for each address and port, so a match by text would pair records
        // that differ. The tests rely on the comparison using sockaddr.
        vln_str_set(&ls->addr_text, "127.0.0.1:8080");
        return ls;
    }

    vln_socket_t sock()
    {
        vln_socket_t s = vln_socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(s, VLN_INVALID_SOCKET);
        return s;
    }

    /* Whether s is still an open socket of this process. */
    static bool is_open(vln_socket_t s)
    {
        struct sockaddr_in  sin;
        int                 len = sizeof(sin);
        return win32::getsockname(s, (struct sockaddr *) &sin, &len) == 0;
    }
};

TEST_F(CycleListening, SameAddressIsHandedOverAndKept)
{
    // 41 is just a number, not an open socket. Taking over only copies the descriptor between
    // records, and TearDown() closes no listening sockets.
    vln_listening_t *o = add(&old_, "127.0.0.1", 8080, 41);
    o->inherited = 1;
    vln_listening_t *n = add(&new_, "127.0.0.1", 8080);

    vln_cycle_take_over_listening(&new_, &old_);

    EXPECT_EQ(n->fd, 41);
    EXPECT_EQ(n->previous, o);
    EXPECT_EQ(n->inherited, 1u);
    // The mark that vln_cycle_close_old_listening() goes by: a marked socket stays open because
    // the new cycle uses it now.
    EXPECT_EQ(o->remain, 1u);
    EXPECT_EQ(n->listen, 0u);
    EXPECT_EQ(n->protocol_changed, 0u);
}

TEST_F(CycleListening, OtherBacklogListensAgainOnTheSameSocket)
{
    vln_listening_t *o = add(&old_, "127.0.0.1", 8080, 41);
    vln_listening_t *n = add(&new_, "127.0.0.1", 8080);
    n->backlog = 64;

    vln_cycle_take_over_listening(&new_, &old_);

    EXPECT_EQ(n->fd, 41);
    // The socket itself can stay, but a changed backlog takes effect only through another listen()
    // call, which this flag asks for.
    EXPECT_EQ(n->listen, 1u);
    EXPECT_EQ(o->remain, 1u);
}

TEST_F(CycleListening, OtherProtocolAsksForANewSocket)
{
    vln_listening_t *o = add(&old_, "127.0.0.1", 8080, 41);
    o->inherited = 1;
    vln_listening_t *n = add(&new_, "127.0.0.1", 8080);
    n->protocol = 262;

    vln_cycle_take_over_listening(&new_, &old_);

    EXPECT_EQ(n->fd, 41);
    EXPECT_EQ(n->previous, o);
    EXPECT_EQ(n->protocol_changed, 1u);
    EXPECT_EQ(n->inherited, 0u);
    // The descriptor was copied, yet the old record is not marked, so a commit would close the old
    // socket. The new record needs one of its own and is therefore not inherited either.
    EXPECT_EQ(o->remain, 0u);
}

TEST_F(CycleListening, OtherPortTypeOrUnusableRecordIsNotHandedOver)
{
    // Each of the four old records misses in one respect: the port, the socket type, the ignore
    // flag or the address.
    add(&old_, "127.0.0.1", 8081, 41);
    vln_listening_t *dgram = add(&old_, "127.0.0.1", 8080, 42);
    dgram->type = SOCK_DGRAM;
    vln_listening_t *bad = add(&old_, "127.0.0.1", 8080, 43);
    bad->ignore = 1;
    add(&old_, "127.0.0.2", 8080, 44);
    vln_listening_t *n = add(&new_, "127.0.0.1", 8080);

    vln_cycle_take_over_listening(&new_, &old_);

    EXPECT_EQ(n->fd, VLN_INVALID_SOCKET);
    EXPECT_EQ(n->previous, nullptr);
    // The records are read through elts again, since an array created for two may have moved while
    // it grew to four.
    auto *ols = (vln_listening_t *) old_.listening.elts;
    for (vln_uint_t i = 0; i < old_.listening.nelts; i++) {
        EXPECT_EQ(ols[i].remain, 0u) << i;
    }
}

TEST_F(CycleListening, EachOldSocketGoesToOneNewRecord)
{
    vln_listening_t *o = add(&old_, "127.0.0.1", 8080, 41);
    /* marks left by an earlier failed build do not count */
    o->remain = 1;
    vln_listening_t *a = add(&new_, "127.0.0.1", 8080);
    vln_listening_t *b = add(&new_, "127.0.0.1", 8080);

    vln_cycle_take_over_listening(&new_, &old_);

    EXPECT_EQ(a->fd, 41);
    // Two new records for the same address must not share a descriptor, so the second one is left
    // to open its own.
    EXPECT_EQ(b->fd, VLN_INVALID_SOCKET);
}

TEST_F(CycleListening, CommitClosesOnlyTheSocketsNotHandedOver)
{
    // Real sockets this time, because the commit closes one of them.
    vln_socket_t kept = sock(), dropped = sock();
    add(&old_, "127.0.0.1", 8080, kept);
    vln_listening_t *od = add(&old_, "127.0.0.1", 8081, dropped);
    add(&new_, "127.0.0.1", 8080);

    vln_cycle_take_over_listening(&new_, &old_);
    // Depends on the marks the take-over has just set: 8080 was matched and stays, 8081 has no new
    // record and is closed.
    vln_cycle_close_old_listening(&new_, &old_);

    EXPECT_TRUE(is_open(kept));
    EXPECT_FALSE(is_open(dropped));
    EXPECT_EQ(od->fd, VLN_INVALID_SOCKET);
    EXPECT_EQ(count(VLN_LOG_EMERG, ""), 0u);
    vln_close_socket(kept);
}

TEST_F(CycleListening, RollbackClosesOnlyWhatTheBuildOpened)
{
    vln_socket_t handed = sock(), opened = sock();
    add(&old_, "127.0.0.1", 8080, handed);
    add(&new_, "127.0.0.1", 8080);
    vln_listening_t *mine = add(&new_, "127.0.0.1", 8081, opened);
    // Marks the socket as opened by this build. The record for 8080 gets its descriptor from the
    // old cycle and keeps 0 here, so the rollback leaves that one to its owner.
    mine->open = 1;

    vln_cycle_take_over_listening(&new_, &old_);
    vln_cycle_close_new_listening(&new_);

    EXPECT_TRUE(is_open(handed));
    EXPECT_FALSE(is_open(opened));
    EXPECT_EQ(mine->fd, VLN_INVALID_SOCKET);
    vln_close_socket(handed);
}


/* -- open files and the pid file ------------------------------------------ */

class CycleFiles : public CycleTest {
protected:
    void SetUp() override
    {
        CycleTest::SetUp();
        dir_ = std::filesystem::temp_directory_path()
               / ("cycle_test_" + std::to_string(getpid()));
        // Clears what an earlier run with the same process id may have left, since some tests
        // check that a file does not exist.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }

    void TearDown() override
    {
        std::filesystem::remove_all(dir_);
        CycleTest::TearDown();
    }

    vln_open_file_t *file(vln_cycle_t *cycle, const std::string &name)
    {
        auto *f = (vln_open_file_t *) vln_list_push(&cycle->open_files);
        vln_memzero(f, sizeof(vln_open_file_t));
        // An empty name stands for standard error, whose descriptor is there from the start and
        // must be neither opened nor closed.
        f->fd = name.empty() ? vln_stderr : VLN_INVALID_FILE;
        f->name.len = name.size();
        // One byte more than the length holds the terminating null: "a.log" has length 5 and takes
        // 6 bytes.
        f->name.data = (u_char *) vln_pnalloc(cycle->pool, name.size() + 1);
        memcpy(f->name.data, name.c_str(), name.size() + 1);
        return f;
    }

    static std::string slurp(const std::filesystem::path &p)
    {
        // Binary mode keeps line ends as they are on disk, so the comparisons see the exact bytes
        // written.
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Gives the cycle a core configuration with just the pid name filled in and the rest zero. The
    // cycle must have been made with configured true, as boot_ has no table to store it in.
    void set_pid(vln_cycle_t *cycle, const std::string &name)
    {
        auto *ccf = (vln_core_conf_t *) vln_pcalloc(cycle->pool,
                                                    sizeof(vln_core_conf_t));
        ccf->pid.len = name.size();
        ccf->pid.data = (u_char *) vln_pnalloc(cycle->pool, name.size() + 1);
        memcpy(ccf->pid.data, name.c_str(), name.size() + 1);
        cycle->conf_ctx[vln_core_module.index] = (void ***) ccf;
    }

    std::filesystem::path  dir_;
};

TEST_F(CycleFiles, NamedFilesAreOpenedForAppendingAndCreated)
{
    std::filesystem::path exists = dir_ / "old.log", fresh = dir_ / "new.log";
    { std::ofstream(exists) << "before\n"; }
    vln_open_file_t *a = file(&new_, exists.string());
    vln_open_file_t *b = file(&new_, fresh.string());
    vln_open_file_t *err = file(&new_, "");

    // One file exists and one does not. The first must keep its 7 bytes and get the new text after
    // them; the second must be created empty.
    ASSERT_EQ(vln_cycle_open_files(&new_), VLN_OK);
    ASSERT_NE(a->fd, VLN_INVALID_FILE);
    ASSERT_NE(b->fd, VLN_INVALID_FILE);
    EXPECT_EQ(err->fd, vln_stderr);
    EXPECT_TRUE(std::filesystem::exists(fresh));

    ASSERT_EQ(vln_write_fd(a->fd, (void *) "after\n", 6), 6);
    vln_cycle_close_files(&new_, &log_);
    EXPECT_EQ(slurp(exists), "before\nafter\n");
    EXPECT_EQ(a->fd, VLN_INVALID_FILE);
    EXPECT_EQ(b->fd, VLN_INVALID_FILE);
    // Closing resets the named files to invalid but leaves the standard error record usable.
    EXPECT_EQ(err->fd, vln_stderr);
    EXPECT_EQ(count(VLN_LOG_EMERG, ""), 0u);
}

TEST_F(CycleFiles, FileThatCannotBeOpenedFailsTheBuild)
{
    // The directory is missing, not just the file, so opening cannot create it and Windows reports
    // error 3, path not found.
    std::string bad = (dir_ / "missing" / "error.log").string();
    // Added before the bad one, so it is already open when the build fails.
    vln_open_file_t *ok = file(&new_, (dir_ / "a.log").string());
    file(&new_, bad);

    EXPECT_EQ(vln_cycle_open_files(&new_), VLN_ERROR);
    EXPECT_EQ(count(VLN_LOG_EMERG, "CreateFile() \"" + bad + "\" failed (3: "),
              1u);

    /* what was opened before is the rollback's to close */
    ASSERT_NE(ok->fd, VLN_INVALID_FILE);
    vln_cycle_close_files(&new_, &log_);
    EXPECT_EQ(ok->fd, VLN_INVALID_FILE);
}

TEST_F(CycleFiles, RenamedPidFileMovesOnceCommitted)
{
    std::filesystem::path before = dir_ / "a.pid", after = dir_ / "b.pid";
    { std::ofstream(before) << "123\n"; }
    set_pid(&old_, before.string());
    set_pid(&new_, after.string());

    vln_cycle_move_pidfile(&new_, &old_);

    EXPECT_FALSE(std::filesystem::exists(before));
    // The new file holds this process's id, not the old "123", so it is written afresh and not
    // renamed from the old one.
    EXPECT_EQ(slurp(after), std::to_string(vln_pid) + "\n");
}

TEST_F(CycleFiles, PidFileThatCannotMoveStaysWhereItWas)
{
    std::filesystem::path before = dir_ / "a.pid",
                          after = dir_ / "missing" / "b.pid";
    { std::ofstream(before) << "123\n"; }
    set_pid(&old_, before.string());
    set_pid(&new_, after.string());

    vln_cycle_move_pidfile(&new_, &old_);

    // The old file may be deleted only after the new one has been created. In the other order this
    // failure would leave the server with no pid file.
    EXPECT_EQ(slurp(before), "123\n");
    EXPECT_EQ(count(VLN_LOG_EMERG, "CreateFile() \"" + after.string()
                                   + "\" failed"), 1u);
}

TEST_F(CycleFiles, UnchangedPidNameLeavesTheFileAlone)
{
    std::filesystem::path pid = dir_ / "a.pid";
    { std::ofstream(pid) << "123\n"; }
    set_pid(&old_, pid.string());
    set_pid(&new_, pid.string());

    vln_cycle_move_pidfile(&new_, &old_);

    // Any rewrite would have put this process's id here, so "123" shows that the file was not
    // touched.
    EXPECT_EQ(slurp(pid), "123\n");
}

TEST_F(CycleFiles, FirstCycleAndTestsMoveNoPidFile)
{
    std::filesystem::path before = dir_ / "a.pid", after = dir_ / "b.pid";
    { std::ofstream(before) << "123\n"; }
    set_pid(&old_, before.string());
    set_pid(&new_, after.string());

    /* at start main writes it; a test never renames one */
    vln_cycle_move_pidfile(&new_, &boot_);
    // The names differ and the old cycle is a configured one, so this flag alone has to stop the
    // second call. TearDown() restores it.
    vln_test_config = 1;
    vln_cycle_move_pidfile(&new_, &old_);

    EXPECT_EQ(slurp(before), "123\n");
    EXPECT_FALSE(std::filesystem::exists(after));
}

}  // namespace
