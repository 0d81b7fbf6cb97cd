/*
 * Stream variables: the registry of definitions (named and prefix), the
 * indexed list directives ask for while the block is read, the
 * per-session value slots, expressions whose named groups become
 * variables, and the lookup of the map module.
 */
#ifndef VLN_STREAM_VARIABLES_H
#define VLN_STREAM_VARIABLES_H

typedef vln_variable_value_t  vln_stream_variable_value_t;

#define vln_stream_variable(v)  { sizeof(v) - 1, 1, 0, 0, 0, (u_char *) v }

typedef struct vln_stream_variable_s  vln_stream_variable_t;

/* Stores v (a changeable variable); data is the definition's. */
typedef void (*vln_stream_set_variable_pt)(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data);

/* Computes v: VLN_OK (also for "not found", marked in v) or VLN_ERROR. */
typedef vln_int_t (*vln_stream_get_variable_pt)(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data);


#define VLN_STREAM_VAR_CHANGEABLE   0x1
#define VLN_STREAM_VAR_NOCACHEABLE  0x2
#define VLN_STREAM_VAR_INDEXED      0x4
#define VLN_STREAM_VAR_NOHASH       0x8
#define VLN_STREAM_VAR_WEAK         0x10
#define VLN_STREAM_VAR_PREFIX       0x20

/* How deep variables may be evaluated inside each other. */
#define VLN_STREAM_MAX_VARIABLE_DEPTH  100


struct vln_stream_variable_s {
    vln_str_t                    name;     /* lower case, without "$" */
    vln_stream_set_variable_pt   set_handler;
    vln_stream_get_variable_pt   get_handler;
    uintptr_t                    data;
    vln_uint_t                   flags;
    vln_uint_t                   index;
};

#define vln_stream_null_variable  { vln_null_string, NULL, NULL, 0, 0, 0 }


typedef struct {
    vln_uint_t                   capture;  /* twice the group number */
    vln_uint_t                   index;
} vln_stream_regex_variable_t;

typedef struct {
    vln_regex_t                  *regex;
    vln_uint_t                    ncaptures;
    vln_stream_regex_variable_t  *variables;
    vln_uint_t                    nvariables;
    vln_str_t                     name;
} vln_stream_regex_t;


typedef struct {
    vln_stream_regex_t           *regex;
    void                         *value;
} vln_stream_map_regex_t;

typedef struct {
    vln_hash_combined_t           hash;
    vln_stream_map_regex_t       *regex;
    vln_uint_t                    nregex;
} vln_stream_map_t;


extern vln_stream_variable_value_t  vln_stream_variable_null_value;


/*
 * Registers name with flags, or finds the definition registered before
 * (which must be changeable).  The definition, or null after an emerg
 * message ("invalid variable name", "the duplicate ...", "conflicting
 * variable name ...").
 */
vln_stream_variable_t *vln_stream_add_variable(vln_conf_t *cf,
    vln_str_t *name, vln_uint_t flags);

/* The index of name in the indexed list (appended when new); bound to a
 * definition at the end of the block.  VLN_ERROR for an empty name. */
vln_int_t vln_stream_get_variable_index(vln_conf_t *cf, vln_str_t *name);

/* s's slot of the variable, computed when empty; null on failure. */
vln_stream_variable_value_t *vln_stream_get_indexed_variable(
    vln_stream_session_t *s, vln_uint_t index);

/* As above, but a value that is not cacheable is computed again. */
vln_stream_variable_value_t *vln_stream_get_flushed_variable(
    vln_stream_session_t *s, vln_uint_t index);

/* The value of the variable name (lower case) whose hash is key, prefix
 * variables included; an unknown name gives a value marked not found.
 * Null on failure. */
vln_stream_variable_value_t *vln_stream_get_variable(vln_stream_session_t *s,
    vln_str_t *name, vln_uint_t key);

/* Compiles rc for the stream block: named groups become changeable
 * variables.  The record, or null after logging. */
vln_stream_regex_t *vln_stream_regex_compile(vln_conf_t *cf,
    vln_regex_compile_t *rc);

/* Matches text against re, setting s's captures and re's named-group
 * variables: VLN_OK, VLN_DECLINED (no match) or VLN_ERROR (logged). */
vln_int_t vln_stream_regex_exec(vln_stream_session_t *s,
    vln_stream_regex_t *re, vln_str_t *text);

/* The value of the first entry of map matching text, or null. */
void *vln_stream_map_find(vln_stream_session_t *s, vln_stream_map_t *map,
    vln_str_t *text);

/* A getter whose value is not found (named groups before a match). */
vln_int_t vln_stream_variable_not_found(vln_stream_session_t *s,
    vln_stream_variable_value_t *v, uintptr_t data);

/* The core module's preconfiguration: the registry and the core rows. */
vln_int_t vln_stream_variables_add_core_vars(vln_conf_t *cf);

/* Binds every indexed name and builds the name hash.  VLN_OK, or
 * VLN_ERROR after logging. */
vln_int_t vln_stream_variables_init_vars(vln_conf_t *cf);

/* The core rows, in registration order, ended by a row without a name. */
extern vln_stream_variable_t  vln_stream_core_variables[];

#endif /* VLN_STREAM_VARIABLES_H */
