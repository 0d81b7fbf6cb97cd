/*
 * Range tables of geo variables: building them line by line, finding an
 * address in them, and saving and loading them as a binary base.  The
 * base is encoded field by field, never by the layout of a record, and
 * every length and offset of a loaded one is checked before it is used:
 * a matching CRC proves nothing about a crafted file.
 */
#include "vln_geo_base.h"


// Builds a table from address ranges to shared values, looks addresses up in it, and converts it
// to and from a file image. vln_geo_ranges_init comes first, then vln_geo_value, vln_geo_add_range
// and vln_geo_delete_range fill and edit the slot arrays, and vln_geo_ranges_done copies them into
// the runs that vln_geo_ranges_find and vln_geo_base_encode read. data_size in vln_geo_ranges_t
// grows along the way and must equal what the encoder writes, because vln_geo_base_write sizes the
// file from it. vln_geo_base_decode goes the other way and needs only the image and a pool.
static u_char  vln_geo_header[12] = {
    'G', 'E', 'O', 'R', 'N', 'G', 0, 8, 0x78, 0x56, 0x34, 0x12
};

// Flag and length share one 32-bit word, the length in the low 28 bits: a text of 5 bytes is
// stored as 0x10000005.
#define VLN_GEO_VALID_BIT   0x10000000
#define VLN_GEO_LEN_MASK    0x0fffffff
/* a slot's array while it is read */
#define VLN_GEO_SLOT_ROOM   64


// Storing byte by byte, low byte first, gives the same image on any host and needs no alignment of
// p: 0x1234 becomes 34 12.
static void
vln_geo_put16(u_char *p, uint32_t v)
{
    p[0] = (u_char) v;
    p[1] = (u_char) (v >> 8);
}


static void
vln_geo_put32(u_char *p, uint32_t v)
{
    vln_geo_put16(p, v & 0xffff);
    vln_geo_put16(p + 2, v >> 16);
}


static void
vln_geo_put64(u_char *p, uint64_t v)
{
    vln_geo_put32(p, (uint32_t) v);
    vln_geo_put32(p + 4, (uint32_t) (v >> 32));
}


static uint32_t
vln_geo_get16(u_char *p)
{
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8);
}


static uint32_t
vln_geo_get32(u_char *p)
{
    return vln_geo_get16(p) | (vln_geo_get16(p + 2) << 16);
}


// Both halves are widened before the shift, since shifting a 32-bit value by 32 is undefined.
static uint64_t
vln_geo_get64(u_char *p)
{
    return (uint64_t) vln_geo_get32(p) | ((uint64_t) vln_geo_get32(p + 4) << 32);
}


// pool and temp_pool must be set beforehand. The slot pointers start out null, and
// vln_geo_add_to_slot makes an array only for a slot that gets a range.
vln_int_t
vln_geo_ranges_init(vln_geo_ranges_t *g)
{
    vln_rbtree_init(&g->rbtree, &g->sentinel, vln_str_rbtree_insert_value);

    g->slots = (vln_array_t **) vln_pcalloc(g->temp_pool,
                                           VLN_GEO_SLOTS * sizeof(void *));
    if (g->slots == NULL) {
        return VLN_ERROR;
    }

    g->high.low = NULL;
    g->high.default_value = NULL;
    // An empty base already takes 16 + 16 + 524288 = 524320 bytes; vln_geo_value and
    // vln_geo_ranges_done add the rest.
    g->data_size = VLN_GEO_BASE_MIN_SIZE;

    return VLN_OK;
}


