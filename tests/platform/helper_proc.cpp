/*
 * The other process of the two-process tests of processes, events,
 * mutexes and mappings.  Started by the tests through CreateProcessA;
 * argv[1] picks the role.  Its standard output is /dev/null (the layer
 * sets up children so), so results go to a file named on the command line
 * or into the exit status: 0 is success, other values name the failed
 * step.
 */
#include "win32.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace win32;

namespace {

// Arguments may contain spaces or newlines, which would break the line-based report, so bytes are
// written as digits: "a b" becomes "612062". An empty string becomes "-" so that its field does
// not vanish.
std::string
hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps both indexes within 0-15; a byte 0xe4 yields digits 14 and 4, "e4".
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out.empty() ? "-" : out;
}

// Returns the value of one "name: value" line of /proc/self/status without its leading blanks and
// newline, or an empty string when the field or the file cannot be read.
std::string
status_field(const char *name)
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    std::string value;
    size_t n = strlen(name);

    while (f && fgets(line, sizeof(line), f)) {
        // The colon makes the whole name match: "Sig" does not pick up "SigBlk:". After n equal
        // characters line[n] is still inside the string, at worst its terminator.
        if (strncmp(line, name, n) == 0 && line[n] == ':') {
            value = line + n + 1;
            while (!value.empty() && (value[0] == '\t' || value[0] == ' ')) {
                value.erase(0, 1);
            }
            while (!value.empty() && value.back() == '\n') {
                value.pop_back();
            }
        }
    }
    if (f) {
        fclose(f);
    }
    return value;
}

/* One line per open descriptor: what it is. */
std::string
describe_fd(int fd)
{
    struct stat st, null_st;
    char buf[128];

    if (fstat(fd, &st) != 0) {
        return "gone";
    }
    stat("/dev/null", &null_st);
    // Compares the device number, not a path, so it recognises the null device however the
    // descriptor was opened.
    if (S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev) {
        return "null";
    }
    if (S_ISSOCK(st.st_mode)) {
        int listening = 0;
        socklen_t len = sizeof(listening);
        struct sockaddr_in sin;
        socklen_t slen = sizeof(sin);
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
        getsockname(fd, (struct sockaddr *) &sin, &slen);
        snprintf(buf, sizeof(buf), "%s %u", listening ? "listen" : "sock",
                 (unsigned) ntohs(sin.sin_port));
        return buf;
    }
    // Device and inode together identify a file, so the reader can match this against an fstat of
    // its own.
    snprintf(buf, sizeof(buf), "other %lu:%lu", (unsigned long) st.st_dev,
             (unsigned long) st.st_ino);
    return buf;
}

// Writes a side file and renames it over the target. The rename is atomic, so a test polling for
// the path never reads a half-written result.
bool
write_file(const char *path, const std::string &text)
{
    std::string tmp = std::string(path) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    fputs(text.c_str(), f);
    fclose(f);
    return rename(tmp.c_str(), path) == 0;
}

int
report(int argc, char **argv)
{
    std::string out;
    DIR *d = opendir("/proc/self/fd");
    struct dirent *e;

    while (d && (e = readdir(d)) != nullptr) {
        // Skips "." and "..", and the descriptor of this directory stream, which exists only
        // because of the scan.
        if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) {
            continue;
        }
        int fd = atoi(e->d_name);
        out += "fd " + std::to_string(fd) + " " + describe_fd(fd) + "\n";
    }
    if (d) {
        closedir(d);
    }
    for (int i = 0; i < argc; i++) {
        out += "arg " + hex(argv[i]) + "\n";
    }
    // The unsplit command line is reported next to the split arguments, so quoting and splitting
    // can be checked against each other.
    out += "cmdline " + hex(GetCommandLineA()) + "\n";
    out += "sigblk " + status_field("SigBlk") + "\n";
    out += "sigign " + status_field("SigIgn") + "\n";
    // A process leads its own session exactly when the session id equals its pid.
    out += std::string("sid ") + (getsid(0) == getpid() ? "1" : "0") + "\n";

    char exe[4096];
    // readlink adds no terminator, hence the byte kept free for it. A failure returns -1 and
    // leaves an empty string.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[n > 0 ? n : 0] = '\0';
    out += std::string("exe ") + exe + "\n";

    struct stat st;
    fstat(2, &st);
    out += "fd2 " + std::to_string(st.st_dev) + ":"
           + std::to_string(st.st_ino) + "\n";
    return write_file(argv[2], out) ? 0 : 3;
}

