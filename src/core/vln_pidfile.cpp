/*
 * The pid file, the -s signaller and reopening the files of a cycle.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_core_module.h"
#include "vln_log_conf.h"
#include "vln_pidfile.h"
#include "vln_process_cycle.h"


// The name's bytes must end in a NUL, because both the open call and the "%s" of the messages get
// the pointer without a length.
vln_int_t
vln_create_pidfile(vln_str_t *name, vln_log_t *log)
{
    size_t      len;
    vln_int_t   rc;
    vln_uint_t  create;
    vln_file_t  file;
    u_char      pid[VLN_PIDFILE_MAX];

    // Relies on the numeric order of the process kinds: anything above VLN_PROCESS_MASTER returns
    // before the file is opened or truncated.
    if (vln_process > VLN_PROCESS_MASTER) {
        return VLN_OK;
    }

    vln_memzero(&file, sizeof(vln_file_t));

    file.name = *name;
    file.log = log;

    /* a test must not clobber the pid of a master that is running */
    create = vln_test_config ? VLN_FILE_CREATE_OR_OPEN : VLN_FILE_TRUNCATE;

    file.fd = vln_open_file(file.name.data, VLN_FILE_RDWR, create,
                            VLN_FILE_DEFAULT_ACCESS);

    if (file.fd == VLN_INVALID_FILE) {
        vln_log_error(VLN_LOG_EMERG, log, vln_errno,
                      "CreateFile() \"%s\" failed", file.name.data);
        return VLN_ERROR;
    }

    // A write failure is only remembered here, so that the handle is still closed below. A failed
    // close is logged but leaves the result as it is.
    rc = VLN_OK;

    if (!vln_test_config) {
        // The formatter returns one past the last byte written and adds no NUL, so the difference
        // is the exact number of bytes to write.
        len = vln_snprintf(pid, VLN_PIDFILE_MAX, "%P%N", vln_pid) - pid;

        if (vln_write_file(&file, pid, len, 0) == VLN_ERROR) {
            rc = VLN_ERROR;
        }
    }

    if (vln_close_file(file.fd) == 0) {
        vln_log_error(VLN_LOG_ALERT, log, vln_errno,
                      "CloseHandle() \"%s\" failed", file.name.data);
    }

    return rc;
}


void
vln_delete_pidfile(vln_cycle_t *cycle)
{
    vln_core_conf_t  *ccf;

    ccf = (vln_core_conf_t *) vln_get_conf(cycle->conf_ctx, vln_core_module);

    if (ccf == NULL || ccf->pid.len == 0) {
        return;
    }

    if (vln_delete_file(ccf->pid.data) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "DeleteFile() \"%s\" failed", ccf->pid.data);
    }
}


/* The number in buf[0 .. n), without the line end it was written with;
 * VLN_ERROR for anything that is not a process id. */

static vln_int_t
vln_pidfile_parse(u_char *buf, size_t *n)
{
    vln_int_t  pid;

    // The count is trimmed in place because the caller prints the same n bytes when the number is
    // refused. "1234" followed by CR LF goes from 6 to 4; other trailing bytes, such as spaces,
    // stay and are passed on to the conversion.
    while (*n > 0 && (buf[*n - 1] == CR || buf[*n - 1] == LF)) {
        (*n)--;
    }

    pid = vln_atoi(buf, *n);

    // The caller narrows the result to vln_pid_t, which is handled as 32 bits. Without the upper
    // bound 4294967296 would wrap to 0 and stand for a different process.
    if (pid == VLN_ERROR || pid > (vln_int_t) VLN_MAX_UINT32_VALUE) {
        return VLN_ERROR;
    }

    return pid;
}


vln_int_t
vln_signal_process(vln_cycle_t *cycle, char *sig)
{
    size_t            n;
    ssize_t           rd;
    vln_int_t         pid;
    vln_file_t        file;
    vln_core_conf_t  *ccf;
    u_char            buf[VLN_PIDFILE_MAX];

    vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "signal process started");

    ccf = (vln_core_conf_t *) vln_get_conf(cycle->conf_ctx, vln_core_module);

    vln_memzero(&file, sizeof(vln_file_t));

    file.name = ccf->pid;
    file.log = cycle->log;

    file.fd = vln_open_file(file.name.data, VLN_FILE_RDONLY, VLN_FILE_OPEN,
                            VLN_FILE_DEFAULT_ACCESS);

    if (file.fd == VLN_INVALID_FILE) {
        vln_log_error(VLN_LOG_ERR, cycle->log, vln_errno,
                      "CreateFile() \"%s\" failed", file.name.data);
        return 1;
    }

    // At most VLN_PIDFILE_MAX bytes are taken from the start of the file, and no NUL is added, so
    // rd is the only record of where the text ends.
    rd = vln_read_file(&file, buf, VLN_PIDFILE_MAX, 0);

    if (vln_close_file(file.fd) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "CloseHandle() \"%s\" failed", file.name.data);
    }

    // Checked after the close, so the handle is released on both paths, and before the cast, which
    // would turn a negative result into a huge length.
    if (rd == VLN_ERROR) {
        return 1;
    }

    n = (size_t) rd;

    pid = vln_pidfile_parse(buf, &n);

    if (pid == VLN_ERROR) {
        vln_log_error(VLN_LOG_ERR, cycle->log, 0,
                      "invalid PID number \"%*s\" in \"%s\"",
                      n, buf, file.name.data);
        return 1;
    }

    return vln_os_signal_process(cycle, sig, (vln_pid_t) pid);
}


vln_int_t
vln_reopen_files(vln_cycle_t *cycle)
{
    vln_fd_t          fd;
    vln_uint_t        i;
    vln_list_part_t  *part;
    vln_open_file_t  *file;

    part = &cycle->open_files.part;
    file = (vln_open_file_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        // The index counts within one part of the list, so it restarts at 0 with the next part's
        // array. With parts of 20 and 3 entries, i = 20 moves on to entry 0 of the second.
        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            file = (vln_open_file_t *) part->elts;
            i = 0;
        }

        if (file[i].name.len == 0) {
            continue;
        }

        /* buffered lines belong to the file they were written for */
        if (file[i].flush) {
            file[i].flush(&file[i], cycle->log);
        }

        // Opened by name while the old handle is still held: after a rename the old handle follows
        // the moved file, while this call creates a new one under the configured name.
        fd = vln_open_file(file[i].name.data, VLN_FILE_APPEND,
                           VLN_FILE_CREATE_OR_OPEN, VLN_FILE_DEFAULT_ACCESS);

        vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                      "reopen file \"%s\", old:%d new:%d",
                      file[i].name.data, file[i].fd, fd);

        // A failure affects this entry alone; the loop goes on, and the function's return value
        // doesn't show it.
        if (fd == VLN_INVALID_FILE) {
            vln_log_error(VLN_LOG_EMERG, cycle->log, vln_errno,
                          "CreateFile() \"%s\" failed", file[i].name.data);
            continue;
        }

        if (vln_close_file(file[i].fd) == 0) {
            vln_log_error(VLN_LOG_EMERG, cycle->log, vln_errno,
                          "CloseHandle() \"%s\" failed", file[i].name.data);
        }

        file[i].fd = fd;
    }

    // Comes after the loop so that the redirection works with the replaced descriptors, not the
    // ones just closed.
    return vln_log_redirect_stderr(cycle);
}
