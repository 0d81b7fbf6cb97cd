/*
 * The slab allocator of shared-memory zones.
 *
 * Chunk pages keep the map of their used chunks where it costs least:
 * pages of chunks below the exact size need more than 64 bits and keep
 * the map in their own first chunks; pages of exactly 64 chunks use the
 * whole slab word; pages of fewer, bigger chunks use its upper half and
 * keep the shift in the low bits.  A class list holds only pages that
 * still have a free chunk, so an allocation looks at its first page only.
 */
#include "velno.h"


// Value of slab in the records of a free run other than its first, which holds the run's length.
#define VLN_SLAB_PAGE_FREE   0
// Value of slab in the records of an allocated run after its first one. VLN_SLAB_BUSY has the same
// bits but belongs to chunk maps, so the page type must be known before slab is interpreted.
#define VLN_SLAB_PAGE_BUSY   ((uintptr_t) -1)
// Set together with the length in the first record of an allocated run. A free run's length lacks
// this bit, which is how a second free is recognised.
#define VLN_SLAB_PAGE_START  ((uintptr_t) 1 << 63)

#define VLN_SLAB_SHIFT_MASK  0x0f
// Big-chunk pages have at most 32 chunks, so chunk k uses bit 32 + k and never meets the shift in
// the low four bits.
#define VLN_SLAB_MAP_MASK    ((uintptr_t) 0xffffffff00000000)
#define VLN_SLAB_MAP_SHIFT   32

#define VLN_SLAB_BUSY        ((uintptr_t) -1)
#define VLN_SLAB_WORD_BITS   (8 * sizeof(uintptr_t))


static vln_slab_page_t *vln_slab_alloc_pages(vln_slab_pool_t *pool,
    vln_uint_t pages);
static void vln_slab_free_pages(vln_slab_pool_t *pool, vln_slab_page_t *page,
    vln_uint_t pages);
static uintptr_t vln_slab_alloc_chunk(vln_slab_pool_t *pool, size_t size,
    vln_uint_t shift);
static uintptr_t vln_slab_chunk_from_list(vln_slab_pool_t *pool,
    vln_slab_page_t *page, vln_uint_t shift);
static uintptr_t vln_slab_chunk_small(vln_slab_pool_t *pool,
    vln_slab_page_t *page, vln_uint_t shift);
static uintptr_t vln_slab_chunk_exact(vln_slab_pool_t *pool,
    vln_slab_page_t *page, vln_uint_t shift);
static uintptr_t vln_slab_chunk_big(vln_slab_pool_t *pool,
    vln_slab_page_t *page, vln_uint_t shift);
static uintptr_t vln_slab_chunk_new_page(vln_slab_pool_t *pool,
    vln_uint_t shift);
static const char *vln_slab_free_small(vln_slab_pool_t *pool,
    vln_slab_page_t *page, uintptr_t p);
static const char *vln_slab_free_exact(vln_slab_pool_t *pool,
    vln_slab_page_t *page, uintptr_t p);
static const char *vln_slab_free_big(vln_slab_pool_t *pool,
    vln_slab_page_t *page, uintptr_t p);
static const char *vln_slab_free_run(vln_slab_pool_t *pool,
    vln_slab_page_t *page, uintptr_t p);
static void vln_slab_list_alone(vln_slab_pool_t *pool, vln_uint_t slot,
    vln_slab_page_t *page, vln_uint_t type);
static void vln_slab_list_push(vln_slab_pool_t *pool, vln_uint_t slot,
    vln_slab_page_t *page, vln_uint_t type);
static void vln_slab_list_full(vln_slab_page_t *page, vln_uint_t type);
static void vln_slab_unlink(vln_slab_page_t *page);
static void vln_slab_error(vln_slab_pool_t *pool, vln_uint_t level,
    const char *text);


// The vln_slab_free_* chunk and run helpers return such a text on misuse, before they change
// anything, and null on success; vln_slab_free_locked does the logging.
static const char  vln_slab_wrong_chunk[] =
    "vln_slab_free(): pointer to wrong chunk";
static const char  vln_slab_chunk_free[] =
    "vln_slab_free(): chunk is already free";


/* The only per-process state: derived from the page size at start. */
static vln_uint_t  vln_slab_max_size;
// With 4096-byte pages and 64-bit words this is 64 bytes: a page of such chunks needs exactly one
// word of map.
static vln_uint_t  vln_slab_exact_size;
static vln_uint_t  vln_slab_exact_shift;