// Tells the test that the role has reached its waiting state. The event must exist already, since
// it is opened and not created. Its codes start at 20 to stay apart from the callers' own codes
// from 10 up.
int
signal_ready(const char *event)
{
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, event);
    if (h == 0) {
        return 20;
    }
    if (!SetEvent(h)) {
        return 21;
    }
    CloseHandle(h);
    return 0;
}

int
spawn_sleeper(const char *self, const char *file)
{
    // CreateProcessA takes a writable command line, so it is passed from a string and not as a
    // literal.
    std::string line = std::string("helper_proc sleep");
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;

    memset(&si, 0, sizeof(si));
    if (!CreateProcessA(self, line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &si, &pi))
    {
        return 10;
    }
    // The pid is published only once the child exists. Both processes then sleep until something
    // outside ends them.
    if (!write_file(file, std::to_string(pi.dwProcessId))) {
        return 11;
    }
    Sleep(INFINITE);
    return 0;
}

int
map_open(const char *name, SIZE_T size)
{
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                  PAGE_READWRITE, 0, (DWORD) size, name);
    // Read at once, before another call can replace it: CreateFileMappingA succeeds for an
    // existing name too, and only this code tells the two apart.
    DWORD err = GetLastError();
    if (m == 0) {
        return 10;
    }
    // A mapping that is new here means the other process's one was not found under this name.
    if (err != ERROR_ALREADY_EXISTS) {
        return 11;
    }
    char *p = (char *) MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, size);
    if (p == nullptr) {
        return 12;
    }
    // Bytes 0-3 must hold the other side's "ping"; the answer goes to bytes 4-7, so size must be
    // at least 8.
    if (memcmp(p, "ping", 4) != 0) {
        return 13;
    }
    memcpy(p + 4, "pong", 4);
    UnmapViewOfFile(p);
    CloseHandle(m);
    return 0;
}

int
map_hold(const char *name, SIZE_T size, const char *ready)
{
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                  PAGE_READWRITE, 0, (DWORD) size, name);
    // The reverse of map_open: this process must be the one that creates the mapping, so an
    // existing name is a failure.
    if (m == 0 || GetLastError() != ERROR_SUCCESS) {
        return 10;
    }
    char *p = (char *) MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, size);
    if (p == nullptr) {
        return 11;
    }
    // The fill comes before the ready event, so a test woken by that event finds the whole pattern
    // in place.
    memset(p, 0xAB, size);
    int rc = signal_ready(ready);
    if (rc) {
        return rc;
    }
    Sleep(INFINITE);
    return 0;
}

int
event_hold(const char *name, const char *ready)
{
    // The handle is not kept: it stays open until the process ends, and that alone holds the
    // event's name.
    if (CreateEventA(nullptr, TRUE, FALSE, name) == 0) {
        return 10;
    }
    int rc = signal_ready(ready);
    if (rc) {
        return rc;
    }
    Sleep(INFINITE);
    return 0;
}

int
mutex_hold(const char *name, const char *ready)
{
    // TRUE asks for ownership at creation, which is granted only for a new mutex. An existing name
    // therefore counts as failure.
    HANDLE m = CreateMutexA(nullptr, TRUE, name);
    if (m == 0 || GetLastError() != ERROR_SUCCESS) {
        return 10;
    }
    int rc = signal_ready(ready);
    if (rc) {
        return rc;
    }
    // The mutex is never released here, so the process is still its owner when it is ended.
    Sleep(INFINITE);
    return 0;
}

// FALSE means "not handled", which passes the event on to the default handling.
BOOL
refuse(DWORD)
{
    return FALSE;
}

// -1 means nothing delivered yet. The values are atomic because the handler may run on another
// thread while detached_handler polls them.
std::atomic<int>  detached_seen[2] = { { -1 }, { -1 } };
std::atomic<int>  detached_n{ 0 };

/* keeps the first two types delivered, in order */
BOOL
record_type(DWORD type)
{
    // fetch_add gives every delivery its own slot; a third event or later is counted but not
    // stored.
    int i = detached_n.fetch_add(1);
    if (i < 2) {
        detached_seen[i].store((int) type);
    }
    return TRUE;
}

/* Gives up the terminal, then adds a handler: a SIGINT must stay ignored,
 * a SIGHUP must arrive as a reload and a SIGTERM must still arrive.
 * Writes the event types seen. */
