/*
 * Files, directories, searches and disk figures of the compatibility
 * layer.  Wide names are UTF-16 (char16_t) and are converted to UTF-8;
 * narrow names are UTF-8.  In every name "\" is a separator like "/".
 * A name that is not valid UTF-16 or UTF-8 fails with 1113.
 */
#ifndef VLN_WIN32_FILE_H
#define VLN_WIN32_FILE_H

#include "win32_base.h"

namespace win32 {

/* Access rights. */
const DWORD GENERIC_READ          = 0x80000000;
const DWORD GENERIC_WRITE         = 0x40000000;
const DWORD GENERIC_EXECUTE       = 0x20000000;
const DWORD GENERIC_ALL           = 0x10000000;
const DWORD FILE_READ_DATA        = 0x0001;
const DWORD FILE_WRITE_DATA       = 0x0002;
const DWORD FILE_APPEND_DATA      = 0x0004;
const DWORD FILE_READ_ATTRIBUTES  = 0x0080;
const DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
const DWORD DELETE                = 0x00010000;
/* SYNCHRONIZE is declared with the waits (win32_sync.h). */

/* Sharing: accepted and ignored (Linux has no share modes). */
const DWORD FILE_SHARE_READ   = 0x1;
const DWORD FILE_SHARE_WRITE  = 0x2;
const DWORD FILE_SHARE_DELETE = 0x4;

/* Dispositions. */
const DWORD CREATE_NEW        = 1;
const DWORD CREATE_ALWAYS     = 2;
const DWORD OPEN_EXISTING     = 3;
const DWORD OPEN_ALWAYS       = 4;
const DWORD TRUNCATE_EXISTING = 5;

/* Attributes. */
const DWORD FILE_ATTRIBUTE_READONLY      = 0x00000001;
const DWORD FILE_ATTRIBUTE_HIDDEN        = 0x00000002;
const DWORD FILE_ATTRIBUTE_SYSTEM        = 0x00000004;
const DWORD FILE_ATTRIBUTE_DIRECTORY     = 0x00000010;
const DWORD FILE_ATTRIBUTE_ARCHIVE       = 0x00000020;
const DWORD FILE_ATTRIBUTE_DEVICE        = 0x00000040;
const DWORD FILE_ATTRIBUTE_NORMAL        = 0x00000080;
const DWORD FILE_ATTRIBUTE_TEMPORARY     = 0x00000100;
const DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
const DWORD INVALID_FILE_ATTRIBUTES      = 0xffffffff;

/* Flags. */
const DWORD FILE_FLAG_WRITE_THROUGH      = 0x80000000;
const DWORD FILE_FLAG_OVERLAPPED         = 0x40000000;
const DWORD FILE_FLAG_NO_BUFFERING       = 0x20000000;
const DWORD FILE_FLAG_RANDOM_ACCESS      = 0x10000000;
const DWORD FILE_FLAG_SEQUENTIAL_SCAN    = 0x08000000;
const DWORD FILE_FLAG_DELETE_ON_CLOSE    = 0x04000000;
const DWORD FILE_FLAG_BACKUP_SEMANTICS   = 0x02000000;

/* Rights applied to files created without explicit rights: 0600 for
 * temporary and delete-on-close files, 0644 for the rest (logs, the pid
 * file); directories get 0700.  Always masked by the umask. */
const DWORD FILE_MODE_PRIVATE = 0600;
const DWORD FILE_MODE_DEFAULT = 0644;
const DWORD DIR_MODE_DEFAULT  = 0700;

/*
 * Opens or creates name.  Access: GENERIC_READ / FILE_READ_DATA read,
 * GENERIC_WRITE / FILE_WRITE_DATA write, FILE_APPEND_DATA alone appends.
 * The disposition decides creation (CREATE_NEW fails with 80 on an
 * existing name; CREATE_ALWAYS and OPEN_ALWAYS succeed on one with the
 * last error 183, else 0).  Directories open only with backup semantics,
 * and always read-only.  Opened for reading, anything but a regular file
 * or directory fails with 5 at once (the open never blocks); opened for
 * writing, character devices and FIFOs are allowed.  Delete-on-close
 * removes the name at once: the data lives until the handle closes.
 * FILE_FLAG_OVERLAPPED changes nothing: positional I/O goes through the
 * OVERLAPPED offset of ReadFile/WriteFile on any handle.  The handle is
 * close-on-exec and in blocking mode.
 */
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share,
                   LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flags, HANDLE tmpl);
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share,
                   LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flags, HANDLE tmpl);

