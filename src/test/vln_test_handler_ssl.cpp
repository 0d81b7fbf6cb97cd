/*
 * The TLS mode of the test build's protocol, so that the TLS layer can
 * be driven end to end by real clients:
 *
 *     test_ssl_certificate CERT KEY;     (again for more; a name holding
 *                                         "$ssl_server_name" is loaded
 *                                         per connection)
 *     test_ssl_password_file FILE;
 *     test_ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
 *     test_ssl_ciphers TEXT;
 *     test_ssl_session_cache off|none|builtin[:N]|shared:NAME:SIZE ...;
 *     test_ssl_session_timeout SECONDS;
 *     test_ssl_session_tickets on|off;
 *     test_ssl_session_ticket_key FILE;  (again for more)
 *     test_ssl_verify_client off|on|optional|optional_no_ca;
 *     test_ssl_client_certificate FILE;
 *     test_ssl_trusted_certificate FILE;
 *     test_ssl_crl FILE;
 *     test_ssl_reject NAME;              (refuse this server name)
 *     test_ssl_early_data on|off;
 *     test_ssl_buffer_size SIZE;
 *     test_ssl_handshake_timeout TIME;
 *     test_ssl_stapling on|off;
 *     test_ssl_stapling_file FILE;
 *     test_ssl_stapling_responder URL;
 *     test_ssl_stapling_verify on|off;
 *     test_ssl_ocsp off|on|leaf;         (checks client certificates)
 *     test_ssl_ocsp_responder URL;
 *     test_ssl_ocsp_cache off|shared:NAME:SIZE;
 *     test_listen ADDRESS hold TEXT ssl;
 *
 * Each setting holds for every "ssl" listener that follows it.  A TLS
 * connection that sends "vars NAME..." gets the usual answer line and
 * then the named connection variables, one "NAME=VALUE" line each.
 */
#include "vln_core.h"

#if VLN_TEST_HANDLER

#include "velno.h"
#include "vln_event_openssl.h"
#include "vln_test_handler.h"
#include "vln_test_handler_ssl.h"


// Runs TLS on the test listeners, from directive parsing to the variables a client asks for.
// Directives fill one settings record per cycle. vln_test_ssl_listen copies that record into a
// listener record and builds the SSL context from the copy, so directives must come before the
// listener they are meant for. At run time vln_test_ssl_start performs the handshake and hands the
// connection to a serve or a close handler, and vln_test_ssl_close shuts TLS down before the final
// close. Callbacks inside the handshake find the listener record through the context's ex data.
typedef struct {
    vln_array_t      *certs;         /* of vln_str_t */
    // Parallel to certs: the key at index i belongs to the certificate at index i.
    vln_array_t      *keys;
    vln_array_t      *passwords;
    vln_uint_t        protocols;
    vln_str_t         ciphers;
    // Either a size for the built-in cache or one of the VLN_SSL_*_SCACHE constants;
    // VLN_CONF_UNSET appears only while the session cache directive is being parsed.
    ssize_t           builtin;
    vln_shm_zone_t   *zone;
    // In seconds, unlike handshake_timeout, which is in milliseconds.
    time_t            timeout;
    vln_flag_t        tickets;
    // File names in directive order; while the array is empty, vln_test_ssl_listen passes a null
    // instead of it.
    vln_array_t      *ticket_keys;
    vln_uint_t        verify;
    vln_str_t         client_certificate;
    vln_str_t         trusted_certificate;
    vln_str_t         crl;
    vln_str_t         reject;
    vln_flag_t        early_data;
    size_t            buffer_size;
    vln_msec_t        handshake_timeout;
    vln_flag_t        stapling;
    vln_str_t         stapling_file;
    vln_str_t         stapling_responder;
    vln_flag_t        stapling_verify;
    vln_uint_t        ocsp;            /* 0 off, 1 on, 2 leaf */
    vln_str_t         ocsp_responder;
    vln_shm_zone_t   *ocsp_zone;
} vln_test_ssl_conf_t;

/* What one ssl listener keeps: its context and the settings it was
 * made with. */
typedef struct {
    // vln_test_ssl_listen returns the address of this member, so the whole record must live as
    // long as the listener uses it.
    vln_ssl_t             ssl;
    vln_test_ssl_conf_t   conf;
    vln_uint_t            variable;      /* certificates per connection */
    // Set only when variable is set; the static path loads its certificates while the
    // configuration is read and leaves this null.
    vln_ssl_cache_t      *cache;
} vln_test_ssl_srv_t;


static int vln_test_ssl_hook(SSL *ssl_conn, int *al, vln_str_t *name);


// One object serves all TLS listeners, so it holds nothing specific to one of them; the hook looks
// up the listener for itself. Its address is also the tag given with the shared session cache
// zones.
static vln_ssl_client_hello_arg_t  vln_test_ssl_hello = {
    vln_test_ssl_hook
};


