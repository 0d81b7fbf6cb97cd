/*
 * Configuration files: the open-file record shared by every log and
 * writer that names the same file.
 */
#ifndef VLN_CONF_FILE_H
#define VLN_CONF_FILE_H

typedef void (*vln_open_file_flush_pt)(vln_open_file_t *file, vln_log_t *log);

/*
 * One element of the cycle's open-files list.  fd stays invalid until the
 * cycle opens the file; the empty name stands for standard error and its
 * record holds the standard error handle.
 */
struct vln_open_file_s {
    vln_fd_t                 fd;
    vln_str_t                name;        /* full name, zero-terminated */

    /* set by buffered writers (access logs) so the cycle can flush them */
    vln_open_file_flush_pt   flush;
    void                    *data;
};

#endif /* VLN_CONF_FILE_H */