/* As CreateFileW, but a file it creates gets the rights mode (masked by
 * the umask); mode 0 means the default rights above. */
HANDLE CreateFileModeW(LPCWSTR name, DWORD access, DWORD share,
                       LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                       DWORD flags, HANDLE tmpl, DWORD mode);

/*
 * Reads or writes at most n bytes.  With ov the transfer is positional at
 * ov's offset (the file position is left alone) and ov's InternalHigh
 * gets the count; a positional read at or past the end of the file fails
 * with 38, a plain read there succeeds with 0 bytes.  Writes go on until
 * all n bytes are written or an error stops them (after some bytes the
 * call succeeds with the short count).
 */
BOOL ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD nread, OVERLAPPED *ov);
BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD written,
               OVERLAPPED *ov);

/* Closes any handle of the layer (running its object's destructor). */
BOOL CloseHandle(HANDLE h);

const DWORD FILE_BEGIN   = 0;
const DWORD FILE_CURRENT = 1;
const DWORD FILE_END     = 2;

/* Moves the file position; a negative result fails with 131. */
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance,
                      PLARGE_INTEGER new_position, DWORD method);

/* Cuts or extends the file at its current position. */
BOOL SetEndOfFile(HANDLE h);

/* Writes the file's data to the disk. */
BOOL FlushFileBuffers(HANDLE h);

/* The size of an open file. */
BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size);

const DWORD FILE_TYPE_UNKNOWN = 0;
const DWORD FILE_TYPE_DISK    = 1;
const DWORD FILE_TYPE_CHAR    = 2;
const DWORD FILE_TYPE_PIPE    = 3;

/* Disk for files and directories, char for devices, pipe for FIFOs and
 * sockets; unknown with 6 for a handle that is not open. */
DWORD GetFileType(HANDLE h);

struct BY_HANDLE_FILE_INFORMATION {
    DWORD     dwFileAttributes;
    FILETIME  ftCreationTime;
    FILETIME  ftLastAccessTime;
    FILETIME  ftLastWriteTime;
    DWORD     dwVolumeSerialNumber;
    DWORD     nFileSizeHigh;
    DWORD     nFileSizeLow;
    DWORD     nNumberOfLinks;
    DWORD     nFileIndexHigh;
    DWORD     nFileIndexLow;
};

/* Attributes, times, size and identity of an open file: the index is the
 * inode, the volume serial the device.  Linux keeps no creation time
 * through fstat: it is the last-write time. */
BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION *info);

/* Sets the access and last-write times of an open file; a null time (or
 * the all-ones time) leaves that time alone; the creation time is
 * ignored. */
BOOL SetFileTime(HANDLE h, const FILETIME *creation,
                 const FILETIME *last_access, const FILETIME *last_write);

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD     dwFileAttributes;
    FILETIME  ftCreationTime;
    FILETIME  ftLastAccessTime;
    FILETIME  ftLastWriteTime;
    DWORD     nFileSizeHigh;
    DWORD     nFileSizeLow;
};

/* Attributes, times and size of a name (following symlinks); 2 or 3 when
 * it does not exist (3 when a directory of its path is missing or is not
 * a directory). */
BOOL  GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level,
                           LPVOID info);
/* The attributes of a name, INVALID_FILE_ATTRIBUTES on failure. */
DWORD GetFileAttributesW(LPCWSTR name);

/* The layer's own: what GetFileInformationByHandle gives, identity
 * included, for a name (following symlinks) without opening it; errors
 * as GetFileAttributesExW. */
BOOL  GetFileInformationByNameW(LPCWSTR name,
                                BY_HANDLE_FILE_INFORMATION *info);

/* The layer's own: as GetFileInformationByNameW, but a symlink itself
 * is described (the reparse-point attribute, its own identity), as
 * opening it with FILE_FLAG_OPEN_REPARSE_POINT would. */
