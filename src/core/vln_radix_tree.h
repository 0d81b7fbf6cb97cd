/*
 * Binary radix trees over IPv4 and IPv6 prefixes for longest-prefix
 * lookups.  Nodes are carved from page-sized blocks of the tree's pool and
 * reused through a free list; the top levels can be laid out at creation
 * so the first steps of every lookup stay within one page.
 */
#ifndef VLN_RADIX_TREE_H
#define VLN_RADIX_TREE_H

#define VLN_RADIX_NO_VALUE   (vln_uint_t) -1

typedef struct vln_radix_node_s  vln_radix_node_t;

struct vln_radix_node_s {
    vln_radix_node_t  *right;     /* bit 1 */
    vln_radix_node_t  *left;      /* bit 0 */
    vln_radix_node_t  *parent;
    vln_uint_t         value;     /* VLN_RADIX_NO_VALUE when none */
};

typedef struct {
    vln_radix_node_t  *root;
    vln_pool_t        *pool;
    vln_radix_node_t  *free;      /* linked through right */
    u_char            *start;
    size_t             size;
} vln_radix_tree_t;

/*
 * A tree in pool, or null when memory is refused.  preallocate is the
 * number of top levels to lay out at once: 0 none, -1 as many as fill
 * about one page (6 levels of 32-byte nodes in 4096-byte pages).
 */
vln_radix_tree_t *vln_radix_tree_create(vln_pool_t *pool,
    vln_int_t preallocate);

/*
 * Sets value for the prefix key/mask (host order; a mask of 0 sets the
 * default for every key).  VLN_OK, VLN_BUSY when the prefix already has a
 * value, VLN_ERROR when memory is refused.
 */
vln_int_t vln_radix32tree_insert(vln_radix_tree_t *tree, uint32_t key,
    uint32_t mask, vln_uint_t value);

/* Removes the value of the prefix key/mask and the nodes it alone kept;
 * VLN_ERROR when the prefix has no value. */
vln_int_t vln_radix32tree_delete(vln_radix_tree_t *tree, uint32_t key,
    uint32_t mask);

/* The value of the longest prefix matching key, or VLN_RADIX_NO_VALUE. */
vln_uint_t vln_radix32tree_find(vln_radix_tree_t *tree, uint32_t key);

/* The same over 16-byte keys and masks, bit 7 of byte 0 first. */
vln_int_t vln_radix128tree_insert(vln_radix_tree_t *tree, u_char *key,
    u_char *mask, vln_uint_t value);
vln_int_t vln_radix128tree_delete(vln_radix_tree_t *tree, u_char *key,
    u_char *mask);
vln_uint_t vln_radix128tree_find(vln_radix_tree_t *tree, u_char *key);

#endif /* VLN_RADIX_TREE_H */
