/*
 * Writing chains to temporary files.
 */
#include "vln_core.h"


// Appends a chain to a temporary file, which is created on the first call. Later calls find the
// descriptor open and continue at tf->offset, which moves on only after a successful write.
ssize_t
vln_write_chain_to_temp_file(vln_temp_file_t *tf, vln_chain_t *chain)
{
    ssize_t    n;
    vln_int_t  rc;

    if (tf->file.fd == VLN_INVALID_FILE) {
        rc = vln_create_temp_file(&tf->file, tf->path, tf->pool,
                                  tf->persistent, tf->clean, tf->access);

        if (rc != VLN_OK) {
            return rc;
        }

        if (tf->log_level) {
            vln_log_error(tf->log_level, tf->file.log, 0, "%s %V",
                          tf->warn, &tf->file.name);
        }
    }

    n = vln_write_chain_to_file(&tf->file, chain, tf->offset, tf->pool);

    if (n == VLN_ERROR) {
        return VLN_ERROR;
    }

    tf->offset += n;

    return n;
}
