/*
 * Files and directories: the platform's file operations over the
 * compatibility layer.
 *
 * Paths are UTF-8 and NUL-terminated.  Every operation converts its path
 * to UTF-16 first; an invalid sequence fails it with 1113.  Names of
 * existing objects pass the alias-name guard, which refuses names that
 * would reach a file under another name than the one given (trailing
 * dots or blanks, stream names).  Operations that wrap one system call
 * return the system's success value (nonzero on success, 0 on failure)
 * and leave the system error set for the caller's message.
 *
 * Rights: the callers' access values are passed to the layer, which
 * applies them (masked by the umask); 0 means the default of the object:
 * 0600 for temporary and cache files, 0644 for other files, 0700 for
 * directories.
 */
#ifndef VLN_FILES_H
#define VLN_FILES_H

/* The units of a conversion buffer kept on the stack; longer names go to
 * the heap. */
#define VLN_UTF16_BUFLEN  256

/* Buffer for the UTF-8 form of a glob match's entry name. */
#define VLN_UTF8_BUFLEN   512

/* The system's by-handle information record (52 bytes). */
typedef win32::BY_HANDLE_FILE_INFORMATION  vln_file_info_t;
typedef uint64_t                           vln_file_uniq_t;

typedef struct {
    u_char              *name;
    size_t               size;
    void                *addr;
    vln_fd_t             fd;
    vln_fd_t             handle;   /* the mapping object */
    vln_log_t           *log;
} vln_file_mapping_t;

typedef struct {
    vln_fd_t                  dir;
    win32::WIN32_FIND_DATAW   finddata;

    u_char                   *name;       /* the current entry, UTF-8 */
    size_t                    namelen;    /* without the NUL */
    size_t                    allocated;  /* bytes of name's buffer */

    unsigned                  valid_info:1;
    unsigned                  type:1;
    unsigned                  ready:1;    /* finddata holds an unread entry */
} vln_dir_t;

typedef struct {
    vln_fd_t                  dir;
    win32::WIN32_FIND_DATAW   finddata;

    unsigned                  ready:1;
    unsigned                  test:1;     /* no match is not an error */
    unsigned                  no_match:1;

    u_char                   *pattern;
    vln_str_t                 name;       /* the pattern's directory part and
                                           * the match, heap, NUL-terminated */
    size_t                    last;       /* pattern bytes up to the last "/" */
    vln_log_t                *log;
} vln_glob_t;


/* Access, dispositions and rights of vln_open_file. */
#define VLN_FILE_RDONLY          win32::GENERIC_READ
#define VLN_FILE_WRONLY          win32::GENERIC_WRITE
#define VLN_FILE_RDWR            (win32::GENERIC_READ | win32::GENERIC_WRITE)
#define VLN_FILE_APPEND          (win32::FILE_APPEND_DATA | win32::SYNCHRONIZE)
#define VLN_FILE_NONBLOCK        0

#define VLN_FILE_OPEN            win32::OPEN_EXISTING
#define VLN_FILE_CREATE_OR_OPEN  win32::OPEN_ALWAYS
#define VLN_FILE_TRUNCATE        win32::CREATE_ALWAYS

#define VLN_FILE_DEFAULT_ACCESS  0644
#define VLN_FILE_OWNER_ACCESS    0600
#define VLN_DIR_DEFAULT_ACCESS   0700

#define VLN_FILE_INVALID         VLN_INVALID_FILE


/* --- name conversion ---------------------------------------------------- */

/*
 * Converts the NUL-terminated UTF-8 text into utf16, *len units long.
 * The result is utf16 when the text, its NUL and reserved spare units fit
 * there, else a heap block (vln_free it); *len becomes the units used,
 * the NUL included.  Null with 1113 for a sequence that is not UTF-8 (or
 * a code point above 0x10ffff), or with 8 when the heap refuses memory.
 */
win32::WCHAR *vln_utf8_to_wide(win32::WCHAR *utf16, u_char *utf8, size_t *len,
    size_t reserved);

/*
 * Converts the NUL-terminated UTF-16 text into utf8, *len bytes long.  The
 * result is utf8 when it fits there, else a heap block of 4 x (units of
 * the text) + 1 bytes whose size goes to *allocated when that is not
 * null.  *len becomes the bytes used, the NUL included.  Null with 1113
 * for an unpaired surrogate, or with 8 when the heap refuses memory.
 */
