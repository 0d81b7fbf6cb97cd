/*
 * The buffering and padding of the 64-byte block digests; each digest
 * brings its own block function, which alone sees the bulk of the data.
 */
#include "vln_core.h"
#include "vln_block_digest.h"


void
vln_block_digest_update(void *ctx, uint64_t *bytes, u_char *buffer,
    const void *data, size_t size, vln_block_digest_pt body)
{
    size_t         used, room;
    const u_char  *p;

    p = (const u_char *) data;

    used = (size_t) (*bytes & 0x3f);
    *bytes += size;

    if (used) {
        room = 64 - used;

        if (size < room) {
            vln_memcpy(&buffer[used], p, size);
            return;
        }

        vln_memcpy(&buffer[used], p, room);
        p += room;
        size -= room;
        (void) body(ctx, buffer, 64);
    }

    /* whole blocks straight from the caller's data */
    if (size >= 64) {
        p = body(ctx, p, size & ~(size_t) 0x3f);
        size &= 0x3f;
    }

    vln_memcpy(buffer, p, size);
}


void
vln_block_digest_final(void *ctx, uint64_t bytes, u_char *buffer,
    vln_uint_t big_endian, vln_block_digest_pt body)
{
    size_t    used, room;
    uint64_t  bits;
    int       i;

    used = (size_t) (bytes & 0x3f);

    buffer[used++] = 0x80;

    room = 64 - used;

    if (room < 8) {
        vln_memzero(&buffer[used], room);
        (void) body(ctx, buffer, 64);
        used = 0;
        room = 64;
    }

    vln_memzero(&buffer[used], room - 8);

    bits = bytes << 3;

    for (i = 0; i < 8; i++) {
        buffer[big_endian ? 63 - i : 56 + i] = (u_char) (bits >> (8 * i));
    }

    (void) body(ctx, buffer, 64);
}