// Gets the settings from the cycle instead of from a directive's conf argument, which lets
// vln_test_ssl_listen reach the same record with nothing but cf.
static vln_test_ssl_conf_t *
vln_test_ssl_conf(vln_conf_t *cf)
{
    extern vln_module_t  vln_test_handler_module;

    return (vln_test_ssl_conf_t *) vln_get_conf(cf->cycle->conf_ctx,
                                                vln_test_handler_module);
}


// Allocates the settings and fills in the defaults. The zeroed memory already means no password
// list, no shared zones, no name to reject, and verification, early data, stapling and OCSP all
// off, so only the other defaults are assigned. A null return means that memory ran out.
void *
vln_test_ssl_create_conf(vln_cycle_t *cycle)
{
    vln_test_ssl_conf_t  *tc;

    tc = (vln_test_ssl_conf_t *) vln_pcalloc(cycle->pool,
                                             sizeof(vln_test_ssl_conf_t));
    if (tc == NULL) {
        return NULL;
    }

    tc->certs = vln_array_create(cycle->pool, 1, sizeof(vln_str_t));
    tc->keys = vln_array_create(cycle->pool, 1, sizeof(vln_str_t));
    tc->ticket_keys = vln_array_create(cycle->pool, 1, sizeof(vln_str_t));
    if (tc->certs == NULL || tc->keys == NULL || tc->ticket_keys == NULL) {
        return NULL;
    }

    tc->protocols = VLN_SSL_TLSv1_2|VLN_SSL_TLSv1_3;
    vln_str_set(&tc->ciphers, "HIGH:!aNULL:!MD5");
    // This default has to be written out, because zero would be read as a cache size or constant
    // of its own and not as "nothing chosen".
    tc->builtin = VLN_SSL_NONE_SCACHE;
    tc->timeout = 300;
    tc->tickets = 1;
    tc->buffer_size = 16384;
    tc->handshake_timeout = 60000;
    tc->stapling_verify = 1;

    return tc;
}


// Adds one pair per directive, so repeating it gives a listener several certificates. Both arrays
// grow together, and that keeps their indexes matched for vln_test_ssl_certificate_cb, which walks
// certs and reads keys at the same index. If the second push fails, the error ends the directive
// before a half-stored pair can be used.
char *
vln_test_ssl_certificate(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t            *value, *s;
    vln_test_ssl_conf_t  *tc;

    (void) cmd;
    (void) conf;

    tc = vln_test_ssl_conf(cf);
    value = (vln_str_t *) cf->args->elts;

    s = (vln_str_t *) vln_array_push(tc->certs);
    if (s == NULL) {
        return VLN_CONF_ERROR;
    }

    *s = value[1];

    s = (vln_str_t *) vln_array_push(tc->keys);
    if (s == NULL) {
        return VLN_CONF_ERROR;
    }

    *s = value[2];

    return VLN_CONF_OK;
}


// Compares lengths first, so a prefix does not count as a match: "test_ssl_stapling" is not taken
// for "test_ssl_stapling_file". It also bounds the comparison for strings that need not end in a
// null byte.
static vln_uint_t
vln_test_ssl_is(vln_str_t *s, const char *text)
{
    return s->len == vln_strlen(text) && vln_strncmp(s->data, text, s->len)
                                         == 0;
}


static char *
vln_test_ssl_protocols(vln_test_ssl_conf_t *tc, vln_conf_t *cf)
{
    vln_str_t   *value;
    vln_uint_t   i;

    static const struct { const char *name; vln_uint_t bit; }  words[] = {
        { "TLSv1", VLN_SSL_TLSv1 }, { "TLSv1.1", VLN_SSL_TLSv1_1 },
        { "TLSv1.2", VLN_SSL_TLSv1_2 }, { "TLSv1.3", VLN_SSL_TLSv1_3 }
    };

    value = (vln_str_t *) cf->args->elts;
    // Clearing the mask makes the directive replace the default instead of adding to it:
    // "test_ssl_protocols TLSv1.2;" leaves TLSv1.2 alone and drops TLSv1.3.
    tc->protocols = 0;

    for (i = 1; i < cf->args->nelts; i++) {
        for (auto &w : words) {
            if (vln_test_ssl_is(&value[i], w.name)) {
                tc->protocols |= w.bit;
            }
        }
    }

    return VLN_CONF_OK;
}


