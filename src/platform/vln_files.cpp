/*
 * Files over the compatibility layer: opening, positional reads and
 * writes, handle I/O, deleting, renaming, information and times.
 */
#include "vln_files_internal.h"

// Wraps the system's file calls for callers that hold UTF-8 paths. Path functions convert the name
// with vln_wname_init, and those that open an existing file, query, delete or move also pass it
// through a name guard first. The converted name is freed before returning, in a way that keeps
// the system error for the caller. Handle functions work on an open vln_fd_t; the positional ones
// carry the offset in an OVERLAPPED. Failure values differ: 0 from delete, rename and info, -1
// from the time setter, VLN_INVALID_FILE from opening.
#define VLN_FILE_SHARE_ALL                                                    \
    (win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE                         \
     | win32::FILE_SHARE_DELETE)

/* The largest transfer handed to the layer at once (its counts are 32-bit). */
#define VLN_FILE_MAX_IO  0x40000000

/* 1601-01-01 to 1970-01-01 in 100-ns intervals */
#define VLN_FILETIME_EPOCH  116444736000000000ULL


vln_fd_t
vln_open_file(u_char *name, vln_uint_t mode, vln_uint_t create,
    vln_uint_t access)
{
    vln_fd_t     fd;
    vln_wname_t  wn;

    if (vln_wname_init(&wn, name, 0) != VLN_OK) {
        return VLN_INVALID_FILE;
    }

    fd = VLN_INVALID_FILE;

    if (create == VLN_FILE_OPEN
        && vln_file_name_guard_open(wn.name, wn.len) != 0)
    {
        goto done;
    }

    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFile open a directory; without it such a name
    // is refused.
    fd = win32::CreateFileModeW(wn.name, (win32::DWORD) mode,
                                VLN_FILE_SHARE_ALL, NULL,
                                (win32::DWORD) create,
                                win32::FILE_FLAG_BACKUP_SEMANTICS, 0,
                                (win32::DWORD) access);

done:

    vln_wname_free(&wn);

    return fd;
}


vln_fd_t
vln_open_tempfile(u_char *name, vln_uint_t persistent, vln_uint_t access)
{
    vln_fd_t      fd;
    vln_wname_t   wn;
    win32::DWORD  flags;

    if (vln_wname_init(&wn, name, 0) != VLN_OK) {
        return VLN_INVALID_FILE;
    }

    /* marked temporary even when kept: server-made files stay private */
    flags = win32::FILE_ATTRIBUTE_TEMPORARY;

    if (!persistent) {
        flags |= win32::FILE_FLAG_DELETE_ON_CLOSE;
    }

    // CREATE_NEW fails on a name already taken, so an existing file is never opened or truncated
    // here.
    fd = win32::CreateFileModeW(wn.name,
                                win32::GENERIC_READ | win32::GENERIC_WRITE,
                                VLN_FILE_SHARE_ALL, NULL, win32::CREATE_NEW,
                                flags, 0, (win32::DWORD) access);

    vln_wname_free(&wn);

    return fd;
}


// Splits the 64-bit offset into the two halves the system wants: 0x140000000 becomes Offset
// 0x40000000 and OffsetHigh 1. The zeroing matters too, since it leaves hEvent null.
static void
vln_file_overlapped(win32::OVERLAPPED *ovlp, vln_off_t offset)
{
    vln_memzero(ovlp, sizeof(win32::OVERLAPPED));

    ovlp->Offset = (win32::DWORD) offset;
    ovlp->OffsetHigh = (win32::DWORD) ((uint64_t) offset >> 32);
}


// Makes a single ReadFile call, so the count may be below size and a caller needing more must call
// again. file->offset grows by the count; it is not set from the offset argument.
ssize_t
vln_read_file(vln_file_t *file, u_char *buf, size_t size, vln_off_t offset)
{
    vln_err_t           err;
    win32::DWORD        n;
    win32::OVERLAPPED   ovlp;

    vln_file_overlapped(&ovlp, offset);

    n = 0;

    if (win32::ReadFile(file->fd, buf,
                        (win32::DWORD) vln_min(size, (size_t) VLN_FILE_MAX_IO),
                        &n, &ovlp)
        == 0)
    {
        err = vln_errno;

        // A positional read at or past the end fails with this code instead of succeeding with 0
        // bytes; it is turned into a plain 0 and not logged.
        if (err == win32::ERROR_HANDLE_EOF) {
            return 0;
        }

        vln_log_error(VLN_LOG_ERR, file->log, err,
                      "ReadFile() \"%s\" failed", file->name.data);
        return VLN_ERROR;
    }

    file->offset += n;

    return (ssize_t) n;
}


