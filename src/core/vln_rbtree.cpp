/*
 * Red-black tree insertion, deletion and walking.  The sentinel stands for
 * every leaf, so the fix-ups may read and even write a leaf's parent and
 * colour without testing for null.
 */
#include "vln_core.h"

// Keeps trees balanced when nodes are added or removed, and steps through them in key order.
// Insertion links a red leaf through the tree's callback, then recolours and rotates upward until
// no red node has a red parent. Deletion unlinks a node with at most one real child and, if that
// node was black, passes the child that took its place to the fix-up. Both repair paths share the
// two rotations, which swap subtree tops through one link-replacing helper. A root's parent is
// NULL, so climbing loops compare with the root before they look through a parent.
static void vln_rbtree_left_rotate(vln_rbtree_node_t **root,
    vln_rbtree_node_t *sentinel, vln_rbtree_node_t *node);
static void vln_rbtree_right_rotate(vln_rbtree_node_t **root,
    vln_rbtree_node_t *sentinel, vln_rbtree_node_t *node);
static void vln_rbtree_delete_fixup(vln_rbtree_node_t **root,
    vln_rbtree_node_t *sentinel, vln_rbtree_node_t *temp);


void
vln_rbtree_insert(vln_rbtree_t *tree, vln_rbtree_node_t *node)
{
    vln_rbtree_node_t  **root, *temp, *sentinel;

    root = &tree->root;
    sentinel = tree->sentinel;

    // The placement callback must not be given the sentinel as its root, so the first node is
    // linked here directly.
    if (*root == sentinel) {
        node->parent = NULL;
        node->left = sentinel;
        node->right = sentinel;
        vln_rbt_black(node);
        *root = node;

        return;
    }

    tree->insert(*root, node, sentinel);

    // A red parent cannot be the root, which is black between calls, so the grandparent read below
    // exists.
    while (node != *root && vln_rbt_is_red(node->parent)) {

        if (node->parent == node->parent->parent->left) {
            temp = node->parent->parent->right;

            // With a red uncle, recolouring keeps black heights equal, but the grandparent turns
            // red and may now clash with its own parent, so the check resumes there.
            if (vln_rbt_is_red(temp)) {
                vln_rbt_black(node->parent);
                vln_rbt_black(temp);
                vln_rbt_red(node->parent->parent);
                node = node->parent->parent;

            } else {
                // An inner grandchild is first rotated to the outside; node steps down to its old
                // parent so that node->parent is again the middle of the three.
                if (node == node->parent->right) {
                    node = node->parent;
                    vln_rbtree_left_rotate(root, sentinel, node);
                }

                vln_rbt_black(node->parent);
                vln_rbt_red(node->parent->parent);
                vln_rbtree_right_rotate(root, sentinel, node->parent->parent);
            }

        } else {
            temp = node->parent->parent->left;

            if (vln_rbt_is_red(temp)) {
                vln_rbt_black(node->parent);
                vln_rbt_black(temp);
                vln_rbt_red(node->parent->parent);
                node = node->parent->parent;

            } else {
                if (node == node->parent->left) {
                    node = node->parent;
                    vln_rbtree_right_rotate(root, sentinel, node);
                }

                // Inserting 1, 2, 3 ends here: 3 has red parent 2 and a black sentinel as uncle,
                // so 2 turns black, 1 turns red, and rotating at 1 makes 2 the root. The parent is
                // now black, which ends the loop.
                vln_rbt_black(node->parent);
                vln_rbt_red(node->parent->parent);
                vln_rbtree_left_rotate(root, sentinel, node->parent->parent);
            }
        }
    }

    // Recolouring can leave the root red: adding 4 to the tree 1, 2, 3 blackens 1 and 3 and
    // reddens 2.
    vln_rbt_black(*root);
}


