/*
 * File mappings and views.
 *
 * A mapping on the paging file is a memfd (unnamed) or a file
 * "map.<name>" in the object directory (named).  The whole size is
 * reserved with posix_fallocate when the mapping is created, so a full
 * /dev/shm fails the creation instead of killing a worker with SIGBUS on
 * first touch.  Holders of a named mapping keep the shared liveness lock;
 * a creator that gets the exclusive lock is alone and treats what it
 * found as a dead process's leftovers: it zeroes them and reports a new
 * mapping.  The last holder to go unlinks the name.
 *
 * Views are placed with MAP_FIXED_NOREPLACE only: a requested address
 * that is in use fails the call rather than replacing whatever is there.
 */
#include "win32_sync_impl.h"
#include "win32_object.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win32 {

namespace {

/* The Windows allocation granularity: offsets and requested addresses
 * are multiples of it, and so are the addresses the layer picks. */
const uint64_t GRANULARITY = 65536;

struct mapping_rec {
    std::atomic<int>  refs;      /* the handle and each view */
    int               fd;        /* holds the liveness lock if named */
    uint64_t          size;
    bool              named;
    bool              writable;
    char              file[256];
};

struct view_rec {
    size_t        size;
    mapping_rec  *mapping;
};

std::mutex                            views_lock;
std::map<uintptr_t, view_rec>        *views;

void
mapping_unref(mapping_rec *m)
{
    if (m->refs.fetch_sub(1) != 1) {
        return;
    }
    if (m->named) {
        object_release_live(m->fd, m->file);
    }
    close(m->fd);
    delete m;
}

void
mapping_destroy(HANDLE, void *p)
{
    mapping_unref((mapping_rec *) p);
}

/* Wraps the mapping's descriptor in a record and a handle of its own. */
HANDLE
mapping_handle(int fd, uint64_t size, bool writable, const char *file)
{
    mapping_rec *m = new (std::nothrow) mapping_rec();
    int h = m ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;

    if (h == -1) {
        SetLastError(m ? object_errno(errno) : ERROR_NOT_ENOUGH_MEMORY);
        delete m;
        if (file) {
            object_release_live(fd, file);
        }
        close(fd);
        return 0;
    }
    m->refs = 1;
    m->fd = fd;
    m->size = size;
    m->named = file != nullptr;
    m->writable = writable;
    if (file) {
        strcpy(m->file, file);
    }
    object_register(h, OBJ_MAPPING, m, mapping_destroy);
    return h;
}

/* Reserves the blocks of the whole size; the error code, 0 on success. */
DWORD
reserve(int fd, uint64_t size)
{
    int err = posix_fallocate(fd, 0, (off_t) size);
    return err == 0 ? ERROR_SUCCESS : object_errno(err);
}

HANDLE
create_named(const char *name, uint64_t size, bool writable)
{
    char  file[256];
    bool  fresh;

    if (!object_name("map", name, file, sizeof(file))) {
        return 0;
    }
    int fd = object_open_live(file, true, O_RDWR, &fresh);
    if (fd == -1) {
        return 0;
    }

    if (!fresh) {
        struct stat st;
        if (fstat(fd, &st) == -1) {
            SetLastError(object_errno(errno));
            close(fd);
            return 0;
        }
        HANDLE h = mapping_handle(fd, (uint64_t) st.st_size, writable, file);
        if (h) {
            SetLastError(ERROR_ALREADY_EXISTS);
        }
        return h;
    }

    /* New, or nobody holds it any more: start from zeroes. */
    DWORD err = ftruncate(fd, 0) == -1 ? object_errno(errno)
                                       : reserve(fd, size);
    if (err != ERROR_SUCCESS || !live_lock_shared(fd)) {
        err = err ? err : GetLastError();
        object_unlink_if_same(fd, file);
        close(fd);
        SetLastError(err);
        return 0;
    }
    HANDLE h = mapping_handle(fd, size, writable, file);
    if (h) {
        SetLastError(ERROR_SUCCESS);
    }
    return h;
}

HANDLE
create_unnamed(uint64_t size, bool writable)
{
    int fd = object_fd_fix(memfd_create("velno-map", MFD_CLOEXEC));
    if (fd == -1) {
        SetLastError(object_errno(errno));
        return 0;
    }
    DWORD err = reserve(fd, size);
    if (err != ERROR_SUCCESS) {
        close(fd);
        SetLastError(err);
        return 0;
    }
    HANDLE h = mapping_handle(fd, size, writable, nullptr);
    if (h) {
        SetLastError(ERROR_SUCCESS);
    }
    return h;
}

HANDLE
create_on_file(HANDLE file, uint64_t size, bool writable)
{
    struct stat  st;

    if (fstat(file, &st) == -1 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (size == 0) {
        size = (uint64_t) st.st_size;
        if (size == 0) {
            SetLastError(ERROR_FILE_INVALID);
            return 0;
        }
    }
    if (size > (uint64_t) st.st_size) {
        /* Windows grows the file to the mapping's size. */
        if (!writable || ftruncate(file, (off_t) size) == -1) {
            SetLastError(writable ? object_errno(errno) : ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    int fd = fcntl(file, F_DUPFD_CLOEXEC, 3);
    if (fd == -1) {
        SetLastError(object_errno(errno));
        return 0;
    }
    HANDLE h = mapping_handle(fd, size, writable, nullptr);
    if (h) {
        SetLastError(ERROR_SUCCESS);
    }
    return h;
}

DWORD
mmap_error(int err)
{
    /* EEXIST: the range is in use; EINVAL/EPERM: not a usable address. */
    if (err == EEXIST || err == EINVAL || err == EPERM) {
        return ERROR_INVALID_ADDRESS;
    }
    return object_errno(err);
}

/* Maps at exactly base, never over anything already there. */
void *
map_at(void *base, size_t len, int prot, int flags, int fd, off_t off)
{
    void *p = mmap(base, len, prot, flags | MAP_FIXED_NOREPLACE, fd, off);
    if (p == MAP_FAILED) {
        SetLastError(mmap_error(errno));
        return nullptr;
    }
    if (p != base) {
        /* A kernel that takes the flag as a mere hint. */
        munmap(p, len);
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    return p;
}

/* Maps at a granularity-aligned address of the layer's choosing: find a
 * free range a granule longer than needed, then claim its aligned part;
 * another thread may take it in between, which NOREPLACE detects. */
void *
map_anywhere(size_t len, int prot, int flags, int fd, off_t off)
{
    for (int tries = 0; tries < 8; tries++) {
        size_t span = len + GRANULARITY;
        void *probe = mmap(nullptr, span, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (probe == MAP_FAILED) {
            SetLastError(object_errno(errno));
            return nullptr;
        }
        uintptr_t a = ((uintptr_t) probe + GRANULARITY - 1)
                      & ~(uintptr_t) (GRANULARITY - 1);
        munmap(probe, span);

        void *p = map_at((void *) a, len, prot, flags, fd, off);
        if (p || GetLastError() != ERROR_INVALID_ADDRESS) {
            return p;
        }
    }
    return nullptr;
}

bool
view_add(void *p, size_t len, mapping_rec *m)
{
    std::lock_guard<std::mutex> g(views_lock);

    if (views == nullptr) {
        views = new (std::nothrow) std::map<uintptr_t, view_rec>();
        if (views == nullptr) {
            return false;
        }
    }
    m->refs.fetch_add(1);
    (*views)[(uintptr_t) p] = view_rec{ len, m };
    return true;
}

} /* namespace */

HANDLE
CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect,
                   DWORD size_high, DWORD size_low, LPCSTR name)
{
    uint64_t size = ((uint64_t) size_high << 32) | size_low;
    bool writable = (protect & (PAGE_READWRITE | PAGE_WRITECOPY)) != 0;
    bool named = name != nullptr && *name != '\0';

    if (!writable && !(protect & PAGE_READONLY)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (file != INVALID_HANDLE_VALUE) {
        if (named) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return 0;
        }
        return create_on_file(file, size, writable);
    }
    if (size == 0 || size > (uint64_t) INT64_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return named ? create_named(name, size, writable)
                 : create_unnamed(size, writable);
}

HANDLE
OpenFileMappingA(DWORD access, BOOL, LPCSTR name)
{
    char         file[256];
    bool         fresh;
    struct stat  st;

    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!object_name("map", name, file, sizeof(file))) {
        return 0;
    }
    int fd = object_open_live(file, false, O_RDWR, &fresh);
    if (fd == -1) {
        return 0;
    }
    if (fresh) {
        /* Nobody holds it: a dead process's leftovers are not a mapping. */
        object_release_live(fd, file);
        close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (fstat(fd, &st) == -1) {
        SetLastError(object_errno(errno));
        close(fd);
        return 0;
    }
    bool writable = (access & (FILE_MAP_WRITE | FILE_MAP_COPY)) != 0;
    return mapping_handle(fd, (uint64_t) st.st_size, writable, file);
}

LPVOID
MapViewOfFileEx(HANDLE h, DWORD access, DWORD offset_high, DWORD offset_low,
                SIZE_T bytes, LPVOID base)
{
    mapping_rec *m = (mapping_rec *) object_state(h, OBJ_MAPPING);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }

    uint64_t off = ((uint64_t) offset_high << 32) | offset_low;
    if (off % GRANULARITY != 0 || (uintptr_t) base % GRANULARITY != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    if (off >= m->size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (bytes == 0) {
        bytes = m->size - off;
    }
    bool write = (access & (FILE_MAP_WRITE | FILE_MAP_COPY)) != 0;
    if (bytes > m->size - off || (write && !m->writable)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }

    int prot = write ? PROT_READ | PROT_WRITE : PROT_READ;
    int flags = (access & FILE_MAP_COPY) && !(access & FILE_MAP_WRITE)
                ? MAP_PRIVATE : MAP_SHARED;

    void *p = base ? map_at(base, bytes, prot, flags, m->fd, (off_t) off)
                   : map_anywhere(bytes, prot, flags, m->fd, (off_t) off);
    if (p == nullptr) {
        return nullptr;
    }
    if (!view_add(p, bytes, m)) {
        munmap(p, bytes);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return p;
}

LPVOID
MapViewOfFile(HANDLE h, DWORD access, DWORD offset_high, DWORD offset_low,
              SIZE_T bytes)
{
    return MapViewOfFileEx(h, access, offset_high, offset_low, bytes, nullptr);
}

BOOL
UnmapViewOfFile(LPCVOID base)
{
    view_rec  v;

    {
        std::lock_guard<std::mutex> g(views_lock);

        auto it = views ? views->find((uintptr_t) base)
                        : std::map<uintptr_t, view_rec>::iterator();
        if (views == nullptr || it == views->end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        v = it->second;
        views->erase(it);
    }

    munmap((void *) base, v.size);
    mapping_unref(v.mapping);
    return TRUE;
}

void
views_release_all()
{
    std::map<uintptr_t, view_rec> all;

    {
        std::lock_guard<std::mutex> g(views_lock);
        if (views == nullptr) {
            return;
        }
        all.swap(*views);
    }
    for (auto &kv : all) {
        munmap((void *) kv.first, kv.second.size);
        mapping_unref(kv.second.mapping);
    }
}

} /* namespace win32 */