/* The allocator has no log of its own: messages go to the cycle's. */
static vln_log_t *
vln_slab_log(void)
{
    return vln_cycle != NULL ? vln_cycle->log : NULL;
}

#define vln_slab_debug(...)                                                   \
    do {                                                                      \
        vln_log_t  *dlog = vln_slab_log();                                    \
        if (dlog != NULL) {                                                   \
            vln_log_debug(VLN_LOG_DEBUG_ALLOC, dlog, 0, __VA_ARGS__);         \
        }                                                                     \
    } while (0)


// The heads lie directly behind the pool header. Head i serves chunks of 1 << (min_shift + i)
// bytes.
static vln_slab_page_t *
vln_slab_slots(vln_slab_pool_t *pool)
{
    return (vln_slab_page_t *) ((u_char *) pool + sizeof(vln_slab_pool_t));
}


// Page records are pointer-aligned, so the low two bits of a link are zero and can carry the type.
// Free runs, linked with plain addresses, therefore read as VLN_SLAB_PAGE.
static vln_uint_t
vln_slab_page_type(vln_slab_page_t *page)
{
    return page->prev & VLN_SLAB_PAGE_MASK;
}


static vln_slab_page_t *
vln_slab_page_prev(vln_slab_page_t *page)
{
    return (vln_slab_page_t *) (page->prev & ~(uintptr_t) VLN_SLAB_PAGE_MASK);
}


// Record i describes data page i, so the index alone gives the address: with 4096-byte pages,
// record 3 stands for start + 12288.
static uintptr_t
vln_slab_page_addr(vln_slab_pool_t *pool, vln_slab_page_t *page)
{
    return ((uintptr_t) (page - pool->pages) << vln_pagesize_shift)
           + (uintptr_t) pool->start;
}


/* Chunks at the start of a small-chunk page that hold its own map. */
static vln_uint_t
vln_slab_map_chunks(vln_uint_t shift)
{
    vln_uint_t  n;

    // Chunks per page divided by the map bits one chunk can hold. For 4096-byte pages, 8-byte
    // chunks give 512 / 64 = 8, and 32-byte chunks give 128 / 256 = 0, which the next line raises
    // to one chunk.
    n = (vln_pagesize >> shift) / (((vln_uint_t) 1 << shift) * 8);

    return n ? n : 1;
}


static vln_uint_t
vln_slab_map_words(vln_uint_t shift)
{
    return (vln_pagesize >> shift) / VLN_SLAB_WORD_BITS;
}


void
vln_slab_sizes_init(void)
{
    vln_uint_t  n;

    vln_slab_max_size = vln_pagesize / 2;
    vln_slab_exact_size = vln_pagesize / VLN_SLAB_WORD_BITS;

    vln_slab_exact_shift = 0;
    // Counts the halvings down to 1, the base-two logarithm of a power of two: 64 takes six steps,
    // so the shift is 6.
    for (n = vln_slab_exact_size; n >>= 1; vln_slab_exact_shift++) {
        /* void */
    }
}


