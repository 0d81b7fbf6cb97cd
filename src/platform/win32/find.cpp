/*
 * Directory searches.  The whole directory is read when the search
 * starts, so the listing is a stable, sorted snapshot: entries added or
 * removed while it is walked cannot be missed or listed twice.  The
 * search handle is the directory's descriptor; the entries live in the
 * handle table as its state.
 */
#include "win32_internal.h"
#include "win32_object.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace win32 {

namespace {

struct search_entry {
    std::string  name;
    struct stat  st;
};

struct search_state {
    std::vector<search_entry>  entries;
    size_t                     next;
};

void
search_destroy(HANDLE h, void *state)
{
    (void) h;
    delete (search_state *) state;
}

/* Matches name against mask, character by character: "*" any run, "?"
 * exactly one character, everything else itself. */
bool
mask_match(const std::u32string &mask, const std::u32string &name)
{
    size_t  m = 0, n = 0, star = std::u32string::npos, resume = 0;

    while (n < name.size()) {
        if (m < mask.size() && mask[m] == U'*') {
            star = m++;
            resume = n;
        } else if (m < mask.size()
                   && (mask[m] == U'?' || mask[m] == name[n]))
        {
            m++;
            n++;
        } else if (star != std::u32string::npos) {
            m = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }

    while (m < mask.size() && mask[m] == U'*') {
        m++;
    }
    return m == mask.size();
}

/* Reads every entry of the directory open on fd that matches mask. */
bool
read_entries(int fd, const std::u32string &mask, search_state *s)
{
    int  dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);

    if (dup_fd == -1) {
        return false;
    }

    DIR  *dir = fdopendir(dup_fd);

    if (dir == nullptr) {
        close(dup_fd);
        return false;
    }

    struct dirent   *de;
    std::u32string   wname;

    errno = 0;
    while ((de = readdir(dir)) != nullptr) {
        search_entry  e;

        e.name = de->d_name;

        /* a name without a UTF-16 form cannot be handed to the caller */
        if (!utf8_to_utf32(e.name.data(), e.name.size(), &wname)
            || !mask_match(mask, wname)
            || fstatat(fd, de->d_name, &e.st, AT_SYMLINK_NOFOLLOW) == -1)
        {
            errno = 0;
            continue;
        }
        s->entries.push_back(std::move(e));
    }

    int  err = errno;

    closedir(dir);
    errno = err;
    return err == 0;
}

void
fill_find_data(const search_entry &e, WIN32_FIND_DATAW *data)
{
    std::u16string  w;

    memset(data, 0, sizeof(*data));

    data->dwFileAttributes = attributes_from_stat(e.st);
    data->ftCreationTime = filetime_from_timespec(e.st.st_mtim);
    data->ftLastAccessTime = filetime_from_timespec(e.st.st_atim);
    data->ftLastWriteTime = filetime_from_timespec(e.st.st_mtim);
    split64((uint64_t) e.st.st_size, &data->nFileSizeHigh,
            &data->nFileSizeLow);

    /* names were checked when read; Linux names fit in 255 units */
    utf8_to_utf16(e.name.data(), e.name.size(), &w);
    size_t  n = std::min(w.size(), (size_t) MAX_PATH - 1);
    memcpy(data->cFileName, w.data(), n * sizeof(WCHAR));
}

HANDLE
fail_search(int fd, search_state *s, DWORD code)
{
    delete s;
    if (fd != -1) {
        close(fd);
    }
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

} /* namespace */

HANDLE
FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW *data)
{
    std::string  path;

    if (!path_from_wide(pattern, &path)) {
        return INVALID_HANDLE_VALUE;
    }

    size_t       slash = path.rfind('/');
    std::string  dir = slash == std::string::npos ? std::string(".")
                     : slash == 0 ? std::string("/")
                     : path.substr(0, slash);
    std::string  mask8 = slash == std::string::npos ? path
                                                   : path.substr(slash + 1);

    std::u32string  mask;

    utf8_to_utf32(mask8.data(), mask8.size(), &mask);

    int  fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    if (fd == -1) {
        /* the directory part is a path: missing means 3, not 2 */
        return fail_search(-1, nullptr,
                           errno == ENOENT ? ERROR_PATH_NOT_FOUND
                           : map_file_errno(errno, dir.c_str(), false));
    }

    search_state  *s = new search_state();

    if (!read_entries(fd, mask, s)) {
        return fail_search(fd, s, map_file_errno(errno, nullptr, false));
    }
    if (s->entries.empty()) {
        return fail_search(fd, s, ERROR_FILE_NOT_FOUND);
    }

    std::sort(s->entries.begin(), s->entries.end(),
              [](const search_entry &a, const search_entry &b) {
                  return a.name < b.name;   /* bytes, as unsigned char */
              });

    if (fd < 3) {
        int  n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = n;
        if (fd == -1) {
            return fail_search(-1, s, map_file_errno(errno, nullptr, false));
        }
    }

    if (!object_register(fd, OBJ_SEARCH, s, search_destroy)) {
        return fail_search(fd, s, ERROR_TOO_MANY_OPEN_FILES);
    }

    fill_find_data(s->entries[0], data);
    s->next = 1;
    return fd;
}

BOOL
FindNextFileW(HANDLE search, WIN32_FIND_DATAW *data)
{
    search_state  *s = (search_state *) object_state(search, OBJ_SEARCH);

    if (s == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (s->next >= s->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }

    fill_find_data(s->entries[s->next++], data);
    return TRUE;
}

BOOL
FindClose(HANDLE search)
{
    if (object_type_of(search) != OBJ_SEARCH) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return object_close(search) ? TRUE : FALSE;
}

} /* namespace win32 */
