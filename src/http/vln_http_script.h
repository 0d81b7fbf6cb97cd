/*
 * Complex values and the script engine.  A configuration string with
 * variables, captures or arguments is compiled into two programs: one
 * sums the length of the result, the other writes it.  A program is an
 * array of code records, each starting with the function that runs it;
 * the engine calls the function at ip until it meets a null one.  The
 * rewrite module's programs run on the same engine with a value stack.
 */
#ifndef VLN_HTTP_SCRIPT_H
#define VLN_HTTP_SCRIPT_H

typedef struct {
    vln_str_t                  value;     /* the source, or the constant */
    vln_uint_t                *flushes;   /* indexes ended by all ones */
    void                      *lengths;   /* null: a constant */
    void                      *values;
    union {
        size_t                 size;      /* a constant of the size setter */
    } u;
} vln_http_complex_value_t;

typedef struct {
    vln_conf_t                *cf;
    vln_str_t                 *value;
    vln_http_complex_value_t  *complex_value;

    unsigned                   zero:1;
    unsigned                   conf_prefix:1;
    unsigned                   root_prefix:1;
} vln_http_compile_complex_value_t;

typedef struct {
    vln_conf_t                *cf;
    vln_str_t                 *source;

    vln_array_t              **flushes;
    vln_array_t              **lengths;
    vln_array_t              **values;

    vln_uint_t                 variables;
    vln_uint_t                 ncaptures;
    vln_uint_t                 captures_mask;
    vln_uint_t                 size;

    void                      *main;

    unsigned                   compile_args:1;
    unsigned                   complete_lengths:1;
    unsigned                   complete_values:1;
    unsigned                   zero:1;
    unsigned                   conf_prefix:1;
    unsigned                   root_prefix:1;

    unsigned                   dup_capture:1;
    unsigned                   args:1;
} vln_http_script_compile_t;

typedef struct {
    u_char                    *ip;
    u_char                    *pos;
    vln_http_variable_value_t *sp;

    vln_str_t                  buf;
    vln_str_t                  line;

    u_char                    *args;
    /* the end of buf's room: the value program never writes past it */
    u_char                    *end;

    unsigned                   flushed:1;
    unsigned                   skip:1;
    unsigned                   quote:1;
    unsigned                   is_args:1;
    unsigned                   log:1;
    /* some value was longer than the length program counted */
    unsigned                   overrun:1;

    vln_int_t                  status;
    vln_http_request_t        *request;
} vln_http_script_engine_t;


typedef void (*vln_http_script_code_pt)(vln_http_script_engine_t *e);
typedef size_t (*vln_http_script_len_code_pt)(vln_http_script_engine_t *e);

/* Every code record starts with this; a null code ends a program. */
typedef struct {
    vln_http_script_code_pt    code;
    uintptr_t                  len;
} vln_http_script_copy_code_t;

typedef struct {
    vln_http_script_code_pt    code;
    uintptr_t                  index;
} vln_http_script_var_code_t;

typedef struct {
    vln_http_script_code_pt    code;
    vln_http_set_variable_pt   handler;
    uintptr_t                  data;
} vln_http_script_var_handler_code_t;

typedef struct {
    vln_http_script_code_pt    code;
    uintptr_t                  n;
} vln_http_script_copy_capture_code_t;

typedef struct {
    vln_http_script_code_pt    code;
    uintptr_t                  conf_prefix;
} vln_http_script_full_name_code_t;

typedef struct {
    vln_http_script_code_pt    code;
    uintptr_t                  next;
    void                     **loc_conf;
} vln_http_script_if_code_t;

typedef struct {
    vln_http_script_code_pt    code;
    vln_array_t               *lengths;
} vln_http_script_complex_value_code_t;

typedef struct {
    vln_http_script_code_pt    code;
    uintptr_t                  value;
    uintptr_t                  text_len;
    uintptr_t                  text_data;
} vln_http_script_value_code_t;


typedef struct {
    vln_http_script_code_pt    code;
    vln_http_regex_t          *regex;
    vln_array_t               *lengths;  /* null: size plus the captures */
    uintptr_t                  size;
    uintptr_t                  status;
    uintptr_t                  next;     /* bytes to skip on no match */

    unsigned                   test:1;
    unsigned                   negative_test:1;
    unsigned                   uri:1;
    unsigned                   args:1;
    unsigned                   add_args:1;
    unsigned                   redirect:1;
    unsigned                   break_cycle:1;

    vln_str_t                  name;
} vln_http_script_regex_code_t;

typedef struct {
    vln_http_script_code_pt    code;

    unsigned                   uri:1;
    unsigned                   args:1;
    unsigned                   add_args:1;
    unsigned                   redirect:1;
} vln_http_script_regex_end_code_t;

typedef struct {
    vln_http_script_code_pt    code;
    uintptr_t                  status;
    vln_http_complex_value_t   text;
} vln_http_script_return_code_t;

/* File tests of `if`; the odd ones are the negations. */
typedef enum {
    vln_http_script_file_plain = 0,
    vln_http_script_file_not_plain,
    vln_http_script_file_dir,
    vln_http_script_file_not_dir,
    vln_http_script_file_exists,
    vln_http_script_file_not_exists,
    vln_http_script_file_exec,
    vln_http_script_file_not_exec
} vln_http_script_file_op_e;

typedef struct {
    vln_http_script_code_pt    code;
    uintptr_t                  op;
} vln_http_script_file_code_t;


/* Stacks of the rewrite programs: values pushed and popped by codes. */
#define VLN_HTTP_SCRIPT_STACK_SIZE  10


