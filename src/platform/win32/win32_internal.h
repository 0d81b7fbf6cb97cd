/*
 * Helpers shared by the layer's own sources: name conversion, errno
 * reporting, time and attribute conversion, and the loader's error text.
 * Not part of the interface the platform code sees.
 */
#ifndef VLN_WIN32_INTERNAL_H
#define VLN_WIN32_INTERNAL_H

#include "win32.h"

#include <string>
#include <sys/stat.h>
#include <time.h>

namespace win32 {

/* Units of a NUL-terminated wide text, without the NUL. */
size_t wide_length(LPCWSTR s);

/* True when the n bytes at s are valid UTF-8 (no overlong forms, no
 * surrogates, nothing above U+10FFFF). */
bool utf8_valid(const char *s, size_t n);

/* UTF-16 to UTF-8; false on a lone surrogate. */
bool utf16_to_utf8(LPCWSTR s, size_t n, std::string *out);

/* UTF-8 to UTF-16 or to code points; false on invalid UTF-8. */
bool utf8_to_utf16(const char *s, size_t n, std::u16string *out);
bool utf8_to_utf32(const char *s, size_t n, std::u32string *out);

/*
 * The file-system name for a wide or narrow name: UTF-8 with "\" turned
 * into "/".  False with the last error set: 87 for a null name, 1113 for
 * a name that does not convert.
 */
bool path_from_wide(LPCWSTR name, std::string *out);
bool path_from_narrow(LPCSTR name, std::string *out);

/*
 * Copies text (UTF-8, n bytes) out as UTF-16 into buf of size units
 * following the Windows length rules: the length without the NUL when it
 * fits, else the size needed including the NUL (buf untouched).  0 with
 * 1113 when text is not valid UTF-8.
 */
DWORD copy_out_wide(const char *text, size_t n, LPWSTR buf, DWORD size);
/* The same for narrow (UTF-8) output. */
DWORD copy_out_narrow(const char *text, size_t n, LPSTR buf, DWORD size);

/* Sets the last error for a failed file-system call on path (see
 * map_file_errno). */
void set_file_error(int err, const char *path, bool create_new = false);

/* Windows file time of a Linux time, and back (false for the all-ones
 * "leave alone" value). */
FILETIME filetime_from_timespec(const struct timespec &ts);
bool timespec_from_filetime(const FILETIME &ft, struct timespec *ts);

/* Windows attributes of what stat or lstat found. */
DWORD attributes_from_stat(const struct stat &st);

/*
 * The status an open of fd for reading took, kept for the calling
 * thread so that the GetFileInformationByHandle (or GetFileSizeEx) that
 * follows the open costs no second fstat.  open_status_keep records it;
 * open_status_take hands it out once, true when fd is the handle kept;
 * open_status_drop forgets it when fd closes, open_status_forget when
 * this thread opens, writes or changes any file.
 */
void open_status_keep(int fd, const struct stat &st);
bool open_status_take(int fd, struct stat *st);
void open_status_drop(int fd);
void open_status_forget();

/* Splits a 64-bit value into the Windows high and low halves. */
inline void split64(uint64_t v, DWORD *high, DWORD *low)
{
    *high = (DWORD) (v >> 32);
    *low = (DWORD) v;
}

/* The loader's last error text of this thread ("" when none), kept for
 * the messages of codes 126 and 127. */
const char *loader_error_text();
void loader_error_set(const char *text);

} /* namespace win32 */

#endif /* VLN_WIN32_INTERNAL_H */
