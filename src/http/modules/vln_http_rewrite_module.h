/*
 * The rewrite module's level record, shared by its directive file and
 * its condition file.
 */
#ifndef VLN_HTTP_REWRITE_MODULE_H
#define VLN_HTTP_REWRITE_MODULE_H

#include "vln_http.h"

typedef struct {
    /* the level's program, null without rewrite directives; an `if`
     * block shares its level's array while it is read */
    vln_array_t  *codes;
    vln_uint_t    stack_size;

    vln_flag_t    log;
    vln_flag_t    uninitialized_variable_warn;
} vln_http_rewrite_loc_conf_t;


extern vln_module_t  vln_http_rewrite_module;


/* The `if` directive (vln_http_rewrite_module_if.cpp). */
char *vln_http_rewrite_if(vln_conf_t *cf, vln_command_t *cmd, void *conf);

/*
 * Appends the code of value to lcf's program: a constant pushes itself,
 * one with variables is a complex value whose value codes follow.
 * VLN_CONF_OK or VLN_CONF_ERROR.
 */
char *vln_http_rewrite_value(vln_conf_t *cf, vln_http_rewrite_loc_conf_t *lcf,
    vln_str_t *value);

/* pattern compiled (caseless or not) with named captures as variables;
 * null after logging the library's message. */
vln_http_regex_t *vln_http_rewrite_regex(vln_conf_t *cf, vln_str_t *pattern,
    vln_uint_t caseless);

/* Appends a code of a variable index (push or store) to lcf's program.
 * VLN_CONF_OK or VLN_CONF_ERROR. */
char *vln_http_rewrite_var_code(vln_conf_t *cf,
    vln_http_rewrite_loc_conf_t *lcf, vln_http_script_code_pt code,
    vln_int_t index);

#endif /* VLN_HTTP_REWRITE_MODULE_H */
