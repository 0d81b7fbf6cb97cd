/*
 * HPACK tables: the static table and the decoder's dynamic table of a
 * client connection, plus the integer and string forms used by both
 * directions.
 *
 * The dynamic table is a ring of entry pointers over a fixed 4096-byte
 * ring of storage: names and values are copied into the storage where
 * the previous entry ended and wrap at its end; evicting is advancing a
 * counter.  Entry records are reused once evicted, so a busy connection
 * allocates nothing per header.  Every index is checked against the
 * live entries before any ring arithmetic is done with it.
 */
#include "vln_http_v2.h"


// Charged for every entry on top of its strings, but never stored in the ring. A 10-byte name with
// a 22-byte value costs 64 bytes of the table and only 32 of storage, so the accounting evicts old
// entries before new strings could run over live ones.
#define VLN_HTTP_V2_TABLE_ENTRY_OVERHEAD  32
// Pointer slots of a new table, and the step by which it grows. An entry costs at least 32 bytes,
// so 4096 bytes hold at most 128 entries and the ring grows at most once, from 64 slots to 128.
#define VLN_HTTP_V2_TABLE_RING_STEP       64
#define VLN_HTTP_V2_STATIC_ENTRIES        61


// The position is the wire index less one, so rows must not be moved, added or dropped, and their
// number must match VLN_HTTP_V2_STATIC_ENTRIES: dynamic indexes start right after it, at 62.
static vln_http_v2_header_t  vln_http_v2_static_table[] = {
    { vln_string(":authority"), vln_string("") },
    { vln_string(":method"), vln_string("GET") },
    { vln_string(":method"), vln_string("POST") },
    { vln_string(":path"), vln_string("/") },
    { vln_string(":path"), vln_string("/index.html") },
    { vln_string(":scheme"), vln_string("http") },
    { vln_string(":scheme"), vln_string("https") },
    { vln_string(":status"), vln_string("200") },
    { vln_string(":status"), vln_string("204") },
    { vln_string(":status"), vln_string("206") },
    { vln_string(":status"), vln_string("304") },
    { vln_string(":status"), vln_string("400") },
    { vln_string(":status"), vln_string("404") },
    { vln_string(":status"), vln_string("500") },
    { vln_string("accept-charset"), vln_string("") },
    { vln_string("accept-encoding"), vln_string("gzip, deflate") },
    { vln_string("accept-language"), vln_string("") },
    { vln_string("accept-ranges"), vln_string("") },
    { vln_string("accept"), vln_string("") },
    { vln_string("access-control-allow-origin"), vln_string("") },
    { vln_string("age"), vln_string("") },
    { vln_string("allow"), vln_string("") },
    { vln_string("authorization"), vln_string("") },
    { vln_string("cache-control"), vln_string("") },
    { vln_string("content-disposition"), vln_string("") },
    { vln_string("content-encoding"), vln_string("") },
    { vln_string("content-language"), vln_string("") },
    { vln_string("content-length"), vln_string("") },
    { vln_string("content-location"), vln_string("") },
    { vln_string("content-range"), vln_string("") },
    { vln_string("content-type"), vln_string("") },
    { vln_string("cookie"), vln_string("") },
    { vln_string("date"), vln_string("") },
    { vln_string("etag"), vln_string("") },
    { vln_string("expect"), vln_string("") },
    { vln_string("expires"), vln_string("") },
    { vln_string("from"), vln_string("") },
    { vln_string("host"), vln_string("") },
    { vln_string("if-match"), vln_string("") },
    { vln_string("if-modified-since"), vln_string("") },
    { vln_string("if-none-match"), vln_string("") },
    { vln_string("if-range"), vln_string("") },
    { vln_string("if-unmodified-since"), vln_string("") },
    { vln_string("last-modified"), vln_string("") },
    { vln_string("link"), vln_string("") },
    { vln_string("location"), vln_string("") },
    { vln_string("max-forwards"), vln_string("") },
    { vln_string("proxy-authenticate"), vln_string("") },
    { vln_string("proxy-authorization"), vln_string("") },
    { vln_string("range"), vln_string("") },
    { vln_string("referer"), vln_string("") },
    { vln_string("refresh"), vln_string("") },
    { vln_string("retry-after"), vln_string("") },
    { vln_string("server"), vln_string("") },
    { vln_string("set-cookie"), vln_string("") },
    { vln_string("strict-transport-security"), vln_string("") },
    { vln_string("transfer-encoding"), vln_string("") },
    { vln_string("user-agent"), vln_string("") },
    { vln_string("vary"), vln_string("") },
    { vln_string("via"), vln_string("") },
    { vln_string("www-authenticate"), vln_string("") },
};


