/*
 * Stream `least_time connect|first_byte|last_byte [inflight]`: each
 * session goes to the usable server with the lowest expected time per
 * unit of weight: a moving average of the time to connect, to the first
 * byte from the server or to the end of the session, times the active
 * connections plus one.  With inflight the age of sessions still waiting
 * for that moment counts too.  The choice and the in-flight figures are
 * the HTTP least_time balancer's; this module measures the stream's
 * moments.  A peer keeps the first-byte average in header_time and the
 * session average in response_time.
 */
#include "vln_stream.h"
#include "vln_http_upstream_balancer.h"


static vln_int_t vln_stream_upstream_init_least_time(vln_conf_t *cf,
    vln_stream_upstream_srv_conf_t *us);
static vln_int_t vln_stream_upstream_init_least_time_peer(
    vln_stream_session_t *s, vln_stream_upstream_srv_conf_t *us);
static void vln_stream_upstream_notify_least_time_peer(
    vln_peer_connection_t *pc, void *data, vln_uint_t type);
static void vln_stream_upstream_free_least_time_peer(
    vln_peer_connection_t *pc, void *data, vln_uint_t state);
static void *vln_stream_upstream_least_time_create_conf(vln_conf_t *cf);
static char *vln_stream_upstream_least_time(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);


static vln_conf_enum_t  vln_stream_upstream_least_time_modes[] = {
    { vln_string("connect"), VLN_HTTP_LT_CONNECT },
    { vln_string("first_byte"), VLN_HTTP_LT_HEADER },
    { vln_string("last_byte"), VLN_HTTP_LT_LAST_BYTE },
    { vln_null_string, 0 }
};


static vln_command_t  vln_stream_upstream_least_time_commands[] = {

    { vln_string("least_time"),
      VLN_STREAM_UPS_CONF|VLN_CONF_TAKE12,
      vln_stream_upstream_least_time,
      VLN_STREAM_SRV_CONF_OFFSET,
      offsetof(vln_http_upstream_least_time_srv_conf_t, mode),
      &vln_stream_upstream_least_time_modes },

    vln_null_command
};


static vln_stream_module_t  vln_stream_upstream_least_time_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_stream_upstream_least_time_create_conf, /* create server conf */
    NULL                                   /* merge server configuration */
};


vln_module_t  vln_stream_upstream_least_time_module = {
    VLN_MODULE_V1,
    &vln_stream_upstream_least_time_module_ctx, /* module context */
    vln_stream_upstream_least_time_commands, /* module directives */
    VLN_STREAM_MODULE,                     /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static vln_int_t
vln_stream_upstream_init_least_time(vln_conf_t *cf,
    vln_stream_upstream_srv_conf_t *us)
{
    vln_log_debug(VLN_LOG_DEBUG_STREAM, cf->log, 0, "init least time");

    if (vln_stream_upstream_init_round_robin(cf, us) != VLN_OK) {
        return VLN_ERROR;
    }

    us->peer.init = vln_stream_upstream_init_least_time_peer;

    return VLN_OK;
}


static vln_int_t
vln_stream_upstream_init_least_time_peer(vln_stream_session_t *s,
    vln_stream_upstream_srv_conf_t *us)
{
    vln_http_upstream_least_time_peer_data_t  *ltp;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "init least time peer");

    ltp = (vln_http_upstream_least_time_peer_data_t *)
              vln_pcalloc(s->connection->pool,
                          sizeof(vln_http_upstream_least_time_peer_data_t));
    if (ltp == NULL) {
        return VLN_ERROR;
    }

    s->upstream->peer.data = &ltp->rrp;

    if (vln_stream_upstream_init_round_robin_peer(s, us) != VLN_OK) {
        return VLN_ERROR;
    }

    s->upstream->peer.get = vln_http_upstream_get_least_time_peer;
    s->upstream->peer.free = vln_stream_upstream_free_least_time_peer;

    ltp->upstream = s->upstream;
    ltp->start = &s->upstream->start_msec;
    ltp->conf = (vln_http_upstream_least_time_srv_conf_t *)
                    us->srv_conf[
                        vln_stream_upstream_least_time_module.ctx_index];

    if (ltp->conf->inflight) {
        s->upstream->peer.notify = vln_stream_upstream_notify_least_time_peer;
    }

    return VLN_OK;
}


/* The moment mode measures (all ones while it has not come). */
static vln_msec_t
vln_stream_upstream_lt_moment(vln_stream_upstream_state_t *state,
    vln_uint_t mode)
{
    switch (mode) {
    case VLN_HTTP_LT_CONNECT:
        return state->connect_time;
    case VLN_HTTP_LT_HEADER:
        return state->first_byte_time;
    default:
        return state->response_time;
    }
}


/*
 * The connect or the first byte of an attempt counted in flight: the
 * mode's average takes the moment and the attempt leaves the in-flight
 * figures with it as age.  Then the connect rule of round robin (a
 * connect, or a first byte, ends a failure period), which releases the
 * locks.
 */
