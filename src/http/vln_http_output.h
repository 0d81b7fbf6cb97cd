/*
 * The output side of an HTTP request: status codes, the filter chains
 * a response leaves through, the write filter at their end, and the small
 * operations content and access modules call on a request (content type,
 * extension, ETag, path of the URI, Basic credentials, gzip acceptance,
 * forwarded addresses, repeated header lines).
 */
#ifndef VLN_HTTP_OUTPUT_H
#define VLN_HTTP_OUTPUT_H

#include "vln_http_request.h"

/* Statuses the server itself chooses.  494 to 497 are client errors of
 * this server, answered as 400 with a page of their own; 499 is a client
 * that went away. */
#define VLN_HTTP_CONTINUE                  100
#define VLN_HTTP_SWITCHING_PROTOCOLS       101
#define VLN_HTTP_PROCESSING                102
#define VLN_HTTP_EARLY_HINTS               103

#define VLN_HTTP_OK                        200
#define VLN_HTTP_CREATED                   201
#define VLN_HTTP_ACCEPTED                  202
#define VLN_HTTP_NO_CONTENT                204
#define VLN_HTTP_PARTIAL_CONTENT           206

#define VLN_HTTP_SPECIAL_RESPONSE          300
#define VLN_HTTP_MOVED_PERMANENTLY         301
#define VLN_HTTP_MOVED_TEMPORARILY         302
#define VLN_HTTP_SEE_OTHER                 303
#define VLN_HTTP_NOT_MODIFIED              304
#define VLN_HTTP_TEMPORARY_REDIRECT        307
#define VLN_HTTP_PERMANENT_REDIRECT        308

#define VLN_HTTP_BAD_REQUEST               400
#define VLN_HTTP_UNAUTHORIZED              401
#define VLN_HTTP_FORBIDDEN                 403
#define VLN_HTTP_NOT_FOUND                 404
#define VLN_HTTP_NOT_ALLOWED               405
#define VLN_HTTP_REQUEST_TIME_OUT          408
#define VLN_HTTP_CONFLICT                  409
#define VLN_HTTP_LENGTH_REQUIRED           411
#define VLN_HTTP_PRECONDITION_FAILED       412
#define VLN_HTTP_REQUEST_ENTITY_TOO_LARGE  413
#define VLN_HTTP_REQUEST_URI_TOO_LARGE     414
#define VLN_HTTP_UNSUPPORTED_MEDIA_TYPE    415
#define VLN_HTTP_RANGE_NOT_SATISFIABLE     416
#define VLN_HTTP_MISDIRECTED_REQUEST       421
#define VLN_HTTP_TOO_MANY_REQUESTS         429

#define VLN_HTTP_CLOSE                     444
#define VLN_HTTP_LC_ERROR                  494   /* header too large */
#define VLN_HTTP_SSL_CERT_ERROR            495
#define VLN_HTTP_SSL_NO_CERT               496
#define VLN_HTTP_TO_HTTPS                  497
#define VLN_HTTP_CLIENT_CLOSED_REQUEST     499

#define VLN_HTTP_INTERNAL_SERVER_ERROR     500
#define VLN_HTTP_NOT_IMPLEMENTED           501
#define VLN_HTTP_BAD_GATEWAY               502
#define VLN_HTTP_SERVICE_UNAVAILABLE       503
#define VLN_HTTP_GATEWAY_TIME_OUT          504
#define VLN_HTTP_VERSION_NOT_SUPPORTED     505
#define VLN_HTTP_INSUFFICIENT_STORAGE      507

/* Connection buffered bits: below HTTP (TLS), the write filter, gzip. */
#define VLN_LOWLEVEL_BUFFERED              0x0f
#define VLN_HTTP_WRITE_BUFFERED            0x10
#define VLN_HTTP_GZIP_BUFFERED             0x20

/* Request buffered bits of the filters that hold body back. */
#define VLN_HTTP_SSI_BUFFERED              0x01
#define VLN_HTTP_SUB_BUFFERED              0x02
#define VLN_HTTP_COPY_BUFFERED             0x04


