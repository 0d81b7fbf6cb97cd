/*
 * Full names, hashed level directories and temporary files.
 */
#include "vln_core.h"

// Turns relative names into absolute ones and creates temporary files with unique names.
// vln_create_temp_file drives the second job: it has the name laid out once, then writes a number
// into it, fills in the level directories and tries to open the file. A name collision brings a
// new number, a missing directory brings a call to vln_create_path, and the loop tries again. The
// numbers come from the counter behind vln_temp_number.
#define VLN_TEMP_NUMBER_LEN  10

/* Until the event module points vln_temp_number at its shared slot,
 * numbers come from this process alone. */
static vln_atomic_t  vln_temp_number0;

vln_atomic_t       *vln_temp_number = &vln_temp_number0;
vln_atomic_uint_t   vln_random_number = 123456;


// An absolute name is left as it is, neither copied nor terminated here. An empty name becomes the
// prefix alone, and a refused allocation leaves name unchanged.
vln_int_t
vln_get_full_name(vln_pool_t *pool, vln_str_t *prefix, vln_str_t *name)
{
    u_char  *p;
    size_t   len;

    if (name->len != 0 && name->data[0] == '/') {
        return VLN_OK;
    }

    len = prefix->len + name->len;

    p = (u_char *) vln_pnalloc(pool, len + 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    if (prefix->len != 0) {
        vln_memcpy(p, prefix->data, prefix->len);
    }

    if (name->len != 0) {
        vln_memcpy(p + prefix->len, name->data, name->len);
    }

    p[len] = '\0';

    name->len = len;
    name->data = p;

    return VLN_OK;
}


// With path "/t/p", levels 1 and 2 and number 0000012345, the result is "/t/p/5/34/0000012345":
// len steps back from the end of the number while i steps forward through the gap left for the
// levels.
void
vln_create_hashed_filename(vln_path_t *path, u_char *file, size_t len)
{
    size_t      i, level;
    vln_uint_t  n;

    i = path->name.len + 1;

    file[path->name.len + path->len] = '/';

    for (n = 0; n < VLN_MAX_PATH_LEVEL; n++) {
        level = path->level[n];

        if (level == 0) {
            break;
        }

        len -= level;
        file[i - 1] = '/';
        vln_memcpy(&file[i], &file[len], level);
        i += level + 1;
    }
}


// Cuts the name at the end of each level in turn, so parents are made before children: for
// "/t/p/5/34/0000012345" pos is 6, then 9. The slash goes back after each step, also on failure,
// so the caller keeps a whole name.
vln_int_t
vln_create_path(vln_file_t *file, vln_path_t *path)
{
    size_t      pos;
    vln_err_t   err;
    vln_uint_t  i;

    pos = path->name.len;

    for (i = 0; i < VLN_MAX_PATH_LEVEL; i++) {
        if (path->level[i] == 0) {
            break;
        }

        pos += path->level[i] + 1;

        file->name.data[pos] = '\0';

        vln_log_debug(VLN_LOG_DEBUG_CORE, file->log, 0,
                      "temp file: \"%s\"", file->name.data);

        if (vln_create_dir(file->name.data, VLN_DIR_DEFAULT_ACCESS) == 0) {
            err = vln_errno;

            if (err != win32::ERROR_ALREADY_EXISTS) {
                vln_log_error(VLN_LOG_CRIT, file->log, err,
                              "CreateDirectory() \"%s\" failed",
                              file->name.data);
                file->name.data[pos] = '/';
                return VLN_ERROR;
            }
        }

        file->name.data[pos] = '/';
    }

    return VLN_OK;
}


uint32_t
vln_next_temp_number(vln_uint_t collision)
{
    uint32_t  add;

    // A larger step after a collision jumps past a run of numbers already taken by existing files,
    // where steps of 1 could collide again and again.
    add = collision ? vln_random_number : 1;

    return vln_atomic_fetch_add(vln_temp_number, add) + add;
}


/* Lays out the name: the number's place follows a "." after the final
 * name, or the level directories under the path.  The offset of the
 * number, or 0 when memory is refused. */
static size_t
vln_temp_file_name(vln_file_t *file, vln_path_t *path, vln_pool_t *pool,
    size_t *levels)
{
    u_char      *p;
    vln_str_t    id;
    vln_uint_t   named;

    named = (file->name.len != 0);

    if (named) {
        id = file->name;
        *levels = 0;

    } else {
        id = path->name;
        *levels = path->len;
    }

    // Only the prefix and one separator are written here; the level gap, the digits and the NUL
    // come later. The offset returned is at least 1, which leaves 0 free to mean failure.
    file->name.len = id.len + 1 + *levels + VLN_TEMP_NUMBER_LEN;

    p = (u_char *) vln_pnalloc(pool, file->name.len + 1);
    if (p == NULL) {
        return 0;
    }

    vln_memcpy(p, id.data, id.len);

    p[id.len] = named ? '.' : '/';

    file->name.data = p;

    return id.len + 1 + *levels;
}


vln_int_t
vln_create_temp_file(vln_file_t *file, vln_path_t *path, vln_pool_t *pool,
    vln_uint_t persistent, vln_uint_t clean, vln_uint_t access)
{
    size_t                    num_at, levels;
    uint32_t                  n;
    vln_err_t                 err;
    vln_uint_t                created;
    vln_pool_cleanup_t       *cln;
    vln_pool_cleanup_file_t  *clnf;

    num_at = vln_temp_file_name(file, path, pool, &levels);
    if (num_at == 0) {
        return VLN_ERROR;
    }

    n = vln_next_temp_number(0);

    // The cleanup record is reserved before any file is opened, so running out of memory here
    // cannot leave an open descriptor without an owner.
    cln = vln_pool_cleanup_add(pool, sizeof(vln_pool_cleanup_file_t));
    if (cln == NULL) {
        return VLN_ERROR;
    }

    created = 0;

    for ( ;; ) {
        (void) vln_sprintf(file->name.data + num_at, "%010uD%Z", n);

        if (levels != 0) {
            // Must follow the number, since the levels are copied from its last digits.
            vln_create_hashed_filename(path, file->name.data, file->name.len);
        }

        vln_log_debug(VLN_LOG_DEBUG_CORE, file->log, 0,
                      "hashed path: %s", file->name.data);

        file->fd = vln_open_tempfile(file->name.data, persistent, access);

        vln_log_debug(VLN_LOG_DEBUG_CORE, file->log, 0,
                      "temp fd:%d", file->fd);

        if (file->fd != VLN_INVALID_FILE) {
            clnf = (vln_pool_cleanup_file_t *) cln->data;
            clnf->fd = file->fd;
            clnf->name = file->name.data;
            clnf->log = pool->log;

            cln->handler = clean ? vln_pool_delete_file
                                 : vln_pool_cleanup_file;

            return VLN_OK;
        }

        err = vln_errno;

        if (err == win32::ERROR_FILE_EXISTS) {
            n = vln_next_temp_number(1);
            // The new number may end in other digits and so need other level directories, which
            // may be made once more.
            created = 0;
            continue;
        }

        /* once the level directories were made, a missing path is a real
         * failure (a level name taken by a file), not a reason to loop */
        if (levels == 0 || err != win32::ERROR_PATH_NOT_FOUND || created) {
            vln_log_error(VLN_LOG_CRIT, file->log, err,
                          "CreateFile() \"%s\" failed", file->name.data);
            return VLN_ERROR;
        }

        if (vln_create_path(file, path) == VLN_ERROR) {
            return VLN_ERROR;
        }

        created = 1;
    }
}

