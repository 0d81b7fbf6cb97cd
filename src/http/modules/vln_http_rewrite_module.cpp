/*
 * Rewrite programs of servers and locations: `rewrite`, `return`,
 * `break`, `set` and (in vln_http_rewrite_module_if.cpp) `if` compile,
 * in configuration order, into one code array per level, which the
 * handler runs in the server-rewrite phase (the server's program) and
 * the rewrite phase (the location's).
 */
#include "vln_http_rewrite_module.h"


/* Room for the regex library's message. */
#define VLN_HTTP_REWRITE_ERRSTR_LEN  1024


static vln_int_t vln_http_rewrite_handler(vln_http_request_t *r);
static vln_int_t vln_http_rewrite_var(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static void *vln_http_rewrite_create_loc_conf(vln_conf_t *cf);
static char *vln_http_rewrite_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_rewrite_init(vln_conf_t *cf);
static char *vln_http_rewrite(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_rewrite_return(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_rewrite_break(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_rewrite_set(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


// `if` lacks the SIF and LIF contexts that the other directives have, so it can't be nested in
// another `if`. The TAKE counts leave out the directive's own name: `rewrite` with 2 or 3
// arguments gives an args array of 3 or 4 entries, which the handlers test.
static vln_command_t  vln_http_rewrite_commands[] = {

    { vln_string("rewrite"),
      VLN_HTTP_SRV_CONF|VLN_HTTP_SIF_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF
          |VLN_CONF_TAKE23,
      vln_http_rewrite,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("return"),
      VLN_HTTP_SRV_CONF|VLN_HTTP_SIF_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF
          |VLN_CONF_TAKE12,
      vln_http_rewrite_return,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("break"),
      VLN_HTTP_SRV_CONF|VLN_HTTP_SIF_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF
          |VLN_CONF_NOARGS,
      vln_http_rewrite_break,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("if"),
      VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_BLOCK|VLN_CONF_1MORE,
      vln_http_rewrite_if,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("set"),
      VLN_HTTP_SRV_CONF|VLN_HTTP_SIF_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF
          |VLN_CONF_TAKE2,
      vln_http_rewrite_set,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("rewrite_log"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_SIF_CONF
          |VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_rewrite_loc_conf_t, log),
      NULL },

    { vln_string("uninitialized_variable_warn"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_SIF_CONF
          |VLN_HTTP_LOC_CONF|VLN_HTTP_LIF_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_rewrite_loc_conf_t, uninitialized_variable_warn),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_rewrite_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_rewrite_init,                 /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_rewrite_create_loc_conf,      /* create location configuration */
    vln_http_rewrite_merge_loc_conf        /* merge location configuration */
};


vln_module_t  vln_http_rewrite_module = {
    VLN_MODULE_V1,
    &vln_http_rewrite_module_ctx,          /* module context */
    vln_http_rewrite_commands,             /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// Runs the program of the current level in a fresh script engine. The same function serves both
// phases, and r->loc_conf decides which program it finds. VLN_DECLINED means that this handler has
// no answer of its own to give.
static vln_int_t
vln_http_rewrite_handler(vln_http_request_t *r)
{
    uintptr_t                     *code;
    vln_http_script_engine_t      *e;
    vln_http_core_srv_conf_t      *cscf;
    vln_http_core_main_conf_t     *cmcf;
    vln_http_rewrite_loc_conf_t   *rlcf;

    cmcf = (vln_http_core_main_conf_t *)
               r->main_conf[vln_http_core_module.ctx_index];
    cscf = (vln_http_core_srv_conf_t *)
               r->srv_conf[vln_http_core_module.ctx_index];

    /* with no location chosen the level is the server's, whose program
     * already ran in the server-rewrite phase */
    if ((vln_uint_t) r->phase_handler
        == cmcf->phase_engine.location_rewrite_index
        && r->loc_conf == cscf->ctx->loc_conf)
    {
        return VLN_DECLINED;
    }

    rlcf = (vln_http_rewrite_loc_conf_t *)
               r->loc_conf[vln_http_rewrite_module.ctx_index];

    if (rlcf->codes == NULL) {
        return VLN_DECLINED;
    }

    e = (vln_http_script_engine_t *)
            vln_pcalloc(r->pool, sizeof(vln_http_script_engine_t));
    if (e == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // One zeroed value slot for each level of the stack; sp starts at the first. The stack lives
    // in the request's pool and is not freed here.
    e->sp = (vln_http_variable_value_t *)
                vln_pcalloc(r->pool, rlcf->stack_size
                                     * sizeof(vln_http_variable_value_t));
    if (e->sp == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // elts is read anew for each run and used as raw bytes, since the records in the array have
    // different sizes.
    e->ip = (u_char *) rlcf->codes->elts;
    e->request = r;
    e->quote = 1;
    e->log = rlcf->log ? 1 : 0;
    // The result unless a code puts another status in its place, so a program that only sets
    // variables lets the request go on.
    e->status = VLN_DECLINED;

    // Each record starts with the address of the function that carries it out. The loop never
    // moves ip itself: each function has to step over its own record, or jump. A zero word ends
    // the program, so the array must have one before it can be run.
    while (*(uintptr_t *) e->ip) {
        code = (uintptr_t *) e->ip;
        ((vln_http_script_code_pt) *code)(e);
    }

    return e->status;
}


// The get handler of a variable known only through `set`, used when it is read before any `set`
// has run for the request. The value is empty, with a warning if the level asks for one.
static vln_int_t
vln_http_rewrite_var(vln_http_request_t *r, vln_http_variable_value_t *v,
    uintptr_t data)
{
    vln_http_variable_t          *var;
    vln_http_core_main_conf_t    *cmcf;
    vln_http_rewrite_loc_conf_t  *rlcf;

    rlcf = (vln_http_rewrite_loc_conf_t *)
               r->loc_conf[vln_http_rewrite_module.ctx_index];

    if (rlcf->uninitialized_variable_warn) {
        cmcf = (vln_http_core_main_conf_t *)
                   r->main_conf[vln_http_core_module.ctx_index];
        // data is the variable's index, stored by the `set` handler, and serves here only to find
        // the name for the message.
        var = (vln_http_variable_t *) cmcf->variables.elts;

        vln_log_error(VLN_LOG_WARN, r->connection->log, 0,
                      "using uninitialized \"%V\" variable",
                      &var[data].name);
    }

    *v = vln_http_variable_null_value;

    return VLN_OK;
}


static void *
vln_http_rewrite_create_loc_conf(vln_conf_t *cf)
{
    vln_http_rewrite_loc_conf_t  *conf;

    conf = (vln_http_rewrite_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_rewrite_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // codes stays NULL from the zeroed allocation until the first directive creates the array, and
    // both the merge and the handler test it for that.
    conf->stack_size = VLN_CONF_UNSET_UINT;
    conf->log = VLN_CONF_UNSET;
    conf->uninitialized_variable_warn = VLN_CONF_UNSET;

    return conf;
}


// Inherits the settings but not the program: a location without rewrite directives does not run
// the server's. It also ends the level's own program, which can be done only here, once all its
// directives have been read.
static char *
vln_http_rewrite_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    uintptr_t                    *code;
    vln_http_rewrite_loc_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_http_rewrite_loc_conf_t *) parent;
    conf = (vln_http_rewrite_loc_conf_t *) child;

    vln_conf_merge_value(conf->log, prev->log, 0);
    vln_conf_merge_value(conf->uninitialized_variable_warn,
                         prev->uninitialized_variable_warn, 1);
    vln_conf_merge_uint_value(conf->stack_size, prev->stack_size,
                              VLN_HTTP_SCRIPT_STACK_SIZE);

    // An array shared with the enclosing level gets no end mark here.
    if (conf->codes == NULL || conf->codes == prev->codes) {
        return VLN_CONF_OK;
    }

    // The array holds bytes, so room for one word is sizeof(uintptr_t) elements and not one. The
    // zero written there stops the handler's loop; without it the loop would read past the end of
    // the program.
    code = (uintptr_t *) vln_array_push_n(conf->codes, sizeof(uintptr_t));
    if (code == NULL) {
        return VLN_CONF_ERROR;
    }

    *code = (uintptr_t) NULL;

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_rewrite_init(vln_conf_t *cf)
{
    vln_http_handler_t        *h;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    // The same handler goes into both phases. Registering it does not depend on whether any
    // program exists: the handler finds that out for each request.
    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_SERVER_REWRITE_PHASE]
                                .handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_http_rewrite_handler;

    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_REWRITE_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_http_rewrite_handler;

    return VLN_OK;
}


/* Whether s starts a redirect target: an absolute URL of ours. */
static vln_uint_t
vln_http_rewrite_is_redirect(vln_str_t *s)
{
    return (s->len > 7 && vln_strncmp(s->data, "http://", 7) == 0)
           || (s->len > 8 && vln_strncmp(s->data, "https://", 8) == 0)
           || (s->len >= 7 && vln_strncmp(s->data, "$scheme", 7) == 0);
}


/* The flag of a rewrite: *last set when the program stops after it. */
static char *
vln_http_rewrite_flag(vln_conf_t *cf, vln_http_script_regex_code_t *regex,
    vln_str_t *flag, vln_uint_t *last)
{
    *last = 1;

    // Each of the four flags stops the program after a match, so *last is set beforehand for all.
    // `last` needs nothing else.
    if (vln_strcmp(flag->data, "last") == 0) {
        return VLN_CONF_OK;
    }

    if (vln_strcmp(flag->data, "break") == 0) {
        regex->break_cycle = 1;
        return VLN_CONF_OK;
    }

    if (vln_strcmp(flag->data, "redirect") == 0) {
        regex->status = VLN_HTTP_MOVED_TEMPORARILY;
        regex->redirect = 1;
        return VLN_CONF_OK;
    }

    if (vln_strcmp(flag->data, "permanent") == 0) {
        regex->status = VLN_HTTP_MOVED_PERMANENTLY;
        regex->redirect = 1;
        return VLN_CONF_OK;
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "invalid parameter \"%V\"", flag);
    return VLN_CONF_ERROR;
}


// Appends one rewrite to the level's program: the regex record, the code of the replacement, the
// end record and, when the program has to stop after a match, a zero word. Appending can move the
// array, so pointers into it must be refreshed after each step.
static char *
vln_http_rewrite(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    uintptr_t                        *code;
    vln_str_t                        *value;
    vln_uint_t                        last;
    vln_http_script_compile_t         sc;
    vln_http_script_regex_code_t     *regex;
    vln_array_t                      *flushes;
    vln_http_script_regex_end_code_t *regex_end;
    vln_http_rewrite_loc_conf_t      *lcf;

    (void) cmd;

    lcf = (vln_http_rewrite_loc_conf_t *) conf;

    regex = (vln_http_script_regex_code_t *)
                vln_http_script_start_code(cf->pool, &lcf->codes,
                                           sizeof(vln_http_script_regex_code_t));
    if (regex == NULL) {
        return VLN_CONF_ERROR;
    }

    // The fields set only in some cases below, such as status, redirect, add_args and break_cycle,
    // must otherwise read as zero.
    vln_memzero(regex, sizeof(vln_http_script_regex_code_t));

    value = (vln_str_t *) cf->args->elts;

    if (value[2].len == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "empty replacement");
        return VLN_CONF_ERROR;
    }

    // The pattern respects case. It is compiled before the replacement, whose captures refer to
    // it.
    regex->regex = vln_http_rewrite_regex(cf, &value[1], 0);
    if (regex->regex == NULL) {
        return VLN_CONF_ERROR;
    }

    regex->code = vln_http_script_regex_start_code;
    regex->uri = 1;
    regex->name = value[1];

    // Looking at the last byte is possible only because an empty replacement was refused above.
    // With "/new?" the question mark is cut off and add_args stays 0; "/new" sets it.
    if (value[2].data[value[2].len - 1] == '?') {
        /* the old arguments are not appended */
        value[2].len--;

    } else {
        regex->add_args = 1;
    }

    last = 0;

    // An absolute URL is a redirect even without a flag, and also stops the program. "/new"
    // without a flag leaves last at 0, and the next directive's code runs.
    if (vln_http_rewrite_is_redirect(&value[2])) {
        regex->status = VLN_HTTP_MOVED_TEMPORARILY;
        regex->redirect = 1;
        last = 1;
    }

    if (cf->args->nelts == 4
        && vln_http_rewrite_flag(cf, regex, &value[3], &last) != VLN_CONF_OK)
    {
        return VLN_CONF_ERROR;
    }

    /* the programs look their variables up afresh: no flush list */
    flushes = NULL;

    vln_memzero(&sc, sizeof(vln_http_script_compile_t));

    sc.cf = cf;
    sc.flushes = &flushes;
    sc.source = &value[2];
    sc.lengths = &regex->lengths;
    // The replacement's code goes straight into the level's program, after the regex record. That
    // is why the record can move, and why main carries its address through the compilation.
    sc.values = &lcf->codes;
    sc.variables = vln_http_script_variables_count(&value[2]);
    sc.main = regex;
    // Only the lengths array is to be closed here. The level's program goes on after this
    // directive and is ended by the merge.
    sc.complete_lengths = 1;
    // Depends on redirect, so the target and the flag have to be examined before this point.
    sc.compile_args = !regex->redirect;

    if (vln_http_script_compile(&sc) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    /* the record may have moved while the replacement was appended */
    regex = (vln_http_script_regex_code_t *) sc.main;

    regex->size = sc.size;
    regex->args = sc.args;

    // Nothing in the replacement then needs its length worked out by code for each request, so the
    // lengths array is dropped and size remains.
    if (sc.variables == 0 && !sc.dup_capture) {
        regex->lengths = NULL;
    }

    // &regex is passed so that the pointer can be corrected if the array moves; the copies below
    // read from it after the call.
    regex_end = (vln_http_script_regex_end_code_t *)
                    vln_http_script_add_code(lcf->codes,
                                    sizeof(vln_http_script_regex_end_code_t),
                                    &regex);
    if (regex_end == NULL) {
        return VLN_CONF_ERROR;
    }

    regex_end->code = vln_http_script_regex_end_code;
    // The end record repeats these settings, so it can be carried out without the regex record.
    // args is copied after the compilation has supplied it.
    regex_end->uri = regex->uri;
    regex_end->args = regex->args;
    regex_end->add_args = regex->add_args;
    regex_end->redirect = regex->redirect;

    // A zero word in the middle of the program ends the handler's loop just as the one from the
    // merge does. It is reached only if the regex record does not jump over it.
    if (last) {
        code = (uintptr_t *) vln_http_script_add_code(lcf->codes,
                                                      sizeof(uintptr_t),
                                                      &regex);
        if (code == NULL) {
            return VLN_CONF_ERROR;
        }

        *code = (uintptr_t) NULL;
    }

    // Distance in bytes from the regex record to the end of all that this directive appended. It
    // is taken last so that it includes the stop word: a jump by it lands on the next directive's
    // code. A distance also stays right if the array moves later, which an address would not.
    regex->next = (u_char *) lcf->codes->elts + lcf->codes->nelts
                  - (u_char *) regex;

    return VLN_CONF_OK;
}


// Takes `return code`, `return code text` or `return URL`. The record is appended first and filled
// in place; any error stops the configuration, so a half-filled record is never run.
static char *
vln_http_rewrite_return(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t                          n;
    vln_str_t                         *value, *text;
    vln_http_rewrite_loc_conf_t       *lcf;
    vln_http_script_return_code_t     *ret;
    vln_http_compile_complex_value_t   ccv;

    (void) cmd;

    lcf = (vln_http_rewrite_loc_conf_t *) conf;

    ret = (vln_http_script_return_code_t *)
              vln_http_script_start_code(cf->pool, &lcf->codes,
                                        sizeof(vln_http_script_return_code_t));
    if (ret == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memzero(ret, sizeof(vln_http_script_return_code_t));

    value = (vln_str_t *) cf->args->elts;

    ret->code = vln_http_script_return_code;

    n = vln_atoi(value[1].data, value[1].len);

    text = NULL;

    if (n == VLN_ERROR) {
        // A URL without a code is accepted only as the sole argument and means 302. With two
        // arguments the first has to be a number.
        if (cf->args->nelts == 2 && vln_http_rewrite_is_redirect(&value[1])) {
            ret->status = VLN_HTTP_MOVED_TEMPORARILY;
            text = &value[1];

        } else {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid return code \"%V\"", &value[1]);
            return VLN_CONF_ERROR;
        }

    } else {
        // 999 is the highest code accepted and 1000 is refused. Negative numbers don't get this
        // far, because "-1" does not parse as a number.
        if (n > 999) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid return code \"%V\"", &value[1]);
            return VLN_CONF_ERROR;
        }

        ret->status = (uintptr_t) n;

        // `return 404` needs no text; ret->text stays zeroed.
        if (cf->args->nelts == 2) {
            return VLN_CONF_OK;
        }

        text = &value[2];
    }

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = text;
    // The text is compiled into the record itself. Its code does not go into the level's program,
    // so ret is not moved by this.
    ccv.complex_value = &ret->text;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


static char *
vln_http_rewrite_break(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_script_code_pt       *code;
    vln_http_rewrite_loc_conf_t   *lcf;

    (void) cmd;

    lcf = (vln_http_rewrite_loc_conf_t *) conf;

    // The record is a single word, the function's address, without any data after it.
    code = (vln_http_script_code_pt *)
               vln_http_script_start_code(cf->pool, &lcf->codes,
                                          sizeof(uintptr_t));
    if (code == NULL) {
        return VLN_CONF_ERROR;
    }

    *code = vln_http_script_break_code;

    return VLN_CONF_OK;
}


// Registers the variable, then appends the code that produces the value, followed by the code that
// stores it. The program runs from front to back, so this order must be kept.
static char *
vln_http_rewrite_set(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t                            index;
    vln_str_t                           *value;
    vln_http_variable_t                 *v;
    vln_http_rewrite_loc_conf_t         *lcf;
    vln_http_script_var_handler_code_t  *vhcode;

    (void) cmd;

    lcf = (vln_http_rewrite_loc_conf_t *) conf;

    value = (vln_str_t *) cf->args->elts;

    if (value[1].data[0] != '$') {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid variable name \"%V\"", &value[1]);
        return VLN_CONF_ERROR;
    }

    // Drops the dollar sign in place: "$name" is registered as "name", and the later calls use
    // this shorter string.
    value[1].len--;
    value[1].data++;

    // A variable that already exists may come back here with handlers of its own, so both handlers
    // are tested below.
    v = vln_http_add_variable(cf, &value[1],
                              VLN_HTTP_VAR_CHANGEABLE|VLN_HTTP_VAR_WEAK);
    if (v == NULL) {
        return VLN_CONF_ERROR;
    }

    index = vln_http_get_variable_index(cf, &value[1]);
    if (index == VLN_ERROR) {
        return VLN_CONF_ERROR;
    }

    // Only a variable that nothing else provides gets the fallback. For one with a getter, data
    // belongs to that getter and must not be overwritten. A second `set` of the same name finds
    // the handler in place and changes nothing.
    if (v->get_handler == NULL) {
        v->get_handler = vln_http_rewrite_var;
        v->data = (uintptr_t) index;
    }

    if (vln_http_rewrite_value(cf, lcf, &value[2]) != VLN_CONF_OK) {
        return VLN_CONF_ERROR;
    }

    // A variable with a setter is assigned through it, using the variable's own data and not the
    // index. The early return keeps the plain store code out of the program.
    if (v->set_handler) {
        vhcode = (vln_http_script_var_handler_code_t *)
                     vln_http_script_start_code(cf->pool, &lcf->codes,
                                 sizeof(vln_http_script_var_handler_code_t));
        if (vhcode == NULL) {
            return VLN_CONF_ERROR;
        }

        vhcode->code = vln_http_script_var_set_handler_code;
        vhcode->handler = v->set_handler;
        vhcode->data = v->data;

        return VLN_CONF_OK;
    }

    return vln_http_rewrite_var_code(cf, lcf, vln_http_script_set_var_code,
                                     index);
}


// Appends a record that holds only a function and a variable index. `set` uses it with the store
// code; the caller chooses the function.
char *
vln_http_rewrite_var_code(vln_conf_t *cf, vln_http_rewrite_loc_conf_t *lcf,
    vln_http_script_code_pt code, vln_int_t index)
{
    vln_http_script_var_code_t  *vcode;

    vcode = (vln_http_script_var_code_t *)
                vln_http_script_start_code(cf->pool, &lcf->codes,
                                           sizeof(vln_http_script_var_code_t));
    if (vcode == NULL) {
        return VLN_CONF_ERROR;
    }

    vcode->code = code;
    vcode->index = (uintptr_t) index;

    return VLN_CONF_OK;
}


// Compiles a pattern with the options given, ignoring case when caseless is nonzero, and returns
// NULL on failure. The pattern's bytes are not copied here. The buffer for the error text is on
// this stack, so the message can't be used after the return.
vln_http_regex_t *
vln_http_rewrite_regex(vln_conf_t *cf, vln_str_t *pattern, vln_uint_t caseless)
{
    u_char               errstr[VLN_HTTP_REWRITE_ERRSTR_LEN];
    vln_regex_compile_t  rc;

    vln_memzero(&rc, sizeof(vln_regex_compile_t));

    rc.pattern = *pattern;
    rc.options = caseless ? VLN_REGEX_CASELESS : 0;
    rc.err.len = VLN_HTTP_REWRITE_ERRSTR_LEN;
    rc.err.data = errstr;

    return vln_http_regex_compile(cf, &rc);
}


// Appends the code that yields a value: a constant record when the text has no variables,
// otherwise a complex record followed by the code of its parts. It stores nothing by itself, so
// the caller adds what uses the value.
char *
vln_http_rewrite_value(vln_conf_t *cf, vln_http_rewrite_loc_conf_t *lcf,
    vln_str_t *value)
{
    vln_int_t                              n;
    vln_array_t                           *flushes;
    vln_http_script_compile_t              sc;
    vln_http_script_value_code_t          *val;
    vln_http_script_complex_value_code_t  *complex;

    n = (vln_int_t) vln_http_script_variables_count(value);

    if (n == 0) {
        val = (vln_http_script_value_code_t *)
                  vln_http_script_start_code(cf->pool, &lcf->codes,
                                        sizeof(vln_http_script_value_code_t));
        if (val == NULL) {
            return VLN_CONF_ERROR;
        }

        // A constant is kept both as a number and as text. "100" gives value 100 with a text
        // length of 3; "abc" is no number and gives 0, while its text is kept in full.
        n = vln_atoi(value->data, value->len);

        if (n == VLN_ERROR) {
            n = 0;
        }

        val->code = vln_http_script_value_code;
        val->value = (uintptr_t) n;
        val->text_len = (uintptr_t) value->len;
        // The record points at the argument's bytes and does not copy them, so they must last as
        // long as the program.
        val->text_data = (uintptr_t) value->data;

        return VLN_CONF_OK;
    }

    complex = (vln_http_script_complex_value_code_t *)
                  vln_http_script_start_code(cf->pool, &lcf->codes,
                                sizeof(vln_http_script_complex_value_code_t));
    if (complex == NULL) {
        return VLN_CONF_ERROR;
    }

    complex->code = vln_http_script_complex_value_code;
    // The record's memory is not cleared here, so lengths has to be NULL before the compiler is
    // given its address.
    complex->lengths = NULL;

    /* the programs look their variables up afresh: no flush list */
    flushes = NULL;

    vln_memzero(&sc, sizeof(vln_http_script_compile_t));

    sc.cf = cf;
    sc.flushes = &flushes;
    sc.source = value;
    sc.lengths = &complex->lengths;
    // The parts of the value follow the complex record in the level's own program, while their
    // length codes go to a separate array. complex is not used after the compilation, as the array
    // may have moved by then.
    sc.values = &lcf->codes;
    sc.variables = (vln_uint_t) n;
    sc.complete_lengths = 1;

    if (vln_http_script_compile(&sc) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}
