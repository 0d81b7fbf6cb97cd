/*
 * The TLS layer's start-up, its error reporting and the openssl module
 * with ssl_engine.
 */
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "vln_core.h"
#include "velno.h"
#include "vln_event_openssl.h"

#include <openssl/engine.h>
#include <openssl/ui.h>

#include <stdarg.h>


/* The most vln_ssl_error writes of one line. */
#define VLN_SSL_ERROR_MAX  1024


// Slots for attaching our own data to library objects. Each stays -1, which is also the library's
// failure value, until vln_ssl_init obtains it, so none may be used before that call succeeds.
int  vln_ssl_connection_index = -1;
int  vln_ssl_server_conf_index = -1;
int  vln_ssl_session_cache_index = -1;
int  vln_ssl_ticket_keys_index = -1;
int  vln_ssl_ocsp_index = -1;
int  vln_ssl_index = -1;
int  vln_ssl_certificate_name_index = -1;
int  vln_ssl_certificate_comp_index = -1;
int  vln_ssl_client_hello_arg_index = -1;

vln_array_t  vln_ssl_empty_passwords;


static void *vln_openssl_create_conf(vln_cycle_t *cycle);
static char *vln_openssl_engine(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void vln_openssl_exit(vln_cycle_t *cycle);


static vln_command_t  vln_openssl_commands[] = {

    { vln_string("ssl_engine"),
      VLN_MAIN_CONF|VLN_DIRECT_CONF|VLN_CONF_TAKE1,
      vln_openssl_engine,
      0,
      0,
      NULL },

      vln_null_command
};


static vln_core_module_t  vln_openssl_module_ctx = {
    vln_string("openssl"),
    vln_openssl_create_conf,
    NULL
};


vln_module_t  vln_openssl_module = {
    VLN_MODULE_V1,
    &vln_openssl_module_ctx,               /* module context */
    vln_openssl_commands,                  /* module directives */
    VLN_CORE_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    vln_openssl_exit,                      /* exit master */
    VLN_MODULE_V1_PADDING
};


// Logs what failed together with the library's queued errors and gives back VLN_ERROR, so that
// vln_ssl_init can leave in one statement. The text goes through "%s" and is never read as a
// format itself.
static vln_int_t
vln_ssl_init_fail(vln_log_t *log, const char *what)
{
    vln_ssl_error(VLN_LOG_ALERT, log, 0, "%s", what);
    return VLN_ERROR;
}


// Sets up the library first, then the prompt method, then the data slots, and stops at the first
// failure. Slots obtained before a failure are not given back.
vln_int_t
vln_ssl_init(vln_log_t *log)
{
    uint64_t                 opts;
    OPENSSL_INIT_SETTINGS   *init;

    // The settings are needed only for the OPENSSL_init_ssl call, and each way out after this
    // point frees them.
    init = OPENSSL_INIT_new();
    if (init == NULL) {
        return vln_ssl_init_fail(log, "OPENSSL_INIT_new() failed");
    }

    /* the section of the library's configuration file that applies */
    if (OPENSSL_INIT_set_config_appname(init, "velno") == 0) {
        OPENSSL_INIT_free(init);
        return vln_ssl_init_fail(log,
                                 "OPENSSL_INIT_set_config_appname() failed");
    }

    /* without OPENSSL_CONF a system-wide file must not change our
     * defaults behind the configuration's back */
    opts = win32::GetEnvironmentVariableA("OPENSSL_CONF", NULL, 0) != 0
           ? OPENSSL_INIT_LOAD_CONFIG : OPENSSL_INIT_NO_LOAD_CONFIG;

    if (OPENSSL_init_ssl(opts, init) == 0) {
        OPENSSL_INIT_free(init);
        return vln_ssl_init_fail(log, "OPENSSL_init_ssl() failed");
    }

    OPENSSL_INIT_free(init);
    // Even a successful start can leave entries in the error queue; dropping them keeps them out
    // of the message of some later, unrelated failure.
    ERR_clear_error();

    /*
     * A worker reads its keys while it builds its first cycle, long
     * before any init-process hook: with no console to answer, a prompt
     * for a pass phrase would end up in the error log and wait forever.
     */
    if (win32::GetEnvironmentVariableA("vln_unique", NULL, 0) != 0) {
        UI_set_default_method(UI_null());
    }

    // Slots are numbered separately for each kind of object, so this one, for SSL objects, may
    // have the same number as one for SSL_CTX or X509 below. An index must only be used with the
    // kind it was made for.
    vln_ssl_connection_index = SSL_get_ex_new_index(0, NULL, NULL, NULL,
                                                    NULL);
    if (vln_ssl_connection_index == -1) {
        return vln_ssl_init_fail(log, "SSL_get_ex_new_index() failed");
    }

    int  *ctx_indexes[] = {
        &vln_ssl_server_conf_index, &vln_ssl_session_cache_index,
        &vln_ssl_ticket_keys_index, &vln_ssl_ocsp_index, &vln_ssl_index
    };

    // Going through pointers lets one check cover all five variables; a new SSL_CTX slot only
    // needs its address in the table.
    for (int *idx : ctx_indexes) {
        *idx = SSL_CTX_get_ex_new_index(0, NULL, NULL, NULL, NULL);
        if (*idx == -1) {
            return vln_ssl_init_fail(log,
                                     "SSL_CTX_get_ex_new_index() failed");
        }
    }

    vln_ssl_certificate_name_index = X509_get_ex_new_index(0, NULL, NULL,
                                                           NULL, NULL);
    vln_ssl_certificate_comp_index = X509_get_ex_new_index(0, NULL, NULL,
                                                           NULL, NULL);
    if (vln_ssl_certificate_name_index == -1
        || vln_ssl_certificate_comp_index == -1)
    {
        return vln_ssl_init_fail(log, "X509_get_ex_new_index() failed");
    }

    vln_ssl_client_hello_arg_index = SSL_CTX_get_ex_new_index(0, NULL, NULL,
                                                              NULL, NULL);
    if (vln_ssl_client_hello_arg_index == -1) {
        return vln_ssl_init_fail(log, "SSL_CTX_get_ex_new_index() failed");
    }

    return VLN_OK;
}


// Copies msg into buf, appends the queued library errors as " (SSL: ...)" and returns the end of
// the text. The caller must supply VLN_SSL_ERROR_MAX bytes in buf and use the returned pointer for
// the length, since a terminator is not guaranteed. The error queue is empty on return.
u_char *
vln_ssl_error_text(u_char *buf, u_char *msg, size_t len)
{
    int            flags;
    u_char        *p, *last;
    const char    *data;
    unsigned long  n;

    last = buf + VLN_SSL_ERROR_MAX;

    if (len > VLN_SSL_ERROR_MAX - 1) {
        len = VLN_SSL_ERROR_MAX - 1;
    }

    p = vln_cpymem(buf, msg, len);

    if (ERR_peek_error() == 0) {
        return p;
    }

    // The wrapper alone takes 7 bytes. A message of 1017 bytes leaves exactly 7 and goes on; one
    // of 1018 leaves 6, so the errors are dropped and the message stands alone.
    if (last - p < (ssize_t) sizeof(" (SSL:)") - 1) {
        ERR_clear_error();
        return p;
    }

    p = vln_cpymem(p, " (SSL:", sizeof(" (SSL:") - 1);

    for ( ;; ) {
        // Takes the oldest error off the queue, so the root cause is usually printed first; 0
        // means the queue is empty.
        n = ERR_get_error_all(NULL, NULL, NULL, &data, &flags);
        if (n == 0) {
            break;
        }

        /* every error leaves the queue, even those that no longer fit */
        if (p >= last - 1) {
            continue;
        }

        *p++ = ' ';

        // At least one byte is left here, as the check above wanted two before the space was
        // written. The library cuts the string to the size given and terminates it, and the loop
        // below finds that end.
        ERR_error_string_n(n, (char *) p, last - p);

        while (p < last && *p) {
            p++;
        }

        // The extra data is printable text only when ERR_TXT_STRING is set, so the flag must be
        // tested before it is copied.
        if (p < last && *data && (flags & ERR_TXT_STRING)) {
            *p++ = ':';
            p = vln_cpystrn(p, (u_char *) data, last - p);
        }
    }

    // This overwrites the terminator of the last piece; when the buffer is full the closing
    // bracket is left out.
    if (p < last) {
        *p++ = ')';
    }

    return p;
}


// Works in two steps, the caller's message into msg and then message plus library errors into
// line. The text is built before the level is checked, so the error queue is emptied even when
// nothing is logged.
void
vln_ssl_error_raw(vln_uint_t level, vln_log_t *log, vln_err_t err,
    const char *fmt, ...)
{
    u_char   *p;
    u_char    msg[VLN_SSL_ERROR_MAX];
    u_char    line[VLN_SSL_ERROR_MAX];
    va_list   args;

    va_start(args, fmt);
    p = vln_vslprintf(msg, msg + VLN_SSL_ERROR_MAX - 1, fmt, args);
    va_end(args);

    p = vln_ssl_error_text(line, msg, p - msg);

    if (log->log_level >= level) {
        // The line is passed with its length because it need not end in a zero byte.
        vln_log_error_core(level, log, err, "%*s", (size_t) (p - line), line);

    } else {
        ERR_clear_error();
    }
}


void
vln_ssl_clear_error(vln_log_t *log)
{
    // The loop ends only because reporting an error also takes it off the queue, as
    // vln_ssl_error_text does; a report that left the queue alone would repeat forever.
    while (ERR_peek_error()) {
        vln_ssl_error(VLN_LOG_ALERT, log, 0, "ignoring stale global SSL error");
    }

    ERR_clear_error();
}


// Gives a name fit for messages: a file name comes back as it is and buf stays unused, while an
// inline "data:" key is replaced by a short digest written to buf, so buf must live as long as the
// result.
char *
vln_ssl_key_log_name(u_char *name, size_t len, u_char *buf)
{
    u_char  md[SHA_DIGEST_LENGTH];

    // The length is tested first so that a name shorter than the prefix is not compared beyond its
    // end.
    if (len < sizeof("data:") - 1
        || vln_strncmp(name, "data:", sizeof("data:") - 1) != 0)
    {
        return (char *) name;
    }

    /* enough to tell two inline keys apart, nothing to rebuild one */
    SHA1(name, len, md);

    *vln_sprintf(buf, "data:%*xs%Z", (size_t) 4, md) = '\0';

    return (char *) buf;
}


// The record comes zeroed, and vln_openssl_engine relies on that: engine at 0 means that no
// ssl_engine directive has been seen yet.
static void *
vln_openssl_create_conf(vln_cycle_t *cycle)
{
    return vln_pcalloc(cycle->pool, sizeof(vln_openssl_conf_t));
}


static char *
vln_openssl_engine(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    ENGINE              *engine;
    vln_str_t           *value;
    vln_openssl_conf_t  *oscf;

    (void) cmd;

    oscf = (vln_openssl_conf_t *) conf;

    if (oscf->engine) {
        return (char *) "is duplicate";
    }

    oscf->engine = 1;

    value = (vln_str_t *) cf->args->elts;

    engine = ENGINE_by_id((char *) value[1].data);

    if (engine == NULL) {
        vln_ssl_error(VLN_LOG_EMERG, cf->log, 0, "ENGINE_by_id(\"%V\") failed",
                      &value[1]);
        return VLN_CONF_ERROR;
    }

    // Makes the engine the default for every kind of operation it implements, for the whole
    // process and not just for this configuration.
    if (ENGINE_set_default(engine, ENGINE_METHOD_ALL) == 0) {
        vln_ssl_error(VLN_LOG_EMERG, cf->log, 0,
                      "ENGINE_set_default(\"%V\", ENGINE_METHOD_ALL) failed",
                      &value[1]);

        ENGINE_free(engine);

        return VLN_CONF_ERROR;
    }

    // Only the reference from ENGINE_by_id is given up; the library holds its own on an engine
    // that serves as a default, so it stays in use.
    ENGINE_free(engine);

    return VLN_CONF_OK;
}


// Nothing is released here, as the library registers its own clean-up for process exit.
static void
vln_openssl_exit(vln_cycle_t *cycle)
{
    (void) cycle;
}
