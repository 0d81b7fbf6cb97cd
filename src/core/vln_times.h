#ifndef VLN_TIMES_H
#define VLN_TIMES_H

#endif /* VLN_TIMES_H */
