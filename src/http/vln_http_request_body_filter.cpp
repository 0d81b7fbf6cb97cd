/*
 * The request-body filters: the decoding filter in front of the chain
 * (a Content-Length body, or the chunked coding undone), and the save
 * filter at its end, which keeps the body in memory or writes it to the
 * client body temporary file.  Records over the read buffer are
 * recycled through the body's free list.
 */
#include "vln_http.h"
#include "vln_http_request_body.h"


/* A chunk this small that is wholly in the input is moved behind the
 * previous chunk's data, so many small chunks do not take a record
 * each. */
#define VLN_HTTP_BODY_COMPACT_CHUNK  128


// Turns raw bytes read from a client into records that cover body data alone, then stores them. A
// decoding filter lays records over the read buffer, closing up small chunks in place, and hands
// the list to the top of the filter chain. The save filter at its end links the same buffers into
// bufs or writes them out. The field rest joins both ends: the decoder takes it from -1 to 0, and
// the save filter reads it to tell an unfinished body from a complete one. Bytes behind the body
// stay in the input and can be moved into header_in.
static vln_int_t vln_http_request_body_length_filter(vln_http_request_t *r,
    vln_chain_t *in);
static vln_int_t vln_http_request_body_chunked_filter(vln_http_request_t *r,
    vln_chain_t *in);


// A function's address is unique in the program, so it serves as a tag without a table of numbers.
// Records must be made and recycled under this same value.
#define vln_http_request_body_tag                                             \
    ((vln_buf_tag_t) &vln_http_read_client_request_body)


vln_int_t
vln_http_request_body_filter(vln_http_request_t *r, vln_chain_t *in)
{
    // For a chunked body content_length_n is the running total of decoded bytes, not an announced
    // length, so the length filter must not start from it.
    if (r->headers_in.chunked) {
        return vln_http_request_body_chunked_filter(r, in);
    }

    return vln_http_request_body_length_filter(r, in);
}


/* A new record from the free list, temporary, tagged as the reader's.
 * Null when memory is refused. */
static vln_chain_t *
vln_http_request_body_record(vln_http_request_t *r)
{
    vln_buf_t    *b;
    vln_chain_t  *tl;

    tl = vln_chain_get_free_buf(r->pool, &r->request_body->free);
    if (tl == NULL) {
        return NULL;
    }

    b = tl->buf;

    // The record may have been used before. A last_buf or an old position left in it would end the
    // body early or expose old bytes.
    vln_memzero(b, sizeof(vln_buf_t));

    b->temporary = 1;
    b->tag = vln_http_request_body_tag;
    b->flush = r->request_body_no_buffering;

    return tl;
}


/* Passes out to the top of the chain and recycles what went on. */
static vln_int_t
vln_http_request_body_pass(vln_http_request_t *r, vln_chain_t *out)
{
    vln_int_t                 rc;
    vln_http_request_body_t  *rb;

    rb = r->request_body;

    rc = vln_http_top_request_body_filter(r, out);

    // Runs whatever rc is, so the records of a failed call are still tracked. Records are consumed
    // once pos has reached last, which is how writing to the file leaves them.
    vln_chain_update_chains(r->pool, &rb->free, &rb->busy, &out,
                            vln_http_request_body_tag);

    return rc;
}


