/*
 * The upstream directives every protocol module offers under its own
 * prefix (proxy_connect_timeout, fastcgi_connect_timeout...), written
 * once: the command rows, the unset values and the merge with the
 * defaults and checks, and the client TLS context towards upstreams.
 *
 * A module's location record starts with vln_http_upstream_conf_t; the
 * TLS words that do not live there are a vln_http_upstream_ssl_conf_t of
 * the module's record at offset ssl_off.
 */
#ifndef VLN_HTTP_UPSTREAM_COMMON_H
#define VLN_HTTP_UPSTREAM_COMMON_H

#include "vln_http_upstream.h"
#include "vln_http_cache.h"


/* The TLS settings of the upstream context kept beside the upstream
 * settings (they only shape the context). */
typedef struct {
    vln_flag_t                   enable;       /* the module's targets use TLS */
    vln_uint_t                   protocols;
    vln_str_t                    ciphers;
    vln_uint_t                   verify_depth;
    vln_str_t                    trusted_certificate;
    vln_str_t                    crl;
    vln_array_t                 *conf_commands;
    vln_str_t                    alpn;         /* wire form; empty: none */
} vln_http_upstream_ssl_conf_t;


/* What differs between modules in the merge. */
typedef struct {
    vln_path_init_t             *temp_path;
    vln_str_t                   *hide_headers;   /* ended by an empty name */
    vln_uint_t                   hash_max_size;
    vln_uint_t                   hash_bucket_size;
    const char                  *hash_name;
} vln_http_upstream_defaults_t;


extern vln_conf_bitmask_t  vln_http_upstream_next_upstream_masks[];

/* The names of *_next_upstream for FastCGI, uwsgi and SCGI: no
 * "http_502" and "http_504" (a gateway status is this server's own). */
extern vln_conf_bitmask_t  vln_http_upstream_cgi_next_upstream_masks[];


#define VLN_HTTP_UPSTREAM_CONF(field)                                         \
    offsetof(vln_http_upstream_conf_t, field)

#define VLN_HTTP_UPSTREAM_HSL                                                 \
    (VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF)

#define VLN_HTTP_UPSTREAM_ROW(prefix, suffix, args, set, field, post)         \
    { vln_string(prefix "_" suffix), VLN_HTTP_UPSTREAM_HSL|(args), set,       \
      VLN_HTTP_LOC_CONF_OFFSET, VLN_HTTP_UPSTREAM_CONF(field), post }

/* The common rows of a module with the given prefix (a string literal);
 * they write into the vln_http_upstream_conf_t at the record's head. */
#define VLN_HTTP_UPSTREAM_COMMANDS(prefix)                                    \
    VLN_HTTP_UPSTREAM_COMMANDS_MASKS(prefix,                                  \
        &vln_http_upstream_next_upstream_masks)

