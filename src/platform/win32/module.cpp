/*
 * Dynamic loading over dlopen/dlsym/dlclose, the program's own file name,
 * and the socket library "ws2_32.dll", which here is part of the layer:
 * its exports are looked up in a table, not by the dynamic linker.
 */
#include "win32_internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

namespace win32 {

namespace {

/* The pseudo modules: addresses no loader handle can have. */
char  program_tag;
char  socket_library_tag;

HMODULE const program_module = (HMODULE) &program_tag;
HMODULE const socket_module = (HMODULE) &socket_library_tag;

struct module_export {
    const char  *name;
    FARPROC      proc;
};

/* What platform code may look up at run time in the socket library. */
const module_export socket_exports[] = {
    { "WSAPoll", reinterpret_cast<FARPROC>(&WSAPoll) },
};

bool
is_socket_library(const char *name)
{
    return strcasecmp(name, "ws2_32.dll") == 0
           || strcasecmp(name, "ws2_32") == 0;
}

/* Keeps the loader's text (or a text of our own when it gives none) for
 * FormatMessage and sets code. */
void
loader_failed(DWORD code, const char *fallback, const char *name)
{
    const char  *e = dlerror();
    char         buf[512];

    if (e == nullptr) {
        snprintf(buf, sizeof(buf), "%s: %s", name, fallback);
        e = buf;
    }
    loader_error_set(e);
    SetLastError(code);
}

HMODULE
load_library(const std::string &name)
{
    if (is_socket_library(name.c_str())) {
        return socket_module;
    }

    void  *h = dlopen(name.c_str(), RTLD_NOW);

    if (h == nullptr) {
        loader_failed(ERROR_MOD_NOT_FOUND, "cannot load", name.c_str());
        return nullptr;
    }
    return (HMODULE) h;
}

HMODULE
module_handle(const std::string &name)
{
    if (is_socket_library(name.c_str())) {
        return socket_module;
    }

    void  *h = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);

    if (h == nullptr) {
        loader_failed(ERROR_MOD_NOT_FOUND, "not loaded", name.c_str());
        return nullptr;
    }

    /* NOLOAD counted a reference; the module was loaded before and stays */
    dlclose(h);
    return (HMODULE) h;
}

} /* namespace */

HMODULE
LoadLibraryA(LPCSTR name)
{
    std::string  path;

    return path_from_narrow(name, &path) ? load_library(path) : nullptr;
}

HMODULE
LoadLibraryW(LPCWSTR name)
{
    std::string  path;

    return path_from_wide(name, &path) ? load_library(path) : nullptr;
}

HMODULE
GetModuleHandleA(LPCSTR name)
{
    std::string  path;

    if (name == nullptr) {
        return program_module;
    }
    return path_from_narrow(name, &path) ? module_handle(path) : nullptr;
}

HMODULE
GetModuleHandleW(LPCWSTR name)
{
    std::string  path;

    if (name == nullptr) {
        return program_module;
    }
    return path_from_wide(name, &path) ? module_handle(path) : nullptr;
}

FARPROC
GetProcAddress(HMODULE module, LPCSTR name)
{
    if (module == nullptr || name == nullptr
        || (uintptr_t) name < 0x10000)   /* ordinals are not served */
    {
        loader_error_set("GetProcAddress: no module or no symbol name");
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }

    if (module == socket_module) {
        for (const module_export &e : socket_exports) {
            if (strcmp(e.name, name) == 0) {
                return e.proc;
            }
        }
        dlerror();
        loader_failed(ERROR_PROC_NOT_FOUND, "undefined symbol", name);
        return nullptr;
    }

    void  *h = module == program_module ? RTLD_DEFAULT : (void *) module;

    dlerror();
    void  *p = dlsym(h, name);

    if (p == nullptr) {
        loader_failed(ERROR_PROC_NOT_FOUND, "undefined symbol", name);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(p);
}

BOOL
FreeLibrary(HMODULE module)
{
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (module == program_module || module == socket_module) {
        return TRUE;
    }

    if (dlclose((void *) module) != 0) {
        loader_failed(ERROR_MOD_NOT_FOUND, "cannot unload", "module");
        return FALSE;
    }
    return TRUE;
}

/* The file name of module: the executable for the program and the
 * socket library (which lives in it), the loader's name otherwise. */
static bool
module_file_name(HMODULE module, std::string *out)
{
    if (module != nullptr && module != program_module
        && module != socket_module)
    {
        struct link_map  *lm = nullptr;

        if (dlinfo((void *) module, RTLD_DI_LINKMAP, &lm) != 0 || !lm) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return false;
        }
        if (lm->l_name && lm->l_name[0] != '\0') {
            out->assign(lm->l_name);
            return true;
        }
    }

    char     buf[PATH_MAX];
    ssize_t  n = readlink("/proc/self/exe", buf, sizeof(buf));

    if (n <= 0) {
        SetLastError(map_file_errno(errno, nullptr, false));
        return false;
    }
    out->assign(buf, (size_t) n);
    return true;
}

/* The Windows rule for this call differs from the others: a name that
 * does not fit is cut, terminated, and the full size is returned. */
DWORD
GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size)
{
    std::string  name;

    if (!module_file_name(module, &name)) {
        return 0;
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (name.size() >= size) {
        memcpy(buf, name.data(), size - 1);
        buf[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(buf, name.c_str(), name.size() + 1);
    return (DWORD) name.size();
}

DWORD
GetModuleFileNameW(HMODULE module, LPWSTR buf, DWORD size)
{
    std::string     name;
    std::u16string  w;

    if (!module_file_name(module, &name)) {
        return 0;
    }
    if (!utf8_to_utf16(name.data(), name.size(), &w)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (w.size() >= size) {
        memcpy(buf, w.data(), (size - 1) * sizeof(WCHAR));
        buf[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(buf, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    return (DWORD) w.size();
}

} /* namespace win32 */
