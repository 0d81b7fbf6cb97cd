/*
 * Regular expressions over the PCRE2 8-bit library.
 *
 * While a configuration is read, compiled patterns live in the pool the
 * caller names and are recorded so that the regex module can JIT-compile
 * them once the configuration is complete; matching borrows memory from
 * the heap.  One compile context and one match-data block serve the whole
 * process; both are used from one thread only.
 */
#ifndef VLN_REGEX_H
#define VLN_REGEX_H

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#define VLN_REGEX_NO_MATCHED  PCRE2_ERROR_NOMATCH   /* -1 */

#define VLN_REGEX_CASELESS    0x00000001
#define VLN_REGEX_MULTILINE   0x00000002

typedef pcre2_code  vln_regex_t;

typedef struct {
    vln_str_t      pattern;         /* in */
    vln_pool_t    *pool;            /* in: owner of the code; null: heap */
    vln_uint_t     options;         /* in: VLN_REGEX_* */

    vln_regex_t   *regex;           /* out */
    int            captures;        /* out: capture groups */
    int            named_captures;  /* out: named groups (0 without groups) */
    int            name_size;       /* out: bytes of one name-table entry */
    /* out: entries of name_size bytes, each a big-endian 2-byte group
     * number and the zero-terminated name */
    u_char        *names;

    /* in: data and capacity of the buffer; out: length of the message */
    vln_str_t      err;
} vln_regex_compile_t;

/* One pattern of a list tried in order, and of a cycle's record of the
 * patterns compiled while its configuration was read. */
typedef struct {
    vln_regex_t   *regex;
    u_char        *name;            /* the pattern text */
} vln_regex_entry_t;


/* Called once at start; PCRE2 needs nothing prepared. */
void vln_regex_init(void);

/*
 * Compiles rc->pattern with rc->options.  VLN_OK with rc's outputs set,
 * or VLN_ERROR with the reason written into rc->err (its length set to
 * what was written, bounded by its capacity).
 */
vln_int_t vln_regex_compile(vln_regex_compile_t *rc);

/*
 * Matches s against re from its start.  captures (size ints, a multiple
 * of 3; null with size 0 for none) receives offset pairs.  Returns the
 * number of pairs set (0 when captures had no room for all of them),
 * VLN_REGEX_NO_MATCHED, or another negative PCRE2 code
 * (PCRE2_ERROR_NOMEMORY when no match-data block can be had).
 */
vln_int_t vln_regex_exec(vln_regex_t *re, vln_str_t *s, int *captures,
    vln_uint_t size);

/*
 * Tries every vln_regex_entry_t of a in order: VLN_OK at the first match,
 * VLN_DECLINED when none matches, VLN_ERROR after logging any other
 * failure at alert level on log.
 */
vln_int_t vln_regex_exec_array(vln_array_t *a, vln_str_t *s, vln_log_t *log);

extern vln_module_t  vln_regex_module;

#endif /* VLN_REGEX_H */