void
vln_slab_init(vln_slab_pool_t *pool)
{
    u_char           *p;
    size_t            size;
    vln_uint_t        i, n, pages, fit;
    vln_slab_page_t  *slots, *page;

    pool->min_size = (size_t) 1 << pool->min_shift;

    slots = vln_slab_slots(pool);
    // One class for each power of two from min_size to half a page. With 4096-byte pages and
    // min_shift 3 that is 12 - 3 = 9 classes, 8 to 2048 bytes.
    n = vln_pagesize_shift - pool->min_shift;

    for (i = 0; i < n; i++) {
        /* only next is used: an empty class points to its own head */
        slots[i].slab = 0;
        slots[i].next = &slots[i];
        slots[i].prev = 0;
    }

    p = (u_char *) &slots[n];

    pool->stats = (vln_slab_stat_t *) p;
    vln_memzero(pool->stats, n * sizeof(vln_slab_stat_t));
    p += n * sizeof(vln_slab_stat_t);

    // A zone too small even for the heads and counters gets size 0 and so no pages; allocations
    // from it then fail instead of running past end.
    size = pool->end > p ? (size_t) (pool->end - p) : 0;
    // Each data page is charged with its record as well, so both arrays are sized in one step.
    pages = size / (vln_pagesize + sizeof(vln_slab_page_t));

    pool->pages = (vln_slab_page_t *) p;
    // A zeroed record already reads as the inside of a free run: slab is VLN_SLAB_PAGE_FREE, next
    // is null and the type is VLN_SLAB_PAGE.
    vln_memzero(pool->pages, pages * sizeof(vln_slab_page_t));

    pool->start = vln_align_ptr(p + pages * sizeof(vln_slab_page_t),
                                vln_pagesize);

    /* the records took room that the alignment of start may have cost a
     * page of, so fewer pages than records can fit */
    fit = pool->end > pool->start
          ? (vln_uint_t) (pool->end - pool->start) >> vln_pagesize_shift : 0;
    if (fit < pages) {
        pages = fit;
    }

    // The free list is circular with this head in it, so an empty list points to itself and
    // linking needs no null tests.
    pool->free.slab = 0;
    pool->free.next = &pool->free;
    pool->free.prev = 0;

    if (pages) {
        page = pool->pages;
        page->slab = pages;
        page->next = &pool->free;
        page->prev = (uintptr_t) &pool->free;
        pool->free.next = page;

        if (pages > 1) {
            // The last record points back to the first. When the page after the run is freed,
            // vln_slab_free_pages finds the head through it without walking the run.
            page[pages - 1].prev = (uintptr_t) page;
        }
    }

    // Set after pages was trimmed, since last bounds both the index check in vln_slab_free_locked
    // and the look at the right-hand neighbour when runs merge.
    pool->last = pool->pages + pages;
    pool->pfree = pages;

    pool->log_nomem = 1;
    pool->log_ctx = &pool->zero;
    pool->zero = '\0';
}


void *
vln_slab_alloc(vln_slab_pool_t *pool, size_t size)
{
    void  *p;

    vln_shmtx_lock(&pool->mutex);
    p = vln_slab_alloc_locked(pool, size);
    vln_shmtx_unlock(&pool->mutex);

    return p;
}


void *
vln_slab_alloc_locked(vln_slab_pool_t *pool, size_t size)
{
    uintptr_t         p;
    vln_uint_t        shift;
    vln_slab_page_t  *page;

    if (size > vln_slab_max_size) {
        vln_slab_debug("slab alloc: %uz", size);

        // Rounds up to whole pages: with 4096-byte pages, 5000 bytes take 1 + 1 = 2 pages and 2049
        // bytes take 0 + 1 = 1.
        page = vln_slab_alloc_pages(pool, (size >> vln_pagesize_shift)
                                    + ((size % vln_pagesize) ? 1 : 0));
        p = page ? vln_slab_page_addr(pool, page) : 0;

    } else {
        shift = pool->min_shift;
        // Finds the smallest class that fits: 100 bytes end at shift 7, a 128-byte chunk. A size
        // of 0 gets the smallest chunk. The size is at most half a page here, so the shift stays
        // within the classes.
        while (((size_t) 1 << shift) < size) {
            shift++;
        }

        p = vln_slab_alloc_chunk(pool, size, shift);
    }

    vln_slab_debug("slab alloc: %p", (void *) p);

    return (void *) p;
}


void *
vln_slab_calloc(vln_slab_pool_t *pool, size_t size)
{
    void  *p;

    vln_shmtx_lock(&pool->mutex);
    p = vln_slab_calloc_locked(pool, size);
    vln_shmtx_unlock(&pool->mutex);

    return p;
}


void *
vln_slab_calloc_locked(vln_slab_pool_t *pool, size_t size)
{
    void  *p;

    p = vln_slab_alloc_locked(pool, size);
    if (p) {
        vln_memzero(p, size);
    }

    return p;
}


static uintptr_t
vln_slab_alloc_chunk(vln_slab_pool_t *pool, size_t size, vln_uint_t shift)
{
    uintptr_t         p;
    vln_uint_t        slot;
    vln_slab_page_t  *slots, *page;

    slot = shift - pool->min_shift;
    // Counts requests that fail later too; used and fails tell the outcomes apart.
    pool->stats[slot].reqs++;

    vln_slab_debug("slab alloc: %uz slot: %ui", size, slot);

    slots = vln_slab_slots(pool);
    page = slots[slot].next;

    p = 0;
    if (page != &slots[slot]) {
        p = vln_slab_chunk_from_list(pool, page, shift);
    }

    // Reached with an empty class list, and also when the first page on it gave no chunk.
    if (p == 0) {
        p = vln_slab_chunk_new_page(pool, shift);
    }

    if (p == 0) {
        pool->stats[slot].fails++;
        return 0;
    }

    pool->stats[slot].used++;

    return p;
}


