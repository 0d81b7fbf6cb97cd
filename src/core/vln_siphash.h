/*
 * SipHash-2-4: a keyed 64-bit hash whose values cannot be predicted
 * without the key.
 */
#ifndef VLN_SIPHASH_H
#define VLN_SIPHASH_H

/* SipHash-2-4 of len bytes of data under the 128-bit key whose little-
 * endian halves are k0 (bytes 0-7) and k1 (bytes 8-15). */
uint64_t vln_siphash(uint64_t k0, uint64_t k1, u_char *data, size_t len);

#endif /* VLN_SIPHASH_H */
