/*
 * Special responses: error pages, the error_page rules of a location,
 * the refresh page for old MSIE clients, and the replacement of a
 * response that a filter gives up on.
 */
#ifndef VLN_HTTP_SPECIAL_H
#define VLN_HTTP_SPECIAL_H

#include "vln_http_request.h"

/*
 * Answers r with status error: an error_page rule of the location when
 * one catches it (an internal redirect to its URI, its named location,
 * or a redirect to its URL), else the built-in page of the status (494
 * to 497 as 400), or the refresh page of a redirect for MSIE with
 * msie_refresh.  VLN_OK, VLN_AGAIN or VLN_ERROR, as sending went;
 * VLN_DONE after a redirect, which finalises by itself.
 */
vln_int_t vln_http_special_response_handler(vln_http_request_t *r,
    vln_int_t error);

/*
 * For a filter that cannot go on with the response: cleans the header,
 * resets every module's context (but m's, when m is given), and answers
 * with error as above.  VLN_ERROR when that went (so the chain drops
 * what it holds), else its result.
 */
vln_int_t vln_http_filter_finalize_request(vln_http_request_t *r,
    vln_module_t *m, vln_int_t error);

/* Empties r's outgoing header: the lines, the trailers, every pointer,
 * type, length and date; the length and modification time become -1. */
void vln_http_clean_header(vln_http_request_t *r);

/*
 * The built-in page of a status (null for none) and the tail that
 * follows it by server_tokens; for the tests of the page table.
 */
vln_str_t *vln_http_special_page(vln_uint_t status);
vln_str_t *vln_http_special_tail(vln_uint_t server_tokens);

/* Between the files of special responses: the index of a status in the
 * page table (0: no page), the page at an index (empty: none), and the
 * 402 bytes of padding. */
vln_uint_t vln_http_special_index(vln_uint_t status);
vln_str_t *vln_http_special_page_at(vln_uint_t index);
extern vln_str_t  vln_http_msie_padding;

#endif /* VLN_HTTP_SPECIAL_H */
