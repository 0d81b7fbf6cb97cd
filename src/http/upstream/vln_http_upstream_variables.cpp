/*
 * The upstream_* variables: one item per connection attempt, ", "
 * between attempts and " : " where a separator record (a null peer)
 * starts a second upstream run of the request; and the response's
 * header, trailer and cookie values by name.
 */
#include "vln_http_upstream.h"
#include "vln_http_cache.h"
#include "vln_http_variables_getters.h"


// Fills v with one variable's value for request r and returns VLN_OK, with not_found set when
// there is nothing to show; the getters that allocate return VLN_ERROR when the pool gives no
// memory. The meaning of data depends on the getter: an offset into the state record for times and
// lengths, a pointer to the full variable name for the header, trailer and cookie prefixes, and
// nothing for the rest. The address, status, time and length getters share one walk over
// r->upstream_states and differ only in the item they print.
static vln_int_t vln_http_upstream_addr_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_upstream_status_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_upstream_time_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_upstream_length_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_upstream_cache_status(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_upstream_cache_last_modified(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_upstream_cache_etag(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_upstream_header_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_upstream_trailer_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_upstream_cookie_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);


// The state list grows with each connection attempt, so a value kept from an earlier read could be
// out of date.
#define VLN_HTTP_UPSTREAM_VAR  VLN_HTTP_VAR_NOCACHEABLE


// The data column must fit its getter: the time getter reads a vln_msec_int_t at that offset and
// the length getter a vln_off_t, so a field of another type needs a getter of its own. The prefix
// getters expect the address of the requested name as data at run time, not the 0 written here.
// The empty name of the last row ends the loop in vln_http_upstream_add_variables.
static vln_http_variable_t  vln_http_upstream_vars[] = {

    { vln_string("upstream_addr"), NULL,
      vln_http_upstream_addr_variable, 0, VLN_HTTP_UPSTREAM_VAR, 0 },

    { vln_string("upstream_status"), NULL,
      vln_http_upstream_status_variable, 0, VLN_HTTP_UPSTREAM_VAR, 0 },

    { vln_string("upstream_connect_time"), NULL,
      vln_http_upstream_time_variable,
      offsetof(vln_http_upstream_state_t, connect_time),
      VLN_HTTP_UPSTREAM_VAR, 0 },

    { vln_string("upstream_header_time"), NULL,
      vln_http_upstream_time_variable,
      offsetof(vln_http_upstream_state_t, header_time),
      VLN_HTTP_UPSTREAM_VAR, 0 },

    { vln_string("upstream_response_time"), NULL,
      vln_http_upstream_time_variable,
      offsetof(vln_http_upstream_state_t, response_time),
      VLN_HTTP_UPSTREAM_VAR, 0 },

    { vln_string("upstream_response_length"), NULL,
      vln_http_upstream_length_variable,
      offsetof(vln_http_upstream_state_t, response_length),
      VLN_HTTP_UPSTREAM_VAR, 0 },

    { vln_string("upstream_bytes_received"), NULL,
      vln_http_upstream_length_variable,
      offsetof(vln_http_upstream_state_t, bytes_received),
      VLN_HTTP_UPSTREAM_VAR, 0 },

    { vln_string("upstream_bytes_sent"), NULL,
      vln_http_upstream_length_variable,
      offsetof(vln_http_upstream_state_t, bytes_sent),
      VLN_HTTP_UPSTREAM_VAR, 0 },

    { vln_string("upstream_cache_status"), NULL,
      vln_http_upstream_cache_status, 0, VLN_HTTP_UPSTREAM_VAR, 0 },

    /* the stored validators of an expired entry, for a revalidation */
    { vln_string("upstream_cache_last_modified"), NULL,
      vln_http_upstream_cache_last_modified, 0,
      VLN_HTTP_UPSTREAM_VAR|VLN_HTTP_VAR_NOHASH, 0 },

    { vln_string("upstream_cache_etag"), NULL,
      vln_http_upstream_cache_etag, 0,
      VLN_HTTP_UPSTREAM_VAR|VLN_HTTP_VAR_NOHASH, 0 },

    { vln_string("upstream_http_"), NULL, vln_http_upstream_header_variable,
      0, VLN_HTTP_UPSTREAM_VAR|VLN_HTTP_VAR_PREFIX, 0 },

    { vln_string("upstream_trailer_"), NULL,
      vln_http_upstream_trailer_variable,
      0, VLN_HTTP_UPSTREAM_VAR|VLN_HTTP_VAR_PREFIX, 0 },

    { vln_string("upstream_cookie_"), NULL, vln_http_upstream_cookie_variable,
      0, VLN_HTTP_UPSTREAM_VAR|VLN_HTTP_VAR_PREFIX, 0 },

    vln_http_null_variable
};


// Indexed by cache_status - 1, as status 0 means no cache result: 1 gives MISS and 7 gives HIT.
// The order must follow the numeric status values, and a new status needs its text here.
static vln_str_t  vln_http_cache_status[] = {
    vln_string("MISS"),
    vln_string("BYPASS"),
    vln_string("EXPIRED"),
    vln_string("STALE"),
    vln_string("UPDATING"),
    vln_string("REVALIDATED"),
    vln_string("HIT")
};


vln_int_t
vln_http_upstream_add_variables(vln_conf_t *cf)
{
    vln_http_variable_t  *var, *v;

    for (v = vln_http_upstream_vars; v->name.len; v++) {
        var = vln_http_add_variable(cf, &v->name, v->flags);
        // One failed registration fails the whole call; the rows before it stay registered.
        if (var == NULL) {
            return VLN_ERROR;
        }

        // Only the name and flags went into the registration, so the getter and its data are set
        // on the record it returned.
        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return VLN_OK;
}


/* One item of a list variable: the text of state record state into p. */
typedef u_char *(*vln_http_upstream_item_pt)(u_char *p,
    vln_http_upstream_state_t *state, uintptr_t data);


/*
 * The list variables' common walk: each record's item, ", " before the
 * next record with a peer, " : " in place of a separator record.  size
 * is the room one item may take.
 */
static vln_int_t
vln_http_upstream_list_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data, size_t size,
    vln_http_upstream_item_pt item)
{
    u_char                     *p;
    size_t                      len;
    vln_uint_t                  i;
    vln_http_upstream_state_t  *state;

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // No attempt was recorded, so the variable is absent rather than an empty string.
    if (r->upstream_states == NULL || r->upstream_states->nelts == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    state = (vln_http_upstream_state_t *) r->upstream_states->elts;

    len = 0;

    // An upper bound for the text: each record gets its item's room plus 3, the length of the
    // longer separator " : ". A size of 0 asks for the peer name's own length. For names of 11
    // bytes, none and 11 bytes this reserves 14 + 3 + 14 = 31, of which 25 are written.
    for (i = 0; i < r->upstream_states->nelts; i++) {
        len += (size ? size : (state[i].peer ? state[i].peer->len : 0)) + 3;
    }

    p = (u_char *) vln_pnalloc(r->pool, len);
    if (p == NULL) {
        return VLN_ERROR;
    }

    v->data = p;

    i = 0;

    // Each pass writes one item, then the separator that the next record calls for. With the
    // records A, B, null, C: A is written, B has a peer and gives ", ", B is written, the null
    // record gives " : " and is passed over, and C ends the list, so the text is "A, B : C".
    for ( ;; ) {

        p = item(p, &state[i], data);

        if (++i == r->upstream_states->nelts) {
            break;
        }

        // A record with a peer has an item of its own, so i stays on it for the next pass.
        if (state[i].peer) {
            *p++ = ',';
            *p++ = ' ';

        } else {
            *p++ = ' ';
            *p++ = ':';
            *p++ = ' ';

            // The separator record has no item, so i moves past it. When it is the last record the
            // text ends with " : ", and stopping here keeps the next pass from reading beyond the
            // array.
            if (++i == r->upstream_states->nelts) {
                break;
            }

            continue;
        }
    }

    // The length is what was written, as the room reserved is only an upper bound.
    v->len = p - v->data;

    return VLN_OK;
}


static u_char *
vln_http_upstream_addr_item(u_char *p, vln_http_upstream_state_t *state,
    uintptr_t data)
{
    (void) data;

    // A record without a peer adds nothing, in line with the 0 bytes counted for its name when the
    // room was sized.
    if (state->peer) {
        return vln_cpymem(p, state->peer->data, state->peer->len);
    }

    return p;
}


static u_char *
vln_http_upstream_status_item(u_char *p, vln_http_upstream_state_t *state,
    uintptr_t data)
{
    (void) data;

    // A status of 0 is printed as a dash, so that the attempt keeps its place and the lists of the
    // different variables line up.
    if (state->status) {
        return vln_sprintf(p, "%ui", state->status);
    }

    *p++ = '-';

    return p;
}


static u_char *
vln_http_upstream_time_item(u_char *p, vln_http_upstream_state_t *state,
    uintptr_t data)
{
    vln_msec_int_t  ms;

    // The field is found by its offset in the record. Reading it as a signed number is what lets
    // the mark -1, printed as a dash, be told from a real time.
    ms = *(vln_msec_int_t *) ((char *) state + data);

    if (ms == -1) {
        *p++ = '-';
        return p;
    }

    // Other negative values become 0, so that neither the seconds nor the remainder can be
    // negative: -5 gives "0.000", 45 gives "0.045" and 1234 gives "1.234".
    ms = vln_max(ms, 0);

    return vln_sprintf(p, "%T.%03M", (vln_time_sec_t) ms / 1000,
                       (vln_msec_t) (ms % 1000));
}


static u_char *
vln_http_upstream_length_item(u_char *p, vln_http_upstream_state_t *state,
    uintptr_t data)
{
    // There is no dash for lengths: a field of 0 is printed as "0".
    return vln_sprintf(p, "%O", *(vln_off_t *) ((char *) state + data));
}


static vln_int_t
vln_http_upstream_addr_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    // The size of 0 makes the walk reserve the real length of each peer name, as no fixed room is
    // set for names.
    return vln_http_upstream_list_variable(r, v, data, 0,
                                           vln_http_upstream_addr_item);
}


static vln_int_t
vln_http_upstream_status_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    // Three bytes hold a three-digit status or the single dash.
    return vln_http_upstream_list_variable(r, v, data, 3,
                                           vln_http_upstream_status_item);
}


static vln_int_t
vln_http_upstream_time_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    // The seconds take VLN_TIME_T_LEN, and the 4 more bytes are the dot and three digits of
    // milliseconds.
    return vln_http_upstream_list_variable(r, v, data,
                                           VLN_TIME_T_LEN + 4,
                                           vln_http_upstream_time_item);
}


