/*
 * System part of the compatibility layer: version and system information,
 * environment variables, the program's own file name, console writes,
 * dynamic loading, the registry and the event log.
 */
#ifndef VLN_WIN32_SYSTEM_H
#define VLN_WIN32_SYSTEM_H

#include "win32_base.h"

namespace win32 {

/* --- version ----------------------------------------------------------- */

const DWORD VER_PLATFORM_WIN32_NT = 2;
const BYTE  VER_NT_SERVER = 3;

struct OSVERSIONINFOA {
    DWORD  dwOSVersionInfoSize;
    DWORD  dwMajorVersion;
    DWORD  dwMinorVersion;
    DWORD  dwBuildNumber;
    DWORD  dwPlatformId;
    CHAR   szCSDVersion[128];
};

struct OSVERSIONINFOEXA {
    DWORD  dwOSVersionInfoSize;
    DWORD  dwMajorVersion;
    DWORD  dwMinorVersion;
    DWORD  dwBuildNumber;
    DWORD  dwPlatformId;
    CHAR   szCSDVersion[128];
    WORD   wServicePackMajor;
    WORD   wServicePackMinor;
    WORD   wSuiteMask;
    BYTE   wProductType;
    BYTE   wReserved;
};

struct OSVERSIONINFOW {
    DWORD  dwOSVersionInfoSize;
    DWORD  dwMajorVersion;
    DWORD  dwMinorVersion;
    DWORD  dwBuildNumber;
    DWORD  dwPlatformId;
    WCHAR  szCSDVersion[128];
};

struct OSVERSIONINFOEXW {
    DWORD  dwOSVersionInfoSize;
    DWORD  dwMajorVersion;
    DWORD  dwMinorVersion;
    DWORD  dwBuildNumber;
    DWORD  dwPlatformId;
    WCHAR  szCSDVersion[128];
    WORD   wServicePackMajor;
    WORD   wServicePackMinor;
    WORD   wSuiteMask;
    BYTE   wProductType;
    BYTE   wReserved;
};

/*
 * Fills the version record whose size the caller put in
 * dwOSVersionInfoSize (the basic or the extended record; any other size
 * fails with 122).  Platform id 2; major, minor and build are the first
 * three numbers of the kernel release; the service-pack text is
 * "Linux <release>"; the extended part reports no service pack, suite 0,
 * server product type.
 */
BOOL GetVersionExA(OSVERSIONINFOA *info);
BOOL GetVersionExW(OSVERSIONINFOW *info);

/* --- system information ------------------------------------------------ */

const WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
const WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
const WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
const WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xffff;

struct SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct { WORD wProcessorArchitecture; WORD wReserved; };
    };
    DWORD      dwPageSize;
    LPVOID     lpMinimumApplicationAddress;
    LPVOID     lpMaximumApplicationAddress;
    DWORD_PTR  dwActiveProcessorMask;
    DWORD      dwNumberOfProcessors;
    DWORD      dwProcessorType;
    DWORD      dwAllocationGranularity;
    WORD       wProcessorLevel;
    WORD       wProcessorRevision;
};

/* The allocation granularity the layer reports and honours for views. */
const DWORD ALLOCATION_GRANULARITY = 65536;

/* Real page size, 64 KB allocation granularity, and the processors this
 * process may run on (sched_getaffinity), so a worker count of "auto"
 * follows taskset and cgroup cpusets. */
void GetSystemInfo(SYSTEM_INFO *info);

/* --- environment ------------------------------------------------------- */

/*
 * Copies the value of name into buf (size units).  Returns its length
 * without the NUL; when it does not fit, the size needed including the
 * NUL and buf is untouched.  An unset variable gives 0 with 203; an empty
 * one 0 with the last error 0.
 */
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size);
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buf, DWORD size);

/* Sets name to value, or removes it when value is null.  A name that is
 * empty or holds "=" fails with 87. */
BOOL  SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
BOOL  SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

/* --- the program's file name ------------------------------------------- */

/*
 * The full name of module (null: the program itself) in buf of size
 * units.  Returns the length without the NUL; when the name does not fit
 * it is cut to size - 1 units, NUL-terminated, size is returned and the
 * last error is 122.  0 on failure.
 */
DWORD GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buf, DWORD size);

/* --- console ----------------------------------------------------------- */

