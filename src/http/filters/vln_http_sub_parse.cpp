/*
 * The substitution filter's scan and body filter.  The scan looks at the
 * byte that ends a window of the shortest search's length and skips by
 * the shift table (several patterns at once, Horspool-like); only bytes
 * that may still begin a match are held back, in looked, across buffers.
 */
#include "vln_http_sub_filter.h"


// Replaces search strings in a response body as its buffers pass through. The body filter queues
// incoming links in ctx->in, takes one buffer at a time and calls the scan until that buffer is
// used up. After each call it emits, in body order, the saved bytes, the untouched slice of the
// buffer and, on a match, the replacement. The request's context keeps offset, index and the
// looked bytes between calls, so a search string split across buffers is still found. The tables
// must be built from the same sorted match array that the scan indexes.
static vln_int_t vln_http_sub_parse(vln_http_request_t *r,
    vln_http_sub_ctx_t *ctx, vln_uint_t flush);
static vln_int_t vln_http_sub_match(vln_http_sub_ctx_t *ctx, ssize_t start,
    vln_str_t *m);
static vln_buf_t *vln_http_sub_emit(vln_http_request_t *r,
    vln_http_sub_ctx_t *ctx);
static vln_buf_t *vln_http_sub_emit_text(vln_http_request_t *r,
    vln_http_sub_ctx_t *ctx, u_char *data, size_t len);
static vln_buf_t *vln_http_sub_replace(vln_http_request_t *r,
    vln_http_sub_ctx_t *ctx, vln_uint_t n);
static vln_int_t vln_http_sub_output(vln_http_request_t *r,
    vln_http_sub_ctx_t *ctx);


/* the position the matches are sorted by; tables are built one at a
 * time, in the one thread */
static vln_uint_t  vln_http_sub_sort_pos;


// Each match is at least min_match_len long, so the byte at the sort position exists in both
// operands.
static vln_int_t
vln_http_sub_cmp_matches(const void *one, const void *two)
{
    const vln_http_sub_match_t  *a = (const vln_http_sub_match_t *) one;
    const vln_http_sub_match_t  *b = (const vln_http_sub_match_t *) two;

    return (vln_int_t) a->match.data[vln_http_sub_sort_pos]
           - (vln_int_t) b->match.data[vln_http_sub_sort_pos];
}


// For "abc" and "bcde" the shortest length is 3, so windows are judged by 'c' and 'd'. shift is 0
// for those two, 1 for 'b', 2 for 'a' and 3 for other bytes. index is 0 up to 'c', 1 at 'd' and 2
// from 'e' on, so 'c' tries match 0 and 'd' tries match 1.
void
vln_http_sub_init_tables(vln_http_sub_tables_t *tables,
    vln_http_sub_match_t *match, vln_uint_t n)
{
    u_char      c;
    vln_uint_t  i, j, min, max, ch;

    min = match[0].match.len;
    max = match[0].match.len;

    for (i = 1; i < n; i++) {
        min = vln_min(min, match[i].match.len);
        max = vln_max(max, match[i].match.len);
    }

    tables->min_match_len = min;
    tables->max_match_len = max;

    // Must be set before the sort, since the comparison reads it. Matches sharing this byte become
    // neighbours, which the index ranges rely on.
    vln_http_sub_sort_pos = min - 1;
    vln_sort(match, n, sizeof(vln_http_sub_match_t),
             vln_http_sub_cmp_matches);

    // A shift entry is one byte, so jumps are capped at 255; a jump shorter than possible costs
    // time but skips no match.
    min = vln_min(min, 255);
    vln_memset(tables->shift, min, 256);

    for (i = 0; i < n; i++) {
        for (j = 0; j < min; j++) {
            // Distances count back from the window's last byte and the smallest wins. This needs
            // the uncapped length, as min may have been lowered.
            c = match[i].match.data[tables->min_match_len - 1 - j];
            tables->shift[c] = vln_min(tables->shift[c], (u_char) j);
        }
    }

    ch = 0;

    for (i = 0; i < n; i++) {
        c = match[i].match.data[tables->min_match_len - 1];
        // A byte that ends no window gets the same value as its successor, hence an empty range;
        // the 257th entry closes the range of byte 255.
        while (ch <= c) {
            tables->index[ch++] = (u_char) i;
        }
    }

    while (ch < 257) {
        tables->index[ch++] = (u_char) n;
    }
}


