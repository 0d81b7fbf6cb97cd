/*
 * The core variables of the response and of the request's course: bytes
 * sent, completion, times, the status, the response header lines and the
 * send-rate limit.
 */
#include "vln_http_variables_getters.h"


// Reports how far a request and its response have come, reading counters, flags and header fields
// at the moment of the lookup, so an early call may give a different answer from one made when
// logging. Several response headers have no line of their own in the request record; their getters
// take an existing line first and otherwise derive the text from fields such as keepalive, chunked
// or content_length_n. Numbers are printed into the request's pool, while fixed words and header
// values are only pointed at. The one setter here parses text back into the send rate that its
// getter prints.
VLN_HTTP_VAR_GETTER(vln_http_variable_bytes_sent)
{
    (void) data;

    return vln_http_variable_print(r, v, VLN_OFF_T_LEN, "%O",
                                    r->connection->sent);
}


VLN_HTTP_VAR_GETTER(vln_http_variable_body_bytes_sent)
{
    vln_off_t  sent;

    (void) data;

    sent = r->connection->sent - (vln_off_t) r->header_size;

    // The header size may be counted before that many bytes have gone out: with 100 bytes sent and
    // a header of 250 the difference is -150, which is reported as 0.
    if (sent < 0) {
        sent = 0;
    }

    return vln_http_variable_print(r, v, VLN_OFF_T_LEN, "%O", sent);
}


VLN_HTTP_VAR_GETTER(vln_http_variable_pipe)
{
    (void) data;

    // Both strings are literals with static storage, so v may keep the pointer.
    vln_http_variable_set(v, (u_char *) (r->pipeline ? "p" : "."), 1);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_request_completion)
{
    (void) data;

    if (r->request_complete) {
        vln_http_variable_set(v, (u_char *) "OK", 2);
        return VLN_OK;
    }

    *v = vln_http_variable_null_value;

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_request_length)
{
    (void) data;

    return vln_http_variable_print(r, v, VLN_OFF_T_LEN, "%O",
                                    r->request_length);
}


VLN_HTTP_VAR_GETTER(vln_http_variable_request_time)
{
    vln_time_t  *tp;

    (void) data;

    tp = vln_timeofday();

    // Seconds and milliseconds are subtracted apart, and a negative millisecond part evens out:
    // from 10 s 900 ms to 12 s 100 ms gives 2000 + 100 - 900 = 1200 ms, printed as 1.200.
    return vln_http_variable_msec_text(r, v,
               (vln_msec_int_t) (tp->sec - r->start_sec) * 1000
               + (vln_msec_int_t) tp->msec - (vln_msec_int_t) r->start_msec);
}


VLN_HTTP_VAR_GETTER(vln_http_variable_status)
{
    vln_uint_t  status;

    (void) data;

    // An error status overrides the one in the response header. With neither set, an HTTP/0.9
    // request, which has no status line, gives 9, and anything else 0.
    if (r->err_status) {
        status = r->err_status;

    } else if (r->headers_out.status) {
        status = r->headers_out.status;

    } else if (r->http_version == VLN_HTTP_VERSION_9) {
        status = 9;

    } else {
        status = 0;
    }

    // The value is padded to three digits, so 9 reads "009" and 0 reads "000".
    return vln_http_variable_print(r, v, VLN_INT_T_LEN, "%03ui", status);
}


