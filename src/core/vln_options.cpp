/*
 * The command line and the texts it can ask for.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_options.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#ifndef VLN_COMPILER
#if defined(__clang__)
// Both branches must yield string literals, because the build text is joined from adjacent
// literals at compile time. A VLN_COMPILER defined outside has to be a literal too.
#define VLN_COMPILER  "clang " __clang_version__
#else
#define VLN_COMPILER  "gcc " __VERSION__
#endif
#endif

#ifdef VLN_SANITIZER_BUILD
// The leading space separates this piece from "--with-debug", which it follows directly in
// VLN_CONFIGURE. The empty literal in the other branch keeps that concatenation valid.
#define VLN_CONFIGURE_SANITIZE  " --with-cc-opt=-fsanitize=address,undefined"
#else
#define VLN_CONFIGURE_SANITIZE  ""
#endif

#ifdef VLN_TEST_HANDLER
#define VLN_CONFIGURE_TEST      " --with-test-handler"
#else
#define VLN_CONFIGURE_TEST      ""
#endif

/* There is no compiled-in prefix: without -p the current directory is. */
#define VLN_CONFIGURE                                                         \
    "--prefix=NONE --conf-path=" VLN_CONF_PATH                                \
    " --error-log-path=" VLN_ERROR_LOG_PATH " --pid-path=" VLN_PID_PATH       \
    " --with-debug" VLN_CONFIGURE_SANITIZE VLN_CONFIGURE_TEST


// i is the address of the caller's loop index, so that a value taken from the next argument also
// moves the outer loop past it.
static vln_int_t vln_get_letters(vln_start_opts_t *opts, u_char *p, int *i,
    int argc, char *const *argv);
static u_char *vln_option_value(u_char *p, int *i, int argc,
    char *const *argv);
static vln_int_t vln_set_value_option(vln_start_opts_t *opts, u_char letter,
    u_char *value);
static vln_int_t vln_set_signal(vln_start_opts_t *opts, u_char *value);
static void vln_show_build_info(void);