// The index is 1-based and not checked here, nor in the value getter below: callers must pass 1 to
// 61. The result points into the shared static table, so it must not be modified.
vln_str_t *
vln_http_v2_get_static_name(vln_uint_t index)
{
    return &vln_http_v2_static_table[index - 1].name;
}


vln_str_t *
vln_http_v2_get_static_value(vln_uint_t index)
{
    return &vln_http_v2_static_table[index - 1].value;
}


/* Copies len bytes of the storage ring from src into dst, joining the
 * two pieces of a string that wraps at the end of the ring. */
static void
vln_http_v2_table_copy_out(vln_http_v2_hpack_t *hpack, u_char *dst,
    u_char *src, size_t len)
{
    size_t   rest;
    u_char  *end;

    // A stored string carries no mark that it wraps; that follows from its start and length alone.
    // With src 10 bytes before the end of the ring and len 25, 10 bytes come from there and 15
    // from the start of the storage.
    end = hpack->storage + VLN_HTTP_V2_TABLE_SIZE;
    rest = (size_t) (end - src);

    if (rest >= len) {
        vln_memcpy(dst, src, len);
        return;
    }

    vln_memcpy(dst, src, rest);
    vln_memcpy(dst + rest, hpack->storage, len - rest);
}


// Leaves the result in h2c->state.header. A static hit shares the table's strings, while a dynamic
// hit is copied to the state pool. With name_only the value is left untouched, for a header whose
// value follows literally.
vln_int_t
vln_http_v2_get_indexed_header(vln_http_v2_connection_t *h2c,
    vln_uint_t index, vln_uint_t name_only)
{
    u_char                *p;
    vln_http_v2_hpack_t   *hpack;
    vln_http_v2_header_t  *entry;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 get indexed %s: %ui",
                  name_only ? "name" : "header", index);

    if (index == 0) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent invalid hpack table index 0");
        return VLN_ERROR;
    }

    if (index <= VLN_HTTP_V2_STATIC_ENTRIES) {
        h2c->state.header.name = vln_http_v2_static_table[index - 1].name;

        if (!name_only) {
            h2c->state.header.value =
                vln_http_v2_static_table[index - 1].value;
        }

        return VLN_OK;
    }

    // Dynamic indexes now count from 0, the newest entry. With added 5 and deleted 2, wire index
    // 62 gives slot 4, the newest, 64 gives slot 2, the oldest, and 65 is refused.
    index -= VLN_HTTP_V2_STATIC_ENTRIES + 1;

    hpack = &h2c->hpack;

    /* the bound first: an empty table has allocated 0 */
    if (index >= hpack->added - hpack->deleted) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent out of bound hpack table index: %ui",
                      index);
        return VLN_ERROR;
    }

    entry = hpack->entries[(hpack->added - index - 1) % hpack->allocated];

    // The copy is needed because the stored string may wrap, and because a later insertion may
    // overwrite its bytes, even the insertion of a header that reuses this very name. The extra
    // byte holds a terminating null that the length does not count.
    p = (u_char *) vln_pnalloc(h2c->state.pool, entry->name.len + 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    vln_http_v2_table_copy_out(hpack, p, entry->name.data, entry->name.len);
    p[entry->name.len] = '\0';

    h2c->state.header.name.len = entry->name.len;
    h2c->state.header.name.data = p;

    if (name_only) {
        return VLN_OK;
    }

    p = (u_char *) vln_pnalloc(h2c->state.pool, entry->value.len + 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    vln_http_v2_table_copy_out(hpack, p, entry->value.data,
                               entry->value.len);
    p[entry->value.len] = '\0';

    h2c->state.header.value.len = entry->value.len;
    h2c->state.header.value.data = p;

    return VLN_OK;
}


/* Evicts the oldest entry. */
static void
vln_http_v2_table_evict(vln_http_v2_hpack_t *hpack)
{
    vln_http_v2_header_t  *entry;

    // Only the counter moves: the record stays in its slot until vln_http_v2_add_header picks it
    // up through the reused counter. The table must not be empty here. Both calling loops ensure
    // that, since an empty table has free equal to size and their conditions are then false.
    entry = hpack->entries[hpack->deleted++ % hpack->allocated];

    hpack->free += VLN_HTTP_V2_TABLE_ENTRY_OVERHEAD + entry->name.len
                   + entry->value.len;
}


/* Copies src into the storage ring at hpack->pos, wrapping. */
static u_char *
vln_http_v2_table_copy_in(vln_http_v2_hpack_t *hpack, vln_str_t *src)
{
    u_char  *start, *end;
    size_t   rest;

    start = hpack->pos;
    end = hpack->storage + VLN_HTTP_V2_TABLE_SIZE;
    rest = (size_t) (end - hpack->pos);

    // Strictly greater, so that pos never rests on the end of the ring. A string that fits exactly
    // takes the path below, where the second copy has length 0 and pos returns to the start of the
    // storage.
    if (rest > src->len) {
        vln_memcpy(hpack->pos, src->data, src->len);
        hpack->pos += src->len;
        return start;
    }

    vln_memcpy(hpack->pos, src->data, rest);
    vln_memcpy(hpack->storage, src->data + rest, src->len - rest);
    hpack->pos = hpack->storage + (src->len - rest);

    return start;
}


// Called only when each slot holds a live entry. Just the pointer array is replaced: the records
// and the strings they point to stay where they are, so an entry already prepared by the caller
// remains valid. On failure the old ring is untouched.
static vln_int_t
vln_http_v2_table_grow_ring(vln_connection_t *c, vln_http_v2_hpack_t *hpack)
{
    uint64_t                i;
    vln_http_v2_header_t  **entries;

    entries = (vln_http_v2_header_t **)
                  vln_palloc(c->pool, sizeof(vln_http_v2_header_t *)
                                      * (hpack->allocated
                                         + VLN_HTTP_V2_TABLE_RING_STEP));
    if (entries == NULL) {
        return VLN_ERROR;
    }

    /* the live pointers, oldest first, then the evicted records so
     * that they are reused in turn */
    for (i = 0; i < hpack->allocated; i++) {
        entries[i] = hpack->entries[(hpack->deleted + i) % hpack->allocated];
    }

    (void) vln_pfree(c->pool, hpack->entries);

    hpack->entries = entries;

    // The counters restart because slots are taken modulo allocated, and a new modulus would map
    // the old counts to other slots. After growing from 64, the live entries fill slots 0 to 63
    // and the next one goes to slot 64.
    hpack->added = hpack->allocated;
    hpack->deleted = 0;
    hpack->reused = 0;
    hpack->allocated += VLN_HTTP_V2_TABLE_RING_STEP;

    return VLN_OK;
}


/* The first insertion or size update allocates the table, 4096 bytes
 * in size; a size update before any insertion then still holds. */
static vln_int_t
vln_http_v2_table_init(vln_connection_t *c, vln_http_v2_hpack_t *hpack)
{
    // A non-null entries pointer is what marks the table as allocated. Both arrays come from the
    // connection pool, since the table outlives a single header block. The added, deleted and
    // reused counters are not set here and must start out equal.
    hpack->entries = (vln_http_v2_header_t **)
                         vln_palloc(c->pool, sizeof(vln_http_v2_header_t *)
                                             * VLN_HTTP_V2_TABLE_RING_STEP);
    if (hpack->entries == NULL) {
        return VLN_ERROR;
    }

    hpack->storage = (u_char *) vln_palloc(c->pool, VLN_HTTP_V2_TABLE_SIZE);
    if (hpack->storage == NULL) {
        // Without this reset the next call would take the table as allocated and write through a
        // null storage pointer.
        hpack->entries = NULL;
        return VLN_ERROR;
    }

    hpack->allocated = VLN_HTTP_V2_TABLE_RING_STEP;
    hpack->size = VLN_HTTP_V2_TABLE_SIZE;
    hpack->free = VLN_HTTP_V2_TABLE_SIZE;
    hpack->pos = hpack->storage;

    return VLN_OK;
}


// Takes the cost of the new entry off the free space, evicting from the oldest end until it fits,
// then copies name and value into the storage and publishes the record as the newest entry. The
// strings in header must not point into the storage ring, as the copy could overwrite them.
vln_int_t
vln_http_v2_add_header(vln_http_v2_connection_t *h2c,
    vln_http_v2_header_t *header)
{
    size_t                 avail;
    vln_connection_t      *c;
    vln_http_v2_hpack_t   *hpack;
    vln_http_v2_header_t  *entry;

    c = h2c->connection;
    hpack = &h2c->hpack;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0, "http2 table add: \"%V: %V\"",
                  &header->name, &header->value);

    if (hpack->entries == NULL
        && vln_http_v2_table_init(c, hpack) != VLN_OK)
    {
        return VLN_ERROR;
    }

    // Despite its name, avail is the cost of the new entry, not the space left.
    avail = header->name.len + header->value.len
            + VLN_HTTP_V2_TABLE_ENTRY_OVERHEAD;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                  "http2 table account: %uz free:%uz", avail, hpack->free);

    if (avail > hpack->free) {
        if (avail > hpack->size) {
            /* larger than the whole table: it empties, nothing stored */
            hpack->deleted = hpack->added;
            hpack->free = hpack->size;
            return VLN_OK;
        }

        // Ends at the latest with an empty table, because the cost was just found to be no more
        // than size.
        while (avail > hpack->free) {
            vln_http_v2_table_evict(hpack);
        }
    }

    hpack->free -= avail;

    // The counters keep the order reused <= deleted <= added. Records from reused up to deleted
    // are evicted and may be taken again; when the two are equal there is none, and a new record
    // is allocated.
    if (hpack->reused == hpack->deleted) {
        entry = (vln_http_v2_header_t *)
                    vln_palloc(c->pool, sizeof(vln_http_v2_header_t));
        if (entry == NULL) {
            return VLN_ERROR;
        }

    } else {
        entry = hpack->entries[hpack->reused++ % hpack->allocated];
    }

    entry->name.len = header->name.len;
    entry->name.data = vln_http_v2_table_copy_in(hpack, &header->name);
    entry->value.len = header->value.len;
    entry->value.data = vln_http_v2_table_copy_in(hpack, &header->value);

    // Must precede the store below: in a full ring the slot of added is also that of deleted, so
    // storing first would overwrite the oldest live entry.
    if (hpack->added - hpack->deleted == hpack->allocated) {
        if (vln_http_v2_table_grow_ring(c, hpack) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    hpack->entries[hpack->added++ % hpack->allocated] = entry;

    return VLN_OK;
}


// Applies a size update from the client. The free space plus the cost of the live entries always
// equals size, and both must change together to keep it so. The storage stays at 4096 bytes
// whatever the limit, hence the upper bound.
vln_int_t
vln_http_v2_table_size(vln_http_v2_connection_t *h2c, size_t size)
{
    ssize_t               needed;
    vln_http_v2_hpack_t  *hpack;

    hpack = &h2c->hpack;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 new hpack table size: %uz was:%uz",
                  size, hpack->size);

    if (size > VLN_HTTP_V2_TABLE_SIZE) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent invalid table size update: %uz", size);
        return VLN_ERROR;
    }

    if (hpack->entries == NULL
        && vln_http_v2_table_init(h2c->connection, hpack) != VLN_OK)
    {
        return VLN_ERROR;
    }

    /* signed: growing the table evicts nothing and adds to free */
    needed = (ssize_t) hpack->size - (ssize_t) size;

    // Shrinking from 4096 to 1000 with 3000 free needs 3096. Evicting an entry of 200 raises free
    // to 3200, and 104 remain after the subtraction: the live entries cost 896 of the new 1000.
    while (needed > (ssize_t) hpack->free) {
        vln_http_v2_table_evict(hpack);
    }

    hpack->size = size;
    hpack->free = (size_t) ((ssize_t) hpack->free - needed);

    return VLN_OK;
}


