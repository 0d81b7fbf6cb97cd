/*
 * The `events` block and the directives of the event core, and the
 * records of the two modules that carry them.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_conf_setters.h"


// Parses the `events` block and checks that the resulting settings can work. vln_events_block
// builds one configuration per event module, lets the parser fill them through the directive
// table, then has each module replace what was left unset. vln_events_init_conf runs later, when
// the listening sockets are known, and compares their number with the connection count. That count
// travels in cycle->connection_n, which the event core writes and the checks read, so the block
// must be finished before the checks run.
static char *vln_events_block(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_events_init_conf(vln_cycle_t *cycle, void *conf);
static char *vln_events_check_acceptex(vln_cycle_t *cycle);
static void vln_events_check_select(vln_cycle_t *cycle);
static void *vln_event_core_create_conf(vln_cycle_t *cycle);
static char *vln_event_core_init_conf(vln_cycle_t *cycle, void *conf);
static char *vln_event_core_connections(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_event_core_use(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_event_core_debug_connection(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);


// Length of the configuration array built in vln_events_block, which sets it on every parse before
// allocating; an event module's ctx_index is its position in that array.
vln_uint_t  vln_event_max_module;


static vln_command_t  vln_events_commands[] = {

    { vln_string("events"),
      VLN_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_NOARGS,
      vln_events_block,
      0,
      0,
      NULL },

    vln_null_command
};


// There is no create function here: the module's slot is filled by vln_events_block itself. An
// empty slot therefore means that no block was read, which both the duplicate test and the "no
// events section" test rely on.
static vln_core_module_t  vln_events_module_ctx = {
    vln_string("events"),
    NULL,
    vln_events_init_conf
};


vln_module_t  vln_events_module = {
    VLN_MODULE_V1,
    &vln_events_module_ctx,                /* module context */
    vln_events_commands,                   /* module directives */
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


static vln_str_t  vln_event_core_name = vln_string("event_core");


// The two flags and the delay need nothing but a store into vln_event_conf_t, so a common setter
// and an offset do. The other three have handlers of their own because they also update the cycle,
// search the modules or append to an array.
static vln_command_t  vln_event_core_commands[] = {

    { vln_string("worker_connections"),
      VLN_EVENT_CONF|VLN_CONF_TAKE1,
      vln_event_core_connections,
      0,
      0,
      NULL },

    { vln_string("use"),
      VLN_EVENT_CONF|VLN_CONF_TAKE1,
      vln_event_core_use,
      0,
      0,
      NULL },

    { vln_string("multi_accept"),
      VLN_EVENT_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      0,
      offsetof(vln_event_conf_t, multi_accept),
      NULL },

    { vln_string("accept_mutex"),
      VLN_EVENT_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      0,
      offsetof(vln_event_conf_t, accept_mutex),
      NULL },

    { vln_string("accept_mutex_delay"),
      VLN_EVENT_CONF|VLN_CONF_TAKE1,
      vln_conf_set_msec_slot,
      0,
      offsetof(vln_event_conf_t, accept_mutex_delay),
      NULL },

    { vln_string("debug_connection"),
      VLN_EVENT_CONF|VLN_CONF_TAKE1,
      vln_event_core_debug_connection,
      0,
      0,
      NULL },

    vln_null_command
};


