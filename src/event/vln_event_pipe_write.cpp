/*
 * The event pipe's write side: body buffers to the client within
 * busy_size, buffered body to the temporary file, the default input
 * filter, and the return of raw buffers once their body is gone.
 */
#include "vln_core.h"
#include "vln_event_pipe.h"


// Passes body from p->in and p->out to the client and gives emptied raw buffers back for reading.
// The input filter describes a raw buffer's data by a body buffer, its shadow, at the tail of
// p->in. From there it goes either straight to output_filter or to the temporary file, where a
// file buffer in p->out then stands for it. Bytes in p->out are older than those in p->in and are
// sent first. Sent buffers pass through p->busy to p->free, and the one marked last_shadow brings
// its raw buffer back to p->free_raw_bufs.
vln_int_t vln_event_pipe_write_to_downstream(vln_event_pipe_t *p);

static vln_int_t vln_event_pipe_flush_all(vln_event_pipe_t *p);
static size_t vln_event_pipe_busy_size(vln_event_pipe_t *p);
static vln_chain_t *vln_event_pipe_collect(vln_event_pipe_t *p, size_t bsize,
    vln_uint_t *flush);
static vln_int_t vln_event_pipe_free_sent(vln_event_pipe_t *p);
static vln_chain_t *vln_event_pipe_take_for_file(vln_event_pipe_t *p,
    vln_chain_t *out);
static vln_int_t vln_event_pipe_add_file_buf(vln_event_pipe_t *p, ssize_t n,
    vln_off_t offset);


// Loops until the client can take no more, nothing is left to send or the pipe ends. Each pass
// tests downstream_error first and the end of the upstream second, so once either is set only
// drain or flush_all runs.
vln_int_t
vln_event_pipe_write_to_downstream(vln_event_pipe_t *p)
{
    size_t             bsize;
    vln_int_t          rc;
    vln_uint_t         flush, flushed;
    vln_chain_t       *out;
    vln_connection_t  *downstream;

    downstream = p->downstream;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0,
                  "pipe write downstream: %d", (int) downstream->write->ready);

    flushed = 0;

    for ( ;; ) {
        if (p->downstream_error) {
            return vln_event_pipe_drain(p);
        }

        if (p->upstream_eof || p->upstream_error || p->upstream_done) {
            return vln_event_pipe_flush_all(p);
        }

        // The connection is written to only while its data is this pipe's output_ctx. Otherwise,
        // or when the write event is not ready or is delayed, the body stays in p->in and p->out
        // for a later call.
        if (downstream->data != p->output_ctx
            || !downstream->write->ready
            || downstream->write->delayed)
        {
            break;
        }

        bsize = vln_event_pipe_busy_size(p);

        vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0, "pipe write busy: %uz",
                      bsize);

        if (bsize >= (size_t) p->busy_size) {
            // The client's share is used up, so the filter is called without a new chain, only to
            // push on what it already holds.
            flush = 1;
            out = NULL;

        } else {
            out = vln_event_pipe_collect(p, bsize, &flush);
        }

        vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0,
                      "pipe write: out:%p, f:%ui", out, flush);

        if (out == NULL) {
            if (!flush) {
                break;
            }

            /* the client holds everything it may hold: nothing to do
             * until it has sent some of it */
            if (flushed++ > 10) {
                // The counter is not reset within a call: old values 0 to 10 pass, so eleven empty
                // flushes reach the filter and the twelfth ends the loop here instead of spinning.
                return VLN_BUSY;
            }
        }

        rc = p->output_filter(p->output_ctx, out);

        // Only this local variable holds the chain, so it is handed to busy and free before rc is
        // tested; otherwise drain could not find its buffers after an error.
        vln_chain_update_chains(p->pool, &p->free, &p->busy, &out, p->tag);

        if (rc == VLN_ERROR) {
            p->downstream_error = 1;
            return vln_event_pipe_drain(p);
        }

        if (vln_event_pipe_free_sent(p) != VLN_OK) {
            return VLN_ABORT;
        }
    }

    return VLN_OK;
}


/* The upstream is done: everything left goes to the client at once. */

