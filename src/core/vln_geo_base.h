/*
 * IPv4 range tables of geo variables and their binary base, shared by
 * the HTTP and stream geo modules.
 *
 * A table has one slot per value of an address's upper 16 bits; a slot
 * holds the sorted, non-overlapping ranges of the lower 16 bits, ended by
 * an entry without value.  While a block is read each slot is an array
 * that grows (vln_geo_ranges_t); afterwards it is a plain run of
 * vln_geo_range_t.
 *
 * The binary base saves a parsed table beside its text file, all numbers
 * little-endian, offsets from the file's start:
 *
 *     0    "GEORNG", 0, 8 (pointer size), 78 56 34 12
 *     12   CRC-32 of every byte from 16 to the end
 *     16   value records: u32 length | 0x10000000, 4 zero bytes, u64
 *          offset of the text (record + 16), the text, zeros up to 8
 *     ..   a record of 16 zero bytes
 *     ..   65536 u64 offsets of the slots' range arrays (0: empty)
 *     ..   range arrays: 16-byte entries (u64 value record offset, u16
 *          start, u16 end, 4 zero bytes), then 8 zero bytes
 */
#ifndef VLN_GEO_BASE_H
#define VLN_GEO_BASE_H

#include "vln_core.h"

#define VLN_GEO_SLOTS           65536
#define VLN_GEO_HEADER_SIZE     16
#define VLN_GEO_TABLE_SIZE      (VLN_GEO_SLOTS * 8)
/* header, the zero record and the table: what a base of nothing takes */
#define VLN_GEO_BASE_MIN_SIZE   (VLN_GEO_HEADER_SIZE + 16 + VLN_GEO_TABLE_SIZE)

typedef struct {
    vln_variable_value_t   *value;    /* null: the end of a slot */
    u_short                 start;
    u_short                 end;
} vln_geo_range_t;

typedef struct {
    vln_geo_range_t       **low;      /* VLN_GEO_SLOTS slots, or null */
    vln_variable_value_t   *default_value;
} vln_geo_high_ranges_t;

/* One distinct value text of a block, found by its CRC-32. */
typedef struct {
    vln_str_node_t          sn;
    vln_variable_value_t   *value;
    size_t                  offset;   /* of its record in a base */
} vln_geo_value_node_t;

/* What reading a block of ranges keeps. */
typedef struct {
    vln_rbtree_t            rbtree;   /* of vln_geo_value_node_t */
    vln_rbtree_node_t       sentinel;

    /* while read, each slot is a vln_array_t * of vln_geo_range_t */
    vln_array_t           **slots;
    vln_geo_high_ranges_t   high;

    vln_pool_t             *pool;     /* the configuration's */
    vln_pool_t             *temp_pool;

    size_t                  data_size;   /* of the base it would write */
} vln_geo_ranges_t;


/* Prepares g (pool and temp_pool set); VLN_OK or VLN_ERROR. */
vln_int_t vln_geo_ranges_init(vln_geo_ranges_t *g);

/*
 * The shared value record of text (constant, valid), made in g->pool
 * on first use with its size in a base added to data_size.  Null when
 * memory is refused.
 */
vln_variable_value_t *vln_geo_value(vln_geo_ranges_t *g, vln_str_t *text);

/*
 * Parses "a.b.c.d-e.f.g.h" (first <= last) into host-order bounds.
 * VLN_OK or VLN_ERROR.
 */
vln_int_t vln_geo_parse_range(vln_str_t *text, uint32_t *first,
    uint32_t *last);

/*
 * Gives [first, last] value in every slot it touches: a range equal to
 * one given before replaces its value (warn "duplicate range"), one that
 * lies inside an earlier range splits it, any other overlap is refused
 * (emerg, "range \"%V\" overlaps ...").  text names the range in
 * messages.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_geo_add_range(vln_conf_t *cf, vln_geo_ranges_t *g,
    vln_str_t *text, uint32_t first, uint32_t last,
    vln_variable_value_t *value);

/* Removes the ranges equal to [first, last] in every slot; warn "no
 * address range \"%V\" to delete" when some slot had none. */
void vln_geo_delete_range(vln_conf_t *cf, vln_geo_ranges_t *g,
    vln_str_t *text, uint32_t first, uint32_t last);

/* Turns the growing slots into plain runs in g->pool, adding their bytes
 * in a base to data_size.  VLN_OK or VLN_ERROR. */
vln_int_t vln_geo_ranges_done(vln_geo_ranges_t *g);

/* The value of host-order addr in ranges, or their default. */
vln_variable_value_t *vln_geo_ranges_find(vln_geo_high_ranges_t *ranges,
    uint32_t addr);

/*
 * The byte image of g's finished table, exactly g->data_size bytes, into
 * buf (zeroed by the caller).
 */
void vln_geo_base_encode(vln_geo_ranges_t *g, u_char *buf);

/*
 * Writes g's finished table as the base name (under a temporary name
 * renamed in), logging at notice that it does.  Failures are logged and
 * leave no base; the table works either way.
 */
void vln_geo_base_write(vln_geo_ranges_t *g, vln_str_t *name, vln_log_t *log);

/*
 * The table held by the size bytes at data, its values and ranges made
 * in pool (texts point into data, which must outlive them).  Every
 * length and offset is checked against size before it is used, and the
 * CRC last.  VLN_OK with *high set, VLN_DECLINED for a bad image (*why
 * says what was wrong), VLN_ERROR when memory is refused.
 */
vln_int_t vln_geo_base_decode(u_char *data, size_t size, vln_pool_t *pool,
    vln_geo_high_ranges_t *high, const char **why);

/* The *why of vln_geo_base_decode for an image whose only fault is its
 * CRC. */
extern const char  vln_geo_base_bad_crc[];

#endif /* VLN_GEO_BASE_H */
