/*
 * The FastCGI response: the header block carried by the first STDOUT
 * records (lines may be split over records), STDERR logged on the way,
 * then the body from STDOUT records up to END_REQUEST, buffered through
 * the event pipe or passed on as it comes.
 */
#include "vln_http_fastcgi.h"
#include "vln_http_cgi_status.h"
#include "vln_http_cache.h"
#include "vln_http_proxy_module.h"


/* One header line of r's parser state into the upstream's headers_in,
 * through the known headers' handlers.  VLN_OK, or their result. */
static vln_int_t
vln_http_fastcgi_header_line(vln_http_request_t *r)
{
    vln_header_line_t              *h;
    vln_http_upstream_t            *u;
    vln_http_upstream_header_t     *hh;
    vln_http_upstream_main_conf_t  *umcf;

    u = r->upstream;

    h = vln_http_proxy_push_line(r, &u->headers_in.headers,
                                 r->header_name_start,
                                 r->header_name_end - r->header_name_start,
                                 r->header_start,
                                 r->header_end - r->header_start);
    if (h == NULL) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http fastcgi header: \"%V: %V\"", &h->name, &h->value);

    umcf = (vln_http_upstream_main_conf_t *)
               r->main_conf[vln_http_upstream_module.ctx_index];

    hh = (vln_http_upstream_header_t *)
             vln_hash_find(&umcf->headers_in_hash, h->hash, h->lowcase_name,
                           h->name.len);

    if (hh) {
        return hh->handler(r, h, hh->offset);
    }

    return VLN_OK;
}


/* Keeps start..end, the part of a header line that a record ended. */
static vln_int_t
vln_http_fastcgi_save_part(vln_http_request_t *r, vln_http_fastcgi_ctx_t *f,
    u_char *start, u_char *end)
{
    vln_http_fastcgi_split_part_t  *part;

    if (f->split_parts == NULL) {
        f->split_parts = vln_array_create(r->pool, 2,
                                          sizeof(vln_http_fastcgi_split_part_t));
        if (f->split_parts == NULL) {
            return VLN_ERROR;
        }
    }

    part = (vln_http_fastcgi_split_part_t *) vln_array_push(f->split_parts);
    if (part == NULL) {
        return VLN_ERROR;
    }

    /* the buffer may be read into again: the part is copied */
    part->start = (u_char *) vln_pnalloc(r->pool, end - start);
    if (part->start == NULL) {
        return VLN_ERROR;
    }

    part->end = vln_cpymem(part->start, start, end - start);

    return VLN_OK;
}


/* The saved parts and start..end as one line, parsed again.  The
 * parser's result, or VLN_ERROR. */
static vln_int_t
vln_http_fastcgi_join(vln_http_request_t *r, vln_http_fastcgi_ctx_t *f,
    u_char *start, u_char *end)
{
    u_char                         *p;
    size_t                          size;
    vln_int_t                       rc;
    vln_buf_t                       b;
    vln_uint_t                      i;
    vln_http_fastcgi_split_part_t  *part;

    part = (vln_http_fastcgi_split_part_t *) f->split_parts->elts;

    size = end - start;
    for (i = 0; i < f->split_parts->nelts; i++) {
        size += part[i].end - part[i].start;
    }

    p = (u_char *) vln_pnalloc(r->pool, size);
    if (p == NULL) {
        return VLN_ERROR;
    }

    vln_memzero(&b, sizeof(vln_buf_t));
    b.pos = p;
    b.start = p;

    for (i = 0; i < f->split_parts->nelts; i++) {
        p = vln_cpymem(p, part[i].start, part[i].end - part[i].start);
    }

    p = vln_cpymem(p, start, end - start);

    b.last = p;
    b.end = p;

    f->split_parts->nelts = 0;

    r->state = 0;
    rc = vln_http_parse_header_line(r, &b, 1);

    if (rc != VLN_OK && rc != VLN_HTTP_PARSE_HEADER_DONE) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "invalid header after joining FastCGI records");
        return VLN_ERROR;
    }

    return rc;
}


/* The next state once a record's content is used up. */
static void
vln_http_fastcgi_record_done(vln_http_fastcgi_ctx_t *f)
{
    f->state = f->padding ? vln_http_fastcgi_st_padding
                          : vln_http_fastcgi_st_version;
}


/* STDERR content of the header stage.  VLN_OK, or invalid when it holds
 * a fastcgi_catch_stderr text. */
