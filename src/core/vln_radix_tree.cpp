/*
 * Radix trees over bit strings: IPv4 prefixes are walked from bit 31,
 * IPv6 prefixes from bit 7 of byte 0.  Both forms share one walker over
 * big-endian bytes and a prefix length.
 */
#include "vln_core.h"

#define VLN_RADIX_BIT(key, i)  ((key)[(i) >> 3] & (0x80 >> ((i) & 7)))

static vln_radix_node_t *vln_radix_alloc(vln_radix_tree_t *tree);
static vln_int_t vln_radix_insert(vln_radix_tree_t *tree, const u_char *key,
    vln_uint_t bits, vln_uint_t value);
static vln_int_t vln_radix_delete(vln_radix_tree_t *tree, const u_char *key,
    vln_uint_t bits);
static vln_uint_t vln_radix_find(vln_radix_tree_t *tree, const u_char *key,
    vln_uint_t bits);


vln_radix_tree_t *
vln_radix_tree_create(vln_pool_t *pool, vln_int_t preallocate)
{
    uint32_t           key, inc;
    vln_int_t          level;
    vln_radix_tree_t  *tree;

    tree = (vln_radix_tree_t *) vln_palloc(pool, sizeof(vln_radix_tree_t));
    if (tree == NULL) {
        return NULL;
    }

    tree->pool = pool;
    tree->free = NULL;
    tree->start = NULL;
    tree->size = 0;

    tree->root = vln_radix_alloc(tree);
    if (tree->root == NULL) {
        return NULL;
    }

    tree->root->right = NULL;
    tree->root->left = NULL;
    tree->root->parent = NULL;
    tree->root->value = VLN_RADIX_NO_VALUE;

    if (preallocate == 0) {
        return tree;
    }

    if (preallocate == -1) {
        /* the levels that together fill about one page of nodes */
        switch (vln_pagesize / sizeof(vln_radix_node_t)) {
        case 128:
            preallocate = 6;
            break;
        case 256:
            preallocate = 7;
            break;
        default:
            preallocate = 8;
        }
    }

    if (preallocate > 32) {
        preallocate = 32;
    }

    /*
     * Level by level, so the nodes of the top levels are carved one after
     * another from the first page blocks.
     */
    for (level = 1; level <= preallocate; level++) {
        inc = (uint32_t) 1 << (32 - level);
        key = 0;

        do {
            if (vln_radix32tree_insert(tree, key, ~(uint32_t) 0 << (32 - level),
                                       VLN_RADIX_NO_VALUE)
                != VLN_OK)
            {
                return NULL;
            }

            key += inc;

        } while (key);
    }

    return tree;
}


/* The number of leading one bits of an IPv4 mask. */
static vln_uint_t
vln_radix32_bits(uint32_t mask)
{
    vln_uint_t  n;

    for (n = 0; n < 32 && (mask & (0x80000000u >> n)); n++) {
        /* void */
    }

    return n;
}


/* The number of leading one bits of a 16-byte mask. */
static vln_uint_t
vln_radix128_bits(const u_char *mask)
{
    vln_uint_t  n;

    for (n = 0; n < 128 && VLN_RADIX_BIT(mask, n); n++) {
        /* void */
    }

    return n;
}


static void
vln_radix32_bytes(u_char *p, uint32_t key)
{
    p[0] = (u_char) (key >> 24);
    p[1] = (u_char) (key >> 16);
    p[2] = (u_char) (key >> 8);
    p[3] = (u_char) key;
}


vln_int_t
vln_radix32tree_insert(vln_radix_tree_t *tree, uint32_t key, uint32_t mask,
    vln_uint_t value)
{
    u_char  k[4];

    vln_radix32_bytes(k, key);

    return vln_radix_insert(tree, k, vln_radix32_bits(mask), value);
}


vln_int_t
vln_radix32tree_delete(vln_radix_tree_t *tree, uint32_t key, uint32_t mask)
{
    u_char  k[4];

    vln_radix32_bytes(k, key);

    return vln_radix_delete(tree, k, vln_radix32_bits(mask));
}


vln_uint_t
vln_radix32tree_find(vln_radix_tree_t *tree, uint32_t key)
{
    u_char  k[4];

    vln_radix32_bytes(k, key);

    return vln_radix_find(tree, k, 32);
}