static uintptr_t
vln_slab_chunk_from_list(vln_slab_pool_t *pool, vln_slab_page_t *page,
    vln_uint_t shift)
{
    uintptr_t  p;

    switch (vln_slab_page_type(page)) {

    case VLN_SLAB_SMALL:
        p = vln_slab_chunk_small(pool, page, shift);
        break;

    case VLN_SLAB_EXACT:
        p = vln_slab_chunk_exact(pool, page, shift);
        break;

    case VLN_SLAB_BIG:
        p = vln_slab_chunk_big(pool, page, shift);
        break;

    default:
        p = 0;
        break;
    }

    if (p == 0) {
        /* a full page should have left the list: the zone is damaged */
        vln_slab_error(pool, VLN_LOG_ALERT, "vln_slab_alloc(): page is busy");
    }

    return p;
}


static uintptr_t
vln_slab_chunk_small(vln_slab_pool_t *pool, vln_slab_page_t *page,
    vln_uint_t shift)
{
    uintptr_t   *bitmap;
    vln_uint_t   i, k, map, bit;

    bitmap = (uintptr_t *) vln_slab_page_addr(pool, page);
    map = vln_slab_map_words(shift);

    // Full words are skipped, so when a word with a clear bit is found at i, the words before it
    // are known to be full.
    for (i = 0; i < map; i++) {

        if (bitmap[i] == VLN_SLAB_BUSY) {
            continue;
        }

        // The lowest clear bit is the first free chunk. The test above guarantees that the
        // inverted word is not zero, for which __builtin_ctzl is undefined.
        bit = (vln_uint_t) __builtin_ctzl(~bitmap[i]);
        bitmap[i] |= (uintptr_t) 1 << bit;

        if (bitmap[i] == VLN_SLAB_BUSY) {
            // Only the words after i need a look, as those before it were full. If they are full
            // too, the page must leave the list now, because allocation trusts the first listed
            // page to have room.
            for (k = i + 1; k < map && bitmap[k] == VLN_SLAB_BUSY; k++) {
                /* void */
            }

            if (k == map) {
                vln_slab_list_full(page, VLN_SLAB_SMALL);
            }
        }

        // Bit numbers run on across the words: i = 1 and bit = 2 with 8-byte chunks is chunk 66,
        // at offset 528 of the page.
        return (uintptr_t) bitmap + ((i * VLN_SLAB_WORD_BITS + bit) << shift);
    }

    return 0;
}


static uintptr_t
vln_slab_chunk_exact(vln_slab_pool_t *pool, vln_slab_page_t *page,
    vln_uint_t shift)
{
    vln_uint_t  bit;

    if (page->slab == VLN_SLAB_BUSY) {
        return 0;
    }

    bit = (vln_uint_t) __builtin_ctzl(~page->slab);
    page->slab |= (uintptr_t) 1 << bit;

    if (page->slab == VLN_SLAB_BUSY) {
        vln_slab_list_full(page, VLN_SLAB_EXACT);
    }

    return vln_slab_page_addr(pool, page) + (bit << shift);
}


static uintptr_t
vln_slab_chunk_big(vln_slab_pool_t *pool, vln_slab_page_t *page,
    vln_uint_t shift)
{
    uintptr_t   mask, clear;
    vln_uint_t  bit;

    // One bit for each chunk the page really has, in the upper half. With 4096-byte pages and
    // shift 10 there are 4 chunks, so the mask covers bits 32 to 35.
    mask = (((uintptr_t) 1 << (vln_pagesize >> shift)) - 1)
           << VLN_SLAB_MAP_SHIFT;

    // The mask drops the shift bits and the map bits beyond the last chunk, which would otherwise
    // look like free chunks.
    clear = ~page->slab & mask;
    if (clear == 0) {
        return 0;
    }

    bit = (vln_uint_t) __builtin_ctzl(clear);
    page->slab |= (uintptr_t) 1 << bit;

    if ((page->slab & mask) == mask) {
        vln_slab_list_full(page, VLN_SLAB_BIG);
    }

    // The map offset is taken off again: bit 34 with shift 10 is chunk 2, at offset 2048.
    return vln_slab_page_addr(pool, page)
           + ((bit - VLN_SLAB_MAP_SHIFT) << shift);
}