vln_int_t
vln_http_sub_body_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_int_t                 rc;
    vln_buf_t                *b;
    vln_uint_t                flush, last;
    vln_http_sub_ctx_t       *ctx;
    vln_http_sub_loc_conf_t  *slcf;

    ctx = (vln_http_sub_ctx_t *) r->ctx[vln_http_sub_filter_module.ctx_index];

    if (ctx == NULL) {
        return vln_http_sub_next_body_filter(r, in);
    }

    if (in == NULL && ctx->buf == NULL && ctx->in == NULL
        && ctx->chains.busy == NULL)
    {
        return vln_http_sub_next_body_filter(r, in);
    }

    // Nothing is left to search for, but output still in busy is pushed on first so that its links
    // can be reclaimed.
    if (ctx->once && ctx->buf == NULL && ctx->in == NULL) {

        if (ctx->chains.busy) {
            if (vln_http_sub_output(r, ctx) == VLN_ERROR) {
                return VLN_ERROR;
            }
        }

        return vln_http_sub_next_body_filter(r, in);
    }

    if (in && vln_chain_add_copy(r->pool, &ctx->in, in) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http sub filter \"%V\"", &r->uri);

    slcf = (vln_http_sub_loc_conf_t *)
               r->loc_conf[vln_http_sub_filter_module.ctx_index];

    flush = 0;
    last = 0;

    while (ctx->in || ctx->buf) {

        if (ctx->buf == NULL) {
            ctx->buf = ctx->in->buf;
            ctx->in = ctx->in->next;
            ctx->pos = ctx->buf->pos;
        }

        if (ctx->buf->flush || ctx->buf->recycled) {
            flush = 1;
        }

        // flush stays set for the rest of the call, yet it reaches the scan only at the end of the
        // queued input: before that, the next buffer settles a held tail anyway.
        if (ctx->in == NULL) {
            last = flush;
        }

        // Follows the newest output buffer made from this input buffer, because that one takes
        // over its flags and shadow below.
        b = NULL;

        while (ctx->pos < ctx->buf->last) {

            rc = vln_http_sub_parse(r, ctx, last);

            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "parse: %i, looked: \"%V\" %p-%p",
                          rc, &ctx->looked, ctx->copy_start, ctx->copy_end);

            if (rc == VLN_ERROR) {
                return rc;
            }

            // These bytes came from earlier buffers, so they precede this buffer's slice. They are
            // copied since the next scan reuses the storage.
            if (ctx->saved.len) {
                vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                              "saved: \"%V\"", &ctx->saved);

                b = vln_http_sub_emit_text(r, ctx, ctx->saved.data,
                                           ctx->saved.len);
                if (b == NULL) {
                    return VLN_ERROR;
                }

                ctx->saved.len = 0;
            }

            if (ctx->copy_start != ctx->copy_end) {
                b = vln_http_sub_emit(r, ctx);
                if (b == NULL) {
                    return VLN_ERROR;
                }

                // The slice shares the input's memory or file range. Its end marks, recycled and
                // shadow are cleared because they belong on the last output buffer of this input.
                vln_memcpy(b, ctx->buf, sizeof(vln_buf_t));

                b->pos = ctx->copy_start;
                b->last = ctx->copy_end;
                b->shadow = NULL;
                b->last_buf = 0;
                b->last_in_chain = 0;
                b->recycled = 0;

                // file_last is computed while file_pos still corresponds to ctx->buf->pos. With
                // file_pos 1000 and a slice from byte 20 to byte 50, file_last becomes 1050 and
                // then file_pos 1020.
                if (b->in_file) {
                    b->file_last = b->file_pos
                                   + (b->last - ctx->buf->pos);
                    b->file_pos += b->pos - ctx->buf->pos;
                }
            }

            if (rc == VLN_AGAIN) {
                continue;
            }

            /* a match: its replacement */

            b = vln_http_sub_replace(r, ctx, ctx->index);
            if (b == NULL) {
                return VLN_ERROR;
            }

            // index names the candidate to resume with; after a hit the next window must start
            // from its first one.
            ctx->index = 0;

            // The scan skips used searches under once, so each is counted a single time and
            // equality means none is left.
            if (slcf->once && ++ctx->applied == ctx->matches->nelts) {
                ctx->once = 1;
            }
        }

        if (ctx->looked.len
            && (ctx->buf->last_buf || ctx->buf->last_in_chain))
        {
            b = vln_http_sub_emit_text(r, ctx, ctx->looked.data,
                                       ctx->looked.len);
            if (b == NULL) {
                return VLN_ERROR;
            }

            ctx->looked.len = 0;
        }

        if (ctx->buf->last_buf || ctx->buf->flush || ctx->buf->sync
            || vln_buf_in_memory(ctx->buf))
        {
            // The input's bytes may all have been held back, or there were none; an empty sync
            // buffer then carries the flags and the shadow.
            if (b == NULL) {
                b = vln_http_sub_emit(r, ctx);
                if (b == NULL) {
                    return VLN_ERROR;
                }

                b->sync = 1;
            }

            b->last_buf = ctx->buf->last_buf;
            b->last_in_chain = ctx->buf->last_in_chain;
            b->flush = ctx->buf->flush;
            // Output is reclaimed in order, so once this last piece is sent the input buffer is
            // finished, and vln_http_text_output marks it consumed through shadow.
            b->shadow = ctx->buf;
            b->recycled = ctx->buf->recycled;
        }

        ctx->buf = NULL;
    }

    // Everything was held in looked, so there is nothing to pass on yet.
    if (ctx->chains.out == NULL && ctx->chains.busy == NULL) {
        return VLN_OK;
    }

    return vln_http_sub_output(r, ctx);
}


