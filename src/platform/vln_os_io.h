/*
 * The I/O table: how a connection reads and writes its socket.  Each
 * connection copies its recv, send, recv_chain and send_chain entries
 * from the current table vln_io when it is made; TLS replaces them later.
 *
 * The functions keep the connection's events up to date (ready, eof,
 * error, available) so that callers and event methods know whether to
 * wait.  Results: a byte count (0 from a stream receive: the peer
 * closed), VLN_AGAIN (wait for the event) or VLN_ERROR; the send-chain
 * functions return the first link not sent completely (null when all
 * went) or VLN_CHAIN_ERROR.
 */
#ifndef VLN_OS_IO_H
#define VLN_OS_IO_H

typedef ssize_t (*vln_recv_pt)(vln_connection_t *c, u_char *buf,
    size_t size);
typedef ssize_t (*vln_recv_chain_pt)(vln_connection_t *c, vln_chain_t *in,
    vln_off_t limit);
typedef ssize_t (*vln_send_pt)(vln_connection_t *c, u_char *buf,
    size_t size);
typedef vln_chain_t *(*vln_send_chain_pt)(vln_connection_t *c,
    vln_chain_t *in, vln_off_t limit);

typedef struct {
    vln_recv_pt          recv;
    vln_recv_chain_pt    recv_chain;
    vln_recv_pt          udp_recv;
    vln_send_pt          send;
    vln_send_pt          udp_send;
    vln_send_chain_pt    udp_send_chain;
    vln_send_chain_pt    send_chain;
    /* 0: no file-sending capability, so file data is read into memory
     * before it is sent */
    vln_uint_t           flags;
} vln_os_io_t;

/* Descriptions one chain call hands to the system at most. */
#define VLN_WSABUFS          64

/* The plain non-blocking table of the select and poll methods. */
extern vln_os_io_t   vln_os_io;
/* The table of the completion-port method. */
extern vln_os_io_t   vln_iocp_io;
/* The table the event method installed; empty until one did. */
extern vln_os_io_t   vln_io;

#define vln_recv             vln_io.recv
#define vln_recv_chain       vln_io.recv_chain
#define vln_udp_recv         vln_io.udp_recv
#define vln_send             vln_io.send
#define vln_send_chain       vln_io.send_chain
#define vln_udp_send         vln_io.udp_send
#define vln_udp_send_chain   vln_io.udp_send_chain


/*
 * One receive into buf.  Fewer bytes than asked clear the read event's
 * ready bit, 0 bytes also set eof; a full buffer asks the socket how much
 * more is waiting (available).  VLN_AGAIN when nothing is there; on a
 * failure the result of vln_connection_error (0 for an ignored reset)
 * with error set unless it was ignored.
 */
ssize_t vln_wsarecv(vln_connection_t *c, u_char *buf, size_t size);

/*
 * One receive into the free space of the chain's buffers (at most 64
 * ranges, at most limit bytes when limit is not 0); the buffers' last
 * pointers are left to the caller.  As vln_wsarecv, except that every
 * failure sets error and gives VLN_ERROR.
 */
ssize_t vln_wsarecv_chain(vln_connection_t *c, vln_chain_t *chain,
    vln_off_t limit);

/* One datagram into buf: its size, VLN_AGAIN, or VLN_ERROR with error
 * set. */
ssize_t vln_udp_wsarecv(vln_connection_t *c, u_char *buf, size_t size);

/*
 * One send of buf when the write event is ready (else VLN_AGAIN): the
 * bytes sent, added to c->sent; a short send clears ready.  VLN_AGAIN
 * when the socket takes nothing, VLN_ERROR with error set on failure.
 */
ssize_t vln_wsasend(vln_connection_t *c, u_char *buf, size_t size);

/*
 * Sends the chain's memory data, at most limit bytes (0: as much as fits
 * a 32-bit count), in batches of at most 64 ranges while the socket
 * takes everything.  Returns the first link not sent completely, null
 * when all went, the chain unchanged when the write event is not ready,
 * or VLN_CHAIN_ERROR with error set.  Zero-size buffers are reported at
 * alert and passed over; a negative size or a buffer without memory data
 * is reported at alert and fails.
 */
