#ifndef VLN_SIPHASH_H
#define VLN_SIPHASH_H

#endif /* VLN_SIPHASH_H */
