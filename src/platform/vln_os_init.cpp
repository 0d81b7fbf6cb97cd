/*
 * Platform start-up: system figures, the socket library and its extension
 * functions, and the role of this process.
 */
#include "vln_core.h"
#include "velno.h"

#include <clocale>
#include <cstdlib>

/* The first version of the NT line: older systems lack the extension
 * functions and take few buffers per socket call. */
#define VLN_WIN32_NT_VERSION  200000

// Platform, major, minor and service pack packed into one decimal number, to be compared as a
// whole; vln_os_version computes it.
vln_uint_t  vln_win32_version;
// The values here are starting values, which vln_os_system_info replaces with what the system
// reports.
vln_uint_t  vln_pagesize = 4096;
vln_uint_t  vln_pagesize_shift = 12;
vln_uint_t  vln_allocation_granularity;
vln_int_t   vln_ncpu = 1;
vln_uint_t  vln_cacheline_size = 64;
// Set by vln_os_init from the version: 16 below VLN_WIN32_NT_VERSION, 1048576 from there on.
vln_uint_t  vln_max_wsabufs;

// Filled through the table below. A pointer stays null if its lookup fails, so it must be tested
// before a call.
win32::LPFN_ACCEPTEX              vln_acceptex;
win32::LPFN_GETACCEPTEXSOCKADDRS  vln_getacceptexsockaddrs;
win32::LPFN_TRANSMITFILE          vln_transmitfile;
win32::LPFN_TRANSMITPACKETS       vln_transmitpackets;
win32::LPFN_CONNECTEX             vln_connectex;
win32::LPFN_DISCONNECTEX          vln_disconnectex;

vln_wsapoll_pt  vln_wsapoll;
// Set together with vln_wsapoll; 0 means that pointer is null.
vln_uint_t      vln_have_wsapoll;

// The master's pid as decimal text, the same in the master and its workers. The master builds the
// names of its event and mutex from it.
char  vln_unique[VLN_UNIQUE_LEN];

/* kept for vln_os_status */
static win32::OSVERSIONINFOEXA  vln_osviex;
// 1 if the system accepted the extended structure, so that the service pack, suite and product
// fields hold real values.
static vln_uint_t               vln_osviex_filled;


typedef struct {
    win32::GUID   guid;
    // The address of the function pointer to fill, not the function itself.
    void         *fp;
    const char   *name;
} vln_os_extension_t;

static vln_os_extension_t  vln_os_extensions[] = {
    { win32::WSAID_ACCEPTEX, &vln_acceptex, "WSAID_ACCEPTEX" },
    { win32::WSAID_GETACCEPTEXSOCKADDRS, &vln_getacceptexsockaddrs,
      "WSAID_GETACCEPTEXSOCKADDRS" },
    { win32::WSAID_TRANSMITFILE, &vln_transmitfile, "WSAID_TRANSMITFILE" },
    { win32::WSAID_TRANSMITPACKETS, &vln_transmitpackets,
      "WSAID_TRANSMITPACKETS" },
    { win32::WSAID_CONNECTEX, &vln_connectex, "WSAID_CONNECTEX" },
    { win32::WSAID_DISCONNECTEX, &vln_disconnectex, "WSAID_DISCONNECTEX" }
};


// Asks with the extended structure first and falls back to the basic one. Both begin with the same
// fields, so osvi can read either result from the one static buffer; dwOSVersionInfoSize tells the
// system which layout it is given.
static vln_int_t
vln_os_version(vln_log_t *log)
{
    win32::OSVERSIONINFOA  *osvi;

    osvi = (win32::OSVERSIONINFOA *) &vln_osviex;

    vln_memzero(&vln_osviex, sizeof(win32::OSVERSIONINFOEXA));
    vln_osviex.dwOSVersionInfoSize = sizeof(win32::OSVERSIONINFOEXA);
    vln_osviex_filled = 1;

    if (win32::GetVersionExA(osvi) == 0) {

        // The buffer is cleared again, so the extended fields read as zero after the fallback.
        vln_memzero(&vln_osviex, sizeof(win32::OSVERSIONINFOEXA));
        osvi->dwOSVersionInfoSize = sizeof(win32::OSVERSIONINFOA);
        vln_osviex_filled = 0;

        if (win32::GetVersionExA(osvi) == 0) {
            vln_log_error(VLN_LOG_EMERG, log, vln_errno,
                          "GetVersionEx() failed");
            return VLN_ERROR;
        }
    }

    // For example, platform 2, version 6.1, service pack 1.0 gives 200000 + 60000 + 100 + 10 =
    // 260110. Platform 1, version 4.10 gives 141000, which is below VLN_WIN32_NT_VERSION.
    vln_win32_version = osvi->dwPlatformId * 100000
                        + osvi->dwMajorVersion * 10000
                        + osvi->dwMinorVersion * 100;

    if (vln_osviex_filled) {
        vln_win32_version += vln_osviex.wServicePackMajor * 10
                             + vln_osviex.wServicePackMinor;
    }

    return VLN_OK;
}


