/*
 * Syslog targets: the "syslog:" parameters shared by the error log and
 * the access logs, the peer that sends one UDP datagram per line, its
 * header, and the error-log writer.
 */
#ifndef VLN_SYSLOG_H
#define VLN_SYSLOG_H

/* A datagram: an error-log line and the longest header. */
#define VLN_SYSLOG_MAX_STR     2359
#define VLN_SYSLOG_MAX_TAG     32

typedef struct {
    vln_uint_t         facility;    /* 0-23 */
    vln_uint_t         severity;    /* 0-7; the writer's per line */
    vln_str_t          tag;
    vln_str_t         *hostname;    /* the cycle's, lower case */

    vln_addr_t         server;

    /* the socket, invalid until the first send and after a failed one */
    vln_connection_t   conn;

    /* the sender's own errors: the cycle's log with the peer as context,
     * copied from logp at the first send */
    vln_log_t          log;
    vln_log_t         *logp;

    /* a line is being sent; set for good once the pool is gone */
    unsigned           busy:1;
    unsigned           nohostname:1;

    /* the peer's own write event: a datagram socket is never waited on,
     * so one peer's failed send must not hold back the others */
    vln_event_t        event;

    /* the main, event and cache threads of a worker all log: one line at
     * a time goes through a peer, and the thread holding it (owner) drops
     * the lines its own send errors produce */
    vln_atomic_t       lock;
    volatile vln_tid_t owner;
} vln_syslog_peer_t;

/*
 * Parses the parameters after "syslog:" in cf's argument 1 (commas are
 * overwritten in place) into peer, zeroed by the caller from cf's pool:
 * server= (a host and port, 514 by default; the first address is used),
 * facility=, severity=, tag= and nohostname, each at most once.  A pool
 * cleanup closes the socket and stops the peer for good.  VLN_OK, or
 * VLN_ERROR after an emerg message.
 */
vln_int_t vln_syslog_process_conf(vln_conf_t *cf, vln_syslog_peer_t *peer);

/* Writes "<PRI>TIME HOST TAG: " (no host with nohostname) at buf, which
 * has room for VLN_SYSLOG_MAX_STR bytes; returns its end. */
u_char *vln_syslog_add_header(vln_syslog_peer_t *peer, u_char *buf);

/*
 * Sends buf as one datagram, opening the socket when there is none; a
 * failed send closes it so the next line opens a new one.  Failures are
 * logged on the peer's own log at alert.  The bytes sent, VLN_AGAIN or
 * VLN_ERROR.  Callers serialise their use of a peer; the error-log
 * writer does so for the threads of a worker.
 */
ssize_t vln_syslog_send(vln_syslog_peer_t *peer, u_char *buf, size_t len);

/*
 * The error-log writer (wdata: the peer): the line of the given level,
 * without its CR LF, after a header of severity level - 1, cut to
 * VLN_SYSLOG_MAX_STR bytes.  Lines that the peer's own send errors
 * produce, and lines after the peer was stopped, are dropped.
 */
void vln_syslog_writer(vln_log_t *log, vln_uint_t level, u_char *buf,
    size_t len);

#endif /* VLN_SYSLOG_H */
