/*
 * MD5 (RFC 1321) for cache keys, secure links and password schemes.
 */
#ifndef VLN_MD5_H
#define VLN_MD5_H

typedef struct {
    uint64_t  bytes;
    uint32_t  a, b, c, d;
    u_char    buffer[64];
} vln_md5_t;

/* Sets the initial state. */
void vln_md5_init(vln_md5_t *ctx);

/* Feeds size bytes of data. */
void vln_md5_update(vln_md5_t *ctx, const void *data, size_t size);

/* Writes the 16-byte digest and zeroes the context. */
void vln_md5_final(u_char result[16], vln_md5_t *ctx);

#endif /* VLN_MD5_H */
