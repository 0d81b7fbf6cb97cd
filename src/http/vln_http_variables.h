/*
 * Variables of the HTTP core: the registry of definitions, the indexed
 * list that directives ask for while the configuration is read, the
 * per-request value slots, the prefix variables, expressions that set
 * captures and named-capture variables, and the lookup of map-like
 * modules.
 */
#ifndef VLN_HTTP_VARIABLES_H
#define VLN_HTTP_VARIABLES_H

typedef struct vln_http_variable_s  vln_http_variable_t;

/* Stores value (a changeable variable); data is the definition's. */
typedef void (*vln_http_set_variable_pt)(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);

/* Computes value: VLN_OK (also for "not found", marked in v) or
 * VLN_ERROR for a real failure. */
typedef vln_int_t (*vln_http_get_variable_pt)(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);


#define VLN_HTTP_VAR_CHANGEABLE   0x1
#define VLN_HTTP_VAR_NOCACHEABLE  0x2
#define VLN_HTTP_VAR_INDEXED      0x4
#define VLN_HTTP_VAR_NOHASH       0x8
#define VLN_HTTP_VAR_WEAK         0x10
#define VLN_HTTP_VAR_PREFIX       0x20

/* How deep variables may be evaluated inside each other. */
#define VLN_HTTP_MAX_VARIABLE_DEPTH  100


struct vln_http_variable_s {
    vln_str_t                  name;      /* lower case, without "$" */
    vln_http_set_variable_pt   set_handler;
    vln_http_get_variable_pt   get_handler;
    uintptr_t                  data;
    vln_uint_t                 flags;
    vln_uint_t                 index;
};

#define vln_http_null_variable  { vln_null_string, NULL, NULL, 0, 0, 0 }


/* An expression of a map: its record and the value it gives. */
typedef struct {
    vln_http_regex_t          *regex;
    void                      *value;
} vln_http_map_regex_t;

typedef struct {
    vln_hash_combined_t        hash;
    vln_http_map_regex_t      *regex;
    vln_uint_t                 nregex;
} vln_http_map_t;


extern vln_http_variable_value_t  vln_http_variable_null_value;
extern vln_http_variable_value_t  vln_http_variable_true_value;


/*
 * Registers name with flags, or finds the definition registered before
 * (which must then be changeable).  The definition, or null after
 * logging at emerg ("invalid variable name", "the duplicate ...",
 * "conflicting variable name ...").
 */
vln_http_variable_t *vln_http_add_variable(vln_conf_t *cf, vln_str_t *name,
    vln_uint_t flags);

/*
 * The index of name in the indexed list, appending it when new; the name
 * is bound to a definition at the end of the http block.  VLN_ERROR
 * after logging for an empty name.
 */
vln_int_t vln_http_get_variable_index(vln_conf_t *cf, vln_str_t *name);

/* r's slot of the variable, computed when empty; null on failure. */
vln_http_variable_value_t *vln_http_get_indexed_variable(
    vln_http_request_t *r, vln_uint_t index);

/* As above, but a value that is not cacheable is computed again. */
vln_http_variable_value_t *vln_http_get_flushed_variable(
    vln_http_request_t *r, vln_uint_t index);

/*
 * The value of a variable named name (lower case) whose hash is key,
 * prefix variables included; a name nobody defines gives a value marked
 * not found.  Null on failure.
 */
vln_http_variable_value_t *vln_http_get_variable(vln_http_request_t *r,
    vln_str_t *name, vln_uint_t key);

/*
 * v becomes the value of the header lines of the list headers whose
 * name, lower-cased and with "-" read as "_", equals var after its first
 * prefix bytes; several lines are joined by ", ".  VLN_OK or VLN_ERROR.
 */
vln_int_t vln_http_variable_unknown_header(vln_http_request_t *r,
    vln_http_variable_value_t *v, vln_str_t *var, vln_list_part_t *part,
    size_t prefix);

/*
 * Matches s against re, setting r's captures and re's named-capture
 * variables: VLN_OK, VLN_DECLINED (no match) or VLN_ERROR (logged).
 */
vln_int_t vln_http_regex_exec(vln_http_request_t *r, vln_http_regex_t *re,
    vln_str_t *s);

/* The value of the first entry of map matching match, or null (none, or
 * an expression failed). */
void *vln_http_map_find(vln_http_request_t *r, vln_http_map_t *map,
    vln_str_t *match);

/* The core module's preconfiguration: the registry and the core rows. */
vln_int_t vln_http_variables_add_core_vars(vln_conf_t *cf);

/* Binds every indexed name and builds the name hash (end of http).
 * VLN_OK, or VLN_ERROR after logging. */
vln_int_t vln_http_variables_init_vars(vln_conf_t *cf);

/* The core rows, in registration order, ended by a row without a name
 * (vln_http_variables_core.cpp). */
extern vln_http_variable_t  vln_http_core_variables[];

#endif /* VLN_HTTP_VARIABLES_H */