static vln_int_t
vln_http_fastcgi_header_stderr(vln_http_request_t *r,
    vln_http_fastcgi_ctx_t *f, vln_http_fastcgi_loc_conf_t *flcf)
{
    u_char               *end;
    vln_http_upstream_t  *u;

    u = r->upstream;

    if (f->length) {
        end = u->buffer.pos + f->length;
        if (end > u->buffer.last) {
            end = u->buffer.last;
        }

        if (vln_http_fastcgi_stderr(r->connection->log, u->buffer.pos, end,
                                    flcf->catch_stderr)
            != VLN_OK)
        {
            return VLN_HTTP_UPSTREAM_INVALID_HEADER;
        }

        f->length -= end - u->buffer.pos;
        u->buffer.pos = end;
    }

    if (f->length == 0) {
        vln_http_fastcgi_record_done(f);
    }

    if (u->buffer.pos == u->buffer.last && !f->fastcgi_stdout) {
        /* nothing of the header yet: read from the start again (after
         * the room of the cache's header), so that any amount of STDERR
         * passes through the header buffer */
        u->buffer.pos = u->buffer.start
                        + (r->cache ? r->cache->header_start : 0);
        u->buffer.last = u->buffer.pos;
        f->large_stderr = 1;
    }

    return VLN_OK;
}


/* Header lines within the current STDOUT record.  VLN_OK at the end of
 * the header, VLN_AGAIN for more, or an error result. */
static vln_int_t
vln_http_fastcgi_header_lines(vln_http_request_t *r,
    vln_http_fastcgi_ctx_t *f)
{
    u_char               *start, *last, *line, *room, *header;
    size_t                n;
    vln_int_t             rc;
    vln_uint_t            ends_here;
    vln_http_upstream_t  *u;

    u = r->upstream;

    if (f->large_stderr && r->cache) {
        /*
         * The cache keeps the header's records from its room on and
         * reads them again on a hit: what is left of STDERR read over
         * before this record must not stand between, so the record
         * moves down to the room.
         */
        room = u->buffer.start + r->cache->header_start;
        header = u->buffer.pos - VLN_HTTP_FASTCGI_HEADER_SIZE;

        if (header > room) {
            n = u->buffer.last - header;
            vln_memmove(room, header, n);
            u->buffer.pos = room + VLN_HTTP_FASTCGI_HEADER_SIZE;
            u->buffer.last = room + n;
        }
    }

    f->fastcgi_stdout = 1;
    f->large_stderr = 0;

    start = u->buffer.pos;

    if (f->part_start == NULL) {
        f->part_start = start;
    }
    last = u->buffer.last;
    ends_here = (size_t) (last - start) >= f->length;

    if (ends_here) {
        /* the parser sees no byte past the record */
        u->buffer.last = start + f->length;
    }

    for ( ;; ) {
        line = u->buffer.pos;

        rc = vln_http_parse_header_line(r, &u->buffer, 1);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http fastcgi parser: %i", rc);

        if (rc == VLN_AGAIN) {
            break;
        }

        if ((rc == VLN_OK || rc == VLN_HTTP_PARSE_HEADER_DONE)
            && f->split_parts && f->split_parts->nelts)
        {
            rc = vln_http_fastcgi_join(r, f, f->part_start, u->buffer.pos);
            if (rc == VLN_ERROR) {
                return VLN_ERROR;
            }
        }

        if (rc == VLN_OK) {
            rc = vln_http_fastcgi_header_line(r);
            if (rc != VLN_OK) {
                u->buffer.last = last;
                return rc;
            }

            continue;
        }

        if (rc == VLN_HTTP_PARSE_HEADER_DONE) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http fastcgi header done");

            f->length -= u->buffer.pos - start;
            if (f->length == 0) {
                vln_http_fastcgi_record_done(f);
            }

            u->buffer.last = last;
            r->state = 0;

            return vln_http_cgi_status(r, u, 0);
        }

        /* an invalid line: the parser stopped past its bad byte */

        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid header: \"%*s\\x%02xd...\"",
                      (size_t) (u->buffer.pos - 1 - r->header_name_start),
                      r->header_name_start, (int) u->buffer.pos[-1]);

        u->buffer.last = last;
        return VLN_HTTP_UPSTREAM_INVALID_HEADER;
    }

    f->length -= u->buffer.pos - start;
    u->buffer.last = last;

    if (!ends_here) {
        /* the record goes on in the next read */
        return VLN_AGAIN;
    }

    vln_http_fastcgi_record_done(f);

    if (r->state != 0) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "upstream split a header line in FastCGI records");

        /* the line began in this record, or at its start when it began
         * in an earlier one */
        line = (f->split_parts && f->split_parts->nelts)
               ? f->part_start : r->header_name_start;

        if (vln_http_fastcgi_save_part(r, f, line, u->buffer.pos) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_DECLINED;
}