static vln_buf_t *
vln_http_sub_emit(vln_http_request_t *r, vln_http_sub_ctx_t *ctx)
{
    return vln_http_text_emit(r, &ctx->chains, &vln_http_sub_filter_module);
}


/* A memory buffer with a copy of data (held bytes that change later). */
static vln_buf_t *
vln_http_sub_emit_text(vln_http_request_t *r, vln_http_sub_ctx_t *ctx,
    u_char *data, size_t len)
{
    u_char     *p;
    vln_buf_t  *b;

    p = (u_char *) vln_pnalloc(r->pool, len);
    if (p == NULL) {
        return NULL;
    }

    vln_memcpy(p, data, len);

    b = vln_http_sub_emit(r, ctx);
    if (b == NULL) {
        return NULL;
    }

    b->memory = 1;
    b->pos = p;
    b->last = p + len;

    return b;
}


/* The replacement of match n, evaluated on its first use. */
static vln_buf_t *
vln_http_sub_replace(vln_http_request_t *r, vln_http_sub_ctx_t *ctx,
    vln_uint_t n)
{
    vln_buf_t             *b;
    vln_str_t             *sub;
    vln_http_sub_match_t  *match;

    match = (vln_http_sub_match_t *) ctx->matches->elts;
    sub = &ctx->sub[n];

    // Null data means the search is still unused in this response; later matches reuse the stored
    // value.
    if (sub->data == NULL) {
        if (vln_http_complex_value(r, match[n].value, sub) != VLN_OK) {
            return NULL;
        }

        if (sub->data == NULL) {
            /* marks the replacement used, for once */
            sub->data = (u_char *) "";
        }
    }

    b = vln_http_sub_emit(r, ctx);
    if (b == NULL) {
        return NULL;
    }

    if (sub->len) {
        b->memory = 1;
        b->pos = sub->data;
        b->last = sub->data + sub->len;

    } else {
        b->sync = 1;
    }

    return b;
}


static vln_int_t
vln_http_sub_output(vln_http_request_t *r, vln_http_sub_ctx_t *ctx)
{
    return vln_http_text_output(r, &ctx->chains, vln_http_sub_next_body_filter,
                                "sub", VLN_HTTP_SUB_BUFFERED,
                                ctx->in || ctx->buf);
}


/* One search string at window start (relative to pos; below 0 in looked). */
static vln_int_t
vln_http_sub_match(vln_http_sub_ctx_t *ctx, ssize_t start, vln_str_t *m)
{
    u_char  *p, *last, *pat, *pat_end;

    pat = m->data;
    pat_end = m->data + m->len;

    // The comparison starts in looked and goes on at pos. With "<he" held, start -3 and the
    // pattern "<head>", three bytes come from looked and "ad>" from the buffer. Patterns are
    // lower-cased already, so only body bytes are folded.
    if (start < 0) {
        p = ctx->looked.data + ctx->looked.len + start;
        last = ctx->looked.data + ctx->looked.len;

        while (p < last && pat < pat_end) {
            if (vln_tolower(*p) != *pat) {
                return VLN_DECLINED;
            }

            p++;
            pat++;
        }

        p = ctx->pos;

    } else {
        p = ctx->pos + start;
    }

    while (p < ctx->buf->last && pat < pat_end) {
        if (vln_tolower(*p) != *pat) {
            return VLN_DECLINED;
        }

        p++;
        pat++;
    }

    if (pat < pat_end) {
        /* the buffer ended inside a possible match */
        return VLN_AGAIN;
    }

    return VLN_OK;
}


/*
 * Scans the rest of the current buffer.  VLN_OK: a match at ctx->index
 * was found; VLN_AGAIN: the buffer is consumed.  Either way saved holds
 * earlier bytes now known to be text, copy_start..copy_end the text of
 * this buffer before the match or the held tail, and looked the bytes
 * that may still begin a match.  With flush, a tail that begins no
 * search is let go now rather than held for the next buffer.
 */
