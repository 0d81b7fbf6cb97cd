/*
 * The event pipe's loop and its read side: filling raw buffers from the
 * upstream, within the rate limit, spilling to the temporary file when
 * every buffer is taken and the client cannot take more.
 */
#include "vln_core.h"
#include "vln_event_pipe.h"


static vln_int_t vln_event_pipe_read_upstream(vln_event_pipe_t *p);
static vln_int_t vln_event_pipe_read_chain(vln_event_pipe_t *p,
    vln_chain_t **chain, ssize_t *n);
static vln_int_t vln_event_pipe_filter_read(vln_event_pipe_t *p,
    vln_chain_t *chain, ssize_t n);
static void vln_event_pipe_take_free(vln_event_pipe_t *p, vln_chain_t **chain);
static vln_int_t vln_event_pipe_finish_read(vln_event_pipe_t *p);
static vln_int_t vln_event_pipe_rearm(vln_event_pipe_t *p);
static void vln_event_pipe_dump(vln_event_pipe_t *p);

/* Defined with the write side. */
vln_int_t vln_event_pipe_write_to_downstream(vln_event_pipe_t *p);


vln_int_t
vln_event_pipe(vln_event_pipe_t *p, vln_int_t do_write)
{
    vln_int_t  rc;

    for ( ;; ) {
        if (do_write) {
            p->log->action = "sending to client";

            rc = vln_event_pipe_write_to_downstream(p);

            if (rc == VLN_ABORT) {
                return VLN_ABORT;
            }

            if (rc == VLN_BUSY) {
                return VLN_OK;
            }
        }

        p->read = 0;
        p->upstream_blocked = 0;

        p->log->action = "reading upstream";

        if (vln_event_pipe_read_upstream(p) == VLN_ABORT) {
            return VLN_ABORT;
        }

        if (!p->read && !p->upstream_blocked) {
            break;
        }

        do_write = 1;
    }

    return vln_event_pipe_rearm(p);
}


/* Both sides wait again: their events registered, their timers armed
 * while they wait and disarmed while they are ready. */

static vln_int_t
vln_event_pipe_rearm(vln_event_pipe_t *p)
{
    vln_uint_t    flags;
    vln_event_t  *rev, *wev;

    if (p->upstream && p->upstream->fd != VLN_INVALID_SOCKET) {
        rev = p->upstream->read;

        flags = (rev->eof || rev->error) ? VLN_CLOSE_EVENT : 0;

        if (vln_handle_read_event(rev, flags) != VLN_OK) {
            return VLN_ABORT;
        }

        if (!rev->delayed) {
            if (rev->active && !rev->ready) {
                vln_event_timer_arm(rev, p->read_timeout);

            } else if (rev->timer_set) {
                vln_event_timer_disarm(rev);
            }
        }
    }

    if (p->downstream->fd != VLN_INVALID_SOCKET
        && p->downstream->data == p->output_ctx)
    {
        wev = p->downstream->write;

        if (vln_handle_write_event(wev, (size_t) p->send_lowat) != VLN_OK) {
            return VLN_ABORT;
        }

        if (!wev->delayed) {
            if (wev->active && !wev->ready) {
                vln_event_timer_arm(wev, p->send_timeout);

            } else if (wev->timer_set) {
                vln_event_timer_disarm(wev);
            }
        }
    }

    return VLN_OK;
}


static vln_int_t
vln_event_pipe_read_upstream(vln_event_pipe_t *p)
{
    ssize_t       n;
    vln_int_t     rc;
    vln_chain_t  *chain;

    if (p->upstream_eof || p->upstream_error || p->upstream_done
        || p->upstream == NULL)
    {
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0, "pipe read upstream: %d",
                  (int) p->upstream->read->ready);

    while (!p->upstream_eof && !p->upstream_error && !p->upstream_done) {

        if (p->preread_bufs) {
            chain = p->preread_bufs;
            p->preread_bufs = NULL;
            n = (ssize_t) p->preread_size;

            vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0, "pipe preread: %z",
                          n);

            if (n) {
                p->read = 1;
            }

        } else {
            if (!p->upstream->read->ready) {
                break;
            }

            rc = vln_event_pipe_read_chain(p, &chain, &n);

            if (rc == VLN_ABORT) {
                return VLN_ABORT;
            }

            if (rc != VLN_OK) {
                break;
            }
        }

        rc = vln_event_pipe_filter_read(p, chain, n);

        if (rc == VLN_ABORT) {
            return VLN_ABORT;
        }

        if (rc == VLN_DONE) {
            /* the rate limit holds the next read back */
            break;
        }
    }

    return vln_event_pipe_finish_read(p);
}


