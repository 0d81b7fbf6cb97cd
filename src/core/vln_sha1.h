#ifndef VLN_SHA1_H
#define VLN_SHA1_H

#endif /* VLN_SHA1_H */
