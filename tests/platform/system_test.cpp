/*
 * Version, system information, environment, the program's name, console
 * writes, registry, event log and dynamic loading through the layer.
 */
#include "win32.h"
#include "layer_test_util.h"

#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <sched.h>
#include <string>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using namespace win32;

namespace {

// Returns the text the layer gives for an error id, or an empty string when the call yields no
// characters. The string is built from the returned length, so it does not rely on a terminating
// NUL in buf.
std::string
message(DWORD id)
{
    char   buf[2048];
    DWORD  n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM
                              | FORMAT_MESSAGE_IGNORE_INSERTS,
                              nullptr, id, LANG_ENGLISH_US, buf, sizeof(buf),
                              nullptr);

    return n == 0 ? std::string() : std::string(buf, n);
}

// The numbers start at zero, so a release string with fewer than three of them leaves the
// remaining fields at 0 instead of undefined.
struct kernel {
    unsigned     major = 0, minor = 0, build = 0;
    std::string  release;
};

kernel
uname_kernel()
{
    kernel          k;
    struct utsname  u;

    // A fatal ASSERT cannot be used here, because it returns without a value and this function has
    // to return a record.
    EXPECT_EQ(uname(&u), 0);
    // Parsing stops at the first character that does not fit: "6.1.0-13-amd64" gives 6, 1 and 0,
    // and the suffix survives only in the full release string.
    sscanf(u.release, "%u.%u.%u", &k.major, &k.minor, &k.build);
    k.release = u.release;
    return k;
}

TEST(LayerSystem, VersionRecords)
{
    kernel            k = uname_kernel();
    OSVERSIONINFOEXA  ex;
    OSVERSIONINFOA    basic;

    // The 0xee fill exposes fields the call leaves unwritten: the service pack and suite mask
    // would read 0xeeee rather than the 0 expected below.
    memset(&ex, 0xee, sizeof(ex));
    // The size tells the call which record it was handed, so it has to be set after the fill and
    // before the call.
    ex.dwOSVersionInfoSize = sizeof(ex);
    ASSERT_TRUE(GetVersionExA((OSVERSIONINFOA *) &ex));
    EXPECT_EQ(ex.dwPlatformId, 2u);
    EXPECT_EQ(ex.dwMajorVersion, k.major);
    EXPECT_EQ(ex.dwMinorVersion, k.minor);
    EXPECT_EQ(ex.dwBuildNumber, k.build);
    EXPECT_EQ(std::string(ex.szCSDVersion), "Linux " + k.release);
    EXPECT_EQ(ex.wServicePackMajor, 0);
    EXPECT_EQ(ex.wSuiteMask, 0);
    EXPECT_EQ(ex.wProductType, VER_NT_SERVER);

    basic.dwOSVersionInfoSize = sizeof(basic);
    ASSERT_TRUE(GetVersionExA(&basic));
    EXPECT_EQ(basic.dwMajorVersion, k.major);

    // 100 is the size of neither record form, so the call has to refuse it instead of writing a
    // partial record.
    basic.dwOSVersionInfoSize = 100;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExA(&basic));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    OSVERSIONINFOW  w;

    w.dwOSVersionInfoSize = sizeof(w);
    ASSERT_TRUE(GetVersionExW(&w));
    EXPECT_EQ(w.dwPlatformId, 2u);
    EXPECT_EQ(w.dwMinorVersion, k.minor);
    // The first character of "Linux " is enough to show that the text was widened into 16-bit
    // units.
    EXPECT_EQ(w.szCSDVersion[0], u'L');
}

TEST(LayerSystem, SystemInfo)
{
    SYSTEM_INFO  si;
    cpu_set_t    set;

    GetSystemInfo(&si);
    // The reference is the set of processors this thread may run on, not the number fitted in the
    // machine, which can be larger.
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);

    EXPECT_EQ(si.dwPageSize, (DWORD) sysconf(_SC_PAGESIZE));
    EXPECT_EQ(si.dwAllocationGranularity, 65536u);
    EXPECT_EQ(si.dwNumberOfProcessors, (DWORD) CPU_COUNT(&set));
    EXPECT_NE(si.dwActiveProcessorMask, 0u);
}

