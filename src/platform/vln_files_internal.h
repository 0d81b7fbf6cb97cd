/*
 * Helpers shared by the platform's file sources only.
 */
#ifndef VLN_FILES_INTERNAL_H
#define VLN_FILES_INTERNAL_H

#include "vln_core.h"

/* A path converted for the layer: in buf when it fits, else on the heap. */
typedef struct {
    win32::WCHAR   buf[VLN_UTF16_BUFLEN];
    win32::WCHAR  *name;
    size_t         len;        /* units, the NUL included */
} vln_wname_t;

/*
 * Converts name, keeping reserved spare units after the NUL.  VLN_OK, or
 * VLN_ERROR with the system error set (1113 for a name that is not
 * UTF-8).
 */
vln_int_t vln_wname_init(vln_wname_t *wn, u_char *name, size_t reserved);

/* Frees a heap conversion, keeping the system error as it was. */
void vln_wname_free(vln_wname_t *wn);

/* The log for the heap failures of the file layer: the current cycle's,
 * or a silent one before any cycle exists. */
vln_log_t *vln_files_log(void);

/* Frees p, keeping the system error as it was. */
void vln_free_keep_error(void *p);

#endif /* VLN_FILES_INTERNAL_H */
