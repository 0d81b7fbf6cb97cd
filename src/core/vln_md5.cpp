/*
 * MD5 as RFC 1321 defines it.  Words are read little-endian byte by byte,
 * so the block function works on unaligned data of any byte order.
 */
#include "vln_core.h"
#include "vln_block_digest.h"

// Computes MD5 digests incrementally over input that arrives in pieces of any size. A context must
// go through vln_md5_init before vln_md5_update or vln_md5_final. Both of those hand the context,
// its byte count and its 64-byte buffer to the shared block digest helpers, with vln_md5_body as
// the callback that consumes whole blocks. The chaining words a to d carry the result from block
// to block and become the digest once the final call has processed the padding.
static const u_char *vln_md5_body(void *data_ctx, const u_char *data,
    size_t size);


void
vln_md5_init(vln_md5_t *ctx)
{
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;

    // The buffer is left as it is: with a count of zero none of it is input yet.
    ctx->bytes = 0;
}


void
vln_md5_update(vln_md5_t *ctx, const void *data, size_t size)
{
    // The count goes by address so that the helper can advance it; vln_md5_final only needs its
    // value.
    vln_block_digest_update(ctx, &ctx->bytes, ctx->buffer, data, size,
                            vln_md5_body);
}


void
vln_md5_final(u_char result[16], vln_md5_t *ctx)
{
    uint32_t  state[4];
    int       i;

    vln_block_digest_final(ctx, ctx->bytes, ctx->buffer, 0, vln_md5_body);

    // The state is read only after the padding has gone through the block function; taken earlier,
    // it would lack the last block.
    state[0] = ctx->a;
    state[1] = ctx->b;
    state[2] = ctx->c;
    state[3] = ctx->d;

    for (i = 0; i < 16; i++) {
        // i >> 2 picks the word and i & 3 the byte in it, lowest first: i = 6 gives state[1] >>
        // 16.
        result[i] = (u_char) (state[i >> 2] >> (8 * (i & 3)));
    }

    // This wipes the chaining words too, so the context needs vln_md5_init before it is used
    // again.
    vln_memzero(ctx, sizeof(*ctx));
}


/* The basic functions of the four rounds. */
#define F(x, y, z)  ((z) ^ ((x) & ((y) ^ (z))))
// Selects bit by bit: where z is 1 the result is x, elsewhere y. With x = 1100, y = 1010 and z =
// 0110 it is 1100.
#define G(x, y, z)  ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z)  ((x) ^ (y) ^ (z))
#define I(x, y, z)  ((y) ^ ((x) | ~(z)))

// Expands to three statements and evaluates a repeatedly, so it needs plain variables and cannot
// be the body of an unbraced if. The middle one rotates left: 0x80000001 by 7 gives 0x80 | 0x40 =
// 0xc0. s must stay within 1 to 31, since a shift by 32 is undefined.
#define STEP(f, a, b, c, d, x, t, s)                                          \
    (a) += f((b), (c), (d)) + (x) + (t);                                      \
    (a) = (((a) << (s)) | (((a) & 0xffffffff) >> (32 - (s))));                \
    (a) += (b)

// Reads from the local p. The bytes 78 56 34 12 give 0x12345678; the casts come before the shifts
// because a byte would otherwise be promoted to a signed int.
#define GET(n)                                                                \
    ((uint32_t) p[(n) * 4]                                                    \
     | ((uint32_t) p[(n) * 4 + 1] << 8)                                       \
     | ((uint32_t) p[(n) * 4 + 2] << 16)                                      \
     | ((uint32_t) p[(n) * 4 + 3] << 24))


/* Runs the block function over size bytes (a multiple of 64) of data and
 * returns the end of what it read. */
