/*
 * Read-only hashes built once while a configuration is read: exact names,
 * and wildcard names held as nested hashes, one level per label.  The
 * build picks the smallest table whose buckets each fit the configured
 * bucket size, so a lookup touches one bucket of a few cache lines.
 */
#ifndef VLN_HASH_H
#define VLN_HASH_H

/* A bucket entry; name holds len lower-cased bytes and the next entry
 * follows on the next pointer-aligned address. */
typedef struct {
    void             *value;
    u_short           len;
    u_char            name[1];
} vln_hash_entry_t;

typedef struct {
    vln_hash_entry_t  **buckets;   /* null pointer: empty bucket */
    vln_uint_t          size;
} vln_hash_t;

typedef struct {
    vln_hash_t          hash;
    void               *value;     /* for the bare name of this level */
} vln_hash_wildcard_t;

typedef struct {
    vln_str_t           key;
    vln_uint_t          key_hash;
    void               *value;
} vln_hash_key_t;

typedef vln_uint_t (*vln_hash_key_pt)(u_char *data, size_t len);

typedef struct {
    vln_hash_t            hash;
    vln_hash_wildcard_t  *wc_head;
    vln_hash_wildcard_t  *wc_tail;
} vln_hash_combined_t;

typedef struct {
    vln_hash_t       *hash;        /* null: allocate a wildcard level */
    vln_hash_key_pt   key;

    vln_uint_t        max_size;
    vln_uint_t        bucket_size;

    char             *name;        /* "server_names_hash" ... */
    vln_pool_t       *pool;
    vln_pool_t       *temp_pool;
} vln_hash_init_t;

#define VLN_HASH_SMALL            1
#define VLN_HASH_LARGE            2

#define VLN_HASH_LARGE_ASIZE      16384
#define VLN_HASH_LARGE_HSIZE      10007

#define VLN_HASH_WILDCARD_KEY     1
#define VLN_HASH_READONLY_KEY     2

typedef struct {
    vln_uint_t        hsize;

    vln_pool_t       *pool;
    vln_pool_t       *temp_pool;

    vln_array_t       keys;
    vln_array_t      *keys_hash;

    vln_array_t       dns_wc_head;
    vln_array_t      *dns_wc_head_hash;

    vln_array_t       dns_wc_tail;
    vln_array_t      *dns_wc_tail_hash;
} vln_hash_keys_arrays_t;

/* One step of every name hash, over unsigned words, wrapping. */
#define vln_hash(key, c)          ((vln_uint_t) (key) * 31 + (c))

/* The hash of len bytes of data. */
vln_uint_t vln_hash_key(u_char *data, size_t len);

/* The hash of len bytes of data as if A-Z were lower case. */
vln_uint_t vln_hash_key_lc(u_char *data, size_t len);

/* Copies len bytes to dst lowering A-Z and returns the copy's hash; dst
 * may be src. */
vln_uint_t vln_hash_strlow(u_char *dst, u_char *src, size_t len);

/* The value stored for the len bytes of name, whose hash is key, or null.
 * name must already be lower case. */
void *vln_hash_find(vln_hash_t *hash, vln_uint_t key, u_char *name,
    size_t len);

/* The value of the leading wildcard (*.b.c or .b.c) matching name, or
 * null. */
void *vln_hash_find_wc_head(vln_hash_wildcard_t *hwc, u_char *name,
    size_t len);

/* The value of the trailing wildcard (a.b.*) matching name, or null. */
void *vln_hash_find_wc_tail(vln_hash_wildcard_t *hwc, u_char *name,
    size_t len);

/* Exact match first, then the leading, then the trailing wildcards. */
void *vln_hash_find_combined(vln_hash_combined_t *hash, vln_uint_t key,
    u_char *name, size_t len);

/*
 * Builds hinit->hash (or, when it is null, a new wildcard level that
 * hinit->hash then points to) from nelts names; names whose key data is
 * null are skipped.  Values must be non-null.  VLN_OK, or VLN_ERROR after
 * an emerg message naming the max_size or bucket_size to raise.
 */
vln_int_t vln_hash_init(vln_hash_init_t *hinit, vln_hash_key_t *names,
    vln_uint_t nelts);

/*
 * Builds the nested hashes of wildcard names as vln_hash_add_key prepared
 * them (dns_wc_head or dns_wc_tail), sorted so that names sharing leading
 * labels are adjacent.  Values must be 4-byte aligned: their two low bits
 * tag the entries.  With hinit->hash null the top level is allocated and
 * hinit->hash points to its vln_hash_wildcard_t afterwards.
 */
vln_int_t vln_hash_wildcard_init(vln_hash_init_t *hinit,
    vln_hash_key_t *names, vln_uint_t nelts);

/*
 * One wildcard hash of keys (of vln_hash_key_t, as vln_hash_add_key left
 * them in dns_wc_head or dns_wc_tail), sorted first so that shared labels
 * meet, into *wc; nothing for no keys.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_hash_wildcard_build(vln_hash_init_t *hinit, vln_array_t *keys,
    vln_pool_t *temp_pool, vln_hash_wildcard_t **wc);

/* Prepares ha (pool and temp_pool set by the caller) for VLN_HASH_SMALL or
 * VLN_HASH_LARGE key sets; VLN_ERROR when memory is refused. */
vln_int_t vln_hash_keys_array_init(vln_hash_keys_arrays_t *ha,
    vln_uint_t type);

/*
 * Adds key (lower-cased in place unless VLN_HASH_READONLY_KEY; wildcard
 * keys always are) with value.  With VLN_HASH_WILDCARD_KEY the forms
 * "*.b.c", ".b.c" and "a.b.*" go to the wildcard arrays.  VLN_OK,
 * VLN_BUSY for a duplicate, VLN_DECLINED for an unsupported wildcard,
 * VLN_ERROR when memory is refused.
 */
vln_int_t vln_hash_add_key(vln_hash_keys_arrays_t *ha, vln_str_t *key,
    void *value, vln_uint_t flags);

#endif /* VLN_HASH_H */