TEST(LayerSystem, SystemInfoFollowsAffinity)
{
    cpu_set_t  old, one;

    ASSERT_EQ(sched_getaffinity(0, sizeof(old), &old), 0);

    int  cpu = 0;
    // Finds the lowest processor allowed. The loop ends because a running thread has at least one
    // processor in its set.
    while (!CPU_ISSET(cpu, &old)) {
        cpu++;
    }
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);

    SYSTEM_INFO  si;

    GetSystemInfo(&si);
    // The old set goes back before the result is checked, so a failed expectation cannot leave
    // later tests pinned to one processor.
    sched_setaffinity(0, sizeof(old), &old);

    EXPECT_EQ(si.dwNumberOfProcessors, 1u);
}

TEST(LayerSystem, EnvironmentVariables)
{
    char  buf[64];

    ASSERT_TRUE(SetEnvironmentVariableA("VLN_LAYER_TEST", "value-1"));
    // On success the count leaves out the NUL: "value-1" gives 7.
    EXPECT_EQ(GetEnvironmentVariableA("VLN_LAYER_TEST", buf, sizeof(buf)),
              7u);
    EXPECT_STREQ(buf, "value-1");
    EXPECT_STREQ(getenv("VLN_LAYER_TEST"), "value-1");

    /* too small: the size needed with the NUL, buffer untouched */
    strcpy(buf, "untouched");
    // Seven characters and the NUL need 8 bytes, so a size of 7 is the largest that still fails.
    EXPECT_EQ(GetEnvironmentVariableA("VLN_LAYER_TEST", buf, 7), 8u);
    EXPECT_STREQ(buf, "untouched");

    ASSERT_TRUE(SetEnvironmentVariableA("VLN_LAYER_TEST", ""));
    // A count of 0 is ambiguous: the variable may be empty or absent. The last error decides, so
    // 99 is planted to prove that reading an empty value resets it to 0.
    SetLastError(99);
    EXPECT_EQ(GetEnvironmentVariableA("VLN_LAYER_TEST", buf, sizeof(buf)),
              0u);
    EXPECT_EQ(GetLastError(), 0u);

    // A null value deletes the variable, unlike the empty string above, and the C library's
    // environment must lose it too.
    ASSERT_TRUE(SetEnvironmentVariableA("VLN_LAYER_TEST", nullptr));
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableA("VLN_LAYER_TEST", buf, sizeof(buf)),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    EXPECT_EQ(getenv("VLN_LAYER_TEST"), nullptr);

    // An empty name and one containing '=' cannot be stored as NAME=value, so both are refused.
    for (const char *bad : { "", "A=B" }) {
        SetLastError(0);
        EXPECT_FALSE(SetEnvironmentVariableA(bad, "x")) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << bad;
    }
}

