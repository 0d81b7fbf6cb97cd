/*
 * Operations on names: deleting and renaming files, creating and removing
 * directories.
 */
#include "win32_internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win32 {

static BOOL
delete_file(const std::string &path)
{
    if (unlink(path.c_str()) == -1) {
        set_file_error(errno, path.c_str());
        return FALSE;
    }
    return TRUE;
}

BOOL
DeleteFileW(LPCWSTR name)
{
    std::string  path;

    open_status_forget();
    return path_from_wide(name, &path) ? delete_file(path) : FALSE;
}

BOOL
DeleteFileA(LPCSTR name)
{
    std::string  path;

    open_status_forget();
    return path_from_narrow(name, &path) ? delete_file(path) : FALSE;
}

/* The Windows code of a failed rename: ENOENT names either a missing
 * source or a missing directory of the target. */
static BOOL
fail_move(int err, const std::string &from, const std::string &to)
{
    struct stat  st;

    if (err == ENOENT) {
        if (lstat(from.c_str(), &st) == -1) {
            set_file_error(ENOENT, from.c_str());
        } else {
            set_file_error(ENOENT, to.c_str());
        }
        return FALSE;
    }

    set_file_error(err == ENOTEMPTY ? EEXIST : err, to.c_str());
    return FALSE;
}

/* Moves without replacing where renameat2 has no RENAME_NOREPLACE: a
 * hard link cannot be made over an existing name.  Directories cannot be
 * linked; they are renamed after a check, which leaves a small window
 * that only this fallback has.  Returns 0 or an errno value. */
static int
move_by_link(const std::string &from, const std::string &to)
{
    if (link(from.c_str(), to.c_str()) == 0) {
        if (unlink(from.c_str()) == 0) {
            return 0;
        }
        int  err = errno;
        unlink(to.c_str());
        return err;
    }

    int          err = errno;
    struct stat  st;

    if (err != EPERM || lstat(from.c_str(), &st) == -1
        || !S_ISDIR(st.st_mode))
    {
        return err;
    }
    if (lstat(to.c_str(), &st) == 0) {
        return EEXIST;
    }
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

static BOOL
move_file(const std::string &from, const std::string &to, bool replace)
{
    if (replace) {
        if (rename(from.c_str(), to.c_str()) == 0) {
            return TRUE;
        }
        return fail_move(errno, from, to);
    }

    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0)
    {
        return TRUE;
    }

    int  err = errno;

    /* EINVAL: the file system does not know the flag */
    if (err == EINVAL || err == ENOSYS) {
        err = move_by_link(from, to);
        if (err == 0) {
            return TRUE;
        }
    }
    return fail_move(err, from, to);
}

BOOL
MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags)
{
    std::string  f, t;

    open_status_forget();
    if (!path_from_wide(from, &f) || !path_from_wide(to, &t)) {
        return FALSE;
    }
    return move_file(f, t, (flags & MOVEFILE_REPLACE_EXISTING) != 0);
}

BOOL
MoveFileW(LPCWSTR from, LPCWSTR to)
{
    return MoveFileExW(from, to, 0);
}

BOOL
CreateDirectoryModeW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa, DWORD mode)
{
    std::string  path;

    (void) sa;

    if (!path_from_wide(name, &path)) {
        return FALSE;
    }
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }

    mode_t  m = mode ? (mode_t) (mode & 07777) : (mode_t) DIR_MODE_DEFAULT;

    if (mkdir(path.c_str(), m) == -1) {
        /* ENOENT from mkdir always means a missing parent */
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                     : map_file_errno(errno, nullptr, false));
        return FALSE;
    }
    return TRUE;
}

BOOL
CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa)
{
    return CreateDirectoryModeW(name, sa, 0);
}

BOOL
RemoveDirectoryW(LPCWSTR name)
{
    std::string  path;

    if (!path_from_wide(name, &path)) {
        return FALSE;
    }

    if (rmdir(path.c_str()) == -1) {
        /* some file systems say EEXIST for a directory that is not empty */
        set_file_error(errno == EEXIST ? ENOTEMPTY : errno, path.c_str());
        return FALSE;
    }
    return TRUE;
}

} /* namespace win32 */