/* An empty record marked last_buf at *ll.  VLN_OK or 500. */
static vln_int_t
vln_http_request_body_last(vln_http_request_t *r, vln_chain_t ***ll)
{
    vln_chain_t  *tl;

    // ll is the address of the caller's tail pointer, so the caller's next append lands behind
    // this record.
    tl = vln_http_request_body_record(r);
    if (tl == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The record has no memory behind it and carries nothing but the end mark, so it must not
    // claim to hold temporary data.
    tl->buf->temporary = 0;
    tl->buf->last_buf = 1;

    **ll = tl;
    *ll = &tl->next;

    return VLN_OK;
}


// Cuts the input down to the announced length. With rest 100 and a buffer of 150 bytes, the record
// covers the first 100, the input's pos moves on by 100, and the other 50 bytes are left for
// vln_http_request_body_save_pipelined.
static vln_int_t
vln_http_request_body_length_filter(vln_http_request_t *r, vln_chain_t *in)
{
    size_t                    size;
    vln_buf_t                *b;
    vln_chain_t              *cl, *tl, *out, **ll;
    vln_http_request_body_t  *rb;

    rb = r->request_body;

    out = NULL;
    ll = &out;

    if (rb->rest == -1) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http request body content length filter");

        rb->rest = r->headers_in.content_length_n;

        // With a length of 0 the loop below stops before it makes a record, so the end mark has to
        // be made here or last_saved would stay unset.
        if (rb->rest == 0
            && vln_http_request_body_last(r, &ll) != VLN_OK)
        {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    for (cl = in; cl; cl = cl->next) {

        if (rb->rest == 0) {
            break;
        }

        tl = vln_http_request_body_record(r);
        if (tl == NULL) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        b = tl->buf;

        // The record shares the input's memory, so the bytes must not be overwritten by a new read
        // before the record is consumed.
        b->start = cl->buf->pos;
        b->pos = cl->buf->pos;
        b->last = cl->buf->last;
        b->end = cl->buf->end;

        size = cl->buf->last - cl->buf->pos;

        // The test is strict so that a buffer ending exactly with the body goes to the other
        // branch and gets last_buf: with size 10 and rest 10, rest becomes 0 there.
        if ((vln_off_t) size < rb->rest) {
            cl->buf->pos = cl->buf->last;
            rb->rest -= size;

        } else {
            // Here rest is at most size, so the cast cannot lose bits. The input's pos now stands
            // on the first byte that is not the body's, and the record is cut to end there.
            cl->buf->pos += (size_t) rb->rest;
            rb->rest = 0;
            b->last = cl->buf->pos;
            b->last_buf = 1;
        }

        *ll = tl;
        ll = &tl->next;
    }

    // The chain is called even when out is empty, which lets the save filter look at rest and the
    // read buffer again.
    return vln_http_request_body_pass(r, out);
}


/*
 * Takes the data of the chunk at the input's pos: moved behind prev (a
 * record made from this same input in this call) when small and whole,
 * else into a new record at *ll.  VLN_OK or 500.
 */
static vln_int_t
vln_http_request_body_chunk_data(vln_http_request_t *r, vln_buf_t *input,
    vln_buf_t **prev, vln_chain_t ***ll)
{
    size_t                    size;
    vln_buf_t                *b;
    vln_chain_t              *tl;
    vln_http_chunked_t       *ch;

    ch = r->request_body->chunked;
    size = input->last - input->pos;

    // Chunk framing lies between prev's data and this chunk, so the move goes towards the front
    // and may overlap itself, hence memmove. For "3 CRLF abc CRLF 2 CRLF de" the first record
    // covers "abc"; "de" is moved 5 bytes back and the record then covers "abcde".
    if (*prev && ch->size <= VLN_HTTP_BODY_COMPACT_CHUNK
        && (vln_off_t) size >= ch->size)
    {
        size = (size_t) ch->size;

        if (size) {
            vln_memmove((*prev)->last, input->pos, size);
            (*prev)->last += size;
            input->pos += size;
            ch->size = 0;
        }

        r->headers_in.content_length_n += size;
        return VLN_OK;
    }

    // Reached for the first chunk taken from a buffer, a chunk above the compaction limit, or one
    // that is not wholly in the input.
    tl = vln_http_request_body_record(r);
    if (tl == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    b = tl->buf;

    b->start = input->pos;
    b->pos = input->pos;
    b->last = input->last;
    b->end = input->end;

    if ((vln_off_t) size > ch->size) {
        size = (size_t) ch->size;
        b->last = input->pos + size;
    }

    // What is left in ch->size carries a split chunk over to the next buffer: of 1000 bytes with
    // 400 in the input, 400 go into the record and 600 stay due.
    input->pos += size;
    ch->size -= size;
    r->headers_in.content_length_n += size;

    **ll = tl;
    *ll = &tl->next;

    *prev = b;

    return VLN_OK;
}


// Runs the parser over each input buffer until it asks for more input or reports the end. VLN_OK
// means that chunk data starts at pos. The parser state lives in rb->chunked, so framing and data
// may be split anywhere between calls.
static vln_int_t
vln_http_request_body_chunked_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_int_t                  rc;
    vln_buf_t                 *prev;
    vln_chain_t               *cl, *out, **ll;
    vln_http_request_body_t   *rb;
    vln_http_core_loc_conf_t  *clcf;
    vln_http_core_srv_conf_t  *cscf;

    rb = r->request_body;

    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    out = NULL;
    ll = &out;

    if (rb->rest == -1) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http request body chunked filter");

        rb->chunked = (vln_http_chunked_t *)
                          vln_pcalloc(r->pool, sizeof(vln_http_chunked_t));
        if (rb->chunked == NULL) {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        r->headers_in.content_length_n = 0;
        // The length of a chunked body is not known in advance. A positive rest marks it as
        // unfinished until the parser reports the end.
        rb->rest = cscf->large_client_header_buffers.size;
    }

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    for (cl = in; cl; cl = cl->next) {

        /* what follows the end of the body is not the body's */
        if (rb->rest == 0) {
            break;
        }

        /* compaction stays within the buffer it began in */
        prev = NULL;

        for ( ;; ) {

            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http body chunked buf "
                          "t:%d f:%d %p, pos %p, size: %z file: %O, size: %O",
                          (int) cl->buf->temporary, (int) cl->buf->in_file,
                          cl->buf->start, cl->buf->pos,
                          (size_t) (cl->buf->last - cl->buf->pos),
                          cl->buf->file_pos,
                          cl->buf->file_last - cl->buf->file_pos);

            rc = vln_http_parse_chunked(r, cl->buf, rb->chunked, 0);

            // The limit is tested before the data is taken, and a limit of 0 turns the test off.
            // With a limit of 1000 and 900 bytes decoded, a chunk of 100 passes and one of 200 is
            // refused. A split chunk is tested again with what remains of it, which gives the same
            // answer.
            if (rc == VLN_OK) {

                /* compared against what is left: no sum can wrap */
                if (clcf->client_max_body_size
                    && rb->chunked->size > clcf->client_max_body_size
                                           - r->headers_in.content_length_n)
                {
                    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                                  "client intended to send too large chunked "
                                  "body: %O+%O bytes",
                                  r->headers_in.content_length_n,
                                  rb->chunked->size);

                    // The client may still be sending. Lingering on close gives it a chance to
                    // read the 413 before the connection goes away.
                    r->lingering_close = 1;

                    return VLN_HTTP_REQUEST_ENTITY_TOO_LARGE;
                }

                if (vln_http_request_body_chunk_data(r, cl->buf, &prev, &ll)
                    != VLN_OK)
                {
                    return VLN_HTTP_INTERNAL_SERVER_ERROR;
                }

                // The same buffer may hold more chunks, so the parser goes on from the new pos.
                continue;
            }

            if (rc == VLN_DONE) {
                // Stops the outer loop as well, and tells the save filter that decoding is over.
                // The end needs a record of its own because earlier data records were made before
                // it was known.
                rb->rest = 0;

                if (vln_http_request_body_last(r, &ll) != VLN_OK) {
                    return VLN_HTTP_INTERNAL_SERVER_ERROR;
                }

                break;
            }

            if (rc == VLN_AGAIN) {
                // Keeps rest above 0 and asks for a fair amount even if the parser needs little: a
                // length of 5 with a buffer size of 8192 gives 8192.
                rb->rest = vln_max(rb->chunked->length,
                                   (vln_off_t) cscf->large_client_header_buffers
                                                   .size);
                break;
            }

            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "client sent invalid chunked body");

            return VLN_HTTP_BAD_REQUEST;
        }
    }

    return vln_http_request_body_pass(r, out);
}


