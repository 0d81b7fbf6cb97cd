/*
 * Test build only: small content handlers outside the test module's own
 * file, each a location directive that installs its handler.
 *
 *     test_vars NAME...;    200 with "NAME=value" (or "NAME -" when the
 *                           variable is not found), one a line
 *     test_crypt;           hashes the "X-Key" header the way the
 *                           "X-Stored" header's value was made: 200 with
 *                           the result and "match" or "mismatch", one a
 *                           line; 500 when the value cannot be used
 *     test_range_origin RANGE [FAULT];
 *                           byte ranges of the mapped file as an origin
 *                           asked for slices answers them
 *                           (vln_http_test_range_origin.cpp)
 *     test_resolve;         the location's resolver looks up what the URI
 *                           names after the location's prefix
 *                           (vln_http_test_resolve.cpp)
 *     test_relay ADDRESS:PORT [OPTIONS];
 *                           the URI after the prefix goes to a peer,
 *                           whose answer is relayed through the event
 *                           pipe (vln_http_test_relay.cpp)
 */
#ifndef VLN_HTTP_TEST_TEXT_H
#define VLN_HTTP_TEST_TEXT_H

#include "vln_http.h"

#if VLN_TEST_HANDLER

/* Answers r with status and the len bytes at text as text/plain; the
 * content handler's result. */
vln_int_t vln_http_test_send_text(vln_http_request_t *r, vln_uint_t status,
    u_char *text, size_t len);

/* The part of r's URI after its location's prefix (empty when the
 * location's name is as long as the URI). */
void vln_http_test_uri_tail(vln_http_request_t *r, vln_str_t *tail);

/* What the directive of r's location stored (the module's loc conf). */
void *vln_http_test_text_data(vln_http_request_t *r);

/* The directives; each installs its location's content handler. */
char *vln_http_test_vars(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_test_crypt(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_test_range_origin(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_test_resolve(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_test_relay(vln_conf_t *cf, vln_command_t *cmd, void *conf);

#endif

#endif /* VLN_HTTP_TEST_TEXT_H */
