/*
 * The TLS layer over OpenSSL.
 */
#include "vln_core.h"
#include "vln_event_openssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>


vln_int_t
vln_ssl_init(vln_log_t *log)
{
    uint64_t                 opts;
    OPENSSL_INIT_SETTINGS   *init;

    init = OPENSSL_INIT_new();
    if (init == NULL) {
        vln_log_error(VLN_LOG_ALERT, log, 0, "OPENSSL_INIT_new() failed");
        ERR_clear_error();
        return VLN_ERROR;
    }

    /* the section of the library's configuration file that applies */
    if (OPENSSL_INIT_set_config_appname(init, "velno") == 0) {
        vln_log_error(VLN_LOG_ALERT, log, 0,
                      "OPENSSL_INIT_set_config_appname() failed");
        OPENSSL_INIT_free(init);
        ERR_clear_error();
        return VLN_ERROR;
    }

    /* without OPENSSL_CONF a system-wide file must not change our
     * defaults behind the configuration's back */
    opts = win32::GetEnvironmentVariableA("OPENSSL_CONF", NULL, 0) != 0
           ? OPENSSL_INIT_LOAD_CONFIG : OPENSSL_INIT_NO_LOAD_CONFIG;

    if (OPENSSL_init_ssl(opts, init) == 0) {
        vln_log_error(VLN_LOG_ALERT, log, 0, "OPENSSL_init_ssl() failed");
        OPENSSL_INIT_free(init);
        ERR_clear_error();
        return VLN_ERROR;
    }

    OPENSSL_INIT_free(init);
    ERR_clear_error();

    return VLN_OK;
}
