/*
 * Processes, threads, the command line, time and the console of the
 * compatibility layer.  Included through win32_sync.h.
 */
#ifndef VLN_WIN32_PROCESS_H
#define VLN_WIN32_PROCESS_H

#include "win32_base.h"

#include <ctime>

namespace win32 {

const DWORD STILL_ACTIVE = 259;

/* Creation flags.  CREATE_NO_WINDOW, DETACHED_PROCESS and
 * CREATE_NEW_PROCESS_GROUP are accepted (every child runs in its own
 * session without a terminal); CREATE_SUSPENDED is refused. */
const DWORD CREATE_SUSPENDED         = 0x00000004;
const DWORD DETACHED_PROCESS         = 0x00000008;
const DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
const DWORD CREATE_NO_WINDOW         = 0x08000000;

/* The start-up record: accepted for the signature, not used (the child's
 * standard handles are fixed: 0 and 1 on /dev/null, 2 inherited). */
struct STARTUPINFOA {
    DWORD   cb;
    LPSTR   lpReserved;
    LPSTR   lpDesktop;
    LPSTR   lpTitle;
    DWORD   dwX;
    DWORD   dwY;
    DWORD   dwXSize;
    DWORD   dwYSize;
    DWORD   dwXCountChars;
    DWORD   dwYCountChars;
    DWORD   dwFillAttribute;
    DWORD   dwFlags;
    WORD    wShowWindow;
    WORD    cbReserved2;
    BYTE   *lpReserved2;
    HANDLE  hStdInput;
    HANDLE  hStdOutput;
    HANDLE  hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE  hProcess;
    HANDLE  hThread;
    DWORD   dwProcessId;
    DWORD   dwThreadId;
};

/* Starts a program.  The command line is split into arguments by the
 * Windows quoting rules (GetCommandLineA joins them back exactly).  The
 * image is app when given, else the first argument (searched in PATH when
 * it has no "/"); when it is this program's own executable the child runs
 * /proc/self/exe, so master and workers are the same binary even after
 * the file was replaced.  env is a block of "name=value" strings, each
 * ending in a null, the block in another one; null passes this process's
 * environment.  dir, when given, is the child's working directory.
 *
 * The child dies when the thread that started it ends (so start workers
 * from the main thread), runs in a new session with an empty signal mask
 * and default signal actions, has 0 and 1 on /dev/null and 2 shared with
 * the parent, and holds no other descriptor except those marked with
 * HANDLE_FLAG_INHERIT that are either named in the VELNO variable of its
 * environment ("12;13;") or, with inherit_handles, all of them.
 *
 * A program that cannot be started fails the call (2 when it does not
 * exist, 5 when it may not be run, 193 when it is not an executable).
 * On success pi holds a process handle (waitable, signalled when the
 * process ends), a handle of its main thread, and both ids. */
BOOL CreateProcessA(LPCSTR app, LPSTR cmdline, SECURITY_ATTRIBUTES *psa,
                    SECURITY_ATTRIBUTES *tsa, BOOL inherit_handles,
                    DWORD flags, LPVOID env, LPCSTR dir, STARTUPINFOA *si,
                    PROCESS_INFORMATION *pi);

inline BOOL CreateProcess(LPCSTR app, LPSTR cmdline, SECURITY_ATTRIBUTES *psa,
                          SECURITY_ATTRIBUTES *tsa, BOOL inherit, DWORD flags,
                          LPVOID env, LPCSTR dir, STARTUPINFOA *si,
                          PROCESS_INFORMATION *pi)
{ return CreateProcessA(app, cmdline, psa, tsa, inherit, flags, env, dir,
                        si, pi); }

/* Stores STILL_ACTIVE (259) while the process runs; afterwards its exit
 * status, 128 + N after death by signal N, or the code TerminateProcess
 * gave.  The ended process is reaped here (or when its handle closes). */
BOOL GetExitCodeProcess(HANDLE process, LPDWORD code);

/* Kills the process; its exit code will read as code.  FALSE with 5 when
 * it has already ended. */
BOOL TerminateProcess(HANDLE process, DWORD code);

/* Ends the process: every layer object is closed first (named objects
 * drop their names when this was the last holder), then _exit; no
 * destructors or atexit handlers run while other threads may run. */
[[noreturn]] void ExitProcess(DWORD code);


/* Threads. */

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID arg);

/* Starts start(arg) in a new thread (stack_size 0: the default size).
 * Returns a handle that is signalled once the thread has ended and stores
 * the new thread's id (its kernel thread id, known before the call
 * returns) in *tid when tid is not null.  CREATE_SUSPENDED is refused
 * (50).  Null with the last error set on failure. */
HANDLE CreateThread(SECURITY_ATTRIBUTES *sa, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID arg, DWORD flags,
                    LPDWORD tid);

