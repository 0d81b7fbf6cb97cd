/*
 * CreateProcessA: fork and exec.
 *
 * Everything the child needs is prepared before fork(), so the child
 * makes only system calls until exec.  A close-on-exec pipe carries the
 * child's errno back when exec (or the set-up before it) fails, so a
 * program that cannot run fails the call instead of looking like a
 * worker that died at once.
 */
#include "win32_process_impl.h"
#include "win32_object.h"
#include "win32_cmdline.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace win32 {

namespace {

struct spawn_plan {
    std::string               image;
    std::vector<std::string>  args;
    std::vector<char *>       argv;
    std::vector<char *>       envp;
    std::vector<int>          keep;
    const char               *dir;
    int                       devnull;
    pid_t                     parent;
};

bool
executable_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
           && access(path.c_str(), X_OK) == 0;
}

/* A name without "/" is looked up in this process's PATH. */
std::string
resolve_image(const std::string &name)
{
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;

    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string dir = dirs.substr(start, end - start);
        std::string cand = (dir.empty() ? "." : dir) + "/" + name;
        if (executable_file(cand)) {
            return cand;
        }
        start = end + 1;
    }
    return name;
}

/* The program itself runs as /proc/self/exe: the very binary this process
 * runs, even when the file was replaced or renamed since.  It is known by
 * its file, or by the name the kernel gives it (which ends in
 * " (deleted)" once the file was replaced: no file has that name). */
std::string
exec_image(const std::string &path)
{
    struct stat a, b;
    char self[4096];

    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0 && path == std::string(self, (size_t) n)) {
        return "/proc/self/exe";
    }
    if (stat(path.c_str(), &a) == 0 && stat("/proc/self/exe", &b) == 0
        && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    {
        return "/proc/self/exe";
    }
    return path;
}

void
build_env(spawn_plan &plan, const char *block)
{
    if (block == nullptr) {
        for (char **e = environ; e && *e; e++) {
            plan.envp.push_back(*e);
        }
    } else {
        for (const char *p = block; *p; p += strlen(p) + 1) {
            plan.envp.push_back((char *) p);
        }
    }
    plan.envp.push_back(nullptr);
}

/* The descriptors named in VELNO ("12;13;" or with ":"), up to the first
 * entry that is not a number, as start-up reads them. */
std::set<int>
velno_fds(const std::vector<char *> &envp)
{
    std::set<int> fds;

    for (char *e : envp) {
        if (e == nullptr || strncmp(e, "VELNO=", 6) != 0) {
            continue;
        }
        const char *p = e + 6;
        while (*p) {
            const char *q = p;
            long n = 0;
            while (*q >= '0' && *q <= '9' && n < 0x7fffffff) {
                n = n * 10 + (*q++ - '0');
            }
            if (q == p || (*q != ';' && *q != ':')) {
                break;
            }
            fds.insert((int) n);
            p = q + 1;
        }
    }
    return fds;
}

void
choose_kept(spawn_plan &plan, bool inherit_all)
{
    int marked[1024];
    int n = object_inheritable_list(marked, 1024);
    std::set<int> named = velno_fds(plan.envp);

    for (int i = 0; i < n && i < 1024; i++) {
        if (inherit_all || named.count(marked[i])) {
            plan.keep.push_back(marked[i]);
        }
    }
}

