#ifndef VLN_RADIX_TREE_H
#define VLN_RADIX_TREE_H

#endif /* VLN_RADIX_TREE_H */
