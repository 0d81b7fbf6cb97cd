/*
 * `least_time header|last_byte [inflight]`: each request goes to the
 * usable server with the lowest expected response time per unit of
 * weight: a moving average of the time to the header or to the last
 * byte, times the active connections plus one.  With inflight the age
 * of requests still in progress counts too, so a server that stopped
 * answering is passed over before its requests end.  Ties share the
 * load by smooth weighted round robin; backup servers are supported.
 */
#include "vln_http_upstream_balancer.h"


// Layers a response time balancer over round robin, keeping moving averages in the shared peers
// and a small record for each request. The get scores every candidate under the list's write lock,
// picks the lowest score per weight and, with inflight on, enters the request into the peer's
// in-flight figures. The request leaves those figures once: in notify when the header arrives in
// header mode, otherwise in free. Free also feeds the averages that later scores read, then passes
// on to the round robin free.
static vln_int_t vln_http_upstream_init_least_time(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us);
static vln_int_t vln_http_upstream_init_least_time_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us);
static void vln_http_upstream_free_least_time_peer(vln_peer_connection_t *pc,
    void *data, vln_uint_t state);
static void vln_http_upstream_notify_least_time_peer(
    vln_peer_connection_t *pc, void *data, vln_uint_t type);
static void *vln_http_upstream_least_time_create_conf(vln_conf_t *cf);
static char *vln_http_upstream_least_time(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


static vln_conf_enum_t  vln_http_upstream_least_time_modes[] = {
    { vln_string("header"), VLN_HTTP_LT_HEADER },
    { vln_string("last_byte"), VLN_HTTP_LT_LAST_BYTE },
    { vln_null_string, 0 }
};


// The offset and the mode table serve vln_conf_set_enum_slot, which the handler calls last; the
// optional second argument is handled separately.
static vln_command_t  vln_http_upstream_least_time_commands[] = {

    { vln_string("least_time"),
      VLN_HTTP_UPS_CONF|VLN_CONF_TAKE12,
      vln_http_upstream_least_time,
      VLN_HTTP_SRV_CONF_OFFSET,
      offsetof(vln_http_upstream_least_time_srv_conf_t, mode),
      &vln_http_upstream_least_time_modes },

    vln_null_command
};


static vln_http_module_t  vln_http_upstream_least_time_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_http_upstream_least_time_create_conf, /* create server configuration */
    NULL,                                  /* merge server configuration */
    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_upstream_least_time_module = {
    VLN_MODULE_V1,
    &vln_http_upstream_least_time_module_ctx, /* module context */
    vln_http_upstream_least_time_commands, /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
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
vln_http_upstream_init_least_time(vln_conf_t *cf,
    vln_http_upstream_srv_conf_t *us)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, cf->log, 0, "init least time");

    if (vln_http_upstream_init_round_robin(cf, us) != VLN_OK) {
        return VLN_ERROR;
    }

    us->peer.init = vln_http_upstream_init_least_time_peer;

    return VLN_OK;
}


static vln_int_t
vln_http_upstream_init_least_time_peer(vln_http_request_t *r,
    vln_http_upstream_srv_conf_t *us)
{
    vln_http_upstream_least_time_peer_data_t  *ltp;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "init least time peer");

    ltp = (vln_http_upstream_least_time_peer_data_t *)
              vln_pcalloc(r->pool,
                          sizeof(vln_http_upstream_least_time_peer_data_t));
    if (ltp == NULL) {
        return VLN_ERROR;
    }

    // Stored before the round robin init so that it fills the rrp embedded in this record. The
    // callbacks cast the same pointer back to the whole record, so rrp has to stay its first
    // member.
    r->upstream->peer.data = &ltp->rrp;

    if (vln_http_upstream_init_round_robin_peer(r, us) != VLN_OK) {
        return VLN_ERROR;
    }

    // These replace the round robin callbacks and so must come after its init. Both still call
    // into round robin, the get for a single peer and the free for its final step.
    r->upstream->peer.get = vln_http_upstream_get_least_time_peer;
    r->upstream->peer.free = vln_http_upstream_free_least_time_peer;

    ltp->upstream = r->upstream;
    // A pointer and not a copy, so lt_leave reads the start time as it stands when the request
    // leaves.
    ltp->start = &r->upstream->start_time;
    ltp->conf = (vln_http_upstream_least_time_srv_conf_t *)
                    us->srv_conf[vln_http_upstream_least_time_module.ctx_index];

    // Without inflight no notify is installed, and free alone updates the header average.
    if (ltp->conf->inflight) {
        r->upstream->peer.notify = vln_http_upstream_notify_least_time_peer;
    }

    return VLN_OK;
}