static void
vln_os_system_info(void)
{
    vln_uint_t          n;
    win32::SYSTEM_INFO  si;

    win32::GetSystemInfo(&si);

    vln_pagesize = si.dwPageSize;
    vln_allocation_granularity = si.dwAllocationGranularity;
    vln_ncpu = si.dwNumberOfProcessors;
    vln_cacheline_size = 64;

    // Counts the halvings until 1 is left: 4096 takes 12, so the shift is 12. The size must be a
    // power of two for the shift to stand for it exactly.
    for (n = vln_pagesize, vln_pagesize_shift = 0; n >>= 1;
         vln_pagesize_shift++)
    {
        /* void */
    }
}


/* A missing extension function is not fatal: only the completion-port
 * method needs them, and it fails when it starts. */
static vln_int_t
vln_os_extension_functions(vln_log_t *log)
{
    vln_uint_t     i;
    win32::DWORD   bytes;
    win32::SOCKET  s;

    // The lookup needs some socket to be asked through; this one is never connected and is closed
    // at the end. Winsock must have been started before.
    s = win32::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_IP, NULL, 0,
                          win32::WSA_FLAG_OVERLAPPED);
    if (s == win32::INVALID_SOCKET) {
        vln_log_error(VLN_LOG_EMERG, log, vln_socket_errno,
                      "WSASocketW() failed");
        return VLN_ERROR;
    }

    for (i = 0; i < sizeof(vln_os_extensions) / sizeof(vln_os_extension_t);
         i++)
    {
        // On success the system writes the function's address through fp into the global pointer.
        // On failure the loop goes on, so one missing function does not hide the others.
        if (win32::WSAIoctl(s, win32::SIO_GET_EXTENSION_FUNCTION_POINTER,
                            &vln_os_extensions[i].guid, sizeof(win32::GUID),
                            vln_os_extensions[i].fp, sizeof(void *), &bytes,
                            NULL, NULL)
            == -1)
        {
            vln_log_error(VLN_LOG_NOTICE, log, vln_socket_errno,
                          "WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER, %s) "
                          "failed", vln_os_extensions[i].name);
        }
    }

    if (win32::closesocket(s) == -1) {
        vln_log_error(VLN_LOG_ALERT, log, vln_socket_errno,
                      "closesocket() failed");
    }

    return VLN_OK;
}


// WSAPoll is looked up at run time, so a system without it can still start the program. A failure
// is logged and leaves vln_have_wsapoll at 0.
static void
vln_os_find_wsapoll(vln_log_t *log)
{
    win32::HMODULE  h;
    win32::FARPROC  fp;

    // This takes no reference on the library, so there is no handle to release.
    h = win32::GetModuleHandleA("ws2_32.dll");
    if (h == NULL) {
        vln_log_error(VLN_LOG_NOTICE, log, vln_errno,
                      "GetModuleHandle(\"ws2_32.dll\") failed");
        return;
    }

    fp = win32::GetProcAddress(h, "WSAPoll");
    if (fp == NULL) {
        vln_log_error(VLN_LOG_NOTICE, log, vln_errno,
                      "GetProcAddress(\"WSAPoll\") failed");
        return;
    }

    vln_wsapoll = (vln_wsapoll_pt) fp;
    vln_have_wsapoll = 1;
}


/* A master passes its pid to the workers it starts in "vln_unique". */
static vln_int_t
vln_os_role(vln_log_t *log)
{
    vln_err_t     err;
    win32::DWORD  n;

    // The result is the length without the NUL if the value fits, but the size needed with the NUL
    // if it does not. A result equal to VLN_UNIQUE_LEN therefore already means that the value was
    // cut off, hence the strict comparison.
    n = win32::GetEnvironmentVariableA("vln_unique", vln_unique,
                                       VLN_UNIQUE_LEN);

    if (n != 0 && n < VLN_UNIQUE_LEN) {
        vln_process = VLN_PROCESS_WORKER;
        vln_shm_import_load();
        return VLN_OK;
    }

    /* a value too long to be a pid is not taken as one */
    err = (n != 0) ? (vln_err_t) win32::ERROR_INSUFFICIENT_BUFFER : vln_errno;

    // No master started this process, so its own pid becomes the unique text.
    // vln_master_process_cycle later puts it into the environment for the workers.
    if (err == win32::ERROR_ENVVAR_NOT_FOUND) {
        (void) vln_sprintf((u_char *) vln_unique, "%P%Z", vln_getpid());
        return VLN_OK;
    }

    vln_log_error(VLN_LOG_EMERG, log, err,
                  "GetEnvironmentVariable(\"vln_unique\") failed");

    return VLN_ERROR;
}