/*
 * Chooses the raw buffers to read into and receives into them.  VLN_OK
 * with the bytes in *n (the chain put back at the head of the free raw
 * buffers); VLN_DONE when the loop is to stop (nothing to read into, the
 * client can take data first, the rate limit, would block, end of data,
 * an error); VLN_ABORT.
 */

static vln_int_t
vln_event_pipe_read_chain(vln_event_pipe_t *p, vln_chain_t **chainp,
    ssize_t *np)
{
    ssize_t       n;
    vln_off_t     limit;
    vln_int_t     rc;
    vln_buf_t    *b;
    vln_msec_t    delay;
    vln_chain_t  *chain;

    if (p->limit_rate) {
        if (p->upstream->read->delayed) {
            return VLN_DONE;
        }

        limit = (vln_off_t) p->limit_rate * (vln_time() - p->start_sec + 1)
                - p->read_length;

        if (limit <= 0) {
            p->upstream->read->delayed = 1;
            delay = (vln_msec_t) (-limit * 1000 / (vln_off_t) p->limit_rate
                                  + 1);
            vln_event_timer_arm(p->upstream->read, delay);
            return VLN_DONE;
        }

    } else {
        limit = 0;
    }

    if (p->free_raw_bufs) {
        vln_event_pipe_take_free(p, &chain);

    } else if (p->allocated < p->bufs.num) {

        b = vln_create_temp_buf(p->pool, p->bufs.size);
        if (b == NULL) {
            return VLN_ABORT;
        }

        p->allocated++;

        chain = vln_alloc_chain_link(p->pool);
        if (chain == NULL) {
            return VLN_ABORT;
        }

        chain->buf = b;
        chain->next = NULL;

    } else if (!p->cacheable
               && p->downstream->data == p->output_ctx
               && p->downstream->write->ready
               && !p->downstream->write->delayed)
    {
        /* the client can take data: let it, then read into what it
         * gives back */
        p->upstream_blocked = 1;

        vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0,
                      "pipe downstream ready");
        return VLN_DONE;

    } else if (p->cacheable
               || p->temp_file->offset < p->max_temp_file_size)
    {
        rc = vln_event_pipe_write_to_temp_file(p);

        vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0, "pipe temp offset: %O",
                      p->temp_file->offset);

        if (rc == VLN_BUSY) {
            return VLN_DONE;
        }

        if (rc != VLN_OK) {
            return rc;
        }

        if (p->free_raw_bufs == NULL) {
            /* nothing written set a raw buffer free */
            return VLN_DONE;
        }

        vln_event_pipe_take_free(p, &chain);

    } else {
        vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0,
                      "no pipe bufs to read in");
        return VLN_DONE;
    }

    n = p->upstream->recv_chain(p->upstream, chain, limit);

    vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0, "pipe recv chain: %z", n);

    if (p->free_raw_bufs) {
        chain->next = p->free_raw_bufs;
    }

    p->free_raw_bufs = chain;

    if (n == VLN_ERROR) {
        p->upstream_error = 1;
        return VLN_DONE;
    }

    if (n == VLN_AGAIN) {
        if (p->single_buf) {
            vln_event_pipe_unshadow(chain->buf);
        }

        return VLN_DONE;
    }

    p->read = 1;

    if (n == 0) {
        p->upstream_eof = 1;
        return VLN_DONE;
    }

    *chainp = chain;
    *np = n;

    return VLN_OK;
}


/* The free raw buffers to read into: all, or the first one alone. */

static void
vln_event_pipe_take_free(vln_event_pipe_t *p, vln_chain_t **chain)
{
    *chain = p->free_raw_bufs;

    if (p->single_buf) {
        p->free_raw_bufs = p->free_raw_bufs->next;
        (*chain)->next = NULL;

    } else {
        p->free_raw_bufs = NULL;
    }
}


/*
 * n bytes were read into chain (the head of the free raw buffers): every
 * buffer that is full goes to the input filter, the rest stays free.
 * VLN_OK; VLN_DONE when the rate limit delays the next read; VLN_ABORT.
 */

