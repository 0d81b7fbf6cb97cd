/*
 * Regular expressions over PCRE2.
 */
#ifndef VLN_REGEX_H
#define VLN_REGEX_H

/* Called once at start, before any pattern is compiled. */
void vln_regex_init(void);

#endif /* VLN_REGEX_H */
