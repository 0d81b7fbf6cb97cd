/*
 * The layer's own message table and FormatMessage.  The texts follow the
 * Linux strerror wording where the code has an errno counterpart, so a
 * log reads the same as any other Linux program's; codes without one get
 * a short description.  Texts carry no final full stop or line end.
 */
#include "win32_internal.h"

#include <cstdlib>
#include <cstring>

namespace win32 {

namespace {

// Turns error codes into text: a fixed table pairs codes with wording, and a per-thread buffer can
// override two of them with the dynamic loader's own message. Both FormatMessage variants go
// through the same lookup, which checks the flags, then the language, then finds the text, setting
// the last error where it stops. The variants differ only in what follows: the narrow one copies
// the bytes as they are, the wide one converts to UTF-16 first. The loader code fills the buffer
// through loader_error_set when it fails, so the text must be fetched on the same thread.
struct message {
    DWORD        code;
    const char  *text;
};

// Searched from the top by a plain scan, so the ascending order is for the reader, but a code
// entered twice would only ever yield its first text. Different codes may share a text, as 6 and
// 10009 do.
const message messages[] = {
    { 0, "Success" },
    { 1, "Invalid function" },
    { 2, "No such file or directory" },
    { 3, "No such directory or not a directory in the path" },
    { 4, "Too many open files" },
    { 5, "Permission denied" },
    { 6, "Bad file descriptor" },
    { 8, "Cannot allocate memory" },
    { 10, "Argument list or environment too long" },
    { 11, "Bad format" },
    { 12, "Invalid access code" },
    { 13, "Invalid data" },
    { 14, "Out of memory" },
    { 17, "Invalid cross-device link" },
    { 18, "No more files" },
    { 19, "Read-only file system" },
    { 20, "No such device" },
    { 21, "Device not ready" },
    { 24, "Bad length" },
    { 25, "Illegal seek" },
    { 31, "General failure" },
    { 32, "Text file busy" },
    { 33, "Lock violation" },
    { 38, "End of file" },
    { 50, "Operation not supported" },
    { 64, "The network name is no longer available" },
    { 80, "File exists" },
    { 87, "Invalid argument" },
    { 109, "Broken pipe" },
    { 112, "No space left on device" },
    { 120, "Function not implemented" },
    { 121, "Timer expired" },
    { 122, "Buffer too small" },
    { 123, "Invalid file name" },
    { 126, "No such module" },
    { 127, "No such procedure" },
    { 128, "No child processes" },
    { 131, "Negative seek position" },
    { 145, "Directory not empty" },
    { 158, "Not locked" },
    { 161, "File name too long or too many levels of symbolic links" },
    { 170, "Device or resource busy" },
    { 183, "File exists" },
    { 193, "Exec format error" },
    { 203, "No such environment variable" },
    { 206, "File name too long" },
    { 223, "File too large" },
    { 232, "Resource temporarily unavailable" },
    { 233, "No such device or address" },
    { 234, "More data is available" },
    { 258, "Wait timed out" },
    { 259, "No more data is available" },
    { 267, "Not a directory" },
    { 288, "Mutex not owned by the caller" },
    { 298, "Too many posts to a semaphore" },
    { 317, "No message text for the error" },
    { 487, "Invalid address" },
    { 534, "Value too large for defined data type" },
    { 735, "Wait abandoned" },
    { 995, "Operation canceled" },
    { 996, "Overlapped I/O not complete" },
    { 997, "Overlapped I/O in progress" },
    { 998, "Bad address" },
    { 1004, "Invalid flags" },
    { 1006, "The file was changed and is no longer valid" },
    { 1113, "Invalid or incomplete multibyte or wide character" },
    { 1117, "Input/output error" },
    { 1131, "Resource deadlock avoided" },
    { 1132, "Offset not aligned to the allocation granularity" },
    { 1168, "Element not found" },
    { 1225, "Connection refused" },
    { 1236, "Software caused connection abort" },
    { 1314, "Operation not permitted" },
    { 1450, "Insufficient system resources" },
    { 1460, "Operation timed out" },
    { 1815, "No message table in that language" },
    { 10004, "Interrupted system call" },
    { 10009, "Bad file descriptor" },
    { 10013, "Permission denied" },
    { 10014, "Bad address" },
    { 10022, "Invalid argument" },
    { 10024, "Too many open files" },
    { 10035, "Resource temporarily unavailable" },
    { 10036, "Operation now in progress" },
    { 10037, "Operation already in progress" },
    { 10038, "Socket operation on non-socket" },
    { 10039, "Destination address required" },
    { 10040, "Message too long" },
    { 10041, "Protocol wrong type for socket" },
    { 10042, "Protocol not available" },
    { 10043, "Protocol not supported" },
    { 10044, "Socket type not supported" },
    { 10045, "Operation not supported" },
    { 10046, "Protocol family not supported" },
    { 10047, "Address family not supported by protocol" },
    { 10048, "Address already in use" },
    { 10049, "Cannot assign requested address" },
    { 10050, "Network is down" },
    { 10051, "Network is unreachable" },
    { 10052, "Network dropped connection on reset" },
    { 10053, "Software caused connection abort" },
    { 10054, "Connection reset by peer" },
    { 10055, "No buffer space available" },
    { 10056, "Transport endpoint is already connected" },
    { 10057, "Transport endpoint is not connected" },
    { 10058, "Cannot send after transport endpoint shutdown" },
    { 10059, "Too many references: cannot splice" },
    { 10060, "Connection timed out" },
    { 10061, "Connection refused" },
    { 10062, "Too many levels of symbolic links" },
    { 10063, "File name too long" },
    { 10064, "Host is down" },
    { 10065, "No route to host" },
    { 10066, "Directory not empty" },
    { 10067, "Too many processes" },
    { 10068, "Too many users" },
    { 10069, "Disk quota exceeded" },
    { 10070, "Stale file handle" },
    { 10071, "Object is remote" },
    { 10091, "Network subsystem is unavailable" },
    { 10092, "Socket library version not supported" },
    { 10093, "Socket library not initialised" },
    { 10101, "Graceful shutdown in progress" },
    { 10109, "Servname not supported for ai_socktype" },
    { 11001, "Name or service not known" },
    { 11002, "Temporary failure in name resolution" },
    { 11003, "Non-recoverable failure in name resolution" },
    { 11004, "No address associated with hostname" },
};

// One buffer per thread, so a failed load on one thread can't change the message another is about
// to format. It starts out zeroed, which counts as having no loader text.
thread_local char loader_text[2048];

/* The text for id, or null: the loader's own words for its codes, since
 * "No such module" alone would not say which symbol or file was wrong. */
const char *
message_text(DWORD id)
{
    // An empty buffer falls through to the table, so codes 126 and 127 still get their general
    // wording when no loader text has been kept.
    if ((id == ERROR_MOD_NOT_FOUND || id == ERROR_PROC_NOT_FOUND)
        && loader_text[0] != '\0')
    {
        // This points into the thread's live buffer, not at a copy: the next loader_error_set on
        // this thread changes it. Both callers copy the text out before returning.
        return loader_text;
    }

    for (const message &m : messages) {
        if (m.code == id) {
            return m.text;
        }
    }
    return nullptr;
}

/* English and the neutral defaults (0, user 0x400, system 0x800) are the
 * only languages the table has. */
bool
language_served(DWORD lang)
{
    // The low ten bits are the primary language and the bits above them the sublanguage, so every
    // English variant passes: 0x409 and 0x809 both give 0x09. 0x400 gives 0 and passes too, while
    // 0x407 gives 0x07 and is refused.
    DWORD  primary = lang & 0x3ff;

    return primary == 0x09 || primary == 0x00;
}

/* The common checks; the text or null with the last error set. */
const char *
lookup(DWORD flags, DWORD id, DWORD lang)
{
    // The system flag is required, and asking for a string or module source as well is refused,
    // since this table is the only source here. Other flags pass through without an error.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM)
        || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    if (!language_served(lang)) {
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return nullptr;
    }

    const char  *text = message_text(id);

    // A code without an entry, such as 7, ends here. The language was checked first, so an
    // unserved language is reported even when the code is unknown as well.
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
    }
    return text;
}

} /* namespace */