u_char *vln_wide_to_utf8(u_char *utf8, win32::WCHAR *utf16, size_t *len,
    size_t *allocated);

#define VLN_UTF16_INVALID     0xffffffff
#define VLN_UTF16_INCOMPLETE  0xfffffffe

/*
 * Decodes one character at *u, n units available, advancing *u past it:
 * the code point, VLN_UTF16_INVALID for an unpaired surrogate, or
 * VLN_UTF16_INCOMPLETE (nothing consumed) for a high surrogate with only
 * one unit available.
 */
uint32_t vln_utf16_decode(win32::WCHAR **u, size_t n);

/*
 * 0 when the wide name (len units, the NUL included) is its own long
 * name; -1 with 2 when it could reach a file under another name: a
 * component ending in a dot or blank, or a ":" stream suffix.  With
 * dirname only the directory holding the last component must exist (3
 * when it does not).  A relative part before the first slash is not
 * tested.  The name is restored before returning.
 */
vln_int_t vln_file_name_guard(win32::WCHAR *u, size_t len, vln_uint_t dirname);

/*
 * The guard before a call that opens or examines the name itself and
 * reports a missing name: on file systems without short aliases only the
 * text is examined (the call finds a missing name with the code the long
 * name query would give), elsewhere the whole guard runs.  0 or -1 as
 * vln_file_name_guard.
 */
vln_int_t vln_file_name_guard_open(win32::WCHAR *u, size_t len);


/* --- files -------------------------------------------------------------- */

/*
 * Opens name with access (VLN_FILE_RDONLY, ...) and disposition
 * (VLN_FILE_OPEN, ...); a file it creates gets the rights access (0:
 * 0644).  Sharing is full and directories open too.  The handle, or
 * VLN_INVALID_FILE with the system error set.
 */
vln_fd_t vln_open_file(u_char *name, vln_uint_t mode, vln_uint_t create,
    vln_uint_t access);

/*
 * Creates the new file name for reading and writing, 0600 unless access
 * says otherwise.  Unless persistent, its name goes at once and the data
 * lives until the handle closes.  The handle, or VLN_INVALID_FILE (80
 * when the name exists, 3 when its directory is missing).
 */
vln_fd_t vln_open_tempfile(u_char *name, vln_uint_t persistent,
    vln_uint_t access);

/* Closes a handle: nonzero on success. */
#define vln_close_file           win32::CloseHandle
#define vln_close_file_n         "CloseHandle()"

/*
 * Reads at most size bytes at offset: the count (0 at or past the end of
 * the file), which is added to file->offset, or VLN_ERROR after logging
 * "ReadFile() \"%s\" failed" at error.
 */
ssize_t vln_read_file(vln_file_t *file, u_char *buf, size_t size,
    vln_off_t offset);

/*
 * Writes size bytes at offset; the count is added to file->offset.
 * size, or VLN_ERROR after "WriteFile() \"%s\" failed" (error) or, when
 * fewer bytes went, "WriteFile() \"%s\" has written only %ul of %uz"
 * (crit).
 */
ssize_t vln_write_file(vln_file_t *file, u_char *buf, size_t size,
    vln_off_t offset);

/*
 * Writes the memory of every buffer of cl at offset, consecutive buffers
 * whose memory is contiguous in one write.  The total, or VLN_ERROR.
 */
ssize_t vln_write_chain_to_file(vln_file_t *file, vln_chain_t *cl,
    vln_off_t offset, vln_pool_t *pool);

/* vln_read_fd, vln_write_fd and vln_write_console are declared in
 * vln_os.h, which the core includes first. */

/* Removes a file: nonzero on success (2 when there is none). */
vln_int_t vln_delete_file(u_char *name);
#define vln_delete_file_n        "DeleteFile()"

/* Renames a file, never replacing an existing target (183): nonzero on
 * success.  The old name is guarded whole, the new one's directory. */
vln_int_t vln_rename_file(u_char *from, u_char *to);
#define vln_rename_file_n        "MoveFile()"

/* Renames a file over an existing target in one step, so that the name
 * always holds the old or the new file (MOVEFILE_REPLACE_EXISTING):
 * nonzero on success. */
vln_int_t vln_replace_file(u_char *from, u_char *to);
#define vln_replace_file_n       "MoveFileEx()"