static uintptr_t
vln_slab_chunk_new_page(vln_slab_pool_t *pool, vln_uint_t shift)
{
    uintptr_t        *bitmap;
    vln_uint_t        i, n, map, slot;
    vln_slab_page_t  *page;

    page = vln_slab_alloc_pages(pool, 1);
    if (page == NULL) {
        return 0;
    }

    slot = shift - pool->min_shift;
    bitmap = (uintptr_t *) vln_slab_page_addr(pool, page);

    if (shift < vln_slab_exact_shift) {
        n = vln_slab_map_chunks(shift);
        map = vln_slab_map_words(shift);

        /* the map's own chunks and the one handed out are used */
        for (i = 0; i < (n + 1) / VLN_SLAB_WORD_BITS; i++) {
            bitmap[i] = VLN_SLAB_BUSY;
        }

        if (i < map) {
            bitmap[i++] = ((uintptr_t) 1 << ((n + 1) % VLN_SLAB_WORD_BITS)) - 1;
        }

        // A page comes from the free list with whatever its last user left in it, so the remaining
        // map words must be cleared explicitly.
        for ( /* void */ ; i < map; i++) {
            bitmap[i] = 0;
        }

        // The shift is all that slab holds for a small-chunk page; freeing reads it back to find
        // the chunk size and class.
        page->slab = shift;
        vln_slab_list_alone(pool, slot, page, VLN_SLAB_SMALL);
        // Chunks taken by the map are not counted as offered: 512 - 8 = 504 for 8-byte chunks in a
        // 4096-byte page. Freeing the page subtracts the same number.
        pool->stats[slot].total += (vln_pagesize >> shift) - n;

        return (uintptr_t) bitmap + (n << shift);
    }

    if (shift == vln_slab_exact_shift) {
        // Bit 0 marks the first chunk, which is returned below, as used.
        page->slab = 1;
        vln_slab_list_alone(pool, slot, page, VLN_SLAB_EXACT);
        pool->stats[slot].total += VLN_SLAB_WORD_BITS;

        return (uintptr_t) bitmap;
    }

    // Bit 32 marks chunk 0 as used; the shift goes into the low bits of the same word.
    page->slab = ((uintptr_t) 1 << VLN_SLAB_MAP_SHIFT) | shift;
    vln_slab_list_alone(pool, slot, page, VLN_SLAB_BIG);
    pool->stats[slot].total += vln_pagesize >> shift;

    return (uintptr_t) bitmap;
}


void
vln_slab_free(vln_slab_pool_t *pool, void *p)
{
    vln_shmtx_lock(&pool->mutex);
    vln_slab_free_locked(pool, p);
    vln_shmtx_unlock(&pool->mutex);
}


void
vln_slab_free_locked(vln_slab_pool_t *pool, void *p)
{
    u_char           *u;
    vln_uint_t        n;
    const char       *misuse;
    vln_slab_page_t  *page;

    vln_slab_debug("slab free: %p", p);

    u = (u_char *) p;

    /* start + pages * P may lie short of end: a pointer into that slack,
     * or end itself, has no page record */
    n = (u >= pool->start && u < pool->end)
        ? (vln_uint_t) (u - pool->start) >> vln_pagesize_shift
        : (vln_uint_t) -1;

    // The -1 for an address outside the data area fails this test as well, so one check covers
    // both cases before a record is touched.
    if (n >= (vln_uint_t) (pool->last - pool->pages)) {
        vln_slab_error(pool, VLN_LOG_ALERT, "vln_slab_free(): outside of pool");
        return;
    }

    page = &pool->pages[n];

    switch (vln_slab_page_type(page)) {

    case VLN_SLAB_SMALL:
        misuse = vln_slab_free_small(pool, page, (uintptr_t) p);
        break;

    case VLN_SLAB_EXACT:
        misuse = vln_slab_free_exact(pool, page, (uintptr_t) p);
        break;

    case VLN_SLAB_BIG:
        misuse = vln_slab_free_big(pool, page, (uintptr_t) p);
        break;

    // Free pages have this type too, so a repeated free of a page that went back whole also ends
    // up here.
    default: /* VLN_SLAB_PAGE */
        misuse = vln_slab_free_run(pool, page, (uintptr_t) p);
        break;
    }

    if (misuse) {
        vln_slab_error(pool, VLN_LOG_ALERT, misuse);
    }
}


