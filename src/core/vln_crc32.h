/*
 * CRC-32 as in zlib: the state starts at all ones and the result is the
 * state with all bits inverted.  The nibble form reads a 64-byte table
 * that lies in one cache line and suits short keys; the byte form is
 * faster for longer data.  Both give the same values.
 */
#ifndef VLN_CRC32_H
#define VLN_CRC32_H

extern uint32_t  *vln_crc32_table_short;
extern uint32_t   vln_crc32_table256[];

/* Moves the 16-entry table onto a cache-line boundary when it does not
 * already start on one; run once at start-up, before other threads.
 * VLN_OK, or VLN_ERROR when the copy cannot be allocated. */
vln_int_t vln_crc32_table_init(void);

/* The CRC-32 of len bytes of p, a nibble at a time. */
inline uint32_t
vln_crc32_short(u_char *p, size_t len)
{
    u_char    c;
    uint32_t  crc;

    crc = 0xffffffff;

    while (len--) {
        c = *p++;
        crc = vln_crc32_table_short[(crc ^ (c & 0xf)) & 0xf] ^ (crc >> 4);
        crc = vln_crc32_table_short[(crc ^ (c >> 4)) & 0xf] ^ (crc >> 4);
    }

    return crc ^ 0xffffffff;
}

/* The CRC-32 of len bytes of p, a byte at a time. */
inline uint32_t
vln_crc32_long(u_char *p, size_t len)
{
    uint32_t  crc;

    crc = 0xffffffff;

    while (len--) {
        crc = vln_crc32_table256[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    }

    return crc ^ 0xffffffff;
}

/* Incremental CRC-32: init, any number of updates, final. */
inline void
vln_crc32_init(uint32_t *crc)
{
    *crc = 0xffffffff;
}

inline void
vln_crc32_update(uint32_t *crc, u_char *p, size_t len)
{
    uint32_t  c;

    c = *crc;

    while (len--) {
        c = vln_crc32_table256[(c ^ *p++) & 0xff] ^ (c >> 8);
    }

    *crc = c;
}

inline void
vln_crc32_final(uint32_t *crc)
{
    *crc ^= 0xffffffff;
}

#endif /* VLN_CRC32_H */
