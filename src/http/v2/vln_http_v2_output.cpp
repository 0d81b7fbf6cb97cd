/*
 * The output queue of an HTTP/2 connection and the stream priority tree.
 *
 * Everything the connection sends is a frame in one singly linked queue,
 * newest first, flushed oldest first in one chain write.  Control frames
 * and HEADERS overtake the DATA frames queued since the last control or
 * blocked frame; DATA frames are ordered by the priority of their
 * streams; a frame partly written stays first, blocked, so nothing is
 * ever put before it.  Control frames and their 24-byte buffers are
 * recycled; priority nodes are reused after 32 closed ones.
 */
#include "vln_http_v2.h"
#include "vln_event_core.h"
#include "vln_event_posted.h"
#include "vln_event_timer.h"


// Frames hang from h2c->last_out through next, and the queue functions only choose a place in that
// list. vln_http_v2_send_output_queue turns the list round, joins the frames' buffers into one
// chain, writes it, and then asks each frame's handler whether its bytes are gone; at the first
// frame that is not finished it stops and keeps the rest for the next call. The priority half
// finds tree nodes by stream id and derives rank and rel_weight from their place in the tree.
// Those two values order DATA frames and waiting streams, so a change to a node has to be carried
// down to its descendants.
#define VLN_HTTP_V2_SETTINGS_PAYLOAD  18


static vln_int_t vln_http_v2_settings_frame_handler(
    vln_http_v2_connection_t *h2c, vln_http_v2_out_frame_t *frame);
static void vln_http_v2_node_children_update(vln_http_v2_node_t *node);


// Takes a control frame from the free list or builds one, then writes the 9-byte frame header so
// that buf->last stands where the payload begins. The caller must append exactly length bytes and
// queue the frame. Null means a failed allocation, the frame limit or a payload that does not fit.
vln_http_v2_out_frame_t *
vln_http_v2_get_frame(vln_http_v2_connection_t *h2c, size_t length,
    vln_uint_t type, u_char flags, vln_uint_t sid)
{
    vln_buf_t                *buf;
    vln_pool_t               *pool;
    vln_http_v2_out_frame_t  *frame;

    frame = h2c->free_frames;

    if (frame) {
        h2c->free_frames = frame->next;

        buf = frame->first->buf;
        // Only pos is reset, because the header writes below set last from it. The handler,
        // last_buf and the null stream, which marks a control frame in the queue, are kept from
        // the first use.
        buf->pos = buf->start;

        // A frame that once went out in two writes still carries the flag, and a stale one would
        // make the queue functions treat the new frame as already begun.
        frame->blocked = 0;

    } else if (h2c->frames < VLN_HTTP_V2_MAX_FRAMES) {
        /* while idle the connection pool is gone */
        pool = h2c->pool ? h2c->pool : h2c->connection->pool;

        frame = (vln_http_v2_out_frame_t *)
                    vln_pcalloc(pool, sizeof(vln_http_v2_out_frame_t));
        if (frame == NULL) {
            return NULL;
        }

        frame->first = vln_alloc_chain_link(pool);
        if (frame->first == NULL) {
            return NULL;
        }

        buf = vln_create_temp_buf(pool, VLN_HTTP_V2_CONTROL_BUF_SIZE);
        if (buf == NULL) {
            return NULL;
        }

        buf->last_buf = 1;

        frame->first->buf = buf;
        frame->last = frame->first;

        frame->handler = vln_http_v2_frame_handler;

        // Reuse does not raise the counter, so the limit bounds the frames held in memory and not
        // the frames sent. DATA frames count against the same limit.
        h2c->frames++;

    } else {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "http2 flood detected");

        h2c->connection->error = 1;
        return NULL;
    }

    // A 24-byte buffer less the 9-byte header leaves 15 bytes of payload; the largest request in
    // this file is the 8 bytes of GOAWAY.
    if (length > VLN_HTTP_V2_CONTROL_BUF_SIZE
                 - VLN_HTTP_V2_FRAME_HEADER_SIZE)
    {
        vln_log_error(VLN_LOG_ALERT, h2c->connection->log, 0,
                      "requested control frame is too large: %uz", length);
        return NULL;
    }

    frame->length = length;

    buf->last = vln_http_v2_write_len_and_type(buf->pos, (uint32_t) length,
                                               (uint32_t) type);

    *buf->last++ = flags;

    buf->last = vln_http_v2_write_sid(buf->last, (uint32_t) sid);

    return frame;
}