// Equal texts get the same record, found in a tree keyed by the CRC-32 of the text and then by the
// text itself. Their bytes are thus counted and written once, however many ranges use them.
vln_variable_value_t *
vln_geo_value(vln_geo_ranges_t *g, vln_str_t *text)
{
    uint32_t               hash;
    vln_geo_value_node_t  *gvvn;

    hash = vln_crc32_long(text->data, text->len);

    gvvn = (vln_geo_value_node_t *) vln_str_rbtree_lookup(&g->rbtree, text,
                                                          hash);
    if (gvvn) {
        return gvvn->value;
    }

    gvvn = (vln_geo_value_node_t *) vln_palloc(g->temp_pool,
                                               sizeof(vln_geo_value_node_t));
    if (gvvn == NULL) {
        return NULL;
    }

    // The finished table keeps pointing at the value, so it comes from g->pool; the tree node
    // serves only building and encoding and stays in temp_pool.
    gvvn->value = (vln_variable_value_t *)
                      vln_palloc(g->pool, sizeof(vln_variable_value_t));
    if (gvvn->value == NULL) {
        return NULL;
    }

    gvvn->value->len = (unsigned) text->len;
    gvvn->value->data = text->len ? vln_pstrdup(g->pool, text) : (u_char *) "";
    if (gvvn->value->data == NULL) {
        return NULL;
    }

    gvvn->value->valid = 1;
    gvvn->value->no_cacheable = 0;
    gvvn->value->not_found = 0;
    gvvn->value->escape = 0;

    gvvn->sn.str.len = text->len;
    // The key refers to the value's own text, not to the caller's, so the caller may reuse its
    // buffer afterwards.
    gvvn->sn.str.data = gvvn->value->data;
    gvvn->sn.node.key = hash;
    gvvn->offset = 0;

    vln_rbtree_insert(&g->rbtree, &gvvn->sn.node);

    // Must match the step in vln_geo_encode_values: a text of 2 bytes takes 16 + 2 = 18, rounded
    // up to 24.
    g->data_size += vln_align(16 + text->len, 8);

    return gvvn->value;
}


vln_int_t
vln_geo_parse_range(vln_str_t *text, uint32_t *first, uint32_t *last)
{
    u_char     *dash;
    in_addr_t   a;

    dash = (u_char *) memchr(text->data, '-', text->len);
    if (dash == NULL) {
        return VLN_ERROR;
    }

    if (vln_inet4_addr(text->data, dash - text->data, &a) != VLN_OK) {
        return VLN_ERROR;
    }

    *first = ntohl(a);

    dash++;

    if (vln_inet4_addr(dash, text->data + text->len - dash, &a) != VLN_OK) {
        return VLN_ERROR;
    }

    *last = ntohl(a);

    return *first <= *last ? VLN_OK : VLN_ERROR;
}


/* Room for n more ranges at position i of a, moving those after it. */
static vln_geo_range_t *
vln_geo_insert(vln_array_t *a, vln_uint_t i, vln_uint_t n)
{
    vln_geo_range_t  *range;

    if (vln_array_push_n(a, n) == NULL) {
        return NULL;
    }

    // Read only after the push, which may move the elements when the array grows. Callers likewise
    // go on with the returned pointer, not with one taken earlier.
    range = (vln_geo_range_t *) a->elts;

    // nelts already includes the n new entries, so nelts - n - i is the number of old ones from i
    // to the end.
    vln_memmove(&range[i + n], &range[i],
                (a->nelts - n - i) * sizeof(vln_geo_range_t));

    return &range[i];
}


