/*
 * The completion-port method's module record.  The method itself is not
 * built yet: a configuration that chooses it is refused while it is read,
 * so that no worker starts with a method that cannot run.
 */
#include "vln_core.h"


static char *vln_iocp_init_conf(vln_cycle_t *cycle, void *conf);


static vln_str_t  iocp_name = vln_string("iocp");

static vln_event_module_t  vln_iocp_module_ctx = {
    &iocp_name,
    NULL,                                  /* create configuration */
    vln_iocp_init_conf,                    /* init configuration */

    { NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL }
};

vln_module_t  vln_iocp_module = {
    VLN_MODULE_V1,
    &vln_iocp_module_ctx,                  /* module context */
    NULL,                                  /* module directives */
    VLN_EVENT_MODULE,                      /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static char *
vln_iocp_init_conf(vln_cycle_t *cycle, void *conf)
{
    vln_event_conf_t  *ecf;

    (void) conf;

    ecf = (vln_event_conf_t *) vln_event_get_conf(cycle->conf_ctx,
                                                  vln_event_core_module);

    if (ecf->use != vln_iocp_module.ctx_index) {
        return VLN_CONF_OK;
    }

    vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                  "\"iocp\" event method is not available yet, "
                  "use \"select\" or \"poll\"");

    return VLN_CONF_ERROR;
}
