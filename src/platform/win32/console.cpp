/*
 * The console: giving it up, and console control handlers over signals.
 *
 * SIGTERM, which service managers (systemd, docker, init scripts) send to
 * stop a server, is delivered as CTRL_SHUTDOWN_EVENT whether or not the
 * process has given up its terminal, so a server detached from it can
 * still stop cleanly.  The terminal's SIGINT and SIGQUIT reach the
 * handlers only while the process keeps its terminal.  SIGHUP means two
 * things: from a terminal it says the terminal went away
 * (CTRL_CLOSE_EVENT); to a process without one (a daemon, or a service
 * manager's child) it is the Unix way of asking for a reload, and comes
 * as CTRL_RELOAD_EVENT.
 *
 * Control handlers do real work (logging, setting events), which a signal
 * handler must not do.  So the signal handler only writes the signal
 * number to a pipe, and a thread of the layer reads it and calls the
 * handlers, as Windows calls them in a thread of its own.
 */
#include "win32.h"
#include "win32_object.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace win32 {

namespace {

/* routed only while the terminal is kept */
const int terminal_signals[] = { SIGINT, SIGQUIT };

std::mutex                      handlers_lock;
std::vector<PHANDLER_ROUTINE>  *handlers;
bool                            ignore_ctrl_c;
bool                            installed;
bool                            detached;
int                             signal_pipe[2] = { -1, -1 };

/* Whether the process still has a terminal: it has not given it up and
 * its session has a controlling one.  Asked when a SIGHUP comes, as a
 * server started by hand may be moved under a service manager's care. */
bool
has_terminal()
{
    {
        std::lock_guard<std::mutex> g(handlers_lock);
        if (detached) {
            return false;
        }
    }

    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    close(fd);
    return true;
}

DWORD
ctrl_type(int sig)
{
    switch (sig) {
    case SIGINT:  return CTRL_C_EVENT;
    case SIGQUIT: return CTRL_BREAK_EVENT;
    case SIGHUP:  return has_terminal() ? CTRL_CLOSE_EVENT : CTRL_RELOAD_EVENT;
    }
    return CTRL_SHUTDOWN_EVENT;
}

void
on_signal(int sig)
{
    int saved = errno;
    unsigned char b = (unsigned char) sig;
    ssize_t r = write(signal_pipe[1], &b, 1);
    (void) r;
    errno = saved;
}

/* No handler took the signal: let it do what it would have done. */
void
default_action(int sig)
{
    struct sigaction sa;
    sigset_t set;

    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void
dispatch(int sig)
{
    std::vector<PHANDLER_ROUTINE> list;

    {
        std::lock_guard<std::mutex> g(handlers_lock);
        if (sig == SIGINT && ignore_ctrl_c) {
            return;
        }
        list = *handlers;
    }
    DWORD type = ctrl_type(sig);
    for (size_t i = list.size(); i-- > 0; ) {
        if (list[i](type)) {
            return;
        }
    }
    default_action(sig);
}

void *
dispatcher(void *)
{
    for ( ;; ) {
        unsigned char b;
        ssize_t r = read(signal_pipe[0], &b, 1);
        if (r == 1) {
            dispatch(b);
        } else if (r == 0 || (r == -1 && errno != EINTR)) {
            return nullptr;
        }
    }
}

/* Starts the dispatcher and routes SIGTERM and SIGHUP, and the
 * terminal's signals unless the terminal was given up, to the pipe;
 * called with handlers_lock held. */
bool
install()
{
    pthread_t th;

    if (pipe2(signal_pipe, O_CLOEXEC) == -1) {
        SetLastError(object_errno(errno));
        return false;
    }
    signal_pipe[0] = object_fd_fix(signal_pipe[0]);
    signal_pipe[1] = object_fd_fix(signal_pipe[1]);
    fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);

    if (pthread_create(&th, nullptr, dispatcher, nullptr) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    pthread_detach(th);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    if (!detached) {
        for (int sig : terminal_signals) {
            sigaction(sig, &sa, nullptr);
        }
    }
    installed = true;
    return true;
}

} /* namespace */

BOOL
FreeConsole()
{
    static const int ignored[] = {
        SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU
    };
    struct sigaction sa;
    bool routed;

    {
        /* handlers added later get SIGTERM and SIGHUP alone */
        std::lock_guard<std::mutex> g(handlers_lock);
        detached = true;
        routed = installed;
    }

    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    for (int sig : ignored) {
        sigaction(sig, &sa, nullptr);
    }

    /* a hang-up stays a reload request once handlers are there; until
     * then it must not end the process */
    if (!routed) {
        sigaction(SIGHUP, &sa, nullptr);
    }

    for (int fd = 0; fd < 3; fd++) {
        if (isatty(fd)) {
            int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null != -1) {
                dup2(null, fd);
                close(null);
            }
        }
    }
    return TRUE;
}

BOOL
SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    std::lock_guard<std::mutex> g(handlers_lock);

    if (handlers == nullptr) {
        handlers = new std::vector<PHANDLER_ROUTINE>();
    }
    if (!installed && add && !install()) {
        return FALSE;
    }

    if (handler == nullptr) {
        ignore_ctrl_c = add != FALSE;
        return TRUE;
    }
    if (add) {
        handlers->push_back(handler);
        return TRUE;
    }
    for (size_t i = handlers->size(); i-- > 0; ) {
        if ((*handlers)[i] == handler) {
            handlers->erase(handlers->begin() + (long) i);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

} /* namespace win32 */
