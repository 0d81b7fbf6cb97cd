#ifndef VLN_CYCLE_H
#define VLN_CYCLE_H

#endif /* VLN_CYCLE_H */
