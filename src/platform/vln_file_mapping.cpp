/*
 * Files mapped into memory: a file of a fixed size, created for the
 * purpose and written through a view.
 */
#include "vln_files_internal.h"


// Creates a file of fm->size bytes and maps it whole into memory for writing.
// vln_create_file_mapping() opens the file, sets its size, creates the mapping object and maps the
// view, in that order; vln_close_file_mapping() undoes this in reverse. Both share this helper to
// close the handles, and the state is kept in fm.
static void
vln_file_mapping_close_handles(vln_file_mapping_t *fm)
{
    // The handle is still 0 when sizing the file or creating the mapping failed; then only the
    // file is closed.
    if (fm->handle != 0 && win32::CloseHandle(fm->handle) == 0) {
        vln_log_error(VLN_LOG_ALERT, fm->log, vln_errno,
                      "CloseHandle() of file mapping \"%s\" failed", fm->name);
    }

    fm->handle = 0;

    if (win32::CloseHandle(fm->fd) == 0) {
        vln_log_error(VLN_LOG_ALERT, fm->log, vln_errno,
                      "CloseHandle() \"%s\" failed", fm->name);
    }

    fm->fd = VLN_INVALID_FILE;
}


static vln_int_t
vln_file_mapping_size(vln_file_mapping_t *fm)
{
    win32::LARGE_INTEGER  size;

    size.QuadPart = (win32::LONGLONG) fm->size;

    // SetEndOfFile() puts the end of the file at the current position, so the pointer must be
    // moved to fm->size first.
    if (win32::SetFilePointerEx(fm->fd, size, NULL, win32::FILE_BEGIN) == 0) {
        vln_log_error(VLN_LOG_CRIT, fm->log, vln_errno,
                      "SetFilePointerEx(\"%s\", %uz) failed",
                      fm->name, fm->size);
        return VLN_ERROR;
    }

    if (win32::SetEndOfFile(fm->fd) == 0) {
        vln_log_error(VLN_LOG_CRIT, fm->log, vln_errno,
                      "SetEndOfFile() \"%s\" failed", fm->name);
        return VLN_ERROR;
    }

    return VLN_OK;
}


vln_int_t
vln_create_file_mapping(vln_file_mapping_t *fm)
{
    fm->handle = 0;
    fm->addr = NULL;

    fm->fd = vln_open_file(fm->name, VLN_FILE_RDWR, VLN_FILE_TRUNCATE,
                           VLN_FILE_OWNER_ACCESS);

    if (fm->fd == VLN_INVALID_FILE) {
        vln_log_error(VLN_LOG_CRIT, fm->log, vln_errno,
                      "CreateFile() \"%s\" failed", fm->name);
        return VLN_ERROR;
    }

    if (vln_file_mapping_size(fm) != VLN_OK) {
        goto failed;
    }

    // The size is passed as two 32-bit halves: 0x140000000 bytes gives 1 and 0x40000000. Widening
    // to 64 bits first keeps the shift by 32 defined where size_t has only 32 bits.
    fm->handle = win32::CreateFileMappingA(fm->fd, NULL, win32::PAGE_READWRITE,
                                           (win32::DWORD)
                                               ((uint64_t) fm->size >> 32),
                                           (win32::DWORD) fm->size, NULL);
    if (fm->handle == 0) {
        vln_log_error(VLN_LOG_CRIT, fm->log, vln_errno,
                      "CreateFileMapping(%s, %uz) failed",
                      fm->name, fm->size);
        goto failed;
    }

    // A length of 0 maps everything from the offset to the end of the mapping.
    fm->addr = win32::MapViewOfFile(fm->handle, win32::FILE_MAP_WRITE, 0, 0,
                                    0);
    if (fm->addr == NULL) {
        vln_log_error(VLN_LOG_CRIT, fm->log, vln_errno,
                      "MapViewOfFile(%uz) of file mapping \"%s\" failed",
                      fm->size, fm->name);
        goto failed;
    }

    return VLN_OK;

failed:

    // No view exists on the paths that lead here, so closing the handles is enough.
    vln_file_mapping_close_handles(fm);

    return VLN_ERROR;
}


// Call this only after vln_create_file_mapping() has succeeded, since it unmaps fm->addr and
// closes fm->fd without checking them.
void
vln_close_file_mapping(vln_file_mapping_t *fm)
{
    if (win32::UnmapViewOfFile(fm->addr) == 0) {
        vln_log_error(VLN_LOG_ALERT, fm->log, vln_errno,
                      "UnmapViewOfFile(%p) of file mapping \"%s\" failed",
                      fm->addr, fm->name);
    }

    // Cleared only now because the message above still prints the address.
    fm->addr = NULL;

    vln_file_mapping_close_handles(fm);
}
