/*
 * The second process of the shared-zone tests: a worker of the same
 * master (the same vln_unique in its environment) that maps a zone by
 * name the way a cycle does.  argv[1] picks the role, argv[2] is the file
 * its log lines go to; the result is the exit status (shm_test_util.h).
 *
 *   create <log> <zone> <size> <ready event> <go event>
 *       creates the zone, fills it, sets the ready event and waits for the
 *       go event, then checks the attacher's answer
 *   attach <log> <zone> <size>
 *       attaches, moves the view to the recorded address when it got
 *       another one, checks the contents through the creator's pointers
 *       and answers
 *   attach-blocked <log> <zone> <size> <address>
 *       occupies the address first, attaches, and expects the move there
 *       to fail without leaving a view behind
 *   console <log>
 *       succeeds when the process has no controlling terminal
 *   exit <log> <code>
 *       ends with the code
 */
#include "velno.h"
#include "shm_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace shm_test;

namespace {

const win32::DWORD  WAIT_MS = 20000;
const size_t        BLOCK_SIZE = 65536;
const uint64_t      CANARY = 0x636e7279636e7279ULL;

FILE  *log_out;

void
file_writer(vln_log_t *, vln_uint_t, u_char *buf, size_t len)
{
    if (log_out) {
        fwrite(buf, 1, len, log_out);
        fflush(log_out);
    }
}

vln_log_t   helper_log;

void
setup(const char *log_file)
{
    win32::SYSTEM_INFO  si;

    log_out = fopen(log_file, "a");

    helper_log = {};
    helper_log.log_level = VLN_LOG_DEBUG | VLN_LOG_DEBUG_CORE;
    helper_log.writer = file_writer;

    vln_use_stderr = 0;
    vln_pid = (vln_pid_t) getpid();

    win32::GetSystemInfo(&si);
    vln_pagesize = si.dwPageSize;
    vln_allocation_granularity = si.dwAllocationGranularity;
}

/* The worker's way of learning its master's id. */
bool
read_unique()
{
    win32::DWORD n = win32::GetEnvironmentVariableA("vln_unique", vln_unique,
                                                    VLN_UNIQUE_LEN);
    return n != 0 && n < VLN_UNIQUE_LEN;
}

void
zone(vln_shm_t *shm, const char *name, const char *size)
{
    *shm = {};
    shm->name.data = (u_char *) name;
    shm->name.len = strlen(name);
    shm->size = (size_t) strtoull(size, nullptr, 0);
    shm->log = &helper_log;
}

int
run_create(char **argv)
{
    vln_shm_t  shm;

    zone(&shm, argv[3], argv[4]);

    if (vln_shm_alloc(&shm) != VLN_OK) {
        return HELPER_ALLOC;
    }
    if (shm.exists) {
        return HELPER_EXISTS;
    }
    /* a fresh process places its first zone at the start address */
    if ((uintptr_t) shm.addr != VLN_SHM_START) {
        return HELPER_ADDRESS;
    }

    probe *p = (probe *) shm.addr;
    p->creator_pid = (uint32_t) getpid();
    for (size_t i = 0; i < PATTERN_LEN; i++) {
        p->pattern[i] = pattern_byte(i, p->creator_pid);
    }
    p->recorded = (uint64_t) (uintptr_t) shm.addr;
    p->pattern_ptr = (uint64_t) (uintptr_t) p->pattern;
    __atomic_store_n(&p->magic, CREATOR_MAGIC, __ATOMIC_RELEASE);

    win32::HANDLE go = win32::CreateEventA(nullptr, TRUE, FALSE, argv[6]);
    win32::HANDLE ready = win32::OpenEventA(win32::EVENT_MODIFY_STATE, FALSE,
                                            argv[5]);
    if (go == 0 || ready == 0 || !win32::SetEvent(ready)) {
        return HELPER_EVENT;
    }
    if (win32::WaitForSingleObject(go, WAIT_MS) != win32::WAIT_OBJECT_0) {
        return HELPER_TIMEOUT;
    }

    if (__atomic_load_n(&p->reply, __ATOMIC_ACQUIRE) != ATTACHER_MAGIC
        || p->attacher_final != p->recorded
        || p->attacher_first != p->recorded)
    {
        return HELPER_REPLY;
    }

    vln_shm_free(&shm);
    return HELPER_OK;
}

int
run_attach(char **argv)
{
    vln_shm_t  shm;

    zone(&shm, argv[3], argv[4]);

    if (vln_shm_alloc(&shm) != VLN_OK) {
        return HELPER_ALLOC;
    }
    if (!shm.exists) {
        return HELPER_EXISTS;
    }

    probe *p = (probe *) shm.addr;
    if (__atomic_load_n(&p->magic, __ATOMIC_ACQUIRE) != CREATOR_MAGIC) {
        return HELPER_CONTENT;
    }

    uint64_t first = (uint64_t) (uintptr_t) shm.addr;
    u_char *recorded = (u_char *) (uintptr_t) p->recorded;

    if (shm.addr != recorded && vln_shm_remap(&shm, recorded) != VLN_OK) {
        return HELPER_REMAP;
    }
    if (shm.addr != recorded) {
        return HELPER_ADDRESS;
    }

    /* from here on the creator's own pointers must work */
    p = (probe *) recorded;
    const uint8_t *pattern = (const uint8_t *) (uintptr_t) p->pattern_ptr;
    for (size_t i = 0; i < PATTERN_LEN; i++) {
        if (pattern[i] != pattern_byte(i, p->creator_pid)) {
            return HELPER_CONTENT;
        }
    }

    p->attacher_pid = (uint32_t) getpid();
    p->attacher_first = first;
    p->attacher_final = (uint64_t) (uintptr_t) shm.addr;
    __atomic_store_n(&p->reply, ATTACHER_MAGIC, __ATOMIC_RELEASE);

    vln_shm_free(&shm);
    return HELPER_OK;
}

int
run_attach_blocked(char **argv)
{
    vln_shm_t  shm;

    zone(&shm, argv[3], argv[4]);
    u_char *target = (u_char *) (uintptr_t) strtoull(argv[5], nullptr, 0);

    void *block = mmap(target, BLOCK_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
    if (block != (void *) target) {
        return HELPER_BLOCK;
    }
    *(uint64_t *) block = CANARY;

    if (vln_shm_alloc(&shm) != VLN_OK) {
        return HELPER_ALLOC;
    }
    if (!shm.exists) {
        return HELPER_EXISTS;
    }
    if (shm.addr == target) {
        return HELPER_ADDRESS;
    }

    if (vln_shm_remap(&shm, target) != VLN_ERROR) {
        return HELPER_REMAP;
    }
    if (shm.addr != nullptr || shm.handle == 0) {
        return HELPER_DANGLING;
    }

    vln_shm_free(&shm);

    if (shm.handle != 0 || *(volatile uint64_t *) block != CANARY) {
        return HELPER_DANGLING;
    }
    return HELPER_OK;
}

int
run_console()
{
    /* no controlling terminal, and the leader of a session of its own */
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY);
    if (fd != -1) {
        close(fd);
        return 1;
    }
    return getsid(0) == getpid() ? HELPER_OK : 2;
}

} /* namespace */

int
main(int argc, char **argv)
{
    if (argc < 3) {
        return HELPER_USAGE;
    }

    setup(argv[2]);

    std::string role = argv[1];

    if (role == "exit" && argc == 4) {
        return atoi(argv[3]);
    }
    if (role == "console") {
        return run_console();
    }

    if (!read_unique()) {
        return HELPER_USAGE;
    }
    if (role == "create" && argc == 7) {
        return run_create(argv);
    }
    if (role == "attach" && argc == 5) {
        return run_attach(argv);
    }
    if (role == "attach-blocked" && argc == 6) {
        return run_attach_blocked(argv);
    }
    return HELPER_USAGE;
}