// Completion handler of recycled control frames: pos reaches last only when the whole buffer was
// written, and until then VLN_AGAIN keeps the frame queued. A finished frame goes back to
// free_frames through next, so the caller must read next before the call.
vln_int_t
vln_http_v2_frame_handler(vln_http_v2_connection_t *h2c,
    vln_http_v2_out_frame_t *frame)
{
    vln_buf_t  *buf;

    buf = frame->first->buf;

    if (buf->pos != buf->last) {
        return VLN_AGAIN;
    }

    frame->next = h2c->free_frames;
    h2c->free_frames = frame;

    h2c->total_bytes += VLN_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    return VLN_OK;
}


// Builds its own frame and buffer, because 9 + 18 = 27 bytes exceed a 24-byte control buffer. The
// frame is only queued here; it leaves with the next flush.
vln_int_t
vln_http_v2_send_settings(vln_http_v2_connection_t *h2c)
{
    size_t                    len;
    vln_buf_t                *buf;
    vln_chain_t              *cl;
    vln_http_v2_srv_conf_t   *h2scf;
    vln_http_v2_out_frame_t  *frame;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 send SETTINGS frame");

    frame = (vln_http_v2_out_frame_t *)
                vln_pcalloc(h2c->pool, sizeof(vln_http_v2_out_frame_t));
    if (frame == NULL) {
        return VLN_ERROR;
    }

    cl = vln_alloc_chain_link(h2c->pool);
    if (cl == NULL) {
        return VLN_ERROR;
    }

    // Three settings, each a 16-bit identifier and a 32-bit value, make 3 * 6 = 18 bytes. Another
    // setting needs six more in the constant, or the writes below would pass the end of the buffer
    // and the announced length.
    len = VLN_HTTP_V2_SETTINGS_PAYLOAD;

    buf = vln_create_temp_buf(h2c->pool, VLN_HTTP_V2_FRAME_HEADER_SIZE + len);
    if (buf == NULL) {
        return VLN_ERROR;
    }

    buf->last_buf = 1;

    cl->buf = buf;
    cl->next = NULL;

    frame->first = cl;
    frame->last = cl;
    frame->handler = vln_http_v2_settings_frame_handler;
    frame->stream = NULL;
    frame->length = len;
    frame->blocked = 0;
    frame->fin = 0;

    buf->last = vln_http_v2_write_len_and_type(buf->last, (uint32_t) len,
                                               VLN_HTTP_V2_SETTINGS_FRAME);

    *buf->last++ = VLN_HTTP_V2_NO_FLAG;

    buf->last = vln_http_v2_write_sid(buf->last, 0);

    h2scf = vln_http_v2_srv_conf(h2c);

    buf->last = vln_http_v2_write_uint16(buf->last,
                                         VLN_HTTP_V2_MAX_STREAMS_SETTING);
    buf->last = vln_http_v2_write_uint32(buf->last,
                                         (uint32_t) h2scf->concurrent_streams);

    buf->last = vln_http_v2_write_uint16(buf->last,
                                         VLN_HTTP_V2_INIT_WINDOW_SIZE_SETTING);
    // This is how much a client may send on a new stream before it has to wait for a
    // WINDOW_UPDATE.
    buf->last = vln_http_v2_write_uint32(buf->last,
                                         (uint32_t) h2scf->preread_size);

    buf->last = vln_http_v2_write_uint16(buf->last,
                                         VLN_HTTP_V2_MAX_FRAME_SIZE_SETTING);
    buf->last = vln_http_v2_write_uint32(buf->last,
                                         VLN_HTTP_V2_MAX_FRAME_SIZE);

    vln_http_v2_queue_blocked_frame(h2c, frame);

    return VLN_OK;
}