// Parsing stops at the first bad argument. Whatever earlier arguments set in opts or in the
// globals stays set, so after VLN_ERROR the settings are only partly filled.
vln_int_t
vln_get_options(vln_start_opts_t *opts, int argc, char *const *argv)
{
    int      i;
    u_char  *p;

    for (i = 1; i < argc; i++) {

        p = (u_char *) argv[i];

        // The test also steps p past the dash, which is why the message prints argv[i] and not p.
        // An empty argument fails here as well, since its first byte is the terminator.
        if (*p++ != '-') {
            vln_log_stderr(0, "invalid option: \"%s\"", (u_char *) argv[i]);
            return VLN_ERROR;
        }

        /* a lone "-" has no letters and is skipped */

        if (vln_get_letters(opts, p, &i, argc, argv) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* The letters of one argument; a letter that takes a value ends it. */

static vln_int_t
vln_get_letters(vln_start_opts_t *opts, u_char *p, int *i, int argc,
    char *const *argv)
{
    u_char  c;

    // Letters can be grouped: "-tq" sets both test and quiet mode in one pass.
    while (*p) {

        c = *p++;

        switch (c) {

        // Help and -V also set show_version, so that one flag is set whenever any of the texts is
        // asked for.
        case '?':
        case 'h':
            opts->show_version = 1;
            opts->show_help = 1;
            break;

        case 'v':
            opts->show_version = 1;
            break;

        case 'V':
            opts->show_version = 1;
            opts->show_configure = 1;
            break;

        case 't':
            vln_test_config = 1;
            break;

        // Dumping implies testing, so -T needs no separate -t.
        case 'T':
            vln_test_config = 1;
            vln_dump_config = 1;
            break;

        case 'q':
            vln_quiet_mode = 1;
            break;

        // Returning here leaves no letters to parse, because the rest of the argument is the
        // value: "-tpq" turns on testing and sets the prefix to "q", not quiet mode.
        case 'p':
        case 'e':
        case 'c':
        case 'g':
        case 's':
            return vln_set_value_option(opts, c,
                                        vln_option_value(p, i, argc, argv));

        default:
            vln_log_stderr(0, "invalid option: \"%c\"", (int) c);
            return VLN_ERROR;
        }
    }

    return VLN_OK;
}


/* The rest of the argument when there is any, else the whole next one
 * (which is then consumed); null at the end of the command line. */

static u_char *
vln_option_value(u_char *p, int *i, int argc, char *const *argv)
{
    // p already stands after the option letter, so "-cmy.conf" gives "my.conf", while "-c" alone
    // leaves p at the terminator and falls through to the next argument.
    if (*p) {
        return p;
    }

    // The next argument is taken whatever it looks like: in "-c -t" the value is "-t", and an
    // empty argument counts as a given value, not a missing one.
    if (*i + 1 < argc && argv[*i + 1] != NULL) {
        (*i)++;
        return (u_char *) argv[*i];
    }

    return NULL;
}


// Each case checks for null itself so that the message can name what is missing. Only the pointer
// is stored, so the text must outlive opts, and a repeated option replaces the earlier value.
static vln_int_t
vln_set_value_option(vln_start_opts_t *opts, u_char letter, u_char *value)
{
    switch (letter) {

    case 'p':
        if (value == NULL) {
            vln_log_stderr(0, "option \"-p\" requires directory name");
            return VLN_ERROR;
        }

        opts->prefix = value;
        return VLN_OK;

    case 'e':
        if (value == NULL) {
            vln_log_stderr(0, "option \"-e\" requires file name");
            return VLN_ERROR;
        }

        /* the empty name makes the log write to standard error */
        opts->error_log = vln_strcmp(value, "stderr") == 0 ? (u_char *) ""
                                                            : value;
        return VLN_OK;

    case 'c':
        if (value == NULL) {
            vln_log_stderr(0, "option \"-c\" requires file name");
            return VLN_ERROR;
        }

        opts->conf_file = value;
        return VLN_OK;

    case 'g':
        if (value == NULL) {
            vln_log_stderr(0, "option \"-g\" requires parameter");
            return VLN_ERROR;
        }

        opts->conf_params = value;
        return VLN_OK;

    // The caller passes only the five value letters, so the default can stand for 's'. A new value
    // letter needs its own case here, or its value would be checked as a signal name.
    default: /* 's' */
        if (value == NULL) {
            vln_log_stderr(0, "option \"-s\" requires parameter");
            return VLN_ERROR;
        }

        return vln_set_signal(opts, value);
    }
}


static vln_int_t
vln_set_signal(vln_start_opts_t *opts, u_char *value)
{
    // The usage text and the message-free match below both rely on these names; a name added here
    // must be added to the usage text by hand.
    static const char  *signals[] = { "stop", "quit", "reopen", "reload" };

    for (const char *name : signals) {
        // The whole name has to match, so "sto" or "stopped" is refused. The process role changes
        // only on a match.
        if (vln_strcmp(value, name) == 0) {
            opts->signal = value;
            vln_process = VLN_PROCESS_SIGNALLER;
            return VLN_OK;
        }
    }

    vln_log_stderr(0, "invalid option: \"-s %s\"", value);
    return VLN_ERROR;
}


// The version line is written without looking at show_version; the caller decides whether to call
// at all. With both flags set, the usage text precedes the build information.
void
vln_show_version_info(vln_start_opts_t *opts)
{
    (void) vln_write_stderr("velno version: " VELNO_VER VLN_LINEFEED);

    if (opts->show_help) {
        (void) vln_write_stderr(
            "Usage: velno [-?hvVtTq] [-s signal] [-p prefix]" VLN_LINEFEED
            "             [-e filename] [-c filename] [-g directives]"
                VLN_LINEFEED
            VLN_LINEFEED
            "Options:" VLN_LINEFEED
            "  -?,-h         : this help" VLN_LINEFEED
            "  -v            : show version and exit" VLN_LINEFEED
            "  -V            : show version and configure options then exit"
                VLN_LINEFEED
            "  -t            : test configuration and exit" VLN_LINEFEED
            "  -T            : test configuration, dump it and exit"
                VLN_LINEFEED
            "  -q            : suppress non-error messages "
                "during configuration testing" VLN_LINEFEED
            "  -s signal     : send signal to a master process: "
                "stop, quit, reopen, reload" VLN_LINEFEED
            "  -p prefix     : set prefix path (default: NONE)" VLN_LINEFEED
            "  -e filename   : set error log file (default: "
                VLN_ERROR_LOG_PATH ")" VLN_LINEFEED
            "  -c filename   : set configuration file (default: "
                VLN_CONF_PATH ")" VLN_LINEFEED
            "  -g directives : set global directives out of "
                "configuration file" VLN_LINEFEED
            VLN_LINEFEED);
    }

    if (opts->show_configure) {
        vln_show_build_info();
    }
}


static void
vln_show_build_info(void)
{
    const char  *running;

    (void) vln_write_stderr("built by " VLN_COMPILER " " VLN_LINEFEED);

    /* the library loaded may be a newer release than the headers built
     * against; say so, since it is the one that runs */
    running = OpenSSL_version(OPENSSL_VERSION);

    (void) vln_write_stderr("built with " OPENSSL_VERSION_TEXT);

    // The header's text was fixed at compile time, while running comes from the loaded library.
    // The line is still open at this point, so the note in parentheses lands on it before the line
    // feed below.
    if (vln_strcmp(running, OPENSSL_VERSION_TEXT) != 0) {
        (void) vln_write_stderr(" (running with ");
        (void) vln_write_stderr(running);
        (void) vln_write_stderr(")");
    }

    (void) vln_write_stderr(VLN_LINEFEED
                            "TLS SNI support enabled" VLN_LINEFEED
                            "configure arguments: " VLN_CONFIGURE
                            VLN_LINEFEED);
}