/* Compiles ccv->value into ccv->complex_value.  VLN_OK or VLN_ERROR
 * after logging. */
vln_int_t vln_http_compile_complex_value(
    vln_http_compile_complex_value_t *ccv);

/* value becomes cv evaluated for r (pool memory).  VLN_OK or VLN_ERROR. */
vln_int_t vln_http_complex_value(vln_http_request_t *r,
    vln_http_complex_value_t *cv, vln_str_t *value);

/* cv's value as a size, or default_size when cv is null, fails or is not
 * a size (logged at error). */
size_t vln_http_complex_value_size(vln_http_request_t *r,
    vln_http_complex_value_t *cv, size_t default_size);

/* VLN_OK when every value is empty or "0", VLN_DECLINED when some is
 * not, VLN_ERROR.  predicates is an array of complex values or null. */
vln_int_t vln_http_test_predicates(vln_http_request_t *r,
    vln_array_t *predicates);

/* VLN_OK when every value is non-empty and not "0", VLN_DECLINED when
 * some is, VLN_ERROR. */
vln_int_t vln_http_test_required_predicates(vln_http_request_t *r,
    vln_array_t *predicates);

/* Directive setters over a vln_http_complex_value_t * field (all ones
 * or null while unset), or an array of them for predicates. */
char *vln_http_set_complex_value_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
char *vln_http_set_complex_value_zero_slot(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);
char *vln_http_set_complex_value_size_slot(vln_conf_t *cf,
    vln_command_t *cmd, void *conf);
char *vln_http_set_predicate_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

/*
 * For blocks that define a variable from a source string (map,
 * split_clients): compiles the directive's first argument into cv and
 * adds the changeable variable its second names ("$name"), with handler
 * and data.  The variable, or null after logging.
 */
vln_http_variable_t *vln_http_add_source_variable(vln_conf_t *cf,
    vln_http_complex_value_t *cv, vln_http_get_variable_pt handler,
    uintptr_t data);

/* Compiles sc->source into sc's programs.  VLN_OK or VLN_ERROR after
 * logging. */
vln_int_t vln_http_script_compile(vln_http_script_compile_t *sc);

/*
 * Runs lengths and values for r into value (pool memory) with reserved
 * bytes to spare after the result, counted in value->len; the position
 * after the bytes written, or null.
 */
u_char *vln_http_script_run(vln_http_request_t *r, vln_str_t *value,
    void *lengths, size_t reserved, void *values);

/* The sum of the length program at e->ip (which it moves). */
size_t vln_http_script_run_lengths(vln_http_script_engine_t *e);

/*
 * Runs the value program at e->ip into e->buf from e->pos, never past
 * e->end; value becomes what was written (or the buffer a full-name code
 * made).  VLN_ERROR when a value outgrew the count (logged at alert) or
 * a code failed.
 */
vln_int_t vln_http_script_run_values(vln_http_script_engine_t *e,
    vln_str_t *value);

/* The exit point: an ip set here ends any program. */
extern u_char  *vln_http_script_exit;

/* The number of "$" in value. */
vln_uint_t vln_http_script_variables_count(vln_str_t *value);

void vln_http_script_flush_complex_value(vln_http_request_t *r,
    vln_http_complex_value_t *val);
void vln_http_script_flush_no_cacheable_variables(vln_http_request_t *r,
    vln_array_t *indices);

/* Room for a code record of size bytes; the array is created in pool
 * with 256 bytes when *codes is null.  Null when memory is refused. */
void *vln_http_script_start_code(vln_pool_t *pool, vln_array_t **codes,
    size_t size);
/* As above on an existing array; when the array moves, *main (a pointer
 * into it) moves with it. */
void *vln_http_script_add_code(vln_array_t *codes, size_t size, void *main);

/* The code functions: length codes return a length, value codes write. */
size_t vln_http_script_copy_len_code(vln_http_script_engine_t *e);
void vln_http_script_copy_code(vln_http_script_engine_t *e);
size_t vln_http_script_copy_var_len_code(vln_http_script_engine_t *e);
void vln_http_script_copy_var_code(vln_http_script_engine_t *e);
size_t vln_http_script_copy_capture_len_code(vln_http_script_engine_t *e);
void vln_http_script_copy_capture_code(vln_http_script_engine_t *e);
size_t vln_http_script_mark_args_code(vln_http_script_engine_t *e);
void vln_http_script_start_args_code(vln_http_script_engine_t *e);
size_t vln_http_script_full_name_len_code(vln_http_script_engine_t *e);
void vln_http_script_full_name_code(vln_http_script_engine_t *e);
void vln_http_script_regex_start_code(vln_http_script_engine_t *e);
void vln_http_script_regex_end_code(vln_http_script_engine_t *e);
void vln_http_script_return_code(vln_http_script_engine_t *e);
void vln_http_script_file_code(vln_http_script_engine_t *e);
void vln_http_script_break_code(vln_http_script_engine_t *e);
void vln_http_script_if_code(vln_http_script_engine_t *e);
void vln_http_script_equal_code(vln_http_script_engine_t *e);
void vln_http_script_not_equal_code(vln_http_script_engine_t *e);
void vln_http_script_complex_value_code(vln_http_script_engine_t *e);
void vln_http_script_value_code(vln_http_script_engine_t *e);
void vln_http_script_set_var_code(vln_http_script_engine_t *e);
void vln_http_script_var_set_handler_code(vln_http_script_engine_t *e);
void vln_http_script_var_code(vln_http_script_engine_t *e);
void vln_http_script_nop_code(vln_http_script_engine_t *e);

#endif /* VLN_HTTP_SCRIPT_H */