void
vln_rbtree_insert_value(vln_rbtree_node_t *temp, vln_rbtree_node_t *node,
    vln_rbtree_node_t *sentinel)
{
    // Holding the address of the link, not its value, lets one store attach the node on either
    // side.
    vln_rbtree_node_t  **p;

    for ( ;; ) {

        p = (node->key < temp->key) ? &temp->left : &temp->right;

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    // A red leaf adds no black to its path, so a red parent is the only rule left to repair.
    vln_rbt_red(node);
}


void
vln_rbtree_insert_timer_value(vln_rbtree_node_t *temp,
    vln_rbtree_node_t *node, vln_rbtree_node_t *sentinel)
{
    // For example, key 5 against 2^64 - 16 gives a difference of 21, so it goes right as the later
    // time, although 5 is the smaller unsigned number.
    vln_rbtree_node_t  **p;

    for ( ;; ) {

        /*
         * Expiry times wrap around the key range; the signed difference
         * orders them correctly while they lie within half the range.
         */
        p = ((vln_rbtree_key_int_t) (node->key - temp->key) < 0)
            ? &temp->left : &temp->right;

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


/* Points the slot that referred to old (the root or a child link of its
 * parent) at repl. */
static void
vln_rbtree_replace_link(vln_rbtree_node_t **root, vln_rbtree_node_t *old,
    vln_rbtree_node_t *repl)
{
    // Only the downward link changes; callers set repl's parent themselves, and must call this
    // while old->parent is still intact.
    if (old == *root) {
        *root = repl;

    } else if (old == old->parent->left) {
        old->parent->left = repl;

    } else {
        old->parent->right = repl;
    }
}


void
vln_rbtree_delete(vln_rbtree_t *tree, vln_rbtree_node_t *node)
{
    vln_uint_t           red;
    vln_rbtree_node_t  **root, *sentinel, *subst, *temp;

    root = &tree->root;
    sentinel = tree->sentinel;

    if (node->left == sentinel) {
        temp = node->right;
        subst = node;

    } else if (node->right == sentinel) {
        temp = node->left;
        subst = node;

    } else {
        // The successor has no left child, so it can be unlinked easily. It is then moved into
        // node's place as a whole, since records embed their nodes and a key cannot simply be
        // copied across.
        subst = vln_rbtree_min(node->right, sentinel);
        temp = subst->right;
    }

    // This happens only when node is the root with at most one real child; if temp is the
    // sentinel, the tree becomes empty.
    if (subst == *root) {
        *root = temp;
        vln_rbt_black(temp);

        /* the new root must not keep pointing at the removed node */
        temp->parent = NULL;

        node->left = NULL;
        node->right = NULL;
        node->parent = NULL;
        node->key = 0;

        return;
    }

    // Read before subst takes over node's colour below, because the fix-up depends on the colour
    // that left the lower position.
    red = vln_rbt_is_red(subst);

    // This must precede the copying of node's links: when subst is node's own right child, it sets
    // node->right to temp, so subst does not become its own child.
    if (subst == subst->parent->left) {
        subst->parent->left = temp;

    } else {
        subst->parent->right = temp;
    }

    if (subst == node) {
        temp->parent = subst->parent;

    } else {

        // Here node itself is leaving, so temp ends up below subst. The parent is set even on the
        // sentinel, because the fix-up climbs from it.
        if (subst->parent == node) {
            temp->parent = subst;

        } else {
            temp->parent = subst->parent;
        }

        subst->left = node->left;
        subst->right = node->right;
        subst->parent = node->parent;
        vln_rbt_copy_color(subst, node);

        vln_rbtree_replace_link(root, node, subst);

        if (subst->left != sentinel) {
            subst->left->parent = subst;
        }

        if (subst->right != sentinel) {
            subst->right->parent = subst;
        }
    }

    node->left = NULL;
    node->right = NULL;
    node->parent = NULL;
    node->key = 0;

    if (red) {
        return;
    }

    vln_rbtree_delete_fixup(root, sentinel, temp);
}


/* Restores equal black heights after a black node was unlinked above
 * temp; temp may be the sentinel, whose parent the unlinking set. */
static void
vln_rbtree_delete_fixup(vln_rbtree_node_t **root, vln_rbtree_node_t *sentinel,
    vln_rbtree_node_t *temp)
{
    vln_rbtree_node_t  *w;

    // The paths through temp are one black short. A red temp makes this up by turning black after
    // the loop; at the root the shortage is common to all paths and vanishes.
    while (temp != *root && vln_rbt_is_black(temp)) {

        if (temp == temp->parent->left) {
            w = temp->parent->right;

            // Rotating a red sibling up gives temp a black sibling, which the cases below require.
            if (vln_rbt_is_red(w)) {
                vln_rbt_black(w);
                vln_rbt_red(temp->parent);
                vln_rbtree_left_rotate(root, sentinel, temp->parent);
                w = temp->parent->right;
            }

            // Reddening the sibling makes its side equally short, so the shortage moves up to the
            // parent.
            if (vln_rbt_is_black(w->left) && vln_rbt_is_black(w->right)) {
                vln_rbt_red(w);
                temp = temp->parent;

            } else {
                // Only the near nephew is red; this rotation puts a red node on the far side,
                // where the final rotation needs it.
                if (vln_rbt_is_black(w->right)) {
                    vln_rbt_black(w->left);
                    vln_rbt_red(w);
                    vln_rbtree_right_rotate(root, sentinel, w);
                    w = temp->parent->right;
                }

                vln_rbt_copy_color(w, temp->parent);
                vln_rbt_black(temp->parent);
                vln_rbt_black(w->right);
                vln_rbtree_left_rotate(root, sentinel, temp->parent);
                // The rotation has supplied the missing black, so pointing temp at the root ends
                // the loop.
                temp = *root;
            }

        } else {
            w = temp->parent->left;

            if (vln_rbt_is_red(w)) {
                vln_rbt_black(w);
                vln_rbt_red(temp->parent);
                vln_rbtree_right_rotate(root, sentinel, temp->parent);
                w = temp->parent->left;
            }

            if (vln_rbt_is_black(w->left) && vln_rbt_is_black(w->right)) {
                vln_rbt_red(w);
                temp = temp->parent;

            } else {
                if (vln_rbt_is_black(w->left)) {
                    vln_rbt_black(w->right);
                    vln_rbt_red(w);
                    vln_rbtree_left_rotate(root, sentinel, w);
                    w = temp->parent->left;
                }

                vln_rbt_copy_color(w, temp->parent);
                vln_rbt_black(temp->parent);
                vln_rbt_black(w->left);
                vln_rbtree_right_rotate(root, sentinel, temp->parent);
                temp = *root;
            }
        }
    }

    vln_rbt_black(temp);
}


static void
vln_rbtree_left_rotate(vln_rbtree_node_t **root, vln_rbtree_node_t *sentinel,
    vln_rbtree_node_t *node)
{
    vln_rbtree_node_t  *temp;

    // The right child must be a real node. Its left subtree holds keys between the two, so it can
    // move under node without changing the order.
    temp = node->right;
    node->right = temp->left;

    if (temp->left != sentinel) {
        temp->left->parent = node;
    }

    temp->parent = node->parent;
    vln_rbtree_replace_link(root, node, temp);

    temp->left = node;
    node->parent = temp;
}


static void
vln_rbtree_right_rotate(vln_rbtree_node_t **root, vln_rbtree_node_t *sentinel,
    vln_rbtree_node_t *node)
{
    vln_rbtree_node_t  *temp;

    temp = node->left;
    node->left = temp->right;

    // The sentinel's parent must survive: during a deletion temp may be the sentinel, and the
    // fix-up reads temp->parent again after rotating.
    if (temp->right != sentinel) {
        temp->right->parent = node;
    }

    temp->parent = node->parent;
    vln_rbtree_replace_link(root, node, temp);

    temp->right = node;
    node->parent = temp;
}


// To delete while walking, fetch the successor first, since deletion clears the node's links.
vln_rbtree_node_t *
vln_rbtree_next(vln_rbtree_t *tree, vln_rbtree_node_t *node)
{
    vln_rbtree_node_t  *root, *sentinel, *parent;

    sentinel = tree->sentinel;

    if (node->right != sentinel) {
        return vln_rbtree_min(node->right, sentinel);
    }

    root = tree->root;

    for ( ;; ) {
        parent = node->parent;

        if (node == root) {
            return NULL;
        }

        // Coming up from a left child, the parent is the next larger node; from a right child it
        // was already passed, so the climb goes on.
        if (node == parent->left) {
            return parent;
        }

        node = parent;
    }
}
