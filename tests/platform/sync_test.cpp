/*
 * Events, mutexes and waits, within one process and across two.
 */
#include "proc_test_util.h"
#include "win32_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

using namespace win32;
using namespace proc_test;

namespace {

struct event_kind {
    const char *label;
    bool        named;
    bool        manual;
};

class EventKinds : public ::testing::TestWithParam<event_kind> {
protected:
    // A name is made on each call but passed on only for the named kinds. The string outlives the
    // CreateEventA call, so the pointer stays valid while it is used.
    HANDLE make(BOOL initial)
    {
        std::string name = unique_name("ev");
        return CreateEventA(nullptr, GetParam().manual, initial,
                            GetParam().named ? name.c_str() : nullptr);
    }
};

TEST_P(EventKinds, SetWaitAndReset)
{
    HANDLE ev = make(FALSE);
    ASSERT_NE(ev, 0);
    // A plain descriptor can be passed as a handle, as BadWaitArguments does, so a handle below 3
    // would clash with the standard streams.
    EXPECT_GE(ev, 3);

    // A timeout of 0 only polls, so the test never sleeps and sees the state at that moment.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(ev));
    ASSERT_TRUE(SetEvent(ev));   /* setting twice is still one signal */
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);

    /* A manual-reset event stays set until reset; an auto-reset event was
     * cleared by the wait that saw it. */
    EXPECT_EQ(WaitForSingleObject(ev, 0),
              GetParam().manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);

    // An auto-reset event is already clear here, and resetting it must succeed all the same.
    ASSERT_TRUE(ResetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(ev));
}

TEST_P(EventKinds, InitiallySignalled)
{
    HANDLE ev = make(TRUE);
    ASSERT_NE(ev, 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    CloseHandle(ev);
}

INSTANTIATE_TEST_SUITE_P(
    Sync, EventKinds,
    ::testing::Values(event_kind{ "unnamed_manual", false, true },
                      event_kind{ "unnamed_auto", false, false },
                      event_kind{ "named_manual", true, true },
                      event_kind{ "named_auto", true, false }),
    [](const ::testing::TestParamInfo<event_kind> &i) {
        // The label ends the test's name, as in Sync/EventKinds.SetWaitAndReset/named_auto, so
        // each must be unique and without spaces or dashes.
        return std::string(i.param.label);
    });

TEST(Sync, NamedEventOpenedBySomeoneElseSetsIt)
{
    std::string name = unique_name("open");
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(ev, 0);
    // The handle alone does not tell a new event from an existing one; the last error does, so
    // success must be reported too.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    HANDLE op = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(op, 0);
    ASSERT_TRUE(SetEvent(op));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);

    /* Only the creator waits and resets. */
    EXPECT_FALSE(ResetEvent(op));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WaitForSingleObject(op, 0), WAIT_FAILED);

    /* Creating it again hands out the live event, as Windows does. */
    HANDLE again = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(again, 0);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The event is manual-reset and still set from the earlier SetEvent(op). Unless it is cleared,
    // the wait below would pass even if the handle just created did nothing.
    ResetEvent(ev);
    ASSERT_TRUE(SetEvent(again));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);

    CloseHandle(again);
    CloseHandle(op);
    // The creator's handle is closed last, so it is this close, with no other handle left, that
    // the check on the name follows.
    CloseHandle(ev);

    /* The creator's close removed the name. */
    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str()), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Sync, OpenEventOfUnknownNameGives2)
{
    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE,
                         unique_name("none").c_str()), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Sync, EventSetFromAnotherProcess)
{
    std::string name = unique_name("remote");
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(ev, 0);

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(spawn_helper({ "event-set", name }, &pi));
    // This process never sets the event, so the wait can only succeed if the child reached the
    // same one by its name.
    EXPECT_EQ(WaitForSingleObject(ev, LONG_WAIT_MS), WAIT_OBJECT_0);
    EXPECT_EQ(wait_exit(pi), 0u);
    close_pi(pi);
    CloseHandle(ev);
}