/* The same with the names *_next_upstream takes. */
#define VLN_HTTP_UPSTREAM_COMMANDS_MASKS(prefix, masks)                       \
    VLN_HTTP_UPSTREAM_ROW(prefix, "connect_timeout", VLN_CONF_TAKE1,          \
        vln_conf_set_msec_slot, connect_timeout, NULL),                       \
    VLN_HTTP_UPSTREAM_ROW(prefix, "send_timeout", VLN_CONF_TAKE1,             \
        vln_conf_set_msec_slot, send_timeout, NULL),                          \
    VLN_HTTP_UPSTREAM_ROW(prefix, "read_timeout", VLN_CONF_TAKE1,             \
        vln_conf_set_msec_slot, read_timeout, NULL),                          \
    VLN_HTTP_UPSTREAM_ROW(prefix, "next_upstream_timeout", VLN_CONF_TAKE1,    \
        vln_conf_set_msec_slot, next_upstream_timeout, NULL),                 \
    VLN_HTTP_UPSTREAM_ROW(prefix, "next_upstream_tries", VLN_CONF_TAKE1,      \
        vln_conf_set_num_slot, next_upstream_tries, NULL),                    \
    VLN_HTTP_UPSTREAM_ROW(prefix, "next_upstream", VLN_CONF_1MORE,            \
        vln_conf_set_bitmask_slot, next_upstream, masks),                      \
    VLN_HTTP_UPSTREAM_ROW(prefix, "buffer_size", VLN_CONF_TAKE1,              \
        vln_conf_set_size_slot, buffer_size, NULL),                           \
    VLN_HTTP_UPSTREAM_ROW(prefix, "buffers", VLN_CONF_TAKE2,                  \
        vln_conf_set_bufs_slot, bufs, NULL),                                  \
    VLN_HTTP_UPSTREAM_ROW(prefix, "busy_buffers_size", VLN_CONF_TAKE1,        \
        vln_conf_set_size_slot, busy_buffers_size_conf, NULL),                \
    VLN_HTTP_UPSTREAM_ROW(prefix, "max_temp_file_size", VLN_CONF_TAKE1,       \
        vln_conf_set_size_slot, max_temp_file_size_conf, NULL),               \
    VLN_HTTP_UPSTREAM_ROW(prefix, "temp_file_write_size", VLN_CONF_TAKE1,     \
        vln_conf_set_size_slot, temp_file_write_size_conf, NULL),             \
    VLN_HTTP_UPSTREAM_ROW(prefix, "temp_path", VLN_CONF_TAKE1234,             \
        vln_conf_set_path_slot, temp_path, NULL),                             \
    VLN_HTTP_UPSTREAM_ROW(prefix, "buffering", VLN_CONF_FLAG,                 \
        vln_conf_set_flag_slot, buffering, NULL),                             \
    VLN_HTTP_UPSTREAM_ROW(prefix, "request_buffering", VLN_CONF_FLAG,         \
        vln_conf_set_flag_slot, request_buffering, NULL),                     \
    VLN_HTTP_UPSTREAM_ROW(prefix, "pass_request_headers", VLN_CONF_FLAG,      \
        vln_conf_set_flag_slot, pass_request_headers, NULL),                  \
    VLN_HTTP_UPSTREAM_ROW(prefix, "pass_request_body", VLN_CONF_FLAG,         \
        vln_conf_set_flag_slot, pass_request_body, NULL),                     \
    VLN_HTTP_UPSTREAM_ROW(prefix, "ignore_client_abort", VLN_CONF_FLAG,       \
        vln_conf_set_flag_slot, ignore_client_abort, NULL),                   \
    VLN_HTTP_UPSTREAM_ROW(prefix, "intercept_errors", VLN_CONF_FLAG,          \
        vln_conf_set_flag_slot, intercept_errors, NULL),                      \
    VLN_HTTP_UPSTREAM_ROW(prefix, "force_ranges", VLN_CONF_FLAG,              \
        vln_conf_set_flag_slot, force_ranges, NULL),                          \
    VLN_HTTP_UPSTREAM_ROW(prefix, "limit_rate", VLN_CONF_TAKE1,               \
        vln_http_set_complex_value_size_slot, limit_rate, NULL),              \
    VLN_HTTP_UPSTREAM_ROW(prefix, "bind", VLN_CONF_TAKE12,                    \
        vln_http_upstream_bind_set_slot, local, NULL),                        \
    VLN_HTTP_UPSTREAM_ROW(prefix, "socket_keepalive", VLN_CONF_FLAG,          \
        vln_conf_set_flag_slot, socket_keepalive, NULL),                      \
    VLN_HTTP_UPSTREAM_ROW(prefix, "store", VLN_CONF_TAKE1,                    \
        vln_http_upstream_store_slot, store_lengths, NULL),                   \
    VLN_HTTP_UPSTREAM_ROW(prefix, "store_access", VLN_CONF_TAKE123,           \
        vln_conf_set_access_slot, store_access, NULL),                        \
    VLN_HTTP_UPSTREAM_ROW(prefix, "pass_header", VLN_CONF_TAKE1,              \
        vln_conf_set_str_array_slot, pass_headers, NULL),                     \
    VLN_HTTP_UPSTREAM_ROW(prefix, "hide_header", VLN_CONF_TAKE1,              \
        vln_conf_set_str_array_slot, hide_headers, NULL),                     \
    VLN_HTTP_UPSTREAM_ROW(prefix, "ignore_headers", VLN_CONF_1MORE,           \
        vln_conf_set_bitmask_slot, ignore_headers,                            \
        &vln_http_upstream_ignore_headers_masks)