/*
 * Renames from onto the existing file to: moves to aside under
 * to.NNNNNNNNNN.DELETE, renames from in its place and deletes the moved
 * file.  When the second rename fails the moved file is put back, so the
 * target is never lost.  0, or the system error of the failed step
 * (logged at crit).
 */
vln_err_t vln_win32_rename_file(vln_str_t *from, vln_str_t *to,
    vln_log_t *log);

/* Attributes, times, size and identity of name (symlinks followed):
 * nonzero on success. */
vln_int_t vln_file_info(u_char *name, vln_file_info_t *fi);
#define vln_file_info_n          "GetFileAttributesEx()"

/* As vln_file_info, but a symlink is described itself, never what it
 * points to: nonzero on success. */
vln_int_t vln_link_info(u_char *name, vln_file_info_t *fi);
#define vln_link_info_n          "GetFileAttributesEx()"

/* The same object: volume serial and file index. */
#define vln_file_same(a, b)                                                   \
    ((a)->dwVolumeSerialNumber == (b)->dwVolumeSerialNumber                   \
     && (a)->nFileIndexHigh == (b)->nFileIndexHigh                            \
     && (a)->nFileIndexLow == (b)->nFileIndexLow)

/* Sets the rights of the open file fd to access (0 to 0777): nonzero on
 * success. */
#define vln_set_file_access(fd, access)                                       \
    win32::SetFileModeByHandle(fd, (win32::DWORD) (access))
#define vln_set_file_access_n    "SetFileSecurity()"

/* The full record of an open file: nonzero on success. */
#define vln_fd_info(fd, fi)      win32::GetFileInformationByHandle(fd, fi)
#define vln_fd_info_n            "GetFileInformationByHandle()"

/* Unix seconds of a system file time. */
#define vln_filetime_to_sec(ft)                                               \
    ((vln_time_sec_t) (((((uint64_t) (ft).dwHighDateTime << 32)               \
                         | (ft).dwLowDateTime)                                \
                        - 116444736000000000ULL) / 10000000))

#define vln_file_size(fi)                                                     \
    ((vln_off_t) (((uint64_t) (fi)->nFileSizeHigh << 32) | (fi)->nFileSizeLow))
#define vln_file_fs_size(fi)     vln_file_size(fi)
#define vln_file_mtime(fi)       vln_filetime_to_sec((fi)->ftLastWriteTime)
#define vln_file_uniq(fi)                                                     \
    ((vln_file_uniq_t) (((uint64_t) (fi)->nFileIndexHigh << 32)               \
                        | (fi)->nFileIndexLow))
#define vln_file_access(fi)      0
#define vln_is_dir(fi)                                                        \
    (((fi)->dwFileAttributes & win32::FILE_ATTRIBUTE_DIRECTORY) != 0)
#define vln_is_link(fi)                                                       \
    (((fi)->dwFileAttributes & win32::FILE_ATTRIBUTE_REPARSE_POINT) != 0)
#define vln_is_file(fi)          (!vln_is_dir(fi) && !vln_is_link(fi))
#define vln_is_exec(fi)          0

/* Sets the last-write time of the open file fd to s (Unix seconds); name
 * is not used.  0, or -1 with the system error set. */
vln_int_t vln_set_file_time(u_char *name, vln_fd_t fd, vln_time_sec_t s);
#define vln_set_file_time_n      "SetFileTime()"

/*
 * Creates (truncating) fm->name at fm->size bytes, 0600, and maps it
 * writable at fm->addr.  VLN_OK, or VLN_ERROR after logging at crit, with
 * nothing left open.
 */
vln_int_t vln_create_file_mapping(vln_file_mapping_t *fm);

/* Unmaps and closes what vln_create_file_mapping opened, logging each
 * failure at alert. */
void vln_close_file_mapping(vln_file_mapping_t *fm);

/* The path itself: names are used as given on this platform. */
u_char *vln_realpath(u_char *path, u_char *resolved);
#define vln_realpath_n           ""

/* Not offered on this platform: -1. */
vln_int_t vln_read_ahead(vln_fd_t fd, size_t n);
vln_int_t vln_directio_on(vln_fd_t fd);
vln_int_t vln_directio_off(vln_fd_t fd);
#define vln_read_ahead_n         "vln_read_ahead_n"
#define vln_directio_on_n        "vln_directio_on_n"
#define vln_directio_off_n       "vln_directio_off_n"

