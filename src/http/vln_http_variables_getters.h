/*
 * The getters and setters of the core variable rows, shared by the files
 * that hold them and the table; nothing else includes this.
 */
#ifndef VLN_HTTP_VARIABLES_GETTERS_H
#define VLN_HTTP_VARIABLES_GETTERS_H

#include "vln_http.h"
#include "velno.h"

/* Gives getters one shared signature, so that the table can hold their addresses in one column and
   the files that define them cannot drift from it. A getter receives the request, the value to
   fill and the data word of its row, whose meaning is a matter between row and getter. Getters end
   in one of two helpers: vln_http_variable_set for bytes that already exist, or
   vln_http_variable_print for text that has to be formatted into the request's pool first. Setters
   run the other way, taking a value and changing the request, and return nothing. */
#define VLN_HTTP_VAR_GETTER(name)                                             \
    vln_int_t name(vln_http_request_t *r, vln_http_variable_value_t *v,       \
        uintptr_t data)

/* v becomes the len bytes at p (valid, cacheable, found). */
void vln_http_variable_set(vln_http_variable_value_t *v, u_char *p,
    size_t len);

/* v becomes what fmt prints of args, at most size bytes of r's pool.
 * VLN_OK or VLN_ERROR. */
template <typename... A>
static inline vln_int_t
vln_http_variable_print(vln_http_request_t *r, vln_http_variable_value_t *v,
    size_t size, vln_fmt<A...> fmt, A... args)
{
    u_char  *p;

    /* size must cover the longest text fmt can print, since output is limited to it. No room for a
       NUL is needed, because the value carries its own length. */
    p = (u_char *) vln_pnalloc(r->pool, size);
    if (p == NULL) {
        return VLN_ERROR;
    }

    /* vln_slprintf returns the end of what it wrote, so subtracting p gives the real length: "42"
       in a larger buffer yields 2, and the unused tail is left in the pool. */
    vln_http_variable_set(v, p, vln_slprintf(p, p + size, fmt, args...) - p);

    return VLN_OK;
}

/* v becomes ms milliseconds as seconds with three decimals, 0 for a
 * negative ms.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_variable_msec_text(vln_http_request_t *r,
    vln_http_variable_value_t *v, vln_msec_int_t ms);

/* request (vln_http_variables_core.cpp) */
VLN_HTTP_VAR_GETTER(vln_http_variable_header);
/* Same offset convention as the header getter, but joined by a semicolon. */
VLN_HTTP_VAR_GETTER(vln_http_variable_cookies);
/* May leave v marked not cacheable, when a body's length is not known yet. */
VLN_HTTP_VAR_GETTER(vln_http_variable_content_length);
VLN_HTTP_VAR_GETTER(vln_http_variable_host);
/* data is the offset of a vln_str_t in vln_http_request_t; passing the offset of another kind of
   field would make the getter misread it. */
VLN_HTTP_VAR_GETTER(vln_http_variable_request);
VLN_HTTP_VAR_GETTER(vln_http_variable_request_line);
VLN_HTTP_VAR_GETTER(vln_http_variable_is_args);
VLN_HTTP_VAR_GETTER(vln_http_variable_document_root);
VLN_HTTP_VAR_GETTER(vln_http_variable_realpath_root);
VLN_HTTP_VAR_GETTER(vln_http_variable_server_name);
VLN_HTTP_VAR_GETTER(vln_http_variable_request_filename);
VLN_HTTP_VAR_GETTER(vln_http_variable_remote_user);
VLN_HTTP_VAR_GETTER(vln_http_variable_request_method);
VLN_HTTP_VAR_GETTER(vln_http_variable_request_port);
VLN_HTTP_VAR_GETTER(vln_http_variable_is_request_port);
VLN_HTTP_VAR_GETTER(vln_http_variable_unknown_header_in);
/* This and the other getters of prefix rows that look up by name need data to be a vln_str_t with
   the full variable name, prefix included. */
VLN_HTTP_VAR_GETTER(vln_http_variable_cookie);

