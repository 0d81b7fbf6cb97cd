/*
 * set: assigns values to variables in the pre-access phase, in the order
 * the directives stand in the server.
 */
#include "vln_stream.h"


// Turns each directive into a command record while the configuration is read, and replays the
// server's records for every session. vln_stream_set strips the "$", declares the variable, takes
// its index and compiles the value into a record of the server's array. At run time
// vln_stream_set_handler walks that array, evaluates each value for the session and stores the
// text at once, either through the variable's own set handler or straight into the session's slot
// for that index. Because a store comes before the next evaluation, a later value can use what an
// earlier one assigned.
typedef struct {
    vln_uint_t                    index;
    vln_stream_set_variable_pt    set_handler;
    uintptr_t                     data;
    vln_stream_complex_value_t    value;
} vln_stream_set_cmd_t;

typedef struct {
    vln_array_t                  *commands;   /* of vln_stream_set_cmd_t */
} vln_stream_set_srv_conf_t;


static vln_int_t vln_stream_set_handler(vln_stream_session_t *s);
static vln_int_t vln_stream_set_var(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data);
static vln_int_t vln_stream_set_init(vln_conf_t *cf);
static void *vln_stream_set_create_srv_conf(vln_conf_t *cf);
static char *vln_stream_set(vln_conf_t *cf, vln_command_t *cmd, void *conf);


// Accepted at server level only, which is why the module context below needs no merge: a server
// has nothing to inherit.
static vln_command_t  vln_stream_set_commands[] = {

    { vln_string("set"),
      VLN_STREAM_SRV_CONF|VLN_CONF_TAKE2,
      vln_stream_set,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_stream_module_t  vln_stream_set_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_stream_set_init,                   /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_stream_set_create_srv_conf,        /* create server configuration */
    NULL                                   /* merge server configuration */
};


vln_module_t  vln_stream_set_module = {
    VLN_MODULE_V1,
    &vln_stream_set_module_ctx,            /* module context */
    vln_stream_set_commands,               /* module directives */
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


// Returns VLN_DECLINED both when the server has no commands and when all were applied. VLN_ERROR
// comes at the first value that cannot be evaluated, and the assignments made before it stay in
// place.
static vln_int_t
vln_stream_set_handler(vln_stream_session_t *s)
{
    vln_str_t                     str;
    vln_uint_t                    i;
    vln_stream_set_cmd_t         *cmds;
    vln_stream_set_srv_conf_t    *scf;
    vln_stream_variable_value_t   vv;

    scf = (vln_stream_set_srv_conf_t *)
              vln_stream_get_module_srv_conf(s, vln_stream_set_module);

    if (scf->commands == NULL) {
        return VLN_DECLINED;
    }

    cmds = (vln_stream_set_cmd_t *) scf->commands->elts;
    // One value is reused for all set handlers. Only len and data change per turn, so the flags
    // start as those of the null value.
    vv = vln_stream_variable_null_value;

    for (i = 0; i < scf->commands->nelts; i++) {

        // Evaluation must stay inside the loop. With "set $a x" then "set $b $a-y", the first turn
        // stores "x" in the slot of a, and the second reads it and stores "x-y" in b; evaluating
        // everything first would miss the new a.
        if (vln_stream_complex_value(s, &cmds[i].value, &str) != VLN_OK) {
            return VLN_ERROR;
        }

        if (cmds[i].set_handler != NULL) {
            vv.len = str.len;
            vv.data = str.data;
            cmds[i].set_handler(s, &vv, cmds[i].data);

        } else {
            // The slot is filled as if a getter had run: valid makes readers take it as it stands,
            // and a cleared no_cacheable keeps a flush of non-cacheable values from dropping it.
            // The bytes are not copied, only pointed to.
            s->variables[cmds[i].index].len = str.len;
            s->variables[cmds[i].index].valid = 1;
            s->variables[cmds[i].index].no_cacheable = 0;
            s->variables[cmds[i].index].not_found = 0;
            s->variables[cmds[i].index].data = str.data;
        }
    }

    return VLN_DECLINED;
}


/* The getter of a variable only set here: empty until a set runs. */
static vln_int_t
vln_stream_set_var(vln_stream_session_t *s, vln_stream_variable_value_t *v,
    uintptr_t data)
{
    (void) s;
    (void) data;

    *v = vln_stream_variable_null_value;

    return VLN_OK;
}


static void *
vln_stream_set_create_srv_conf(vln_conf_t *cf)
{
    /* commands null until the first set */
    return vln_pcalloc(cf->pool, sizeof(vln_stream_set_srv_conf_t));
}


static char *
vln_stream_set(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t                            index;
    vln_str_t                           *args;
    vln_stream_variable_t               *v;
    vln_stream_set_cmd_t                *set_cmd;
    vln_stream_set_srv_conf_t           *scf;
    vln_stream_compile_complex_value_t   ccv;

    (void) cmd;

    scf = (vln_stream_set_srv_conf_t *) conf;
    args = (vln_str_t *) cf->args->elts;

    // The length test also refuses a lone "$", which would leave an empty name.
    if (args[1].len < 2 || args[1].data[0] != '$') {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid variable name \"%V\"", &args[1]);
        return (char *) VLN_CONF_ERROR;
    }

    // The argument itself is edited, so "$foo" of length 4 becomes "foo" of length 3 for both
    // calls below.
    args[1].len--;
    args[1].data++;

    v = vln_stream_add_variable(cf, &args[1],
                                VLN_STREAM_VAR_CHANGEABLE
                                |VLN_STREAM_VAR_WEAK);
    if (v == NULL) {
        return (char *) VLN_CONF_ERROR;
    }

    // The index addresses the session's variables array at run time. It is signed here so that
    // VLN_ERROR can be told apart before it goes into the unsigned field.
    index = vln_stream_get_variable_index(cf, &args[1]);
    if (index == VLN_ERROR) {
        return (char *) VLN_CONF_ERROR;
    }

    // The variable may already have a getter; that one is kept and supplies the value until a set
    // runs.
    if (v->get_handler == NULL) {
        v->get_handler = vln_stream_set_var;
    }

    if (scf->commands == NULL) {
        scf->commands = vln_array_create(cf->pool, 1,
                                         sizeof(vln_stream_set_cmd_t));
        if (scf->commands == NULL) {
            return (char *) VLN_CONF_ERROR;
        }
    }

    // The record lies inside the array, and a later push may move it, so set_cmd is used only
    // within this call.
    set_cmd = (vln_stream_set_cmd_t *) vln_array_push(scf->commands);
    if (set_cmd == NULL) {
        return (char *) VLN_CONF_ERROR;
    }

    set_cmd->index = index;
    set_cmd->set_handler = v->set_handler;
    set_cmd->data = v->data;

    // Zeroing leaves zero, conf_prefix and root_prefix off: the value is plain text with no added
    // NUL and no path prefix.
    vln_memzero(&ccv, sizeof(vln_stream_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &args[2];
    ccv.complex_value = &set_cmd->value;

    if (vln_stream_compile_complex_value(&ccv) != VLN_OK) {
        return (char *) VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


static vln_int_t
vln_stream_set_init(vln_conf_t *cf)
{
    vln_stream_handler_pt        *h;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf, vln_stream_core_module);

    // Added once for the whole stream configuration; servers without commands are sorted out in
    // the handler by the null test.
    h = (vln_stream_handler_pt *)
            vln_array_push(&cmcf->phases[VLN_STREAM_PREACCESS_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_stream_set_handler;

    return VLN_OK;
}
