/*
 * Intrusive red-black trees.  Owners embed vln_rbtree_node_t at the start
 * of their records, supply a black sentinel that stands for every leaf and
 * a placement callback that decides where a new node goes; they search the
 * tree themselves.  Nothing here allocates.
 */
#ifndef VLN_RBTREE_H
#define VLN_RBTREE_H

typedef uint64_t  vln_rbtree_key_t;
typedef int64_t   vln_rbtree_key_int_t;

typedef struct vln_rbtree_node_s  vln_rbtree_node_t;

struct vln_rbtree_node_s {
    vln_rbtree_key_t    key;
    vln_rbtree_node_t  *left;
    vln_rbtree_node_t  *right;
    vln_rbtree_node_t  *parent;
    u_char              color;    /* 1 red, 0 black */
    u_char              data;     /* free for the owner */
};

typedef struct vln_rbtree_s  vln_rbtree_t;

/* Places node as a leaf below root (never the sentinel) and colours it
 * red; the tree then rebalances. */
typedef void (*vln_rbtree_insert_pt)(vln_rbtree_node_t *root,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel);

struct vln_rbtree_s {
    vln_rbtree_node_t     *root;
    vln_rbtree_node_t     *sentinel;
    vln_rbtree_insert_pt   insert;
};

#define vln_rbt_red(node)          ((node)->color = 1)
#define vln_rbt_black(node)        ((node)->color = 0)
#define vln_rbt_is_red(node)       ((node)->color)
#define vln_rbt_is_black(node)     (!vln_rbt_is_red(node))
#define vln_rbt_copy_color(n1, n2) ((n1)->color = (n2)->color)

/* The sentinel is black and never a real node; the tree starts empty. */
inline void
vln_rbtree_init(vln_rbtree_t *tree, vln_rbtree_node_t *sentinel,
    vln_rbtree_insert_pt insert)
{
    vln_rbt_black(sentinel);
    tree->root = sentinel;
    tree->sentinel = sentinel;
    tree->insert = insert;
}

/* The leftmost node of the subtree under node (node not the sentinel). */
inline vln_rbtree_node_t *
vln_rbtree_min(vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel)
{
    while (node->left != sentinel) {
        node = node->left;
    }

    return node;
}

/* Inserts node, whose key the caller has set, and rebalances. */
void vln_rbtree_insert(vln_rbtree_t *tree, vln_rbtree_node_t *node);

/* Unlinks node and rebalances; node's key and links are cleared so a
 * stale use shows at once. */
void vln_rbtree_delete(vln_rbtree_t *tree, vln_rbtree_node_t *node);

/* The in-order successor of node, or null after the largest node. */
vln_rbtree_node_t *vln_rbtree_next(vln_rbtree_t *tree,
    vln_rbtree_node_t *node);

/* Placement by unsigned key: smaller to the left, equal or greater to the
 * right, so equal keys keep their insertion order. */
void vln_rbtree_insert_value(vln_rbtree_node_t *root,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel);

/* Placement by wrapping millisecond key: node goes left when its key minus
 * the other, taken as signed, is negative.  Correct across a wrap while
 * all keys lie within half the key range of each other. */
void vln_rbtree_insert_timer_value(vln_rbtree_node_t *root,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel);

#endif /* VLN_RBTREE_H */
