/*
 * Events, mutexes, waits and shared memory of the compatibility layer.
 *
 * Named objects live in a private directory (see GetObjectDirectoryInfo):
 * no other user can create, open, set or replace them.  A leading "Global\"
 * or "Local\" in a name is dropped.  Events, mutexes and mappings have
 * separate name spaces (the same name may be an event and a mutex).
 */
#ifndef VLN_WIN32_SYNC_H
#define VLN_WIN32_SYNC_H

#include "win32_base.h"

namespace win32 {

#ifndef VLN_WIN32_SYNC_CODES_DEFINED
#define VLN_WIN32_SYNC_CODES_DEFINED
/* Codes produced here that the base list does not carry (their texts are
 * in the message table). */
const DWORD ERROR_BAD_EXE_FORMAT       = 193;
const DWORD ERROR_FILENAME_EXCED_RANGE = 206;
const DWORD ERROR_NOT_OWNER            = 288;
const DWORD ERROR_INVALID_ADDRESS      = 487;
const DWORD ERROR_FILE_INVALID         = 1006;
const DWORD ERROR_MAPPED_ALIGNMENT     = 1132;
#endif

const DWORD INFINITE             = 0xFFFFFFFF;
const DWORD WAIT_OBJECT_0        = 0x00000000;
const DWORD WAIT_ABANDONED_0     = 0x00000080;
const DWORD WAIT_ABANDONED       = WAIT_ABANDONED_0;
const DWORD WAIT_TIMEOUT         = 258;
const DWORD WAIT_FAILED          = 0xFFFFFFFF;
const DWORD MAXIMUM_WAIT_OBJECTS = 64;

/* Access rights: accepted for the Windows signatures; the layer grants
 * every opener of a named object the same rights (set an event, wait on
 * a mutex, read and write a mapping) except as noted. */
const DWORD SYNCHRONIZE        = 0x00100000;
const DWORD EVENT_MODIFY_STATE = 0x00000002;
const DWORD EVENT_ALL_ACCESS   = 0x001F0003;
const DWORD MUTEX_ALL_ACCESS   = 0x001F0001;

const DWORD PAGE_READONLY  = 0x02;
const DWORD PAGE_READWRITE = 0x04;
const DWORD PAGE_WRITECOPY = 0x08;

const DWORD FILE_MAP_COPY       = 0x0001;
const DWORD FILE_MAP_WRITE      = 0x0002;
const DWORD FILE_MAP_READ       = 0x0004;
const DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

/* Where shared zones are placed: sanitizer builds keep their shadow
 * memory around the usual base, so they place zones higher. */
#if defined(VLN_SANITIZER_BUILD) && VLN_SANITIZER_BUILD
const uintptr_t SHM_PLACEMENT_BASE = 0x7e8000000000ULL;
#else
const uintptr_t SHM_PLACEMENT_BASE = 0x47047e00000ULL;
#endif

/* Checks (and creates when missing) the private object directory (see
 * GetObjectDirectoryInfo for its place): owner the effective user, mode
 * 0700, not a symbolic link.  FALSE with the last error set (5 when owner
 * or mode is wrong): start-up must then fail, since another user could
 * reach the server's control objects. */
BOOL object_dir_init();

/* The longest path of the object directory. */
const size_t OBJECT_DIR_PATH_LEN = 128;

/* The object directory as the layer found it. */
struct OBJECT_DIR_INFO {
    char   path[OBJECT_DIR_PATH_LEN];
    BOOL   usable;          /* checked and open */
    DWORD  error;           /* why not, when it is not usable */
    BOOL   exists;          /* something stands at path */
    BOOL   link;            /* a symbolic link */
    BOOL   directory;
    DWORD  owner;           /* the uid it belongs to */
    DWORD  mode;            /* its permission bits */
    DWORD  expected_owner;  /* the uid it must belong to */
};

/*
 * A call of this layer alone: opens the object directory as
 * object_dir_init does and describes it.  The directory is /run/velno for
 * root when /run is root's alone and in memory; else
 * /run/user/<uid>/velno when /run/user/<uid> is the user's own, mode
 * 0700, in memory; else /dev/shm/velno-<uid>.  TRUE when it is usable.
 */
BOOL GetObjectDirectoryInfo(OBJECT_DIR_INFO *info);

/* The choice above for uid, with every path under root ("" for the real
 * one), written to out; for tests of the choice. */
void object_dir_choose(const char *root, unsigned uid, char *out,
    size_t len);

/* Describes what stands at path, as GetObjectDirectoryInfo does (usable
 * and error left 0). */
void object_dir_describe(const char *path, OBJECT_DIR_INFO *info);


/* Events. */

/* Creates an event: manual reset (stays signalled until ResetEvent) or
 * auto reset (a successful wait clears it); initially signalled or not.
 * A named event is a FIFO in the object directory; the creator is the only
 * one that waits on or resets it.  When a live event of that name exists
 * the result is a handle that can only set it, with last error 183.  A
 * node left by a dead creator is replaced.  Null with the last error set
 * on failure. */
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset,
                    BOOL initial_state, LPCSTR name);

/* Opens a named event for setting.  Null with 2 when no live event of
 * that name exists (also when its creator died). */
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);