/*
 * The links of the filter chains.  A header filter returns VLN_OK,
 * VLN_ERROR, VLN_AGAIN or a status; a body filter VLN_OK, VLN_AGAIN or
 * VLN_ERROR.  A null chain asks a body filter to pass on what it holds.
 */
typedef vln_int_t (*vln_http_output_header_filter_t)(vln_http_request_t *r);
typedef vln_int_t (*vln_http_output_body_filter_t)(vln_http_request_t *r,
    vln_chain_t *chain);
typedef vln_int_t (*vln_http_request_body_filter_t)(vln_http_request_t *r,
    vln_chain_t *chain);

/*
 * The heads of the chains.  A filter module's postconfiguration saves the
 * head in its own next pointer and puts its filter in front, so the
 * module last in the table runs first; the write and header modules
 * install the ends.
 */
extern vln_http_output_header_filter_t  vln_http_top_header_filter;
extern vln_http_output_body_filter_t    vln_http_top_body_filter;
extern vln_http_output_header_filter_t  vln_http_top_early_hints_filter;
extern vln_http_request_body_filter_t   vln_http_top_request_body_filter;

extern vln_module_t  vln_http_write_filter_module;
extern vln_module_t  vln_http_header_filter_module;


/*
 * Starts the response: VLN_OK at once for a post_action request; alert
 * "header already sent" and VLN_ERROR on a second call; a chosen
 * err_status replaces the status (and drops a status line).  Then the
 * header chain's result.
 */
vln_int_t vln_http_send_header(vln_http_request_t *r);

/*
 * Sends 103 Early Hints when one of the location's early_hints values is
 * not empty and not "0".  VLN_OK when there is nothing to send, else the
 * early-hints chain's result; VLN_ERROR after the header was sent.
 */
vln_int_t vln_http_send_early_hints(vln_http_request_t *r);

/*
 * Answers r with status and the text of cv (content_type, or the type
 * of the extension when null), after discarding the body.  For 301,
 * 302, 303, 307 and 308 the text becomes the Location and the status is
 * returned for the caller to finalise with.  Otherwise a status, or
 * what sending the header and the one buffer gave.
 */
vln_int_t vln_http_send_response(vln_http_request_t *r, vln_uint_t status,
    vln_str_t *content_type, vln_http_complex_value_t *cv);

/*
 * Passes a piece of body (or null: what is held) through the body chain;
 * a VLN_ERROR marks the connection failed.  The chain's result.
 */
vln_int_t vln_http_output_filter(vln_http_request_t *r, vln_chain_t *in);

/*
 * The main request's record of this pass of the event loop (r->main's
 * pass, pass_sent, pass_copied), started afresh when the pass is a new
 * one.  What a response may do in one pass is bounded by its write limit
 * (sendfile_max_chunk): a response that a fast client reads as quickly
 * as it is made must not keep the worker from its other connections.
 */
vln_http_request_t *vln_http_pass_begin(vln_http_request_t *r);

/*
 * The last body filter: queues in behind the request's unsent links and
 * sends them through the connection's send_chain, holding small output
 * below postpone_output and pacing by limit_rate.  VLN_OK, VLN_AGAIN
 * while links (or low-level data) remain, VLN_ERROR.
 */
vln_int_t vln_http_write_filter(vln_http_request_t *r, vln_chain_t *in);

/*
 * The ends of the header and early-hints chains: the HTTP/1.x status
 * line and header block, and the 103 response.  The write filter's
 * result; VLN_OK when nothing is written (subrequest, HTTP/0.9, no hint
 * lines); VLN_ERROR when memory or the local address fails.
 */
vln_int_t vln_http_header_filter(vln_http_request_t *r);
vln_int_t vln_http_early_hints_filter(vln_http_request_t *r);

/*
 * The text of a status the header writer has a line for ("404 Not
 * Found"), or null: the writer then writes the number and a space.
 */