// One handler for the directives that mostly store a single value; cmd->name tells which one is
// being read. Names are compared whole, so the order of the tests does not matter. A new directive
// routed here needs its own branch, since a name that matches none of them changes nothing and
// still returns VLN_CONF_OK.
char *
vln_test_ssl_set(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t            *value, *name, *s;
    vln_test_ssl_conf_t  *tc;

    (void) conf;

    tc = vln_test_ssl_conf(cf);
    value = (vln_str_t *) cf->args->elts;
    name = &cmd->name;

    if (vln_test_ssl_is(name, "test_ssl_protocols")) {
        return vln_test_ssl_protocols(tc, cf);
    }

    if (vln_test_ssl_is(name, "test_ssl_password_file")) {
        // A second password file replaces the first list, unlike certificates and ticket keys,
        // which add up.
        tc->passwords = vln_ssl_read_password_file(cf, &value[1]);
        return tc->passwords ? VLN_CONF_OK : VLN_CONF_ERROR;

    } else if (vln_test_ssl_is(name, "test_ssl_ciphers")) {
        tc->ciphers = value[1];

    } else if (vln_test_ssl_is(name, "test_ssl_session_timeout")) {
        tc->timeout = vln_atoi(value[1].data, value[1].len);

    } else if (vln_test_ssl_is(name, "test_ssl_session_tickets")) {
        tc->tickets = vln_test_ssl_is(&value[1], "on");

    } else if (vln_test_ssl_is(name, "test_ssl_session_ticket_key")) {
        s = (vln_str_t *) vln_array_push(tc->ticket_keys);
        if (s == NULL) {
            return VLN_CONF_ERROR;
        }

        *s = value[1];

    } else if (vln_test_ssl_is(name, "test_ssl_verify_client")) {
        // Only "off" gives 0. The words "on", "optional" and "optional_no_ca" all become 1, and
        // vln_test_ssl_verify tests for nothing finer than non-zero.
        tc->verify = !vln_test_ssl_is(&value[1], "off");

    } else if (vln_test_ssl_is(name, "test_ssl_client_certificate")) {
        tc->client_certificate = value[1];

    } else if (vln_test_ssl_is(name, "test_ssl_trusted_certificate")) {
        tc->trusted_certificate = value[1];

    } else if (vln_test_ssl_is(name, "test_ssl_crl")) {
        tc->crl = value[1];

    } else if (vln_test_ssl_is(name, "test_ssl_reject")) {
        tc->reject = value[1];

    } else if (vln_test_ssl_is(name, "test_ssl_early_data")) {
        tc->early_data = vln_test_ssl_is(&value[1], "on");

    } else if (vln_test_ssl_is(name, "test_ssl_handshake_timeout")) {
        tc->handshake_timeout = vln_parse_time(&value[1], 0);

    } else if (vln_test_ssl_is(name, "test_ssl_stapling")) {
        tc->stapling = vln_test_ssl_is(&value[1], "on");

    } else if (vln_test_ssl_is(name, "test_ssl_stapling_file")) {
        tc->stapling_file = value[1];

    } else if (vln_test_ssl_is(name, "test_ssl_stapling_responder")) {
        tc->stapling_responder = value[1];

    } else if (vln_test_ssl_is(name, "test_ssl_stapling_verify")) {
        tc->stapling_verify = vln_test_ssl_is(&value[1], "on");

    } else if (vln_test_ssl_is(name, "test_ssl_ocsp")) {
        // The number is passed on to vln_ssl_ocsp as it is, so 1 and 2 must keep their meaning; a
        // word other than "on" or "leaf" turns the check off.
        tc->ocsp = vln_test_ssl_is(&value[1], "on") ? 1
                   : vln_test_ssl_is(&value[1], "leaf") ? 2 : 0;

    } else if (vln_test_ssl_is(name, "test_ssl_ocsp_responder")) {
        tc->ocsp_responder = value[1];

    } else if (vln_test_ssl_is(name, "test_ssl_buffer_size")) {
        tc->buffer_size = vln_parse_size(&value[1]);
    }

    return VLN_CONF_OK;
}