static const char *
vln_slab_free_small(vln_slab_pool_t *pool, vln_slab_page_t *page,
    uintptr_t p)
{
    uintptr_t   *bitmap, m;
    vln_uint_t   i, n, map, shift, chunk, slot;

    shift = page->slab & VLN_SLAB_SHIFT_MASK;

    // Pages are aligned to the page size, so a chunk's address is a multiple of its size; anything
    // else points into the middle of a chunk.
    if (p & (((uintptr_t) 1 << shift) - 1)) {
        return vln_slab_wrong_chunk;
    }

    n = vln_slab_map_chunks(shift);
    chunk = (p & (vln_pagesize - 1)) >> shift;

    /* the map's own chunks are marked used but were never handed out;
     * freeing one would let the map be given away */
    if (chunk < n) {
        return vln_slab_wrong_chunk;
    }

    // The map starts where the page does, so rounding p down to the page size finds it.
    bitmap = (uintptr_t *) (p & ~((uintptr_t) vln_pagesize - 1));
    i = chunk / VLN_SLAB_WORD_BITS;
    m = (uintptr_t) 1 << (chunk % VLN_SLAB_WORD_BITS);

    if ((bitmap[i] & m) == 0) {
        return vln_slab_chunk_free;
    }

    slot = shift - pool->min_shift;

    // A null next means the page was full and off its list. With this chunk back it can serve
    // allocations again.
    if (page->next == NULL) {
        vln_slab_list_push(pool, slot, page, VLN_SLAB_SMALL);
    }

    bitmap[i] &= ~m;
    pool->stats[slot].used--;

    /* is any chunk beyond the map's own still in use? */
    map = vln_slab_map_words(shift);
    // Masks out the bits of the map's own chunks, which stay set as long as the page lives: with n
    // = 8 the low eight bits are ignored in word 0.
    i = n / VLN_SLAB_WORD_BITS;
    m = ((uintptr_t) 1 << (n % VLN_SLAB_WORD_BITS)) - 1;

    if (bitmap[i] & ~m) {
        return NULL;
    }

    for (i++; i < map; i++) {
        if (bitmap[i]) {
            return NULL;
        }
    }

    // This overwrites page->slab, so the shift, n and slot used for the counters were taken from
    // it earlier.
    vln_slab_free_pages(pool, page, 1);
    pool->stats[slot].total -= (vln_pagesize >> shift) - n;

    return NULL;
}


static const char *
vln_slab_free_exact(vln_slab_pool_t *pool, vln_slab_page_t *page,
    uintptr_t p)
{
    uintptr_t   m;
    vln_uint_t  slot;

    if (p & (vln_slab_exact_size - 1)) {
        return vln_slab_wrong_chunk;
    }

    // The offset in the page divided by the chunk size gives the bit: with 4096-byte pages, offset
    // 320 is chunk 5.
    m = (uintptr_t) 1 << ((p & (vln_pagesize - 1)) >> vln_slab_exact_shift);

    if ((page->slab & m) == 0) {
        return vln_slab_chunk_free;
    }

    slot = vln_slab_exact_shift - pool->min_shift;

    // Must be tested before the bit is cleared: a full map is the sign here that the page is off
    // its list.
    if (page->slab == VLN_SLAB_BUSY) {
        vln_slab_list_push(pool, slot, page, VLN_SLAB_EXACT);
    }

    page->slab &= ~m;
    pool->stats[slot].used--;

    if (page->slab == 0) {
        vln_slab_free_pages(pool, page, 1);
        pool->stats[slot].total -= VLN_SLAB_WORD_BITS;
    }

    return NULL;
}