static vln_int_t
vln_http_upstream_length_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    return vln_http_upstream_list_variable(r, v, data, VLN_OFF_T_LEN,
                                           vln_http_upstream_length_item);
}


static vln_int_t
vln_http_upstream_cache_status(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_uint_t  n;

    (void) data;

    // The upstream is tested first because the status is read through it.
    if (r->upstream == NULL || r->upstream->cache_status == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    // Statuses start at 1 and the table at 0, so status 3 picks entry 2, "EXPIRED".
    n = r->upstream->cache_status - 1;

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    // The value points at the static text of the table, shared by all requests, so it must not be
    // changed through v.
    v->len = (unsigned) vln_http_cache_status[n].len;
    v->data = vln_http_cache_status[n].data;

    return VLN_OK;
}


/* Whether r revalidates an expired entry. */
static vln_uint_t
vln_http_upstream_revalidating(vln_http_request_t *r)
{
    // The null tests come first because the later terms read through r->upstream. r->cache is
    // tested as well since both callers read it right after a true result.
    return r->upstream != NULL && r->cache != NULL
           && r->upstream->conf->cache_revalidate
           && r->upstream->cache_status == VLN_HTTP_CACHE_EXPIRED;
}


static vln_int_t
vln_http_upstream_cache_last_modified(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    u_char  *p;

    (void) data;

    // A time of -1 means that the entry has no modification time to send. The order of the two
    // tests matters, as r->cache may be null until the first has passed.
    if (!vln_http_upstream_revalidating(r) || r->cache->last_modified == -1)
    {
        v->not_found = 1;
        return VLN_OK;
    }

    // The sample date only gives the size: 29 characters and the terminating zero.
    p = (u_char *) vln_pnalloc(r->pool, sizeof("Mon, 28 Sep 1970 06:00:00 GMT"));
    if (p == NULL) {
        return VLN_ERROR;
    }

    // vln_http_time returns the end of the text it wrote, so the difference is its length.
    v->len = (unsigned) (vln_http_time(p, r->cache->last_modified) - p);
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = p;

    return VLN_OK;
}


static vln_int_t
vln_http_upstream_cache_etag(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    if (!vln_http_upstream_revalidating(r) || r->cache->etag.len == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    // The value shares the cache entry's bytes and is not a copy, so it is good only while
    // r->cache keeps them.
    v->len = (unsigned) r->cache->etag.len;
    v->data = r->cache->etag.data;

    return VLN_OK;
}


static vln_int_t
vln_http_upstream_header_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    if (r->upstream == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    // The last argument is the length of the prefix in front of the header's name: in
    // upstream_http_server the first 14 bytes are skipped and "server" is left. It must agree with
    // the prefix in the table.
    return vln_http_variable_unknown_header(r, v, (vln_str_t *) data,
                                       &r->upstream->headers_in.headers.part,
                                       sizeof("upstream_http_") - 1);
}


static vln_int_t
vln_http_upstream_trailer_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    if (r->upstream == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    // The same search as for headers, run over the trailer list and with a prefix of 17 bytes.
    return vln_http_variable_unknown_header(r, v, (vln_str_t *) data,
                                      &r->upstream->headers_in.trailers.part,
                                      sizeof("upstream_trailer_") - 1);
}


static vln_int_t
vln_http_upstream_cookie_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_str_t  *name, s, cookie;

    name = (vln_str_t *) data;

    if (r->upstream == NULL) {
        v->not_found = 1;
        return VLN_OK;
    }

    // Cuts the prefix off without copying: upstream_cookie_sid has 19 bytes, the prefix takes 16,
    // and s is left with the 3 bytes "sid". The name must start with the prefix for the
    // subtraction to hold.
    s.len = name->len - (sizeof("upstream_cookie_") - 1);
    s.data = name->data + sizeof("upstream_cookie_") - 1;

    // The value comes back through cookie, which is read only when the result is not null.
    if (vln_http_parse_set_cookie_lines(r,
                                        r->upstream->headers_in.set_cookie,
                                        &s, &cookie)
        == NULL)
    {
        v->not_found = 1;
        return VLN_OK;
    }

    v->len = (unsigned) cookie.len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = cookie.data;

    return VLN_OK;
}