vln_int_t
vln_radix128tree_insert(vln_radix_tree_t *tree, u_char *key, u_char *mask,
    vln_uint_t value)
{
    return vln_radix_insert(tree, key, vln_radix128_bits(mask), value);
}


vln_int_t
vln_radix128tree_delete(vln_radix_tree_t *tree, u_char *key, u_char *mask)
{
    return vln_radix_delete(tree, key, vln_radix128_bits(mask));
}


vln_uint_t
vln_radix128tree_find(vln_radix_tree_t *tree, u_char *key)
{
    return vln_radix_find(tree, key, 128);
}


static vln_int_t
vln_radix_insert(vln_radix_tree_t *tree, const u_char *key, vln_uint_t bits,
    vln_uint_t value)
{
    vln_uint_t         i;
    vln_radix_node_t  *node, *next;

    node = tree->root;

    for (i = 0; i < bits; i++) {
        next = VLN_RADIX_BIT(key, i) ? node->right : node->left;

        if (next == NULL) {
            break;
        }

        node = next;
    }

    if (i == bits) {
        if (node->value != VLN_RADIX_NO_VALUE) {
            return VLN_BUSY;
        }

        node->value = value;
        return VLN_OK;
    }

    for ( /* void */ ; i < bits; i++) {
        next = vln_radix_alloc(tree);
        if (next == NULL) {
            return VLN_ERROR;
        }

        next->right = NULL;
        next->left = NULL;
        next->parent = node;
        next->value = VLN_RADIX_NO_VALUE;

        if (VLN_RADIX_BIT(key, i)) {
            node->right = next;

        } else {
            node->left = next;
        }

        node = next;
    }

    node->value = value;

    return VLN_OK;
}


static vln_int_t
vln_radix_delete(vln_radix_tree_t *tree, const u_char *key, vln_uint_t bits)
{
    vln_uint_t         i;
    vln_radix_node_t  *node, *parent;

    node = tree->root;

    for (i = 0; node && i < bits; i++) {
        node = VLN_RADIX_BIT(key, i) ? node->right : node->left;
    }

    /*
     * A prefix without a value was never inserted (or only laid out in
     * advance): report it and keep the node, so a preallocated level is
     * not torn out by a mistaken delete.
     */
    if (node == NULL || node->value == VLN_RADIX_NO_VALUE) {
        return VLN_ERROR;
    }

    /* the root stays even when it has no children left */
    if (node->right || node->left || node == tree->root) {
        node->value = VLN_RADIX_NO_VALUE;
        return VLN_OK;
    }

    for ( ;; ) {
        parent = node->parent;

        if (parent->right == node) {
            parent->right = NULL;

        } else {
            parent->left = NULL;
        }

        node->right = tree->free;
        tree->free = node;

        node = parent;

        if (node->right || node->left
            || node->value != VLN_RADIX_NO_VALUE
            || node->parent == NULL)
        {
            break;
        }
    }

    return VLN_OK;
}


static vln_uint_t
vln_radix_find(vln_radix_tree_t *tree, const u_char *key, vln_uint_t bits)
{
    vln_uint_t         i, value;
    vln_radix_node_t  *node;

    value = VLN_RADIX_NO_VALUE;
    node = tree->root;

    for (i = 0; ; i++) {
        if (node->value != VLN_RADIX_NO_VALUE) {
            value = node->value;
        }

        /* a full-length prefix has no children; the key ends here */
        if (i == bits) {
            break;
        }

        node = VLN_RADIX_BIT(key, i) ? node->right : node->left;

        if (node == NULL) {
            break;
        }
    }

    return value;
}


static vln_radix_node_t *
vln_radix_alloc(vln_radix_tree_t *tree)
{
    vln_radix_node_t  *p;

    if (tree->free) {
        p = tree->free;
        tree->free = tree->free->right;
        return p;
    }

    if (tree->size < sizeof(vln_radix_node_t)) {
        tree->start = (u_char *) vln_pmemalign(tree->pool, vln_pagesize,
                                               vln_pagesize);
        if (tree->start == NULL) {
            return NULL;
        }

        tree->size = vln_pagesize;
    }

    p = (vln_radix_node_t *) tree->start;
    tree->start += sizeof(vln_radix_node_t);
    tree->size -= sizeof(vln_radix_node_t);

    return p;
}