/* Marks every descriptor from 3 up close-on-exec. */
void
cloexec_from_3()
{
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    struct rlimit rl;
    int max = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 1048576
              ? (int) rl.rlim_cur : 1048576;
    for (int fd = 3; fd < max; fd++) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

void
default_signals()
{
    struct sigaction sa;
    sigset_t none;

    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            sigaction(sig, &sa, nullptr);
        }
    }
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void
child(const spawn_plan &plan, int errfd)
{
    /* A worker dies with its master: nothing may keep serving after the
     * master is gone.  The parent may have died before this call. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != plan.parent) {
        _exit(127);
    }
    setsid();

    dup2(plan.devnull, 0);
    dup2(plan.devnull, 1);
    fcntl(2, F_SETFD, 0);
    cloexec_from_3();
    for (int fd : plan.keep) {
        fcntl(fd, F_SETFD, 0);
    }

    int err = 0;
    if (plan.dir && chdir(plan.dir) == -1) {
        err = errno;
    } else {
        default_signals();
        execve(plan.image.c_str(), plan.argv.data(), plan.envp.data());
        err = errno;
    }
    ssize_t r = write(errfd, &err, sizeof(err));
    (void) r;
    _exit(127);
}

DWORD
exec_error(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:   return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD: return ERROR_BAD_EXE_FORMAT;
    case E2BIG:   return ERROR_INVALID_PARAMETER;
    }
    return object_errno(err);
}

/* Forks and execs; the child's pid, or -1 with the last error set. */
pid_t
run(spawn_plan &plan)
{
    int pipefd[2];

    if (pipe2(pipefd, O_CLOEXEC) == -1) {
        SetLastError(object_errno(errno));
        return -1;
    }

    /* No handler of this process may run in the child before exec. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);

    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        child(plan, pipefd[1]);
    }
    int fork_err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(pipefd[1]);

    if (pid == -1) {
        close(pipefd[0]);
        SetLastError(object_errno(fork_err));
        return -1;
    }

    int err = 0;
    ssize_t n;
    do {
        n = read(pipefd[0], &err, sizeof(err));
    } while (n == -1 && errno == EINTR);
    close(pipefd[0]);

    if (n == (ssize_t) sizeof(err)) {
        int status;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        SetLastError(exec_error(err));
        return -1;
    }
    return pid;
}

void
proc_destroy(HANDLE, void *p)
{
    proc_unref((proc_rec *) p);
}

/* Makes the two handles of a started child; false with the child killed
 * and reaped when that fails. */
bool
make_handles(pid_t pid, PROCESS_INFORMATION *pi)
{
    int pfd = object_fd_fix((int) syscall(SYS_pidfd_open, pid, 0));
    int tfd = pfd == -1 ? -1 : fcntl(pfd, F_DUPFD_CLOEXEC, 3);
    proc_rec *p = tfd == -1 ? nullptr : new (std::nothrow) proc_rec();

    if (p == nullptr) {
        DWORD err = pfd == -1 || tfd == -1 ? object_errno(errno)
                                           : ERROR_NOT_ENOUGH_MEMORY;
        kill(pid, SIGKILL);
        int status;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        if (pfd != -1) {
            close(pfd);
        }
        if (tfd != -1) {
            close(tfd);
        }
        SetLastError(err);
        return false;
    }

    p->refs = 1;
    p->pid = pid;
    p->reaped = false;
    p->code = STILL_ACTIVE;
    p->terminated = false;
    p->term_code = 0;
    object_register(pfd, OBJ_PROCESS, p, proc_destroy);

    pi->hProcess = pfd;
    pi->hThread = thread_handle_for_child(tfd, p);
    pi->dwProcessId = (DWORD) pid;
    pi->dwThreadId = (DWORD) pid;
    return true;
}

} /* namespace */

BOOL
CreateProcessA(LPCSTR app, LPSTR cmdline, SECURITY_ATTRIBUTES *,
               SECURITY_ATTRIBUTES *, BOOL inherit_handles, DWORD flags,
               LPVOID env, LPCSTR dir, STARTUPINFOA *,
               PROCESS_INFORMATION *pi)
{
    spawn_plan plan;

    proc_reap_orphans();

    if (pi == nullptr || (flags & CREATE_SUSPENDED)) {
        SetLastError(pi ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    plan.args = cmdline_split(cmdline ? cmdline : "");
    if (app == nullptr && plan.args.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (plan.args.empty()) {
        plan.args.push_back(app);
    }
    plan.image = exec_image(resolve_image(app ? app : plan.args[0]));
    for (std::string &a : plan.args) {
        plan.argv.push_back(a.data());
    }
    plan.argv.push_back(nullptr);
    build_env(plan, (const char *) env);
    choose_kept(plan, inherit_handles);
    plan.dir = dir;
    plan.parent = getpid();

    plan.devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (plan.devnull == -1) {
        SetLastError(object_errno(errno));
        return FALSE;
    }
    pid_t pid = run(plan);
    close(plan.devnull);

    return pid != -1 && make_handles(pid, pi) ? TRUE : FALSE;
}

} /* namespace win32 */
