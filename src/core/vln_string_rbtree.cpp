/*
 * Red-black trees keyed by strings: the node key holds the string's 32-bit
 * hash, so most steps compare one integer; the length, then the bytes,
 * break ties.  Insert and lookup use the same order.
 */

#include "vln_core.h"


/* The bytes of two strings of the same length; empty ones may have null
 * data, which memcmp must not see. */
static inline int
vln_str_node_cmp(const u_char *a, const u_char *b, size_t len)
{
    return len ? vln_memcmp(a, b, len) : 0;
}


void
vln_str_rbtree_insert_value(vln_rbtree_node_t *temp, vln_rbtree_node_t *node,
    vln_rbtree_node_t *sentinel)
{
    vln_str_node_t      *n, *t;
    vln_rbtree_node_t  **p;

    n = (vln_str_node_t *) node;

    for ( ;; ) {
        t = (vln_str_node_t *) temp;

        if (node->key != temp->key) {
            p = (node->key < temp->key) ? &temp->left : &temp->right;

        } else if (n->str.len != t->str.len) {
            p = (n->str.len < t->str.len) ? &temp->left : &temp->right;

        } else {
            /* equal strings go right, after the ones already there */
            p = (vln_str_node_cmp(n->str.data, t->str.data, n->str.len) < 0)
                ? &temp->left : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    vln_rbt_red(node);
}


vln_str_node_t *
vln_str_rbtree_lookup(vln_rbtree_t *rbtree, vln_str_t *val, uint32_t hash)
{
    int                 rc;
    vln_str_node_t     *n;
    vln_rbtree_node_t  *node, *sentinel;

    node = rbtree->root;
    sentinel = rbtree->sentinel;

    while (node != sentinel) {

        n = (vln_str_node_t *) node;

        if (hash != node->key) {
            node = (hash < node->key) ? node->left : node->right;
            continue;
        }

        if (val->len != n->str.len) {
            node = (val->len < n->str.len) ? node->left : node->right;
            continue;
        }

        rc = vln_str_node_cmp(val->data, n->str.data, val->len);

        if (rc < 0) {
            node = node->left;
            continue;
        }

        if (rc > 0) {
            node = node->right;
            continue;
        }

        return n;
    }

    return NULL;
}
