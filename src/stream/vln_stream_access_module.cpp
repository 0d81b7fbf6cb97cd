/*
 * allow, deny: address rules for stream sessions, run in the access
 * phase on the address realip may have put in place.  The rule lists
 * and their first-match test are the HTTP module's.
 */
#include "vln_stream.h"
#include "vln_http_access_module.h"


// Collects allow and deny rules for each configuration level and applies them to a session's peer
// address before it goes further. Both directives append through one function to the rule set in
// the server record, and the merge step combines a server's set with the block's. At the end of
// the block the postconfiguration registers the handler, which reads the merged set of the
// session's current server.
typedef struct {
    vln_http_access_rules_t   rules;
} vln_stream_access_srv_conf_t;


static vln_int_t vln_stream_access_handler(vln_stream_session_t *s);
static char *vln_stream_access_rule(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_stream_access_create_srv_conf(vln_conf_t *cf);
static char *vln_stream_access_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_stream_access_init(vln_conf_t *cf);


// Both directives use the server offset even at block level, so rules written outside a server
// land in the block's own server record, which is the parent in the merge.
static vln_command_t  vln_stream_access_commands[] = {

    { vln_string("allow"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_stream_access_rule,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("deny"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1,
      vln_stream_access_rule,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_stream_module_t  vln_stream_access_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_stream_access_init,                /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_stream_access_create_srv_conf,     /* create server configuration */
    vln_stream_access_merge_srv_conf       /* merge server configuration */
};


// The module type is what makes the loops over the module table pick up this context and call its
// hooks.
vln_module_t  vln_stream_access_module = {
    VLN_MODULE_V1,
    &vln_stream_access_module_ctx,         /* module context */
    vln_stream_access_commands,            /* module directives */
    VLN_STREAM_MODULE,                     /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static vln_int_t
vln_stream_access_handler(vln_stream_session_t *s)
{
    vln_int_t                      rc;
    vln_connection_t              *c;
    vln_stream_access_srv_conf_t  *ascf;

    c = s->connection;

    ascf = (vln_stream_access_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_access_module);

    // Three outcomes are told apart below: VLN_DECLINED when no rule decides, 0 for allow, and any
    // other value for deny.
    rc = vln_http_access_match(&ascf->rules, c->sockaddr, c->log);

    // Has to be tested ahead of the deny case, which takes every remaining non-zero value;
    // otherwise a session without a matching rule would be refused.
    if (rc == VLN_DECLINED) {
        return VLN_DECLINED;
    }

    if (rc == 0) {
        return VLN_OK;
    }

    vln_log_error(VLN_LOG_ERR, c->log, 0, "access forbidden by rule");

    return VLN_STREAM_FORBIDDEN;
}


static char *
vln_stream_access_rule(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                     *value;
    vln_stream_access_srv_conf_t  *ascf;

    ascf = (vln_stream_access_srv_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // The first letter of the directive name gives the deny flag: "deny" yields 1 and "allow"
    // yields 0. value[0] is the directive itself, and VLN_CONF_TAKE1 guarantees that value[1]
    // exists.
    return vln_http_access_add_rule(cf, &ascf->rules, &value[1],
                                    cmd->name.data[0] == 'd');
}


static void *
vln_stream_access_create_srv_conf(vln_conf_t *cf)
{
    // Zeroed memory stands for a level with no rules yet; a null result makes the caller abort the
    // configuration.
    return vln_pcalloc(cf->pool, sizeof(vln_stream_access_srv_conf_t));
}


static char *
vln_stream_access_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    (void) cf;

    // The child goes first here, the reverse of the hook's own parameter order; swapping them
    // would modify the block's rules instead of the server's.
    vln_http_access_merge_rules(
        &((vln_stream_access_srv_conf_t *) child)->rules,
        &((vln_stream_access_srv_conf_t *) parent)->rules);

    return VLN_CONF_OK;
}


static vln_int_t
vln_stream_access_init(vln_conf_t *cf)
{
    vln_stream_handler_pt        *h;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf, vln_stream_core_module);

    // Relies on vln_stream_init_phases having prepared this array. The engine copies each phase
    // backwards, so a handler pushed here by a later module runs before this one.
    h = (vln_stream_handler_pt *)
            vln_array_push(&cmcf->phases[VLN_STREAM_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_stream_access_handler;

    return VLN_OK;
}
