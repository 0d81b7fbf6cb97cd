/*
 * Complex values: configuration strings that may hold variables and
 * captures, their directive setters, their evaluation for a request and
 * the predicates made of them.
 */
#include "vln_http.h"


// Turns configuration strings into values that can be computed for each request. Compilation at
// configuration time leaves a plain text as it is, with null lengths, and turns a text with
// variables or captures into two code lists, one that measures and one that writes. Evaluation
// runs the first list to size a buffer in the request pool and the second to fill it. The
// directive setters store such values in a module's record, and the predicate tests and the size
// getter build on the same evaluation. A null lengths is the mark by which they tell a constant
// from a computed value.
vln_int_t
vln_http_compile_complex_value(vln_http_compile_complex_value_t *ccv)
{
    vln_str_t                  *v;
    vln_uint_t                  i, n, nv, nc;
    vln_array_t                 flushes, lengths, values, *pf, *pl, *pv;
    vln_http_script_compile_t   sc;

    v = ccv->value;

    nv = 0;
    nc = 0;

    // Captures "$1" to "$9" and variables are counted apart, since the array sizes below come from
    // nv, while either count being nonzero makes the value a computed one. "$1/$host" gives nc 1
    // and nv 1; a "$" at the very end also counts in nv.
    for (i = 0; i < v->len; i++) {
        if (v->data[i] == '$') {
            if (i + 1 < v->len && v->data[i + 1] >= '1'
                && v->data[i + 1] <= '9')
            {
                nc++;

            } else {
                nv++;
            }
        }
    }

    /* a value that starts with a variable is made absolute when it is
     * evaluated, since only then is its beginning known */
    if ((v->len == 0 || v->data[0] != '$')
        && (ccv->conf_prefix || ccv->root_prefix))
    {
        // Makes the path absolute once, at configuration time. Both flags are then cleared because
        // they are handed to the script compile further down, which would otherwise be asked to
        // add the prefix a second time.
        if (vln_conf_full_name(ccv->cf->cycle, v, ccv->conf_prefix)
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        ccv->conf_prefix = 0;
        ccv->root_prefix = 0;
    }

    // Copied after the prefixing, so a constant path is stored in its absolute form. The three
    // nulls are set before the early return, as the record may come from memory that was not
    // zeroed.
    ccv->complex_value->value = *v;
    ccv->complex_value->flushes = NULL;
    ccv->complex_value->lengths = NULL;
    ccv->complex_value->values = NULL;

    if (nv == 0 && nc == 0) {
        return VLN_OK;
    }

    // One slot more than the variables counted, for the (vln_uint_t) -1 that ends the list.
    n = nv + 1;

    if (vln_array_init(&flushes, ccv->cf->pool, n, sizeof(vln_uint_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    n = nv * (2 * sizeof(vln_http_script_copy_code_t)
              + sizeof(vln_http_script_var_code_t))
        + sizeof(uintptr_t);

    if (vln_array_init(&lengths, ccv->cf->pool, n, 1) != VLN_OK) {
        return VLN_ERROR;
    }

    // The value codes also hold the literal text, hence v->len, and the sum is rounded up to a
    // multiple of the pointer size: with 8-byte pointers, 45 becomes 48.
    n = (nv * (2 * sizeof(vln_http_script_copy_code_t)
               + sizeof(vln_http_script_var_code_t))
         + sizeof(uintptr_t)
         + v->len
         + sizeof(uintptr_t) - 1)
        & ~(sizeof(uintptr_t) - 1);

    if (vln_array_init(&values, ccv->cf->pool, n, 1) != VLN_OK) {
        return VLN_ERROR;
    }

    // The array headers live on the stack. The elements come from the configuration pool, so their
    // addresses can be kept in the complex value after this function returns.
    pf = &flushes;
    pl = &lengths;
    pv = &values;

    vln_memzero(&sc, sizeof(vln_http_script_compile_t));

    sc.cf = ccv->cf;
    sc.source = v;
    sc.flushes = &pf;
    sc.lengths = &pl;
    sc.values = &pv;
    sc.variables = nv;
    sc.complete_lengths = 1;
    sc.complete_values = 1;
    sc.zero = ccv->zero;
    sc.conf_prefix = ccv->conf_prefix;
    sc.root_prefix = ccv->root_prefix;

    if (vln_http_script_compile(&sc) != VLN_OK) {
        return VLN_ERROR;
    }

    // With no indexes recorded, as for a value made of captures alone, flushes stays null and the
    // flush before evaluation returns at once.
    if (flushes.nelts) {
        *(vln_uint_t *) vln_array_push(&flushes) = (vln_uint_t) -1;
        ccv->complex_value->flushes = (vln_uint_t *) flushes.elts;
    }

    ccv->complex_value->lengths = lengths.elts;
    ccv->complex_value->values = values.elts;

    return VLN_OK;
}


// Drops the cached results of the listed variables that are marked no_cacheable, so that the next
// read computes them anew. Clearing not_found along with valid matters, since a remembered absence
// would otherwise outlive the flush. Other variables keep their values for the request.
void
vln_http_script_flush_complex_value(vln_http_request_t *r,
    vln_http_complex_value_t *val)
{
    vln_uint_t  *index;

    index = val->flushes;

    if (index == NULL) {
        return;
    }

    while (*index != (vln_uint_t) -1) {

        if (r->variables[*index].no_cacheable) {
            r->variables[*index].valid = 0;
            r->variables[*index].not_found = 0;
        }

        index++;
    }
}


vln_int_t
vln_http_complex_value(vln_http_request_t *r, vln_http_complex_value_t *val,
    vln_str_t *value)
{
    size_t                    len;
    vln_http_script_engine_t  e;

    // A constant costs no allocation: the caller receives a string that points at the
    // configuration's own bytes, shared by every request, so it must not be written to.
    if (val->lengths == NULL) {
        *value = val->value;
        return VLN_OK;
    }

    // Flushed once, before both passes, and e.flushed tells the engine so. The two passes have to
    // see the same values, because the buffer is sized by the first and filled by the second.
    vln_http_script_flush_complex_value(r, val);

    vln_memzero(&e, sizeof(vln_http_script_engine_t));

    e.ip = (u_char *) val->lengths;
    e.request = r;
    e.flushed = 1;

    len = vln_http_script_run_lengths(&e);

    value->len = len;
    // An empty result still asks for one byte, so data is a real pointer and null can mean a
    // failed allocation.
    value->data = (u_char *) vln_pnalloc(r->pool, len ? len : 1);
    if (value->data == NULL) {
        return VLN_ERROR;
    }

    /* the length pass leaves is_args set after a "?"; the value pass
     * must start where the length pass started */
    e.is_args = 0;
    e.ip = (u_char *) val->values;
    e.pos = value->data;
    e.buf = *value;
    e.end = value->data + len;

    return vln_http_script_run_values(&e, value);
}


// Falls back to default_value when the field is null, the evaluation fails or the text is no size;
// just the last of these is logged here. A constant returns u.size, which must have been filled in
// at configuration time, as vln_http_set_complex_value_size_slot does.
size_t
vln_http_complex_value_size(vln_http_request_t *r,
    vln_http_complex_value_t *val, size_t default_value)
{
    ssize_t    size;
    vln_str_t  value;

    if (val == NULL) {
        return default_value;
    }

    if (val->lengths == NULL) {
        return val->u.size;
    }

    if (vln_http_complex_value(r, val, &value) != VLN_OK) {
        return default_value;
    }

    size = vln_parse_size(&value);

    if (size == VLN_ERROR) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "invalid size \"%V\"", &value);
        return default_value;
    }

    return (size_t) size;
}


/* Whether a value counts as true: non-empty and not "0". */
static vln_uint_t
vln_http_predicate_true(vln_str_t *val)
{
    // Only the exact text "0" and the empty text are false; "00" and "0.0" are true. The result is
    // exactly 0 or 1, which lets the caller compare it with want.
    return val->len && (val->len != 1 || val->data[0] != '0');
}


/* VLN_DECLINED at the first value whose truth is want, else VLN_OK. */
static vln_int_t
vln_http_test_values(vln_http_request_t *r, vln_array_t *predicates,
    vln_uint_t want)
{
    vln_str_t                  val;
    vln_uint_t                 i;
    vln_http_complex_value_t  *cv;

    // Null means no conditions. A field still holding VLN_CONF_UNSET_PTR would be dereferenced
    // below, so it has to be merged to a list or null first.
    if (predicates == NULL) {
        return VLN_OK;
    }

    cv = (vln_http_complex_value_t *) predicates->elts;

    // Evaluated in the order configured, and values after the deciding one are not evaluated at
    // all.
    for (i = 0; i < predicates->nelts; i++) {
        if (vln_http_complex_value(r, &cv[i], &val) != VLN_OK) {
            return VLN_ERROR;
        }

        if (vln_http_predicate_true(&val) == want) {
            return VLN_DECLINED;
        }
    }

    return VLN_OK;
}


// Passes when no value is true: "0" and "" give VLN_OK, while "0" and "1" give VLN_DECLINED at the
// second.
vln_int_t
vln_http_test_predicates(vln_http_request_t *r, vln_array_t *predicates)
{
    return vln_http_test_values(r, predicates, 1);
}


// The opposite test, which passes when no value is false: "1" and "0" give VLN_DECLINED at the
// second. An empty list passes both tests.
vln_int_t
vln_http_test_required_predicates(vln_http_request_t *r,
    vln_array_t *predicates)
{
    return vln_http_test_values(r, predicates, 0);
}


/* A new complex value of the directive's argument in *field.  VLN_OK,
 * or VLN_ERROR after logging. */
static vln_int_t
vln_http_complex_value_arg(vln_conf_t *cf, vln_http_complex_value_t **field,
    vln_uint_t zero)
{
    vln_str_t                         *value;
    vln_http_compile_complex_value_t   ccv;

    *field = (vln_http_complex_value_t *)
                 vln_palloc(cf->pool, sizeof(vln_http_complex_value_t));
    if (*field == NULL) {
        return VLN_ERROR;
    }

    value = (vln_str_t *) cf->args->elts;

    // Zeroing leaves both prefix flags off, so the argument is taken as plain text and not as a
    // path.
    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = *field;
    ccv.zero = zero;

    return vln_http_compile_complex_value(&ccv);
}


char *
vln_http_set_complex_value_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_http_complex_value_t  **cv;

    cv = (vln_http_complex_value_t **) ((char *) conf + cmd->offset);

    // Null and VLN_CONF_UNSET_PTR both count as unset, so this setter suits records that are
    // zeroed as well as those that mark their fields.
    if (*cv != NULL && *cv != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    if (vln_http_complex_value_arg(cf, cv, 0) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


char *
vln_http_set_complex_value_zero_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_http_complex_value_t  **cv;

    cv = (vln_http_complex_value_t **) ((char *) conf + cmd->offset);

    // Stricter than the setter above: the field must start as VLN_CONF_UNSET_PTR, since a null is
    // reported as a duplicate.
    if (*cv != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    if (vln_http_complex_value_arg(cf, cv, 1) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


char *
vln_http_set_complex_value_size_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    char                       *rv;
    ssize_t                     size;
    vln_http_complex_value_t  **cv;

    rv = vln_http_set_complex_value_slot(cf, cmd, conf);

    if (rv != VLN_CONF_OK) {
        return rv;
    }

    cv = (vln_http_complex_value_t **) ((char *) conf + cmd->offset);

    // With variables the size is known only per request, so parsing is left to
    // vln_http_complex_value_size. A constant is parsed here, which makes a bad size fail the
    // configuration instead of a request.
    if ((*cv)->lengths) {
        return VLN_CONF_OK;
    }

    size = vln_parse_size(&(*cv)->value);
    if (size == VLN_ERROR) {
        return (char *) "invalid value";
    }

    (*cv)->u.size = (size_t) size;

    return VLN_CONF_OK;
}


// Appends each argument as one predicate, so a repeated directive extends the list instead of
// being a duplicate. The array is created on first use, which requires the field to start as
// VLN_CONF_UNSET_PTR.
char *
vln_http_set_predicate_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                         *value;
    vln_uint_t                         i;
    vln_array_t                      **a;
    vln_http_complex_value_t          *cv;
    vln_http_compile_complex_value_t   ccv;

    a = (vln_array_t **) ((char *) conf + cmd->offset);

    if (*a == VLN_CONF_UNSET_PTR) {
        *a = vln_array_create(cf->pool, 1, sizeof(vln_http_complex_value_t));
        if (*a == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    value = (vln_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {
        cv = (vln_http_complex_value_t *) vln_array_push(*a);
        if (cv == NULL) {
            return VLN_CONF_ERROR;
        }

        vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &value[i];
        ccv.complex_value = cv;

        if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
            return VLN_CONF_ERROR;
        }
    }

    return VLN_CONF_OK;
}


// Serves directives of the form "source $name": the first argument is compiled into the caller's
// cv, the second names the variable whose value handler computes from data.
vln_http_variable_t *
vln_http_add_source_variable(vln_conf_t *cf, vln_http_complex_value_t *cv,
    vln_http_get_variable_pt handler, uintptr_t data)
{
    vln_str_t                         *value, name;
    vln_http_variable_t               *var;
    vln_http_compile_complex_value_t   ccv;

    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = cv;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return NULL;
    }

    name = value[2];

    if (name.data[0] != '$') {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid variable name \"%V\"", &name);
        return NULL;
    }

    // Moves the local copy past the "$"; the directive's argument itself keeps it.
    name.len--;
    name.data++;

    var = vln_http_add_variable(cf, &name, VLN_HTTP_VAR_CHANGEABLE);
    if (var == NULL) {
        return NULL;
    }

    var->get_handler = handler;
    var->data = data;

    return var;
}