/* The TLS rows; ssl_off is the offset of the module's
 * vln_http_upstream_ssl_conf_t in its location record. */
#define VLN_HTTP_UPSTREAM_SSL_ROW(prefix, suffix, args, set, off)             \
    { vln_string(prefix "_" suffix), VLN_HTTP_UPSTREAM_HSL|(args), set,       \
      VLN_HTTP_LOC_CONF_OFFSET, off, NULL }

#define VLN_HTTP_UPSTREAM_SSL_COMMANDS(prefix, ssl_off)                       \
    VLN_HTTP_UPSTREAM_ROW(prefix, "ssl_session_reuse", VLN_CONF_FLAG,         \
        vln_conf_set_flag_slot, ssl_session_reuse, NULL),                     \
    VLN_HTTP_UPSTREAM_ROW(prefix, "ssl_name", VLN_CONF_TAKE1,                 \
        vln_http_set_complex_value_slot, ssl_name, NULL),                     \
    VLN_HTTP_UPSTREAM_ROW(prefix, "ssl_server_name", VLN_CONF_FLAG,           \
        vln_conf_set_flag_slot, ssl_server_name, NULL),                       \
    VLN_HTTP_UPSTREAM_ROW(prefix, "ssl_verify", VLN_CONF_FLAG,                \
        vln_conf_set_flag_slot, ssl_verify, NULL),                            \
    VLN_HTTP_UPSTREAM_ROW(prefix, "ssl_certificate", VLN_CONF_TAKE1,          \
        vln_http_set_complex_value_zero_slot, ssl_certificate, NULL),         \
    VLN_HTTP_UPSTREAM_ROW(prefix, "ssl_certificate_key", VLN_CONF_TAKE1,      \
        vln_http_set_complex_value_zero_slot, ssl_certificate_key, NULL),     \
    VLN_HTTP_UPSTREAM_ROW(prefix, "ssl_password_file", VLN_CONF_TAKE1,        \
        vln_http_upstream_ssl_password_file, ssl_passwords, NULL),            \
    VLN_HTTP_UPSTREAM_ROW(prefix, "ssl_certificate_cache", VLN_CONF_TAKE123,  \
        vln_http_upstream_ssl_certificate_cache, ssl_certificate_cache,       \
        NULL),                                                                \
    VLN_HTTP_UPSTREAM_SSL_ROW(prefix, "ssl_protocols", VLN_CONF_1MORE,        \
        vln_conf_set_bitmask_slot,                                            \
        (ssl_off) + offsetof(vln_http_upstream_ssl_conf_t, protocols)),       \
    VLN_HTTP_UPSTREAM_SSL_ROW(prefix, "ssl_ciphers", VLN_CONF_TAKE1,          \
        vln_conf_set_str_slot,                                                \
        (ssl_off) + offsetof(vln_http_upstream_ssl_conf_t, ciphers)),         \
    VLN_HTTP_UPSTREAM_SSL_ROW(prefix, "ssl_verify_depth", VLN_CONF_TAKE1,     \
        vln_conf_set_num_slot,                                                \
        (ssl_off) + offsetof(vln_http_upstream_ssl_conf_t, verify_depth)),    \
    VLN_HTTP_UPSTREAM_SSL_ROW(prefix, "ssl_trusted_certificate",              \
        VLN_CONF_TAKE1, vln_conf_set_str_slot,                                \
        (ssl_off) + offsetof(vln_http_upstream_ssl_conf_t,                    \
                             trusted_certificate)),                           \
    VLN_HTTP_UPSTREAM_SSL_ROW(prefix, "ssl_crl", VLN_CONF_TAKE1,              \
        vln_conf_set_str_slot,                                                \
        (ssl_off) + offsetof(vln_http_upstream_ssl_conf_t, crl)),             \
    VLN_HTTP_UPSTREAM_SSL_ROW(prefix, "ssl_conf_command", VLN_CONF_TAKE2,     \
        vln_conf_set_keyval_slot,                                             \
        (ssl_off) + offsetof(vln_http_upstream_ssl_conf_t, conf_commands))


