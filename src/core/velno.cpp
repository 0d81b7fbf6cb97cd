/*
 * Start-up: from the command line to the running server.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_options.h"
#include "vln_errno.h"
#include "vln_event_openssl.h"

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


int
vln_main(int argc, char *const *argv)
{
    vln_log_t         *log;
    vln_cycle_t        init_cycle;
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

    /*
     * Still to come here, in this order: the prefix, configuration and
     * error-log names; the platform, CRC32 and slab start-up; inherited
     * sockets; the modules' pre-initialisation; building the first
     * cycle; then the test report, the signal, or the pid file and the
     * process loop.  Until then the run ends here and gives back what the
     * bootstrap cycle holds, since that lives in this frame.
     */

    vln_destroy_pool(init_cycle.pool);
    vln_cycle = NULL;

    return 0;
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
