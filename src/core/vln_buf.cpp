/*
 * Buffers and chain bookkeeping.
 */
#include "vln_core.h"


// Allocates buffers and the links that chain them, and keeps both in step with what has been sent.
// All memory comes from a pool; links are reused through the pool's free list, while a producer's
// buffers return through its own free chain. A producer takes a buffer with
// vln_chain_get_free_buf, passes its chain on, then calls vln_chain_update_chains to collect the
// finished ones. A buffer counts as finished once its positions have met, which
// vln_chain_update_sent brings about.
vln_buf_t *
vln_create_temp_buf(vln_pool_t *pool, size_t size)
{
    vln_buf_t  *b;

    b = vln_calloc_buf(pool);
    if (b == NULL) {
        return NULL;
    }

    b->start = (u_char *) vln_palloc(pool, size);
    if (b->start == NULL) {
        return NULL;
    }

    b->pos = b->start;
    b->last = b->start;
    b->end = b->last + size;
    b->temporary = 1;

    return b;
}


vln_chain_t *
vln_alloc_chain_link(vln_pool_t *pool)
{
    vln_chain_t  *cl;

    cl = pool->chain;

    // A recycled link still holds the next that kept it on the pool's list, so a caller that
    // leaves next unset would run its chain on into the free links.
    if (cl) {
        pool->chain = cl->next;
        return cl;
    }

    return (vln_chain_t *) vln_palloc(pool, sizeof(vln_chain_t));
}


