/*
 * The core module: directives of the main context that set process-wide
 * values, their defaults and the pid file names.
 */
#include "vln_core.h"
#include "vln_core_module.h"
#include "vln_conf_setters.h"
#include "vln_options.h"
#include "vln_process_cycle.h"


// Reads the process-wide directives into one vln_core_conf_t per cycle. vln_init_cycle has the
// record created with unset marks, then reads the configuration, which runs the setters in the
// command table, and last has vln_core_module_init_conf fill the gaps. That order matters: the
// marks are how a setter notices a repeated directive and how the last step knows what was not
// given. Simple values go through the generic slot setters, while the handlers declared here
// check, convert or merely warn.
static void *vln_core_module_create_conf(vln_cycle_t *cycle);
static char *vln_core_module_init_conf(vln_cycle_t *cycle, void *conf);
static char *vln_set_worker_processes(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_set_user(vln_conf_t *cf, vln_command_t *cmd, void *conf);
static char *vln_set_priority(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_set_cpu_affinity(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_set_env(vln_conf_t *cf, vln_command_t *cmd, void *conf);


// Maps the words accepted by debug_points to their numbers; the empty name ends the list. The
// value 0, meaning neither word was given, comes from vln_core_module_init_conf.
static vln_conf_enum_t  vln_debug_points[] = {
    { vln_string("stop"), VLN_DEBUG_POINTS_STOP },
    { vln_string("abort"), VLN_DEBUG_POINTS_ABORT },
    { vln_null_string, 0 }
};


// For values a generic setter can store: offsetof tells the setter which field of vln_core_conf_t
// to write, so the field's type must be the one that setter writes.
#define VLN_CORE_DIRECTIVE(name, args, set, field)                            \
    { vln_string(name), VLN_MAIN_CONF|VLN_DIRECT_CONF|(args), set, 0,          \
      offsetof(vln_core_conf_t, field), NULL }

// For directives with a function of their own. The offset stays 0 because such a function casts
// conf to the whole record and picks the field itself.
#define VLN_CORE_HANDLER(name, args, set)                                     \
    { vln_string(name), VLN_MAIN_CONF|VLN_DIRECT_CONF|(args), set, 0, 0,       \
      NULL }

// The debug_points entry is written out in full because its last member must point to the word
// list, where both macros put NULL. The null command marks the end of the table, so new entries go
// before it.
static vln_command_t  vln_core_commands[] = {

    VLN_CORE_DIRECTIVE("daemon", VLN_CONF_FLAG,
                       vln_conf_set_flag_slot, daemon),

    VLN_CORE_DIRECTIVE("master_process", VLN_CONF_FLAG,
                       vln_conf_set_flag_slot, master),

    VLN_CORE_DIRECTIVE("timer_resolution", VLN_CONF_TAKE1,
                       vln_conf_set_msec_slot, timer_resolution),

    VLN_CORE_DIRECTIVE("pid", VLN_CONF_TAKE1,
                       vln_conf_set_str_slot, pid),

    VLN_CORE_DIRECTIVE("lock_file", VLN_CONF_TAKE1,
                       vln_conf_set_str_slot, lock_file),

    VLN_CORE_HANDLER("worker_processes", VLN_CONF_TAKE1,
                     vln_set_worker_processes),

    { vln_string("debug_points"),
      VLN_MAIN_CONF|VLN_DIRECT_CONF|VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      0,
      offsetof(vln_core_conf_t, debug_points),
      &vln_debug_points },

    VLN_CORE_HANDLER("user", VLN_CONF_TAKE12, vln_set_user),

    VLN_CORE_HANDLER("worker_priority", VLN_CONF_TAKE1, vln_set_priority),

    VLN_CORE_HANDLER("worker_cpu_affinity", VLN_CONF_1MORE,
                     vln_set_cpu_affinity),

    VLN_CORE_DIRECTIVE("worker_rlimit_nofile", VLN_CONF_TAKE1,
                       vln_conf_set_num_slot, rlimit_nofile),

    VLN_CORE_DIRECTIVE("worker_rlimit_core", VLN_CONF_TAKE1,
                       vln_conf_set_off_slot, rlimit_core),

    VLN_CORE_DIRECTIVE("worker_shutdown_timeout", VLN_CONF_TAKE1,
                       vln_conf_set_msec_slot, shutdown_timeout),

    VLN_CORE_DIRECTIVE("working_directory", VLN_CONF_TAKE1,
                       vln_conf_set_str_slot, working_directory),

    VLN_CORE_HANDLER("env", VLN_CONF_TAKE1, vln_set_env),

    VLN_CORE_HANDLER("load_module", VLN_CONF_TAKE1, vln_load_module),

    vln_null_command
};


// The two functions are reached through this record: one makes the configuration before the file
// is read, the other completes it afterwards.
static vln_core_module_t  vln_core_module_ctx = {
    vln_string("core"),
    vln_core_module_create_conf,
    vln_core_module_init_conf
};


// No process or thread hooks are set; the module acts only through its context and its directives.
vln_module_t  vln_core_module = {
    VLN_MODULE_V1,
    &vln_core_module_ctx,                  /* module context */
    vln_core_commands,                     /* module directives */
    VLN_CORE_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// Returns the new record, taken from the cycle's pool and so living as long as the cycle, or NULL
// when memory is refused.
static void *
vln_core_module_create_conf(vln_cycle_t *cycle)
{
    vln_core_conf_t  *ccf;

    /* zeroed: the strings are empty and the priority 0 until given */
    ccf = (vln_core_conf_t *) vln_pcalloc(cycle->pool,
                                          sizeof(vln_core_conf_t));
    if (ccf == NULL) {
        return NULL;
    }

    ccf->daemon = VLN_CONF_UNSET;
    ccf->master = VLN_CONF_UNSET;
    ccf->timer_resolution = VLN_CONF_UNSET_MSEC;
    ccf->shutdown_timeout = VLN_CONF_UNSET_MSEC;

    ccf->worker_processes = VLN_CONF_UNSET;
    ccf->debug_points = VLN_CONF_UNSET;

    ccf->rlimit_nofile = VLN_CONF_UNSET;
    ccf->rlimit_core = VLN_CONF_UNSET;

    // The array starts with room for one variable; vln_set_env pushes one element for each env
    // directive.
    if (vln_array_init(&ccf->env, cycle->pool, 1, sizeof(vln_str_t))
        != VLN_OK)
    {
        return NULL;
    }

    return ccf;
}


// Runs after the whole configuration is read. The init macros change only fields that still hold
// the unset mark, so a value given as 0 or "off" is kept.
static char *
vln_core_module_init_conf(vln_cycle_t *cycle, void *conf)
{
    u_char           *p;
    vln_core_conf_t  *ccf = (vln_core_conf_t *) conf;

    vln_conf_init_value(ccf->daemon, 1);
    vln_conf_init_value(ccf->master, 1);
    vln_conf_init_msec_value(ccf->timer_resolution, 0);
    vln_conf_init_msec_value(ccf->shutdown_timeout, 0);

    vln_conf_init_value(ccf->worker_processes, 1);
    vln_conf_init_value(ccf->debug_points, 0);

    // An empty name counts as not given, since the string was zeroed at creation and has no unset
    // mark.
    if (ccf->pid.len == 0) {
        vln_str_set(&ccf->pid, VLN_PID_PATH);
    }

    // Must come before oldpid is built, which copies the completed name and its length.
    if (vln_conf_full_name(cycle, &ccf->pid, 0) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // sizeof(".oldbin") is 8, seven characters and the zero. A pid name of 10 bytes gives a length
    // of 18, of which 17 are text.
    ccf->oldpid.len = ccf->pid.len + sizeof(".oldbin");

    ccf->oldpid.data = (u_char *) vln_pnalloc(cycle->pool, ccf->oldpid.len);
    if (ccf->oldpid.data == NULL) {
        return VLN_CONF_ERROR;
    }

    p = vln_cpymem(ccf->oldpid.data, ccf->pid.data, ccf->pid.len);
    // Copies the zero along with the suffix, filling the buffer exactly.
    vln_memcpy(p, ".oldbin", sizeof(".oldbin"));

    return VLN_CONF_OK;
}


// Takes a number or "auto". A setter returns VLN_CONF_OK, or a text saying what is wrong with the
// directive.
static char *
vln_set_worker_processes(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t        *value;
    vln_core_conf_t  *ccf = (vln_core_conf_t *) conf;

    (void) cmd;

    if (ccf->worker_processes != VLN_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    /* a reload starts the new workers while the old ones finish, and both
     * sets must fit in the process table */
    if (value[1].len == sizeof("auto") - 1
        && vln_strcmp(value[1].data, "auto") == 0)
    {
        // The automatic count is capped at the limit, while a number written by hand is kept as
        // given and only draws the warning below.
        ccf->worker_processes = vln_min(vln_ncpu,
                                        (vln_int_t) VLN_RELOAD_WORKERS_MAX);
        return VLN_CONF_OK;
    }

    ccf->worker_processes = vln_atoi(value[1].data, value[1].len);

    // vln_atoi reports text that is not a number as VLN_ERROR, so this test has to come before the
    // value is used as a count.
    if (ccf->worker_processes == VLN_ERROR) {
        return (char *) "invalid value";
    }

    if (ccf->worker_processes > VLN_RELOAD_WORKERS_MAX) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "%i worker processes are more than %d: a reload "
                           "cannot start a full set of new workers while "
                           "the old ones finish",
                           ccf->worker_processes,
                           (int) VLN_RELOAD_WORKERS_MAX);
    }

    return VLN_CONF_OK;
}


// Accepts the directive with one or two arguments and stores nothing. Returning VLN_CONF_OK lets
// the configuration load go on after the warning.
static char *
vln_set_user(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    (void) cmd;
    (void) conf;

    vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                       "\"user\" is not supported, ignored");

    return VLN_CONF_OK;
}


// Splits off an optional sign and converts the rest as a plain number. For "-5" minus becomes 1,
// the digits are "5", n is 5 and the stored priority is -5.
static char *
vln_set_priority(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    u_char           *digits;
    size_t            len;
    vln_int_t         n;
    vln_str_t        *value;
    vln_uint_t        minus;
    vln_core_conf_t  *ccf = (vln_core_conf_t *) conf;

    (void) cmd;

    /* 0 is both "not given" and a valid priority, so 0 may be repeated */
    if (ccf->priority != 0) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    digits = value[1].data;
    len = value[1].len;
    minus = 0;

    if (len && (digits[0] == '-' || digits[0] == '+')) {
        minus = (digits[0] == '-');
        digits++;
        len--;
    }

    n = vln_atoi(digits, len);

    /* the field is 32 bits wide: a larger number would be stored as
     * some other priority */
    if (n == VLN_ERROR || n > INT_MAX) {
        return (char *) "invalid number";
    }

    ccf->priority = minus ? - (int) n : (int) n;

    return VLN_CONF_OK;
}


// Like vln_set_user, warns and lets the load continue; the masks are neither checked nor kept.
static char *
vln_set_cpu_affinity(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    (void) cmd;
    (void) conf;

    vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                       "\"worker_cpu_affinity\" is not supported "
                       "on this platform, ignored");

    return VLN_CONF_OK;
}


// Adds one element to ccf->env for each directive; repeated names are not looked for, so each gets
// an element of its own.
static char *
vln_set_env(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t        *value, *var;
    vln_uint_t        i;
    vln_core_conf_t  *ccf = (vln_core_conf_t *) conf;

    (void) cmd;

    var = (vln_str_t *) vln_array_push(&ccf->env);
    if (var == NULL) {
        return VLN_CONF_ERROR;
    }

    value = (vln_str_t *) cf->args->elts;
    *var = value[1];

    /* "NAME=VALUE": the element names the variable and the byte after
     * its name is the "=" of the value */
    for (i = 0; i < value[1].len; i++) {

        if (value[1].data[i] == '=') {
            // Only the length is cut; data still points at the full text. "PATH=/bin" gets length
            // 4 with "=" at data[4]. The search stops at the first "=", so "A=b=c" names A and
            // leaves "b=c" as its value.
            var->len = i;
            return VLN_CONF_OK;
        }
    }

    // With no "=" found the element keeps the whole argument as its name.
    return VLN_CONF_OK;
}
