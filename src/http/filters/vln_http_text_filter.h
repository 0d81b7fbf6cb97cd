/*
 * What the filters that rewrite response text (sub, SSI, charset)
 * share: the header edits of a body that changes, and the output step
 * of a filter that passes pieces of its input with buffers of its own.
 */
#ifndef VLN_HTTP_TEXT_FILTER_H
#define VLN_HTTP_TEXT_FILTER_H

#include "vln_http.h"


/* The chains of a filter that emits buffers of its own. */
typedef struct {
    vln_chain_t     *out;
    vln_chain_t    **last_out;
    vln_chain_t     *busy;
    vln_chain_t     *free;
} vln_http_text_out_t;


/* The response's length is no longer known: drops it and its line. */
void vln_http_text_drop_length(vln_http_request_t *r);

/*
 * The body of a main response changes: with keep, Last-Modified stays
 * and the entity tag is weakened; without, both are dropped.
 */
void vln_http_text_drop_validators(vln_http_request_t *r, vln_flag_t keep);

/*
 * A cleared buffer tagged with module, taken from the free list and
 * appended to the output.  Null when memory is refused.
 */
vln_buf_t *vln_http_text_emit(vln_http_request_t *r, vln_http_text_out_t *o,
    vln_module_t *module);

/*
 * Passes the output to next, moves it to busy, and takes back fully
 * sent buffers: their shadows are marked consumed, and those with memory
 * or file data go to free (a sync buffer may still be held further
 * down).  Alert "the same buf was used in <name>" and VLN_ERROR when two
 * neighbouring links share a buffer.  The buffered bit is set while
 * pending holds, else cleared.  next's result.
 */
vln_int_t vln_http_text_output(vln_http_request_t *r, vln_http_text_out_t *o,
    vln_http_output_body_filter_t next, const char *name, vln_uint_t bit,
    vln_uint_t pending);

#endif /* VLN_HTTP_TEXT_FILTER_H */