TEST(Sync, OpenEventAfterCreatorDiedGives2AndCreateReplacesIt)
{
    std::string name = unique_name("dead");
    std::string ready = unique_name("ready");
    HANDLE rev = CreateEventA(nullptr, TRUE, FALSE, ready.c_str());
    ASSERT_NE(rev, 0);

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(spawn_helper({ "event-hold", name, ready }, &pi));
    // The child reports through the second event that it holds the first. Looking up the name
    // before that could fail just because the child is not that far yet.
    ASSERT_EQ(WaitForSingleObject(rev, LONG_WAIT_MS), WAIT_OBJECT_0);

    HANDLE live = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    EXPECT_NE(live, 0);
    // Closing this handle while the creator lives leaves the name in place. Kept open past the
    // kill, it would be the last handle and its close would remove the FIFO that the next steps
    // need to find.
    CloseHandle(live);

    kill_and_wait(pi);
    close_pi(pi);

    /* The FIFO is still there, but nobody reads it any more. */
    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str()), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    ASSERT_NE(ev, 0);
    // Replacing a dead creator's event counts as making a new one, so ERROR_ALREADY_EXISTS must
    // not appear. The new event is also auto-reset and unset, whatever the old one was.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    CloseHandle(ev);
    CloseHandle(rev);
}

TEST(Sync, LastHandleOfAKilledCreatorsEventTakesTheNameAlong)
{
    std::string name = unique_name("orphan");
    std::string ready = unique_name("ready");
    char file[256];
    ASSERT_TRUE(object_name("event", name.c_str(), file, sizeof(file)));
    // The test looks at the file itself, because OpenEventA reports a missing name both when the
    // FIFO is gone and when it is there without a reader.
    std::string path = std::string(object_dir_path()) + "/" + file;
    HANDLE rev = CreateEventA(nullptr, TRUE, FALSE, ready.c_str());
    ASSERT_NE(rev, 0);

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(spawn_helper({ "event-hold", name, ready }, &pi));
    ASSERT_EQ(WaitForSingleObject(rev, LONG_WAIT_MS), WAIT_OBJECT_0);

    /* an opener closing while the creator lives leaves the name alone */
    HANDLE first = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(first, 0);
    CloseHandle(first);
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);

    // This handle must be opened before the kill; once the creator is dead an open of the name
    // fails.
    HANDLE live = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(live, 0);
    kill_and_wait(pi);
    close_pi(pi);
    EXPECT_EQ(lstat(path.c_str(), &st), 0);

    /* the killed creator could not remove it: the last handle does */
    CloseHandle(live);
    EXPECT_EQ(lstat(path.c_str(), &st), -1);
    // ENOENT shows that the node is gone and that lstat did not fail for another reason.
    EXPECT_EQ(errno, ENOENT);
    CloseHandle(rev);
}

TEST(Sync, SettingAnEventWhoseCreatorIsGoneStillSucceeds)
{
    std::string name = unique_name("gone");
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(ev, 0);
    // Open the second handle first: the creator's close removes the name, and after it nothing
    // could be opened.
    HANDLE op = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(op, 0);
    CloseHandle(ev);

    /* No reader: EPIPE, which must neither fail nor raise SIGPIPE. */
    EXPECT_TRUE(SetEvent(op));
    CloseHandle(op);
}

TEST(Sync, FullPipeCountsAsSet)
{
    std::string name = unique_name("full");
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(ev, 0);
    // A Linux pipe holds 65536 bytes by default. If each set writes at least one byte, 70000 sets
    // overfill it, and those that find no room must still report success, since the event is set
    // anyway.
    for (int i = 0; i < 70000; i++) {
        ASSERT_TRUE(SetEvent(ev)) << i;
    }
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    // One reset has to empty the whole pipe; a single byte left behind would make the next wait
    // succeed.
    ASSERT_TRUE(ResetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    CloseHandle(ev);
}

TEST(Sync, EventNodeOfAnotherUserIsRefused)
{
    std::string name = unique_name("foreign");
    char file[256];
    ASSERT_TRUE(object_name("event", name.c_str(), file, sizeof(file)));
    std::string path = std::string(object_dir_path()) + "/" + file;
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Giving a file to another user needs root or the matching capability, so without it the test
    // stops here as failed.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);

    /* Nobody reads it, yet it is not ours to replace. */
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, name.c_str()), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The refused create must leave the node as it was, not remove it and put its own in place.
    EXPECT_EQ(st.st_uid, 65534u);
    unlink(path.c_str());
}

// set lists the indexes to signal, in that order, and expect is what the wait over all five events
// must return.
struct lowest_case {
    std::vector<int> set;
    DWORD            expect;
};

class LowestIndex : public ::testing::TestWithParam<lowest_case> {};