// Points f at the peer's own fields, so entering or leaving through f changes the peer in place.
// Callers must hold a lock that covers the peer.
static void
vln_http_upstream_lt_figures(vln_http_upstream_rr_peer_t *peer,
    vln_upstream_inflight_t *f)
{
    f->total = &peer->inflight_total;
    f->last = &peer->inflight_last;
    f->count = &peer->inflight_count;
}


// Returns the address of the average that mode selects; any value other than header or connect
// gives the response time. The least_time directive offers no name for connect, so its own
// arguments do not lead to that case.
uint64_t *
vln_http_upstream_lt_time(vln_http_upstream_rr_peer_t *peer, vln_uint_t mode)
{
    switch (mode) {
    case VLN_HTTP_LT_HEADER:
        return &peer->header_time;
    case VLN_HTTP_LT_CONNECT:
        return &peer->connect_time;
    default:
        return &peer->response_time;
    }
}


/* The score of a usable peer; the in-flight estimate brought up to now
 * first. */
static uint64_t
vln_http_upstream_lt_score(vln_http_upstream_least_time_srv_conf_t *conf,
    vln_http_upstream_rr_peer_t *peer, vln_time_sec_t now, uint64_t msec)
{
    uint64_t                 t;
    vln_upstream_inflight_t  f;

    // This writes to the peer although the function only seems to read a score, so callers need
    // the write lock. With no request in flight the estimate keeps its last value.
    if (peer->inflight_count) {
        vln_http_upstream_lt_figures(peer, &f);
        peer->inflight_time =
            vln_upstream_time_average(peer->inflight_time,
                                      vln_upstream_inflight_sample(&f, msec));
    }

    t = *vln_http_upstream_lt_time(peer, conf->mode);

    return vln_upstream_time_score(t, now, peer->checked, peer->fail_timeout,
                                   peer->inflight_count, peer->inflight_time,
                                   peer->conns);
}