// Here conf is the address of the module's slot, not a configuration: the handler reads it to
// detect a second block and stores the new array through it. The order is fixed: create every
// configuration, parse the directives into them, then fill in defaults.
static char *
vln_events_block(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                 *rv;
    void               ***ctx;
    vln_uint_t            i;
    vln_conf_t            pcf;
    vln_event_module_t   *m;

    (void) cmd;

    if (*(void **) conf) {
        return (char *) "is duplicate";
    }

    /* count the number of the event modules and set up their indices */

    vln_event_max_module = (vln_uint_t) vln_count_modules(cf->cycle,
                                                          VLN_EVENT_MODULE);

    // Two levels are allocated: a cell holding a single pointer, and the array it points to, with
    // one entry per event module. Both are zeroed, so a module without create_conf keeps NULL in
    // its entry. The module with ctx_index 2 finds its configuration at (*ctx)[2].
    ctx = (void ***) vln_pcalloc(cf->pool, sizeof(void *));
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    *ctx = (void **) vln_pcalloc(cf->pool,
                                 vln_event_max_module * sizeof(void *));
    if (*ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    *(void **) conf = ctx;

    // All configurations must exist before parsing starts, since the directive handlers write
    // straight into them. The module list ends with a NULL entry.
    for (i = 0; cf->cycle->modules[i]; i++) {
        if (cf->cycle->modules[i]->type != VLN_EVENT_MODULE) {
            continue;
        }

        m = (vln_event_module_t *) cf->cycle->modules[i]->ctx;

        if (m->create_conf) {
            (*ctx)[cf->cycle->modules[i]->ctx_index] =
                                                     m->create_conf(cf->cycle);
            if ((*ctx)[cf->cycle->modules[i]->ctx_index] == NULL) {
                return VLN_CONF_ERROR;
            }
        }
    }

    // The parser state is saved by value and then pointed at the event modules, so that directives
    // inside the braces are looked up among them. It is restored before rv is examined, so the
    // caller gets its own context back whether parsing succeeded or failed.
    pcf = *cf;
    cf->ctx = ctx;
    cf->module_type = VLN_EVENT_MODULE;
    cf->cmd_type = VLN_EVENT_CONF;

    rv = vln_conf_parse(cf, NULL);

    *cf = pcf;

    if (rv != VLN_CONF_OK) {
        return rv;
    }

    // Defaults can be filled in only now, when an unset value is known to mean that the directive
    // was absent. The first module that fails ends the block with its own error.
    for (i = 0; cf->cycle->modules[i]; i++) {
        if (cf->cycle->modules[i]->type != VLN_EVENT_MODULE) {
            continue;
        }

        m = (vln_event_module_t *) cf->cycle->modules[i]->ctx;

        if (m->init_conf) {
            rv = m->init_conf(cf->cycle,
                              (*ctx)[cf->cycle->modules[i]->ctx_index]);
            if (rv != VLN_CONF_OK) {
                return rv;
            }
        }
    }

    return VLN_CONF_OK;
}


/* Runs once the whole configuration is read: the block is mandatory, and
 * every listening socket takes a slot of the connection array. */
static char *
vln_events_init_conf(vln_cycle_t *cycle, void *conf)
{
    (void) conf;

    // This has to come first: the checks further down fetch module configurations through this
    // slot and use them without testing for NULL.
    if (vln_get_conf(cycle->conf_ctx, vln_events_module) == NULL) {
        vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                      "no \"events\" section in configuration");
        return VLN_CONF_ERROR;
    }

    // With 4 listening sockets, 5 connections pass and 4 are refused.
    if (cycle->connection_n < cycle->listening.nelts + 1) {

        /*
         * there should be at least one connection for each listening
         * socket, plus an additional connection for the client
         */

        vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                      "%ui worker_connections are not enough "
                      "for %ui listening sockets",
                      cycle->connection_n, cycle->listening.nelts);

        return VLN_CONF_ERROR;
    }

    // This one can only warn, so it returns nothing; the AcceptEx check after it decides the
    // result.
    vln_events_check_select(cycle);

    return vln_events_check_acceptex(cycle);
}


/*
 * select() waits on at most 1024 sockets per direction, listening ones
 * included: connections past that are refused, or idle ones closed to
 * make room, however large worker_connections is.  Said at every parse,
 * -t included, so the operator learns it before the clients do.
 */
static void
vln_events_check_select(vln_cycle_t *cycle)
{
    vln_event_conf_t  *ecf;

    ecf = (vln_event_conf_t *) vln_event_get_conf(cycle->conf_ctx,
                                                  vln_event_core_module);

    // By now ecf->use holds the default if no `use` was given, so a configuration that falls back
    // to select is checked as well. The comparison is strict: a count equal to FD_SETSIZE gives no
    // warning.
    if (ecf->use == vln_select_module.ctx_index
        && cycle->connection_n > FD_SETSIZE)
    {
        vln_log_error(VLN_LOG_WARN, cycle->log, 0,
                      "%ui worker_connections are more than the %d sockets "
                      vln_select_n " can wait on; use poll or iocp to serve "
                      "them all", cycle->connection_n, (int) FD_SETSIZE);
    }
}


/*
 * Under the completion port every listening socket keeps post_acceptex
 * prepared connections besides its own slot, and each completed one
 * posts its replacement before it is handed on: with fewer slots than
 * that the worker could not start, though the configuration would test
 * well.
 */
