/*
 * The event pipe: relays a body from an upstream connection to the
 * client through a bounded set of memory buffers, an input filter that
 * turns raw bytes into body buffers, the client's output filter and,
 * when the client is slower than the upstream (or the body is to be
 * cached), a temporary file.
 *
 * A raw buffer is read from the upstream; a body buffer describes part
 * of one (its shadow).  The raw buffer's shadow is its first body
 * buffer, and the body buffer marked last_shadow is the last that refers
 * to it: once that one is sent or written to the file, the raw buffer
 * can be read into again.
 */
#ifndef VLN_EVENT_PIPE_H
#define VLN_EVENT_PIPE_H

typedef struct vln_event_pipe_s  vln_event_pipe_t;

typedef vln_int_t (*vln_event_pipe_input_filter_pt)(vln_event_pipe_t *p,
    vln_buf_t *buf);
typedef vln_int_t (*vln_event_pipe_output_filter_pt)(void *data,
    vln_chain_t *chain);


struct vln_event_pipe_s {
    vln_connection_t                 *upstream;     /* null: none */
    vln_connection_t                 *downstream;

    vln_chain_t                      *free_raw_bufs;
    vln_chain_t                      *in;
    vln_chain_t                     **last_in;

    /* handed to an asynchronous writer: none on this platform */
    vln_chain_t                      *writing;

    /* written to the temporary file, to be sent from it */
    vln_chain_t                      *out;
    vln_chain_t                      *free;
    vln_chain_t                      *busy;

    vln_event_pipe_input_filter_pt    input_filter;
    void                             *input_ctx;

    /* VLN_ERROR marks the client failed */
    vln_event_pipe_output_filter_pt   output_filter;
    /* the pipe writes only while the client connection's data is this */
    void                             *output_ctx;

    unsigned                          read:1;
    unsigned                          cacheable:1;
    unsigned                          single_buf:1;
    unsigned                          free_bufs:1;
    unsigned                          upstream_done:1;
    unsigned                          upstream_error:1;
    unsigned                          upstream_eof:1;
    unsigned                          upstream_blocked:1;
    unsigned                          downstream_done:1;
    unsigned                          downstream_error:1;
    unsigned                          cyclic_temp_file:1;
    unsigned                          aio:1;

    vln_int_t                         allocated;
    vln_bufs_t                        bufs;
    vln_buf_tag_t                     tag;

    ssize_t                           busy_size;

    vln_off_t                         read_length;
    /* body bytes still expected; -1: no length given */
    vln_off_t                         length;

    vln_off_t                         max_temp_file_size;
    ssize_t                           temp_file_write_size;

    vln_msec_t                        read_timeout;
    vln_msec_t                        send_timeout;
    ssize_t                           send_lowat;

    vln_pool_t                       *pool;
    vln_log_t                        *log;

    vln_chain_t                      *preread_bufs;
    size_t                            preread_size;
    /* part of the header buffer that goes to the file first */
    vln_buf_t                        *buf_to_file;

    /* bytes per second read from the upstream; 0: no limit */
    size_t                            limit_rate;
    time_t                            start_sec;

    vln_temp_file_t                  *temp_file;

    int32_t                           num;
};


/*
 * Moves data: with do_write set, first to the client, then from the
 * upstream, repeating while either side made progress; then re-arms both
 * connections' events and timers.  Call it with do_write 0 from the
 * upstream's read handler and 1 from the client's write handler.
 * VLN_OK, or VLN_ABORT on a fatal error (memory, the temporary file).
 */
vln_int_t vln_event_pipe(vln_event_pipe_t *p, vln_int_t do_write);

/* The default input filter: each raw buffer becomes one body buffer, cut
 * to p->length when one is given.  VLN_OK or VLN_ERROR. */
vln_int_t vln_event_pipe_copy_input_filter(vln_event_pipe_t *p,
    vln_buf_t *buf);

/* Gives the raw buffer b back for reading, behind a partly filled first
 * one.  VLN_OK or VLN_ERROR. */
vln_int_t vln_event_pipe_add_free_buf(vln_event_pipe_t *p, vln_buf_t *b);

/* Writes buffered body to the temporary file within its limits.  VLN_OK,
 * VLN_BUSY (nothing could be written) or VLN_ABORT. */
vln_int_t vln_event_pipe_write_to_temp_file(vln_event_pipe_t *p);

/* Empties busy, out and in, giving their raw buffers back.  VLN_OK or
 * VLN_ABORT. */
vln_int_t vln_event_pipe_drain(vln_event_pipe_t *p);

/* Cuts the links between the raw buffer buf and its body buffers. */
void vln_event_pipe_unshadow(vln_buf_t *buf);

#endif /* VLN_EVENT_PIPE_H */