/* The value of a response header line, or not found. */
static vln_int_t
vln_http_variable_line(vln_http_variable_value_t *v, vln_header_line_t *h)
{
    // Covers both a line that was not set and one marked as removed by a zero hash.
    if (h == NULL || h->hash == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    vln_http_variable_set(v, h->value.data, h->value.len);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_sent_content_type)
{
    (void) data;

    if (r->headers_out.content_type.len == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    vln_http_variable_set(v, r->headers_out.content_type.data,
                          r->headers_out.content_type.len);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_sent_content_length)
{
    (void) data;

    // An existing line decides the answer even if it is marked removed; the numeric length is used
    // only when there is no line.
    if (r->headers_out.content_length) {
        return vln_http_variable_line(v, r->headers_out.content_length);
    }

    // A negative number means that the length is unknown, while 0 is a valid length and is
    // printed.
    if (r->headers_out.content_length_n >= 0) {
        return vln_http_variable_print(r, v, VLN_OFF_T_LEN, "%O",
                                        r->headers_out.content_length_n);
    }

    v->not_found = 1;

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_sent_location)
{
    static vln_str_t  name = vln_string("sent_http_location");

    (void) data;

    if (r->headers_out.location) {
        return vln_http_variable_line(v, r->headers_out.location);
    }

    // Without a dedicated location line, the general list of response headers is searched. The
    // static name stands in for the data word that a prefix row would supply.
    return vln_http_variable_unknown_header(r, v, &name,
                                            &r->headers_out.headers.part,
                                            sizeof("sent_http_") - 1);
}


VLN_HTTP_VAR_GETTER(vln_http_variable_sent_last_modified)
{
    u_char  *p;

    (void) data;

    if (r->headers_out.last_modified) {
        return vln_http_variable_line(v, r->headers_out.last_modified);
    }

    // A negative time means none was set; 0 is a valid time.
    if (r->headers_out.last_modified_time < 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    // The sample date is used only for its size: an HTTP date is always 29 bytes long.
    p = (u_char *) vln_pnalloc(r->pool,
                               sizeof("Mon, 28 Sep 1970 06:00:00 GMT") - 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    vln_http_variable_set(v, p,
        vln_http_time(p, r->headers_out.last_modified_time) - p);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_sent_connection)
{
    const char  *p;

    (void) data;

    // Status 101 is tested first, since a connection that switches protocols is reported as an
    // upgrade whatever keepalive says.
    if (r->headers_out.status == 101) {
        p = "upgrade";

    } else if (r->keepalive) {
        p = "keep-alive";

    } else {
        p = "close";
    }

    vln_http_variable_set(v, (u_char *) p, vln_strlen(p));

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_sent_keep_alive)
{
    vln_http_core_loc_conf_t  *clcf;

    (void) data;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    // The header exists only for a connection that stays open and has a nonzero keepalive_header
    // time.
    if (!r->keepalive || clcf->keepalive_header == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    return vln_http_variable_print(r, v, sizeof("timeout=") - 1
                                          + VLN_TIME_T_LEN,
                                    "timeout=%T", clcf->keepalive_header);
}


VLN_HTTP_VAR_GETTER(vln_http_variable_sent_transfer_encoding)
{
    (void) data;

    if (!r->chunked) {
        v->not_found = 1;
        return VLN_OK;
    }

    vln_http_variable_set(v, (u_char *) "chunked", 7);

    return VLN_OK;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_headers_out)
{
    // The offset in data is relative to the whole request record, so the getter for request
    // headers works on headers_out chains as well.
    return vln_http_variable_header(r, v, data);
}


VLN_HTTP_VAR_GETTER(vln_http_variable_limit_rate)
{
    (void) data;

    return vln_http_variable_print(r, v, VLN_SIZE_T_LEN, "%uz",
                                    r->limit_rate);
}


void
vln_http_variable_set_limit_rate(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    ssize_t    s;
    vln_str_t  val;

    (void) data;

    val.len = v->len;
    val.data = v->data;

    s = vln_parse_size(&val);

    // On text that is not a size, the error is logged and the previous limit stays in force.
    if (s == VLN_ERROR) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "invalid $limit_rate \"%V\"", &val);
        return;
    }

    r->limit_rate = (size_t) s;
    // Marks the limit as set explicitly, so that a value of 0 can be told from one never assigned.
    r->limit_rate_set = 1;
}


VLN_HTTP_VAR_GETTER(vln_http_variable_unknown_header_out)
{
    return vln_http_variable_unknown_header(r, v, (vln_str_t *) data,
                                            &r->headers_out.headers.part,
                                            sizeof("sent_http_") - 1);
}


// Searches the separate list of trailers, not the headers, after dropping the 13 bytes of
// "sent_trailer_".
VLN_HTTP_VAR_GETTER(vln_http_variable_unknown_trailer_out)
{
    return vln_http_variable_unknown_header(r, v, (vln_str_t *) data,
                                            &r->headers_out.trailers.part,
                                            sizeof("sent_trailer_") - 1);
}