vln_int_t
vln_http_fastcgi_process_header(vln_http_request_t *r)
{
    vln_int_t                     rc;
    vln_http_upstream_t          *u;
    vln_http_fastcgi_ctx_t       *f;
    vln_http_fastcgi_loc_conf_t  *flcf;

    u = r->upstream;
    f = (vln_http_fastcgi_ctx_t *) r->ctx[vln_http_fastcgi_module.ctx_index];
    flcf = (vln_http_fastcgi_loc_conf_t *)
               r->loc_conf[vln_http_fastcgi_module.ctx_index];

    for ( ;; ) {

        if (f->state < vln_http_fastcgi_st_data) {
            f->pos = u->buffer.pos;
            f->last = u->buffer.last;

            rc = vln_http_fastcgi_process_record(f, r->connection->log);

            u->buffer.pos = f->pos;

            if (rc == VLN_AGAIN) {
                return VLN_AGAIN;
            }

            if (rc == VLN_ERROR) {
                return VLN_HTTP_UPSTREAM_INVALID_HEADER;
            }

            if (f->type != VLN_HTTP_FASTCGI_STDOUT
                && f->type != VLN_HTTP_FASTCGI_STDERR)
            {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "upstream sent unexpected FastCGI record: %ui",
                              f->type);
                return VLN_HTTP_UPSTREAM_INVALID_HEADER;
            }

            if (f->type == VLN_HTTP_FASTCGI_STDOUT && f->length == 0) {
                vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                              "upstream prematurely closed FastCGI stdout");
                return VLN_HTTP_UPSTREAM_INVALID_HEADER;
            }

            /* a header line going on here starts at this record's data */
            f->part_start = NULL;
        }

        if (f->state == vln_http_fastcgi_st_padding) {
            if ((size_t) (u->buffer.last - u->buffer.pos) > f->padding) {
                u->buffer.pos += f->padding;
                f->state = vln_http_fastcgi_st_version;
                continue;
            }

            f->padding -= u->buffer.last - u->buffer.pos;
            u->buffer.pos = u->buffer.last;

            if (f->padding == 0) {
                f->state = vln_http_fastcgi_st_version;
            }

            return VLN_AGAIN;
        }

        /* record content */

        if (f->type == VLN_HTTP_FASTCGI_STDERR) {
            rc = vln_http_fastcgi_header_stderr(r, f, flcf);
            if (rc != VLN_OK) {
                return rc;
            }

            if (u->buffer.pos == u->buffer.last) {
                return VLN_AGAIN;
            }

            continue;
        }

        if (u->buffer.pos == u->buffer.last) {
            return VLN_AGAIN;
        }

        rc = vln_http_fastcgi_header_lines(r, f);

        if (rc != VLN_DECLINED) {
            return rc;
        }
    }
}


/* The bytes the record parser needs next, at least 1. */
static vln_off_t
vln_http_fastcgi_wanted(vln_http_fastcgi_ctx_t *f)
{
    if (f->state < vln_http_fastcgi_st_data) {
        return 1;
    }

    if (f->state == vln_http_fastcgi_st_padding) {
        return f->padding ? (vln_off_t) f->padding : 1;
    }

    return f->length ? (vln_off_t) f->length : 1;
}


vln_int_t
vln_http_fastcgi_input_filter_init(void *data)
{
    vln_http_request_t      *r;
    vln_http_upstream_t     *u;
    vln_http_fastcgi_ctx_t  *f;

    r = (vln_http_request_t *) data;
    u = r->upstream;
    f = (vln_http_fastcgi_ctx_t *) r->ctx[vln_http_fastcgi_module.ctx_index];

    if (u->headers_in.status_n == VLN_HTTP_NO_CONTENT
        || u->headers_in.status_n == VLN_HTTP_NOT_MODIFIED)
    {
        f->rest = 0;

    } else if (r->method == VLN_HTTP_HEAD) {
        f->rest = -2;

    } else {
        f->rest = u->headers_in.content_length_n;
    }

    /*
     * The response ends with its END_REQUEST record, not with the
     * connection: a close before it is an upstream error.  So the relay
     * always waits for a definite number of bytes, the fewest the record
     * parser needs next.
     */
    u->pipe->length = vln_http_fastcgi_wanted(f);
    u->length = 1;

    return VLN_OK;
}


/*
 * The record stream of one read, for both relays: STDOUT content is
 * handed to data(ctx, start, end) (cut at Content-Length), STDERR
 * logged.  Returns VLN_OK when the bytes ran out, VLN_DONE at the end of
 * the response (*keepalive set when END_REQUEST ended exactly with the
 * read bytes), VLN_DECLINED for a premature end, VLN_ERROR.
 */
