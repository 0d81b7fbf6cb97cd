/*
 * The $upstream_* variables of stream sessions: one item per connect
 * attempt, ", " between them.
 */
#include "vln_stream.h"


/* What an item of a variable shows of an attempt. */
typedef enum {
    // These values sit in the data column of the table below and come back as kind. The session
    // time has no case of its own: both switches handle it in their default branch, so a new item
    // needs a case in each.
    vln_stream_ups_addr = 0,
    vln_stream_ups_bytes_sent,
    vln_stream_ups_bytes_received,
    vln_stream_ups_connect_time,
    vln_stream_ups_first_byte_time,
    vln_stream_ups_session_time
} vln_stream_ups_item_e;


/* The room one item of kind may take. */
static size_t
vln_stream_upstream_item_len(vln_stream_upstream_state_t *state,
    vln_uint_t kind)
{
    switch (kind) {

    case vln_stream_ups_addr:
        // The 2 is for the ", " separator, counted for the last item too, where it goes unused. A
        // 12-byte address takes 14, an attempt without a peer 2.
        return (state->peer ? state->peer->len : 0) + 2;

    case vln_stream_ups_bytes_sent:
    case vln_stream_ups_bytes_received:
        return VLN_OFF_T_LEN + 2;

    default:
        // The seconds, 4 for the point and three digits, and 2 for the separator; the single "-"
        // fits as well.
        return VLN_TIME_T_LEN + 4 + 2;
    }
}


/* A time in ms as seconds and milliseconds, "-" when not measured. */
static u_char *
vln_stream_upstream_time_text(u_char *p, vln_msec_t ms)
{
    int64_t  t;

    // Tested before the signed conversion, which would make it -1 and print it as a measured zero.
    if (ms == (vln_msec_t) -1) {
        *p++ = '-';
        return p;
    }

    // Read as signed so that a difference that came out below zero shows as 0.000 and not as a
    // huge number.
    t = (int64_t) (vln_msec_int_t) ms;

    if (t < 0) {
        t = 0;
    }

    // 1234 gives "1.234" and 7 gives "0.007".
    return vln_sprintf(p, "%T.%03M", (vln_time_sec_t) (t / 1000),
                       (vln_msec_t) (t % 1000));
}


// Writes one item and returns the position after it, without a terminating zero. It must not write
// more than vln_stream_upstream_item_len() allows for the same kind, as nothing checks the bounds
// here.
static u_char *
vln_stream_upstream_item(u_char *p, vln_stream_upstream_state_t *state,
    vln_uint_t kind)
{
    switch (kind) {

    case vln_stream_ups_addr:
        if (state->peer) {
            p = vln_cpymem(p, state->peer->data, state->peer->len);
        }

        return p;

    case vln_stream_ups_bytes_sent:
        return vln_sprintf(p, "%O", state->bytes_sent);

    case vln_stream_ups_bytes_received:
        return vln_sprintf(p, "%O", state->bytes_received);

    case vln_stream_ups_connect_time:
        return vln_stream_upstream_time_text(p, state->connect_time);

    case vln_stream_ups_first_byte_time:
        return vln_stream_upstream_time_text(p, state->first_byte_time);

    default:
        return vln_stream_upstream_time_text(p, state->response_time);
    }
}


// Works in two passes over the attempts: the first adds up the room, the second writes into one
// block from the session's pool.
static vln_int_t
vln_stream_upstream_variable(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data)
{
    u_char                       *p;
    size_t                        len;
    vln_uint_t                    i;
    vln_stream_upstream_state_t  *state;

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // Without attempts the variable is not found, which also keeps the allocation below from being
    // asked for zero bytes.
    if (s->upstream_states == NULL || s->upstream_states->nelts == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    state = (vln_stream_upstream_state_t *) s->upstream_states->elts;

    len = 0;

    for (i = 0; i < s->upstream_states->nelts; i++) {
        len += vln_stream_upstream_item_len(&state[i], data);
    }

    p = (u_char *) vln_pnalloc(s->connection->pool, len);
    if (p == NULL) {
        return VLN_ERROR;
    }

    v->data = p;

    for (i = 0; i < s->upstream_states->nelts; i++) {

        if (i) {
            *p++ = ',';
            *p++ = ' ';
        }

        p = vln_stream_upstream_item(p, &state[i], data);
    }

    // The length written, not len, which is an upper bound: "0.001, -, 1.234" is 15 bytes.
    v->len = p - v->data;

    return VLN_OK;
}


// All are marked non-cacheable because a further attempt adds an item and later bytes change the
// counts, so a value read early in the session goes stale.
static vln_stream_variable_t  vln_stream_upstream_vars[] = {

    { vln_string("upstream_addr"), NULL, vln_stream_upstream_variable,
      vln_stream_ups_addr, VLN_STREAM_VAR_NOCACHEABLE, 0 },

    { vln_string("upstream_bytes_sent"), NULL, vln_stream_upstream_variable,
      vln_stream_ups_bytes_sent, VLN_STREAM_VAR_NOCACHEABLE, 0 },

    { vln_string("upstream_bytes_received"), NULL,
      vln_stream_upstream_variable,
      vln_stream_ups_bytes_received, VLN_STREAM_VAR_NOCACHEABLE, 0 },

    { vln_string("upstream_connect_time"), NULL,
      vln_stream_upstream_variable,
      vln_stream_ups_connect_time, VLN_STREAM_VAR_NOCACHEABLE, 0 },

    { vln_string("upstream_first_byte_time"), NULL,
      vln_stream_upstream_variable,
      vln_stream_ups_first_byte_time, VLN_STREAM_VAR_NOCACHEABLE, 0 },

    { vln_string("upstream_session_time"), NULL,
      vln_stream_upstream_variable,
      vln_stream_ups_session_time, VLN_STREAM_VAR_NOCACHEABLE, 0 },

    vln_stream_null_variable
};


vln_int_t
vln_stream_upstream_add_variables(vln_conf_t *cf)
{
    vln_stream_variable_t  *var, *v;

    for (v = vln_stream_upstream_vars; v->name.len; v++) {
        var = vln_stream_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return VLN_ERROR;
        }

        // Registration returns a definition without handlers, so the getter and the item kind are
        // filled in here.
        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return VLN_OK;
}
