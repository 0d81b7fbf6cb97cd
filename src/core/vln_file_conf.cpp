/*
 * Directives for temporary-file paths and file access rights, and the
 * cycle's registry of paths shared by name.
 */
#include "vln_core.h"
#include "vln_file_conf.h"


/* A temporary file's name is 10 digits: the level directories are cut
 * from them. */
#define VLN_PATH_MAX_LEVEL_DIGITS  10


/* Where a path was configured, for messages; -g directives have no file
 * name. */
static void
vln_path_set_place(vln_conf_t *cf, vln_path_t *path)
{
    // Both branches store a non-null conf_file, because vln_add_path and its messages take a null
    // one to mean a module's default path.
    if (cf->conf_file == NULL) {
        path->conf_file = (u_char *) "command line";
        path->line = 0;
        return;
    }

    path->conf_file = cf->conf_file->file.name.data
                      ? cf->conf_file->file.name.data
                      : (u_char *) "command line";
    path->line = cf->conf_file->line;
}


// Builds the path completely, name and levels, before registering it, because vln_add_path
// compares both with the paths already known. The structure starts zeroed, so level widths not
// given end the list.
char *
vln_conf_set_path_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t    *value;
    vln_int_t     level;
    vln_uint_t    i, n, digits;
    vln_path_t   *path, **slot;

    slot = (vln_path_t **) ((char *) conf + cmd->offset);

    if (*slot) {
        return (char *) "is duplicate";
    }

    path = (vln_path_t *) vln_pcalloc(cf->pool, sizeof(vln_path_t));
    if (path == NULL) {
        return VLN_CONF_ERROR;
    }

    value = (vln_str_t *) cf->args->elts;

    // The name still shares its bytes with the directive's argument, so cutting a trailing slash
    // below changes that argument too.
    path->name = value[1];

    /* "dir/" names the same directory as "dir"; the root keeps its "/" */
    if (path->name.len > 1 && path->name.data[path->name.len - 1] == '/') {
        path->name.len--;
        path->name.data[path->name.len] = '\0';
    }

    if (vln_conf_full_name(cf->cycle, &path->name, 0) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    vln_path_set_place(cf, path);

    digits = 0;

    // Widths start at the third word. For "/var/tmp/p 1 2" level becomes 1, 2, 0, len becomes 2 +
    // 3 = 5 with a slash counted for each level, and digits becomes 3.
    for (i = 0, n = 2; n < cf->args->nelts; i++, n++) {
        level = vln_atoi(value[n].data, value[n].len);
        // Zero is refused because a zero width marks the end of the levels.
        if (level == VLN_ERROR || level == 0) {
            return (char *) "invalid value";
        }

        path->level[i] = (size_t) level;
        path->len += (size_t) level + 1;
        digits += (vln_uint_t) level;
    }

    // The levels are cut from the number without overlap, so widths such as 5 and 6 would need 11
    // digits and reach back into the directory part of the name.
    if (digits > VLN_PATH_MAX_LEVEL_DIGITS) {
        return (char *) "invalid value";
    }

    *slot = path;

    // The slot is set first because vln_add_path reads the path through it, and may point it at an
    // equal path registered earlier.
    if (vln_add_path(cf, slot) == VLN_ERROR) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// An inherited path is shared by pointer and not registered again; only the default built from
// init goes through vln_add_path.
char *
vln_conf_merge_path_value(vln_conf_t *cf, vln_path_t **path, vln_path_t *prev,
    vln_path_init_t *init)
{
    vln_uint_t   i;
    vln_path_t  *p;

    if (*path) {
        return VLN_CONF_OK;
    }

    if (prev) {
        *path = prev;
        return VLN_CONF_OK;
    }

    p = (vln_path_t *) vln_pcalloc(cf->pool, sizeof(vln_path_t));
    if (p == NULL) {
        return VLN_CONF_ERROR;
    }

    p->name = init->name;

    if (vln_conf_full_name(cf->cycle, &p->name, 0) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    for (i = 0; i < VLN_MAX_PATH_LEVEL; i++) {
        p->level[i] = init->level[i];
        // An unused level must not add a slash to the length: widths 1, 2, 0 give 5, just as the
        // directive would.
        p->len += init->level[i] + (init->level[i] ? 1 : 0);
    }

    /* no configuration file: the path is a module's default */
    *path = p;

    if (vln_add_path(cf, path) == VLN_ERROR) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


/* Logs two registrations of one directory with different levels. */
static void
vln_add_path_levels_differ(vln_conf_t *cf, vln_path_t *old, vln_path_t *path)
{
    // The wording depends on which side was configured: the new path, only the registered one, or
    // neither, when two defaults clash.
    if (path->conf_file) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the same path name \"%V\" in %s:%ui "
                           "has the different levels than",
                           &old->name, old->conf_file, old->line);
        return;
    }

    if (old->conf_file) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the path name \"%V\" in %s:%ui has "
                           "the same name as default path, but "
                           "the different levels, you need to "
                           "define default path in http section",
                           &old->name, old->conf_file, old->line);
        return;
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "the default path name \"%V\" has "
                       "the same name as another default path, "
                       "but the different levels, you need to "
                       "redefine one of them in http section",
                       &old->name);
}