static vln_int_t
vln_event_pipe_flush_all(vln_event_pipe_t *p)
{
    vln_int_t     rc;
    vln_chain_t  *cl;

    // With the upstream finished no raw buffer is wanted back for reading, so the recycled mark is
    // taken off busy, out and in alike.
    for (cl = p->busy; cl; cl = cl->next) {
        cl->buf->recycled = 0;
    }

    if (p->out) {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0,
                      "pipe write downstream flush out");

        for (cl = p->out; cl; cl = cl->next) {
            cl->buf->recycled = 0;
        }

        rc = p->output_filter(p->output_ctx, p->out);

        if (rc == VLN_ERROR) {
            p->downstream_error = 1;
            return vln_event_pipe_drain(p);
        }

        // Cleared only after the filter succeeded: on an error drain still finds the chain in
        // p->out. The same holds for p->in below.
        p->out = NULL;
    }

    if (p->in) {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0,
                      "pipe write downstream flush in");

        for (cl = p->in; cl; cl = cl->next) {
            cl->buf->recycled = 0;
        }

        rc = p->output_filter(p->output_ctx, p->in);

        if (rc == VLN_ERROR) {
            p->downstream_error = 1;
            return vln_event_pipe_drain(p);
        }

        p->in = NULL;
        // last_in is the address of the last next link of p->in, or of p->in itself when the chain
        // is empty. Each place that empties p->in restores this.
        p->last_in = &p->in;
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0,
                  "pipe write downstream done");

    p->downstream_done = 1;

    return VLN_OK;
}


/* The bytes of raw buffers the client holds through recycled body
 * buffers, each raw buffer counted once. */

static size_t
vln_event_pipe_busy_size(vln_event_pipe_t *p)
{
    size_t        bsize;
    u_char       *prev;
    vln_chain_t  *cl;

    bsize = 0;
    prev = NULL;

    for (cl = p->busy; cl; cl = cl->next) {
        if (cl->buf->recycled) {
            // Comparing with the previous start alone works while the body buffers of one raw
            // buffer are neighbours in busy. Two buffers from one raw buffer of 4096 bytes and one
            // from another give 8192, however few body bytes they hold.
            if (prev == cl->buf->start) {
                continue;
            }

            bsize += cl->buf->end - cl->buf->start;
            prev = cl->buf->start;
        }
    }

    return bsize;
}


/*
 * The next chain for the client: file buffers of out, then (unless the
 * body is cached) body buffers of in while the client's share stays
 * within busy_size.  *flush is set when busy_size stopped it.
 */

static vln_chain_t *
vln_event_pipe_collect(vln_event_pipe_t *p, size_t bsize, vln_uint_t *flush)
{
    vln_uint_t    prev_last_shadow;
    vln_chain_t  *out, **ll, *cl;

    *flush = 0;
    out = NULL;
    ll = &out;
    // Starts at 1 so that the first body buffer counts as the beginning of a raw buffer.
    prev_last_shadow = 1;

    for ( ;; ) {
        if (p->out) {
            cl = p->out;

            // File buffers are built from zeroed memory without this mark. A marked one is logged
            // but still sent.
            if (cl->buf->recycled) {
                vln_log_error(VLN_LOG_ALERT, p->log, 0,
                              "recycled buffer in pipe out chain");
            }

            p->out = p->out->next;

        } else if (!p->cacheable && !p->writing && p->in) {
            // Memory buffers are reached only when p->out is empty, which keeps the body in order;
            // while cacheable or writing is set they wait.
            cl = p->in;

            vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0,
                          "pipe write buf ls:%d %p %z",
                          (int) cl->buf->last_shadow, cl->buf->pos,
                          (ssize_t) (cl->buf->last - cl->buf->pos));

            // A raw buffer is charged at full size, once, at its first body buffer; its further
            // ones pass unchecked. With busy_size 8192 and bsize 4096, a raw buffer of 4096 makes
            // 8192 and is taken, while the next would make 12288 and sets flush.
            if (cl->buf->recycled && prev_last_shadow) {
                if (bsize + (cl->buf->end - cl->buf->start)
                    > (size_t) p->busy_size)
                {
                    *flush = 1;
                    break;
                }

                bsize += cl->buf->end - cl->buf->start;
            }

            prev_last_shadow = cl->buf->last_shadow;

            p->in = p->in->next;

            if (p->in == NULL) {
                p->last_in = &p->in;
            }

        } else {
            break;
        }

        // The link still leads to the rest of p->in or p->out; uncut, the filter would get those
        // buffers too.
        cl->next = NULL;
        *ll = cl;
        ll = &cl->next;
    }

    return out;
}