static void
vln_stream_upstream_notify_least_time_peer(vln_peer_connection_t *pc,
    void *data, vln_uint_t type)
{
    vln_msec_t                                 t;
    vln_http_upstream_rr_peer_t               *peer;
    vln_http_upstream_rr_peers_t              *peers;
    vln_stream_upstream_state_t               *state;
    vln_http_upstream_least_time_peer_data_t  *ltp;

    ltp = (vln_http_upstream_least_time_peer_data_t *) data;

    peers = ltp->rrp.peers;
    peer = ltp->rrp.current;
    state = ((vln_stream_upstream_t *) ltp->upstream)->state;

    if (peer == NULL || state == NULL) {
        return;
    }

    vln_http_upstream_rr_peers_rlock(peers);
    vln_http_upstream_rr_peer_lock(peers, peer);

    if ((type == VLN_STREAM_UPSTREAM_NOTIFY_CONNECT
         && ltp->conf->mode == VLN_HTTP_LT_CONNECT)
        || (type == VLN_STREAM_UPSTREAM_NOTIFY_FIRST_BYTE
            && ltp->conf->mode == VLN_HTTP_LT_HEADER))
    {
        t = vln_stream_upstream_lt_moment(state, ltp->conf->mode);

        if (t != (vln_msec_t) -1) {
            uint64_t  *avg = vln_http_upstream_lt_time(peer, ltp->conf->mode);

            *avg = vln_upstream_time_average(*avg, t);
            vln_http_upstream_lt_leave(ltp, peer, t);
        }
    }

    /* a datagram "connect" proves nothing: the round robin's own rule */
    if (type == VLN_STREAM_UPSTREAM_NOTIFY_CONNECT
        && (pc->connection == NULL || pc->connection->type != SOCK_STREAM))
    {
        vln_http_upstream_rr_peer_unlock(peers, peer);
        vln_http_upstream_rr_peers_unlock(peers);
        return;
    }

    vln_stream_upstream_notify_round_robin_peer_locked(pc, data, type);
}


static void
vln_stream_upstream_free_least_time_peer(vln_peer_connection_t *pc,
    void *data, vln_uint_t state)
{
    vln_uint_t                                 mode, inflight;
    vln_http_upstream_rr_peer_t               *peer;
    vln_http_upstream_rr_peers_t              *peers;
    vln_stream_upstream_state_t               *us;
    vln_http_upstream_least_time_peer_data_t  *ltp;

    ltp = (vln_http_upstream_least_time_peer_data_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, pc->log, 0, "free least time peer");

    peers = ltp->rrp.peers;
    peer = ltp->rrp.current;
    us = ((vln_stream_upstream_t *) ltp->upstream)->state;
    mode = ltp->conf->mode;
    inflight = ltp->conf->inflight;

    vln_http_upstream_rr_peers_rlock(peers);
    vln_http_upstream_rr_peer_lock(peers, peer);

    vln_http_upstream_lt_leave(ltp, peer,
                               us ? us->response_time : (vln_msec_t) -1);

    /* only a session that connected measured anything */
    if (us
        && !(state & (VLN_PEER_NEXT|VLN_PEER_FAILED))
        && us->connect_time != (vln_msec_t) -1)
    {
        if (us->response_time != (vln_msec_t) -1) {
            peer->response_time =
                vln_upstream_time_average(peer->response_time,
                                          us->response_time);
        }

        if (!(inflight && mode == VLN_HTTP_LT_CONNECT)) {
            peer->connect_time =
                vln_upstream_time_average(peer->connect_time,
                                          us->connect_time);
        }

        if (us->first_byte_time != (vln_msec_t) -1
            && !(inflight && mode == VLN_HTTP_LT_HEADER))
        {
            peer->header_time =
                vln_upstream_time_average(peer->header_time,
                                          us->first_byte_time);
        }
    }

    vln_stream_upstream_free_round_robin_peer_locked(pc, &ltp->rrp, state);
}


static void *
vln_stream_upstream_least_time_create_conf(vln_conf_t *cf)
{
    vln_http_upstream_least_time_srv_conf_t  *conf;

    conf = (vln_http_upstream_least_time_srv_conf_t *)
               vln_pcalloc(cf->pool,
                           sizeof(vln_http_upstream_least_time_srv_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    conf->mode = VLN_CONF_UNSET_UINT;

    return conf;
}


static char *
vln_stream_upstream_least_time(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_stream_upstream_set_balancer(cf, vln_stream_upstream_init_least_time,
                                     VLN_STREAM_UPSTREAM_BALANCER_FLAGS
                                     |VLN_STREAM_UPSTREAM_BACKUP);

    if (vln_http_upstream_lt_inflight(cf,
            (vln_http_upstream_least_time_srv_conf_t *) conf)
        != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    return vln_conf_set_enum_slot(cf, cmd, conf);
}
