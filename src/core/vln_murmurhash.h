/*
 * MurmurHash2, 32-bit, seed 0: spreads keys over buckets and percentages.
 */
#ifndef VLN_MURMURHASH_H
#define VLN_MURMURHASH_H

/* The 32-bit MurmurHash2 of len bytes of data; 0 for empty data. */
uint32_t vln_murmur_hash2(u_char *data, size_t len);

#endif /* VLN_MURMURHASH_H */
