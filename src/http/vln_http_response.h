/*
 * The Location line of redirects (vln_http_send_response, declared with
 * the output operations, sends through it).
 */
#ifndef VLN_HTTP_RESPONSE_H
#define VLN_HTTP_RESPONSE_H

/*
 * Replaces r's Location line with value, every byte below 0x20 and 0x7F
 * sent as %XX so that an evaluated value can never end the line or add
 * one.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_http_set_location(vln_http_request_t *r, vln_str_t *value);

/* value with its control bytes written as %XX (a pool copy when there
 * are any).  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_safe_location(vln_pool_t *pool, vln_str_t *value);

#endif /* VLN_HTTP_RESPONSE_H */
