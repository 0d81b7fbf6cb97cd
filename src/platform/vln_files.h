/*
 * Files and directories: the platform's file operations over the
 * compatibility layer.  Operations that wrap one system call return the
 * system's success value (nonzero on success, 0 on failure) and leave the
 * system error set for the caller's message.
 */
#ifndef VLN_FILES_H
#define VLN_FILES_H

/* Deletes the file name (UTF-8, NUL-terminated).  Nonzero on success;
 * 0 with the system error set on failure (2 when there is no such file). */
vln_int_t vln_delete_file(u_char *name);

#endif /* VLN_FILES_H */
