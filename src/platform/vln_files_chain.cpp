/*
 * Writing chains of buffers to files.
 */
#include "vln_files_internal.h"


ssize_t
vln_write_chain_to_file(vln_file_t *file, vln_chain_t *cl, vln_off_t offset,
    vln_pool_t *pool)
{
    u_char   *start, *end;
    size_t    size;
    ssize_t   n, total;

    (void) pool;

    total = 0;

    while (cl != NULL) {

        /* one write for a run of buffers whose memory is contiguous */
        start = cl->buf->pos;
        end = cl->buf->last;

        for (cl = cl->next; cl != NULL && cl->buf->pos == end; cl = cl->next) {
            end = cl->buf->last;
        }

        size = end - start;

        if (size == 0) {
            continue;
        }

        n = vln_write_file(file, start, size, offset);

        if (n == VLN_ERROR) {
            return VLN_ERROR;
        }

        offset += n;
        total += n;
    }

    return total;
}
