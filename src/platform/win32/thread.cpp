/*
 * Threads.
 *
 * A thread handle is an eventfd that the thread writes when its function
 * returns (or it calls ExitThread), so it is waited on like an event that
 * stays set.  The thread writes through its own copy of the eventfd: the
 * handle may be closed, and its number reused, while the thread runs.
 */
#include "win32_process_impl.h"
#include "win32_object.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <limits.h>
#include <new>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace win32 {

namespace {

// Runs Windows-style threads on detached pthreads. CreateThread makes a thread_rec with two
// references, one for the handle and one for the running thread, and passes it in a start_ctx on
// its own stack. It waits there until thread_main sets started, so the new thread must copy what
// it needs first and leave the context alone afterwards. At the end thread_finish stores the code
// and signals, and the last thread_unref frees the record. Handles for child processes use the
// same record but read their exit code from proc.
struct start_ctx {
    thread_rec               *rec;
    LPTHREAD_START_ROUTINE    start;
    LPVOID                    arg;
    std::mutex                lock;
    std::condition_variable   cv;
    bool                      started;
};

// Null on threads that CreateThread did not start, and again once a thread has given up its
// reference.
thread_local thread_rec *current_thread;

void
thread_unref(thread_rec *t)
{
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (t->refs.fetch_sub(1) != 1) {
        return;
    }
    if (t->proc) {
        proc_unref(t->proc);
    }
    delete t;
}

// Drops the handle's reference only; a thread still running keeps the record alive with its own.
void
thread_destroy(HANDLE, void *p)
{
    thread_unref((thread_rec *) p);
}

/* Records the exit code and signals the handle, once. */
void
thread_finish(thread_rec *t, DWORD code)
{
    if (t->done.load()) {
        return;
    }
    // The code must be stored before done, because GetExitCodeThread reads it as soon as it sees
    // done set.
    t->code = code;
    t->done.store(true);

    uint64_t one = 1;
    ssize_t r;
    do {
        r = write(t->efd, &one, sizeof(one));
    } while (r == -1 && errno == EINTR);
    // Closes only the thread's copy. The handle refers to the same counter, so it stays signalled.
    close(t->efd);
    t->efd = -1;
}

void *
thread_main(void *p)
{
    start_ctx *ctx = (start_ctx *) p;
    thread_rec *t = ctx->rec;
    LPTHREAD_START_ROUTINE start = ctx->start;
    LPVOID arg = ctx->arg;

    // Must be set before started, as CreateThread reads the id right after its wait.
    t->tid = gettid();
    current_thread = t;
    {
        std::lock_guard<std::mutex> g(ctx->lock);
        ctx->started = true;
        ctx->cv.notify_one();
    }
    /* ctx belongs to the creator from here on. */

    DWORD code = start(arg);
    // Reached only when start returns. ExitThread does these steps itself and does not come back
    // here.
    thread_finish(t, code);
    current_thread = nullptr;
    thread_unref(t);
    return nullptr;
}

bool
start_pthread(start_ctx *ctx, SIZE_T stack_size)
{
    pthread_attr_t attr;
    pthread_t th;

    pthread_attr_init(&attr);
    // Detached because no one joins the thread; its resources are released when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size) {
        size_t page = (size_t) sysconf(_SC_PAGESIZE);
        // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. A size of zero skips
        // this and keeps the default.
        size_t size = (stack_size + page - 1) / page * page;
        size_t min = (size_t) PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attr, size < min ? min : size);
    }
    int err = pthread_create(&th, &attr, thread_main, ctx);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number and does not report through errno.
    if (err != 0) {
        SetLastError(err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY
                                   : object_errno(err));
        return false;
    }
    return true;
}

} /* namespace */

HANDLE
CreateThread(SECURITY_ATTRIBUTES *, SIZE_T stack_size,
             LPTHREAD_START_ROUTINE start, LPVOID arg, DWORD flags,
             LPDWORD tid)
{
    if (start == nullptr || (flags & CREATE_SUSPENDED)) {
        SetLastError(start ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return 0;
    }

    int h = object_fd_fix(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The copy is numbered 3 or higher, which keeps it off the standard streams.
    int own = h == -1 ? -1 : fcntl(h, F_DUPFD_CLOEXEC, 3);
    thread_rec *t = own == -1 ? nullptr : new (std::nothrow) thread_rec();
    if (t == nullptr) {
        // Worked out before the closes below, which could overwrite errno.
        DWORD err = h == -1 || own == -1 ? object_errno(errno)
                                         : ERROR_NOT_ENOUGH_MEMORY;
        if (h != -1) close(h);
        if (own != -1) close(own);
        SetLastError(err);
        return 0;
    }
    t->refs = 2;
    t->done = false;
    t->code = STILL_ACTIVE;
    t->tid = 0;
    t->efd = own;
    t->proc = nullptr;

    start_ctx ctx;
    ctx.rec = t;
    ctx.start = start;
    ctx.arg = arg;
    ctx.started = false;

    // No thread exists on failure, so neither reference is in use and the record is deleted
    // directly.
    if (!start_pthread(&ctx, stack_size)) {
        DWORD err = GetLastError();
        close(own);
        close(h);
        delete t;
        SetLastError(err);
        return 0;
    }

    /* The caller gets the id before the call returns, as on Windows. */
    {
        std::unique_lock<std::mutex> g(ctx.lock);
        // The condition covers a thread that signalled before the wait began, and wakeups without
        // a signal.
        ctx.cv.wait(g, [&ctx] { return ctx.started; });
    }
    if (tid) {
        *tid = (DWORD) t->tid;
    }
    object_register(h, OBJ_THREAD, t, thread_destroy);
    return h;
}

// Takes over fd, closing it on failure, and adds a reference to p that thread_unref returns. The
// single reference is the handle's, as no thread here runs on this record.
HANDLE
thread_handle_for_child(int fd, proc_rec *p)
{
    thread_rec *t = new (std::nothrow) thread_rec();
    if (t == nullptr) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    p->refs.fetch_add(1);
    t->refs = 1;
    t->done = false;
    t->code = STILL_ACTIVE;
    t->tid = p->pid;
    t->efd = -1;
    t->proc = p;
    object_register(fd, OBJ_THREAD, t, thread_destroy);
    return fd;
}

void
ExitThread(DWORD code)
{
    thread_rec *t = current_thread;

    // A thread without a record has nothing to signal and simply ends.
    if (t) {
        thread_finish(t, code);
        current_thread = nullptr;
        thread_unref(t);
    }
    pthread_exit(nullptr);
}

BOOL
GetExitCodeThread(HANDLE h, LPDWORD code)
{
    thread_rec *t = (thread_rec *) object_state(h, OBJ_THREAD);
    if (t == nullptr || code == nullptr) {
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // For a child's record, done and code never change, so the process record is asked.
    if (t->proc) {
        *code = proc_exit_code(t->proc);
    } else {
        *code = t->done.load() ? t->code : STILL_ACTIVE;
    }
    return TRUE;
}

} /* namespace win32 */