// Never null: with nothing kept, the caller gets an empty string. The pointer belongs to the
// calling thread's buffer and must not be freed.
const char *loader_error_text() { return loader_text; }

void
loader_error_set(const char *text)
{
    // Null clears the kept text, which brings the table's wording back for the two loader codes.
    if (text == nullptr) {
        loader_text[0] = '\0';
        return;
    }
    // strncpy writes no terminator when the text fills the 2047 bytes it is given, so the last
    // byte is set separately. Longer texts are cut at a byte, possibly inside a multibyte
    // character.
    strncpy(loader_text, text, sizeof(loader_text) - 1);
    loader_text[sizeof(loader_text) - 1] = '\0';
}

// Neither source nor args is read, so inserts are not expanded and a percent sign in a loader text
// comes out unchanged. The result is the length without the terminator, or 0 with the last error
// set.
DWORD
FormatMessageA(DWORD flags, LPCVOID source, DWORD id, DWORD lang,
               LPSTR buf, DWORD size, va_list *args)
{
    (void) source; (void) args;

    const char  *text = lookup(flags, id, lang);

    if (text == nullptr) {
        return 0;
    }

    size_t  len = strlen(text);

    // In this mode buf is really the address of a pointer, which receives the new block, and size
    // is ignored. The caller owns the block and gives it back through LocalFree.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char  *p = (char *) malloc(len + 1);

        if (p == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        memcpy(p, text, len + 1);
        *(LPSTR *) buf = p;
        return (DWORD) len;
    }

    // The terminator needs room too, hence >= : "Success" has 7 characters and needs a size of 8.
    // A text that doesn't fit is not cut; nothing is written.
    if (buf == nullptr || len >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }

    memcpy(buf, text, len + 1);
    return (DWORD) len;
}

