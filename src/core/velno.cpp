/*
 * Start-up: from the command line to the running server.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_options.h"
#include "vln_errno.h"
#include "vln_event_openssl.h"
#include "vln_pidfile.h"
#include "vln_core_module.h"
#include "vln_process_cycle.h"
#include "vln_process.h"

/* The bootstrap cycle's pool holds only the few names start-up works out
 * before the first real cycle exists. */
#define VLN_INIT_CYCLE_POOL_SIZE  1024


vln_uint_t    vln_test_config;
vln_uint_t    vln_dump_config;
vln_uint_t    vln_quiet_mode;
vln_uint_t    vln_process;
vln_pid_t     vln_pid;
vln_pid_t     vln_parent;
vln_int_t     vln_max_sockets;
vln_uint_t    vln_inherited;
vln_cycle_t  *vln_cycle;

char *const  *vln_os_argv;
vln_int_t     vln_argc;
char        **vln_argv;


static vln_int_t vln_save_argv(int argc, char *const *argv, vln_log_t *log);
static vln_int_t vln_process_options(vln_cycle_t *cycle,
    vln_start_opts_t *opts);
static void vln_dump_configuration(vln_cycle_t *cycle);
static void vln_release_cycles(vln_cycle_t *cycle, vln_cycle_t *init_cycle);
static void vln_close_builtin_log(vln_cycle_t *cycle, vln_log_t *log);


int
vln_main(int argc, char *const *argv)
{
    vln_int_t          rc;
    vln_log_t         *log;
    vln_cycle_t       *cycle, init_cycle;
    vln_core_conf_t   *ccf;
    vln_start_opts_t   opts;

    if (vln_strerror_init() != VLN_OK) {
        return 1;
    }

    vln_memzero(&opts, sizeof(vln_start_opts_t));

    if (vln_get_options(&opts, argc, argv) != VLN_OK) {
        return 1;
    }

    if (opts.show_version) {
        vln_show_version_info(&opts);

        if (!vln_test_config) {
            return 0;
        }
    }

    vln_max_sockets = -1;

    vln_time_init();

    vln_regex_init();

    vln_pid = vln_getpid();
    vln_parent = 0;

    log = vln_log_init(opts.prefix, opts.error_log);
    if (log == NULL) {
        return 1;
    }

    /* a library that failed to start shows up when a context is made */
    (void) vln_ssl_init(log);

    vln_memzero(&init_cycle, sizeof(vln_cycle_t));
    init_cycle.log = log;
    vln_cycle = &init_cycle;

    init_cycle.pool = vln_create_pool(VLN_INIT_CYCLE_POOL_SIZE, log);
    if (init_cycle.pool == NULL) {
        return 1;
    }

    if (vln_save_argv(argc, argv, log) != VLN_OK) {
        return 1;
    }

    if (vln_process_options(&init_cycle, &opts) != VLN_OK) {
        vln_destroy_pool(init_cycle.pool);
        return 1;
    }

    if (vln_os_init(log) != VLN_OK) {
        vln_destroy_pool(init_cycle.pool);
        return 1;
    }

    if (vln_crc32_table_init() != VLN_OK) {
        vln_destroy_pool(init_cycle.pool);
        return 1;
    }

    vln_slab_sizes_init();

    if (vln_add_inherited_sockets(&init_cycle) != VLN_OK) {
        vln_destroy_pool(init_cycle.pool);
        return 1;
    }

    if (vln_preinit_modules() != VLN_OK) {
        vln_destroy_pool(init_cycle.pool);
        return 1;
    }

    cycle = vln_init_cycle(&init_cycle);
    if (cycle == NULL) {
        if (vln_test_config) {
            vln_log_stderr(0, "configuration file %s test failed",
                           init_cycle.conf_file.data);
        }

        vln_destroy_pool(init_cycle.pool);
        return 1;
    }

    if (vln_test_config) {
        if (!vln_quiet_mode) {
            vln_log_stderr(0, "configuration file %s test is successful",
                           cycle->conf_file.data);
        }

        if (vln_dump_config) {
            vln_dump_configuration(cycle);
        }

        vln_release_cycles(cycle, &init_cycle);

        return 0;
    }

    if (opts.signal) {
        rc = vln_signal_process(cycle, (char *) opts.signal);

        vln_release_cycles(cycle, &init_cycle);

        return (int) rc;
    }

    vln_os_status(cycle->log);

    vln_cycle = cycle;

    ccf = (vln_core_conf_t *) vln_get_conf(cycle->conf_ctx, vln_core_module);

    if (ccf->master && vln_process == VLN_PROCESS_SINGLE) {
        vln_process = VLN_PROCESS_MASTER;
    }

    /* a service manager may stop the server as soon as the pid file
     * shows: the console handler is in place before it is written */
    if (vln_process <= VLN_PROCESS_MASTER) {
        vln_console_init(cycle);
    }

    if (vln_create_pidfile(&ccf->pid, cycle->log) != VLN_OK
        || vln_log_redirect_stderr(cycle) != VLN_OK)
    {
        vln_release_cycles(cycle, &init_cycle);
        return 1;
    }

    vln_close_builtin_log(cycle, log);

    vln_use_stderr = 0;

    if (vln_process == VLN_PROCESS_SINGLE) {
        vln_single_process_cycle(cycle);

    } else {
        vln_master_process_cycle(cycle);
    }
}


/*
 * Gives back both cycles of a run that ends in main.  A built cycle has
 * already destroyed the bootstrap cycle's pool, except for a signaller,
 * whose cycle stops before anything is opened.
 */