// Gives only the chain link back to the pool. The frame stays off free_frames, where
// vln_http_v2_get_frame expects frames with standard control buffers.
static vln_int_t
vln_http_v2_settings_frame_handler(vln_http_v2_connection_t *h2c,
    vln_http_v2_out_frame_t *frame)
{
    vln_buf_t  *buf;

    buf = frame->first->buf;

    if (buf->pos != buf->last) {
        return VLN_AGAIN;
    }

    vln_free_chain(h2c->pool, frame->first);

    return VLN_OK;
}


// The acknowledgement is an empty SETTINGS frame with the ACK flag. It joins at the newest end and
// so leaves after everything already queued, unlike the other control frames here, which overtake.
vln_int_t
vln_http_v2_settings_ack(vln_http_v2_connection_t *h2c)
{
    vln_http_v2_out_frame_t  *frame;

    frame = vln_http_v2_get_frame(h2c, 0, VLN_HTTP_V2_SETTINGS_FRAME,
                                  VLN_HTTP_V2_ACK_FLAG, 0);
    if (frame == NULL) {
        return VLN_ERROR;
    }

    vln_http_v2_queue_frame(h2c, frame);

    return VLN_OK;
}


/* Queues a control frame whose payload is one 32-bit value. */
static vln_int_t
vln_http_v2_send_uint32_frame(vln_http_v2_connection_t *h2c,
    vln_uint_t type, vln_uint_t sid, uint32_t value)
{
    vln_buf_t                *buf;
    vln_http_v2_out_frame_t  *frame;

    frame = vln_http_v2_get_frame(h2c, 4, type, VLN_HTTP_V2_NO_FLAG, sid);
    if (frame == NULL) {
        return VLN_ERROR;
    }

    buf = frame->last->buf;

    buf->last = vln_http_v2_write_uint32(buf->last, value);

    vln_http_v2_queue_blocked_frame(h2c, frame);

    return VLN_OK;
}


// A sid of zero enlarges the window of the whole connection, another sid that of the one stream.
vln_int_t
vln_http_v2_send_window_update(vln_http_v2_connection_t *h2c, vln_uint_t sid,
    size_t window)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 send WINDOW_UPDATE frame sid:%ui, window:%uz",
                  sid, window);

    return vln_http_v2_send_uint32_frame(h2c, VLN_HTTP_V2_WINDOW_UPDATE_FRAME,
                                         sid, (uint32_t) window);
}


vln_int_t
vln_http_v2_send_rst_stream(vln_http_v2_connection_t *h2c, vln_uint_t sid,
    vln_uint_t status)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 send RST_STREAM frame sid:%ui, status:%ui",
                  sid, status);

    return vln_http_v2_send_uint32_frame(h2c, VLN_HTTP_V2_RST_STREAM_FRAME,
                                         sid, (uint32_t) status);
}


// The payload is two 32-bit values, 8 bytes: the last stream id, which tells the client that
// streams above it were not processed, and the error code.
vln_int_t
vln_http_v2_send_goaway(vln_http_v2_connection_t *h2c, vln_uint_t status)
{
    vln_buf_t                *buf;
    vln_http_v2_out_frame_t  *frame;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 send GOAWAY frame: last sid %ui, error %ui",
                  h2c->last_sid, status);

    frame = vln_http_v2_get_frame(h2c, 8, VLN_HTTP_V2_GOAWAY_FRAME,
                                  VLN_HTTP_V2_NO_FLAG, 0);
    if (frame == NULL) {
        return VLN_ERROR;
    }

    buf = frame->last->buf;

    buf->last = vln_http_v2_write_sid(buf->last, (uint32_t) h2c->last_sid);
    buf->last = vln_http_v2_write_uint32(buf->last, (uint32_t) status);

    vln_http_v2_queue_blocked_frame(h2c, frame);

    return VLN_OK;
}


void
vln_http_v2_queue_frame(vln_http_v2_connection_t *h2c,
    vln_http_v2_out_frame_t *frame)
{
    frame->next = h2c->last_out;
    h2c->last_out = frame;
}