// Returns VLN_OK with a peer committed, or VLN_BUSY when neither this list nor those after it have
// one; a list with a single peer returns whatever round robin does. The data may come from
// peer.data or from the nested call below, and both are the same address.
vln_int_t
vln_http_upstream_get_least_time_peer(vln_peer_connection_t *pc, void *data)
{
    int64_t                                    total;
    uint64_t                                   msec, score, best_score;
    uint64_t                                   first_score, first_weight;
    vln_int_t                                  rc;
    vln_uint_t                                 i, p, many;
    vln_time_sec_t                             now;
    vln_upstream_inflight_t                    f;
    vln_http_upstream_rr_peer_t               *peer, *best;
    vln_http_upstream_rr_peers_t              *peers;
    vln_http_upstream_least_time_peer_data_t  *ltp;

    ltp = (vln_http_upstream_least_time_peer_data_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                  "get least time peer, try: %ui", pc->tries);

    // With one peer there is nothing to compare. This path does not enter the in-flight figures,
    // so ltp->inflight stays 0 and the later lt_leave does nothing.
    if (ltp->rrp.peers->single) {
        return vln_http_upstream_get_round_robin_peer(pc, &ltp->rrp);
    }

    pc->cached = 0;
    pc->connection = NULL;

    now = vln_time();
    msec = vln_current_msec;

    peers = ltp->rrp.peers;

    vln_http_upstream_rr_peers_wlock(peers);

    // A request set up under another config value than the list's present one is turned away
    // before any peer is looked at, and the next list is not tried.
    if (peers->config && ltp->rrp.config != *peers->config) {
        vln_http_upstream_rr_peers_unlock(peers);
        pc->name = peers->name;
        return VLN_BUSY;
    }

    best = vln_http_upstream_get_rr_peer_by_sid(&ltp->rrp, pc->requested_sid,
                                                &p, 0);
    // A peer found by the requested sid is used whatever its score, but still goes through the
    // in-flight step at found.
    if (best) {
        goto found;
    }

    many = 0;
    p = 0;
    best_score = 0;

    for (peer = peers->peer, i = 0; peer; peer = peer->next, i++) {

        if (vln_http_upstream_peer_tried(&ltp->rrp, i)
            || !vln_http_upstream_peer_usable(peer, now))
        {
            continue;
        }

        score = vln_http_upstream_lt_score(ltp->conf, peer, now, msec);

        if (best == NULL) {
            best = peer;
            best_score = score;
            p = i;
            continue;
        }

        // A score of 120 at weight 2 is 60 per unit and beats 80 at weight 1. A higher ratio
        // matches no case, and the peer is dropped.
        switch (vln_upstream_ratio_cmp(score, (uint64_t) peer->weight,
                                       best_score, (uint64_t) best->weight))
        {
        case -1:
            best = peer;
            best_score = score;
            p = i;
            // Earlier ties were with a peer that has just lost, so they must not trigger the
            // second loop.
            many = 0;
            break;

        case 0:
            many = 1;
            break;
        }
    }

    if (best == NULL) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                      "get least time peer, no peer found");
        goto failed;
    }

    total = 0;

    if (many) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                      "get least time peer, many");

        // Best can move to another peer inside the loop, whose weight may differ, so the figures
        // to compare against are kept apart from it.
        first_score = best_score;
        first_weight = (uint64_t) best->weight;

        for (peer = best, i = p; peer; peer = peer->next, i++) {

            if (vln_http_upstream_peer_tried(&ltp->rrp, i)
                || !vln_http_upstream_peer_usable(peer, now))
            {
                continue;
            }

            score = vln_http_upstream_lt_score(ltp->conf, peer, now, msec);

            if (vln_upstream_ratio_cmp(score, (uint64_t) peer->weight,
                                       first_score, first_weight)
                != 0)
            {
                continue;
            }

            // Each tied peer gains its effective weight and the winner pays back the total, so the
            // sum does not drift. Two peers of weight 1 starting from 0 both reach 1; the first
            // wins and ends at -1, and at the next tie they stand at 0 and 2, so the second wins.
            peer->current_weight += peer->effective_weight;
            total += peer->effective_weight;

            // Raised after the old value was added, so the gain counts from the next tie. A peer
            // of weight 5 lowered to 3 adds 3 now and 4 next time.
            if (peer->effective_weight < peer->weight) {
                peer->effective_weight++;
            }

            if (peer->current_weight > best->current_weight) {
                best = peer;
                p = i;
            }
        }
    }

    // A clear winner has total 0 here and keeps its current_weight.
    best->current_weight -= total;

found:

    // Done while the write lock is still held, since it changes the peer's shared figures. The
    // flag in the request's record tells lt_leave that there is an entry to take back.
    if (ltp->conf->inflight) {
        vln_http_upstream_lt_figures(best, &f);
        vln_upstream_inflight_enter(&f, msec);
        ltp->inflight = 1;
    }

    vln_http_upstream_peer_commit(pc, &ltp->rrp, best, p, now);

    vln_http_upstream_rr_peers_unlock(peers);

    return VLN_OK;

