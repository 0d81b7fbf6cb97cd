/*
 * Directory listings: the entry record and the body builders of the
 * four formats, each writing into one buffer of the exact worst-case
 * size computed first.
 */
#ifndef VLN_HTTP_AUTOINDEX_H
#define VLN_HTTP_AUTOINDEX_H

#include "vln_http.h"

#define VLN_HTTP_AUTOINDEX_HTML   0
#define VLN_HTTP_AUTOINDEX_JSON   1
#define VLN_HTTP_AUTOINDEX_JSONP  2
#define VLN_HTTP_AUTOINDEX_XML    3

/* The width of the name column of the HTML listing. */
#define VLN_HTTP_AUTOINDEX_NAME_LEN  50

typedef struct {
    vln_str_t          name;          /* NUL-terminated copy */
    size_t             display_len;   /* characters shown in HTML */
    size_t             escape_len;    /* URI escapes (HTML) or JSON escapes */
    size_t             html_escape_len;  /* HTML (or XML) escapes */

    unsigned           dir:1;
    unsigned           file:1;

    vln_time_sec_t     mtime;
    vln_off_t          size;
} vln_http_autoindex_entry_t;

/* What the builders need besides the entries. */
typedef struct {
    vln_str_t          uri;           /* the request URI (HTML title) */
    vln_str_t          callback;      /* JSONP only */
    vln_uint_t         format;
    vln_uint_t         utf8;          /* count display length in characters */
    vln_uint_t         exact_size;
    vln_int_t          gmtoff;        /* minutes added to HTML dates */
} vln_http_autoindex_page_t;

/*
 * Fills an entry's lengths for the page's format from its name, dir and
 * file bits (name, mtime and size already set).
 */
void vln_http_autoindex_measure(vln_http_autoindex_page_t *page,
    vln_http_autoindex_entry_t *entry);

/*
 * The buffer the body of the page needs for the n entries: always enough
 * for what vln_http_autoindex_build writes.  0 when the sum would pass
 * the largest size.
 */
size_t vln_http_autoindex_size(vln_http_autoindex_page_t *page,
    vln_http_autoindex_entry_t *entries, vln_uint_t n);

/* Writes the body into buf (of vln_http_autoindex_size bytes); returns
 * its end. */
u_char *vln_http_autoindex_build(vln_http_autoindex_page_t *page,
    vln_http_autoindex_entry_t *entries, vln_uint_t n, u_char *buf);

/*
 * Escapes a name for the text of an XML element: " & < > as entities,
 * and a byte below 0x20 other than tab, LF and CR, which XML forbids, as
 * U+FFFD.  With a null dst returns the extra bytes needed; otherwise
 * writes and returns the end.
 */
uintptr_t vln_http_autoindex_escape_xml(u_char *dst, u_char *src,
    size_t size);

/* qsort order: directories first, then by the bytes of the name. */
int vln_http_autoindex_compare(const void *one, const void *two);

#endif /* VLN_HTTP_AUTOINDEX_H */
