/*
 * Version and system information, environment variables, console writes,
 * the registry and the event log.
 */
#include "win32_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

namespace win32 {

// Answers Windows system calls with Linux ones: the version comes from uname, processor data from
// sched_getaffinity or sysconf, variables from the process environment. The registry calls keep
// nothing and report success. Narrow and wide version calls share one template, and the
// environment calls meet in env_get and env_set under one mutex. An event source must be
// registered before it can report: registration stores its name under a new descriptor, a report
// looks the name up and passes one line of text to the current sink, and deregistration drops the
// entry and closes the descriptor.
static_assert(sizeof(OSVERSIONINFOA) == 148, "basic version record");
// fill_version tells the two records apart by size alone, so the sizes must stay exact and
// different.
static_assert(sizeof(OSVERSIONINFOEXA) == 156, "extended version record");

/* --- version ----------------------------------------------------------- */

namespace {

// The text array is as long as szCSDVersion in the narrow record (148 bytes less five 4-byte
// fields leaves 128), which lets GetVersionExA copy it whole.
struct kernel_version {
    DWORD  major, minor, build;
    char   text[128];
};

kernel_version
read_kernel_version()
{
    // Zeroed first, so a failing uname yields version 0.0.0 with an empty text instead of stack
    // contents.
    kernel_version  v = {};
    struct utsname  u;

    if (uname(&u) == 0) {
        unsigned  a = 0, b = 0, c = 0;

        // Scanning stops at the first character that does not fit: "6.8.0-45-generic" gives 6, 8
        // and 0, and a part that is absent stays 0.
        sscanf(u.release, "%u.%u.%u", &a, &b, &c);
        v.major = a;
        v.minor = b;
        v.build = c;
        snprintf(v.text, sizeof(v.text), "Linux %s", u.release);
    }
    return v;
}

/* Fills the fields the narrow and wide records share and the extended
 * tail when the caller asked for it; the text is given back for the
 * caller's character type. */
template <typename Basic, typename Ex>
bool
fill_version(Basic *info, kernel_version *v)
{
    // The caller must set the size field before the call; it selects how much of the record may be
    // written.
    DWORD  size = info->dwOSVersionInfoSize;

    if (size != sizeof(Basic) && size != sizeof(Ex)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }

    *v = read_kernel_version();
    // Clears all but the caller's size field. GetVersionExW depends on this for the zero that ends
    // its text.
    memset((char *) info + sizeof(DWORD), 0, size - sizeof(DWORD));

    info->dwMajorVersion = v->major;
    info->dwMinorVersion = v->minor;
    info->dwBuildNumber = v->build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;

    // Only the extended record has this field; writing it to a basic one would go past the
    // caller's buffer.
    if (size == sizeof(Ex)) {
        ((Ex *) info)->wProductType = VER_NT_SERVER;
    }
    return true;
}

} /* namespace */

BOOL
GetVersionExA(OSVERSIONINFOA *info)
{
    kernel_version  v;

    if (!fill_version<OSVERSIONINFOA, OSVERSIONINFOEXA>(info, &v)) {
        return FALSE;
    }
    // snprintf has ended the text within its 128 bytes, so copying the full array brings the
    // terminator along.
    memcpy(info->szCSDVersion, v.text, sizeof(info->szCSDVersion));
    return TRUE;
}

BOOL
GetVersionExW(OSVERSIONINFOW *info)
{
    kernel_version  v;
    std::u16string  w;

    if (!fill_version<OSVERSIONINFOW, OSVERSIONINFOEXW>(info, &v)) {
        return FALSE;
    }
    // A release text that does not convert leaves the field empty, and the call still succeeds
    // with the numbers. At most 127 units are copied, so the last one keeps the zero from
    // fill_version.
    if (utf8_to_utf16(v.text, strlen(v.text), &w)) {
        memcpy(info->szCSDVersion, w.data(),
               std::min(w.size(), (size_t) 127) * sizeof(WCHAR));
    }
    return TRUE;
}

/* --- system information ------------------------------------------------ */

void
GetSystemInfo(SYSTEM_INFO *info)
{
    cpu_set_t  set;
    DWORD      ncpu = 0;
    DWORD_PTR  mask = 0;

    memset(info, 0, sizeof(*info));

#if defined(__x86_64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif

    info->dwPageSize = (DWORD) sysconf(_SC_PAGESIZE);
    info->lpMinimumApplicationAddress = (LPVOID) (uintptr_t) 0x10000;
    info->lpMaximumApplicationAddress = (LPVOID) (uintptr_t) 0x7ffffffeffffULL;
    info->dwAllocationGranularity = ALLOCATION_GRANULARITY;

    // Counts the processors the calling thread may run on, not those installed: with affinity to
    // processors 2 and 3 the count is 2 and the mask 0xc.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        ncpu = (DWORD) CPU_COUNT(&set);
        for (int i = 0; i < 64; i++) {
            if (CPU_ISSET(i, &set)) {
                mask |= (DWORD_PTR) 1 << i;
            }
        }
    }
    // Reached when the affinity call fails. The online count stands in, and at least one processor
    // is reported.
    if (ncpu == 0) {
        long  n = sysconf(_SC_NPROCESSORS_ONLN);

        ncpu = n > 0 ? (DWORD) n : 1;
        // Shifting a 64-bit value by 64 is undefined, hence the separate case for a full mask; 4
        // processors give 0xf.
        mask = ncpu >= 64 ? ~(DWORD_PTR) 0 : (((DWORD_PTR) 1 << ncpu) - 1);
    }