ssize_t
vln_write_file(vln_file_t *file, u_char *buf, size_t size, vln_off_t offset)
{
    size_t              left;
    win32::DWORD        n, chunk;
    win32::OVERLAPPED   ovlp;

    left = size;

    // Sends the data in pieces of at most VLN_FILE_MAX_IO: 0x50000000 bytes go as 0x40000000 and
    // then 0x10000000, each at its own offset. The test comes last, so a size of 0 still makes one
    // empty write.
    do {
        chunk = (win32::DWORD) vln_min(left, (size_t) VLN_FILE_MAX_IO);

        vln_file_overlapped(&ovlp, offset);

        n = 0;

        if (win32::WriteFile(file->fd, buf, chunk, &n, &ovlp) == 0) {
            vln_log_error(VLN_LOG_ERR, file->log, vln_errno,
                          "WriteFile() \"%s\" failed", file->name.data);
            return VLN_ERROR;
        }

        // Counted before the short-write test, so file->offset includes bytes that reached the
        // file even when VLN_ERROR is returned.
        file->offset += n;

        if (n != chunk) {
            vln_log_error(VLN_LOG_CRIT, file->log, 0,
                          "WriteFile() \"%s\" has written only %ul of %uz",
                          file->name.data, n, size);
            return VLN_ERROR;
        }

        buf += n;
        offset += n;
        left -= n;

    } while (left != 0);

    return (ssize_t) size;
}


// With no OVERLAPPED the read starts at the handle's own position and moves it. Nothing is logged;
// on -1 the caller reads the system error.
ssize_t
vln_read_fd(vln_fd_t fd, void *buf, size_t size)
{
    win32::DWORD  n;

    if (win32::ReadFile(fd, buf,
                        (win32::DWORD) vln_min(size, (size_t) VLN_FILE_MAX_IO),
                        &n, NULL)
        == 0)
    {
        return -1;
    }

    return (ssize_t) n;
}


// One call only: a size above VLN_FILE_MAX_IO is cut to it, so compare the returned count with
// size.
ssize_t
vln_write_fd(vln_fd_t fd, void *buf, size_t size)
{
    win32::DWORD  n;

    if (win32::WriteFile(fd, buf,
                         (win32::DWORD) vln_min(size, (size_t) VLN_FILE_MAX_IO),
                         &n, NULL)
        == 0)
    {
        return -1;
    }

    return (ssize_t) n;
}


// Converts the text to the OEM code page in place, so buf must be writable and no longer holds the
// original text afterwards. The size is capped first so that the bytes converted are exactly the
// bytes handed to the write.
ssize_t
vln_write_console(vln_fd_t fd, void *buf, size_t size)
{
    size = vln_min(size, (size_t) VLN_FILE_MAX_IO);

    (void) win32::CharToOemBuffA((win32::LPCSTR) buf, (win32::LPSTR) buf,
                                 (win32::DWORD) size);

    return vln_write_fd(fd, buf, size);
}


vln_int_t
vln_delete_file(u_char *name)
{
    vln_int_t    rc;
    vln_wname_t  wn;

    if (vln_wname_init(&wn, name, 0) != VLN_OK) {
        return 0;
    }

    rc = 0;

    // A refused name leaves rc at 0, so the caller sees it as a failed delete with the guard's
    // error.
    if (vln_file_name_guard(wn.name, wn.len, 0) == 0) {
        rc = win32::DeleteFileW(wn.name);
    }

    vln_wname_free(&wn);

    return rc;
}


/* MoveFileExW with flags, both names guarded: nonzero on success. */
static vln_int_t
vln_move_file(u_char *from, u_char *to, win32::DWORD flags)
{
    vln_int_t    rc;
    vln_wname_t  wfrom, wto;

    if (vln_wname_init(&wfrom, from, 0) != VLN_OK) {
        return 0;
    }

    rc = 0;

    // The source is checked before the target is converted, so this exit has only wfrom to free.
    if (vln_file_name_guard(wfrom.name, wfrom.len, 0) != 0) {
        goto done;
    }

    if (vln_wname_init(&wto, to, 0) != VLN_OK) {
        goto done;
    }

    // The target need not exist yet, so the guard's last argument is 1 and only its directory has
    // to be there.
    if (vln_file_name_guard(wto.name, wto.len, 1) == 0) {
        rc = win32::MoveFileExW(wfrom.name, wto.name, flags);
    }

    vln_wname_free(&wto);

done:

    vln_wname_free(&wfrom);

    return rc;
}


// Without flags an existing target makes the move fail; vln_win32_rename_file relies on that to
// notice that its set-aside name is taken.
vln_int_t
vln_rename_file(u_char *from, u_char *to)
{
    return vln_move_file(from, to, 0);
}


vln_int_t
vln_replace_file(u_char *from, u_char *to)
{
    return vln_move_file(from, to, win32::MOVEFILE_REPLACE_EXISTING);
}