/* Ends the calling thread with the given exit code. */
[[noreturn]] void ExitThread(DWORD code);

/* Stores STILL_ACTIVE while the thread runs, then what its function
 * returned or the code given to ExitThread. */
BOOL GetExitCodeThread(HANDLE thread, LPDWORD code);

/* Suspends the calling thread for ms milliseconds (INFINITE: for ever). */
void Sleep(DWORD ms);

/* Gives up the rest of the time slice; always TRUE. */
BOOL SwitchToThread();


/* The command line: this process's arguments joined by the inverse of the
 * rules CreateProcessA splits by: an argument without blanks, tabs,
 * newlines or quotes is written as it is; any other is quoted, with a
 * quote written as \" and the backslashes before a quote or the closing
 * quote doubled. */
LPSTR GetCommandLineA();
inline LPSTR GetCommandLine() { return GetCommandLineA(); }


/* Time. */

#ifndef VLN_WIN32_SYSTEMTIME_DEFINED
#define VLN_WIN32_SYSTEMTIME_DEFINED
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
#endif

struct TIME_ZONE_INFORMATION {
    LONG       Bias;
    WCHAR      StandardName[32];
    SYSTEMTIME StandardDate;
    LONG       StandardBias;
    WCHAR      DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG       DaylightBias;
};

const DWORD TIME_ZONE_ID_UNKNOWN  = 0;
const DWORD TIME_ZONE_ID_STANDARD = 1;
const DWORD TIME_ZONE_ID_DAYLIGHT = 2;
const DWORD TIME_ZONE_ID_INVALID  = 0xFFFFFFFF;

/* The current time in UTC and in local time. */
void GetSystemTime(SYSTEMTIME *st);
void GetLocalTime(SYSTEMTIME *st);

/* Converts between file times (100 ns units since 1601-01-01 UTC) and
 * calendar times; FALSE with 87 for values out of range. */
BOOL FileTimeToSystemTime(const FILETIME *ft, SYSTEMTIME *st);
BOOL SystemTimeToFileTime(const SYSTEMTIME *st, FILETIME *ft);

/* The zone now in effect: Bias is minus the current offset from UTC in
 * minutes (daylight saving included) and both extra biases are 0, so
 * -(Bias + StandardBias) and -(Bias + DaylightBias) both give the offset
 * now in effect.  Returns TIME_ZONE_ID_DAYLIGHT while daylight saving is
 * in effect, TIME_ZONE_ID_STANDARD otherwise, TIME_ZONE_ID_UNKNOWN when
 * the zone does not say.  TZ is read again on every call. */
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION *tzi);

/* The runtime library's 64-bit time conversions. */
typedef int64_t __time64_t;
typedef int errno_t;

/* Local and UTC broken-down time of *t (tm_isdst set); 0, or 22 (EINVAL)
 * when an argument is null or the time cannot be converted. */
errno_t _localtime64_s(struct tm *out, const __time64_t *t);
errno_t _gmtime64_s(struct tm *out, const __time64_t *t);

/* Seconds since 1970 of a local broken-down time (normalising it), or -1. */
__time64_t _mktime64(struct tm *tm);


/* Console. */

const DWORD CTRL_C_EVENT        = 0;
const DWORD CTRL_BREAK_EVENT    = 1;
const DWORD CTRL_CLOSE_EVENT    = 2;
const DWORD CTRL_LOGOFF_EVENT   = 5;
const DWORD CTRL_SHUTDOWN_EVENT = 6;
/* this layer's own: a SIGHUP to a process without a terminal */
const DWORD CTRL_RELOAD_EVENT   = 0x100;

typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrl_type);

/* Gives up the terminal: SIGINT, SIGQUIT, SIGTSTP, SIGTTIN and SIGTTOU
 * are ignored from now on and every standard descriptor that is a
 * terminal is pointed at /dev/null.  SIGTERM and SIGHUP still reach the
 * console control handlers (SIGHUP as CTRL_RELOAD_EVENT; ignored until a
 * handler is added).  Always TRUE. */
BOOL FreeConsole();

/* Adds (add TRUE) or removes a console control handler.  SIGINT arrives as
 * CTRL_C_EVENT and SIGQUIT as CTRL_BREAK_EVENT (these two only while the
 * terminal is kept: not after FreeConsole), SIGHUP as CTRL_CLOSE_EVENT
 * while the process has a controlling terminal and has not given it up,
 * else as CTRL_RELOAD_EVENT, and SIGTERM as CTRL_SHUTDOWN_EVENT in every
 * case; the handlers run in a
 * thread of the layer, newest first, until one returns TRUE; when none
 * does, the signal's default action ends the process.  A null handler with add TRUE
 * makes Ctrl-C ignored (FALSE restores it).  Removing a handler that was
 * not added fails with 87. */
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

} /* namespace win32 */

#endif /* VLN_WIN32_PROCESS_H */