static vln_int_t
vln_event_pipe_filter_read(vln_event_pipe_t *p, vln_chain_t *chain, ssize_t n)
{
    ssize_t       size;
    vln_msec_t    delay;
    vln_chain_t  *cl, *ln;

    delay = p->limit_rate ? (vln_msec_t) n * 1000 / p->limit_rate : 0;

    p->read_length += n;

    cl = chain;
    p->free_raw_bufs = NULL;

    while (cl && n > 0) {

        vln_event_pipe_unshadow(cl->buf);

        size = cl->buf->end - cl->buf->last;

        if (n >= size) {
            cl->buf->last = cl->buf->end;

            cl->buf->num = p->num++;

            if (p->input_filter(p, cl->buf) == VLN_ERROR) {
                return VLN_ABORT;
            }

            n -= size;
            ln = cl;
            cl = cl->next;
            vln_free_chain(p->pool, ln);

        } else {
            cl->buf->last += n;
            n = 0;
        }
    }

    if (cl) {
        for (ln = cl; ln->next; ln = ln->next) { /* void */ }

        ln->next = p->free_raw_bufs;
        p->free_raw_bufs = cl;
    }

    if (delay > 0) {
        p->upstream->read->delayed = 1;
        vln_event_timer_arm(p->upstream->read, delay);
        return VLN_DONE;
    }

    return VLN_OK;
}


/* After the reads: a buffer that completes the expected length, the end
 * of the upstream's data, and the cache's copy. */

static vln_int_t
vln_event_pipe_finish_read(vln_event_pipe_t *p)
{
    vln_chain_t  *cl;

    vln_event_pipe_dump(p);

    if (p->free_raw_bufs && p->length != -1) {
        cl = p->free_raw_bufs;

        if (cl->buf->last - cl->buf->pos >= p->length) {
            p->free_raw_bufs = cl->next;

            cl->buf->num = p->num++;

            if (p->input_filter(p, cl->buf) == VLN_ERROR) {
                return VLN_ABORT;
            }

            vln_free_chain(p->pool, cl);
        }
    }

    if (p->length == 0) {
        p->upstream_done = 1;
        p->read = 1;
    }

    if ((p->upstream_eof || p->upstream_error) && p->free_raw_bufs) {

        p->free_raw_bufs->buf->num = p->num++;

        if (p->input_filter(p, p->free_raw_bufs->buf) == VLN_ERROR) {
            return VLN_ABORT;
        }

        p->free_raw_bufs = p->free_raw_bufs->next;

        if (p->free_bufs && p->buf_to_file == NULL) {
            for (cl = p->free_raw_bufs; cl; cl = cl->next) {
                if (cl->buf->shadow == NULL) {
                    (void) vln_pfree(p->pool, cl->buf->start);
                }
            }
        }
    }

    if (p->cacheable && (p->in || p->buf_to_file)) {

        vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0, "pipe write chain");

        if (vln_event_pipe_write_to_temp_file(p) == VLN_ABORT) {
            return VLN_ABORT;
        }
    }

    return VLN_OK;
}


static void
vln_event_pipe_dump(vln_event_pipe_t *p)
{
    struct {
        const char   *name;
        vln_chain_t  *chain;
    } lists[] = {
        { "busy", p->busy }, { "out", p->out }, { "in", p->in },
        { "free", p->free_raw_bufs }
    };

    if (!(p->log->log_level & VLN_LOG_DEBUG_EVENT)) {
        return;
    }

    for (vln_uint_t i = 0; i < 4; i++) {
        for (vln_chain_t *cl = lists[i].chain; cl; cl = cl->next) {
            vln_log_debug_core(p->log, 0,
                               "pipe buf %s s:%d t:%d f:%d "
                               "%p, pos %p, size: %z "
                               "file: %O, size: %O",
                               lists[i].name,
                               (int) (cl->buf->shadow ? 1 : 0),
                               (int) cl->buf->temporary,
                               (int) cl->buf->in_file,
                               cl->buf->start, cl->buf->pos,
                               (ssize_t) (cl->buf->last - cl->buf->pos),
                               cl->buf->file_pos,
                               cl->buf->file_last - cl->buf->file_pos);
        }
    }

    vln_log_debug_core(p->log, 0, "pipe length: %O", p->length);
}