// Reads an integer whose first octet shares its high bits with flags; prefix is the mask of the
// low bits. At least one octet must be available at *pos. Only a complete integer moves *pos and
// reduces h2c->state.length, so after VLN_HTTP_V2_PARSE_AGAIN the same octets can be parsed again
// with more input behind them.
vln_int_t
vln_http_v2_parse_int(vln_http_v2_connection_t *h2c, u_char **pos,
    u_char *end, vln_uint_t prefix)
{
    u_char      *start, *p;
    vln_uint_t   value, octet, shift;

    start = *pos;
    p = start;

    value = *p++ & prefix;

    // A value below the mask is complete in one octet; all mask bits set means that more octets
    // follow.
    if (value != prefix) {
        if (h2c->state.length == 0) {
            return VLN_HTTP_V2_PARSE_ERROR;
        }

        h2c->state.length--;

        *pos = p;
        return (vln_int_t) value;
    }

    // The cap counts the prefix octet too. It bounds the shift below, and with it the size of the
    // value a client can build.
    if (end - start > VLN_HTTP_V2_INT_OCTETS) {
        end = start + VLN_HTTP_V2_INT_OCTETS;
    }

    for (shift = 0; p != end; shift += 7) {
        octet = *p++;

        // Low groups of seven bits come first. With prefix 0x7f, the octets 0x7f 0xc9 0x01 give
        // 127 + 73 + (1 << 7) = 328; the clear top bit of 0x01 ends the integer.
        value += (octet & 0x7f) << shift;

        if (octet < 128) {
            if ((size_t) (p - start) > h2c->state.length) {
                return VLN_HTTP_V2_PARSE_ERROR;
            }

            h2c->state.length -= p - start;

            *pos = p;
            return (vln_int_t) value;
        }
    }

    // No final octet was found. If the octets seen already use up the rest of the header block,
    // more input cannot complete the integer, so this is tested before asking for more.
    if ((size_t) (end - start) >= h2c->state.length) {
        return VLN_HTTP_V2_PARSE_ERROR;
    }

    if (end == start + VLN_HTTP_V2_INT_OCTETS) {
        return VLN_HTTP_V2_PARSE_TOO_LONG;
    }

    return VLN_HTTP_V2_PARSE_AGAIN;
}


