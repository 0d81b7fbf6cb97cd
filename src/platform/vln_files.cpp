/*
 * Files and directories over the compatibility layer.
 */
#include "vln_core.h"

ssize_t
vln_read_fd(vln_fd_t fd, void *buf, size_t size)
{
    win32::DWORD  n;

    if (win32::ReadFile(fd, buf, (win32::DWORD) size, &n, NULL) == 0) {
        return -1;
    }

    return (ssize_t) n;
}

ssize_t
vln_write_fd(vln_fd_t fd, void *buf, size_t size)
{
    win32::DWORD  n;

    if (win32::WriteFile(fd, buf, (win32::DWORD) size, &n, NULL) == 0) {
        return -1;
    }

    return (ssize_t) n;
}

ssize_t
vln_write_console(vln_fd_t fd, void *buf, size_t size)
{
    /* the console code page on this platform is UTF-8: nothing to convert */
    return vln_write_fd(fd, buf, size);
}

/* A stand-in until the wide-name file layer exists: the name goes to the
 * layer as it is, without the UTF-16 conversion and the alias-name guard. */
vln_int_t
vln_delete_file(u_char *name)
{
    return win32::DeleteFileA((win32::LPCSTR) name);
}