vln_int_t
vln_file_info(u_char *file, vln_file_info_t *fi)
{
    vln_int_t    rc;
    vln_wname_t  wn;

    if (vln_wname_init(&wn, file, 0) != VLN_OK) {
        return 0;
    }

    rc = 0;

    if (vln_file_name_guard_open(wn.name, wn.len) != 0) {
        goto done;
    }

    /* the identity as well: a cached handle is revalidated by it */
    rc = win32::GetFileInformationByNameW(wn.name, fi);

done:

    vln_wname_free(&wn);

    return rc;
}


vln_int_t
vln_set_file_time(u_char *name, vln_fd_t fd, vln_time_sec_t s)
{
    uint64_t          intervals;
    win32::FILETIME   ft;

    (void) name;

    // Seconds become 100-ns units counted from 1601: s = 1 gives 116444736010000000.
    intervals = (uint64_t) s * 10000000 + VLN_FILETIME_EPOCH;

    ft.dwLowDateTime = (win32::DWORD) intervals;
    ft.dwHighDateTime = (win32::DWORD) (intervals >> 32);

    // The null arguments leave the creation and last-access times as they are. Success is 0 here,
    // the reverse of the system call.
    if (win32::SetFileTime(fd, NULL, NULL, &ft) != 0) {
        return 0;
    }

    return -1;
}


// The result is the path argument itself, not a copy, and resolved is never written.
u_char *
vln_realpath(u_char *path, u_char *resolved)
{
    (void) resolved;

    return path;
}


// This stub and the two below fail without touching the system error, so its value says nothing
// about them.
vln_int_t
vln_read_ahead(vln_fd_t fd, size_t n)
{
    (void) fd;
    (void) n;

    return -1;
}


vln_int_t
vln_directio_on(vln_fd_t fd)
{
    (void) fd;

    return -1;
}


vln_int_t
vln_directio_off(vln_fd_t fd)
{
    (void) fd;

    return -1;
}


size_t
vln_fs_bsize(u_char *name)
{
    size_t        size;
    vln_wname_t   wn;
    win32::DWORD  sc, bs;

    if (vln_wname_init(&wn, name, 0) != VLN_OK) {
        return 512;
    }

    size = 512;

    // Sectors per cluster times bytes per sector, for example 8 * 512 = 4096.
    if (win32::GetDiskFreeSpaceW(wn.name, &sc, &bs, NULL, NULL) != 0) {
        size = (size_t) sc * bs;
    }

    vln_wname_free(&wn);

    return size;
}


vln_off_t
vln_fs_available(u_char *name)
{
    vln_off_t              avail;
    vln_wname_t            wn;
    win32::ULARGE_INTEGER  free_bytes;

    if (vln_wname_init(&wn, name, 0) != VLN_OK) {
        return VLN_MAX_OFF_T_VALUE;
    }

    // Failure yields the largest value, so a volume that can't be queried does not look full.
    avail = VLN_MAX_OFF_T_VALUE;

    if (win32::GetDiskFreeSpaceExW(wn.name, &free_bytes, NULL, NULL) != 0) {
        avail = (vln_off_t) vln_min(free_bytes.QuadPart,
                                    (uint64_t) VLN_MAX_OFF_T_VALUE);
    }

    vln_wname_free(&wn);

    return avail;
}


size_t
vln_getcwd(u_char *buf, size_t size)
{
    u_char        *p;
    size_t         len;
    win32::DWORD   n;
    win32::WCHAR   wcwd[win32::MAX_PATH];

    n = win32::GetCurrentDirectoryW(win32::MAX_PATH, wcwd);

    if (n == 0) {
        return 0;
    }

    // When the buffer is too small the call returns the size it needs, not an error, so the code
    // is set here.
    if (n >= win32::MAX_PATH) {
        vln_set_errno(win32::ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }

    len = size;

    p = vln_wide_to_utf8(buf, wcwd, &len, NULL);

    if (p == NULL) {
        return 0;
    }

    // A pointer other than buf means the text did not fit and went to the heap. The block is freed
    // first, so that the free can't disturb the error set after it.
    if (p != buf) {
        vln_free(p);
        vln_set_errno(win32::ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }

    return len - 1;
}


vln_int_t
vln_link_info(u_char *file, vln_file_info_t *fi)
{
    vln_int_t    rc;
    vln_wname_t  wn;

    if (vln_wname_init(&wn, file, 0) != VLN_OK) {
        return 0;
    }

    rc = 0;

    // With 0 as the last argument the name itself must exist, not only its directory.
    if (vln_file_name_guard(wn.name, wn.len, 0) != 0) {
        goto done;
    }

    rc = win32::GetLinkInformationByNameW(wn.name, fi);

done:

    vln_wname_free(&wn);

    return rc;
}
