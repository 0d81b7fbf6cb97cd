#ifndef VLN_REGEX_H
#define VLN_REGEX_H

#endif /* VLN_REGEX_H */