/* The cache rows of a module that caches: module is the address of the
 * module (the tag of its zones), caches_off the offset of its main
 * record's array of vln_http_file_cache_t *, key_off the offset of the
 * vln_http_complex_value_t of `*_cache_key` in its location record,
 * masks the words of its `*_next_upstream` (for `*_cache_use_stale`). */
#define VLN_HTTP_UPSTREAM_CACHE_COMMANDS(prefix, module, caches_off, key_off, \
                                         masks)                               \
    { vln_string(prefix "_cache"), VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,      \
      vln_http_upstream_cache_slot, VLN_HTTP_LOC_CONF_OFFSET, 0, module },    \
    { vln_string(prefix "_cache_key"), VLN_HTTP_UPSTREAM_HSL|VLN_CONF_TAKE1,  \
      vln_http_upstream_cache_key_slot, VLN_HTTP_LOC_CONF_OFFSET, key_off,    \
      NULL },                                                                 \
    { vln_string(prefix "_cache_path"), VLN_HTTP_MAIN_CONF|VLN_CONF_1MORE,    \
      vln_http_file_cache_set_slot, VLN_HTTP_MAIN_CONF_OFFSET, caches_off,    \
      module },                                                               \
    VLN_HTTP_UPSTREAM_ROW(prefix, "cache_bypass", VLN_CONF_1MORE,             \
        vln_http_set_predicate_slot, cache_bypass, NULL),                     \
    VLN_HTTP_UPSTREAM_ROW(prefix, "no_cache", VLN_CONF_1MORE,                 \
        vln_http_set_predicate_slot, no_cache, NULL),                         \
    VLN_HTTP_UPSTREAM_ROW(prefix, "cache_valid", VLN_CONF_1MORE,              \
        vln_http_file_cache_valid_set_slot, cache_valid, NULL),               \
    VLN_HTTP_UPSTREAM_ROW(prefix, "cache_min_uses", VLN_CONF_TAKE1,           \
        vln_conf_set_num_slot, cache_min_uses, NULL),                         \
    VLN_HTTP_UPSTREAM_ROW(prefix, "cache_max_range_offset", VLN_CONF_TAKE1,   \
        vln_conf_set_off_slot, cache_max_range_offset, NULL),                 \
    VLN_HTTP_UPSTREAM_ROW(prefix, "cache_use_stale", VLN_CONF_1MORE,          \
        vln_conf_set_bitmask_slot, cache_use_stale, masks),                   \
    VLN_HTTP_UPSTREAM_ROW(prefix, "cache_methods", VLN_CONF_1MORE,            \
        vln_conf_set_bitmask_slot, cache_methods,                             \
        &vln_http_upstream_cache_method_mask),                                \
    VLN_HTTP_UPSTREAM_ROW(prefix, "cache_lock", VLN_CONF_FLAG,                \
        vln_conf_set_flag_slot, cache_lock, NULL),                            \
    VLN_HTTP_UPSTREAM_ROW(prefix, "cache_lock_timeout", VLN_CONF_TAKE1,       \
        vln_conf_set_msec_slot, cache_lock_timeout, NULL),                    \
    VLN_HTTP_UPSTREAM_ROW(prefix, "cache_lock_age", VLN_CONF_TAKE1,           \
        vln_conf_set_msec_slot, cache_lock_age, NULL),                        \
    VLN_HTTP_UPSTREAM_ROW(prefix, "cache_revalidate", VLN_CONF_FLAG,          \
        vln_conf_set_flag_slot, cache_revalidate, NULL),                      \
    VLN_HTTP_UPSTREAM_ROW(prefix, "cache_convert_head", VLN_CONF_FLAG,        \
        vln_conf_set_flag_slot, cache_convert_head, NULL),                    \
    VLN_HTTP_UPSTREAM_ROW(prefix, "cache_background_update", VLN_CONF_FLAG,   \
        vln_conf_set_flag_slot, cache_background_update, NULL)