/*
 * The directory of the named objects: every start, test and signal
 * needs it, and one another user made or changed must fail them with a
 * line that says what stands there.
 */
static vln_int_t
vln_os_object_dir(vln_log_t *log)
{
    char                    mode[5];
    win32::OBJECT_DIR_INFO  info;

    if (win32::GetObjectDirectoryInfo(&info)) {
        return VLN_OK;
    }

    // The checks run from the most basic fault to the finest: nothing there, then the wrong kind
    // of file, then the wrong owner or mode. Only the first has a system error to log.
    if (!info.exists) {
        vln_log_error(VLN_LOG_EMERG, log, info.error,
                      "runtime directory \"%s\" cannot be created",
                      info.path);
        return VLN_ERROR;
    }

    if (info.link || !info.directory) {
        vln_log_error(VLN_LOG_EMERG, log, 0,
                      "runtime directory \"%s\" is %s, not a directory",
                      info.path,
                      info.link ? "a symbolic link" : "another kind of file");
        return VLN_ERROR;
    }

    // One octal digit for each three bits, the special bits first: a mode of octal 1777 becomes
    // "1777", and 0755 becomes "0755".
    mode[0] = (char) ('0' + ((info.mode >> 9) & 7));
    mode[1] = (char) ('0' + ((info.mode >> 6) & 7));
    mode[2] = (char) ('0' + ((info.mode >> 3) & 7));
    mode[3] = (char) ('0' + (info.mode & 7));
    mode[4] = '\0';

    vln_log_error(VLN_LOG_EMERG, log, 0,
                  "runtime directory \"%s\" has owner %ui and mode %s, "
                  "it must have owner %ui and mode 0700",
                  info.path, (vln_uint_t) info.owner, mode,
                  (vln_uint_t) info.expected_owner);

    return VLN_ERROR;
}


// The order matters: the version decides which later steps run, and WSAStartup must come before
// the socket that vln_os_extension_functions opens. Any VLN_ERROR has been logged by the step that
// failed.
vln_int_t
vln_os_init(vln_log_t *log)
{
    int               rc;
    win32::WSADATA    wsd;

    if (vln_os_version(log) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_os_system_info();

    (void) setlocale(LC_ALL, "");

    // Asks for Winsock 2.2. The error is the return value itself, so rc is logged and not the last
    // socket error.
    rc = win32::WSAStartup(0x0202, &wsd);
    if (rc != 0) {
        vln_log_error(VLN_LOG_EMERG, log, (vln_err_t) rc,
                      "WSAStartup() failed");
        return VLN_ERROR;
    }

    if (vln_win32_version < VLN_WIN32_NT_VERSION) {
        vln_max_wsabufs = 16;
        return VLN_OK;
    }

    vln_max_wsabufs = 1024 * 1024;

    if (vln_os_extension_functions(log) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_os_find_wsapoll(log);

    if (vln_os_role(log) != VLN_OK) {
        return VLN_ERROR;
    }

    if (vln_os_object_dir(log) != VLN_OK) {
        return VLN_ERROR;
    }

    // The pid goes into the upper half, so that workers started within the same millisecond still
    // get different seeds.
    srand((unsigned) (((uint32_t) vln_getpid() << 16)
                      ^ (uint32_t) vln_time()
                      ^ (uint32_t) vln_timeofday()->msec));

    return VLN_OK;
}


// Logs what vln_os_version saved, without asking the system again, so vln_os_init must have run
// first.
void
vln_os_status(vln_log_t *log)
{
    uint32_t  build;

    vln_log_error(VLN_LOG_NOTICE, log, 0, VELNO_VER);

    // On platform 1 the number holds three parts: 0x040A08AE is logged as 4.10.2222. Elsewhere it
    // is logged whole.
    build = vln_osviex.dwBuildNumber;

    if (vln_osviex_filled) {
        vln_log_error(VLN_LOG_INFO, log, 0,
                      "OS: %ui build:%ud, \"%s\", suite:%Xd, type:%ud",
                      vln_win32_version, build, vln_osviex.szCSDVersion,
                      (uint32_t) vln_osviex.wSuiteMask,
                      (uint32_t) vln_osviex.wProductType);

    } else if (vln_osviex.dwPlatformId == 1) {
        /* the consumer line packs the version into the build number */
        vln_log_error(VLN_LOG_INFO, log, 0,
                      "OS: %ui build:%ud.%ud.%ud, \"%s\"",
                      vln_win32_version, build >> 24, (build >> 16) & 0xff,
                      build & 0xffff, vln_osviex.szCSDVersion);

    } else {
        vln_log_error(VLN_LOG_INFO, log, 0, "OS: %ui build:%ud, \"%s\"",
                      vln_win32_version, build, vln_osviex.szCSDVersion);
    }
}