// Here size and the result count UTF-16 units, not bytes or characters: a character outside the
// basic plane takes two.
DWORD
FormatMessageW(DWORD flags, LPCVOID source, DWORD id, DWORD lang,
               LPWSTR buf, DWORD size, va_list *args)
{
    (void) source; (void) args;

    const char      *text = lookup(flags, id, lang);
    std::u16string   w;

    if (text == nullptr) {
        return 0;
    }

    /* a loader text may quote a file name that is not UTF-8 */
    if (!utf8_to_utf16(text, strlen(text), &w)) {
        // Drops whatever the failed conversion may have left, then rebuilds the text byte by byte.
        // Each byte from 0x80 up becomes its own question mark, so a two-byte character shows as
        // two. The unsigned cast matters where char is signed, as such bytes would otherwise be
        // negative and pass as ASCII.
        w.clear();
        for (const char *p = text; *p; p++) {
            w.push_back((unsigned char) *p < 0x80 ? (char16_t) *p : u'?');
        }
    }

    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // The extra unit is for the terminator that c_str() supplies. Copying by sizeof(WCHAR)
        // relies on WCHAR being as wide as char16_t.
        WCHAR  *p = (WCHAR *) malloc((w.size() + 1) * sizeof(WCHAR));

        if (p == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        memcpy(p, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
        *(LPWSTR *) buf = p;
        return (DWORD) w.size();
    }

    // Tested after the conversion, because the UTF-16 length can be smaller than the byte length
    // of the source text.
    if (buf == nullptr || w.size() >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }

    memcpy(buf, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    return (DWORD) w.size();
}

// The counterpart of the malloc calls above, so the two must stay with the same allocator. Null is
// accepted, as free ignores it, and the null result is the Windows sign of success.
LPVOID
LocalFree(LPVOID mem)
{
    free(mem);
    return nullptr;
}

} /* namespace win32 */