BOOL  GetLinkInformationByNameW(LPCWSTR name,
                                BY_HANDLE_FILE_INFORMATION *info);

/* The layer's own: sets the rights of an open file to mode (0 to 0777),
 * as an ACL would; the umask does not apply. */
BOOL  SetFileModeByHandle(HANDLE h, DWORD mode);

/* Removes a file name (not a directory: 5). */
BOOL DeleteFileW(LPCWSTR name);
BOOL DeleteFileA(LPCSTR name);

/*
 * Renames from to to without ever replacing an existing to (183); where
 * the kernel or file system lacks renameat2(RENAME_NOREPLACE), files are
 * moved by link and unlink.  17 across file systems.
 */
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);

const DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
const DWORD MOVEFILE_COPY_ALLOWED     = 0x2;
const DWORD MOVEFILE_WRITE_THROUGH    = 0x8;

/* As MoveFileW; with MOVEFILE_REPLACE_EXISTING an existing to is
 * replaced atomically.  Copying across file systems is not offered (17). */
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);

/* Creates a directory with rights 0700 (masked by the umask); 183 when the
 * name exists, 3 when its parent does not. */
BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa);
/* As CreateDirectoryW with the rights mode (0: 0700). */
BOOL CreateDirectoryModeW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa,
                          DWORD mode);

/* Removes an empty directory; 145 when it is not empty. */
BOOL RemoveDirectoryW(LPCWSTR name);

const DWORD MAX_PATH = 260;

struct WIN32_FIND_DATAW {
    DWORD     dwFileAttributes;
    FILETIME  ftCreationTime;
    FILETIME  ftLastAccessTime;
    FILETIME  ftLastWriteTime;
    DWORD     nFileSizeHigh;
    DWORD     nFileSizeLow;
    DWORD     dwReserved0;
    DWORD     dwReserved1;
    WCHAR     cFileName[MAX_PATH];
    WCHAR     cAlternateFileName[14];
};

/*
 * Starts a search for pattern, "directory/mask" (no directory: the
 * current one).  Only "*" and "?" are wildcards, matching characters
 * exactly ("[" is literal).  The whole directory is read at once and
 * listed in byte order of the names, "." and ".." included; names that
 * are not valid UTF-8 are skipped.  Symlinks are listed with the
 * reparse-point attribute and never the directory bit, with their own
 * times and size.  Returns the search handle and the first entry;
 * INVALID_HANDLE_VALUE with 2 when nothing matches, 3 when the directory
 * does not exist.
 */
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW *data);
/* The next entry; FALSE with 18 after the last. */
BOOL   FindNextFileW(HANDLE search, WIN32_FIND_DATAW *data);
/* Ends a search; 6 for a handle that is not a search. */
BOOL   FindClose(HANDLE search);

/* The layer's own: whether a file system below may give a file a second,
 * short name (8.3 aliases).  None on Linux, so the long form of an
 * existing name is always the name itself. */
const bool SHORT_NAME_ALIASES = false;

/*
 * Linux has no short aliases: an existing name is its own long name.
 * Copies name into buf (size units; buf may be name) and returns its
 * length without the NUL, or when it does not fit the size needed
 * including the NUL.  0 with 2 or 3 when the name does not exist.
 */
DWORD GetLongPathNameW(LPCWSTR name, LPWSTR buf, DWORD size);

/* Free and total bytes of the file system holding dir (null: the current
 * directory); any output may be null. */
BOOL GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER free_to_caller,
                         PULARGE_INTEGER total, PULARGE_INTEGER total_free);

/* Block figures of the file system holding root: sectors of 512 bytes,
 * clusters of the file system's block size, counts capped at 32 bits.
 * Any output may be null. */
BOOL GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectors_per_cluster,
                       LPDWORD bytes_per_sector, LPDWORD free_clusters,
                       LPDWORD total_clusters);

/* The current directory (with "/" separators) in buf of size units: its
 * length without the NUL, or when it does not fit the size needed
 * including the NUL; 0 on failure. */
DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buf);
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buf);

} /* namespace win32 */

#endif /* VLN_WIN32_FILE_H */