/*
 * Writes body to the temporary file, made on first use (also, for an
 * empty body with client_body_in_file_only, with nothing to write); the
 * records written are consumed and bufs emptied.  VLN_OK or VLN_ERROR.
 */
static vln_int_t
vln_http_write_request_body(vln_http_request_t *r)
{
    ssize_t                    n;
    vln_chain_t               *cl, *ln;
    vln_temp_file_t           *tf;
    vln_http_request_body_t   *rb;
    vln_http_core_loc_conf_t  *clcf;

    rb = r->request_body;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http write client request body, bufs %p", rb->bufs);

    if (rb->temp_file == NULL) {
        tf = (vln_temp_file_t *) vln_pcalloc(r->pool, sizeof(vln_temp_file_t));
        if (tf == NULL) {
            return VLN_ERROR;
        }

        clcf = (vln_http_core_loc_conf_t *)
                   r->loc_conf[vln_http_core_module.ctx_index];

        // Zeroed memory would read as descriptor 0, which is a valid one, so the field has to be
        // marked as not open.
        tf->file.fd = VLN_INVALID_FILE;
        tf->file.log = r->connection->log;
        tf->path = clcf->client_body_temp_path;
        tf->pool = r->pool;
        tf->warn = (char *) "a client request body is buffered to "
                            "a temporary file";
        tf->log_level = r->request_body_file_log_level;
        tf->persistent = r->request_body_in_persistent_file;
        tf->clean = r->request_body_in_clean_file;

        if (r->request_body_file_group_access) {
            tf->access = 0660;
        }

        rb->temp_file = tf;

        // A lone empty record is what a body of length 0 leaves here. It stays in bufs, and the
        // save filter then finds offset 0 and keeps it.
        if (rb->bufs == NULL
            || (rb->bufs->next == NULL && vln_buf_size(rb->bufs->buf) == 0))
        {
            /* nothing to write: the file still exists for the handler */
            return vln_create_temp_file(&tf->file, tf->path, tf->pool,
                                        tf->persistent, tf->clean,
                                        tf->access);
        }
    }

    if (rb->bufs == NULL) {
        return VLN_OK;
    }

    n = vln_write_chain_to_temp_file(rb->temp_file, rb->bufs);

    if (n == VLN_ERROR) {
        return VLN_ERROR;
    }

    // Setting pos to last marks the bytes as consumed, so the records can be recycled. Just the
    // links are freed, since the buffers belong to the decoder's lists, and cl moves on before its
    // link is given back.
    for (cl = rb->bufs; cl; /* void */) {
        cl->buf->pos = cl->buf->last;

        ln = cl;
        cl = cl->next;
        vln_free_chain(r->pool, ln);
    }

    rb->bufs = NULL;

    return VLN_OK;
}


