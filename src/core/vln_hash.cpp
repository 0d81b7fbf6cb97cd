/*
 * Exact hashes: the key functions, lookup and the build that searches for
 * the smallest table whose buckets fit the bucket size.
 */
#include "vln_core.h"

/* Bytes an entry for name takes in a bucket: the value pointer, then the
 * 16-bit length and the name, padded to the next pointer boundary. */
#define VLN_HASH_ENTRY_SIZE(name)                                             \
    (sizeof(void *) + vln_align((name)->key.len + 2, sizeof(void *)))

/* The largest bucket an entry length field can describe, kept one cache
 * line below 64K. */
#define VLN_HASH_MAX_BUCKET       (65536 - vln_cacheline_size)


vln_uint_t
vln_hash_key(u_char *data, size_t len)
{
    vln_uint_t  i, key;

    key = 0;

    for (i = 0; i < len; i++) {
        key = vln_hash(key, data[i]);
    }

    return key;
}


vln_uint_t
vln_hash_key_lc(u_char *data, size_t len)
{
    vln_uint_t  i, key;

    key = 0;

    for (i = 0; i < len; i++) {
        key = vln_hash(key, vln_tolower(data[i]));
    }

    return key;
}


vln_uint_t
vln_hash_strlow(u_char *dst, u_char *src, size_t len)
{
    vln_uint_t  key;

    key = 0;

    while (len--) {
        *dst = vln_tolower(*src);
        key = vln_hash(key, *dst);
        dst++;
        src++;
    }

    return key;
}


void *
vln_hash_find(vln_hash_t *hash, vln_uint_t key, u_char *name, size_t len)
{
    vln_uint_t         i;
    vln_hash_entry_t  *elt;

    /* a record that was never built reads as empty */
    if (hash->size == 0) {
        return NULL;
    }

    elt = hash->buckets[key % hash->size];

    if (elt == NULL) {
        return NULL;
    }

    while (elt->value) {
        if (len != (size_t) elt->len) {
            goto next;
        }

        for (i = 0; i < len; i++) {
            if (name[i] != elt->name[i]) {
                goto next;
            }
        }

        return elt->value;

    next:

        elt = (vln_hash_entry_t *) vln_align_ptr(&elt->name[0] + elt->len,
                                                 sizeof(void *));
        continue;
    }

    return NULL;
}