/* The block a file's size rounds up to on the volume of name; 512 when
 * the system cannot tell. */
size_t vln_fs_bsize(u_char *name);

/* Bytes free to this user on the volume of name; the largest offset when
 * the system cannot tell. */
vln_off_t vln_fs_available(u_char *name);

/*
 * The current directory (at most 260 units) in UTF-8 in buf of size
 * bytes: its length without the NUL, or 0 with the system error set (122
 * when it does not fit).
 */
size_t vln_getcwd(u_char *buf, size_t size);
#define vln_getcwd_n             "GetCurrentDirectory()"

#define vln_path_separator(c)    ((c) == '/' || (c) == '\\')


/* --- directories -------------------------------------------------------- */

/*
 * Starts a listing of the directory name (NUL-terminated); the first
 * entry is read by the first vln_read_dir.  "." and ".." are listed.
 * VLN_OK, or VLN_ERROR with the system error set.
 */
vln_int_t vln_open_dir(vln_str_t *name, vln_dir_t *dir);
#define vln_open_dir_n           "FindFirstFile()"

/* The next entry into dir->name: VLN_OK, or VLN_ERROR (18 after the last
 * entry). */
vln_int_t vln_read_dir(vln_dir_t *dir);
#define vln_read_dir_n           "FindNextFile()"

/* Ends the listing: 0, or -1 with the system error set. */
vln_int_t vln_close_dir(vln_dir_t *dir);
#define vln_close_dir_n          "FindClose()"

/* Creates the directory name with rights access (0: 0700); its parent
 * must exist.  Nonzero on success (183 when it exists). */
vln_int_t vln_create_dir(u_char *name, vln_uint_t access);
#define vln_create_dir_n         "CreateDirectory()"

/* Removes an empty directory: nonzero on success. */
vln_int_t vln_delete_dir(u_char *name);
#define vln_delete_dir_n         "RemoveDirectory()"

/* The listing already holds what these would fetch: always 0. */
vln_int_t vln_de_info(u_char *name, vln_dir_t *dir);
vln_int_t vln_de_link_info(u_char *name, vln_dir_t *dir);
#define vln_de_info_n            "dummy()"
#define vln_de_link_info_n       "dummy()"

#define vln_de_name(dir)         ((dir)->name)
#define vln_de_namelen(dir)      ((dir)->namelen)
#define vln_de_is_dir(dir)                                                    \
    (((dir)->finddata.dwFileAttributes & win32::FILE_ATTRIBUTE_DIRECTORY) != 0)
#define vln_de_is_link(dir)                                                   \
    (((dir)->finddata.dwFileAttributes & win32::FILE_ATTRIBUTE_REPARSE_POINT) \
     != 0)
#define vln_de_is_file(dir)      (!vln_de_is_dir(dir) && !vln_de_is_link(dir))
#define vln_de_access(dir)       0
#define vln_de_size(dir)                                                      \
    ((vln_off_t) (((uint64_t) (dir)->finddata.nFileSizeHigh << 32)            \
                  | (dir)->finddata.nFileSizeLow))
#define vln_de_fs_size(dir)      vln_de_size(dir)
#define vln_de_mtime(dir)        vln_filetime_to_sec((dir)->finddata.ftLastWriteTime)


/* --- globs -------------------------------------------------------------- */

/*
 * Starts matching gl->pattern ("*" and "?" are wildcards in its last
 * component).  VLN_OK; with gl->test a pattern that matches nothing is
 * VLN_OK too (no_match).  VLN_ERROR with the system error set otherwise.
 */
vln_int_t vln_open_glob(vln_glob_t *gl);
#define vln_open_glob_n          "FindFirstFile()"

/*
 * The next match, "." and ".." skipped: name gets the pattern's directory
 * part and the entry's name (heap, NUL-terminated, valid until the next
 * call).  VLN_OK, VLN_DONE when no match is left, or VLN_ERROR after
 * "FindNextFile(%s) failed" at alert.
 */
vln_int_t vln_read_glob(vln_glob_t *gl, vln_str_t *name);

/* Ends the matching; a failure is logged at alert. */
void vln_close_glob(vln_glob_t *gl);

#endif /* VLN_FILES_H */