// Appends the new buffers to bufs first and then decides where the body lives. An unbuffered body
// stays in memory, as does a small one that is complete, unless a file is demanded. Otherwise the
// data goes to the file and bufs ends up as one record over it.
vln_int_t
vln_http_request_body_save_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_buf_t                *b;
    vln_chain_t              *cl, *tl, **ll;
    vln_http_request_body_t  *rb;

    rb = r->request_body;

    for (ll = &rb->bufs; *ll; ll = &(*ll)->next) { /* void */ }

    for (cl = in; cl; cl = cl->next) {

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http body new buf "
                      "t:%d f:%d %p, pos %p, size: %z file: %O, size: %O",
                      (int) cl->buf->temporary, (int) cl->buf->in_file,
                      cl->buf->start, cl->buf->pos,
                      (size_t) (cl->buf->last - cl->buf->pos),
                      cl->buf->file_pos,
                      cl->buf->file_last - cl->buf->file_pos);

        if (cl->buf->last_buf) {

            if (rb->last_saved) {
                vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                              "duplicate last buf in save filter");
                *ll = NULL;
                return VLN_HTTP_INTERNAL_SERVER_ERROR;
            }

            rb->last_saved = 1;
        }

        // The incoming links go back to the decoder, which puts them on its own lists, so bufs
        // needs links of its own to the shared buffers.
        tl = vln_alloc_chain_link(r->pool);
        if (tl == NULL) {
            *ll = NULL;
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        tl->buf = cl->buf;
        *ll = tl;
        // The next field of the new link is not set yet. Each way out of the loop therefore ends
        // the list through ll first.
        ll = &tl->next;
    }

    *ll = NULL;

    if (r->request_body_no_buffering) {
        return VLN_OK;
    }

    if (rb->rest > 0) {

        // Data goes to the file when the read buffer has no room left. A buffer of 16 bytes with
        // 10 filled stays in memory, as the next read still fits behind them.
        if (rb->bufs && rb->buf && rb->buf->last == rb->buf->end
            && vln_http_write_request_body(r) != VLN_OK)
        {
            return VLN_HTTP_INTERNAL_SERVER_ERROR;
        }

        return VLN_OK;
    }

    // Decoding may be over while a filter in between still holds the final data, so the body is
    // complete here once the last buffer has arrived.
    if (!rb->last_saved) {
        return VLN_OK;
    }

    // Once part of the body is in the file, the remainder must follow it there, or the body would
    // be split between file and memory.
    if (rb->temp_file == NULL && !r->request_body_in_file_only) {
        return VLN_OK;
    }

    if (rb->bufs && rb->bufs->buf->in_file) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "body already in file");
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (vln_http_write_request_body(r) != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Nothing was written, and a file record of no length would serve no reader.
    if (rb->temp_file->file.offset == 0) {
        return VLN_OK;
    }

    cl = vln_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    b = vln_calloc_buf(r->pool);
    if (b == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // file_pos stays 0 from the zeroed allocation, so after 40000 written bytes the record covers
    // 0 to 40000. The write emptied bufs, so replacing it loses no links.
    b->in_file = 1;
    b->file_last = rb->temp_file->file.offset;
    b->file = &rb->temp_file->file;

    cl->buf = b;
    cl->next = NULL;

    rb->bufs = cl;

    return VLN_OK;
}


/* A large header buffer for the pipelined bytes: a free one of the
 * connection or a new one, on the busy list.  Null when memory is
 * refused. */
static vln_buf_t *
vln_http_request_body_large_buffer(vln_http_request_t *r)
{
    vln_buf_t                 *b;
    vln_chain_t               *cl;
    vln_http_connection_t     *hc;
    vln_http_core_srv_conf_t  *cscf;

    hc = r->http_connection;

    if (hc->free) {
        cl = hc->free;
        hc->free = cl->next;
        b = cl->buf;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http large header free: %p %uz",
                      b->pos, (size_t) (b->end - b->last));

    } else {
        cscf = (vln_http_core_srv_conf_t *)
                   r->srv_conf[vln_http_core_module.ctx_index];

        // The bytes to be stored belong to the next request, so the buffer comes from the
        // connection's pool and outlives this request's.
        b = vln_create_temp_buf(r->connection->pool,
                                cscf->large_client_header_buffers.size);
        if (b == NULL) {
            return NULL;
        }

        cl = vln_alloc_chain_link(r->connection->pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = b;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http large header alloc: %p %uz",
                      b->pos, (size_t) (b->end - b->last));
    }

    cl->next = hc->busy;
    hc->busy = cl;
    hc->nbusy++;

    return b;
}