TEST_P(LowestIndex, Wins)
{
    HANDLE ev[5];
    for (HANDLE &h : ev) {
        h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(h, 0);
    }
    // The order of signalling must not matter: with { 4, 2, 3 } event 4 is set first, but the wait
    // returns WAIT_OBJECT_0 + 2.
    for (int i : GetParam().set) {
        SetEvent(ev[i]);
    }
    EXPECT_EQ(WaitForMultipleObjects(5, ev, FALSE, 0), GetParam().expect);
    for (HANDLE h : ev) {
        CloseHandle(h);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sync, LowestIndex,
    ::testing::Values(lowest_case{ { 4, 2, 3 }, WAIT_OBJECT_0 + 2 },
                      lowest_case{ { 0, 4 }, WAIT_OBJECT_0 },
                      lowest_case{ { 4 }, WAIT_OBJECT_0 + 4 },
                      lowest_case{ {}, WAIT_TIMEOUT }),
    [](const ::testing::TestParamInfo<lowest_case> &i) {
        // The indexes are added to the name, so { 4, 2, 3 } becomes set_4_2_3 and the empty case
        // is plain set.
        std::string n = "set";
        for (int s : i.param.set) {
            n += "_" + std::to_string(s);
        }
        return n;
    });

TEST(Sync, TimeoutGives258)
{
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ev, 0);
    EXPECT_EQ(WaitForSingleObject(ev, 30), WAIT_TIMEOUT);
    EXPECT_EQ(WAIT_TIMEOUT, 258u);

    /* With a mutex owned through another open the wait runs in slices
     * and still ends at the deadline. */
    std::string name = unique_name("mx");
    HANDLE held = CreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(held, 0);
    HANDLE other = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(other, 0);
    // Neither handle can end the wait: the event is never set, and this thread owns the mutex
    // through the other handle, which shuts out even itself. Only the 120 ms deadline is left.
    HANDLE set[2] = { ev, other };
    EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 120), WAIT_TIMEOUT);

    CloseHandle(other);
    CloseHandle(held);
    CloseHandle(ev);
}

TEST(Sync, BadWaitArguments)
{
    // The event starts out set, so no call below fails or times out for want of a signal; a
    // failure comes from the arguments alone.
    HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    // A wait takes at most 64 handles, so 65 is the first count refused and 64 the last accepted.
    // The same handle may fill every place.
    HANDLE many[65];
    for (HANDLE &h : many) {
        h = ev;
    }
    EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(65, many, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(64, many, FALSE, 0), WAIT_OBJECT_0);
    // Asking for all handles at once is refused, even though both are signalled.
    EXPECT_EQ(WaitForMultipleObjects(2, many, TRUE, 0), WAIT_FAILED);

    /* A descriptor that is not a waitable object. */
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The read end of a pipe can be polled, but the layer must refuse it since it did not make it
    // as an object.
    EXPECT_EQ(WaitForSingleObject(fds[0], 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    close(fds[0]);
    close(fds[1]);
    CloseHandle(ev);
}

/* Mutexes. */

struct mutex_probe {
    HANDLE  m;
    DWORD   result;
};

// Tries the mutex without waiting and gives it straight back if it got it, so a probe leaves the
// mutex as it found it. The release has to happen here, as ownership belongs to the thread that
// took it.
DWORD
try_mutex(LPVOID p)
{
    mutex_probe *probe = (mutex_probe *) p;
    probe->result = WaitForSingleObject(probe->m, 0);
    if (probe->result == WAIT_OBJECT_0) {
        ReleaseMutex(probe->m);
    }
    return 0;
}

// Tells whether somebody else could take the mutex now. A new thread is needed because the owner's
// own attempt would succeed by recursion.
DWORD
probe_from_thread(HANDLE m)
{
    // 12345 here and 54321 below are not results the tests expect, so a probe that never ran
    // cannot pass for a free or a held mutex.
    mutex_probe probe = { m, 12345 };
    HANDLE t = CreateThread(nullptr, 0, try_mutex, &probe, 0, nullptr);
    if (t == 0 || WaitForSingleObject(t, LONG_WAIT_MS) != WAIT_OBJECT_0) {
        return 54321;
    }
    CloseHandle(t);
    return probe.result;
}

TEST(Sync, MutexIsRecursiveForItsOwnerAndExcludesOthers)
{
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(m, 0);

    // Two takes need two releases. The probes in between show the mutex still held after the first
    // release and free after the second.
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_EQ(probe_from_thread(m), WAIT_TIMEOUT);

    ASSERT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(probe_from_thread(m), WAIT_TIMEOUT);   /* still owned once */
    ASSERT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(probe_from_thread(m), WAIT_OBJECT_0);

    // The count is back at zero, so one release more must fail instead of going below it.
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(m);
}

TEST(Sync, NamedMutexExcludesAnotherHandleAndReportsExists)
{
    std::string name = unique_name("mtx");
    HANDLE a = CreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(a, 0);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    // Asking for initial ownership has no effect on a mutex that exists already. If this handle
    // had become an owner, the wait on c after ReleaseMutex(a) could not succeed.
    HANDLE b = CreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(b, 0);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE c = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(c, 0);

    /* A separate open of the same name excludes even the same thread,
     * as the lock belongs to another open file. */
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(ReleaseMutex(a));
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);
    ReleaseMutex(c);

    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(c);
    // With the three handles closed nothing keeps the name, so it can no longer be opened.
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Sync, KilledMutexHolderReleasesIt)
{
    std::string name = unique_name("held");
    std::string ready = unique_name("ready");
    HANDLE rev = CreateEventA(nullptr, TRUE, FALSE, ready.c_str());
    ASSERT_NE(rev, 0);

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(spawn_helper({ "mutex-hold", name, ready }, &pi));
    ASSERT_EQ(WaitForSingleObject(rev, LONG_WAIT_MS), WAIT_OBJECT_0);

    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(m, 0);
    // The child owns the mutex, so a short wait has to run out. This shows that the later success
    // is due to the child's death.
    EXPECT_EQ(WaitForSingleObject(m, 100), WAIT_TIMEOUT);

    /* Waiting on the holder's death and the mutex together: the process
     * handle is index 1, the mutex index 0 once the holder is gone. */
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 9));
    HANDLE both[2] = { m, pi.hProcess };
    DWORD r = WaitForMultipleObjects(2, both, FALSE, LONG_WAIT_MS);
    EXPECT_TRUE(r == WAIT_OBJECT_0 + 1 || r == WAIT_ABANDONED_0) << r;

    /* The dead holder's mutex is taken, flagged as abandoned. */
    if (r != WAIT_ABANDONED_0) {
        r = WaitForSingleObject(m, LONG_WAIT_MS);
    }
    EXPECT_EQ(r, WAIT_ABANDONED_0);
    ASSERT_TRUE(ReleaseMutex(m));
    // The flag is reported once: after a proper release the next take is an ordinary one.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);

    close_pi(pi);
    CloseHandle(m);
    CloseHandle(rev);
}