// The inverse of vln_http_v2_parse_int. The first octet is ORed, not assigned, so the caller must
// have set it to its flag bits with the prefix bits clear. Returns the position after the last
// octet written.
u_char *
vln_http_v2_write_int(u_char *pos, vln_uint_t prefix, vln_uint_t value)
{
    // A value equal to prefix needs the long form, as a full prefix announces more octets: 127
    // with prefix 0x7f becomes 0x7f 0x00.
    if (value < prefix) {
        *pos++ |= (u_char) value;
        return pos;
    }

    *pos++ |= (u_char) prefix;
    value -= prefix;

    // For 328 with prefix 0x7f, 201 is left here: the loop writes 73 + 128 = 0xc9 and leaves 1 as
    // the last octet.
    while (value >= 128) {
        *pos++ = (u_char) (value % 128 + 128);
        value /= 128;
    }

    *pos++ = (u_char) value;

    return pos;
}


u_char *
vln_http_v2_string_encode(u_char *dst, u_char *src, size_t len, u_char *tmp,
    vln_uint_t lower)
{
    size_t  hlen;

    // Encoded into tmp first, because the length goes in front of the data and takes a varying
    // number of octets itself. A result of 0 selects the plain form below.
    hlen = vln_http_huff_encode(src, len, tmp, lower);

    if (hlen > 0) {
        *dst = 0x80;
        // The top bit set just before marks Huffman data and survives the OR; the plain form
        // clears the whole octet for the same reason.
        dst = vln_http_v2_write_int(dst, 0x7f, hlen);
        return vln_cpymem(dst, tmp, hlen);
    }

    *dst = 0;
    dst = vln_http_v2_write_int(dst, 0x7f, len);

    // The encoder was given the lower flag and handles case itself; the plain form has to do it
    // here.
    if (lower) {
        vln_strlow(dst, src, len);
        return dst + len;
    }

    return vln_cpymem(dst, src, len);
}
