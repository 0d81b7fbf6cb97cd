/*
 * File information: attributes, times, sizes and identity of open files
 * and of names, long names, disk figures and the current directory.
 */
#include "win32_internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace win32 {

/* 100-ns intervals from 1601-01-01 to 1970-01-01. */
static const int64_t EPOCH_DIFFERENCE = 116444736000000000LL;

// Works in 100-ns ticks: whole seconds are scaled up, nanoseconds below 100 are cut off, and the
// epoch difference moves the origin to 1601. A Unix time of 1.5 s becomes 15000000 +
// EPOCH_DIFFERENCE.
FILETIME
filetime_from_timespec(const struct timespec &ts)
{
    int64_t   t = (int64_t) ts.tv_sec * 10000000 + ts.tv_nsec / 100
                  + EPOCH_DIFFERENCE;
    FILETIME  ft;

    // A time before 1601 is negative here and would turn into a huge unsigned number in the cast
    // below, so it is held at 0.
    if (t < 0) {
        t = 0;
    }
    split64((uint64_t) t, &ft.dwHighDateTime, &ft.dwLowDateTime);
    return ft;
}

// Returns false for the all-ones value and leaves ts untouched, which SetFileTime takes as "do not
// change this time".
bool
timespec_from_filetime(const FILETIME &ft, struct timespec *ts)
{
    if (ft.dwLowDateTime == 0xffffffff && ft.dwHighDateTime == 0xffffffff) {
        return false;
    }

    int64_t  t = (int64_t) (((uint64_t) ft.dwHighDateTime << 32)
                            | ft.dwLowDateTime) - EPOCH_DIFFERENCE;
    int64_t  sec = t / 10000000;
    int64_t  rest = t % 10000000;

    // Division rounds toward zero, but tv_nsec must not be negative. One tick before 1970, t = -1
    // gives sec 0 and rest -1, which is turned into sec -1 and rest 9999999, that is 999999900 ns.
    if (rest < 0) {
        sec--;
        rest += 10000000;
    }
    ts->tv_sec = (time_t) sec;
    ts->tv_nsec = (long) (rest * 100);
    return true;
}

// Yields a single attribute, and the order of the tests decides which: a directory without write
// permission is still reported as a directory, not as read-only. The symlink case needs a status
// from lstat, as stat resolves the link first.
DWORD
attributes_from_stat(const struct stat &st)
{
    if (S_ISLNK(st.st_mode)) {
        return FILE_ATTRIBUTE_REPARSE_POINT;
    }
    if (S_ISDIR(st.st_mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    if (!S_ISREG(st.st_mode)) {
        return FILE_ATTRIBUTE_DEVICE;
    }
    // Only the owner's write bit counts, not whether this process may write: mode 0464 is
    // read-only although the group can write.
    return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL
                                  : FILE_ATTRIBUTE_READONLY;
}

// The status carries no creation time, so the last write time stands in for it. The device number
// is cut to 32 bits, while the inode number keeps its 64 bits in two halves.
static void
information_from_stat(const struct stat &st, BY_HANDLE_FILE_INFORMATION *info)
{
    info->dwFileAttributes = attributes_from_stat(st);
    info->ftCreationTime = filetime_from_timespec(st.st_mtim);
    info->ftLastAccessTime = filetime_from_timespec(st.st_atim);
    info->ftLastWriteTime = filetime_from_timespec(st.st_mtim);
    info->dwVolumeSerialNumber = (DWORD) st.st_dev;
    split64((uint64_t) st.st_size, &info->nFileSizeHigh, &info->nFileSizeLow);
    info->nNumberOfLinks = (DWORD) st.st_nlink;
    split64((uint64_t) st.st_ino, &info->nFileIndexHigh,
            &info->nFileIndexLow);
}

/*
 * One open status per thread: the open and the information call that
 * follows it run back to back in the same thread, and a handle opened for
 * reading cannot change the file itself, so the answer is the one a
 * second fstat would give an instant later.  It is handed out once.
 */
static thread_local struct {
    // -1 means that nothing is kept; st has a meaning only while this holds a descriptor.
    int          fd;
    struct stat  st;
} open_status = { -1, {} };

// Replaces whatever was kept before, so a thread that opens two files in a row has the status of
// the second one only.
void
open_status_keep(int fd, const struct stat &st)
{
    open_status.fd = fd;
    open_status.st = st;
}

bool
open_status_take(int fd, struct stat *st)
{
    // The test for a negative fd comes first because -1 would equal the empty marker and hand out
    // a status that is no longer valid.
    if (fd < 0 || open_status.fd != fd) {
        return false;
    }
    *st = open_status.st;
    // Emptying the slot makes the next query on the same descriptor go to fstat, so later changes
    // to the file are seen.
    open_status.fd = -1;
    return true;
}

void
open_status_forget()
{
    open_status.fd = -1;
}

// Unlike open_status_forget, this leaves the status of another descriptor in place. Descriptor
// numbers are reused, so a status kept past the close of fd could be taken for that of a different
// file.
void
open_status_drop(int fd)
{
    if (open_status.fd == fd) {
        open_status.fd = -1;
    }
}

BOOL
GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION *info)
{
    struct stat  st;

    // A status kept by this thread's open saves the fstat; the take empties the slot, so this path
    // serves one call per kept status.
    if (open_status_take(h, &st)) {
        information_from_stat(st, info);
        return TRUE;
    }

    if (fstat(h, &st) == -1) {
        SetLastError(map_file_errno(errno, nullptr, false));
        return FALSE;
    }

    information_from_stat(st, info);
    return TRUE;
}

BOOL
SetFileTime(HANDLE h, const FILETIME *creation, const FILETIME *last_access,
            const FILETIME *last_write)
{
    struct timespec  ts[2];

    (void) creation;

    // The kept status holds the times from before this call, so it must not answer a later query.
    open_status_forget();

    // Both times start as "leave unchanged"; a null pointer or an all-ones value keeps it that
    // way, and futimens then ignores tv_sec. The creation time has nowhere to be stored and is
    // accepted without effect.
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_nsec = UTIME_OMIT;

    if (last_access && !timespec_from_filetime(*last_access, &ts[0])) {
        ts[0].tv_nsec = UTIME_OMIT;
    }
    if (last_write && !timespec_from_filetime(*last_write, &ts[1])) {
        ts[1].tv_nsec = UTIME_OMIT;
    }

    if (futimens(h, ts) == -1) {
        SetLastError(map_file_errno(errno, nullptr, false));
        return FALSE;
    }
    return TRUE;
}

// Asks the descriptor itself and neither uses nor empties the kept status, so the size is the
// current one.
BOOL
GetFileSizeEx(HANDLE h, PLARGE_INTEGER size)
{
    struct stat  st;

    if (fstat(h, &st) == -1) {
        SetLastError(map_file_errno(errno, nullptr, false));
        return FALSE;
    }
    size->QuadPart = st.st_size;
    return TRUE;
}

DWORD
GetFileType(HANDLE h)
{
    struct stat  st;

    if (fstat(h, &st) == -1) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        return FILE_TYPE_DISK;
    }
    if (S_ISCHR(st.st_mode)) {
        return FILE_TYPE_CHAR;
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        return FILE_TYPE_PIPE;
    }
    // FILE_TYPE_UNKNOWN is also the failure result above; clearing the last error lets the caller
    // tell an odd but valid descriptor from a bad one.
    SetLastError(ERROR_SUCCESS);
    return FILE_TYPE_UNKNOWN;
}

