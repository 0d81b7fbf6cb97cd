/*
 * The server runs with SIGPIPE ignored (socket start-up sets that), so a
 * write to a closed pipe or socket is an error result, never a signal.
 * The unit tests exercise pieces without that start-up, in one process:
 * give them the same disposition, or one test that leaves a standard
 * handle on a closed pipe kills every test after it.
 */
#include <gtest/gtest.h>

#include <csignal>

namespace {

struct IgnoreSigpipe : ::testing::Environment {
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

const ::testing::Environment *const ignore_sigpipe =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

} /* namespace */