vln_chain_t *vln_wsasend_chain(vln_connection_t *c, vln_chain_t *in,
    vln_off_t limit);

/* One datagram of buf on a connected socket; results as vln_wsasend. */
ssize_t vln_udp_wsasend(vln_connection_t *c, u_char *buf, size_t size);

/*
 * Sends the chain as datagrams: each run of buffers ended by a flush or
 * last_buf mark (or by the end of the chain) is one datagram, sent whole
 * or not at all.  Datagrams go while the total stays within limit (the
 * first one always); results as vln_wsasend_chain.
 */
vln_chain_t *vln_udp_wsasend_chain(vln_connection_t *c, vln_chain_t *in,
    vln_off_t limit);


/*
 * The completion-port table: each call works as its plain twin above;
 * when the socket would block it posts a zero-byte operation on the
 * event (see vln_iocp_post_wait) and the next call after its completion
 * tries again.  A receive that finds a completion with an error reports
 * it as the plain receive reports a failed call; the first receive after
 * an accept that brought bytes returns their count (the bytes are in the
 * connection's buffer already).  While a receive wait is posted a
 * receive gives VLN_AGAIN at once.
 */
ssize_t vln_overlapped_wsarecv(vln_connection_t *c, u_char *buf, size_t size);
ssize_t vln_overlapped_wsarecv_chain(vln_connection_t *c, vln_chain_t *chain,
    vln_off_t limit);
ssize_t vln_udp_overlapped_wsarecv(vln_connection_t *c, u_char *buf,
    size_t size);
ssize_t vln_overlapped_wsasend(vln_connection_t *c, u_char *buf, size_t size);
vln_chain_t *vln_overlapped_wsasend_chain(vln_connection_t *c,
    vln_chain_t *in, vln_off_t limit);

/*
 * Posts a zero-byte receive (read event) or send (write event) with ev's
 * overlapped record: it holds no memory of the caller and completes
 * through the port once the socket is readable or writable (data, end of
 * stream, an error or a finished connect).  Clears ready, sets active.
 * VLN_OK; VLN_DECLINED when the socket belongs to no port (nothing is
 * posted); VLN_ERROR with error set after vln_connection_error.
 */
vln_int_t vln_iocp_post_wait(vln_event_t *ev);


/* For the chain-send functions of both tables. */

/*
 * One send of buf when the write event is ready (else VLN_AGAIN): the
 * bytes sent (at most 4294967295), added to c->sent.  VLN_AGAIN with
 * ready cleared when the socket takes nothing, VLN_ERROR with error set
 * on failure.  Ready stays set after a short send.
 */
ssize_t vln_wsasend_one(vln_connection_t *c, u_char *buf, size_t size);

/* A send limit of 0, or one above 4294967295 minus the page size,
 * becomes 4294967295 minus the page size. */
vln_off_t vln_wsasend_limit(vln_off_t limit);

/* Ranges one send may describe: min(vln_max_wsabufs, VLN_WSABUFS). */
vln_uint_t vln_wsasend_nbufs(void);

/*
 * Describes the memory data of the chain from in: at most limit bytes
 * in at most nalloc ranges, a buffer joined to the previous range when
 * its data starts where that range ends.  Special buffers are passed
 * over, and so are zero-size ones after their alert.  The number of
 * ranges with *total their bytes, or VLN_ERROR after the alert for a
 * negative size or a buffer without memory data.
 */
vln_int_t vln_wsasend_describe(vln_connection_t *c, vln_chain_t *in,
    vln_off_t limit, win32::WSABUF *wsabufs, vln_uint_t nalloc,
    size_t *total);

/* The bytes b has to send: 0 for a special or (after an alert) a
 * zero-size buffer, VLN_ERROR after an alert for a negative size or data
 * that is not in memory. */
vln_off_t vln_send_buf_size(vln_connection_t *c, vln_buf_t *b);

#endif /* VLN_OS_IO_H */