static char *
vln_events_check_acceptex(vln_cycle_t *cycle)
{
    vln_uint_t         need;
    vln_iocp_conf_t   *icf;
    vln_event_conf_t  *ecf;

    ecf = (vln_event_conf_t *) vln_event_get_conf(cycle->conf_ctx,
                                                  vln_event_core_module);

    // Other methods post no AcceptEx, so the general check in vln_events_init_conf is enough for
    // them.
    if (ecf->use != vln_iocp_module.ctx_index) {
        return VLN_CONF_OK;
    }

    icf = (vln_iocp_conf_t *) vln_event_get_conf(cycle->conf_ctx,
                                                 vln_iocp_module);

    // Each socket takes its own slot plus post_acceptex prepared ones, and the final 1 is the
    // spare that lets a replacement be posted while the completed connection still holds its slot.
    // For 2 sockets with 10 posted on each, that is 2 * (10 + 1) + 1 = 23, so 22 connections are
    // refused.
    need = cycle->listening.nelts * ((vln_uint_t) icf->post_acceptex + 1) + 1;

    if (cycle->connection_n < need) {
        vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                      "%ui worker_connections are not enough "
                      "for %ui listening sockets with %i AcceptEx posted "
                      "on each", cycle->connection_n, cycle->listening.nelts,
                      icf->post_acceptex);

        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


static char *
vln_event_core_connections(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_int_t          n;
    vln_str_t         *value;
    vln_event_conf_t  *ecf = (vln_event_conf_t *) conf;

    (void) cmd;

    // The unset marker from vln_event_core_create_conf tells a first use from a repeated one.
    if (ecf->connections != VLN_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // value[0] is the directive's name and value[1] its argument. Only text that is not a number
    // is refused here; a count that is too small, such as 0, is caught by vln_events_init_conf
    // once the listening sockets are counted.
    n = vln_atoi(value[1].data, value[1].len);
    if (n == VLN_ERROR) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid number \"%V\"", &value[1]);

        return VLN_CONF_ERROR;
    }

    ecf->connections = (vln_uint_t) n;
    cf->cycle->connection_n = ecf->connections;

    return VLN_CONF_OK;
}


// Looks the argument up among the names of the event modules and records the match twice: as an
// index for comparisons and as a name.
static char *
vln_event_core_use(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_uint_t           m;
    vln_str_t           *value;
    vln_module_t        *module;
    vln_event_module_t  *em;
    vln_event_conf_t    *ecf = (vln_event_conf_t *) conf;

    (void) cmd;

    if (ecf->use != VLN_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    for (m = 0; cf->cycle->modules[m]; m++) {
        module = cf->cycle->modules[m];

        /* only the methods are choices, not the event core itself */
        if (module->type != VLN_EVENT_MODULE
            || module == &vln_event_core_module)
        {
            continue;
        }

        em = (vln_event_module_t *) module->ctx;

        // Lengths are compared first because vln_strncmp looks at value[1].len bytes only: without
        // that test "po" would match "poll".
        if (em->name->len == value[1].len
            && vln_strncmp(em->name->data, value[1].data, value[1].len) == 0)
        {
            // The index is the same number that vln_events_check_select and
            // vln_events_check_acceptex compare with. The name is the module's own string, not a
            // copy.
            ecf->use = module->ctx_index;
            ecf->name = em->name->data;

            return VLN_CONF_OK;
        }
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "invalid event type \"%V\"", &value[1]);

    return VLN_CONF_ERROR;
}


/* Fills one range of debug_connection with the single address sa. */
static void
vln_event_core_host_cidr(vln_cidr_t *cidr, struct sockaddr *sa)
{
    struct sockaddr_in   *sin;
    struct sockaddr_in6  *sin6;

    // Clearing the whole record first leaves no old bytes of the array slot behind in the parts
    // that the IPv4 branch does not set.
    vln_memzero(cidr, sizeof(vln_cidr_t));

    cidr->family = sa->sa_family;

    if (sa->sa_family == AF_INET6) {
        sin6 = (struct sockaddr_in6 *) sa;
        cidr->u.in6.addr = sin6->sin6_addr;
        // All 128 mask bits are set, so only this exact address matches.
        vln_memset(cidr->u.in6.mask.s6_addr, 0xff, 16);
        return;
    }

    // Any family other than AF_INET6 is read as IPv4, so callers must pass addresses of these two
    // families only.
    sin = (struct sockaddr_in *) sa;
    cidr->u.in.addr = sin->sin_addr.s_addr;
    // All 32 bits are set, which reads the same in either byte order.
    cidr->u.in.mask = 0xffffffff;
}


// Adds ranges to ecf->debug_connection. The argument is tried as an address or range first and as
// a host name only if that fails. There is no duplicate test: the directive may be repeated, and
// each use appends.
static char *
vln_event_core_debug_connection(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_int_t          rc;
    vln_str_t         *value;
    vln_uint_t         i;
    vln_url_t          u;
    vln_cidr_t         cidr, *c;
    vln_event_conf_t  *ecf = (vln_event_conf_t *) conf;

    (void) cmd;

    value = (vln_str_t *) cf->args->elts;

    rc = vln_ptocidr(&value[1], &cidr);

    // VLN_DONE still yields a usable range: address bits outside the mask bring a warning, not a
    // refusal. The range was parsed into a local, so text that turns out to be a host name leaves
    // no half-filled entry in the array.
    if (rc != VLN_ERROR) {
        if (rc == VLN_DONE) {
            vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                               "low address bits of %V are meaningless",
                               &value[1]);
        }

        c = (vln_cidr_t *) vln_array_push(&ecf->debug_connection);
        if (c == NULL) {
            return VLN_CONF_ERROR;
        }

        *c = cidr;

        return VLN_CONF_OK;
    }

    // Zeroing u makes the later test of u.err meaningful: it stays NULL unless the resolver set a
    // message, and then the failure is returned without one being logged here.
    vln_memzero(&u, sizeof(vln_url_t));
    u.host = value[1];

    if (vln_inet_resolve_host(cf->pool, &u) != VLN_OK) {
        if (u.err) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "%s in debug_connection \"%V\"",
                               u.err, &u.host);
        }

        return VLN_CONF_ERROR;
    }

    // A name may stand for several addresses, and each gets its own entry: one that resolves to 3
    // addresses adds 3 single-address ranges.
    c = (vln_cidr_t *) vln_array_push_n(&ecf->debug_connection, u.naddrs);
    if (c == NULL) {
        return VLN_CONF_ERROR;
    }

    for (i = 0; i < u.naddrs; i++) {
        vln_event_core_host_cidr(&c[i], u.addrs[i].sockaddr);
    }

    return VLN_CONF_OK;
}