/* Checks the parameters and that every name fits a bucket on its own. */
static vln_int_t
vln_hash_check(vln_hash_init_t *hinit, vln_hash_key_t *names,
    vln_uint_t nelts)
{
    vln_uint_t  n;

    if (hinit->max_size == 0) {
        vln_log_error(VLN_LOG_EMERG, hinit->pool->log, 0,
                      "could not build %s, you should "
                      "increase %s_max_size: %i",
                      hinit->name, hinit->name, (vln_int_t) hinit->max_size);
        return VLN_ERROR;
    }

    if (hinit->bucket_size > VLN_HASH_MAX_BUCKET) {
        vln_log_error(VLN_LOG_EMERG, hinit->pool->log, 0,
                      "could not build %s, too large "
                      "%s_bucket_size: %i",
                      hinit->name, hinit->name,
                      (vln_int_t) hinit->bucket_size);
        return VLN_ERROR;
    }

    for (n = 0; n < nelts; n++) {
        if (names[n].key.data == NULL) {
            continue;
        }

        if (hinit->bucket_size < VLN_HASH_ENTRY_SIZE(&names[n]) + sizeof(void *))
        {
            vln_log_error(VLN_LOG_EMERG, hinit->pool->log, 0,
                          "could not build %s, you should "
                          "increase %s_bucket_size: %i",
                          hinit->name, hinit->name,
                          (vln_int_t) hinit->bucket_size);
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/*
 * Fills test[0 .. size-1] with the bytes each bucket needs, starting every
 * counter at base; fails as soon as one passes limit.  The counters are
 * full words: bucket sums of long names pass 64K before the limit check
 * can see them, and a narrow counter would wrap and undersize the buckets.
 */
static vln_int_t
vln_hash_count(size_t *test, vln_uint_t size, size_t base, size_t limit,
    vln_hash_key_t *names, vln_uint_t nelts)
{
    size_t      len;
    vln_uint_t  i, n, key;

    for (i = 0; i < size; i++) {
        test[i] = base;
    }

    for (n = 0; n < nelts; n++) {
        if (names[n].key.data == NULL) {
            continue;
        }

        key = names[n].key_hash % size;
        len = test[key] + VLN_HASH_ENTRY_SIZE(&names[n]);

        if (len > limit) {
            return VLN_ERROR;
        }

        test[key] = len;
    }

    return VLN_OK;
}


/* The number of buckets: the smallest size from the start estimate up to
 * max_size whose buckets all fit bucket_size, else max_size. */
static vln_uint_t
vln_hash_find_size(vln_hash_init_t *hinit, size_t *test,
    vln_hash_key_t *names, vln_uint_t nelts)
{
    size_t      bucket_size, per_bucket;
    vln_uint_t  size, start;

    bucket_size = hinit->bucket_size - sizeof(void *);

    /* the most minimal (16-byte) entries one bucket can hold */
    per_bucket = bucket_size / (2 * sizeof(void *));

    start = per_bucket ? nelts / per_bucket : 0;
    start = start ? start : 1;

    if (hinit->max_size > 10000 && nelts && hinit->max_size / nelts < 100) {
        start = hinit->max_size - 1000;
    }

    for (size = start; size <= hinit->max_size; size++) {
        if (vln_hash_count(test, size, 0, bucket_size, names, nelts)
            == VLN_OK)
        {
            return size;
        }
    }

    vln_log_error(VLN_LOG_WARN, hinit->pool->log, 0,
                  "could not build optimal %s, you should increase "
                  "either %s_max_size: %i or %s_bucket_size: %i; "
                  "ignoring %s_bucket_size",
                  hinit->name, hinit->name, (vln_int_t) hinit->max_size,
                  hinit->name, (vln_int_t) hinit->bucket_size, hinit->name);

    return hinit->max_size;
}


/* Allocates the bucket pointers and one run of cache-line aligned buckets
 * sized by test, pointing each non-empty bucket at its share. */
static vln_hash_entry_t **
vln_hash_alloc_buckets(vln_hash_init_t *hinit, size_t *test, vln_uint_t size)
{
    u_char             *elts;
    size_t              len;
    vln_uint_t          i;
    vln_hash_entry_t  **buckets;

    len = 0;

    for (i = 0; i < size; i++) {
        if (test[i] == sizeof(void *)) {
            continue;
        }

        test[i] = vln_align(test[i], vln_cacheline_size);
        len += test[i];
    }

    if (hinit->hash == NULL) {
        hinit->hash = (vln_hash_t *) vln_pcalloc(hinit->pool,
                                     sizeof(vln_hash_wildcard_t)
                                     + size * sizeof(vln_hash_entry_t *));
        if (hinit->hash == NULL) {
            return NULL;
        }

        buckets = (vln_hash_entry_t **)
                      ((u_char *) hinit->hash + sizeof(vln_hash_wildcard_t));

    } else {
        buckets = (vln_hash_entry_t **) vln_pcalloc(hinit->pool,
                                        size * sizeof(vln_hash_entry_t *));
        if (buckets == NULL) {
            return NULL;
        }
    }

    elts = (u_char *) vln_palloc(hinit->pool, len + vln_cacheline_size);
    if (elts == NULL) {
        return NULL;
    }

    elts = vln_align_ptr(elts, vln_cacheline_size);

    for (i = 0; i < size; i++) {
        if (test[i] == sizeof(void *)) {
            continue;
        }

        buckets[i] = (vln_hash_entry_t *) elts;
        elts += test[i];
    }

    return buckets;
}


/* Writes every name into its bucket in input order, then ends each
 * non-empty bucket with a null value. */
static void
vln_hash_fill(vln_hash_entry_t **buckets, size_t *test, vln_uint_t size,
    vln_hash_key_t *names, vln_uint_t nelts)
{
    vln_uint_t         i, n, key;
    vln_hash_entry_t  *elt;

    for (i = 0; i < size; i++) {
        test[i] = 0;
    }

    for (n = 0; n < nelts; n++) {
        if (names[n].key.data == NULL) {
            continue;
        }

        key = names[n].key_hash % size;
        elt = (vln_hash_entry_t *) ((u_char *) buckets[key] + test[key]);

        elt->value = names[n].value;
        elt->len = (u_short) names[n].key.len;

        vln_strlow(elt->name, names[n].key.data, names[n].key.len);

        test[key] += VLN_HASH_ENTRY_SIZE(&names[n]);
    }

    for (i = 0; i < size; i++) {
        if (buckets[i] == NULL) {
            continue;
        }

        elt = (vln_hash_entry_t *) ((u_char *) buckets[i] + test[i]);
        elt->value = NULL;
    }
}


vln_int_t
vln_hash_init(vln_hash_init_t *hinit, vln_hash_key_t *names, vln_uint_t nelts)
{
    size_t             *test, len;
    vln_uint_t          size;
    vln_hash_entry_t  **buckets;

    if (vln_hash_check(hinit, names, nelts) != VLN_OK) {
        return VLN_ERROR;
    }

    /* a size that cannot be had is refused (and logged) by the heap */
    len = (hinit->max_size > VLN_MAX_SIZE_T_VALUE / sizeof(size_t))
          ? VLN_MAX_SIZE_T_VALUE : hinit->max_size * sizeof(size_t);

    test = (size_t *) vln_alloc(len, hinit->pool->log);
    if (test == NULL) {
        return VLN_ERROR;
    }

    size = vln_hash_find_size(hinit, test, names, nelts);

    /* every bucket also holds the null value that ends it */
    if (vln_hash_count(test, size, sizeof(void *), VLN_HASH_MAX_BUCKET,
                       names, nelts)
        != VLN_OK)
    {
        vln_log_error(VLN_LOG_EMERG, hinit->pool->log, 0,
                      "could not build %s, you should "
                      "increase %s_max_size: %i",
                      hinit->name, hinit->name, (vln_int_t) hinit->max_size);
        vln_free(test);
        return VLN_ERROR;
    }

    buckets = vln_hash_alloc_buckets(hinit, test, size);
    if (buckets == NULL) {
        vln_free(test);
        return VLN_ERROR;
    }

    vln_hash_fill(buckets, test, size, names, nelts);

    vln_free(test);

    hinit->hash->buckets = buckets;
    hinit->hash->size = size;

    return VLN_OK;
}
