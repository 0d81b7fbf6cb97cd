#ifndef VLN_ATOMIC_H
#define VLN_ATOMIC_H

#endif /* VLN_ATOMIC_H */
