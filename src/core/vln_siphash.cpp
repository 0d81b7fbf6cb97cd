/*
 * SipHash-2-4 by Aumasson and Bernstein: two compression rounds per
 * message word, four finalisation rounds.
 */
#include "vln_core.h"

#define VLN_ROTL64(x, b)  (uint64_t) (((x) << (b)) | ((x) >> (64 - (b))))

// A round works on variables v0 to v3 of the enclosing function by name, so it can only be used
// where they are in scope.
#define VLN_SIPROUND                                                          \
    do {                                                                      \
        v0 += v1; v1 = VLN_ROTL64(v1, 13); v1 ^= v0; v0 = VLN_ROTL64(v0, 32); \
        v2 += v3; v3 = VLN_ROTL64(v3, 16); v3 ^= v2;                          \
        v0 += v3; v3 = VLN_ROTL64(v3, 21); v3 ^= v0;                          \
        v2 += v1; v1 = VLN_ROTL64(v1, 17); v1 ^= v2; v2 = VLN_ROTL64(v2, 32); \
    } while (0)


/* len (at most 8) bytes of p as a little-endian word. */
static uint64_t
vln_siphash_word(u_char *p, size_t len)
{
    size_t    i;
    uint64_t  w;

    w = 0;

    for (i = 0; i < len; i++) {
        // The cast comes before the shift because a byte promotes to int, which cannot be shifted
        // by 32 or more. Building the word bytewise needs no alignment of p and gives the same
        // result on either byte order.
        w |= (uint64_t) p[i] << (8 * i);
    }

    return w;
}


uint64_t
vln_siphash(uint64_t k0, uint64_t k1, u_char *data, size_t len)
{
    size_t    left;
    uint64_t  v0, v1, v2, v3, m, b;

    v0 = k0 ^ 0x736f6d6570736575ULL;
    v1 = k1 ^ 0x646f72616e646f6dULL;
    v2 = k0 ^ 0x6c7967656e657261ULL;
    v3 = k1 ^ 0x7465646279746573ULL;

    // The low eight bits of the length take the top byte. At most 7 tail bytes remain, so they fit
    // below it: 10 bytes make one full word and a last word of 2 bytes plus the length 10.
    b = (uint64_t) len << 56;

    for (left = len; left >= 8; left -= 8, data += 8) {
        m = vln_siphash_word(data, 8);

        v3 ^= m;
        VLN_SIPROUND;
        VLN_SIPROUND;
        v0 ^= m;
    }

    b |= vln_siphash_word(data, left);

    v3 ^= b;
    VLN_SIPROUND;
    VLN_SIPROUND;
    v0 ^= b;

    v2 ^= 0xff;
    VLN_SIPROUND;
    VLN_SIPROUND;
    VLN_SIPROUND;
    VLN_SIPROUND;

    return v0 ^ v1 ^ v2 ^ v3;
}