// Walks from the newest frame towards older ones and stops at the first control or blocked frame.
// With S3, S2, C1, S0 queued, newest first, where C1 is a control frame, the new frame lands
// between S2 and C1, so the wire order is S0, C1, new, S2, S3. Control frames queued this way keep
// their own order, and no bytes land inside a frame already begun.
void
vln_http_v2_queue_blocked_frame(vln_http_v2_connection_t *h2c,
    vln_http_v2_out_frame_t *frame)
{
    vln_http_v2_out_frame_t  **out;

    for (out = &h2c->last_out; *out; out = &(*out)->next) {

        if ((*out)->blocked || (*out)->stream == NULL) {
            break;
        }
    }

    frame->next = *out;
    *out = frame;
}


// Passes frames of lower priority, meaning a greater rank, or the same rank and a smaller
// rel_weight. A new frame of rank 1 and share 0.25 passes one of rank 2 and one of rank 1 with
// 0.1, and stops at rank 1 with 0.5. Equal priority also stops the walk, which keeps the frames of
// one stream in order. frame->stream must be set.
void
vln_http_v2_queue_ordered_frame(vln_http_v2_connection_t *h2c,
    vln_http_v2_out_frame_t *frame)
{
    vln_http_v2_node_t        *node;
    vln_http_v2_out_frame_t  **out;

    node = frame->stream->node;

    for (out = &h2c->last_out; *out; out = &(*out)->next) {

        if ((*out)->blocked || (*out)->stream == NULL) {
            break;
        }

        if ((*out)->stream->node->rank < node->rank
            || ((*out)->stream->node->rank == node->rank
                && (*out)->stream->node->rel_weight >= node->rel_weight))
        {
            break;
        }
    }

    frame->next = *out;
    *out = frame;
}


// VLN_OK means that the socket can still take data, VLN_AGAIN that it cannot, and VLN_ERROR that
// the connection is marked failed. A caller learns whether its own frames are gone from its own
// counters, such as stream->queued.
vln_int_t
vln_http_v2_send_output_queue(vln_http_v2_connection_t *h2c)
{
    int                        tcp_nodelay;
    vln_chain_t               *cl;
    vln_event_t               *wev;
    vln_connection_t          *c;
    vln_http_core_loc_conf_t  *clcf;
    vln_http_v2_out_frame_t   *out, *frame, *fn;

    c = h2c->connection;
    wev = c->write;

    if (c->error) {
        goto error;
    }

    if (!wev->ready) {
        return VLN_AGAIN;
    }

    cl = NULL;
    out = NULL;

    // One pass from newest to oldest builds both the list out and the buffer chain by prepending,
    // so both begin with the oldest frame: C, B, A in the queue is written as A, B, C. The last
    // link of a frame is tied to the next frame's buffers here, so handlers must stop at
    // frame->last and not at a null next.
    for (frame = h2c->last_out; frame; frame = fn) {
        frame->last->next = cl;
        cl = frame->first;

        fn = frame->next;
        frame->next = out;
        out = frame;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                      "http2 frame out: %p sid:%ui bl:%d len:%uz",
                      out, out->stream ? out->stream->node->id : 0,
                      (int) out->blocked, out->length);
    }

    // The unsent remainder is only compared with the error value, since the handlers read the
    // progress from the positions in the buffers.
    cl = c->send_chain(c, cl, 0);

    if (cl == VLN_CHAIN_ERROR) {
        goto error;
    }

    clcf = vln_http_v2_core_loc_conf(h2c);

    if (vln_handle_write_event(wev, clcf->send_lowat) != VLN_OK) {
        goto error;
    }

    // A corked socket is released now so that a short last packet is not held back, and
    // TCP_NODELAY is then applied whatever the location's tcp_nodelay says.
    if (c->tcp_nopush == VLN_TCP_NOPUSH_SET) {
        if (vln_tcp_push(c->fd) == -1) {
            vln_connection_error(c, vln_socket_errno,
                                 vln_tcp_push_n " failed");
            goto error;
        }

        c->tcp_nopush = VLN_TCP_NOPUSH_UNSET;
        tcp_nodelay = 1;

    } else {
        tcp_nodelay = clcf->tcp_nodelay ? 1 : 0;
    }

    if (tcp_nodelay && vln_tcp_nodelay(c) != VLN_OK) {
        goto error;
    }

    // Handlers run oldest first, as the bytes left. fn is read beforehand because the handler of a
    // finished frame may relink next into a free list.
    for ( /* void */ ; out; out = fn) {
        fn = out->next;

        if (out->handler(h2c, out) != VLN_OK) {
            // Set even if none of this frame's bytes went out. From now on other frames are queued
            // only after it, and the cleanup of its stream leaves it in place.
            out->blocked = 1;
            break;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, c->log, 0,
                      "http2 frame sent: %p sid:%ui bl:%d len:%uz",
                      out, out->stream ? out->stream->node->id : 0,
                      (int) out->blocked, out->length);
    }

    // What is left is turned back to newest first for last_out; after a complete flush the queue
    // becomes null.
    frame = NULL;

    for ( /* void */ ; out; out = fn) {
        fn = out->next;
        out->next = frame;
        frame = out;
    }

    h2c->last_out = frame;

    if (!wev->ready) {
        vln_event_timer_arm(wev, clcf->send_timeout);
        return VLN_AGAIN;
    }

    if (wev->timer_set) {
        vln_event_timer_disarm(wev);
    }

    return VLN_OK;