/* Adds [s, e] value to the slot h. */
static vln_int_t
vln_geo_add_to_slot(vln_conf_t *cf, vln_geo_ranges_t *g, vln_str_t *text,
    vln_uint_t h, vln_uint_t s, vln_uint_t e, vln_variable_value_t *value)
{
    vln_uint_t        i, n;
    vln_array_t      *a;
    vln_geo_range_t  *range, *r, old;

    a = g->slots[h];

    if (a == NULL) {
        a = vln_array_create(g->temp_pool, VLN_GEO_SLOT_ROOM,
                             sizeof(vln_geo_range_t));
        if (a == NULL) {
            return VLN_ERROR;
        }

        g->slots[h] = a;
    }

    range = (vln_geo_range_t *) a->elts;

    // Going from the last range down keeps the slot sorted, and ranges given in ascending order
    // find their place at the first comparison.
    for (i = a->nelts; i; i--) {
        n = i - 1;

        if (e < range[n].start) {
            continue;
        }

        // A copy, because the insertions below may move the array and the old bounds and value are
        // still needed afterwards.
        old = range[n];

        // Past the end of range n and, by the earlier steps, before the start of range i, so the
        // new range fits between them.
        if (s > old.end) {
            r = vln_geo_insert(a, i, 1);
            if (r == NULL) {
                return VLN_ERROR;
            }

            r->start = (u_short) s;
            r->end = (u_short) e;
            r->value = value;
            return VLN_OK;
        }

        // Only the pointer changes. The old value stays in the tree and still gets its record in a
        // base, as data_size has already counted it.
        if (s == old.start && e == old.end) {
            vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                               "duplicate range \"%V\", value: \"%v\", "
                               "old value: \"%v\"", text, value, old.value);
            range[n].value = value;
            return VLN_OK;
        }

        // Strictly inside, so the old range becomes two pieces: [100, 200] with [120, 150] added
        // gives [100, 119], [120, 150] and [151, 200], the outer two with the old value.
        if (s > old.start && e < old.end) {
            r = vln_geo_insert(a, i, 2);
            if (r == NULL) {
                return VLN_ERROR;
            }

            r[-1].end = (u_short) (s - 1);
            r[0].start = (u_short) s;
            r[0].end = (u_short) e;
            r[0].value = value;
            r[1].start = (u_short) (e + 1);
            r[1].end = old.end;
            r[1].value = old.value;
            return VLN_OK;
        }

        // Same start: inserting at n moves the old range to r[1], which keeps its end and value.
        // Adding [100, 150] to [100, 200] leaves it [151, 200].
        if (s == old.start && e < old.end) {
            r = vln_geo_insert(a, n, 1);
            if (r == NULL) {
                return VLN_ERROR;
            }

            r[0].start = (u_short) s;
            r[0].end = (u_short) e;
            r[0].value = value;
            r[1].start = (u_short) (e + 1);
            return VLN_OK;
        }

        // Same end: the old range stays in front and is cut short. Adding [150, 200] to [100, 200]
        // leaves it [100, 149].
        if (s > old.start && e == old.end) {
            r = vln_geo_insert(a, i, 1);
            if (r == NULL) {
                return VLN_ERROR;
            }

            r[-1].end = (u_short) (s - 1);
            r[0].start = (u_short) s;
            r[0].end = (u_short) e;
            r[0].value = value;
            return VLN_OK;
        }

        // What remains crosses an edge of the old range or covers it with room to spare; against
        // [100, 200] both [50, 100] and [50, 250] end here.
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "range \"%V\" overlaps \"%d.%d.%d.%d-%d.%d.%d.%d\"",
                           text, (int) (h >> 8), (int) (h & 0xff),
                           (int) (old.start >> 8), (int) (old.start & 0xff),
                           (int) (h >> 8), (int) (h & 0xff),
                           (int) (old.end >> 8), (int) (old.end & 0xff));
        return VLN_ERROR;
    }

    // Reached when the slot is empty or the new range ends before the first one starts, so it goes
    // to the front.
    r = vln_geo_insert(a, 0, 1);
    if (r == NULL) {
        return VLN_ERROR;
    }

    r->start = (u_short) s;
    r->end = (u_short) e;
    r->value = value;

    return VLN_OK;
}