static void *
vln_event_core_create_conf(vln_cycle_t *cycle)
{
    vln_event_conf_t  *ecf;

    ecf = (vln_event_conf_t *) vln_palloc(cycle->pool,
                                          sizeof(vln_event_conf_t));
    if (ecf == NULL) {
        return NULL;
    }

    // Every scalar starts with an unset marker, not a default, so that the handlers can detect
    // duplicates and vln_event_core_init_conf can tell what was not configured. A field added to
    // the structure needs its marker here too.
    ecf->connections = VLN_CONF_UNSET_UINT;
    ecf->use = VLN_CONF_UNSET_UINT;
    ecf->multi_accept = VLN_CONF_UNSET;
    ecf->accept_mutex = VLN_CONF_UNSET;
    ecf->accept_mutex_delay = VLN_CONF_UNSET_MSEC;
    ecf->name = (u_char *) VLN_CONF_UNSET_PTR;

    // The 4 is the initial room, not a limit. The array needs no marker, as an empty one simply
    // means that no debug_connection was given.
    if (vln_array_init(&ecf->debug_connection, cycle->pool, 4,
                       sizeof(vln_cidr_t))
        == VLN_ERROR)
    {
        return NULL;
    }

    return ecf;
}


static char *
vln_event_core_init_conf(vln_cycle_t *cycle, void *conf)
{
    vln_event_conf_t    *ecf = (vln_event_conf_t *) conf;
    vln_event_module_t  *module;

    module = (vln_event_module_t *) vln_select_module.ctx;

    vln_conf_init_uint_value(ecf->connections,
                             VLN_EVENT_DEFAULT_CONNECTIONS);
    // worker_connections already stored this when it was present; storing it again covers the
    // default, so the later checks see the count in force either way.
    cycle->connection_n = ecf->connections;

    vln_conf_init_uint_value(ecf->use, vln_select_module.ctx_index);

    // vln_event_core_use sets the index and the name together, so both are unset or neither is.
    // The two defaults must therefore name the same module, here select.
    if (ecf->name == (u_char *) VLN_CONF_UNSET_PTR) {
        ecf->name = module->name->data;
    }

    vln_conf_init_value(ecf->multi_accept, 0);
    vln_conf_init_value(ecf->accept_mutex, 0);
    vln_conf_init_msec_value(ecf->accept_mutex_delay,
                             VLN_EVENT_DEFAULT_ACCEPT_DELAY);

    return VLN_CONF_OK;
}


/* The event core's context: the name, no operations. */
static vln_event_module_t  vln_event_core_module_ctx = {
    &vln_event_core_name,
    vln_event_core_create_conf,
    vln_event_core_init_conf,

    { NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL }
};


// The event core is itself of type VLN_EVENT_MODULE, which gives it an entry in the configuration
// array and lets its directives be found inside the block. That is also why vln_event_core_use has
// to skip it by address.
vln_module_t  vln_event_core_module = {
    VLN_MODULE_V1,
    &vln_event_core_module_ctx,            /* module context */
    vln_event_core_commands,               /* module directives */
    VLN_EVENT_MODULE,                      /* module type */
    NULL,                                  /* init master */
    vln_event_module_init,                 /* init module */
    vln_event_process_init,                /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};