/* Code pages: everything is UTF-8 here. */
const UINT CP_UTF8 = 65001;
UINT GetACP();
UINT GetOEMCP();
UINT GetConsoleOutputCP();

/* The OEM conversion is the identity: copies n bytes from src to dst
 * (which may be the same buffer).  Always TRUE. */
BOOL CharToOemBuffA(LPCSTR src, LPSTR dst, DWORD n);

/* Writes n bytes to the console handle h, as WriteFile does. */
BOOL WriteConsoleA(HANDLE h, LPCVOID buf, DWORD n, LPDWORD written,
                   LPVOID reserved);

/* --- dynamic loading --------------------------------------------------- */

/* The generic function pointer (void (*)(void) converts to and from any
 * function pointer without a cast-function-type warning). */
typedef void (*FARPROC)();

/*
 * Loads a shared object with dlopen(RTLD_NOW) ("\" in the name becomes
 * "/").  "ws2_32.dll" gives the layer's own socket module.  Null with 126
 * on failure; the loader's text is kept for FormatMessage.
 */
HMODULE LoadLibraryA(LPCSTR name);
HMODULE LoadLibraryW(LPCWSTR name);

/*
 * The address of symbol name in module (dlsym), or for the socket module
 * the layer's own export of that name.  Null with 127 when there is none;
 * the loader's text is kept for FormatMessage.
 */
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

/* Unloads a module LoadLibrary gave (dlclose); FALSE with 126 and the
 * loader's text on failure.  The pseudo modules are never unloaded. */
BOOL    FreeLibrary(HMODULE module);

/*
 * A module that is already loaded, without loading it: null gives the
 * program itself, "ws2_32.dll" the layer's socket module (always
 * present), another name a library already in the process (126 if not).
 */
HMODULE GetModuleHandleA(LPCSTR name);
HMODULE GetModuleHandleW(LPCWSTR name);

/* --- registry ---------------------------------------------------------- */

typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef DWORD REGSAM;

#define HKEY_LOCAL_MACHINE ((win32::HKEY) (win32::ULONG_PTR) 0x80000002)
const REGSAM KEY_SET_VALUE = 0x0002;
const DWORD  REG_OPTION_NON_VOLATILE = 0;
const DWORD  REG_CREATED_NEW_KEY = 1;
const DWORD  REG_OPENED_EXISTING_KEY = 2;
const DWORD  REG_SZ = 1;
const DWORD  REG_EXPAND_SZ = 2;
const DWORD  REG_DWORD = 4;

/* There is no registry here: creating a key, setting a value and closing
 * succeed without storing anything (result ERROR_SUCCESS).  The key given
 * back is a non-null placeholder. */
LONG RegCreateKeyExA(HKEY key, LPCSTR subkey, DWORD reserved, LPSTR cls,
                     DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES sa,
                     PHKEY result, LPDWORD disposition);
LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type,
                    const BYTE *data, DWORD size);
LONG RegCloseKey(HKEY key);

/* --- event log --------------------------------------------------------- */

const WORD EVENTLOG_SUCCESS          = 0x0000;
const WORD EVENTLOG_ERROR_TYPE       = 0x0001;
const WORD EVENTLOG_WARNING_TYPE     = 0x0002;
const WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

/* Opens an event source: the handle names the syslog ident for later
 * reports.  0 (NULL) on failure. */
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);

/*
 * Sends the first of the strings to the event-log sink (by default
 * syslog(3), facility LOG_USER, ident = the source; error events at
 * LOG_ERR, warnings at LOG_WARNING, others at LOG_INFO).  CR and LF
 * become spaces, and the blanks they leave at the end are dropped, so
 * the report is one syslog line.
 */
BOOL   ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id,
                    LPVOID sid, WORD nstrings, DWORD data_size,
                    LPCSTR *strings, LPVOID data);

/* Closes an event source. */
BOOL   DeregisterEventSource(HANDLE source);

/* Receives each report: the source's name, the syslog priority
 * (LOG_USER | level) and the one-line text. */
typedef void (*event_log_sink_pt)(const char *ident, int priority,
                                  const char *text);

/* Replaces the event-log sink (null restores syslog); returns the one it
 * replaces.  Tests capture reports through it. */
event_log_sink_pt set_event_log_sink(event_log_sink_pt sink);

} /* namespace win32 */

#endif /* VLN_WIN32_SYSTEM_H */