typedef vln_int_t (*vln_http_fastcgi_data_pt)(void *ctx, u_char *start,
    u_char *end);

static vln_int_t
vln_http_fastcgi_records(vln_http_request_t *r, vln_http_fastcgi_ctx_t *f,
    vln_http_fastcgi_data_pt data, void *ctx, vln_uint_t *keepalive)
{
    u_char                       *end;
    vln_int_t                     rc;
    vln_http_fastcgi_loc_conf_t  *flcf;

    flcf = (vln_http_fastcgi_loc_conf_t *)
               r->loc_conf[vln_http_fastcgi_module.ctx_index];

    *keepalive = 0;

    for ( ;; ) {

        if (f->state < vln_http_fastcgi_st_data) {
            rc = vln_http_fastcgi_process_record(f, r->connection->log);

            if (rc == VLN_AGAIN) {
                return VLN_OK;
            }

            if (rc == VLN_ERROR) {
                return VLN_ERROR;
            }

            if (f->type == VLN_HTTP_FASTCGI_STDOUT && f->length == 0) {
                vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                              "http fastcgi closed stdout");

                if (f->rest > 0) {
                    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                                  "upstream prematurely closed "
                                  "FastCGI stdout");
                    return VLN_DECLINED;
                }

                if (!flcf->keep_conn) {
                    return VLN_DONE;
                }

                vln_http_fastcgi_record_done(f);
                continue;
            }

            if (f->type == VLN_HTTP_FASTCGI_END_REQUEST) {
                vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                              "http fastcgi sent end request");

                if (f->rest > 0) {
                    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                                  "upstream prematurely closed "
                                  "FastCGI request");
                    return VLN_DECLINED;
                }

                if (!flcf->keep_conn) {
                    return VLN_DONE;
                }
            }
        }

        if (f->state == vln_http_fastcgi_st_padding) {
            if ((size_t) (f->last - f->pos) < f->padding) {
                f->padding -= f->last - f->pos;
                f->pos = f->last;
                return VLN_OK;
            }

            f->pos += f->padding;
            f->padding = 0;
            f->state = vln_http_fastcgi_st_version;

            if (f->type == VLN_HTTP_FASTCGI_END_REQUEST) {
                /* reusable only when nothing follows the record */
                *keepalive = (f->pos == f->last);
                return VLN_DONE;
            }

            continue;
        }

        /* record content */

        end = f->pos + f->length;
        if (end > f->last) {
            end = f->last;
        }

        if (f->type == VLN_HTTP_FASTCGI_STDERR && end > f->pos) {
            (void) vln_http_fastcgi_stderr(r->connection->log, f->pos, end,
                                           NULL);

        } else if (f->type == VLN_HTTP_FASTCGI_STDOUT && end > f->pos) {

            if (f->rest == -2) {
                f->rest = r->upstream->headers_in.content_length_n;
            }

            if (f->rest == 0) {
                vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                              "upstream sent more data than specified in "
                              "\"Content-Length\" header");
                return VLN_DONE;
            }

            if (f->rest > 0 && end - f->pos > f->rest) {
                vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                              "upstream sent more data than specified in "
                              "\"Content-Length\" header");

                if (data(ctx, f->pos, f->pos + f->rest) != VLN_OK) {
                    return VLN_ERROR;
                }

                f->rest = 0;
                return VLN_DONE;
            }

            if (data(ctx, f->pos, end) != VLN_OK) {
                return VLN_ERROR;
            }

            if (f->rest > 0) {
                f->rest -= end - f->pos;
            }
        }

        f->length -= end - f->pos;
        f->pos = end;

        if (f->length) {
            return VLN_OK;
        }

        if (f->type == VLN_HTTP_FASTCGI_END_REQUEST) {
            /* the end is decided once its padding is in */
            f->state = vln_http_fastcgi_st_padding;
            continue;
        }

        vln_http_fastcgi_record_done(f);
    }
}


/* The pipe's side of a STDOUT piece: a body buffer over the raw one. */
typedef struct {
    vln_event_pipe_t   *p;
    vln_buf_t          *raw;
    vln_buf_t          *last;
    vln_buf_t         **prev;
} vln_http_fastcgi_pipe_ctx_t;