// Searches the registered paths one by one for the same name. A match in owner and levels makes
// the slot share the registered object, so the new structure is dropped; without a match the new
// path is appended. Names are compared byte by byte, so callers make them absolute first.
vln_int_t
vln_add_path(vln_conf_t *cf, vln_path_t **slot)
{
    vln_uint_t    i, n;
    vln_path_t   *path, **p;

    path = *slot;

    p = (vln_path_t **) cf->cycle->paths.elts;

    for (i = 0; i < cf->cycle->paths.nelts; i++) {

        if (p[i]->name.len != path->name.len
            || vln_memcmp(p[i]->name.data, path->name.data, path->name.len)
               != 0)
        {
            continue;
        }

        /* one directory cannot serve two owners (a cache and temporary
         * files, say): their files would be mixed up */
        if (p[i]->data != path->data) {
            if (p[i]->conf_file) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "the same path name \"%V\" "
                                   "used in %s:%ui and",
                                   &p[i]->name, p[i]->conf_file, p[i]->line);
            } else {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "the same path name \"%V\" "
                                   "used as default path and",
                                   &p[i]->name);
            }

            return VLN_ERROR;
        }

        for (n = 0; n < VLN_MAX_PATH_LEVEL; n++) {
            if (p[i]->level[n] != path->level[n]) {
                vln_add_path_levels_differ(cf, p[i], path);
                return VLN_ERROR;
            }

            // Both lists end here, since the widths were just found equal. Levels 1, 2, 0 against
            // 1, 0, 0 would already have failed at the second width.
            if (p[i]->level[n] == 0) {
                break;
            }
        }

        *slot = p[i];

        return VLN_OK;
    }

    p = (vln_path_t **) vln_array_push(&cf->cycle->paths);
    if (p == NULL) {
        return VLN_ERROR;
    }

    *p = path;

    return VLN_OK;
}


// Stops at the first directory that cannot be made, leaving the paths after it untried.
vln_int_t
vln_create_paths(vln_cycle_t *cycle)
{
    vln_err_t     err;
    vln_uint_t    i;
    vln_path_t  **path;

    path = (vln_path_t **) cycle->paths.elts;

    for (i = 0; i < cycle->paths.nelts; i++) {

        if (vln_create_dir(path[i]->name.data, 0700) != VLN_FILE_ERROR) {
            continue;
        }

        err = vln_errno;

        if (err != win32::ERROR_ALREADY_EXISTS) {
            vln_log_error(VLN_LOG_EMERG, cycle->log, err,
                          "CreateDirectory() \"%s\" failed",
                          path[i]->name.data);
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* One "who:rights" word of an access directive: the rights shifted to
 * their owner's place, or -1. */
static vln_int_t
vln_conf_access_word(vln_str_t *word, vln_uint_t *user)
{
    // The prefix picks the shift and the rest must be exactly "rw" or "r", so "wr" or an empty
    // right is refused. For example, "group:rw" gives 6 << 3, which is octal 060.
    u_char      *p, *last;
    vln_uint_t   shift, right;

    p = word->data;
    last = p + word->len;

#define vln_access_prefix(text)                                               \
    ((size_t) (last - p) >= sizeof(text) - 1                                  \
     && vln_strncmp(p, text, sizeof(text) - 1) == 0)

    // The length is tested before the comparison, so a word shorter than the prefix is not read
    // past its end.
    if (vln_access_prefix("user:")) {
        // An explicit user word clears the caller's default of 0600; otherwise "user:r" would
        // still end up with write access.
        shift = 6;
        p += sizeof("user:") - 1;
        *user = 0;

    } else if (vln_access_prefix("group:")) {
        shift = 3;
        p += sizeof("group:") - 1;

    } else if (vln_access_prefix("all:")) {
        shift = 0;
        p += sizeof("all:") - 1;

    } else {
        return -1;
    }

#undef vln_access_prefix

    if (last - p == 2 && p[0] == 'r' && p[1] == 'w') {
        right = 6;

    } else if (last - p == 1 && p[0] == 'r') {
        right = 4;

    } else {
        return -1;
    }

    return (vln_int_t) (right << shift);
}


char *
vln_conf_set_access_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t    bits;
    vln_str_t   *value;
    vln_uint_t  *access, user, i;

    access = (vln_uint_t *) ((char *) conf + cmd->offset);

    // The unset mark, and not zero, tells whether the directive was already seen.
    if (*access != VLN_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    *access = 0;
    // Kept apart from the collected bits until the end, because a user word may come at any
    // position. "all:r" gives 0604, while "user:r group:rw" gives 0460.
    user = 0600;

    for (i = 1; i < cf->args->nelts; i++) {

        bits = vln_conf_access_word(&value[i], &user);

        // Valid rights are positive after the shift, so -1 cannot be mistaken for one.
        if (bits == -1) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid value \"%V\"",
                               &value[i]);
            return VLN_CONF_ERROR;
        }

        /* a word given twice must not carry into its neighbour's bits */
        *access |= (vln_uint_t) bits;
    }

    *access |= user;

    return VLN_CONF_OK;
}