// Reads a list of cache words, where a later word that sets the same thing wins.
// "shared:NAME:SIZE" may stand beside a built-in form, as the two are kept in separate fields.
char *
vln_test_ssl_session_cache(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    u_char               *p;
    ssize_t               size;
    vln_str_t            *value, name, s;
    vln_uint_t            i;
    vln_test_ssl_conf_t  *tc;

    (void) cmd;
    (void) conf;

    tc = vln_test_ssl_conf(cf);
    value = (vln_str_t *) cf->args->elts;
    // Earlier settings are dropped first, so the directive describes the cache completely. The
    // unset mark lets the end of the function tell "shared alone" from "shared with a built-in
    // form" whatever the order of the words.
    tc->builtin = VLN_CONF_UNSET;
    tc->zone = NULL;

    for (i = 1; i < cf->args->nelts; i++) {
        if (vln_test_ssl_is(&value[i], "off")) {
            tc->builtin = VLN_SSL_NO_SCACHE;

        } else if (vln_test_ssl_is(&value[i], "none")) {
            tc->builtin = VLN_SSL_NONE_SCACHE;

        } else if (vln_test_ssl_is(&value[i], "builtin")) {
            // The bare word takes the default size, while "builtin:1000" goes to the next branch
            // and gives 1000. A "builtin:" with nothing after it is exactly 8 bytes long, fails
            // the length test there and is refused as invalid.
            tc->builtin = VLN_SSL_DFLT_BUILTIN_SCACHE;

        } else if (value[i].len > 8
                   && vln_strncmp(value[i].data, "builtin:", 8) == 0)
        {
            tc->builtin = vln_atoi(value[i].data + 8, value[i].len - 8);

        } else if (value[i].len > 7
                   && vln_strncmp(value[i].data, "shared:", 7) == 0)
        {
            // For "shared:one:1m" the name becomes "one" and the size text "1m". Both point into
            // the argument and nothing is copied. The second colon is searched for from the start
            // of the name, so a missing colon or an empty name is caught just below.
            name.data = value[i].data + 7;
            p = (u_char *) vln_strlchr(name.data,
                                       value[i].data + value[i].len, ':');
            if (p == NULL || p == name.data) {
                // Nothing has been logged at this point, so the text itself is returned; the
                // branches that log their own message return VLN_CONF_ERROR.
                return (char *) "has an invalid shared cache";
            }

            name.len = p - name.data;
            s.data = p + 1;
            s.len = value[i].data + value[i].len - s.data;

            size = vln_parse_size(&s);

            // The least size is eight pages, which is 32768 bytes where a page has 4096.
            if (size == VLN_ERROR || size < (ssize_t) (8 * vln_pagesize)) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "session cache \"%V\" is too small",
                                   &value[i]);
                return VLN_CONF_ERROR;
            }

            tc->zone = vln_shared_memory_add(cf, &name, size,
                                             &vln_test_ssl_hello);
            if (tc->zone == NULL) {
                return VLN_CONF_ERROR;
            }

            // The zone is only registered while the configuration is read; this callback is left
            // on it to set up the cache contents.
            tc->zone->init = vln_ssl_session_cache_init;

        } else {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "invalid session cache \"%V\"", &value[i]);
            return VLN_CONF_ERROR;
        }
    }

    // A shared zone with no built-in word means shared only. With "builtin shared:one:1m" the
    // value is already set and both caches stay in use.
    if (tc->zone && tc->builtin == VLN_CONF_UNSET) {
        tc->builtin = VLN_SSL_NO_BUILTIN_SCACHE;
    }

    return VLN_CONF_OK;
}


// Takes one word, "off" or "shared:NAME:SIZE", and splits the latter as the session cache
// directive does. A malformed argument and a zone that is too small get different messages.
char *
vln_test_ssl_ocsp_cache(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    u_char               *p;
    ssize_t               size;
    vln_str_t            *value, name, s;
    vln_test_ssl_conf_t  *tc;

    (void) cmd;
    (void) conf;

    tc = vln_test_ssl_conf(cf);
    value = (vln_str_t *) cf->args->elts;
    // Cleared before parsing, so "off" needs no more than an early return to undo an earlier
    // directive.
    tc->ocsp_zone = NULL;

    if (vln_test_ssl_is(&value[1], "off")) {
        return VLN_CONF_OK;
    }

    if (value[1].len <= 7 || vln_strncmp(value[1].data, "shared:", 7) != 0) {
        goto invalid;
    }

    name.data = value[1].data + 7;
    p = (u_char *) vln_strlchr(name.data, value[1].data + value[1].len, ':');
    if (p == NULL || p == name.data) {
        goto invalid;
    }

    name.len = p - name.data;
    s.data = p + 1;
    s.len = value[1].data + value[1].len - s.data;

    size = vln_parse_size(&s);

    // Has to come before the size comparison, or a size that cannot be parsed would be reported as
    // too small.
    if (size == VLN_ERROR) {
        goto invalid;
    }

    if (size < (ssize_t) (8 * vln_pagesize)) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "OCSP cache \"%V\" is too small", &value[1]);
        return VLN_CONF_ERROR;
    }

    tc->ocsp_zone = vln_shared_memory_add(cf, &name, size,
                                          &vln_test_ssl_hello.hook);
    if (tc->ocsp_zone == NULL) {
        return VLN_CONF_ERROR;
    }

    tc->ocsp_zone->init = vln_ssl_ocsp_cache_init;

    return VLN_CONF_OK;

invalid:

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid OCSP cache \"%V\"",
                       &value[1]);
    return VLN_CONF_ERROR;
}


/* The certificate names of a connection with "$ssl_server_name" put in. */
static vln_int_t
vln_test_ssl_expand(vln_connection_t *c, vln_str_t *in, vln_str_t *out)
{
    u_char     *p;
    vln_str_t   sni;
    size_t      pre;

    static const char  var[] = "$ssl_server_name";

    // Only the first occurrence is replaced. A name without the variable is returned as an alias
    // of the input, so the caller must not modify or free the result.
    p = vln_strnstr(in->data, var, in->len);

    if (p == NULL) {
        *out = *in;
        return VLN_OK;
    }

    if (vln_ssl_get_server_name(c, c->pool, &sni) != VLN_OK) {
        return VLN_ERROR;
    }

    pre = p - in->data;
    // For "/certs/$ssl_server_name.crt" and the server name "a.test", pre is 7 and the length is
    // 27 - 16 + 6 = 17, which gives "/certs/a.test.crt". sizeof(var) counts the ending null byte,
    // hence the - 1.
    out->len = in->len - (sizeof(var) - 1) + sni.len;
    // One byte more than out->len is allocated for the null byte that ends the name; the length
    // does not count it.
    out->data = (u_char *) vln_pnalloc(c->pool, out->len + 1);
    if (out->data == NULL) {
        return VLN_ERROR;
    }

    p = vln_cpymem(out->data, in->data, pre);
    p = vln_cpymem(p, sni.data, sni.len);
    p = vln_cpymem(p, in->data + pre + sizeof(var) - 1,
                   in->len - pre - (sizeof(var) - 1));
    *p = '\0';

    return VLN_OK;
}