error:

    c->error = 1;

    // The failure is left to the posted write event, since callers still use the stream and the
    // connection after the return.
    if (!h2c->blocked) {
        vln_event_post(wev, &vln_posted_events);
    }

    return VLN_ERROR;
}


/* ---- priorities ---- */


vln_http_v2_node_t *
vln_http_v2_get_node_by_id(vln_http_v2_connection_t *h2c, vln_uint_t sid,
    vln_uint_t alloc)
{
    double                   weight;
    vln_uint_t               index, sum;
    vln_queue_t             *q, *children;
    vln_http_v2_node_t      *node, **next, *child, *parent;
    vln_http_v2_srv_conf_t  *h2scf;

    h2scf = vln_http_v2_srv_conf(h2c);

    // Client stream ids are odd, so the lowest bit is dropped to use all slots. With a mask of 31
    // the ids 1, 3 and 5 go to slots 0, 1 and 2, and 65 shares slot 0.
    index = (sid >> 1) & h2scf->streams_index_mask;

    for (node = h2c->streams_index[index]; node; node = node->index) {
        if (node->id == sid) {
            return node;
        }
    }

    if (!alloc) {
        return NULL;
    }

    // New nodes come from the pool of the connection and not from h2c->pool, which is gone while
    // idle. At the limit the head of the closed queue is reused, the node longest untouched,
    // because touched nodes move to the tail.
    if (h2c->closed_nodes < VLN_HTTP_V2_MAX_CLOSED_NODES) {
        node = (vln_http_v2_node_t *)
                   vln_pcalloc(h2c->connection->pool,
                               sizeof(vln_http_v2_node_t));
        if (node == NULL) {
            return NULL;
        }

    } else {
        h2c->closed_nodes--;

        q = vln_queue_head(&h2c->closed);

        vln_queue_remove(q);

        node = vln_queue_data(q, vln_http_v2_node_t, reuse);

        // The slot follows from the old id, so the node must leave the index before the id is
        // overwritten.
        for (next = &h2c->streams_index[(node->id >> 1)
                                        & h2scf->streams_index_mask];
             *next != node;
             next = &(*next)->index)
        {
            /* void */
        }

        *next = node->index;

        /* the children go to the node's parent, their weights scaled to
         * the node's share */

        parent = node->parent;

        // From here a null parent stands for the root, whose children hang on h2c->dependencies.
        if (parent != NULL && parent != VLN_HTTP_V2_ROOT) {
            children = &parent->children;

        } else {
            children = &h2c->dependencies;
            parent = NULL;
        }

        sum = 0;

        for (q = vln_queue_head(&node->children);
             q != vln_queue_sentinel(&node->children);
             q = vln_queue_next(q))
        {
            child = vln_queue_data(q, vln_http_v2_node_t, queue);
            sum += child->weight;
        }

        while (!vln_queue_empty(&node->children)) {
            q = vln_queue_head(&node->children);
            vln_queue_remove(q);

            child = vln_queue_data(q, vln_http_v2_node_t, queue);

            // A node of weight 16 with children of 32 and 64 has a sum of 96: they get 16 * 32 /
            // 96 = 5.33, cut to 5, and 10.67, cut to 10. The floor of 1 keeps a small child from a
            // zero share.
            weight = (double) node->weight * child->weight / sum;
            child->weight = weight < 1 ? 1 : (vln_uint_t) weight;

            child->parent = parent ? parent : VLN_HTTP_V2_ROOT;

            if (parent) {
                child->rank = parent->rank + 1;
                child->rel_weight = parent->rel_weight / 256 * child->weight;

            } else {
                child->rank = 1;
                child->rel_weight = (double) child->weight / 256;
            }

            vln_queue_insert_tail(children, &child->queue);

            vln_http_v2_node_children_update(child);
        }

        if (node->parent != NULL) {
            vln_queue_remove(&node->queue);
        }

        // Clearing leaves parent and stream null, by which vln_http_v2_state_priority recognises a
        // new node without a stream.
        vln_memzero(node, sizeof(vln_http_v2_node_t));
    }

    node->id = sid;

    vln_queue_init(&node->children);

    node->index = h2c->streams_index[index];
    h2c->streams_index[index] = node;

    return node;
}