vln_int_t
vln_geo_add_range(vln_conf_t *cf, vln_geo_ranges_t *g, vln_str_t *text,
    uint32_t first, uint32_t last, vln_variable_value_t *value)
{
    vln_uint_t  h, s, e;

    /* a word-sized counter: the last slot, 0xffff, must end the loop */
    for (h = first >> 16; h <= (vln_uint_t) (last >> 16); h++) {

        s = (h == (first >> 16)) ? (first & 0xffff) : 0;
        e = (h == (last >> 16)) ? (last & 0xffff) : 0xffff;

        if (vln_geo_add_to_slot(cf, g, text, h, s, e, value) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


// Cuts the range into slots as vln_geo_add_range does and removes only pieces with exactly the
// same bounds. Once [0, 99] has been split by [10, 19], deleting [0, 99] finds nothing. The
// warning comes once per call, however many slots had no match.
void
vln_geo_delete_range(vln_conf_t *cf, vln_geo_ranges_t *g, vln_str_t *text,
    uint32_t first, uint32_t last)
{
    vln_uint_t        h, s, e, i, found, warn;
    vln_array_t      *a;
    vln_geo_range_t  *range;

    warn = 0;

    for (h = first >> 16; h <= (vln_uint_t) (last >> 16); h++) {

        s = (h == (first >> 16)) ? (first & 0xffff) : 0;
        e = (h == (last >> 16)) ? (last & 0xffff) : 0xffff;

        a = g->slots[h];
        found = 0;

        if (a) {
            range = (vln_geo_range_t *) a->elts;

            for (i = 0; i < a->nelts; i++) {
                if (range[i].start == s && range[i].end == e) {
                    vln_memmove(&range[i], &range[i + 1],
                                (a->nelts - i - 1) * sizeof(vln_geo_range_t));
                    a->nelts--;
                    found = 1;
                    break;
                }
            }
        }

        warn |= !found;
    }

    if (warn) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "no address range \"%V\" to delete", text);
    }
}


// Copies the slots from temp_pool into g->pool, so that lookups no longer depend on the arrays.
// Call it once, after the last change: a second call would add the same bytes to data_size again.
vln_int_t
vln_geo_ranges_done(vln_geo_ranges_t *g)
{
    vln_uint_t        h, n;
    vln_array_t      *a;
    vln_geo_range_t  *range;

    g->high.low = (vln_geo_range_t **) vln_pcalloc(g->pool,
                                          VLN_GEO_SLOTS * sizeof(void *));
    if (g->high.low == NULL) {
        return VLN_ERROR;
    }

    for (h = 0; h < VLN_GEO_SLOTS; h++) {
        a = g->slots[h];

        // A slot emptied by deletions is treated like one never used: its pointer stays null and
        // it takes no bytes in the range arrays.
        if (a == NULL || a->nelts == 0) {
            continue;
        }

        n = a->nelts;

        range = (vln_geo_range_t *) vln_palloc(g->pool,
                                         (n + 1) * sizeof(vln_geo_range_t));
        if (range == NULL) {
            return VLN_ERROR;
        }

        vln_memcpy(range, a->elts, n * sizeof(vln_geo_range_t));
        // The entry without a value stops the scans in vln_geo_ranges_find and
        // vln_geo_base_encode, which have no count to go by.
        range[n].value = NULL;
        range[n].start = 0;
        range[n].end = 0;

        g->high.low[h] = range;
        // 16 bytes an entry and 8 for the end mark, whatever the size of the record in memory;
        // three ranges add 56.
        g->data_size += n * 16 + 8;
    }

    return VLN_OK;
}


// The upper 16 bits pick the slot, the lower 16 are compared with its ranges one after another.
// Without a table, slot or match the default is returned, which may be null.
vln_variable_value_t *
vln_geo_ranges_find(vln_geo_high_ranges_t *ranges, uint32_t addr)
{
    vln_uint_t        n;
    vln_geo_range_t  *range;

    range = ranges->low ? ranges->low[addr >> 16] : NULL;

    if (range) {
        n = addr & 0xffff;

        for ( ; range->value; range++) {
            if (n >= range->start && n <= range->end) {
                return range->value;
            }
        }
    }

    return ranges->default_value;
}


/* Writes the value records of the subtree at node, the node first. */
static size_t
vln_geo_encode_values(vln_geo_ranges_t *g, vln_rbtree_node_t *node,
    u_char *buf, size_t off)
{
    vln_geo_value_node_t  *gvvn;

    while (node != &g->sentinel) {
        gvvn = (vln_geo_value_node_t *) node;

        // Kept in the node for vln_geo_value_offset, so the values have to be written before the
        // range arrays.
        gvvn->offset = off;

        vln_geo_put32(buf + off, (uint32_t) gvvn->value->len
                                 | VLN_GEO_VALID_BIT);
        // The 4 bytes between the length and this offset are not written and rely on the caller's
        // zeroed buffer.
        vln_geo_put64(buf + off + 8, off + 16);
        vln_memcpy(buf + off + 16, gvvn->value->data, gvvn->value->len);

        off += vln_align(16 + gvvn->value->len, 8);

        // Recursion takes the left subtree and the loop the right one; off is carried through
        // both, so the records follow one another without gaps.
        off = vln_geo_encode_values(g, node->left, buf, off);
        node = node->right;
    }

    return off;
}


/* The offset of value's record, as written by the values pass. */
static size_t
vln_geo_value_offset(vln_geo_ranges_t *g, vln_variable_value_t *value)
{
    vln_str_t              text;
    vln_geo_value_node_t  *gvvn;

    text.len = value->len;
    text.data = value->data;

    gvvn = (vln_geo_value_node_t *)
               vln_str_rbtree_lookup(&g->rbtree, &text,
                                     vln_crc32_long(text.data, text.len));

    // Zero ends a range array when read back, so the ranges must hold values made by vln_geo_value
    // for the same g.
    return gvvn ? gvvn->offset : 0;
}


// Needs the value tree as well as the finished runs, so it must run while temp_pool still exists.
// The default value is not part of the image.
void
vln_geo_base_encode(vln_geo_ranges_t *g, u_char *buf)
{
    size_t            off, table;
    vln_uint_t        h;
    vln_geo_range_t  *range;

    vln_memcpy(buf, vln_geo_header, sizeof(vln_geo_header));

    off = vln_geo_encode_values(g, g->rbtree.root, buf, VLN_GEO_HEADER_SIZE);

    /* the zero record ends the values */
    off += 16;

    table = off;
    off += VLN_GEO_TABLE_SIZE;

    for (h = 0; h < VLN_GEO_SLOTS; h++) {
        range = g->high.low ? g->high.low[h] : NULL;

        if (range == NULL) {
            continue;
        }

        // Slots without ranges are never written; the zero left in the table marks them as empty.
        vln_geo_put64(buf + table + 8 * h, off);

        for ( ; range->value; range++) {
            vln_geo_put64(buf + off, vln_geo_value_offset(g, range->value));
            vln_geo_put16(buf + off + 8, range->start);
            vln_geo_put16(buf + off + 10, range->end);
            off += 16;
        }

        off += 8;
    }

    // Comes last because it covers what was written from byte 16 on. The reader sums up to the end
    // of the file, so off must have reached data_size here.
    vln_geo_put32(buf + 12, vln_crc32_long(buf + VLN_GEO_HEADER_SIZE,
                                           off - VLN_GEO_HEADER_SIZE));
}


// Builds the image in a mapped temporary file whose name contains the process id, then renames it.
// Failures have no return value and show only in the log.
void
vln_geo_base_write(vln_geo_ranges_t *g, vln_str_t *name, vln_log_t *log)
{
    u_char              *tmp, *to;
    vln_str_t            from, target;
    vln_err_t            err;
    vln_file_info_t      fi;
    vln_file_mapping_t   fm;

    to = (u_char *) vln_pnalloc(g->temp_pool, name->len + 1);
    tmp = (u_char *) vln_pnalloc(g->temp_pool, name->len + VLN_INT64_LEN + 8);
    if (to == NULL || tmp == NULL) {
        return;
    }

    *vln_cpymem(to, name->data, name->len) = '\0';
    *vln_sprintf(tmp, "%V.%P.tmp", name, vln_pid) = '\0';

    vln_log_error(VLN_LOG_NOTICE, log, 0,
                  "creating binary geo range base \"%s\"", to);

    fm.name = tmp;
    fm.size = g->data_size;
    fm.log = log;

    if (vln_create_file_mapping(&fm) != VLN_OK) {
        return;
    }

    // The encoder skips padding, empty slots and end marks, so the mapping has to be zero first.
    vln_memzero(fm.addr, fm.size);
    vln_geo_base_encode(g, (u_char *) fm.addr);

    vln_close_file_mapping(&fm);

    /* readers see the old base or the whole new one, never part of it */
    if (vln_rename_file(tmp, to)) {
        return;
    }

    err = vln_errno;

    // The plain rename is refused when the target exists, so that case gets a second try with
    // vln_win32_rename_file; other errors are logged and the temporary file is deleted.
    if (err == win32::ERROR_ALREADY_EXISTS || err == win32::ERROR_FILE_EXISTS) {
        /* only an old base is replaced, never what else has its name */
        if (vln_file_info(to, &fi) && !vln_is_file(&fi)) {
            vln_log_error(VLN_LOG_CRIT, log, 0,
                          "binary geo range base \"%s\" is not a file", to);
            goto failed;
        }

        from.len = vln_strlen(tmp);
        from.data = tmp;
        target.len = name->len;
        target.data = to;

        if (vln_win32_rename_file(&from, &target, log) == 0) {
            return;
        }

    } else {
        vln_log_error(VLN_LOG_CRIT, log, err,
                      vln_rename_file_n " \"%s\" to \"%s\" failed", tmp, to);
    }

failed:

    if (vln_delete_file(tmp) == 0) {
        vln_log_error(VLN_LOG_CRIT, log, vln_errno,
                      vln_delete_file_n " \"%s\" failed", tmp);
    }
}


// Ties an offset in the image to the value decoded there, so that range entries can be turned back
// into pointers.
typedef struct {
    uint64_t                offset;
    vln_variable_value_t   *value;
} vln_geo_record_t;


/* The value whose record starts at off, or null. */
static vln_variable_value_t *
vln_geo_record_at(vln_array_t *records, uint64_t off)
{
    vln_uint_t         lo, hi, mid;
    vln_geo_record_t  *rec;

    // Binary search over [lo, hi). It relies on the offsets ascending, which holds because
    // vln_geo_decode_values adds the records in file order.
    rec = (vln_geo_record_t *) records->elts;
    lo = 0;
    hi = records->nelts;

    while (lo < hi) {
        mid = lo + (hi - lo) / 2;

        if (rec[mid].offset == off) {
            return rec[mid].value;
        }

        if (rec[mid].offset < off) {
            lo = mid + 1;

        } else {
            hi = mid;
        }
    }

    return NULL;
}


/* The value records from 16 on into records; the offset after the zero
 * record, or 0 with *why set. */
static size_t
vln_geo_decode_values(u_char *data, size_t size, vln_array_t *records,
    const char **why)
{
    size_t                 off, len, rec;
    uint32_t               word;
    uint64_t               text;
    vln_geo_record_t      *r;
    vln_variable_value_t  *v;

    off = VLN_GEO_HEADER_SIZE;

    for ( ;; ) {
        // off never exceeds size, as the caller has checked the header and the steps below stay
        // within the image; otherwise the unsigned subtraction would wrap.
        if (size - off < 16) {
            *why = "a value record past the end";
            return 0;
        }

        word = vln_geo_get32(data + off);
        text = vln_geo_get64(data + off + 8);

        if (text == 0) {
            return off + 16;
        }

        if (text != off + 16) {
            *why = "a text offset other than its record's";
            return 0;
        }

        if (!(word & VLN_GEO_VALID_BIT)) {
            *why = "a value record without its valid bit";
            return 0;
        }

        len = word & VLN_GEO_LEN_MASK;
        rec = vln_align(16 + len, 8);

        // The text must fit, and so must its padding: with 18 bytes left, a text of 2 fits but its
        // record of 24 does not.
        if (len > size - off - 16 || rec > size - off) {
            *why = "a value text past the end";
            return 0;
        }

        v = (vln_variable_value_t *) vln_palloc(records->pool,
                                                sizeof(vln_variable_value_t));
        r = (vln_geo_record_t *) vln_array_push(records);
        // A null *why tells the caller that memory was refused and the image itself was not found
        // bad.
        if (v == NULL || r == NULL) {
            *why = NULL;
            return 0;
        }

        v->len = (unsigned) len;
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;
        v->escape = 0;
        // The text is not copied, and nothing adds a terminating zero, so its length has to be
        // used.
        v->data = data + off + 16;

        r->offset = off;
        r->value = v;

        off += rec;
    }
}


/* The range array of one slot at off; null with *why set. */
static vln_geo_range_t *
vln_geo_decode_slot(u_char *data, size_t size, size_t off,
    vln_array_t *records, vln_pool_t *pool, const char **why)
{
    size_t                 p, n, i;
    vln_geo_range_t       *range;
    vln_variable_value_t  *v;

    // A first pass checks and counts the entries, which lets the array be allocated at its exact
    // size.
    for (p = off, n = 0; ; p += 16, n++) {
        // An end mark takes only 8 bytes and may be the last thing in the image, so 16 are asked
        // for only once an entry is known to follow.
        if (size - p < 8) {
            *why = "an unterminated range array";
            return NULL;
        }

        if (vln_geo_get64(data + p) == 0) {
            break;
        }

        if (size - p < 16) {
            *why = "an unterminated range array";
            return NULL;
        }

        if (vln_geo_record_at(records, vln_geo_get64(data + p)) == NULL) {
            *why = "a range value offset that is not a record";
            return NULL;
        }
    }

    range = (vln_geo_range_t *) vln_palloc(pool,
                                           (n + 1) * sizeof(vln_geo_range_t));
    if (range == NULL) {
        *why = NULL;
        return NULL;
    }

    // These offsets were found among the records in the first pass, so no lookup gives null here.
    for (i = 0, p = off; i < n; i++, p += 16) {
        v = vln_geo_record_at(records, vln_geo_get64(data + p));
        range[i].value = v;
        range[i].start = (u_short) vln_geo_get16(data + p + 8);
        range[i].end = (u_short) vln_geo_get16(data + p + 10);
    }

    range[n].value = NULL;
    range[n].start = 0;
    range[n].end = 0;

    return range;
}


const char  vln_geo_base_bad_crc[] = "a CRC that does not match";


// Reads the values first, since the slots refer to them, then the table and its range arrays.
// high->low may be partly filled on failure and counts only after VLN_OK; default_value is left
// for the caller.
vln_int_t
vln_geo_base_decode(u_char *data, size_t size, vln_pool_t *pool,
    vln_geo_high_ranges_t *high, const char **why)
{
    size_t        table, area;
    uint64_t      off;
    vln_uint_t    h;
    vln_array_t  *records;

    *why = NULL;

    if (size < VLN_GEO_HEADER_SIZE
        || vln_memcmp(data, vln_geo_header, sizeof(vln_geo_header)) != 0)
    {
        *why = "a header of another format";
        return VLN_DECLINED;
    }

    records = vln_array_create(pool, 64, sizeof(vln_geo_record_t));
    if (records == NULL) {
        return VLN_ERROR;
    }

    table = vln_geo_decode_values(data, size, records, why);
    // A successful pass returns at least 32, so 0 can stand for failure.
    if (table == 0) {
        return *why ? VLN_DECLINED : VLN_ERROR;
    }

    if (size - table < VLN_GEO_TABLE_SIZE) {
        *why = "a slot table that does not fit";
        return VLN_DECLINED;
    }

    area = table + VLN_GEO_TABLE_SIZE;

    high->low = (vln_geo_range_t **) vln_pcalloc(pool,
                                        VLN_GEO_SLOTS * sizeof(void *));
    if (high->low == NULL) {
        return VLN_ERROR;
    }

    for (h = 0; h < VLN_GEO_SLOTS; h++) {
        off = vln_geo_get64(data + table + 8 * h);

        if (off == 0) {
            continue;
        }

        // Range arrays start right after the table. The upper bound also makes the later cast to
        // size_t lossless.
        if (off < area || off >= size) {
            *why = "a slot offset outside the range arrays";
            return VLN_DECLINED;
        }

        // Arrays take 16 bytes an entry plus 8, so their starts lie on multiples of 8 but not
        // always of 16: after one with a single entry the next begins 24 bytes on.
        if ((off - area) % 8) {
            *why = "an unaligned slot offset";
            return VLN_DECLINED;
        }

        high->low[h] = vln_geo_decode_slot(data, size, (size_t) off, records,
                                           pool, why);
        if (high->low[h] == NULL) {
            return *why ? VLN_DECLINED : VLN_ERROR;
        }
    }

    // Checked after the structure, so this reason is given only for an image that passed the other
    // checks.
    if (vln_crc32_long(data + VLN_GEO_HEADER_SIZE, size - VLN_GEO_HEADER_SIZE)
        != vln_geo_get32(data + 12))
    {
        *why = vln_geo_base_bad_crc;
        return VLN_DECLINED;
    }

    return VLN_OK;
}