// Called by OpenSSL during the handshake of a listener with variable names. It loads every
// configured pair for this connection, including pairs whose names hold no variable, because
// nothing was loaded into the context for such a listener. Returning 1 lets the handshake go on
// and 0 makes it fail, so one pair that cannot be loaded ends the connection. The expanded names
// come from the connection's pool and go away with it.
static int
vln_test_ssl_certificate_cb(SSL *ssl_conn, void *arg)
{
    vln_str_t           *certs, *keys, cert, key;
    vln_uint_t           i;
    vln_connection_t    *c;
    vln_test_ssl_srv_t  *srv;

    srv = (vln_test_ssl_srv_t *) arg;
    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);

    certs = (vln_str_t *) srv->conf.certs->elts;
    keys = (vln_str_t *) srv->conf.keys->elts;

    for (i = 0; i < srv->conf.certs->nelts; i++) {
        if (vln_test_ssl_expand(c, &certs[i], &cert) != VLN_OK
            || vln_test_ssl_expand(c, &keys[i], &key) != VLN_OK)
        {
            return 0;
        }

        if (vln_ssl_connection_certificate(c, c->pool, &cert, &key,
                                           srv->cache,
                                           srv->conf.passwords)
            != VLN_OK)
        {
            return 0;
        }
    }

    return 1;
}