TEST(LayerSystem, WideEnvironmentVariables)
{
    WCHAR  buf[32];

    ASSERT_TRUE(SetEnvironmentVariableW((LPCWSTR) u"VLN_LAYER_W",
                                        (LPCWSTR) u"caf\u00e9"));
    // The wide value reaches the C environment as UTF-8: the last letter is one 16-bit unit but
    // two bytes, so 4 units become 5 bytes.
    EXPECT_STREQ(getenv("VLN_LAYER_W"), "caf\xc3\xa9");
    EXPECT_EQ(GetEnvironmentVariableW((LPCWSTR) u"VLN_LAYER_W", buf, 32), 4u);
    EXPECT_EQ(std::u16string((const char16_t *) buf), u"caf\u00e9");
    // Sizes count 16-bit units here. Four units hold the letters but not the NUL, so the answer is
    // the 5 needed.
    EXPECT_EQ(GetEnvironmentVariableW((LPCWSTR) u"VLN_LAYER_W", buf, 4), 5u);

    ASSERT_TRUE(SetEnvironmentVariableW((LPCWSTR) u"VLN_LAYER_W", nullptr));
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW((LPCWSTR) u"VLN_LAYER_W", buf, 32), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST(LayerSystem, ModuleFileName)
{
    char     exe[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for the NUL stored below.
    ssize_t  n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);

    ASSERT_GT(n, 0);
    exe[n] = '\0';

    char   buf[PATH_MAX];
    WCHAR  w[PATH_MAX];

    EXPECT_EQ(GetModuleFileNameA(nullptr, buf, sizeof(buf)), (DWORD) n);
    EXPECT_STREQ(buf, exe);
    // The unit count equals the byte count as long as the path is plain ASCII.
    EXPECT_EQ(GetModuleFileNameW(nullptr, w, PATH_MAX), (DWORD) n);
    EXPECT_EQ(w[0], u'/');

    /* too small: cut, terminated, the size given back, 122 */
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(nullptr, buf, 5), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A size of 5 leaves room for four characters of the path and the NUL.
    EXPECT_EQ(std::string(buf), std::string(exe, 4));
}

TEST(LayerSystem, ConsoleWrites)
{
    char  text[] = "h\xc3\xa9llo";
    char  copy[sizeof(text)];

    // The size includes the NUL, 7 bytes in all, so the copy is a complete string as well.
    EXPECT_TRUE(CharToOemBuffA(text, copy, sizeof(text)));
    EXPECT_EQ(memcmp(text, copy, sizeof(text)), 0);
    // Source and destination may be the same buffer.
    EXPECT_TRUE(CharToOemBuffA(text, text, sizeof(text)));
    EXPECT_STREQ(text, "h\xc3\xa9llo");
    EXPECT_EQ(GetConsoleOutputCP(), CP_UTF8);

    int  p[2];

    ASSERT_EQ(pipe(p), 0);

    DWORD  n = 0;
    char   got[16] = {};

    // The write end of a pipe stands in for the console, since the call takes a plain descriptor.
    // The count is in bytes: five characters, one of them two bytes long, make 6.
    EXPECT_TRUE(WriteConsoleA(p[1], text, 6, &n, nullptr));
    EXPECT_EQ(n, 6u);
    // The six bytes are already in the pipe, so this read cannot block. got was zeroed, which
    // terminates the text for the comparison below.
    EXPECT_EQ(read(p[0], got, sizeof(got)), 6);
    EXPECT_STREQ(got, text);
    close(p[0]);
    close(p[1]);
}

// Only the return codes and a non-null key are checked, following the sequence a program uses to
// register its event source. No value is read back.
TEST(LayerSystem, RegistryCallsSucceedWithoutStoring)
{
    HKEY   key = nullptr;
    DWORD  disp = 0, types = 1;
    const char value[] = "%SystemRoot%\\System32\\netmsg.dll";

    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
              "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\velno",
              0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
              &key, &disp), (LONG) ERROR_SUCCESS);
    EXPECT_NE(key, nullptr);
    EXPECT_EQ(RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                             (const BYTE *) value, sizeof(value) - 1),
              (LONG) ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "TypesSupported", 0, REG_DWORD,
                             (const BYTE *) &types, sizeof(types)),
              (LONG) ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), (LONG) ERROR_SUCCESS);
}

struct report {
    std::string  ident;
    int          priority;
    std::string  text;
};

std::vector<report>  reports;

// Stands in for the event log sink. The record's std::string members copy both texts, so nothing
// depends on the caller's buffers after the return.
void
capture(const char *ident, int priority, const char *text)
{
    reports.push_back({ ident, priority, text });
}

TEST(LayerEventLog, ReportReachesTheSinkOnOneLine)
{
    reports.clear();
    // The previous sink is kept so that it can be put back once the reports are in.
    event_log_sink_pt  old = set_event_log_sink(capture);

    HANDLE  src = RegisterEventSourceA(nullptr, "velno");

    ASSERT_NE(src, 0);

    // Nine strings are passed, eight of them empty; the expected text below shows that the empty
    // ones add nothing, not even a space.
    const char  *strings[9] = {
        "/usr/sbin/velno:\r\nCreateFile() \"x\" failed\r\nsecond\nthird\r\n",
        "", "", "", "", "", "", "", ""
    };

    EXPECT_TRUE(ReportEventA(src, EVENTLOG_ERROR_TYPE, 0, 3299, nullptr, 9,
                             0, strings, nullptr));
    EXPECT_TRUE(ReportEventA(src, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1,
                             0, strings, nullptr));
    EXPECT_TRUE(DeregisterEventSource(src));

    SetLastError(0);
    // A deregistered source is refused before anything reaches the sink, which is why only two
    // reports are expected below.
    EXPECT_FALSE(ReportEventA(src, EVENTLOG_ERROR_TYPE, 0, 3299, nullptr, 1,
                              0, strings, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    set_event_log_sink(old);

    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].ident, "velno");
    EXPECT_EQ(reports[0].priority, LOG_USER | LOG_ERR);
    // Each CR and each LF turns into one space, so "\r\n" leaves two and "\n" leaves one, while
    // the line end at the very end is dropped.
    EXPECT_EQ(reports[0].text,
              "/usr/sbin/velno:  CreateFile() \"x\" failed  second third");
    EXPECT_EQ(reports[1].priority, LOG_USER | LOG_WARNING);
}

