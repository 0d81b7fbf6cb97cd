/*
 * worker_processes: "auto" and explicit numbers against the room a
 * reload needs to start a full set of new workers beside the old ones.
 */
#include <gtest/gtest.h>

#include "vln_core.h"
#include "vln_core_module.h"
#include "log_capture_util.h"

namespace {

// Runs the worker_processes handler on a fresh core configuration for each case, then checks the
// number it stored and whether it logged a warning. The test finds the directive in the core
// module's command table, hands it a two-word argument array as the parser would, and replaces
// vln_ncpu around that one call.
struct workers_case {
    const char  *value;
    vln_int_t    ncpu;
    vln_int_t    expected;
    bool         warned;
};

class WorkerProcesses : public ::testing::TestWithParam<workers_case> {};

TEST_P(WorkerProcesses, Value)
{
    const workers_case &c = GetParam();
    vln_test::Log       log;
    vln_conf_t          cf = {};
    vln_cycle_t         cycle = {};
    vln_command_t      *cmd;
    vln_int_t           saved_ncpu = vln_ncpu;

    vln_pool_t *pool = vln_create_pool(4096, log.get());
    ASSERT_NE(pool, nullptr);
    cycle.pool = pool;
    cycle.log = log.get();

    auto *ctx = (vln_core_module_t *) vln_core_module.ctx;
    auto *ccf = (vln_core_conf_t *) ctx->create_conf(&cycle);
    ASSERT_NE(ccf, nullptr);

    // The table ends with an entry of empty name, so a directive that is not found leaves cmd
    // there for the length check below.
    for (cmd = vln_core_module.commands; cmd->name.len; cmd++) {
        if (vln_strcmp(cmd->name.data, "worker_processes") == 0) {
            break;
        }
    }
    ASSERT_NE(cmd->name.len, 0u);

    cf.pool = pool;
    cf.cycle = &cycle;
    cf.log = log.get();
    cf.args = vln_array_create(pool, 2, sizeof(vln_str_t));
    auto *words = (vln_str_t *) vln_array_push_n(cf.args, 2);
    vln_str_set(&words[0], "worker_processes");
    words[1].len = strlen(c.value);
    words[1].data = (u_char *) c.value;

    // The count is global, so it is put back straight after the call, before a check can fail.
    vln_ncpu = c.ncpu;
    char *rv = cmd->set(&cf, cmd, ccf);
    vln_ncpu = saved_ncpu;

    EXPECT_EQ(rv, VLN_CONF_OK);
    EXPECT_EQ(ccf->worker_processes, c.expected);
    EXPECT_EQ(log.text().find("[warn]") != std::string::npos, c.warned)
        << log.text();
    if (c.warned) {
        EXPECT_NE(log.text().find("a reload cannot start a full set of new "
                                  "workers while the old ones finish"),
                  std::string::npos);
    }
    vln_destroy_pool(pool);
}

// "auto" is cut to 30 without a warning, so 96 processors give 30. An explicit number is kept as
// written: 31 stays 31 and warns, while 30 on 4 processors does not, so the processor count plays
// no part there.
INSTANTIATE_TEST_SUITE_P(
    CoreConf, WorkerProcesses,
    ::testing::Values(workers_case{ "auto", 15, 15, false },
                      workers_case{ "auto", 30, 30, false },
                      workers_case{ "auto", 96, 30, false },
                      workers_case{ "30", 4, 30, false },
                      workers_case{ "31", 4, 31, true },
                      workers_case{ "60", 96, 60, true }));

} /* namespace */