// Moves the node and its subtree under stream depend, or under the root if depend is 0 or unknown.
// node->weight must be set before the call, as rel_weight is computed from it.
void
vln_http_v2_set_dependency(vln_http_v2_connection_t *h2c,
    vln_http_v2_node_t *node, vln_uint_t depend, vln_uint_t exclusive)
{
    vln_queue_t         *children, *q;
    vln_http_v2_node_t  *parent, *child, *next;

    parent = depend ? vln_http_v2_get_node_by_id(h2c, depend, 0) : NULL;

    if (parent == NULL) {
        parent = VLN_HTTP_V2_ROOT;

        // An unknown parent makes the node a plain child of the root; if it stayed exclusive, it
        // would take over every top-level stream.
        if (depend != 0) {
            exclusive = 0;
        }

        node->rank = 1;
        node->rel_weight = (1.0 / 256) * node->weight;

        children = &h2c->dependencies;

    } else {
        if (node->parent != NULL) {

            // Looks for the node among the ancestors of its new parent, since linking it there
            // unchanged would close a loop cut off from the root. Ranks fall by one per level
            // going up, so the climb can end below the node's rank.
            for (next = parent->parent;
                 next != VLN_HTTP_V2_ROOT && next->rank >= node->rank;
                 next = next->parent)
            {
                if (next != node) {
                    continue;
                }

                /* the new parent lies under the node: it moves up to
                 * the node's place first */

                vln_queue_remove(&parent->queue);
                vln_queue_insert_after(&node->queue, &parent->queue);

                parent->parent = node->parent;

                if (node->parent == VLN_HTTP_V2_ROOT) {
                    parent->rank = 1;
                    parent->rel_weight = (1.0 / 256) * parent->weight;

                } else {
                    parent->rank = node->parent->rank + 1;
                    parent->rel_weight = (node->parent->rel_weight / 256)
                                         * parent->weight;
                }

                // In the exclusive case these children pass to the node and are refreshed by the
                // update at the end.
                if (!exclusive) {
                    vln_http_v2_node_children_update(parent);
                }

                break;
            }
        }

        node->rank = parent->rank + 1;
        node->rel_weight = (parent->rel_weight / 256) * node->weight;

        // A parent without a stream sits in the closed queue; moving it to the tail puts off its
        // reuse.
        if (parent->stream == NULL) {
            vln_queue_remove(&parent->reuse);
            vln_queue_insert_tail(&h2c->closed, &parent->reuse);
        }

        children = &parent->children;
    }

    // The parent's children become the node's. If the node is among them, it briefly stands in its
    // own list with itself as parent, until the removal below takes it out.
    if (exclusive) {
        for (q = vln_queue_head(children);
             q != vln_queue_sentinel(children);
             q = vln_queue_next(q))
        {
            child = vln_queue_data(q, vln_http_v2_node_t, queue);
            child->parent = node;
        }

        vln_queue_add(&node->children, children);
        vln_queue_init(children);
    }

    if (node->parent != NULL) {
        vln_queue_remove(&node->queue);
    }

    vln_queue_insert_tail(children, &node->queue);

    node->parent = parent;

    vln_http_v2_node_children_update(node);
}