static vln_int_t
vln_http_sub_parse(vln_http_request_t *r, vln_http_sub_ctx_t *ctx,
    vln_uint_t flush)
{
    u_char                  c, *p;
    ssize_t                 offset, start, next, end, len, from;
    vln_int_t               rc;
    vln_uint_t              i, to, min_match_len, once;
    vln_http_sub_match_t   *match;
    vln_http_sub_tables_t  *tables;

    once = ((vln_http_sub_loc_conf_t *)
                r->loc_conf[vln_http_sub_filter_module.ctx_index])->once;

    offset = ctx->offset;
    end = ctx->buf->last - ctx->pos;

    tables = ctx->tables;
    match = (vln_http_sub_match_t *) ctx->matches->elts;
    min_match_len = tables->min_match_len;

    // This offset puts the window's start exactly at end, so the code at again releases all held
    // bytes and the whole buffer.
    if (ctx->once) {
        /* every search was applied: the rest is text */
        offset = end + (ssize_t) min_match_len - 1;
        goto again;
    }

    while (offset < end) {

        c = offset < 0 ? ctx->looked.data[(ssize_t) ctx->looked.len + offset]
                       : ctx->pos[offset];
        c = vln_tolower(c);

        if (tables->shift[c]) {
            offset += tables->shift[c];
            continue;
        }

        start = offset - (ssize_t) min_match_len + 1;

        // After an undecided comparison the same window is scanned again with more input; the
        // candidates before ctx->index were already ruled out.
        i = vln_max((vln_uint_t) tables->index[c], ctx->index);
        to = tables->index[c + 1];

        for ( /* void */ ; i < to; i++) {

            if (once && ctx->sub[i].data) {
                continue;
            }

            rc = vln_http_sub_match(ctx, start, &match[i].match);

            if (rc == VLN_DECLINED) {
                continue;
            }

            ctx->index = i;

            if (rc == VLN_AGAIN) {
                goto again;
            }

            // Scanning resumes behind the match. With the single search "abc" and the text
            // "xxabcyy", offset is 4 and start 2 at the hit: next and end become 5, "xx" is
            // copied, and the stored offset 7 drops to 2 once end is subtracted.
            ctx->offset = offset + (ssize_t) match[i].match.len;
            next = start + (ssize_t) match[i].match.len;
            end = vln_max(next, 0);
            rc = VLN_OK;

            goto done;
        }

        // This byte has shift 0, so the window can move by just one.
        offset++;
        ctx->index = 0;
    }

    // Tries each start left in the tail and stops at the first that may still become a match. For
    // the search "<head>" and a buffer ending in "text <h", "text " is released and "<h" stays
    // held.
    if (flush) {
        for ( ;; ) {
            start = offset - (ssize_t) min_match_len + 1;

            if (start >= end) {
                break;
            }

            for (i = 0; i < ctx->matches->nelts; i++) {
                if (once && ctx->sub[i].data) {
                    continue;
                }

                if (vln_http_sub_match(ctx, start, &match[i].match)
                    == VLN_AGAIN)
                {
                    goto again;
                }
            }

            offset++;
        }
    }

again:

    // A jump begins below end and is at most min_match_len long, so start does not pass end and
    // the copied slice stays inside the buffer.
    ctx->offset = offset;
    start = offset - (ssize_t) min_match_len + 1;
    next = start;
    rc = VLN_AGAIN;

done:

    /* held bytes before the window are text now */
    len = (ssize_t) ctx->looked.len + vln_min(start, 0);
    if (len < 0) {
        len = 0;
    }

    ctx->saved.len = (size_t) len;
    // Must come before looked is rewritten below.
    vln_memcpy(ctx->saved.data, ctx->looked.data, ctx->saved.len);

    if (start > 0) {
        ctx->copy_start = ctx->pos;
        ctx->copy_end = ctx->pos + start;

    } else {
        ctx->copy_start = NULL;
        ctx->copy_end = NULL;
    }

    /* what may still begin a match: the end of looked, then the buffer */
    p = ctx->looked.data;

    // Part of the old held bytes remains undecided and moves to the front; the ranges can overlap,
    // hence memmove.
    if (next < 0) {
        vln_memmove(p, ctx->looked.data + ctx->looked.len + next,
                    (size_t) -next);
        p += -next;
    }

    from = vln_max(next, 0);
    // After a match end equals from, so nothing is added. Otherwise the tail is held, which is
    // always shorter than max_match_len.
    if (end > from) {
        p = vln_cpymem(p, ctx->pos + from, (size_t) (end - from));
    }

    ctx->looked.len = p - ctx->looked.data;

    // Both are rebased by the same amount, so offset still names the same byte relative to the new
    // pos.
    ctx->pos += end;
    ctx->offset -= end;

    return rc;
}