/* What the client has finished with: raw buffers back for reading, and
 * a cyclic temporary file rewound once all it holds has been sent. */

static vln_int_t
vln_event_pipe_free_sent(vln_event_pipe_t *p)
{
    vln_chain_t  *cl;

    for (cl = p->free; cl; cl = cl->next) {

        if (cl->buf->temp_file) {
            if (p->cacheable || !p->cyclic_temp_file) {
                // A cached or non-cyclic file keeps all its bytes, so its offset must not go back.
                continue;
            }

            // The buffer that ends at the write offset was written last. With buffers 0-4096 and
            // 4096-8192 and the offset at 8192, only the release of the second one rewinds the
            // file.
            if (cl->buf->file_last == p->temp_file->offset) {
                p->temp_file->offset = 0;
            }
        }

        // Only the last body buffer returns the raw one; sooner, new input could overwrite body
        // not yet sent. Clearing the mark keeps the next walk of p->free from returning it twice.
        if (cl->buf->last_shadow) {
            if (vln_event_pipe_add_free_buf(p, cl->buf->shadow) != VLN_OK) {
                return VLN_ABORT;
            }

            cl->buf->last_shadow = 0;
        }

        cl->buf->shadow = NULL;
    }

    return VLN_OK;
}


// Writes the head of the buffered body to the file, puts a file buffer in p->out in its place and
// frees its raw buffers. VLN_BUSY means nothing was written; VLN_ABORT, that the write or an
// allocation failed.
vln_int_t
vln_event_pipe_write_to_temp_file(vln_event_pipe_t *p)
{
    ssize_t       n;
    vln_off_t     offset;
    vln_buf_t    *b;
    vln_chain_t   head, *out, *cl, *next, *tl, **last_free;

    if (p->buf_to_file) {
        // A link on the stack, valid only during this call: it puts buf_to_file before the body
        // for one write and is stepped over before the other links go to p->free.
        head.buf = p->buf_to_file;
        head.next = p->in;
        out = &head;

    } else {
        out = p->in;
    }

    if (out == NULL) {
        /* every raw buffer is with the client */
        return VLN_BUSY;
    }

    if (!p->cacheable) {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0, "pipe offset: %O",
                      p->temp_file->offset);

        out = vln_event_pipe_take_for_file(p, out);
        if (out == NULL) {
            return VLN_BUSY;
        }

    } else {
        // A cached body is written whole, without the size limits of the other branch.
        p->in = NULL;
        p->last_in = &p->in;
    }

    offset = p->temp_file->offset;

    n = vln_write_chain_to_temp_file(p->temp_file, out);

    if (n == VLN_ERROR) {
        return VLN_ABORT;
    }

    /* the file offset moves here, where the pipe's buffers are made */
    p->temp_file->offset = offset;

    // These bytes are in the file but are not body, so no file buffer may cover them. With 200 of
    // them and 1000 of body, n drops from 1200 to 1000 and the new file buffer starts at 200. The
    // offset is assigned, not increased, so they must come first in the file.
    if (p->buf_to_file) {
        p->temp_file->offset = p->buf_to_file->last - p->buf_to_file->pos;
        n -= p->buf_to_file->last - p->buf_to_file->pos;
        p->buf_to_file = NULL;
        out = out->next;
    }

    // n is 0 when buf_to_file was all that got written; no file buffer is needed then.
    if (n > 0 && vln_event_pipe_add_file_buf(p, n, p->temp_file->offset)
                 != VLN_OK)
    {
        return VLN_ABORT;
    }

    // Emptied raw buffers go to the tail, so a partly filled one at the head stays the first to be
    // read into.
    for (last_free = &p->free_raw_bufs;
         *last_free != NULL;
         last_free = &(*last_free)->next)
    {
        /* void */
    }

    for (cl = out; cl; cl = next) {
        next = cl->next;

        cl->next = p->free;
        p->free = cl;

        b = cl->buf;

        if (b->last_shadow) {
            tl = vln_alloc_chain_link(p->pool);
            if (tl == NULL) {
                return VLN_ABORT;
            }

            tl->buf = b->shadow;
            tl->next = NULL;

            *last_free = tl;
            last_free = &tl->next;

            b->shadow->pos = b->shadow->start;
            b->shadow->last = b->shadow->start;

            // The body buffers are already in p->free. Cutting their links and clearing
            // last_shadow keeps free_sent from returning the same raw buffer again.
            vln_event_pipe_unshadow(b->shadow);
        }
    }

    return VLN_OK;
}


