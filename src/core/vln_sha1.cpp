/*
 * SHA-1 as FIPS 180-4 defines it.  Words are read big-endian byte by
 * byte, so the block function works on unaligned data of any byte order.
 */
#include "vln_core.h"
#include "vln_block_digest.h"

// Computes SHA-1 digests over data fed in pieces. Init sets the state, update may then be called
// repeatedly, and final writes the digest and wipes the context, so init is needed before it is
// used again. The shared block digest code does the buffering and calls vln_sha1_body, which folds
// blocks of 64 bytes into the five state words.
static const u_char *vln_sha1_body(void *data_ctx, const u_char *data,
    size_t size);


void
vln_sha1_init(vln_sha1_t *ctx)
{
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
    ctx->e = 0xc3d2e1f0;

    ctx->bytes = 0;
}


void
vln_sha1_update(vln_sha1_t *ctx, const void *data, size_t size)
{
    vln_block_digest_update(ctx, &ctx->bytes, ctx->buffer, data, size,
                            vln_sha1_body);
}


void
vln_sha1_final(u_char result[20], vln_sha1_t *ctx)
{
    uint32_t  state[5];
    int       i;

    // This has to come before the state is copied, because the last blocks are run through
    // vln_sha1_body here.
    vln_block_digest_final(ctx, ctx->bytes, ctx->buffer, 1, vln_sha1_body);

    state[0] = ctx->a;
    state[1] = ctx->b;
    state[2] = ctx->c;
    state[3] = ctx->d;
    state[4] = ctx->e;

    for (i = 0; i < 20; i++) {
        // Writes each word high byte first. For i = 6 the word is state[1] and the shift is 8,
        // which picks its third byte.
        result[i] = (u_char) (state[i >> 2] >> (8 * (3 - (i & 3))));
    }

    vln_memzero(ctx, sizeof(*ctx));
}


// Valid for 1 to 31 bits; 0 would shift a 32-bit word by 32, which is undefined.
#define ROTATE(bits, word)  (((word) << (bits)) | ((word) >> (32 - (bits))))

/* The functions of the four groups of twenty rounds. */
#define F1(b, c, d)  (((b) & (c)) | ((~(b)) & (d)))
#define F2(b, c, d)  ((b) ^ (c) ^ (d))
#define F3(b, c, d)  (((b) & (c)) | ((b) & (d)) | ((c) & (d)))

// Reads word n at p, which must be in scope. The casts come before the shifts so that a high byte
// is not shifted into the sign bit of an int.
#define GET(n)                                                                \
    (((uint32_t) p[(n) * 4] << 24)                                            \
     | ((uint32_t) p[(n) * 4 + 1] << 16)                                      \
     | ((uint32_t) p[(n) * 4 + 2] << 8)                                       \
     | (uint32_t) p[(n) * 4 + 3])


/* Runs the block function over size bytes (a multiple of 64) of data and
 * returns the end of what it read. */
static const u_char *
vln_sha1_body(void *data_ctx, const u_char *data, size_t size)
{
    vln_sha1_t    *ctx;
    uint32_t       a, b, c, d, e, temp, f, k;
    uint32_t       w[80];
    const u_char  *p;
    int            i;

    ctx = (vln_sha1_t *) data_ctx;
    p = data;

    // The size is tested after a block is done, so it must be a nonzero multiple of 64; 128 runs
    // the loop twice.
    do {
        for (i = 0; i < 16; i++) {
            w[i] = GET(i);
        }

        for (i = 16; i < 80; i++) {
            w[i] = ROTATE(1, w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16]);
        }

        a = ctx->a;
        b = ctx->b;
        c = ctx->c;
        d = ctx->d;
        e = ctx->e;

        for (i = 0; i < 80; i++) {
            if (i < 20) {
                f = F1(b, c, d);
                k = 0x5a827999;

            } else if (i < 40) {
                f = F2(b, c, d);
                k = 0x6ed9eba1;

            } else if (i < 60) {
                f = F3(b, c, d);
                k = 0x8f1bbcdc;

            } else {
                f = F2(b, c, d);
                k = 0xca62c1d6;
            }

            temp = ROTATE(5, a) + f + e + k + w[i];
            e = d;
            d = c;
            c = ROTATE(30, b);
            b = a;
            a = temp;
        }

        // The block's result is added to the previous state modulo 2^32, which chains each block
        // to those before it.
        ctx->a += a;
        ctx->b += b;
        ctx->c += c;
        ctx->d += d;
        ctx->e += e;

        p += 64;

    } while (size -= 64);

    return p;
}