vln_str_t *vln_http_status_line(vln_uint_t status);

/* Room for a local address text in brackets, for an absolute Location. */
#define VLN_HTTP_LOCATION_ADDR_LEN  53

/*
 * The host of an absolute Location: the first server name under
 * server_name_in_redirect, else the request's host, else the local
 * address text written into addr (VLN_HTTP_LOCATION_ADDR_LEN bytes).
 * VLN_ERROR when the local address cannot be had.
 */
vln_int_t vln_http_header_location_host(vln_http_request_t *r,
    vln_str_t *host, u_char *addr);


/*
 * Sets the content type from r->exten and the location's types (the
 * extension lower-cased first, the copy replacing r->exten), else the
 * default type; a type already set stays.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_http_set_content_type(vln_http_request_t *r);

/*
 * The value types_hash holds for the response's content type without
 * parameters (lower-cased once on r), or null when there is none; a hash
 * without buckets matches every type.
 */
void *vln_http_test_content_type(vln_http_request_t *r,
    vln_hash_t *types_hash);

/* r->exten: what follows the last "." of the URI's last segment, empty
 * for a name that begins with "." or has none. */
void vln_http_set_exten(vln_http_request_t *r);

/* With etag on: an "ETag" line of the modification time and length,
 * which becomes headers_out.etag.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_set_etag(vln_http_request_t *r);

/* Makes the response's ETag weak ("W/" in front), or drops one that is
 * not a quoted value. */
void vln_http_weak_etag(vln_http_request_t *r);

/* Whether the len bytes at p hold a ".." segment ("/" or "\\" between
 * segments): a path built from client values that would climb out. */
vln_uint_t vln_http_path_has_parent(u_char *p, size_t len);

/*
 * The file path of r's URI under the location's root or alias, in a new
 * NUL-terminated string of path (with reserved bytes of room after the
 * NUL's position); *root_length is the root's share.  The position of
 * the NUL, or null (alias after a rewrite; memory; a failed evaluation;
 * an evaluated root or alias with a ".." segment, logged as an unsafe
 * URI).
 */
u_char *vln_http_map_uri_to_path(vln_http_request_t *r, vln_str_t *path,
    size_t *root_length, size_t reserved);

/*
 * Decodes the Basic credentials of "Authorization" ("Proxy-Authorization"
 * for CONNECT) into headers_in.user and passwd.  VLN_OK; VLN_DECLINED
 * when there are none or they are malformed (and on every later call);
 * VLN_ERROR when memory is refused.
 */
vln_int_t vln_http_auth_basic_user(vln_http_request_t *r);

/*
 * Whether the response may be gzip-compressed: Accept-Encoding, the
 * client's class and version, the proxy rules and gzip_disable.  VLN_OK
 * (gzip_ok set) or VLN_DECLINED; gzip_tested is set either way.
 */
vln_int_t vln_http_gzip_ok(vln_http_request_t *r);

/*
 * Moves *addr (the client's address on entry) to the address named by
 * the last item of value, or of the header lines headers (last line
 * first), while the address so far lies in proxies (of vln_cidr_t); with
 * recursive, item after item from the right.  VLN_OK, VLN_DONE (stopped
 * at an untrusted or unreadable item after taking one), VLN_DECLINED
 * (nothing taken).
 */
vln_int_t vln_http_get_forwarded_addr(vln_http_request_t *r, vln_addr_t *addr,
    vln_header_line_t *headers, vln_str_t *value, vln_array_t *proxies,
    int recursive);

/* Links every request header line to the later lines of its name
 * (caseless), once per request; the first line heads each chain. */
void vln_http_link_multi_headers(vln_http_request_t *r);

/* Symbolic links cannot be checked here: VLN_OK, nothing done. */
vln_int_t vln_http_set_disable_symlinks(vln_http_request_t *r, void *clcf,
    vln_str_t *path, void *of);

#endif /* VLN_HTTP_OUTPUT_H */