/*
 * The head of out that one write may take: it stops, at a raw buffer's
 * end only, before temp_file_write_size or max_temp_file_size would be
 * passed.  The rest stays in p->in.  Null when nothing fits.
 */

static vln_chain_t *
vln_event_pipe_take_for_file(vln_event_pipe_t *p, vln_chain_t *out)
{
    ssize_t       size, bsize;
    vln_uint_t    prev_last_shadow;
    vln_chain_t  *cl, **ll;

    size = 0;
    cl = out;
    ll = NULL;
    prev_last_shadow = 1;

    do {
        bsize = cl->buf->last - cl->buf->pos;

        vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0,
                      "pipe buf ls:%d %p, pos %p, size: %z",
                      (int) cl->buf->last_shadow, cl->buf->start,
                      cl->buf->pos, bsize);

        // Inside a raw buffer the limits are not tested, so size may pass them there. With
        // temp_file_write_size 16384 and body buffers of 8192 that each end a raw buffer, two fit
        // exactly and the third, making 24576, stays.
        if (prev_last_shadow
            && ((size + bsize > p->temp_file_write_size)
                || (p->temp_file->offset + size + bsize
                    > p->max_temp_file_size)))
        {
            break;
        }

        prev_last_shadow = cl->buf->last_shadow;

        size += bsize;
        ll = &cl->next;
        cl = cl->next;

    } while (cl);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0, "size: %z", size);

    // Not even the first buffer fits; p->in has not been touched.
    if (ll == NULL) {
        return NULL;
    }

    if (cl) {
        // The tail of p->in is unchanged, so last_in stays valid.
        p->in = cl;
        *ll = NULL;

    } else {
        p->in = NULL;
        p->last_in = &p->in;
    }

    return out;
}


/* n bytes were written at offset: the last file buffer of out grows, or
 * a new one describes them. */

static vln_int_t
vln_event_pipe_add_file_buf(vln_event_pipe_t *p, ssize_t n, vln_off_t offset)
{
    vln_buf_t    *b;
    vln_chain_t  *cl, **ll;

    for (ll = &p->out; *ll; ll = &(*ll)->next) {
        if ((*ll)->next == NULL) {
            b = (*ll)->buf;

            // New bytes that follow on directly are merged: a buffer ending at 4096 and 4096 bytes
            // written there become one ending at 8192. After a rewind the offset is 0, does not
            // match, and a new buffer is made.
            if (b->file_last == offset) {
                p->temp_file->offset += n;
                b->file_last = p->temp_file->offset;
                return VLN_OK;
            }
        }
    }

    cl = vln_chain_get_free_buf(p->pool, &p->free);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    b = cl->buf;

    // A reused buffer still has fields of its former use; a leftover shadow or recycled mark would
    // make it pass for a memory buffer.
    vln_memzero(b, sizeof(vln_buf_t));

    b->tag = p->tag;

    b->file = &p->temp_file->file;
    b->file_pos = offset;
    p->temp_file->offset += n;
    b->file_last = p->temp_file->offset;

    b->in_file = 1;
    b->temp_file = 1;

    *ll = cl;

    return VLN_OK;
}