/* stat(2) of a wide name, with the Windows error on failure. */
static bool
stat_wide(LPCWSTR name, struct stat *st, bool follow)
{
    std::string  path;

    if (!path_from_wide(name, &path)) {
        return false;
    }
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }

    // With follow a dangling symlink fails as missing; without it the link itself is described.
    int  r = follow ? stat(path.c_str(), st) : lstat(path.c_str(), st);

    if (r == -1) {
        set_file_error(errno, path.c_str());
        return false;
    }
    return true;
}

BOOL
GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info)
{
    struct stat  st;

    if (level != GetFileExInfoStandard || info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!stat_wide(name, &st, true)) {
        return FALSE;
    }

    WIN32_FILE_ATTRIBUTE_DATA  *fa = (WIN32_FILE_ATTRIBUTE_DATA *) info;

    fa->dwFileAttributes = attributes_from_stat(st);
    fa->ftCreationTime = filetime_from_timespec(st.st_mtim);
    fa->ftLastAccessTime = filetime_from_timespec(st.st_atim);
    fa->ftLastWriteTime = filetime_from_timespec(st.st_mtim);
    split64((uint64_t) st.st_size, &fa->nFileSizeHigh, &fa->nFileSizeLow);
    return TRUE;
}

// Follows symlinks, so the identity and size are those of the target; GetLinkInformationByNameW
// gives those of the link.
BOOL
GetFileInformationByNameW(LPCWSTR name, BY_HANDLE_FILE_INFORMATION *info)
{
    struct stat  st;

    if (!stat_wide(name, &st, true)) {
        return FALSE;
    }

    information_from_stat(st, info);
    return TRUE;
}

BOOL
GetLinkInformationByNameW(LPCWSTR name, BY_HANDLE_FILE_INFORMATION *info)
{
    struct stat  st;

    if (!stat_wide(name, &st, false)) {
        return FALSE;
    }

    information_from_stat(st, info);
    return TRUE;
}

BOOL
SetFileModeByHandle(HANDLE h, DWORD mode)
{
    // The mask lets through only the nine permission bits; any higher bits in mode are dropped.
    if (fchmod(h, (mode_t) (mode & 0777)) == -1) {
        SetLastError(map_file_errno(errno, nullptr, false));
        return FALSE;
    }
    return TRUE;
}

