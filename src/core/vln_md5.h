#ifndef VLN_MD5_H
#define VLN_MD5_H

#endif /* VLN_MD5_H */
