/*
 * Stream complex values and their script engine.  A configuration string
 * with variables or captures is compiled into a length program and a
 * value program of code records, each record starting with the function
 * that runs it; the engine calls the function at ip until it meets a
 * null one.  The value program never writes past what the length
 * program counted.
 */
#ifndef VLN_STREAM_SCRIPT_H
#define VLN_STREAM_SCRIPT_H

typedef struct {
    vln_str_t                    value;     /* the source, or the constant */
    vln_uint_t                  *flushes;   /* indexes ended by all ones */
    void                        *lengths;   /* null: a constant */
    void                        *values;
    union {
        size_t                   size;      /* a constant of the size slot */
    } u;
} vln_stream_complex_value_t;

typedef struct {
    vln_conf_t                  *cf;
    vln_str_t                   *value;
    vln_stream_complex_value_t  *complex_value;

    unsigned                     zero:1;
    unsigned                     conf_prefix:1;
    unsigned                     root_prefix:1;
} vln_stream_compile_complex_value_t;

typedef struct {
    vln_conf_t                  *cf;
    vln_str_t                   *source;

    vln_array_t                **flushes;
    vln_array_t                **lengths;
    vln_array_t                **values;

    vln_uint_t                   variables;
    vln_uint_t                   ncaptures;
    vln_uint_t                   size;

    void                        *main;

    unsigned                     complete_lengths:1;
    unsigned                     complete_values:1;
    unsigned                     zero:1;
    unsigned                     conf_prefix:1;
    unsigned                     root_prefix:1;
} vln_stream_script_compile_t;

typedef struct {
    u_char                      *ip;
    u_char                      *pos;

    vln_str_t                    buf;
    /* the end of buf's room: the value program never writes past it */
    u_char                      *end;

    unsigned                     flushed:1;
    unsigned                     skip:1;
    /* some value was longer than the length program counted */
    unsigned                     overrun:1;
    /* a code failed */
    unsigned                     failed:1;

    vln_stream_session_t        *session;
} vln_stream_script_engine_t;


typedef void (*vln_stream_script_code_pt)(vln_stream_script_engine_t *e);
typedef size_t (*vln_stream_script_len_code_pt)(
    vln_stream_script_engine_t *e);

typedef struct {
    vln_stream_script_code_pt    code;
    uintptr_t                    len;
} vln_stream_script_copy_code_t;

typedef struct {
    vln_stream_script_code_pt    code;
    uintptr_t                    index;
} vln_stream_script_var_code_t;

typedef struct {
    vln_stream_script_code_pt    code;
    uintptr_t                    n;
} vln_stream_script_copy_capture_code_t;

typedef struct {
    vln_stream_script_code_pt    code;
    uintptr_t                    conf_prefix;
} vln_stream_script_full_name_code_t;


/* Compiles ccv->value into ccv->complex_value.  VLN_OK or VLN_ERROR
 * after logging. */
vln_int_t vln_stream_compile_complex_value(
    vln_stream_compile_complex_value_t *ccv);

/* value becomes cv evaluated for s (pool memory).  VLN_OK or VLN_ERROR
 * (a value that outgrew its count is logged at alert). */
vln_int_t vln_stream_complex_value(vln_stream_session_t *s,
    vln_stream_complex_value_t *cv, vln_str_t *value);

/* cv as a size: default_size for a null cv or a failure, and for a text
 * that is not a size (logged at error). */
size_t vln_stream_complex_value_size(vln_stream_session_t *s,
    vln_stream_complex_value_t *cv, size_t default_size);

/* Compiles sc->source into sc's programs.  VLN_OK or VLN_ERROR after
 * logging. */
vln_int_t vln_stream_script_compile(vln_stream_script_compile_t *sc);

/* Runs lengths (plus extra bytes of room) and values for s into value
 * (pool memory); the end of the written text, or null. */
u_char *vln_stream_script_run(vln_stream_session_t *s, vln_str_t *value,
    void *lengths, size_t extra, void *values);

/* The number of "$" in value. */
vln_uint_t vln_stream_script_variables_count(vln_str_t *value);

/* Clear valid and not_found of the non-cacheable values cv uses, or of
 * those listed (all indexed ones for null). */
void vln_stream_script_flush_complex_value(vln_stream_session_t *s,
    vln_stream_complex_value_t *cv);
void vln_stream_script_flush_no_cacheable_variables(vln_stream_session_t *s,
    vln_array_t *indices);

/* Room for a code of size bytes; when the array moves, *main (a pointer
 * into it, or null) moves with it.  Null when memory is refused. */
void *vln_stream_script_add_code(vln_array_t *codes, size_t size,
    void *main);

/* Directive slots over a vln_stream_complex_value_t * field: null or
 * unset before (else "is duplicate"); the size slot parses a constant at
 * once ("invalid value"); the zero slot ends the value with a NUL. */
char *vln_stream_set_complex_value_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_stream_set_complex_value_size_slot(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);
char *vln_stream_set_complex_value_zero_slot(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);

/* A variable named by the directive's second argument whose values
 * come from handler, its source the first argument compiled into cv
 * (for `map` and `split_clients`).  Null after logging. */
vln_stream_variable_t *vln_stream_add_source_variable(vln_conf_t *cf,
    vln_stream_complex_value_t *cv, vln_stream_get_variable_pt handler,
    uintptr_t data);

#endif /* VLN_STREAM_SCRIPT_H */
