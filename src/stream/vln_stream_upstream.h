/*
 * Stream upstream groups: the `upstream` block's record, its server
 * lines, the per-session upstream record of the proxy and the state of
 * each connect attempt.  Peer lists, server lines and resolved targets
 * are the records of the HTTP groups, so that both build and balance
 * them with the same code.
 */
#ifndef VLN_STREAM_UPSTREAM_H
#define VLN_STREAM_UPSTREAM_H

#include "vln_http_upstream_round_robin.h"


/* Group flags: which server parameters the balancer takes. */
#define VLN_STREAM_UPSTREAM_CREATE        0x0001
#define VLN_STREAM_UPSTREAM_WEIGHT        0x0002
#define VLN_STREAM_UPSTREAM_MAX_FAILS     0x0004
#define VLN_STREAM_UPSTREAM_FAIL_TIMEOUT  0x0008
#define VLN_STREAM_UPSTREAM_DOWN          0x0010
#define VLN_STREAM_UPSTREAM_BACKUP        0x0020
#define VLN_STREAM_UPSTREAM_MODIFY        0x0040
#define VLN_STREAM_UPSTREAM_MAX_CONNS     0x0100

/* The notify types of the stream proxy. */
#define VLN_STREAM_UPSTREAM_NOTIFY_CONNECT     0x1
#define VLN_STREAM_UPSTREAM_NOTIFY_FIRST_BYTE  0x2


typedef struct vln_stream_upstream_srv_conf_s  vln_stream_upstream_srv_conf_t;

typedef vln_int_t (*vln_stream_upstream_init_pt)(vln_conf_t *cf,
    vln_stream_upstream_srv_conf_t *us);
typedef vln_int_t (*vln_stream_upstream_init_peer_pt)(
    vln_stream_session_t *s, vln_stream_upstream_srv_conf_t *us);


/* The balancer hooks at the head of every group. */
typedef struct {
    vln_stream_upstream_init_pt        init_upstream;
    vln_stream_upstream_init_peer_pt   init;
    void                              *data;
} vln_stream_upstream_peer_t;

typedef vln_http_upstream_server_t        vln_stream_upstream_server_t;
typedef vln_http_upstream_resolved_t      vln_stream_upstream_resolved_t;
typedef vln_http_upstream_rr_peer_t       vln_stream_upstream_rr_peer_t;
typedef vln_http_upstream_rr_peers_t      vln_stream_upstream_rr_peers_t;
typedef vln_http_upstream_rr_peer_data_t  vln_stream_upstream_rr_peer_data_t;


struct vln_stream_upstream_srv_conf_s {
    vln_stream_upstream_peer_t       peer;
    void                           **srv_conf;

    vln_array_t                     *servers;  /* vln_stream_upstream_server_t */

    uint64_t                         flags;
    vln_str_t                        host;
    u_char                          *file_name;
    vln_uint_t                       line;
    in_port_t                        port;
    vln_uint_t                       no_port;

    vln_shm_zone_t                  *shm_zone;

    vln_resolver_t                  *resolver;
    vln_msec_t                       resolver_timeout;   /* unset: -1 */
};


typedef struct {
    vln_array_t                      upstreams;
                                        /* vln_stream_upstream_srv_conf_t * */
} vln_stream_upstream_main_conf_t;


/* One connect attempt; times in ms, all ones while not measured. */
typedef struct {
    vln_msec_t                       response_time;
    vln_msec_t                       connect_time;
    vln_msec_t                       first_byte_time;
    vln_off_t                        bytes_sent;
    vln_off_t                        bytes_received;

    vln_str_t                       *peer;
} vln_stream_upstream_state_t;


typedef struct {
    vln_peer_connection_t            peer;

    vln_buf_t                        downstream_buf;
    vln_buf_t                        upstream_buf;

    vln_chain_t                     *free;
    vln_chain_t                     *upstream_out;
    vln_chain_t                     *upstream_busy;
    vln_chain_t                     *downstream_out;
    vln_chain_t                     *downstream_busy;

    vln_off_t                        received;
    vln_time_sec_t                   start_sec;
    vln_uint_t                       requests;
    vln_uint_t                       responses;
    vln_msec_t                       start_msec;

    size_t                           upload_rate;
    size_t                           download_rate;

    vln_str_t                        ssl_name;

    vln_stream_upstream_srv_conf_t  *upstream;
    vln_stream_upstream_resolved_t  *resolved;
    vln_stream_upstream_state_t     *state;

    unsigned                         connected:1;
    unsigned                         proxy_protocol:1;
    unsigned                         half_closed:1;
} vln_stream_upstream_t;


/*
 * Finds or makes the group of a URL: an `upstream` block (flags with
 * VLN_STREAM_UPSTREAM_CREATE) or an implicit group of a `proxy_pass`
 * (flags 0).  An existing group matches only with the very same port.
 * The group, or null after an emerg message.
 */
vln_stream_upstream_srv_conf_t *vln_stream_upstream_add(vln_conf_t *cf,
    vln_url_t *u, vln_uint_t flags);

/* The flags of a balancer without backup servers (0x15f). */
#define VLN_STREAM_UPSTREAM_BALANCER_FLAGS                                    \
    (VLN_STREAM_UPSTREAM_CREATE|VLN_STREAM_UPSTREAM_WEIGHT                    \
     |VLN_STREAM_UPSTREAM_MAX_CONNS|VLN_STREAM_UPSTREAM_MAX_FAILS             \
     |VLN_STREAM_UPSTREAM_FAIL_TIMEOUT|VLN_STREAM_UPSTREAM_DOWN               \
     |VLN_STREAM_UPSTREAM_MODIFY)

/*
 * Makes init the balancer of the `upstream` block being read, with the
 * given flags; one already set is replaced with the warning "load
 * balancing method redefined".  The group.
 */
vln_stream_upstream_srv_conf_t *vln_stream_upstream_set_balancer(
    vln_conf_t *cf, vln_stream_upstream_init_pt init, uint64_t flags);

#endif /* VLN_STREAM_UPSTREAM_H */
