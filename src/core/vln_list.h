#ifndef VLN_LIST_H
#define VLN_LIST_H

#endif /* VLN_LIST_H */