failed:

    if (peers->next) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0,
                      "get least time peer, backup servers");

        // The switch is kept in the request's record, so notify and free later lock the list the
        // peer came from. Tried marks go by position and mean nothing in the new list.
        ltp->rrp.peers = peers->next;

        vln_http_upstream_peer_clear_tried(&ltp->rrp);

        // Uses the local peers, which still names the list that was locked; the nested call takes
        // the lock of the next one.
        vln_http_upstream_rr_peers_unlock(peers);

        rc = vln_http_upstream_get_least_time_peer(pc, ltp);

        if (rc != VLN_BUSY) {
            return rc;
        }

        // Locked again only so that the unlock below is balanced on both paths.
        vln_http_upstream_rr_peers_wlock(peers);
    }

    vln_http_upstream_rr_peers_unlock(peers);

    pc->name = peers->name;

    return VLN_BUSY;
}


// Takes the request out of the peer's in-flight figures, with a as its age in milliseconds, or -1
// if none was measured. Notify and free may both call it for one attempt; the flag makes the
// second call do nothing. The caller holds the peer's lock.
void
vln_http_upstream_lt_leave(vln_http_upstream_least_time_peer_data_t *ltp,
    vln_http_upstream_rr_peer_t *peer, vln_msec_t a)
{
    vln_upstream_inflight_t  f;

    if (!ltp->inflight) {
        return;
    }

    // With a start at 1000 and the clock at 1450 the age becomes 450.
    if (a == (vln_msec_t) -1) {
        /* no answer timed yet: the age since the connect began */
        a = vln_current_msec - *ltp->start;
    }

    vln_http_upstream_lt_figures(peer, &f);
    vln_upstream_inflight_leave(&f, vln_current_msec, a);

    // Cleared so that one entry is not taken out twice, and so that a later get on the same record
    // can enter again.
    ltp->inflight = 0;
}


// Ends the in-flight stay at the header instead of at the end of the response, so in header mode a
// long body does not count as waiting. Installed only when inflight is on.
static void
vln_http_upstream_notify_least_time_peer(vln_peer_connection_t *pc,
    void *data, vln_uint_t type)
{
    vln_http_upstream_rr_peer_t               *peer;
    vln_http_upstream_rr_peers_t              *peers;
    vln_http_upstream_state_t                 *state;
    vln_http_upstream_least_time_peer_data_t  *ltp;

    (void) pc;

    ltp = (vln_http_upstream_least_time_peer_data_t *) data;

    // In last_byte mode the request stays in flight until free, so there is nothing to do here.
    if (type != 1 || ltp->conf->mode != VLN_HTTP_LT_HEADER) {
        return;
    }

    peers = ltp->rrp.peers;
    peer = ltp->rrp.current;
    state = ((vln_http_upstream_t *) ltp->upstream)->state;

    if (peer == NULL || state == NULL) {
        return;
    }

    // A read lock on the list is enough, because only this peer changes and its own lock covers
    // that. The get excludes this by taking the list's write lock.
    vln_http_upstream_rr_peers_rlock(peers);
    vln_http_upstream_rr_peer_lock(peers, peer);

    peer->header_time = vln_upstream_time_average(peer->header_time,
                                                  state->header_time);

    vln_http_upstream_lt_leave(ltp, peer, state->header_time);

    vln_http_upstream_rr_peer_unlock(peers, peer);
    vln_http_upstream_rr_peers_unlock(peers);
}