    info->dwNumberOfProcessors = ncpu;
    info->dwActiveProcessorMask = mask;
}

/* --- environment ------------------------------------------------------- */

/* getenv and setenv are not safe against each other; the layer's callers
 * at least never race among themselves. */
static std::mutex  env_lock;

// Runs before the environment is touched and sets the last error itself. An '=' cannot be part of
// a name because it ends the name in an environment entry.
static bool
env_name_ok(const char *name)
{
    if (name == nullptr || name[0] == '\0' || strchr(name, '=') != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

/* The value of name, or false with 203. */
static bool
env_get(const char *name, std::string *value)
{
    std::lock_guard<std::mutex>  g(env_lock);
    const char                  *v = getenv(name);

    if (v == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return false;
    }
    // Copied while the lock is held: getenv returns a pointer into the environment, which a later
    // env_set may change or release.
    value->assign(v);
    return true;
}

static BOOL
env_set(const char *name, const char *value)
{
    std::lock_guard<std::mutex>  g(env_lock);
    int                          r;

    // A null value removes the variable, while an empty string keeps it with an empty value.
    // Removing a variable that does not exist succeeds.
    r = value ? setenv(name, value, 1) : unsetenv(name);
    if (r == -1) {
        SetLastError(map_file_errno(errno, nullptr, false));
        return FALSE;
    }
    return TRUE;
}

DWORD
GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size)
{
    std::string  v;

    if (!env_name_ok(name) || !env_get(name, &v)) {
        return 0;
    }
    // An empty value also returns 0 when it fits, so the last error is cleared to let the caller
    // tell it from a failure.
    if (v.empty()) {
        SetLastError(ERROR_SUCCESS);
    }
    // Too small a buffer gets the size needed with the terminator, a successful copy returns the
    // length without it. For "abc", size 3 returns 4 and writes nothing; size 4 returns 3.
    if (buf == nullptr || v.size() >= size) {
        return (DWORD) v.size() + 1;
    }
    memcpy(buf, v.c_str(), v.size() + 1);
    return (DWORD) v.size();
}

DWORD
GetEnvironmentVariableW(LPCWSTR name, LPWSTR buf, DWORD size)
{
    std::string  n, v;

    if (name == nullptr || !utf16_to_utf8(name, wide_length(name), &n)) {
        SetLastError(name ? ERROR_NO_UNICODE_TRANSLATION
                          : ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!env_name_ok(n.c_str()) || !env_get(n.c_str(), &v)) {
        return 0;
    }
    if (v.empty()) {
        SetLastError(ERROR_SUCCESS);
    }
    // Sizes here count UTF-16 units, so the length is worked out after conversion and not from the
    // UTF-8 bytes.
    return copy_out_wide(v.data(), v.size(), buf, size);
}

BOOL
SetEnvironmentVariableA(LPCSTR name, LPCSTR value)
{
    return env_name_ok(name) ? env_set(name, value) : FALSE;
}

BOOL
SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value)
{
    std::string  n, v;

    if (name == nullptr || !utf16_to_utf8(name, wide_length(name), &n)
        || (value && !utf16_to_utf8(value, wide_length(value), &v)))
    {
        SetLastError(name ? ERROR_NO_UNICODE_TRANSLATION
                          : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!env_name_ok(n.c_str())) {
        return FALSE;
    }
    // The null is passed on as null, because v is empty both for a null value and for an empty
    // one, and only null may delete.
    return env_set(n.c_str(), value ? v.c_str() : nullptr);
}

/* --- console ----------------------------------------------------------- */

UINT GetACP() { return CP_UTF8; }
UINT GetOEMCP() { return CP_UTF8; }
UINT GetConsoleOutputCP() { return CP_UTF8; }

// The code pages reported above are all UTF-8, so there is nothing to convert. memmove permits
// overlapping buffers.
BOOL
CharToOemBuffA(LPCSTR src, LPSTR dst, DWORD n)
{
    if (src != dst) {
        memmove(dst, src, n);
    }
    return TRUE;
}

BOOL
WriteConsoleA(HANDLE h, LPCVOID buf, DWORD n, LPDWORD written,
              LPVOID reserved)
{
    (void) reserved;
    // A narrow character is one byte, so n serves unchanged as the byte count.
    return WriteFile(h, buf, n, written, nullptr);
}

/* --- registry ---------------------------------------------------------- */

static char  registry_key_tag;

// Any key and subkey get the same handle, the address of a static byte: it is not null, and there
// is nothing to free in RegCloseKey.
LONG
RegCreateKeyExA(HKEY key, LPCSTR subkey, DWORD reserved, LPSTR cls,
                DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES sa,
                PHKEY result, LPDWORD disposition)
{
    (void) key; (void) subkey; (void) reserved; (void) cls;
    (void) options; (void) sam; (void) sa;

    if (result) {
        *result = (HKEY) &registry_key_tag;
    }
    if (disposition) {
        *disposition = REG_OPENED_EXISTING_KEY;
    }
    return ERROR_SUCCESS;
}

// The value is dropped, yet success is returned so that a caller storing settings carries on.
LONG
RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type,
               const BYTE *data, DWORD size)
{
    (void) key; (void) name; (void) reserved; (void) type;
    (void) data; (void) size;
    return ERROR_SUCCESS;
}

LONG
RegCloseKey(HKEY key)
{
    (void) key;
    return ERROR_SUCCESS;
}

/* --- event log --------------------------------------------------------- */

namespace {

// Guards the sources map only. It is never held while a sink runs.
std::mutex                        sources_lock;
std::map<HANDLE, std::string>     sources;
std::mutex                        syslog_lock;

void
syslog_sink(const char *ident, int priority, const char *text)
{
    // openlog sets state shared by the whole process and may keep the ident pointer itself, so the
    // three calls stay together under the lock and ident must live until closelog.
    std::lock_guard<std::mutex>  g(syslog_lock);

    openlog(ident, LOG_PID, LOG_USER);
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    syslog(priority, "%s", text);
    closelog();
}

// Atomic so that set_event_log_sink can swap it while other threads report. A report that has
// already loaded the old sink still calls it.
std::atomic<event_log_sink_pt>  sink{syslog_sink};

int
event_priority(WORD type)
{
    switch (type) {
    case EVENTLOG_WARNING_TYPE: return LOG_USER | LOG_WARNING;
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_SUCCESS: return LOG_USER | LOG_INFO;
    // Error records and unlisted types alike are logged as errors.
    default: return LOG_USER | LOG_ERR;
    }
}

/* One syslog line: a record must not be split or forged by the line
 * ends of the text it carries. */
std::string
one_line(const char *text)
{
    std::string  s(text ? text : "");

    for (char &c : s) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    // Line ends have become spaces by now, so "disk full\r\n" ends up as "disk full". Spaces the
    // caller put at the end go too.
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

} /* namespace */

event_log_sink_pt
set_event_log_sink(event_log_sink_pt s)
{
    // Null restores the syslog sink. The previous sink is returned, so a caller can put it back
    // later.
    return sink.exchange(s ? s : syslog_sink);
}

HANDLE
RegisterEventSourceA(LPCSTR server, LPCSTR source)
{
    // Only the local log is served; a server name is refused.
    if (server != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    if (source == nullptr || source[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    /* a descriptor, like every handle, so it cannot collide with one */
    HANDLE  h = open("/dev/null", O_RDONLY | O_CLOEXEC);

    if (h == -1) {
        SetLastError(map_file_errno(errno, nullptr, false));
        return 0;
    }

    std::lock_guard<std::mutex>  g(sources_lock);

    // Assignment replaces an entry that may be left under this number if the descriptor was closed
    // without DeregisterEventSource.
    sources[h] = source;
    return h;
}

BOOL
ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id,
             LPVOID sid, WORD nstrings, DWORD data_size, LPCSTR *strings,
             LPVOID data)
{
    (void) category; (void) event_id; (void) sid; (void) data_size;
    (void) data;

    std::string  ident;

    {
        std::lock_guard<std::mutex>  g(sources_lock);
        auto                         it = sources.find(source);

        if (it == sources.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The name is copied so that the lock can be dropped before the sink is called; a sink may
        // then use the source functions without deadlock, and the source may be deregistered
        // meanwhile.
        ident = it->second;
    }

    // Only the first string is logged. With no strings, an empty text is still sent.
    std::string  text = one_line(nstrings > 0 && strings ? strings[0]
                                                         : nullptr);

    sink.load()(ident.c_str(), event_priority(type), text.c_str());
    return TRUE;
}

BOOL
DeregisterEventSource(HANDLE source)
{
    {
        std::lock_guard<std::mutex>  g(sources_lock);

        // The entry goes before the descriptor is closed. In the other order, another thread could
        // be given the same number by RegisterEventSourceA and lose its new entry here. An unknown
        // handle is not closed at all.
        if (sources.erase(source) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    close(source);
    return TRUE;
}

} /* namespace win32 */
