/*
 * The HTTP core: what HTTP modules include.
 */
#ifndef VLN_HTTP_H
#define VLN_HTTP_H

#include "vln_core.h"
#include "vln_resolver.h"
#include "vln_http_request.h"
#include "vln_http_parse.h"
#include "vln_http_config.h"
#include "vln_http_variables.h"
#include "vln_http_script.h"
#include "vln_http_core_module.h"
#include "vln_http_output.h"
#include "vln_http_special.h"
#include "vln_http_read.h"
#include "vln_http_phase.h"
#include "vln_http_finalize.h"
#include "vln_http_internal_redirect.h"
#include "vln_http_subrequest.h"
#include "vln_http_request_body.h"
#include "vln_http_response.h"

#endif /* VLN_HTTP_H */
