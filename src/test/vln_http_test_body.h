/*
 * Directives of the test build's HTTP module that answer with a value,
 * read a body first, or start subrequests (vln_http_test_body.cpp).
 */
#ifndef VLN_HTTP_TEST_BODY_H
#define VLN_HTTP_TEST_BODY_H

#include "vln_http.h"

typedef struct {
    vln_http_complex_value_t  *value;      /* of test_value, test_body */
    vln_flag_t                 read_body;  /* test_body */

    vln_str_t                  subrequest; /* of test_subrequest */
    vln_uint_t                 subrequest_flags;
} vln_http_test_body_conf_t;

/* The location's record (vln_http_test_module.cpp). */
vln_http_test_body_conf_t *vln_http_test_body_loc_conf(vln_http_request_t *r);

/* The setters of test_value and test_body; conf + cmd->offset is the
 * vln_http_test_body_conf_t of the location. */
char *vln_http_test_value(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_test_body(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_test_subrequest(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

#endif /* VLN_HTTP_TEST_BODY_H */
