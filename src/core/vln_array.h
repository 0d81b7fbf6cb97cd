#ifndef VLN_ARRAY_H
#define VLN_ARRAY_H

#endif /* VLN_ARRAY_H */