/* Signals the event; a pipe already full counts as signalled.  FALSE with
 * 6 for a handle that is not an event. */
BOOL SetEvent(HANDLE h);

/* Clears the event.  FALSE with 5 on a handle from OpenEventA (only the
 * creator resets), 6 for a handle that is not an event. */
BOOL ResetEvent(HANDLE h);


/* Mutexes (an OFD lock on a file: the kernel releases it when the holder
 * process dies; the next taker then sees WAIT_ABANDONED and owns it). */

/* Creates a mutex, owned by the calling thread when initial_owner is TRUE
 * and the mutex is new.  An existing named mutex is opened, with last
 * error 183.  Null with the last error set on failure. */
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner,
                    LPCSTR name);

/* Opens an existing named mutex; null with 2 when none is held by any
 * live process. */
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);

/* Releases one level of ownership.  FALSE with 288 when the calling
 * thread does not own it. */
BOOL ReleaseMutex(HANDLE h);


/* Waits. */

/* Waits until h is signalled (event set, mutex taken, process or thread
 * ended) or ms milliseconds pass (INFINITE: no limit).  WAIT_OBJECT_0,
 * WAIT_ABANDONED for a mutex whose holder died, WAIT_TIMEOUT (258), or
 * WAIT_FAILED with the last error set. */
DWORD WaitForSingleObject(HANDLE h, DWORD ms);

/* Waits for any of n handles (1 to 64); the lowest signalled index wins:
 * WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT or WAIT_FAILED.
 * The deadline is on the monotonic clock; signals do not cut it short.
 * wait_all is not supported (WAIT_FAILED with 50). */
DWORD WaitForMultipleObjects(DWORD n, const HANDLE *handles, BOOL wait_all,
                             DWORD ms);


/* Shared memory. */

/* Creates a file mapping.  On the paging file (file == INVALID_HANDLE_VALUE)
 * the size must not be 0 and is reserved at once, so running out of space
 * fails here (112) instead of faulting later; a named one is shared by
 * every process of this user that names it: when a live one exists the
 * handle refers to it and the last error is 183; leftovers of dead
 * processes are zeroed and reported new (last error 0).  On a file the
 * size 0 means the file's size, and a larger size extends the file; file
 * mappings are unnamed.  Null with the last error set on failure (5 for an
 * object of that name owned by another user). */
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa,
                          DWORD protect, DWORD size_high, DWORD size_low,
                          LPCSTR name);

/* Opens a live named mapping; null with 2 when none exists. */
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);

/* Maps a view of bytes (0: all from offset on) at offset (a multiple of
 * 64 KB).  A view stays valid after its mapping handle is closed. */
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high,
                     DWORD offset_low, SIZE_T bytes);

/* As MapViewOfFile, at base when base is not null (a multiple of 64 KB;
 * else 1132).  Memory already in use there is never replaced: the call
 * fails with 487 instead.  Views placed by the system are 64 KB aligned
 * too, so their addresses can be requested again in another process. */
LPVOID MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high,
                       DWORD offset_low, SIZE_T bytes, LPVOID base);

/* Unmaps a view by its base address.  FALSE with 487 for any address that
 * is not the base of a view this layer mapped (memory of others is never
 * unmapped). */
BOOL UnmapViewOfFile(LPCVOID base);


/* Handle flags. */
const DWORD HANDLE_FLAG_INHERIT            = 0x00000001;
const DWORD HANDLE_FLAG_PROTECT_FROM_CLOSE = 0x00000002;

/* Sets the flags of h selected by mask.  HANDLE_FLAG_INHERIT marks h as
 * one that CreateProcessA may leave open in the child;
 * HANDLE_FLAG_PROTECT_FROM_CLOSE is accepted and ignored.  FALSE with 6
 * when h is not an open descriptor. */
BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags);

/* Stores the flags of h in *flags; FALSE with 6 when h is not open. */
BOOL GetHandleInformation(HANDLE h, DWORD *flags);


/* The names without the A, as the Windows headers offer them. */
inline HANDLE CreateEvent(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial,
                          LPCSTR name)
{ return CreateEventA(sa, manual, initial, name); }
inline HANDLE OpenEvent(DWORD access, BOOL inherit, LPCSTR name)
{ return OpenEventA(access, inherit, name); }
inline HANDLE CreateMutex(LPSECURITY_ATTRIBUTES sa, BOOL owner, LPCSTR name)
{ return CreateMutexA(sa, owner, name); }
inline HANDLE OpenMutex(DWORD access, BOOL inherit, LPCSTR name)
{ return OpenMutexA(access, inherit, name); }
inline HANDLE CreateFileMapping(HANDLE file, LPSECURITY_ATTRIBUTES sa,
                                DWORD protect, DWORD hi, DWORD lo, LPCSTR name)
{ return CreateFileMappingA(file, sa, protect, hi, lo, name); }
inline HANDLE OpenFileMapping(DWORD access, BOOL inherit, LPCSTR name)
{ return OpenFileMappingA(access, inherit, name); }

} /* namespace win32 */

#include "win32_process.h"

#endif /* VLN_WIN32_SYNC_H */