static const char *
vln_slab_free_big(vln_slab_pool_t *pool, vln_slab_page_t *page, uintptr_t p)
{
    uintptr_t   m;
    vln_uint_t  shift, slot;

    shift = page->slab & VLN_SLAB_SHIFT_MASK;

    if (p & (((uintptr_t) 1 << shift) - 1)) {
        return vln_slab_wrong_chunk;
    }

    // With 4096-byte pages and shift 10, offset 2048 is chunk 2, kept in bit 34.
    m = (uintptr_t) 1 << (((p & (vln_pagesize - 1)) >> shift)
                          + VLN_SLAB_MAP_SHIFT);

    if ((page->slab & m) == 0) {
        return vln_slab_chunk_free;
    }

    slot = shift - pool->min_shift;

    if (page->next == NULL) {
        vln_slab_list_push(pool, slot, page, VLN_SLAB_BIG);
    }

    page->slab &= ~m;
    pool->stats[slot].used--;

    // Only the upper half is compared, because the shift in the low bits keeps the word from ever
    // becoming zero.
    if ((page->slab & VLN_SLAB_MAP_MASK) == 0) {
        vln_slab_free_pages(pool, page, 1);
        pool->stats[slot].total -= vln_pagesize >> shift;
    }

    return NULL;
}


static const char *
vln_slab_free_run(vln_slab_pool_t *pool, vln_slab_page_t *page, uintptr_t p)
{
    if (p & (vln_pagesize - 1)) {
        return vln_slab_wrong_chunk;
    }

    // A free run's first record holds a bare length and its other records hold 0, so neither has
    // the start bit.
    if (!(page->slab & VLN_SLAB_PAGE_START)) {
        return "vln_slab_free(): page is already free";
    }

    // The busy marker has the start bit set as well, so it needs its own test. Without it, a
    // pointer to a later page of a run would be freed with a huge length.
    if (page->slab == VLN_SLAB_PAGE_BUSY) {
        return "vln_slab_free(): pointer to wrong page";
    }

    // Without the start bit, slab is the length in pages given at allocation.
    vln_slab_free_pages(pool, page, page->slab & ~VLN_SLAB_PAGE_START);

    return NULL;
}


/* First fit: the first free run long enough gives its head; the rest of
 * it stays a free run in the same place of the list. */
static vln_slab_page_t *
vln_slab_alloc_pages(vln_slab_pool_t *pool, vln_uint_t pages)
{
    vln_uint_t        i;
    vln_slab_page_t  *page, *tail;

    for (page = pool->free.next; page != &pool->free; page = page->next) {

        if (page->slab < pages) {
            continue;
        }

        // The front of the run is handed out and the rest takes over its list links. From a run of
        // 10 pages, a request for 3 leaves a tail of 7 at page + 3.
        if (page->slab > pages) {
            tail = page + pages;

            // The run's last record must now point to the new head. This comes before the tail's
            // own links are set: when one page is left over, the last record is the tail itself
            // and its prev has to end up as the list link.
            page[page->slab - 1].prev = (uintptr_t) tail;

            tail->slab = page->slab - pages;
            tail->next = page->next;
            tail->prev = page->prev;

            vln_slab_page_prev(page)->next = tail;
            page->next->prev = (uintptr_t) tail;

        } else {
            vln_slab_unlink(page);
        }

        page->slab = pages | VLN_SLAB_PAGE_START;
        // A null next together with the type VLN_SLAB_PAGE marks the run as allocated, so that
        // freeing a neighbour does not merge with it.
        page->next = NULL;
        page->prev = VLN_SLAB_PAGE;

        for (i = 1; i < pages; i++) {
            page[i].slab = VLN_SLAB_PAGE_BUSY;
            page[i].next = NULL;
            page[i].prev = VLN_SLAB_PAGE;
        }

        pool->pfree -= pages;

        return page;
    }

    // Also reached when enough pages are free in total but no single run is long enough.
    if (pool->log_nomem) {
        vln_slab_error(pool, VLN_LOG_CRIT,
                       "vln_slab_alloc() failed: no memory");
    }

    return NULL;
}


/* Frees a run and merges it with free runs on either side, so that the
 * free list never holds two neighbouring runs. */
