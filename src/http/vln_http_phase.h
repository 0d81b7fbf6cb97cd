/*
 * The phase engine: the phases a request runs through, the handler
 * arrays modules push into, and the flat array of entries laid out from
 * them at the end of the http block.
 */
#ifndef VLN_HTTP_PHASE_H
#define VLN_HTTP_PHASE_H

#include "vln_http_request.h"

typedef enum {
    VLN_HTTP_POST_READ_PHASE = 0,
    VLN_HTTP_SERVER_REWRITE_PHASE,
    VLN_HTTP_FIND_CONFIG_PHASE,
    VLN_HTTP_REWRITE_PHASE,
    VLN_HTTP_POST_REWRITE_PHASE,
    VLN_HTTP_PREACCESS_PHASE,
    VLN_HTTP_ACCESS_PHASE,
    VLN_HTTP_POST_ACCESS_PHASE,
    VLN_HTTP_PRECONTENT_PHASE,
    VLN_HTTP_CONTENT_PHASE,
    VLN_HTTP_LOG_PHASE
} vln_http_phases;

#define VLN_HTTP_PHASES  (VLN_HTTP_LOG_PHASE + 1)

typedef struct vln_http_phase_handler_s  vln_http_phase_handler_t;
typedef struct vln_http_core_main_conf_s  vln_http_core_main_conf_t;

/* A checker: VLN_OK stops the run for now, VLN_AGAIN goes on with the
 * entry at r->phase_handler. */
typedef vln_int_t (*vln_http_phase_handler_pt)(vln_http_request_t *r,
    vln_http_phase_handler_t *ph);

struct vln_http_phase_handler_s {
    vln_http_phase_handler_pt   checker;    /* null ends the engine */
    vln_http_handler_t          handler;
    vln_uint_t                  next;       /* where the next phase begins */
};

/* One phase's handlers, of vln_http_handler_t. */
typedef struct {
    vln_array_t                 handlers;
} vln_http_phase_t;

typedef struct {
    vln_http_phase_handler_t   *handlers;
    vln_uint_t                  server_rewrite_index;
    vln_uint_t                  location_rewrite_index;
} vln_http_phase_engine_t;


/*
 * Creates the handler arrays of phases 0 to 10 (none for find
 * configuration, post rewrite and post access) in the configuration
 * pool.  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_http_init_phases(vln_conf_t *cf);

/* Lays the handlers pushed into cmcf's phases out into its engine, in
 * the configuration pool.  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_init_phase_handlers(vln_conf_t *cf,
    vln_http_core_main_conf_t *cmcf);

/* Starts the phases of r, or restarts them after an internal redirect. */
void vln_http_handler(vln_http_request_t *r);

/* Runs checkers from r->phase_handler until one returns VLN_OK; also
 * the write handler that resumes the phases. */
void vln_http_core_run_phases(vln_http_request_t *r);

vln_int_t vln_http_core_generic_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph);
vln_int_t vln_http_core_rewrite_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph);
vln_int_t vln_http_core_find_config_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph);
vln_int_t vln_http_core_post_rewrite_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph);
vln_int_t vln_http_core_access_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph);
vln_int_t vln_http_core_post_access_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph);
vln_int_t vln_http_core_content_phase(vln_http_request_t *r,
    vln_http_phase_handler_t *ph);

#endif /* VLN_HTTP_PHASE_H */
