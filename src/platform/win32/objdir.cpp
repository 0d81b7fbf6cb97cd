/*
 * The private object directory and the liveness locks of named objects.
 *
 * Every named event, mutex and mapping of this user lives in one
 * directory only its owner can enter: no other user can open, set,
 * replace or read the server's control objects and zones.  All access
 * goes through the directory's descriptor with *at() calls and
 * O_NOFOLLOW, so nothing is resolved through a link.
 *
 * The directory must also be one no other user can make first: anybody
 * can create /dev/shm/velno-<uid> for somebody else's uid, which would
 * stop that user's every start.  So the place is /run/velno for root and
 * /run/user/<uid>/velno when that user's runtime directory exists (both
 * parents are writable by their owner alone), and /dev/shm/velno-<uid>
 * only where neither is there.  The choice depends on the uid and the
 * file system alone, never on the environment, so a signaller started
 * from cron finds the directory the server uses.  A parent must be a
 * memory file system, as /dev/shm is: the zones are files in the
 * directory and must not be written back to a disk.
 */
#include "win32.h"
#include "win32_object.h"
#include "win32_sync_impl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace win32 {

namespace {

std::once_flag  dir_once;
int             dir_fd = -1;
DWORD           dir_error = ERROR_SUCCESS;
char            dir_path[OBJECT_DIR_PATH_LEN];

/* The liveness byte: far beyond any mapping, so a lock on it never covers
 * data and a file never needs to be that long. */
const off_t LIVE_OFFSET = (off_t) 1 << 62;

bool live_lock(int fd, short type, int cmd);

bool
has_prefix(const char *name, const char *prefix)
{
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

/* True when the open file fd is still what name in dfd leads to. */
bool
still_named(int dfd, const char *name, int fd)
{
    struct stat a, b;
    return fstat(fd, &a) == 0
           && fstatat(dfd, name, &b, AT_SYMLINK_NOFOLLOW) == 0
           && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* A mapping or mutex file that no process holds any more. */
void
sweep_file(int dfd, const char *name)
{
    int fd = openat(dfd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        return;
    }
    if (object_owner_ok(fd, S_IFREG) && live_lock(fd, F_WRLCK, F_OFD_SETLK)
        && still_named(dfd, name, fd))
    {
        unlinkat(dfd, name, 0);
    }
    close(fd);
}

/* An event FIFO whose creator is gone: nobody reads it. */
void
sweep_fifo(int dfd, const char *name)
{
    struct stat st;

    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == -1
        || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid())
    {
        return;
    }
    int fd = openat(dfd, name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd != -1) {
        close(fd);
    } else if (errno == ENXIO) {
        unlinkat(dfd, name, 0);
    }
}

/* Processes that were killed could not remove their names; zones among
 * them would hold /dev/shm memory for ever.  Whatever no live process
 * holds is removed once, when a process first uses the directory.  A
 * creator racing with this sees its fresh name vanish and retries. */
void
sweep(int dfd)
{
    int dup_fd = fcntl(dfd, F_DUPFD_CLOEXEC, 3);
    DIR *d = dup_fd == -1 ? nullptr : fdopendir(dup_fd);
    struct dirent *e;

    if (d == nullptr) {
        if (dup_fd != -1) {
            close(dup_fd);
        }
        return;
    }
    while ((e = readdir(d)) != nullptr) {
        if (has_prefix(e->d_name, "map.") || has_prefix(e->d_name, "mutex.")) {
            sweep_file(dfd, e->d_name);
        } else if (has_prefix(e->d_name, "event.")) {
            sweep_fifo(dfd, e->d_name);
        }
    }
    closedir(d);
}

/* A parent of the object directory that only owner can write to, on a
 * memory file system; mode, when not 0, is the exact mode it must have. */
bool
private_parent(const char *path, uid_t owner, mode_t mode)
{
    struct stat    st;
    struct statfs  fs;

    if (lstat(path, &st) == -1 || !S_ISDIR(st.st_mode)
        || st.st_uid != owner || (st.st_mode & 022) != 0
        || (mode != 0 && (st.st_mode & 07777) != mode))
    {
        return false;
    }
    if (statfs(path, &fs) == -1) {
        return false;
    }
    return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

void
open_default_dir()
{
    object_dir_choose("", geteuid(), dir_path, sizeof(dir_path));
    dir_fd = object_dir_open(dir_path, true);
    if (dir_fd == -1) {
        dir_error = GetLastError();
        return;
    }
    sweep(dir_fd);
}

bool
live_lock(int fd, short type, int cmd)
{
    struct flock  fl;

    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = LIVE_OFFSET;
    fl.l_len = 1;

    int rc;
    do {
        rc = fcntl(fd, cmd, &fl);
    } while (rc == -1 && errno == EINTR);
    return rc == 0;
}

bool
plain_name_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
           || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

} /* namespace */

void
object_dir_choose(const char *root, unsigned uid, char *out, size_t len)
{
    char  parent[OBJECT_DIR_PATH_LEN];

    snprintf(parent, sizeof(parent), "%s/run", root);
    if (uid == 0 && private_parent(parent, 0, 0)) {
        snprintf(out, len, "%s/run/velno", root);
        return;
    }

    snprintf(parent, sizeof(parent), "%s/run/user/%u", root, uid);
    if (private_parent(parent, (uid_t) uid, 0700)) {
        snprintf(out, len, "%s/run/user/%u/velno", root, uid);
        return;
    }

    snprintf(out, len, "%s/dev/shm/velno-%u", root, uid);
}

void
object_dir_describe(const char *path, OBJECT_DIR_INFO *info)
{
    struct stat  st;

    memset(info, 0, sizeof(*info));
    snprintf(info->path, sizeof(info->path), "%s", path);
    if (lstat(path, &st) == -1) {
        return;
    }
    info->exists = TRUE;
    info->link = S_ISLNK(st.st_mode);
    info->directory = S_ISDIR(st.st_mode);
    info->owner = st.st_uid;
    info->mode = st.st_mode & 07777;
}

BOOL
GetObjectDirectoryInfo(OBJECT_DIR_INFO *info)
{
    BOOL ok = object_dir_init();
    DWORD err = GetLastError();

    object_dir_describe(dir_path, info);
    info->usable = ok;
    info->error = ok ? ERROR_SUCCESS : err;
    info->expected_owner = (DWORD) geteuid();
    SetLastError(err);
    return ok;
}

int
object_dir_open(const char *path, bool create)
{
    struct stat  st;

    if (create && mkdir(path, 0700) == -1 && errno != EEXIST) {
        SetLastError(object_errno(errno));
        return -1;
    }

    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        /* ELOOP and ENOTDIR: a link or a file stands where the directory
         * should be; somebody else may have put it there. */
        SetLastError(errno == ELOOP || errno == ENOTDIR
                     ? ERROR_ACCESS_DENIED : object_errno(errno));
        return -1;
    }
    fd = object_fd_fix(fd);
    if (fd == -1) {
        return -1;
    }

    if (fstat(fd, &st) == -1 || !S_ISDIR(st.st_mode)
        || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700)
    {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    return fd;
}

BOOL
object_dir_init()
{
    std::call_once(dir_once, open_default_dir);
    if (dir_fd == -1) {
        SetLastError(dir_error);
        return FALSE;
    }
    return TRUE;
}

int
object_dir_fd()
{
    return object_dir_init() ? dir_fd : -1;
}

const char *
object_dir_path()
{
    std::call_once(dir_once, open_default_dir);
    return dir_path;
}

bool
object_name(const char *kind, const char *name, char *out, size_t len)
{
    static const char  hex[] = "0123456789ABCDEF";

    if (strncmp(name, "Global\\", 7) == 0) {
        name += 7;
    } else if (strncmp(name, "Local\\", 6) == 0) {
        name += 6;
    }
    if (*name == '\0') {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }

    /* NAME_MAX is 255; stay within it and within the caller's buffer. */
    size_t max = len - 1 < 255 ? len - 1 : 255;
    size_t n = strlen(kind);
    if (n + 1 >= max) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    memcpy(out, kind, n);
    out[n++] = '.';

    for (const unsigned char *p = (const unsigned char *) name; *p; p++) {
        size_t need = plain_name_byte(*p) ? 1 : 3;
        if (n + need > max) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        if (need == 1) {
            out[n++] = (char) *p;
        } else {
            out[n++] = '%';
            out[n++] = hex[*p >> 4];
            out[n++] = hex[*p & 0xf];
        }
    }
    out[n] = '\0';
    return true;
}

bool
object_owner_ok(int fd, unsigned kind_mode)
{
    struct stat  st;

    if (fstat(fd, &st) == -1 || (st.st_mode & S_IFMT) != kind_mode
        || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

bool
live_lock_shared(int fd)
{
    if (!live_lock(fd, F_RDLCK, F_OFD_SETLKW)) {
        SetLastError(object_errno(errno));
        return false;
    }
    return true;
}

bool
live_lock_try_exclusive(int fd)
{
    return live_lock(fd, F_WRLCK, F_OFD_SETLK);
}

bool
object_same_file(int fd, const char *name)
{
    struct stat  a, b;
    int          dfd = object_dir_fd();

    return dfd != -1
           && fstat(fd, &a) == 0
           && fstatat(dfd, name, &b, AT_SYMLINK_NOFOLLOW) == 0
           && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void
object_unlink_if_same(int fd, const char *name)
{
    if (object_same_file(fd, name)) {
        unlinkat(object_dir_fd(), name, 0);
    }
}

int
object_open_live(const char *file, bool create, int access, bool *fresh)
{
    int  dfd = object_dir_fd();

    if (dfd == -1) {
        return -1;
    }

    /* A closer may unlink the name between our open and our lock; then
     * the file we hold is no longer the one the name leads to: retry. */
    for (int tries = 0; tries < 16; tries++) {
        int flags = access | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
        int fd = openat(dfd, file, flags, 0600);
        if (fd == -1) {
            SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED
                                        : object_errno(errno));
            return -1;
        }
        fd = object_fd_fix(fd);
        if (fd == -1) {
            return -1;
        }
        if (!object_owner_ok(fd, S_IFREG)) {
            close(fd);
            return -1;
        }

        bool alone = live_lock_try_exclusive(fd);
        if (!alone && !live_lock_shared(fd)) {
            DWORD err = GetLastError();
            close(fd);
            SetLastError(err);
            return -1;
        }
        if (object_same_file(fd, file)) {
            *fresh = alone;
            return fd;
        }
        close(fd);
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
}

void
object_release_live(int fd, const char *file)
{
    if (live_lock_try_exclusive(fd)) {
        object_unlink_if_same(fd, file);
    }
}

} /* namespace win32 */
