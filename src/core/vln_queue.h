#ifndef VLN_QUEUE_H
#define VLN_QUEUE_H

#endif /* VLN_QUEUE_H */