TEST(Sync, MutexInTheSetIsTakenByWaitForMultipleObjects)
{
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE set[2] = { ev, m };
    // The event is unset and the mutex free, so index 1 ends the wait, and the wait takes the
    // mutex as well. The probe that follows confirms that it is really owned.
    EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, LONG_WAIT_MS),
              WAIT_OBJECT_0 + 1);
    EXPECT_EQ(probe_from_thread(m), WAIT_TIMEOUT);
    SetEvent(ev);
    // Now the event at index 0 is found first, so the mutex is not taken a second time and one
    // release is enough.
    EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);
    CloseHandle(m);
    CloseHandle(ev);
}

/* A thread that waits for a mutex until another releases it. */
DWORD
wait_mutex(LPVOID p)
{
    // The handle travels as the pointer's value, so no shared memory has to outlive the thread.
    // The wait result becomes the exit code, and the mutex is deliberately not released.
    return WaitForSingleObject((HANDLE) (intptr_t) p, LONG_WAIT_MS);
}

TEST(Sync, WaiterGetsMutexWhenReleased)
{
    HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(m, 0);
    HANDLE t = CreateThread(nullptr, 0, wait_mutex, (LPVOID) (intptr_t) m,
                            0, nullptr);
    ASSERT_NE(t, 0);
    // The main thread still owns the mutex, so the waiter must be blocked after 120 ms. A thread
    // that had ended by then would have got past the lock or failed.
    EXPECT_EQ(WaitForSingleObject(t, 120), WAIT_TIMEOUT);
    ReleaseMutex(m);
    ASSERT_EQ(WaitForSingleObject(t, LONG_WAIT_MS), WAIT_OBJECT_0);
    DWORD code = 0;
    // The exit code is the waiter's own wait result, which tells a mutex really taken from a wait
    // that ran out.
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, WAIT_OBJECT_0);
    /* The waiter ended without releasing: the next taker is told so
     * (once the thread is fully gone). */
    EXPECT_EQ(WaitForSingleObject(m, LONG_WAIT_MS), WAIT_ABANDONED_0);
    ReleaseMutex(m);
    CloseHandle(t);
    CloseHandle(m);
}

} /* namespace */
