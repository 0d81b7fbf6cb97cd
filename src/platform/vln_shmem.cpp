/*
 * Shared-memory zones over named file mappings.
 */
#include "vln_core.h"

/* "_", the unique id (at most a 32-bit number in decimal), "_", the load
 * number (a 64-bit one) and the NUL */
#define VLN_SHM_NAME_EXTRA  (13 + 1 + VLN_INT64_LEN)


vln_uint_t  vln_shm_load;

/*
 * Only grows: a zone that could not be placed here leaves it alone, so
 * the zones after it keep the addresses the other processes of the
 * master give them.  Cycles are built by one thread, so no lock.
 */
static uintptr_t  vln_shm_base = VLN_SHM_START;


static vln_int_t vln_shm_create(vln_shm_t *shm);
static vln_int_t vln_shm_map(vln_shm_t *shm);


vln_int_t
vln_shm_alloc(vln_shm_t *shm)
{
    shm->addr = NULL;
    shm->handle = 0;
    shm->exists = 0;

    if (vln_shm_create(shm) != VLN_OK) {
        return VLN_ERROR;
    }

    return vln_shm_map(shm);
}


static vln_int_t
vln_shm_create(vln_shm_t *shm)
{
    u_char     *name;
    size_t      len;
    vln_err_t   err;

    len = shm->name.len + VLN_SHM_NAME_EXTRA;

    name = (u_char *) vln_alloc(len, shm->log);
    if (name == NULL) {
        return VLN_ERROR;
    }

    if (shm->per_load) {
        (void) vln_snprintf(name, len, "%V_%s_%ui%Z", &shm->name, vln_unique,
                            vln_shm_load);

    } else {
        (void) vln_snprintf(name, len, "%V_%s%Z", &shm->name, vln_unique);
    }

    /* only this call may leave "already exists" behind */
    vln_set_errno(0);

    shm->handle = win32::CreateFileMappingA(win32::INVALID_HANDLE_VALUE,
                                            NULL, win32::PAGE_READWRITE,
                                            (win32::DWORD) (shm->size >> 32),
                                            (win32::DWORD) shm->size,
                                            (char *) name);
    err = vln_errno;

    if (shm->handle == 0) {
        vln_log_error(VLN_LOG_ALERT, shm->log, err,
                      "CreateFileMapping(%uz, %s) failed", shm->size, name);
        vln_free(name);
        return VLN_ERROR;
    }

    vln_free(name);

    if (err == win32::ERROR_ALREADY_EXISTS) {
        shm->exists = 1;
    }

    return VLN_OK;
}


/*
 * The view covers the zone's size, not whatever size an existing object
 * has: a larger object must not reach into the next zone's place, and a
 * smaller one fails here instead of faulting in the zone's users.
 */
static vln_int_t
vln_shm_map(vln_shm_t *shm)
{
    void  *p;

    p = win32::MapViewOfFileEx(shm->handle, win32::FILE_MAP_WRITE, 0, 0,
                               shm->size, (void *) vln_shm_base);

    if (p != NULL) {
        shm->addr = (u_char *) p;
        vln_shm_base += vln_align(shm->size, vln_allocation_granularity);
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, shm->log, vln_errno,
                  "MapViewOfFileEx(%uz, %p) of file mapping \"%V\" failed, "
                  "retry without a base address",
                  shm->size, (void *) vln_shm_base, &shm->name);

    p = win32::MapViewOfFile(shm->handle, win32::FILE_MAP_WRITE, 0, 0,
                             shm->size);

    if (p != NULL) {
        shm->addr = (u_char *) p;
        return VLN_OK;
    }

    vln_log_error(VLN_LOG_ALERT, shm->log, vln_errno,
                  "MapViewOfFile(%uz) of file mapping \"%V\" failed",
                  shm->size, &shm->name);

    if (win32::CloseHandle(shm->handle) == 0) {
        vln_log_error(VLN_LOG_ALERT, shm->log, vln_errno,
                      "CloseHandle() of file mapping \"%V\" failed",
                      &shm->name);
    }

    shm->handle = 0;

    return VLN_ERROR;
}


vln_int_t
vln_shm_remap(vln_shm_t *shm, u_char *addr)
{
    void  *p;

    /* a record left without a view by a failed remap may try again */
    if (shm->addr != NULL && win32::UnmapViewOfFile(shm->addr) == 0) {
        vln_log_error(VLN_LOG_ALERT, shm->log, vln_errno,
                      "UnmapViewOfFile(%p) of file mapping \"%V\" failed",
                      shm->addr, &shm->name);
        return VLN_ERROR;
    }

    /* the old view is gone: a rollback must not unmap it a second time */
    shm->addr = NULL;

    p = win32::MapViewOfFileEx(shm->handle, win32::FILE_MAP_WRITE, 0, 0,
                               shm->size, addr);

    if (p == NULL) {
        vln_log_error(VLN_LOG_ALERT, shm->log, vln_errno,
                      "MapViewOfFileEx(%uz, %p) of file mapping \"%V\" failed",
                      shm->size, addr, &shm->name);
        return VLN_ERROR;
    }

    shm->addr = (u_char *) p;

    return VLN_OK;
}


void
vln_shm_free(vln_shm_t *shm)
{
    if (shm->addr != NULL && win32::UnmapViewOfFile(shm->addr) == 0) {
        vln_log_error(VLN_LOG_ALERT, shm->log, vln_errno,
                      "UnmapViewOfFile(%p) of file mapping \"%V\" failed",
                      shm->addr, &shm->name);
    }

    shm->addr = NULL;

    if (shm->handle != 0 && win32::CloseHandle(shm->handle) == 0) {
        vln_log_error(VLN_LOG_ALERT, shm->log, vln_errno,
                      "CloseHandle() of file mapping \"%V\" failed",
                      &shm->name);
    }

    shm->handle = 0;
}


u_char *
vln_shm_next_base(void)
{
    return (u_char *) vln_shm_base;
}


vln_int_t
vln_shm_export_load(vln_log_t *log)
{
    char  text[VLN_INT64_LEN + 1];

    (void) vln_sprintf((u_char *) text, "%ui%Z", vln_shm_load);

    if (win32::SetEnvironmentVariableA("vln_shm_load", text) == 0) {
        vln_log_error(VLN_LOG_ALERT, log, vln_errno,
                      "SetEnvironmentVariable(\"vln_shm_load\") failed");
        return VLN_ERROR;
    }

    return VLN_OK;
}


void
vln_shm_import_load(void)
{
    char          text[VLN_INT64_LEN + 1];
    win32::DWORD  n;
    vln_int_t     v;

    n = win32::GetEnvironmentVariableA("vln_shm_load", text, sizeof(text));

    if (n == 0 || n >= sizeof(text)) {
        return;
    }

    v = vln_atoi((u_char *) text, n);

    if (v != VLN_ERROR) {
        vln_shm_load = (vln_uint_t) v;
    }
}