// Refuses the handshake when the client asks for the configured name. It is reached through the
// shared vln_test_ssl_hello object, so the listener has to be found from the connection's session
// context.
static int
vln_test_ssl_hook(SSL *ssl_conn, int *al, vln_str_t *name)
{
    vln_connection_t    *c;
    vln_test_ssl_srv_t  *srv;

    c = (vln_connection_t *) SSL_get_ex_data(ssl_conn,
                                             vln_ssl_connection_index);
    srv = (vln_test_ssl_srv_t *) SSL_CTX_get_ex_data(c->ssl->session_ctx,
                                   vln_ssl_server_conf_index);

    if (srv->conf.reject.len && name->len == srv->conf.reject.len
        && vln_strncasecmp(name->data, srv->conf.reject.data, name->len)
           == 0)
    {
        // Marks the connection as refused by its name. The alert is stored in *al because OpenSSL
        // sends that value when the callback returns SSL_TLSEXT_ERR_ALERT_FATAL.
        c->ssl->handshake_rejected = 1;
        *al = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    return SSL_TLSEXT_ERR_OK;
}


// Chooses when certificates are loaded. With plain names they are read now, so a bad file stops
// the configuration. A single "$" in a certificate name moves the whole list to the handshake,
// where a bad file costs only that connection. Key names are not examined, so a "$" in a key alone
// does not switch the mode.
static vln_int_t
vln_test_ssl_certificates(vln_conf_t *cf, vln_test_ssl_srv_t *srv)
{
    vln_str_t   *certs;
    vln_uint_t   i;

    certs = (vln_str_t *) srv->conf.certs->elts;

    for (i = 0; i < srv->conf.certs->nelts; i++) {
        if (vln_strnstr(certs[i].data, "$", certs[i].len)) {
            srv->variable = 1;
        }
    }

    if (!srv->variable) {
        return vln_ssl_certificates(cf, &srv->ssl, srv->conf.certs,
                                    srv->conf.keys, srv->conf.passwords);
    }

    srv->cache = vln_ssl_cache_init(cf->pool, 4, 1, 10);
    if (srv->cache == NULL) {
        return VLN_ERROR;
    }

    // srv becomes the callback's argument and is read at each handshake, so it has to outlive the
    // context; both belong to the configuration pool.
    SSL_CTX_set_cert_cb(srv->ssl.ctx, vln_test_ssl_certificate_cb, srv);

    return VLN_OK;
}


/* Stapling and client-certificate checks, with the listeners'
 * resolver. */
static vln_int_t
vln_test_ssl_ocsp(vln_conf_t *cf, vln_test_ssl_srv_t *srv)
{
    vln_test_conf_t      *conf;
    vln_test_ssl_conf_t  *tc;

    tc = &srv->conf;

    // The resolver and its timeout are taken as they stand now, so the test_resolver directives
    // belong before the listener. The settings are fetched even if both features are off, and a
    // refusal of memory then still fails the listener.
    conf = vln_test_get_conf(cf);
    if (conf == NULL) {
        return VLN_ERROR;
    }

    // The resolver is handed over only after the feature itself has been set up on the context;
    // the || chain keeps that order and stops at the first failure.
    if (tc->stapling
        && (vln_ssl_stapling(cf, &srv->ssl, &tc->stapling_file,
                             &tc->stapling_responder, tc->stapling_verify)
            != VLN_OK
            || vln_ssl_stapling_resolver(cf, &srv->ssl, conf->resolver,
                                         conf->resolver_timeout)
               != VLN_OK))
    {
        return VLN_ERROR;
    }

    if (tc->ocsp
        && (vln_ssl_ocsp(cf, &srv->ssl, &tc->ocsp_responder, tc->ocsp,
                         tc->ocsp_zone)
            != VLN_OK
            || vln_ssl_ocsp_resolver(cf, &srv->ssl, conf->resolver,
                                     conf->resolver_timeout)
               != VLN_OK))
    {
        return VLN_ERROR;
    }

    return VLN_OK;
}


// Sets up the checks of client certificates and ends with OCSP, which also brings in stapling. The
// list of client authorities is loaded only if verification is on, while trusted certificates
// depend only on a file being named.
static vln_int_t
vln_test_ssl_verify(vln_conf_t *cf, vln_test_ssl_srv_t *srv)
{
    vln_test_ssl_conf_t  *tc;

    tc = &srv->conf;

    if (tc->verify
        && vln_ssl_client_certificate(cf, &srv->ssl, &tc->client_certificate,
                                      2)
           != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (tc->trusted_certificate.len
        && vln_ssl_trusted_certificate(cf, &srv->ssl,
                                       &tc->trusted_certificate, 2)
           != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (vln_ssl_crl(cf, &srv->ssl, &tc->crl) != VLN_OK) {
        return VLN_ERROR;
    }

    return vln_test_ssl_ocsp(cf, srv);
}


// Builds the context of one listener from the settings read so far. The result points inside a
// record in cf->pool, so the caller does not free it. On failure it returns null.
vln_ssl_t *
vln_test_ssl_listen(vln_conf_t *cf)
{
    vln_str_t            sess_ctx;
    vln_pool_cleanup_t  *cln;
    vln_test_ssl_srv_t  *srv;

    srv = (vln_test_ssl_srv_t *) vln_pcalloc(cf->pool,
                                             sizeof(vln_test_ssl_srv_t));
    if (srv == NULL) {
        return NULL;
    }

    // A plain structure copy: later directives that assign a number or a string do not reach this
    // listener, while the arrays are copied as pointers only.
    srv->conf = *vln_test_ssl_conf(cf);
    srv->ssl.log = cf->log;

    // Done before the certificates, because both ways of loading them read the list from
    // srv->conf, one of them as late as the handshake.
    srv->conf.passwords = vln_ssl_preserve_passwords(cf, srv->conf.passwords);
    if (srv->conf.passwords == NULL) {
        return NULL;
    }

    // srv is attached to the context here; vln_test_ssl_hook and vln_test_ssl_start read it back
    // through vln_ssl_server_conf_index.
    if (vln_ssl_create(&srv->ssl, srv->conf.protocols, srv) != VLN_OK) {
        return NULL;
    }

    cln = vln_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        // With no cleanup record the pool will not free the context, so it is freed by hand. Once
        // the handler below is set, the later error paths can simply return null and leave the
        // release to the pool.
        vln_ssl_cleanup_ctx(&srv->ssl);
        return NULL;
    }

    cln->handler = vln_ssl_cleanup_ctx;
    cln->data = &srv->ssl;

    srv->ssl.buffer_size = srv->conf.buffer_size;

    vln_str_set(&sess_ctx, "TEST");

    // The steps run from left to right and stop at the first failure. All of them work on the
    // context made above, so none may move ahead of vln_ssl_create.
    if (vln_test_ssl_certificates(cf, srv) != VLN_OK
        || vln_ssl_ciphers(cf, &srv->ssl, &srv->conf.ciphers, 0) != VLN_OK
        || vln_test_ssl_verify(cf, srv) != VLN_OK
        || vln_ssl_early_data(cf, &srv->ssl, srv->conf.early_data) != VLN_OK
        || vln_ssl_set_client_hello_callback(&srv->ssl, &vln_test_ssl_hello)
           != VLN_OK
        || vln_ssl_session_cache(&srv->ssl, &sess_ctx, srv->conf.certs,
                                 srv->conf.builtin, srv->conf.zone,
                                 srv->conf.timeout)
           != VLN_OK)
    {
        return NULL;
    }

    // Key files matter only while tickets are on; with tickets off the list is not looked at, even
    // if it has entries.
    if (!srv->conf.tickets) {
        SSL_CTX_set_options(srv->ssl.ctx, SSL_OP_NO_TICKET);

    } else if (vln_ssl_session_ticket_keys(cf, &srv->ssl,
                                           srv->conf.ticket_keys->nelts
                                           ? srv->conf.ticket_keys : NULL)
               != VLN_OK)
    {
        return NULL;
    }

    return &srv->ssl;
}


// What to do after the handshake. It takes over c->data while TLS is starting, because the
// handshake handler receives nothing but the connection.
typedef struct {
    vln_connection_handler_pt  serve;
    vln_connection_handler_pt  close;
} vln_test_ssl_next_t;


// Ends the handshake whichever way it went. It is called directly by vln_test_ssl_start if the
// handshake finishes at once, and otherwise by the TLS layer later on.
static void
vln_test_ssl_handshaked(vln_connection_t *c)
{
    vln_test_ssl_next_t  *next;

    next = (vln_test_ssl_next_t *) c->data;

    // The timer is armed only if the handshake had to wait. Left running, it would carry the
    // handshake limit over into serving the connection.
    if (c->read->timer_set) {
        vln_event_timer_disarm(c->read);
    }

    if (!c->ssl->handshaked) {
        if (c->read->timedout) {
            vln_log_error(VLN_LOG_INFO, c->log, 10060, "client timed out");
        }

        // After a failed handshake there is no session to close in an orderly way, so the shutdown
        // neither sends a closing alert nor waits for one.
        c->ssl->no_wait_shutdown = 1;
        c->ssl->no_send_shutdown = 1;

        // The close handler may free the connection's pool, and next with it, so neither is
        // touched afterwards.
        next->close(c);
        return;
    }

    // A served connection still sends its closing alert but does not wait for the client's.
    c->ssl->no_wait_shutdown = 1;

    next->serve(c);
}


// Puts TLS on an accepted connection. Exactly one of the two handlers gets it: serve after a
// completed handshake, done after any failure. The previous c->data is replaced and not restored,
// so serve must not expect to find it.
void
vln_test_ssl_start(vln_connection_t *c, vln_ssl_t *ssl,
    vln_connection_handler_pt serve, vln_connection_handler_pt done)
{
    vln_int_t             rc;
    vln_test_ssl_srv_t   *srv;
    vln_test_ssl_next_t  *next;

    next = (vln_test_ssl_next_t *) vln_palloc(c->pool,
                                              sizeof(vln_test_ssl_next_t));
    if (next == NULL
        || vln_ssl_create_connection(ssl, c, VLN_SSL_BUFFER) != VLN_OK)
    {
        // c->data has not been replaced yet, so done sees the connection as the caller left it.
        done(c);
        return;
    }

    next->serve = serve;
    next->close = done;
    c->data = next;

    c->log_error = VLN_ERROR_INFO;
    c->log->action = "SSL handshaking";
    // Must be set before the handshake starts, since a handshake that has to wait is resumed from
    // events and reports through this handler.
    c->ssl->handler = vln_test_ssl_handshaked;

    rc = vln_ssl_handshake(c);

    if (rc == VLN_AGAIN) {
        srv = (vln_test_ssl_srv_t *) SSL_CTX_get_ex_data(ssl->ctx,
                                       vln_ssl_server_conf_index);
        // Armed once, so the limit covers the whole handshake and not each wait within it.
        vln_event_timer_arm(c->read, srv->conf.handshake_timeout);
        return;
    }

    // Success and failure both come here; the handler tells them apart by c->ssl->handshaked, not
    // by rc.
    vln_test_ssl_handshaked(c);
}


void
vln_test_ssl_close(vln_connection_t *c, vln_connection_handler_pt done)
{
    // Set before the shutdown call, because a shutdown that has to wait finishes later through
    // this handler. Either that path or the direct call below runs done, not both.
    c->ssl->handler = done;

    if (vln_ssl_shutdown(c) == VLN_AGAIN) {
        return;
    }

    done(c);
}


typedef struct {
    const char           *name;
    vln_ssl_variable_pt   get;
    // Non-zero if the getter supplies a null-terminated string without a length; vln_test_ssl_var
    // then measures it.
    vln_uint_t            is_static;
} vln_test_ssl_var_t;

static const vln_test_ssl_var_t  vln_test_ssl_vars_table[] = {
    { "ssl_protocol", vln_ssl_get_protocol, 1 },
    { "ssl_cipher", vln_ssl_get_cipher_name, 1 },
    { "ssl_ciphers", vln_ssl_get_ciphers, 0 },
    { "ssl_curve", vln_ssl_get_curve, 0 },
    { "ssl_curves", vln_ssl_get_curves, 0 },
    { "ssl_sigalg", vln_ssl_get_sigalg, 0 },
    { "ssl_sigalgs", vln_ssl_get_sigalgs, 0 },
    { "ssl_session_id", vln_ssl_get_session_id, 0 },
    { "ssl_session_reused", vln_ssl_get_session_reused, 0 },
    { "ssl_early_data", vln_ssl_get_early_data, 0 },
    { "ssl_server_name", vln_ssl_get_server_name, 0 },
    { "ssl_alpn_protocol", vln_ssl_get_alpn_protocol, 0 },
    { "ssl_ech_status", vln_ssl_get_ech_status, 0 },
    { "ssl_ech_outer_server_name", vln_ssl_get_ech_outer_server_name, 0 },
    { "ssl_client_cert", vln_ssl_get_certificate, 0 },
    { "ssl_client_raw_cert", vln_ssl_get_raw_certificate, 0 },
    { "ssl_client_escaped_cert", vln_ssl_get_escaped_certificate, 0 },
    { "ssl_client_s_dn", vln_ssl_get_subject_dn, 0 },
    { "ssl_client_i_dn", vln_ssl_get_issuer_dn, 0 },
    { "ssl_client_s_dn_legacy", vln_ssl_get_subject_dn_legacy, 0 },
    { "ssl_client_i_dn_legacy", vln_ssl_get_issuer_dn_legacy, 0 },
    { "ssl_client_serial", vln_ssl_get_serial_number, 0 },
    { "ssl_client_fingerprint", vln_ssl_get_fingerprint, 0 },
    { "ssl_client_verify", vln_ssl_get_client_verify, 0 },
    { "ssl_client_v_start", vln_ssl_get_client_v_start, 0 },
    { "ssl_client_v_end", vln_ssl_get_client_v_end, 0 },
    { "ssl_client_v_remain", vln_ssl_get_client_v_remain, 0 },
    { "ssl_client_sigalg", vln_ssl_get_client_sigalg, 0 },
};


// Looks a name up and calls its getter. An unknown name is not an error: it yields "?", so the
// client gets "foo=?" and the rest of its list is still answered. Only a getter that fails returns
// VLN_ERROR.
static vln_int_t
vln_test_ssl_var(vln_connection_t *c, u_char *name, size_t len,
    vln_str_t *value)
{
    for (auto &v : vln_test_ssl_vars_table) {
        if (vln_strlen(v.name) != len || vln_strncmp(v.name, name, len) != 0) {
            continue;
        }

        // Cleared first, so a getter that leaves the value alone yields an empty string and not
        // the value of the previous name.
        vln_str_null(value);

        if (v.get(c, c->pool, value) != VLN_OK) {
            return VLN_ERROR;
        }

        if (v.is_static) {
            value->len = value->data ? vln_strlen(value->data) : 0;
        }

        return VLN_OK;
    }

    vln_str_set(value, "?");

    return VLN_OK;
}


// Returns a new buffer with head followed by one line per requested name, and stores its length in
// *n. On failure it returns null and leaves *n as it was. An empty list gives just a copy of head.
u_char *
vln_test_ssl_vars(vln_connection_t *c, u_char *head, size_t nhead,
    u_char *names, size_t len, size_t *n)
{
    u_char     *p, *end, *w, *out, *o;
    size_t      size;
    vln_str_t   value;

    end = names + len;
    size = nhead;
    out = NULL;

    /* twice: measure, then write */
    for (int pass = 0; pass < 2; pass++) {
        o = out ? vln_cpymem(out, head, nhead) : NULL;

        // If the last name ends at end, p becomes end + 1, which is why the loop tests p < end and
        // not p != end.
        for (p = names; p < end; p = w + 1) {
            w = (u_char *) vln_strlchr(p, end, ' ');
            if (w == NULL) {
                w = end;
            }

            // Repeated spaces give an empty name, which is skipped alike in both passes so that
            // the sizes agree.
            if (w == p) {
                continue;
            }

            if (vln_test_ssl_var(c, p, w - p, &value) != VLN_OK) {
                return NULL;
            }

            if (pass == 0) {
                // The name, "=", the value and CR LF. The value counts twice, as each of its bytes
                // could be a line feed that takes two when written. "ssl_protocol" with "TLSv1.3"
                // reserves 12 + 1 + 14 + 2 = 29 bytes and uses 22. Values are fetched again in the
                // second pass and must still fit this measure.
                size += (w - p) + 1 + 2 * value.len + 2;
                continue;
            }

            o = vln_cpymem(o, p, w - p);
            *o++ = '=';

            for (size_t i = 0; i < value.len; i++) {
                // Line feeds are written as a backslash and "n", which keeps a multi-line value
                // such as a PEM certificate on one answer line.
                if (value.data[i] == LF) {
                    *o++ = '\\';
                    *o++ = 'n';

                } else {
                    *o++ = value.data[i];
                }
            }

            *o++ = CR;
            *o++ = LF;
        }

        if (pass == 0) {
            out = (u_char *) vln_pnalloc(c->pool, size + 1);
            if (out == NULL) {
                return NULL;
            }
        }
    }

    *n = o - out;

    return out;
}

#endif /* VLN_TEST_HANDLER */