DWORD
GetFileAttributesW(LPCWSTR name)
{
    struct stat  st;

    if (!stat_wide(name, &st, true)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes_from_stat(st);
}

DWORD
GetLongPathNameW(LPCWSTR name, LPWSTR buf, DWORD size)
{
    struct stat  st;

    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    /* the name itself, not what a symlink points to, is what must exist */
    if (!stat_wide(name, &st, false)) {
        return 0;
    }

    size_t  len = wide_length(name);

    // Too small a buffer gives the size needed with the terminator, success gives the length
    // without it. For a name of 10 units, size 10 returns 11 and size 11 returns 10.
    if (buf == nullptr || len >= size) {
        return (DWORD) len + 1;
    }

    // The move tolerates overlap, so buf may be the same memory as name; the extra unit copies the
    // terminator.
    memmove(buf, name, (len + 1) * sizeof(WCHAR));
    return (DWORD) len;
}

// A null dir stands for the current directory, while an empty one is an error.
static bool
statvfs_wide(LPCWSTR dir, struct statvfs *vfs)
{
    std::string  path(".");

    if (dir != nullptr && !path_from_wide(dir, &path)) {
        return false;
    }
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (statvfs(path.c_str(), vfs) == -1) {
        set_file_error(errno, path.c_str());
        return false;
    }
    return true;
}

// The caller's share uses f_bavail, which leaves out blocks reserved for privileged users;
// total_free uses f_bfree, which includes them. Counts are in units of f_frsize and are widened
// before the multiplication. Each output may be null.
BOOL
GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER free_to_caller,
                    PULARGE_INTEGER total, PULARGE_INTEGER total_free)
{
    struct statvfs  vfs;

    if (!statvfs_wide(dir, &vfs)) {
        return FALSE;
    }
    if (free_to_caller) {
        free_to_caller->QuadPart = (ULONGLONG) vfs.f_bavail * vfs.f_frsize;
    }
    if (total) {
        total->QuadPart = (ULONGLONG) vfs.f_blocks * vfs.f_frsize;
    }
    if (total_free) {
        total_free->QuadPart = (ULONGLONG) vfs.f_bfree * vfs.f_frsize;
    }
    return TRUE;
}

// Large disks can have more clusters than 32 bits hold; the count then stays at the maximum
// instead of wrapping to a small number.
static DWORD
cap32(ULONGLONG v)
{
    return v > 0xffffffffULL ? 0xffffffff : (DWORD) v;
}

BOOL
GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectors_per_cluster,
                  LPDWORD bytes_per_sector, LPDWORD free_clusters,
                  LPDWORD total_clusters)
{
    struct statvfs  vfs;

    if (!statvfs_wide(root, &vfs)) {
        return FALSE;
    }

    /* the cluster is the block a file's size is rounded up to on disk */
    ULONGLONG  cluster = vfs.f_bsize;
    DWORD      sector = 512;

    // Sectors must divide the cluster evenly. A block of 4096 gives 8 sectors of 512; a block of
    // 1000 becomes one sector of 1000; a block of 0 falls back to 512, which also keeps the
    // divisions below from dividing by zero.
    if (cluster < sector || cluster % sector != 0) {
        sector = cluster ? (DWORD) cluster : 512;
        cluster = sector;
    }

    if (sectors_per_cluster) {
        *sectors_per_cluster = (DWORD) (cluster / sector);
    }
    if (bytes_per_sector) {
        *bytes_per_sector = sector;
    }
    // Counts come in f_frsize units and are converted to clusters: 1000 blocks of 1024 bytes with
    // a cluster of 4096 give 250.
    if (free_clusters) {
        *free_clusters = cap32((ULONGLONG) vfs.f_bavail * vfs.f_frsize
                               / cluster);
    }
    if (total_clusters) {
        *total_clusters = cap32((ULONGLONG) vfs.f_blocks * vfs.f_frsize
                                / cluster);
    }
    return TRUE;
}

static bool
current_directory(std::string *out)
{
    char  buf[PATH_MAX];

    if (getcwd(buf, sizeof(buf)) == nullptr) {
        // getcwd reports ENOENT when the current directory has been removed.
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND
                                     : map_file_errno(errno, nullptr, false));
        return false;
    }
    out->assign(buf);
    return true;
}

DWORD
GetCurrentDirectoryW(DWORD size, LPWSTR buf)
{
    std::string  dir;

    if (!current_directory(&dir)) {
        return 0;
    }
    return copy_out_wide(dir.data(), dir.size(), buf, size);
}

DWORD
GetCurrentDirectoryA(DWORD size, LPSTR buf)
{
    std::string  dir;

    if (!current_directory(&dir)) {
        return 0;
    }
    return copy_out_narrow(dir.data(), dir.size(), buf, size);
}

} /* namespace win32 */