// Recomputes the whole subtree from the node's own values, which must be final. Under a rank 1
// node of weight 64, share 0.25, a child of weight 128 gets rank 2 and 0.25 / 256 * 128 = 0.125.
static void
vln_http_v2_node_children_update(vln_http_v2_node_t *node)
{
    vln_queue_t         *q;
    vln_http_v2_node_t  *child;

    for (q = vln_queue_head(&node->children);
         q != vln_queue_sentinel(&node->children);
         q = vln_queue_next(q))
    {
        child = vln_queue_data(q, vln_http_v2_node_t, queue);

        child->rank = node->rank + 1;
        child->rel_weight = (node->rel_weight / 256) * child->weight;

        vln_http_v2_node_children_update(child);
    }
}


u_char *
vln_http_v2_state_priority(vln_http_v2_connection_t *h2c, u_char *pos,
    u_char *end)
{
    vln_uint_t           depend, dependency, excl, weight;
    vln_http_v2_node_t  *node;

    if (h2c->state.length != 5) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent PRIORITY frame with incorrect length %uz",
                      h2c->state.length);

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_SIZE_ERROR);
    }

    if (--h2c->priority_limit == 0) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent too many PRIORITY frames");

        return vln_http_v2_connection_error(h2c,
                                            VLN_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    if (end - pos < 5) {
        return vln_http_v2_state_save(h2c, pos, end,
                                      vln_http_v2_state_priority);
    }

    dependency = vln_http_v2_parse_uint32(pos);

    // The top bit is the exclusive flag, the other 31 are the stream id, and the weight byte 0 to
    // 255 means 1 to 256. 0x80000003 followed by 15 is an exclusive dependency on stream 3 with
    // weight 16.
    depend = dependency & 0x7fffffff;
    excl = dependency >> 31;
    weight = pos[4] + 1;

    pos += 5;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 PRIORITY frame sid:%ui "
                  "depends on %ui excl:%ui weight:%ui",
                  (vln_uint_t) h2c->state.sid, depend, excl, weight);

    if (h2c->state.sid == 0) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent PRIORITY frame with incorrect identifier");

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    if (depend == h2c->state.sid) {
        vln_log_error(VLN_LOG_INFO, h2c->connection->log, 0,
                      "client sent PRIORITY frame for stream %ui "
                      "with incorrect dependency",
                      (vln_uint_t) h2c->state.sid);

        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_PROTOCOL_ERROR);
    }

    node = vln_http_v2_get_node_by_id(h2c, h2c->state.sid, 1);

    if (node == NULL) {
        return vln_http_v2_connection_error(h2c, VLN_HTTP_V2_INTERNAL_ERROR);
    }

    node->weight = weight;

    if (node->stream == NULL) {
        // A null parent means a node fresh from the lookup, not yet counted as closed. A known one
        // is already in the closed queue and only moves to its tail.
        if (node->parent == NULL) {
            h2c->closed_nodes++;

        } else {
            vln_queue_remove(&node->reuse);
        }

        vln_queue_insert_tail(&h2c->closed, &node->reuse);
    }

    vln_http_v2_set_dependency(h2c, node, depend, excl);

    return vln_http_v2_state_complete(h2c, pos, end);
}


// Keeps h2c->waiting sorted with the highest priority at the head, where waking begins, and equal
// streams in order of arrival. The waiting flag keeps a stream from being linked twice when its
// window is checked again.
void
vln_http_v2_waiting_queue(vln_http_v2_connection_t *h2c,
    vln_http_v2_stream_t *stream)
{
    vln_queue_t           *q;
    vln_http_v2_stream_t  *s;

    if (stream->waiting) {
        return;
    }

    stream->waiting = 1;

    for (q = vln_queue_last(&h2c->waiting);
         q != vln_queue_sentinel(&h2c->waiting);
         q = vln_queue_prev(q))
    {
        s = vln_queue_data(q, vln_http_v2_stream_t, queue);

        if (s->node->rank < stream->node->rank
            || (s->node->rank == stream->node->rank
                && s->node->rel_weight >= stream->node->rel_weight))
        {
            break;
        }
    }

    // If no stream stopped the walk, q is the sentinel and the stream becomes the head.
    vln_queue_insert_after(q, &stream->queue);
}
