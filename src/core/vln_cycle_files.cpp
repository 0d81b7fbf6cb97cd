/*
 * The open files of a cycle (the logs' files): opened when the cycle is
 * built, closed when a newer cycle replaces it or when its build fails.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_core_module.h"
#include "vln_pidfile.h"
#include "vln_cycle_steps.h"


vln_int_t
vln_cycle_open_files(vln_cycle_t *cycle)
{
    vln_uint_t        i;
    vln_list_part_t  *part;
    vln_open_file_t  *file;

    part = &cycle->open_files.part;
    file = (vln_open_file_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            file = (vln_open_file_t *) part->elts;
            i = 0;
        }

        /* the nameless records are standard error, open already */
        if (file[i].name.len == 0) {
            continue;
        }

        file[i].fd = vln_open_file(file[i].name.data, VLN_FILE_APPEND,
                                   VLN_FILE_CREATE_OR_OPEN,
                                   VLN_FILE_DEFAULT_ACCESS);

        vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                      "log: %p %d \"%s\"",
                      &file[i], (int) file[i].fd, file[i].name.data);

        if (file[i].fd == VLN_INVALID_FILE) {
            vln_log_error(VLN_LOG_EMERG, cycle->log, vln_errno,
                          "CreateFile() \"%s\" failed", file[i].name.data);
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


void
vln_cycle_close_files(vln_cycle_t *cycle, vln_log_t *log)
{
    vln_uint_t        i;
    vln_list_part_t  *part;
    vln_open_file_t  *file;

    part = &cycle->open_files.part;
    file = (vln_open_file_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            file = (vln_open_file_t *) part->elts;
            i = 0;
        }

        if (file[i].fd == VLN_INVALID_FILE || file[i].fd == vln_stderr) {
            continue;
        }

        if (vln_close_file(file[i].fd) == 0) {
            vln_log_error(VLN_LOG_EMERG, log, vln_errno,
                          "CloseHandle() \"%s\" failed", file[i].name.data);
        }

        /* a handle number is soon given to another file */
        file[i].fd = VLN_INVALID_FILE;
    }
}


void
vln_cycle_move_pidfile(vln_cycle_t *cycle, vln_cycle_t *old)
{
    vln_core_conf_t  *ccf, *occf;

    if (vln_test_config || vln_is_init_cycle(old)) {
        return;
    }

    ccf = (vln_core_conf_t *) vln_get_conf(cycle->conf_ctx, vln_core_module);
    occf = (vln_core_conf_t *) vln_get_conf(old->conf_ctx, vln_core_module);

    if (ccf->pid.len == occf->pid.len
        && vln_memcmp(ccf->pid.data, occf->pid.data, ccf->pid.len) == 0)
    {
        return;
    }

    /* without the new file -s could not find this master at all */
    if (vln_create_pidfile(&ccf->pid, cycle->log) != VLN_OK) {
        return;
    }

    vln_delete_pidfile(old);
}