// No body bytes are copied: the new buffer points into the raw one's memory, which must not be
// refilled until this part is sent or written to the file.
vln_int_t
vln_event_pipe_copy_input_filter(vln_event_pipe_t *p, vln_buf_t *buf)
{
    vln_buf_t    *b;
    vln_chain_t  *cl;

    if (buf->pos == buf->last) {
        return VLN_OK;
    }

    if (p->upstream_done) {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0,
                      "input data after close");
        return VLN_OK;
    }

    // length counts the body bytes still expected, and -1 means unknown. At 0 any further data is
    // dropped and ends the upstream.
    if (p->length == 0) {
        p->upstream_done = 1;

        vln_log_error(VLN_LOG_WARN, p->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");

        return VLN_OK;
    }

    cl = vln_chain_get_free_buf(p->pool, &p->free);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    b = cl->buf;

    vln_memcpy(b, buf, sizeof(vln_buf_t));
    b->shadow = buf;
    b->tag = p->tag;
    // This filter makes one body buffer per raw buffer, so it is the first and the last shadow at
    // once.
    b->last_shadow = 1;
    b->recycled = 1;
    buf->shadow = b;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0, "input buf #%d", b->num);

    if (p->in) {
        *p->last_in = cl;

    } else {
        p->in = cl;
    }

    p->last_in = &cl->next;

    if (p->length == -1) {
        return VLN_OK;
    }

    // With length 100 and 300 bytes in the buffer, last becomes pos + 100 and the other 200 bytes
    // are not passed on.
    if (b->last - b->pos > p->length) {

        vln_log_error(VLN_LOG_WARN, p->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");

        b->last = b->pos + p->length;
        p->upstream_done = 1;

        return VLN_OK;
    }

    // An exact fit leaves length at 0 without setting upstream_done; excess data is then caught by
    // the test for 0 on the next call.
    p->length -= b->last - b->pos;

    return VLN_OK;
}


void
vln_event_pipe_unshadow(vln_buf_t *buf)
{
    vln_buf_t  *b, *next;

    b = buf->shadow;

    if (b == NULL) {
        return;
    }

    // Each shadow leads to the next body buffer and that of the last one back to the raw buffer,
    // so last_shadow must end the walk, and a link is read before it is cleared.
    while (!b->last_shadow) {
        next = b->shadow;

        b->temporary = 0;
        b->recycled = 0;

        b->shadow = NULL;
        b = next;
    }

    b->temporary = 0;
    b->recycled = 0;
    b->last_shadow = 0;

    b->shadow = NULL;

    buf->shadow = NULL;
}


vln_int_t
vln_event_pipe_add_free_buf(vln_event_pipe_t *p, vln_buf_t *b)
{
    vln_chain_t  *cl;

    cl = vln_alloc_chain_link(p->pool);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    // This raw buffer also holds buf_to_file, which is still to be written, so reading resumes
    // after its end instead of over it.
    if (p->buf_to_file && b->start == p->buf_to_file->start) {
        b->pos = p->buf_to_file->last;
        b->last = p->buf_to_file->last;

    } else {
        b->pos = b->start;
        b->last = b->start;
    }

    b->shadow = NULL;

    cl->buf = b;

    if (p->free_raw_bufs == NULL) {
        p->free_raw_bufs = cl;
        cl->next = NULL;

        return VLN_OK;
    }

    if (p->free_raw_bufs->buf->pos == p->free_raw_bufs->buf->last) {
        cl->next = p->free_raw_bufs;
        p->free_raw_bufs = cl;

        return VLN_OK;
    }

    /* the first one is partly filled and must be read into first */

    cl->next = p->free_raw_bufs->next;
    p->free_raw_bufs->next = cl;

    return VLN_OK;
}


// Empties busy, out and in one after another without sending, so that raw buffers return to
// reading though the client no longer takes data. Each chain is detached before its links are
// moved to p->free.
vln_int_t
vln_event_pipe_drain(vln_event_pipe_t *p)
{
    vln_chain_t  *cl, *tl;

    for ( ;; ) {
        if (p->busy) {
            cl = p->busy;
            p->busy = NULL;

        } else if (p->out) {
            cl = p->out;
            p->out = NULL;

        } else if (p->in) {
            cl = p->in;
            p->in = NULL;
            p->last_in = &p->in;

        } else {
            return VLN_OK;
        }

        while (cl) {
            if (cl->buf->last_shadow) {
                if (vln_event_pipe_add_free_buf(p, cl->buf->shadow) != VLN_OK)
                {
                    return VLN_ABORT;
                }

                cl->buf->last_shadow = 0;
            }

            cl->buf->shadow = NULL;
            tl = cl->next;
            cl->next = p->free;
            p->free = cl;
            cl = tl;
        }
    }
}
