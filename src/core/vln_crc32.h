#ifndef VLN_CRC32_H
#define VLN_CRC32_H

#endif /* VLN_CRC32_H */