static void
vln_release_cycles(vln_cycle_t *cycle, vln_cycle_t *init_cycle)
{
    vln_destroy_pool(cycle->pool);

    if (vln_process == VLN_PROCESS_SIGNALLER) {
        vln_destroy_pool(init_cycle->pool);
    }

    vln_cycle = NULL;
}


/*
 * Once standard error is the error log, the file the built-in log opened
 * is of no more use.  Its record still takes the odd late message, so it
 * is pointed at standard error rather than left on a closed handle whose
 * number the next file opened would get.
 */

static void
vln_close_builtin_log(vln_cycle_t *cycle, vln_log_t *log)
{
    if (log->file->fd == vln_stderr) {
        return;
    }

    if (vln_close_file(log->file->fd) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      vln_close_file_n " built-in log failed");
    }

    log->file->fd = vln_stderr;
}


/*
 * The names start-up works out before any configuration is read: the
 * prefix, the configuration file and its directory (the configuration
 * prefix), the default error log and the -g text.
 */

static vln_int_t
vln_process_options(vln_cycle_t *cycle, vln_start_opts_t *opts)
{
    u_char  *p;
    size_t   len;

    if (opts->prefix) {
        len = vln_strlen(opts->prefix);
        p = opts->prefix;

        if (len && !vln_path_separator(p[len - 1])) {
            p = (u_char *) vln_pnalloc(cycle->pool, len + 1);
            if (p == NULL) {
                return VLN_ERROR;
            }

            vln_memcpy(p, opts->prefix, len);
            p[len++] = '/';
        }

        cycle->conf_prefix.len = len;
        cycle->conf_prefix.data = p;
        cycle->prefix.len = len;
        cycle->prefix.data = p;

    } else {
        /* room for the directory, the "/" and the zero */
        p = (u_char *) vln_pnalloc(cycle->pool, win32::MAX_PATH + 2);
        if (p == NULL) {
            return VLN_ERROR;
        }

        len = vln_getcwd(p, win32::MAX_PATH + 1);
        if (len == 0) {
            vln_log_stderr(vln_errno, "[emerg]: GetCurrentDirectory() failed");
            return VLN_ERROR;
        }

        p[len++] = '/';

        cycle->conf_prefix.len = len;
        cycle->conf_prefix.data = p;
        cycle->prefix.len = len;
        cycle->prefix.data = p;
    }

    if (opts->conf_file) {
        cycle->conf_file.len = vln_strlen(opts->conf_file);
        cycle->conf_file.data = opts->conf_file;

    } else {
        vln_str_set(&cycle->conf_file, VLN_CONF_PATH);
    }

    if (vln_conf_full_name(cycle, &cycle->conf_file, 0) != VLN_OK) {
        return VLN_ERROR;
    }

    /* includes are looked for next to the configuration file; the first
     * character is never taken as that directory's end */
    for (p = cycle->conf_file.data + cycle->conf_file.len - 1;
         p > cycle->conf_file.data;
         p--)
    {
        if (vln_path_separator(*p)) {
            cycle->conf_prefix.len = p - cycle->conf_file.data + 1;
            cycle->conf_prefix.data = cycle->conf_file.data;
            break;
        }
    }

    if (opts->error_log) {
        cycle->error_log.len = vln_strlen(opts->error_log);
        cycle->error_log.data = opts->error_log;

    } else {
        vln_str_set(&cycle->error_log, VLN_ERROR_LOG_PATH);
    }

    if (opts->conf_params) {
        cycle->conf_param.len = vln_strlen(opts->conf_params);
        cycle->conf_param.data = opts->conf_params;
    }

    /* the notices of a test are shown */
    if (vln_test_config) {
        cycle->log->log_level = VLN_LOG_INFO;
    }

    return VLN_OK;
}


/* -T: the text of every file read, in the order first read. */

static void
vln_dump_configuration(vln_cycle_t *cycle)
{
    vln_uint_t        i;
    vln_buf_t        *b;
    vln_conf_dump_t  *cd;

    cd = (vln_conf_dump_t *) cycle->config_dump.elts;

    for (i = 0; i < cycle->config_dump.nelts; i++) {

        (void) vln_write_stdout("# configuration file ");
        (void) vln_write_fd(vln_stdout, cd[i].name.data, cd[i].name.len);
        (void) vln_write_stdout(":" VLN_LINEFEED);

        b = cd[i].buffer;

        (void) vln_write_fd(vln_stdout, b->pos, b->last - b->pos);
        (void) vln_write_stdout(VLN_LINEFEED);
    }
}


/* Later stages read the command line from this copy, whatever becomes of
 * argv. */

static vln_int_t
vln_save_argv(int argc, char *const *argv, vln_log_t *log)
{
    int     i;
    size_t  len;

    vln_os_argv = argv;
    vln_argc = argc;

    vln_argv = (char **) vln_alloc((argc + 1) * sizeof(char *), log);
    if (vln_argv == NULL) {
        return VLN_ERROR;
    }

    for (i = 0; i < argc; i++) {
        len = vln_strlen(argv[i]) + 1;

        vln_argv[i] = (char *) vln_alloc(len, log);
        if (vln_argv[i] == NULL) {
            return VLN_ERROR;
        }

        (void) vln_cpystrn((u_char *) vln_argv[i], (u_char *) argv[i], len);
    }

    vln_argv[i] = NULL;

    return VLN_OK;
}


ssize_t
vln_write_stderr(const char *text)
{
    return vln_write_fd(vln_stderr, (void *) text, vln_strlen(text));
}


ssize_t
vln_write_stdout(const char *text)
{
    return vln_write_fd(vln_stdout, (void *) text, vln_strlen(text));
}
