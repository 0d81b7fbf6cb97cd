/*
 * Directory listings and directories.
 */
#include "vln_files_internal.h"


// Lists, creates and removes directories through the wide-character Win32 calls, converting and
// guarding each name before use. A listing lives in vln_dir_t: vln_open_dir() starts the search
// and already fetches the first entry, vln_read_dir() hands out one entry per call, and
// vln_close_dir() frees the name buffer and ends the search.
vln_int_t
vln_open_dir(vln_str_t *name, vln_dir_t *dir)
{
    vln_int_t    rc;
    vln_wname_t  wn;

    /* room for the "/" and "*" that turn the name into a search */
    if (vln_wname_init(&wn, name->data, 2) != VLN_OK) {
        return VLN_ERROR;
    }

    rc = VLN_ERROR;

    if (vln_file_name_guard(wn.name, wn.len, 0) != 0) {
        goto done;
    }

    wn.name[wn.len - 1] = '/';
    wn.name[wn.len] = '*';
    wn.name[wn.len + 1] = 0;

    dir->dir = win32::FindFirstFileW(wn.name, &dir->finddata);

    if (dir->dir == win32::INVALID_HANDLE_VALUE) {
        goto done;
    }

    dir->valid_info = 1;
    dir->ready = 1;
    dir->name = NULL;
    dir->namelen = 0;
    dir->allocated = 0;

    rc = VLN_OK;

done:

    vln_wname_free(&wn);

    return rc;
}


vln_int_t
vln_read_dir(vln_dir_t *dir)
{
    u_char  *name;
    size_t   len, allocated;

    if (dir->ready) {
        dir->ready = 0;

    } else {
        // Zero means the end of the listing as well as a failure; only the last error tells them
        // apart.
        if (win32::FindNextFileW(dir->dir, &dir->finddata) == 0) {
            return VLN_ERROR;
        }

        dir->type = 1;
    }

    len = dir->allocated;
    allocated = dir->allocated;

    name = vln_wide_to_utf8(dir->name, dir->finddata.cFileName, &len,
                            &allocated);
    if (name == NULL) {
        return VLN_ERROR;
    }

    // A different pointer means the old buffer was not reused; the new one replaces it and is kept
    // for later entries.
    if (name != dir->name) {
        if (dir->name != NULL) {
            vln_free(dir->name);
        }

        dir->name = name;
        dir->allocated = allocated;
    }

    // len includes the NUL: "a.txt" gives 6, so namelen is 5.
    dir->namelen = len - 1;

    return VLN_OK;
}


vln_int_t
vln_close_dir(vln_dir_t *dir)
{
    if (dir->name != NULL) {
        vln_free(dir->name);
        dir->name = NULL;
    }

    if (win32::FindClose(dir->dir) == 0) {
        return -1;
    }

    return 0;
}


vln_int_t
vln_create_dir(u_char *name, vln_uint_t access)
{
    vln_int_t    rc;
    vln_wname_t  wn;

    if (vln_wname_init(&wn, name, 0) != VLN_OK) {
        return 0;
    }

    rc = 0;

    // The directory does not exist yet, so the guard looks up only its parent. Zero means failure
    // here, as in Win32.
    if (vln_file_name_guard(wn.name, wn.len, 1) == 0) {
        rc = win32::CreateDirectoryModeW(wn.name, NULL, (win32::DWORD) access);
    }

    vln_wname_free(&wn);

    return rc;
}


vln_int_t
vln_delete_dir(u_char *name)
{
    vln_int_t    rc;
    vln_wname_t  wn;

    if (vln_wname_init(&wn, name, 0) != VLN_OK) {
        return 0;
    }

    rc = 0;

    if (vln_file_name_guard(wn.name, wn.len, 0) == 0) {
        rc = win32::RemoveDirectoryW(wn.name);
    }

    vln_wname_free(&wn);

    return rc;
}


vln_int_t
vln_de_info(u_char *name, vln_dir_t *dir)
{
    (void) name;
    (void) dir;

    return 0;
}


vln_int_t
vln_de_link_info(u_char *name, vln_dir_t *dir)
{
    (void) name;
    (void) dir;

    return 0;
}
