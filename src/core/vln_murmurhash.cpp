/*
 * MurmurHash2 by Austin Appleby, 32-bit, with the seed 0.  Words are read
 * little-endian byte by byte, so the result does not depend on alignment.
 */
#include "vln_core.h"


uint32_t
vln_murmur_hash2(u_char *data, size_t len)
{
    uint32_t  h, k;

    /* the seed 0 xor the length */
    h = (uint32_t) len;

    while (len >= 4) {
        k  = data[0];
        k |= (uint32_t) data[1] << 8;
        k |= (uint32_t) data[2] << 16;
        k |= (uint32_t) data[3] << 24;

        k *= 0x5bd1e995;
        k ^= k >> 24;
        k *= 0x5bd1e995;

        h *= 0x5bd1e995;
        h ^= k;

        data += 4;
        len -= 4;
    }

    switch (len) {
    case 3:
        h ^= (uint32_t) data[2] << 16;
        /* fall through */
    case 2:
        h ^= (uint32_t) data[1] << 8;
        /* fall through */
    case 1:
        h ^= data[0];
        h *= 0x5bd1e995;
    }

    h ^= h >> 13;
    h *= 0x5bd1e995;
    h ^= h >> 15;

    return h;
}