TEST(LayerEventLog, SourcesNeedAName)
{
    SetLastError(0);
    EXPECT_EQ(RegisterEventSourceA(nullptr, ""), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The last error is not reset in between; the code expected next differs from the one above,
    // so a stale value would show.
    EXPECT_EQ(RegisterEventSourceA("remote-host", "velno"), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(LayerModules, MissingLibraryGives126WithTheLoaderText)
{
    const char  *name = "/nonexistent/dir/libvln-missing.so";

    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    // Fetched before the test calls dlopen itself, so the words can only come from the layer's own
    // failed load.
    std::string  text = message(ERROR_MOD_NOT_FOUND);

    /* the same words the loader itself gives for that file */
    EXPECT_EQ(dlopen(name, RTLD_NOW), nullptr);
    // dlerror clears its message when read, so it is called just once.
    EXPECT_EQ(text, std::string(dlerror()));
    EXPECT_NE(text.find("libvln-missing.so"), std::string::npos);
}

TEST(LayerModules, LoadLookUpAndFree)
{
    HMODULE  m = LoadLibraryA("libm.so.6");

    ASSERT_NE(m, nullptr);

    typedef double (*cos_pt)(double);
    cos_pt  f = reinterpret_cast<cos_pt>(GetProcAddress(m, "cos"));

    ASSERT_NE(f, nullptr);
    EXPECT_DOUBLE_EQ(f(0.0), 1.0);

    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, "vln_no_such_symbol"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // The message names the symbol that was looked up, so the text belongs to the latest failure
    // and is not a fixed string per code.
    EXPECT_NE(message(ERROR_PROC_NOT_FOUND).find("vln_no_such_symbol"),
              std::string::npos);

    // Asked while m is still held, so the library is certain to be loaded.
    EXPECT_NE(GetModuleHandleA("libm.so.6"), nullptr);
    EXPECT_TRUE(FreeLibrary(m));

    SetLastError(0);
    EXPECT_EQ(GetModuleHandleA("libvln-never-loaded.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    // A null name means the program itself. The lookup through it also reaches the libraries it
    // was linked with, which is how malloc is found.
    EXPECT_NE(GetProcAddress(GetModuleHandleA(nullptr), "malloc"), nullptr);
}

TEST(LayerModules, SocketLibraryExportsComeFromTheLayer)
{
    // The name matches in either case and with or without its suffix.
    for (const char *name : { "ws2_32.dll", "WS2_32.DLL", "ws2_32" }) {
        HMODULE  ws = GetModuleHandleA(name);

        ASSERT_NE(ws, nullptr) << name;
        // The address must be that of the layer's own function, so no library file is involved.
        EXPECT_EQ(GetProcAddress(ws, "WSAPoll"),
                  reinterpret_cast<FARPROC>(&win32::WSAPoll)) << name;
    }

    HMODULE  ws = GetModuleHandleA("ws2_32.dll");

    SetLastError(0);
    EXPECT_EQ(GetProcAddress(ws, "WSAPollNot"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // Loading gives the same handle as looking it up, and freeing it succeeds without making the
    // module go away.
    EXPECT_EQ(LoadLibraryA("ws2_32.dll"), ws);
    EXPECT_TRUE(FreeLibrary(ws));
    EXPECT_EQ(GetModuleHandleA("ws2_32.dll"), ws);
}

} /* namespace */