/* body (vln_http_variables_body.cpp) */
VLN_HTTP_VAR_GETTER(vln_http_variable_request_body);
VLN_HTTP_VAR_GETTER(vln_http_variable_request_body_file);
VLN_HTTP_VAR_GETTER(vln_http_variable_argument);
void vln_http_variable_set_args(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);

/* connection (vln_http_variables_conn.cpp) */
VLN_HTTP_VAR_GETTER(vln_http_variable_binary_remote_addr);
VLN_HTTP_VAR_GETTER(vln_http_variable_remote_addr);
VLN_HTTP_VAR_GETTER(vln_http_variable_remote_port);
/* Registered under two names: the proxy_protocol_addr row passes 0 as data and the
   proxy_protocol_server_addr row passes 1. The port getter is shared in the same way. */
VLN_HTTP_VAR_GETTER(vln_http_variable_proxy_protocol_addr);
VLN_HTTP_VAR_GETTER(vln_http_variable_proxy_protocol_port);
VLN_HTTP_VAR_GETTER(vln_http_variable_proxy_protocol_tlv);
VLN_HTTP_VAR_GETTER(vln_http_variable_server_addr);
VLN_HTTP_VAR_GETTER(vln_http_variable_server_port);
VLN_HTTP_VAR_GETTER(vln_http_variable_scheme);
VLN_HTTP_VAR_GETTER(vln_http_variable_https);
VLN_HTTP_VAR_GETTER(vln_http_variable_connection);
VLN_HTTP_VAR_GETTER(vln_http_variable_connection_requests);
VLN_HTTP_VAR_GETTER(vln_http_variable_connection_time);
VLN_HTTP_VAR_GETTER(vln_http_variable_velno_version);
VLN_HTTP_VAR_GETTER(vln_http_variable_hostname);
VLN_HTTP_VAR_GETTER(vln_http_variable_pid);
VLN_HTTP_VAR_GETTER(vln_http_variable_msec);
VLN_HTTP_VAR_GETTER(vln_http_variable_time_iso8601);
VLN_HTTP_VAR_GETTER(vln_http_variable_time_local);
VLN_HTTP_VAR_GETTER(vln_http_variable_request_id);

/* response (vln_http_variables_response.cpp) */
VLN_HTTP_VAR_GETTER(vln_http_variable_bytes_sent);
VLN_HTTP_VAR_GETTER(vln_http_variable_body_bytes_sent);
VLN_HTTP_VAR_GETTER(vln_http_variable_pipe);
VLN_HTTP_VAR_GETTER(vln_http_variable_request_completion);
VLN_HTTP_VAR_GETTER(vln_http_variable_request_length);
VLN_HTTP_VAR_GETTER(vln_http_variable_request_time);
VLN_HTTP_VAR_GETTER(vln_http_variable_status);
VLN_HTTP_VAR_GETTER(vln_http_variable_sent_content_type);
VLN_HTTP_VAR_GETTER(vln_http_variable_sent_content_length);
VLN_HTTP_VAR_GETTER(vln_http_variable_sent_location);
VLN_HTTP_VAR_GETTER(vln_http_variable_sent_last_modified);
VLN_HTTP_VAR_GETTER(vln_http_variable_sent_connection);
VLN_HTTP_VAR_GETTER(vln_http_variable_sent_keep_alive);
VLN_HTTP_VAR_GETTER(vln_http_variable_sent_transfer_encoding);
/* data is the offset of a header chain, here one inside headers_out. */
VLN_HTTP_VAR_GETTER(vln_http_variable_headers_out);
VLN_HTTP_VAR_GETTER(vln_http_variable_limit_rate);
VLN_HTTP_VAR_GETTER(vln_http_variable_unknown_header_out);
VLN_HTTP_VAR_GETTER(vln_http_variable_unknown_trailer_out);
void vln_http_variable_set_limit_rate(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);

#endif /* VLN_HTTP_VARIABLES_GETTERS_H */
