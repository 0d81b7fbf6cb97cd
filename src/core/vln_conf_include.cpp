/*
 * Names in the configuration: "include", full names, and the cycle's
 * shared open files.
 */
#include "vln_core.h"


// Turns the file names written in a configuration into full names and acts on them. An included
// name is resolved against the configuration prefix, then goes straight to vln_conf_parse or, if
// it holds a pattern character, through a search whose matches are parsed one after another. Names
// of shared files take the cycle's other prefix and are looked up in its open_files list, so equal
// full names end in one record. No shared file is opened here; a new record only waits in the
// list.
static char *vln_conf_include_glob(vln_conf_t *cf, vln_str_t *pattern);


char *
vln_conf_include(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t  *value, file;

    (void) cmd;
    (void) conf;

    value = (vln_str_t *) cf->args->elts;
    // The word is copied out first: the full name then replaces only the local copy, and parsing
    // the included file reuses cf->args for its own directives.
    file = value[1];

    if (vln_conf_full_name(cf->cycle, &file, 1) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_CORE, cf->log, 0, "include %s", file.data);

    if (strpbrk((char *) file.data, "*?[") == NULL) {
        return vln_conf_parse(cf, &file);
    }

    return vln_conf_include_glob(cf, &file);
}


/* Every file the pattern matches, in the order the search gives them; a
 * pattern that matches nothing includes nothing. */

static char *
vln_conf_include_glob(vln_conf_t *cf, vln_str_t *pattern)
{
    char        *rv;
    vln_int_t    n;
    vln_str_t    name, file;
    vln_glob_t   gl;

    vln_memzero(&gl, sizeof(vln_glob_t));

    gl.pattern = pattern->data;
    gl.log = cf->log;
    gl.test = 1;

    if (vln_open_glob(&gl) != VLN_OK) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, vln_errno,
                           "FindFirstFile() \"%s\" failed", pattern->data);
        return VLN_CONF_ERROR;
    }

    rv = VLN_CONF_OK;

    for ( ;; ) {
        n = vln_read_glob(&gl, &name);

        if (n == VLN_DONE) {
            break;
        }

        if (n != VLN_OK) {
            /* the search broke off: the files not read would be missed
             * without a word */
            rv = VLN_CONF_ERROR;
            break;
        }

        // file keeps the length without the zero, while name.len grows by one so that the copy
        // takes the zero along, as vln_conf_parse needs it. For "a.conf", file.len is 6 and 7
        // bytes are copied.
        file.len = name.len++;
        file.data = vln_pstrdup(cf->pool, &name);
        if (file.data == NULL) {
            rv = VLN_CONF_ERROR;
            break;
        }

        vln_log_debug(VLN_LOG_DEBUG_CORE, cf->log, 0, "include %s",
                      file.data);

        rv = vln_conf_parse(cf, &file);

        if (rv != VLN_CONF_OK) {
            break;
        }
    }

    // Each way out of the loop leads here, so the search is closed after a failure too, and rv
    // still carries the first error.
    vln_close_glob(&gl);

    return rv;
}


vln_int_t
vln_conf_full_name(vln_cycle_t *cycle, vln_str_t *name,
    vln_uint_t conf_prefix)
{
    vln_str_t  *prefix;

    prefix = conf_prefix ? &cycle->conf_prefix : &cycle->prefix;

    return vln_get_full_name(cycle->pool, prefix, name);
}


vln_open_file_t *
vln_conf_open_file(vln_cycle_t *cycle, vln_str_t *name)
{
    vln_str_t          full;
    vln_uint_t         i;
    vln_list_part_t   *part;
    vln_open_file_t   *file;

    vln_str_null(&full);

    if (name->len) {
        full = *name;

        if (vln_conf_full_name(cycle, &full, 0) != VLN_OK) {
            return NULL;
        }

        part = &cycle->open_files.part;
        file = (vln_open_file_t *) part->elts;

        for (i = 0; /* void */ ; i++) {

            // i counts within one part of the list. At a part's end the scan moves to the next
            // part and restarts at 0; the end of the last part means the name is new.
            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }

                part = part->next;
                file = (vln_open_file_t *) part->elts;
                i = 0;
            }

            // Lengths are compared first, so vln_memcmp does not read past the end of a shorter
            // name.
            if (full.len == file[i].name.len
                && vln_memcmp(full.data, file[i].name.data, full.len) == 0)
            {
                return &file[i];
            }
        }
    }

    // The push comes after the name is resolved, so a failure there leaves no half-filled record
    // in the cycle's list.
    file = (vln_open_file_t *) vln_list_push(&cycle->open_files);
    if (file == NULL) {
        return NULL;
    }

    if (name->len) {
        file->fd = VLN_INVALID_FILE;
        file->name = full;

    } else {
        /* every standard-error record stands alone */
        file->fd = vln_stderr;
        file->name = *name;
    }

    file->flush = NULL;
    file->data = NULL;

    return file;
}
