/*
 * The stream round robin: the default balancer of every stream group.
 * Lists, choice, release and TLS session reuse are those of the HTTP
 * round robin; the stream adds the connect notification that ends a
 * peer's failure period as soon as a connect succeeds.
 */
#ifndef VLN_STREAM_UPSTREAM_ROUND_ROBIN_H
#define VLN_STREAM_UPSTREAM_ROUND_ROBIN_H

/* The default init_upstream: builds the group's primary and backup
 * lists (or resolves an implicit group's host now).  VLN_OK, or
 * VLN_ERROR after an emerg message. */
vln_int_t vln_stream_upstream_init_round_robin(vln_conf_t *cf,
    vln_stream_upstream_srv_conf_t *us);

/* The default per-session init: the state in s->upstream->peer.data
 * (made unless a wrapping balancer put one there), tries and the
 * callbacks.  VLN_OK or VLN_ERROR. */
vln_int_t vln_stream_upstream_init_round_robin_peer(vln_stream_session_t *s,
    vln_stream_upstream_srv_conf_t *us);

/* A one-off list for a target resolved per session.  VLN_OK or
 * VLN_ERROR. */
vln_int_t vln_stream_upstream_create_round_robin_peer(
    vln_stream_session_t *s, vln_stream_upstream_resolved_t *ur);

/* The callbacks (the HTTP round robin's, shared). */
#define vln_stream_upstream_get_round_robin_peer                              \
    vln_http_upstream_get_round_robin_peer
#define vln_stream_upstream_free_round_robin_peer                             \
    vln_http_upstream_free_round_robin_peer
#define vln_stream_upstream_free_round_robin_peer_locked                      \
    vln_http_upstream_free_round_robin_peer_locked

/* The notify callback: a connect of a stream socket clears the fails of
 * a peer whose failure period lies before the current one. */
void vln_stream_upstream_notify_round_robin_peer(vln_peer_connection_t *pc,
    void *data, vln_uint_t type);

/* The same with the list and peer locks held; releases both. */
void vln_stream_upstream_notify_round_robin_peer_locked(
    vln_peer_connection_t *pc, void *data, vln_uint_t type);

#endif /* VLN_STREAM_UPSTREAM_ROUND_ROBIN_H */