int
detached_handler(const char *out)
{
    FreeConsole();
    if (!SetConsoleCtrlHandler(record_type, TRUE)) {
        return 10;
    }
    // Raised first on purpose: if SIGINT were delivered, it would take slot 0 and push the reload
    // to slot 1, which the output would show.
    raise(SIGINT);
    raise(SIGHUP);
    raise(SIGTERM);
    // Waits up to 2000 * 5 ms, 10 seconds, for the second event. After a time-out the file still
    // gets written, with -1 in the empty slot.
    for (int i = 0; i < 2000 && detached_seen[1].load() == -1; i++) {
        Sleep(5);
    }
    return write_file(out, std::to_string(detached_seen[0].load()) + " "
                           + std::to_string(detached_seen[1].load()) + "\n"
                           + status_field("SigIgn") + "\n")
           ? 0 : 3;
}

int
ctrl_default()
{
    if (!SetConsoleCtrlHandler(refuse, TRUE)) {
        return 10;
    }
    raise(SIGTERM);
    // The declined event should end the process during this sleep; status 11 means that it
    // survived.
    Sleep(20000);
    return 11;
}

/* Runs as a second name of the helper, removes that name, and starts
 * itself again by the name the system reports for it, as a master does
 * after its binary was replaced. */
int
respawn_deleted(const char *self)
{
    char path[4096];

    // The name must go before the query below, because the system adds " (deleted)" only once the
    // running file has lost it.
    if (unlink(self) != 0) {
        return 10;
    }
    DWORD n = GetModuleFileNameA(0, path, sizeof(path));
    // A result as long as the buffer means the path was cut off.
    if (n == 0 || n >= sizeof(path) || strstr(path, " (deleted)") == nullptr) {
        return 11;
    }
    std::string line = "helper_proc exit 33";
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof(si));
    // The path goes in with its " (deleted)" suffix; starting a process from such a name is what
    // this role checks.
    if (!CreateProcessA(path, line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &si, &pi))
    {
        return 12;
    }
    if (WaitForSingleObject(pi.hProcess, 20000) != WAIT_OBJECT_0) {
        return 13;
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    // 33 is the code given on the new command line, so seeing it proves that the copy really ran
    // its role.
    return code == 33 ? 0 : 14;
}

int
exit_process(const char *name)
{
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                  PAGE_READWRITE, 0, 65536, name);
    if (m == 0) {
        return 10;
    }
    /* A view keeps the mapping alive past its handle; ExitProcess must
     * release it too. */
    if (MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0) == nullptr) {
        return 11;
    }
    // Does not return. Status 5 tells this exit from the failures 10 and 11.
    ExitProcess(5);
}

} /* namespace */

int
main(int argc, char **argv)
{
    // Each role below also checks argc before it uses its arguments, so a call with too few falls
    // through to 99.
    std::string role = argc > 1 ? argv[1] : "";

    if (role == "report" && argc > 2) {
        return report(argc, argv);
    }
    if (role == "exit" && argc > 2) {
        return atoi(argv[2]);
    }
    if (role == "sleep") {
        Sleep(INFINITE);
        return 0;
    }
    if (role == "signal" && argc > 2) {
        // The signal should end the process; status 10 means it was still alive after 20 seconds.
        kill(getpid(), atoi(argv[2]));
        Sleep(20000);
        return 10;
    }
    if (role == "spawn-sleeper" && argc > 2) {
        // /proc/self/exe starts the same binary again without knowing where it is installed.
        return spawn_sleeper("/proc/self/exe", argv[2]);
    }
    if (role == "map-open" && argc > 3) {
        return map_open(argv[2], (SIZE_T) atol(argv[3]));
    }
    if (role == "map-hold" && argc > 4) {
        return map_hold(argv[2], (SIZE_T) atol(argv[3]), argv[4]);
    }
    if (role == "event-set" && argc > 2) {
        HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
        if (h == 0) {
            // A missing event gets a status of its own, so a test can expect it apart from other
            // failures.
            return GetLastError() == ERROR_FILE_NOT_FOUND ? 2 : 10;
        }
        return SetEvent(h) ? 0 : 11;
    }
    if (role == "event-hold" && argc > 3) {
        return event_hold(argv[2], argv[3]);
    }
    if (role == "mutex-hold" && argc > 3) {
        return mutex_hold(argv[2], argv[3]);
    }
    if (role == "ctrl-default") {
        return ctrl_default();
    }
    if (role == "detached-handler" && argc > 2) {
        return detached_handler(argv[2]);
    }
    if (role == "freeconsole" && argc > 2) {
        FreeConsole();
        return write_file(argv[2], status_field("SigIgn") + "\n") ? 0 : 3;
    }
    if (role == "respawn-deleted" && argc > 2) {
        return respawn_deleted(argv[2]);
    }
    if (role == "open-dir") {
        return object_dir_init() ? 0 : 10;
    }
    if (role == "exit-process" && argc > 2) {
        return exit_process(argv[2]);
    }
    return 99;
}