static void
vln_slab_free_pages(vln_slab_pool_t *pool, vln_slab_page_t *page,
    vln_uint_t pages)
{
    vln_slab_page_t  *join;

    pool->pfree += pages;

    // The bare length replaces the start bit or the chunk map, which turns the record into the
    // head of a free run.
    page->slab = pages;

    // Clears the busy markers, so the inner records read as VLN_SLAB_PAGE_FREE with no links.
    if (pages > 1) {
        vln_memzero(&page[1], (pages - 1) * sizeof(vln_slab_page_t));
    }

    // A chunk page with free chunks is still on its class list and leaves it here. Full chunk
    // pages and allocated runs have a null next and are on no list.
    if (page->next) {
        vln_slab_unlink(page);
    }

    join = page + page->slab;

    // The record just after the run is the first of whatever follows. It heads a free run only if
    // its type is VLN_SLAB_PAGE and its next is set: chunk pages fail the type test and allocated
    // runs have a null next.
    if (join < pool->last
        && vln_slab_page_type(join) == VLN_SLAB_PAGE
        && join->next != NULL)
    {
        page->slab += join->slab;
        vln_slab_unlink(join);

        // The absorbed head becomes an inner record, so it can no longer be taken for a run of its
        // own.
        join->slab = VLN_SLAB_PAGE_FREE;
        join->next = NULL;
        join->prev = VLN_SLAB_PAGE;
    }

    // On the left, the run absorbs this one and its head stays the head. If pages 4 and 5 are
    // freed while 2, 3 and 6 are free, the right side gives 3 pages from 4, then the left side
    // gives 5 pages from 2.
    if (page > pool->pages) {
        join = page - 1;

        if (vln_slab_page_type(join) == VLN_SLAB_PAGE) {

            /* the last record of a longer free run points to its first */
            if (join->slab == VLN_SLAB_PAGE_FREE) {
                join = vln_slab_page_prev(join);
            }

            // The last record of an allocated run also has type VLN_SLAB_PAGE, but its null next
            // rules it out.
            if (join != NULL && join->next != NULL) {
                join->slab += page->slab;
                vln_slab_unlink(join);

                page->slab = VLN_SLAB_PAGE_FREE;
                page->next = NULL;
                page->prev = VLN_SLAB_PAGE;

                page = join;
            }
        }
    }

    // Restores the link from the last record to the head after merging. A run of one page is its
    // own last record and needs prev for the list.
    if (page->slab > 1) {
        page[page->slab - 1].prev = (uintptr_t) page;
    }

    page->prev = (uintptr_t) &pool->free;
    // The run goes to the front, so the next page allocation tries it first.
    page->next = pool->free.next;
    page->next->prev = (uintptr_t) page;

    pool->free.next = page;
}


/* A class gets its first page: the list becomes that page alone. */
static void
vln_slab_list_alone(vln_slab_pool_t *pool, vln_uint_t slot,
    vln_slab_page_t *page, vln_uint_t type)
{
    vln_slab_page_t  *head;

    head = &vln_slab_slots(pool)[slot];

    page->next = head;
    page->prev = (uintptr_t) head | type;
    // Whatever the head pointed to before is dropped from the list, so this is only for a class
    // without a usable page.
    head->next = page;
}


/* A full page got a chunk back: it goes first on its class list. */
static void
vln_slab_list_push(vln_slab_pool_t *pool, vln_uint_t slot,
    vln_slab_page_t *page, vln_uint_t type)
{
    vln_slab_page_t  *head;

    head = &vln_slab_slots(pool)[slot];

    page->next = head->next;
    page->prev = (uintptr_t) head | type;
    // The neighbour's prev carries the neighbour's own type; all pages of a class share one, so
    // type is right for both. On an empty list this writes to the head itself.
    page->next->prev = (uintptr_t) page | type;
    head->next = page;
}


/* A page without a free chunk leaves its class list and keeps its type. */
static void
vln_slab_list_full(vln_slab_page_t *page, vln_uint_t type)
{
    vln_slab_unlink(page);

    page->next = NULL;
    // The type has to survive, as vln_slab_free_locked picks the map format by it when a chunk
    // comes back.
    page->prev = type;
}


// Works on the free list and the class lists alike, and needs a page that is on one. The page's
// own links are left as they were, for the caller to reset.
static void
vln_slab_unlink(vln_slab_page_t *page)
{
    vln_slab_page_prev(page)->next = page->next;
    // Copies the type bits along with the address, which is correct because the records of one
    // list share a type.
    page->next->prev = page->prev;
}


static void
vln_slab_error(vln_slab_pool_t *pool, vln_uint_t level, const char *text)
{
    vln_log_t  *log;

    log = vln_slab_log();

    // Without a cycle there is nowhere to write, and the message is dropped.
    if (log != NULL) {
        vln_log_error(level, log, 0, "%s%s", text, pool->log_ctx);
    }
}