// Runs when an attempt ends. It closes the in-flight entry if notify has not, learns from a good
// response, and leaves the rest to round robin.
static void
vln_http_upstream_free_least_time_peer(vln_peer_connection_t *pc, void *data,
    vln_uint_t state)
{
    vln_http_upstream_rr_peer_t               *peer;
    vln_http_upstream_rr_peers_t              *peers;
    vln_http_upstream_state_t                 *us;
    vln_http_upstream_least_time_peer_data_t  *ltp;

    ltp = (vln_http_upstream_least_time_peer_data_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, pc->log, 0, "free least time peer");

    peers = ltp->rrp.peers;
    peer = ltp->rrp.current;
    us = ((vln_http_upstream_t *) ltp->upstream)->state;

    vln_http_upstream_rr_peers_rlock(peers);
    vln_http_upstream_rr_peer_lock(peers, peer);

    // Comes before the state is examined, because a failed attempt must leave the figures too.
    // Without a state the age is worked out from the start time.
    vln_http_upstream_lt_leave(ltp, peer,
                               us ? us->response_time : (vln_msec_t) -1);

    // Only attempts that were not failed or passed on, and whose header was timed, feed the
    // averages. A quick refusal would otherwise lower the average and draw more requests to a
    // failing peer.
    if (us
        && !(state & (VLN_PEER_NEXT|VLN_PEER_FAILED))
        && us->header_time != (vln_msec_t) -1)
    {
        // The header can be timed while the whole response is not; -1 must not enter the average
        // as a number.
        if (us->response_time != (vln_msec_t) -1) {
            peer->response_time =
                vln_upstream_time_average(peer->response_time,
                                          us->response_time);
        }

        // With inflight in header mode notify has averaged this header time, and adding it here
        // would count one answer twice. In the other setups this is the only update, made in
        // last_byte mode as well.
        if (!(ltp->conf->inflight && ltp->conf->mode == VLN_HTTP_LT_HEADER)) {
            peer->header_time =
                vln_upstream_time_average(peer->header_time,
                                          us->header_time);
        }
    }

    // Called with both locks held, and releasing them is left to the callee; nothing after this
    // line may touch the peer.
    vln_http_upstream_free_round_robin_peer_locked(pc, &ltp->rrp, state);
}


static void *
vln_http_upstream_least_time_create_conf(vln_conf_t *cf)
{
    vln_http_upstream_least_time_srv_conf_t  *conf;

    conf = (vln_http_upstream_least_time_srv_conf_t *)
               vln_pcalloc(cf->pool,
                           sizeof(vln_http_upstream_least_time_srv_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // Marked unset because zeroed memory could not be told from a configured value. The inflight
    // flag does rely on the zeroing and is off by default.
    conf->mode = VLN_CONF_UNSET_UINT;

    return conf;
}


static char *
vln_http_upstream_least_time(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_upstream_least_time_srv_conf_t  *ltcf;

    ltcf = (vln_http_upstream_least_time_srv_conf_t *) conf;

    // The backup flag is added because the get can move on to the next list.
    vln_http_upstream_set_balancer(cf, vln_http_upstream_init_least_time,
                                   VLN_HTTP_UPSTREAM_BALANCER_FLAGS
                                   |VLN_HTTP_UPSTREAM_BACKUP);

    // Checked before the mode, so a wrong second argument ends the directive with its own message.
    if (vln_http_upstream_lt_inflight(cf, ltcf) != VLN_CONF_OK) {
        return VLN_CONF_ERROR;
    }

    return vln_conf_set_enum_slot(cf, cmd, conf);
}


// Reads the optional argument shared by the forms of the directive, and leaves the flag untouched
// when it is absent.
char *
vln_http_upstream_lt_inflight(vln_conf_t *cf,
    vln_http_upstream_least_time_srv_conf_t *ltcf)
{
    vln_str_t  *value;

    value = (vln_str_t *) cf->args->elts;

    // The count includes the directive's name: \"least_time header inflight\" gives 3 with the
    // word at index 2, while \"least_time header\" gives 2 and skips the check.
    if (cf->args->nelts == 3) {
        if (vln_strcmp(value[2].data, "inflight") != 0) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid parameter \"%V\"", &value[2]);
            return VLN_CONF_ERROR;
        }

        ltcf->inflight = 1;
    }

    return VLN_CONF_OK;
}