/* The setter's message "is incompatible with \"MODULE_OTHER\"" (pool
 * memory), or VLN_CONF_ERROR. */
char *vln_http_upstream_incompatible(vln_conf_t *cf, vln_str_t *module,
    const char *other);

/* `*_cache off | ZONE`: a constant names a keys zone of the module
 * (post); a text with variables is evaluated per request. */
char *vln_http_upstream_cache_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* `*_cache_key TEXT` into the vln_http_complex_value_t at the offset. */
char *vln_http_upstream_cache_key_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* The cache settings' merge (called by vln_http_upstream_merge_conf).
 * VLN_CONF_OK, or VLN_CONF_ERROR for a zone no *_cache_path declared. */
char *vln_http_upstream_merge_cache(vln_conf_t *cf,
    vln_http_upstream_conf_t *conf, vln_http_upstream_conf_t *prev);

/* key inherits pkey when unset; with required, caching without a key
 * is refused.  VLN_CONF_OK or VLN_CONF_ERROR. */
char *vln_http_upstream_merge_cache_key(vln_conf_t *cf,
    vln_http_upstream_conf_t *conf, vln_http_complex_value_t *key,
    vln_http_complex_value_t *pkey, vln_uint_t required);

/* Pushes key evaluated for r into r->cache's key parts (a module's
 * create_key).  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_upstream_cache_push_key(vln_http_request_t *r,
    vln_http_complex_value_t *key);

/* `*_store on | off | PATH`: the scripts of a path, store 1 for "on". */
char *vln_http_upstream_store_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* `*_ssl_password_file FILE`, read at configuration time. */
char *vln_http_upstream_ssl_password_file(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* `*_ssl_certificate_cache off | max=N [inactive=T] [valid=T]`. */
char *vln_http_upstream_ssl_certificate_cache(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);

/* Every inheritable field unset; module names the prefix in messages. */
void vln_http_upstream_conf_init(vln_http_upstream_conf_t *conf,
    const char *module);
void vln_http_upstream_ssl_conf_init(vln_http_upstream_ssl_conf_t *sconf);

/* The merge of the common settings with their defaults and checks.
 * VLN_CONF_OK or VLN_CONF_ERROR after an emerg message. */
char *vln_http_upstream_merge_conf(vln_conf_t *cf,
    vln_http_upstream_conf_t *conf, vln_http_upstream_conf_t *prev,
    vln_http_upstream_defaults_t *defaults);

/* The TLS settings and the client context, built when sconf->enable.
 * VLN_CONF_OK or VLN_CONF_ERROR. */
char *vln_http_upstream_merge_ssl(vln_conf_t *cf,
    vln_http_upstream_conf_t *conf, vln_http_upstream_conf_t *prev,
    vln_http_upstream_ssl_conf_t *sconf, vln_http_upstream_ssl_conf_t *sprev);

#endif /* VLN_HTTP_UPSTREAM_COMMON_H */
