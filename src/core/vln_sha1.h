/*
 * SHA-1 (FIPS 180-4) for peer identifiers and password schemes.
 */
#ifndef VLN_SHA1_H
#define VLN_SHA1_H

typedef struct {
    uint64_t  bytes;
    uint32_t  a, b, c, d, e;
    u_char    buffer[64];
} vln_sha1_t;

/* Sets the initial state. */
void vln_sha1_init(vln_sha1_t *ctx);

/* Feeds size bytes of data. */
void vln_sha1_update(vln_sha1_t *ctx, const void *data, size_t size);

/* Writes the 20-byte digest and zeroes the context. */
void vln_sha1_final(u_char result[20], vln_sha1_t *ctx);

#endif /* VLN_SHA1_H */