static const u_char *
vln_md5_body(void *data_ctx, const u_char *data, size_t size)
{
    vln_md5_t     *ctx;
    uint32_t       a, b, c, d, saved_a, saved_b, saved_c, saved_d;
    uint32_t       x[16];
    const u_char  *p;
    int            i;

    ctx = (vln_md5_t *) data_ctx;
    p = data;

    a = ctx->a;
    b = ctx->b;
    c = ctx->c;
    d = ctx->d;

    // The test is at the bottom, so size must be at least 64 as well as a multiple of it; zero
    // would process a block and then wrap around.
    do {
        for (i = 0; i < 16; i++) {
            x[i] = GET(i);
        }

        saved_a = a;
        saved_b = b;
        saved_c = c;
        saved_d = d;

        // The roles of a, b, c and d rotate by one with each step, which avoids moving values
        // between variables.
        STEP(F, a, b, c, d, x[0],  0xd76aa478, 7);
        STEP(F, d, a, b, c, x[1],  0xe8c7b756, 12);
        STEP(F, c, d, a, b, x[2],  0x242070db, 17);
        STEP(F, b, c, d, a, x[3],  0xc1bdceee, 22);
        STEP(F, a, b, c, d, x[4],  0xf57c0faf, 7);
        STEP(F, d, a, b, c, x[5],  0x4787c62a, 12);
        STEP(F, c, d, a, b, x[6],  0xa8304613, 17);
        STEP(F, b, c, d, a, x[7],  0xfd469501, 22);
        STEP(F, a, b, c, d, x[8],  0x698098d8, 7);
        STEP(F, d, a, b, c, x[9],  0x8b44f7af, 12);
        STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
        STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
        STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
        STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
        STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
        STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

        // The second round takes word (1 + 5i) mod 16 at step i: 1, 6, 11, 0 and so on.
        STEP(G, a, b, c, d, x[1],  0xf61e2562, 5);
        STEP(G, d, a, b, c, x[6],  0xc040b340, 9);
        STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
        STEP(G, b, c, d, a, x[0],  0xe9b6c7aa, 20);
        STEP(G, a, b, c, d, x[5],  0xd62f105d, 5);
        STEP(G, d, a, b, c, x[10], 0x02441453, 9);
        STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
        STEP(G, b, c, d, a, x[4],  0xe7d3fbc8, 20);
        STEP(G, a, b, c, d, x[9],  0x21e1cde6, 5);
        STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
        STEP(G, c, d, a, b, x[3],  0xf4d50d87, 14);
        STEP(G, b, c, d, a, x[8],  0x455a14ed, 20);
        STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
        STEP(G, d, a, b, c, x[2],  0xfcefa3f8, 9);
        STEP(G, c, d, a, b, x[7],  0x676f02d9, 14);
        STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Here the word is (5 + 3i) mod 16: 5, 8, 11, 14, 1.
        STEP(H, a, b, c, d, x[5],  0xfffa3942, 4);
        STEP(H, d, a, b, c, x[8],  0x8771f681, 11);
        STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
        STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
        STEP(H, a, b, c, d, x[1],  0xa4beea44, 4);
        STEP(H, d, a, b, c, x[4],  0x4bdecfa9, 11);
        STEP(H, c, d, a, b, x[7],  0xf6bb4b60, 16);
        STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
        STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
        STEP(H, d, a, b, c, x[0],  0xeaa127fa, 11);
        STEP(H, c, d, a, b, x[3],  0xd4ef3085, 16);
        STEP(H, b, c, d, a, x[6],  0x04881d05, 23);
        STEP(H, a, b, c, d, x[9],  0xd9d4d039, 4);
        STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
        STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        STEP(H, b, c, d, a, x[2],  0xc4ac5665, 23);

        // Here the word is 7i mod 16: 0, 7, 14, 5.
        STEP(I, a, b, c, d, x[0],  0xf4292244, 6);
        STEP(I, d, a, b, c, x[7],  0x432aff97, 10);
        STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
        STEP(I, b, c, d, a, x[5],  0xfc93a039, 21);
        STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
        STEP(I, d, a, b, c, x[3],  0x8f0ccc92, 10);
        STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
        STEP(I, b, c, d, a, x[1],  0x85845dd1, 21);
        STEP(I, a, b, c, d, x[8],  0x6fa87e4f, 6);
        STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        STEP(I, c, d, a, b, x[6],  0xa3014314, 15);
        STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
        STEP(I, a, b, c, d, x[4],  0xf7537e82, 6);
        STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
        STEP(I, c, d, a, b, x[2],  0x2ad7d2bb, 15);
        STEP(I, b, c, d, a, x[9],  0xeb86d391, 21);

        // Adding the block's starting values, modulo 2^32, keeps the 64 steps from being simply
        // run backwards.
        a += saved_a;
        b += saved_b;
        c += saved_c;
        d += saved_d;

        p += 64;

    } while (size -= 64);

    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;

    return p;
}
