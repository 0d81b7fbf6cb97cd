#ifndef VLN_HASH_H
#define VLN_HASH_H

#endif /* VLN_HASH_H */