static vln_int_t
vln_http_fastcgi_pipe_data(void *data, u_char *start, u_char *end)
{
    vln_buf_t                    *b;
    vln_chain_t                  *cl;
    vln_event_pipe_t             *p;
    vln_http_fastcgi_pipe_ctx_t  *pc;

    pc = (vln_http_fastcgi_pipe_ctx_t *) data;
    p = pc->p;

    cl = vln_chain_get_free_buf(p->pool, &p->free);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    b = cl->buf;
    vln_memzero(b, sizeof(vln_buf_t));

    b->pos = start;
    b->last = end;
    b->start = pc->raw->start;
    b->end = pc->raw->end;
    b->tag = p->tag;
    b->temporary = 1;
    b->recycled = 1;
    b->num = pc->raw->num;

    *pc->prev = b;
    pc->prev = &b->shadow;
    pc->last = b;

    if (p->in) {
        *p->last_in = cl;
    } else {
        p->in = cl;
    }

    p->last_in = &cl->next;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, p->log, 0, "input buf #%d %p",
                  b->num, b->pos);

    return VLN_OK;
}


vln_int_t
vln_http_fastcgi_input_filter(vln_event_pipe_t *p, vln_buf_t *buf)
{
    vln_int_t                     rc;
    vln_uint_t                    keepalive;
    vln_http_request_t           *r;
    vln_http_fastcgi_ctx_t       *f;
    vln_http_fastcgi_pipe_ctx_t   pc;

    if (buf->pos == buf->last) {
        return VLN_OK;
    }

    r = (vln_http_request_t *) p->input_ctx;
    f = (vln_http_fastcgi_ctx_t *) r->ctx[vln_http_fastcgi_module.ctx_index];

    if (p->upstream_done || f->closed) {
        r->upstream->keepalive = 0;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, p->log, 0,
                      "http fastcgi data after close");

        return vln_event_pipe_add_free_buf(p, buf);
    }

    pc.p = p;
    pc.raw = buf;
    pc.last = NULL;
    pc.prev = &buf->shadow;

    f->pos = buf->pos;
    f->last = buf->last;

    rc = vln_http_fastcgi_records(r, f, vln_http_fastcgi_pipe_data, &pc,
                                  &keepalive);

    switch (rc) {

    case VLN_ERROR:
        return VLN_ERROR;

    case VLN_DECLINED:
        p->upstream_error = 1;
        p->upstream_eof = 0;
        f->closed = 1;
        break;

    case VLN_DONE:
        p->upstream_done = 1;
        r->upstream->keepalive = keepalive;
        break;

    default:
        p->length = vln_http_fastcgi_wanted(f);
        break;
    }

    if (pc.last) {
        pc.last->shadow = buf;
        pc.last->last_shadow = 1;
        return VLN_OK;
    }

    /* nothing of the body in it: the buffer can be read into again */
    return vln_event_pipe_add_free_buf(p, buf);
}


/* The unbuffered side: a flush buffer on the out chain. */
static vln_int_t
vln_http_fastcgi_out_data(void *data, u_char *start, u_char *end)
{
    vln_chain_t          *cl, **ll;
    vln_http_request_t   *r;
    vln_http_upstream_t  *u;

    r = (vln_http_request_t *) data;
    u = r->upstream;

    for (ll = &u->out_bufs; *ll; ll = &(*ll)->next) { /* void */ }

    cl = vln_chain_get_free_buf(r->pool, &u->free_bufs);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    *ll = cl;

    cl->buf->flush = 1;
    cl->buf->memory = 1;
    cl->buf->pos = start;
    cl->buf->last = end;
    cl->buf->tag = u->output.tag;

    return VLN_OK;
}


vln_int_t
vln_http_fastcgi_non_buffered_filter(void *data, ssize_t bytes)
{
    vln_int_t                rc;
    vln_uint_t               keepalive;
    vln_http_request_t      *r;
    vln_http_upstream_t     *u;
    vln_http_fastcgi_ctx_t  *f;

    r = (vln_http_request_t *) data;
    u = r->upstream;
    f = (vln_http_fastcgi_ctx_t *) r->ctx[vln_http_fastcgi_module.ctx_index];

    f->pos = u->buffer.last;
    f->last = u->buffer.last + bytes;
    u->buffer.last = f->last;

    if (u->length == 0 || f->closed) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http fastcgi data after close");
        u->keepalive = 0;
        return VLN_OK;
    }

    rc = vln_http_fastcgi_records(r, f, vln_http_fastcgi_out_data, r,
                                  &keepalive);

    switch (rc) {

    case VLN_ERROR:
        return VLN_ERROR;

    case VLN_DECLINED:
        u->error = 1;
        f->closed = 1;
        break;

    case VLN_DONE:
        u->length = 0;
        u->keepalive = keepalive;
        break;

    default:
        break;
    }

    return VLN_OK;
}
