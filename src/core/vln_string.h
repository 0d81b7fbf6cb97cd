/*
 * Counted strings and the byte-string utilities.
 */
#ifndef VLN_STRING_H
#define VLN_STRING_H

typedef struct {
    size_t      len;
    u_char     *data;
} vln_str_t;

typedef struct {
    vln_str_t   key;
    vln_str_t   value;
} vln_keyval_t;

/*
 * A variable's value.  len is the low 28 bits of the first 32-bit word so
 * that the flags share it; %v reads it that way.
 */
typedef struct {
    unsigned    len:28;

    unsigned    valid:1;
    unsigned    no_cacheable:1;
    unsigned    not_found:1;
    unsigned    escape:1;

    u_char     *data;
} vln_variable_value_t;

#define vln_string(str)     { sizeof(str) - 1, (u_char *) str }
#define vln_null_string     { 0, NULL }
#define vln_str_set(str, text)                                               \
    (str)->len = sizeof(text) - 1; (str)->data = (u_char *) text
#define vln_str_null(str)   (str)->len = 0; (str)->data = NULL

#define vln_tolower(c)      (u_char) ((c >= 'A' && c <= 'Z') ? (c | 0x20) : c)
#define vln_toupper(c)      (u_char) ((c >= 'a' && c <= 'z') ? (c & ~0x20) : c)

#define vln_strncmp(s1, s2, n)  strncmp((const char *) s1, (const char *) s2, n)
#define vln_strcmp(s1, s2)  strcmp((const char *) s1, (const char *) s2)
#define vln_strstr(s1, s2)  strstr((const char *) s1, (const char *) s2)
#define vln_strlen(s)       strlen((const char *) s)
#define vln_strchr(s1, c)   strchr((const char *) s1, (int) c)

#define vln_memzero(buf, n)       (void) memset(buf, 0, n)
#define vln_memset(buf, c, n)     (void) memset(buf, c, n)
#define vln_memcpy(dst, src, n)   (void) memcpy(dst, src, n)
#define vln_cpymem(dst, src, n)   (((u_char *) memcpy(dst, src, n)) + (n))
#define vln_memmove(dst, src, n)  (void) memmove(dst, src, n)
#define vln_movemem(dst, src, n)  (((u_char *) memmove(dst, src, n)) + (n))
#define vln_memcmp(s1, s2, n)     memcmp((const char *) s1, (const char *) s2, n)

#endif /* VLN_STRING_H */
