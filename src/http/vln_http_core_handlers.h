/*
 * The HTTP core module's own directive handlers and callbacks, shared by
 * the files of the module and by nothing else.
 */
#ifndef VLN_HTTP_CORE_HANDLERS_H
#define VLN_HTTP_CORE_HANDLERS_H

#include "vln_http.h"

/* Room for the message of a failed expression compile. */
#define VLN_HTTP_ERRSTR_LEN  1024

/* configuration records (vln_http_core_conf.cpp) */
void *vln_http_core_create_main_conf(vln_conf_t *cf);
char *vln_http_core_init_main_conf(vln_conf_t *cf, void *conf);
void *vln_http_core_create_srv_conf(vln_conf_t *cf);
char *vln_http_core_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
void *vln_http_core_create_loc_conf(vln_conf_t *cf);
char *vln_http_core_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);

/* blocks (vln_http_core_server.cpp, vln_http_location.cpp) */
char *vln_http_core_server(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_core_location(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_core_limit_except(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_core_types(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/* listen and names (vln_http_listen.cpp) */
char *vln_http_core_listen(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_core_server_name(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* the other special directives (vln_http_core_directives.cpp) */
char *vln_http_core_root(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_core_keepalive(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_core_error_page(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_core_open_file_cache(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_core_set_aio(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_core_directio(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_core_internal(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_core_resolver(vln_conf_t *cf, vln_command_t *cmd, void *conf);
char *vln_http_core_error_log(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_core_gzip_disable(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/* A new level below cf's (vln_http_core_server.cpp). */
vln_http_conf_ctx_t *vln_http_core_new_level(vln_conf_t *cf,
    vln_uint_t new_srv);

/* The bit of a method name of limit_except (any case), 0 for another
 * name (vln_http_location.cpp). */
uint32_t vln_http_core_method_bit(vln_str_t *name);

/* Parses the rest of the current block as the level ctx with the context
 * bits cmd_type, restoring cf afterwards (vln_http_core_server.cpp). */
char *vln_http_core_parse_level(vln_conf_t *cf, vln_http_conf_ctx_t *ctx,
    vln_uint_t cmd_type);

/* post handlers */
char *vln_http_core_lowat_check(vln_conf_t *cf, void *post, void *data);
char *vln_http_core_pool_size(vln_conf_t *cf, void *post, void *data);

#endif /* VLN_HTTP_CORE_HANDLERS_H */