vln_chain_t *
vln_create_chain_of_bufs(vln_pool_t *pool, vln_bufs_t *bufs)
{
    u_char       *p;
    vln_int_t     i;
    vln_buf_t    *b;
    vln_chain_t  *chain, *cl, **ll;

    // The division tests the product without computing it, so num * size below cannot wrap to a
    // block smaller than the loop cuts up. The size test must come first to avoid dividing by
    // zero.
    if (bufs->num <= 0 || bufs->size == 0
        || (size_t) bufs->num > VLN_MAX_SIZE_T_VALUE / bufs->size)
    {
        return NULL;
    }

    p = (u_char *) vln_palloc(pool, bufs->num * bufs->size);
    if (p == NULL) {
        return NULL;
    }

    // ll is the place where the next link goes, at first chain itself, so the first link needs no
    // special case. num is positive here, so chain is set before it is returned.
    ll = &chain;

    for (i = 0; i < bufs->num; i++) {

        b = vln_calloc_buf(pool);
        if (b == NULL) {
            return NULL;
        }

        b->pos = p;
        b->last = p;
        b->temporary = 1;

        b->start = p;
        p += bufs->size;
        b->end = p;

        cl = vln_alloc_chain_link(pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = b;
        *ll = cl;
        ll = &cl->next;
    }

    *ll = NULL;

    return chain;
}


vln_int_t
vln_chain_add_copy(vln_pool_t *pool, vln_chain_t **chain, vln_chain_t *in)
{
    vln_chain_t  *cl, **ll;

    ll = chain;

    for (cl = *chain; cl; cl = cl->next) {
        ll = &cl->next;
    }

    while (in) {
        cl = vln_alloc_chain_link(pool);
        // Links added before the failure stay in *chain. The last one's next was never set, so the
        // end has to be written here.
        if (cl == NULL) {
            *ll = NULL;
            return VLN_ERROR;
        }

        cl->buf = in->buf;
        *ll = cl;
        ll = &cl->next;
        in = in->next;
    }

    *ll = NULL;

    return VLN_OK;
}


vln_chain_t *
vln_chain_get_free_buf(vln_pool_t *p, vln_chain_t **free)
{
    vln_chain_t  *cl;

    if (*free) {
        cl = *free;
        *free = cl->next;
        cl->next = NULL;
        return cl;
    }

    cl = vln_alloc_chain_link(p);
    if (cl == NULL) {
        return NULL;
    }

    cl->buf = vln_calloc_buf(p);
    if (cl->buf == NULL) {
        return NULL;
    }

    cl->next = NULL;

    return cl;
}


void
vln_chain_update_chains(vln_pool_t *p, vln_chain_t **free,
    vln_chain_t **busy, vln_chain_t **out, vln_buf_tag_t tag)
{
    vln_chain_t  *cl;

    if (*out) {
        if (*busy == NULL) {
            *busy = *out;

        } else {
            // New output goes behind the older links because the loop below relies on busy being
            // in send order when it stops at the first unsent buffer.
            for (cl = *busy; cl->next; cl = cl->next) { /* void */ }

            cl->next = *out;
        }

        *out = NULL;
    }

    while (*busy) {
        cl = *busy;

        if (cl->buf->tag != tag) {
            /* someone else's buffer: only the link was ours */
            *busy = cl->next;
            vln_free_chain(p, cl);
            continue;
        }

        if (vln_buf_size(cl->buf) != 0) {
            /* still being sent; the ones behind it wait, in order */
            break;
        }

        // Makes the whole block available for refilling. Only the memory positions are reset;
        // file_pos and file_last keep their values.
        cl->buf->pos = cl->buf->start;
        cl->buf->last = cl->buf->start;

        *busy = cl->next;
        cl->next = *free;
        *free = cl;
    }
}


vln_off_t
vln_chain_coalesce_file(vln_chain_t **in, vln_off_t limit)
{
    vln_fd_t      fd;
    vln_off_t     total, size, aligned, fprev;
    vln_chain_t  *cl;

    total = 0;

    cl = *in;
    fd = cl->buf->file->fd;

    do {
        size = cl->buf->file_last - cl->buf->file_pos;

        if (size > limit - total) {
            size = limit - total;

            /* a cut ends on a page boundary when the range reaches it,
             * so the next send starts aligned */
            aligned = (cl->buf->file_pos + size + (vln_off_t) vln_pagesize - 1)
                      & ~((vln_off_t) vln_pagesize - 1);

            // With 4096-byte pages, file_pos 1000, file_last 20000 and 5000 bytes allowed, the cut
            // at 6000 moves up to 8192 and size becomes 7192, more than the limit. With file_last
            // 7000 the boundary is out of reach and size stays 5000.
            if (aligned <= cl->buf->file_last) {
                size = aligned - cl->buf->file_pos;
            }

            total += size;
            break;
        }

        total += size;
        fprev = cl->buf->file_pos + size;
        cl = cl->next;

    } while (cl
             && cl->buf->in_file
             && total < limit
             && fd == cl->buf->file->fd
             && fprev == cl->buf->file_pos);

    *in = cl;

    return total;
}


vln_chain_t *
vln_chain_update_sent(vln_chain_t *in, vln_off_t sent)
{
    vln_off_t  size;

    for ( /* void */ ; in; in = in->next) {

        // Tested before sent, so signals right behind the last sent byte are passed over too and
        // the returned link is not a bare signal.
        if (vln_buf_special(in->buf)) {
            continue;
        }

        if (sent == 0) {
            break;
        }

        size = vln_buf_size(in->buf);

        // With buffers of 100 and 50 bytes and sent 120, the first is used up, 20 carries over,
        // and the second is returned with 30 bytes left.
        if (sent >= size) {
            sent -= size;

            if (vln_buf_in_memory(in->buf)) {
                in->buf->pos = in->buf->last;
            }

            if (in->buf->in_file) {
                in->buf->file_pos = in->buf->file_last;
            }

            continue;
        }

        if (vln_buf_in_memory(in->buf)) {
            in->buf->pos += (size_t) sent;
        }

        if (in->buf->in_file) {
            in->buf->file_pos += sent;
        }

        break;
    }

    return in;
}


vln_int_t
vln_buf_check_size(vln_buf_t *b, vln_off_t bsize, vln_log_t *log,
    const char *where)
{
    // A signal has no range, so zero is its normal size and it passes to the VLN_OK at the end.
    if (bsize == 0 && !vln_buf_special(b)) {
        vln_log_error(VLN_LOG_ALERT, log, 0,
                      "zero size buf in %s "
                      "t:%d r:%d f:%d %p %p-%p %p %O-%O",
                      where, (int) b->temporary, (int) b->recycled,
                      (int) b->in_file, b->start, b->pos, b->last,
                      b->file, b->file_pos, b->file_last);
        return VLN_DECLINED;
    }

    if (bsize < 0) {
        vln_log_error(VLN_LOG_ALERT, log, 0,
                      "negative size buf in %s "
                      "t:%d r:%d f:%d %p %p-%p %p %O-%O",
                      where, (int) b->temporary, (int) b->recycled,
                      (int) b->in_file, b->start, b->pos, b->last,
                      b->file, b->file_pos, b->file_last);
        return VLN_ERROR;
    }

    return VLN_OK;
}
