#ifndef VLN_RBTREE_H
#define VLN_RBTREE_H

#endif /* VLN_RBTREE_H */
