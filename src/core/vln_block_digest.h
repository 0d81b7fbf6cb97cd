/*
 * What MD5 and SHA-1 share: both hash 64-byte blocks, keep a partial
 * block between updates and end the message with the same padding.  They
 * differ only in the block function and in the byte order of the length.
 */
#ifndef VLN_BLOCK_DIGEST_H
#define VLN_BLOCK_DIGEST_H

/* A digest's block function: runs over size bytes of data (a multiple of
 * 64, never 0) and returns the end of what it read. */
typedef const u_char *(*vln_block_digest_pt)(void *ctx, const u_char *data,
    size_t size);

/*
 * Feeds size bytes of data to the digest ctx: fills and hashes the
 * partial block in buffer (64 bytes) first, hashes the whole blocks
 * straight from data and keeps the rest in buffer.  *bytes counts every
 * byte fed and tells how much of buffer is in use.
 */
void vln_block_digest_update(void *ctx, uint64_t *bytes, u_char *buffer,
    const void *data, size_t size, vln_block_digest_pt body);

/*
 * Ends the message of bytes bytes whose partial block is in buffer: the
 * 0x80 byte, zeros and the length in bits in the last eight bytes,
 * big-endian if big_endian, else little-endian; hashes what this fills.
 */
void vln_block_digest_final(void *ctx, uint64_t bytes, u_char *buffer,
    vln_uint_t big_endian, vln_block_digest_pt body);

#endif /* VLN_BLOCK_DIGEST_H */