// Moves what was read past the body to where the next request's header is parsed. It must run
// after the body is fully decoded, when b->pos stands behind its last byte.
vln_int_t
vln_http_request_body_save_pipelined(vln_http_request_t *r, vln_buf_t *b)
{
    size_t      n;
    vln_buf_t  *hb;

    /* reads into header_in itself never go past the body */
    if (b == NULL || b->pos == b->last
        || (b->end == r->header_in->end && b->start >= r->header_in->start))
    {
        // The end and start test recognises a b laid over header_in's own memory, where a copy
        // would be pointless.
        return VLN_OK;
    }

    n = b->last - b->pos;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http body pipelined header: %uz", n);

    hb = r->header_in;

    if (n > (size_t) (hb->end - hb->last)) {
        hb = vln_http_request_body_large_buffer(r);
        if (hb == NULL) {
            return VLN_ERROR;
        }

        r->header_in = hb;

        // A large buffer may be too small as well, so the room is tested again before the copy.
        if (n > (size_t) (hb->end - hb->last)) {
            vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                          "too large pipelined header after reading body");
            return VLN_ERROR;
        }
    }

    hb->last = vln_cpymem(hb->last, b->pos, n);
    // Marks the bytes as taken, so a second call finds nothing to move. They were counted as read
    // for r and are taken off its length.
    b->pos = b->last;

    r->request_length -= n;

    return VLN_OK;
}
