/*
 * Stream complex values: configuration strings that may hold variables
 * and captures, compiled once, and the directive slots that compile an
 * argument into one.
 */
#include "vln_stream.h"


// Counts the "$" signs, prefixes a constant path, then compiles into arrays sized from those
// counts. lengths stays NULL for a constant value, and callers test that to tell constant from
// variable.
vln_int_t
vln_stream_compile_complex_value(vln_stream_compile_complex_value_t *ccv)
{
    vln_str_t                  *v;
    vln_uint_t                  i, n, nv, nc;
    vln_array_t                 flushes, lengths, values, *pf, *pl, *pv;
    vln_stream_script_compile_t   sc;

    v = ccv->value;

    nv = 0;
    nc = 0;

    // "$1" to "$9" count as captures; every other "$", even a last one, counts as a variable.
    // "$1:$port" gives nc 1 and nv 1.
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
        if (vln_conf_full_name(ccv->cf->cycle, v, ccv->conf_prefix)
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        // Cleared so that the flags copied into sc below do not ask for the prefix a second time.
        ccv->conf_prefix = 0;
        ccv->root_prefix = 0;
    }

    ccv->complex_value->value = *v;
    ccv->complex_value->flushes = NULL;
    ccv->complex_value->lengths = NULL;
    ccv->complex_value->values = NULL;

    if (nv == 0 && nc == 0) {
        return VLN_OK;
    }

    // One slot for each counted variable and one for the closing -1.
    n = nv + 1;

    if (vln_array_init(&flushes, ccv->cf->pool, n, sizeof(vln_uint_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    // A starting capacity in bytes, as the element size is 1. Captures are not counted in it.
    n = nv * (2 * sizeof(vln_stream_script_copy_code_t)
              + sizeof(vln_stream_script_var_code_t))
        + sizeof(uintptr_t);

    if (vln_array_init(&lengths, ccv->cf->pool, n, 1) != VLN_OK) {
        return VLN_ERROR;
    }

    // As above plus the literal text, rounded up to a whole uintptr_t. With 8-byte pointers, "$1"
    // gives 8 + 2 + 7 = 17, masked to 16.
    n = (nv * (2 * sizeof(vln_stream_script_copy_code_t)
               + sizeof(vln_stream_script_var_code_t))
         + sizeof(uintptr_t)
         + v->len
         + sizeof(uintptr_t) - 1)
        & ~(sizeof(uintptr_t) - 1);

    if (vln_array_init(&values, ccv->cf->pool, n, 1) != VLN_OK) {
        return VLN_ERROR;
    }

    pf = &flushes;
    pl = &lengths;
    pv = &values;

    vln_memzero(&sc, sizeof(vln_stream_script_compile_t));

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

    if (vln_stream_script_compile(&sc) != VLN_OK) {
        return VLN_ERROR;
    }

    // The -1 ends the list, which carries no count. With captures alone the array may be empty,
    // and flushes then stays NULL.
    if (flushes.nelts) {
        *(vln_uint_t *) vln_array_push(&flushes) = (vln_uint_t) -1;
        ccv->complex_value->flushes = (vln_uint_t *) flushes.elts;
    }

    // Read only after compiling, since an array that grows may move its elements.
    ccv->complex_value->lengths = lengths.elts;
    ccv->complex_value->values = values.elts;

    return VLN_OK;
}


/* A new complex value of the directive's argument in *field.  VLN_OK,
 * or VLN_ERROR after logging. */
static vln_int_t
vln_stream_complex_value_arg(vln_conf_t *cf, vln_stream_complex_value_t **field,
    vln_uint_t zero)
{
    vln_str_t                         *value;
    vln_stream_compile_complex_value_t   ccv;

    *field = (vln_stream_complex_value_t *)
                 vln_palloc(cf->pool, sizeof(vln_stream_complex_value_t));
    if (*field == NULL) {
        return VLN_ERROR;
    }

    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&ccv, sizeof(vln_stream_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = *field;
    ccv.zero = zero;

    return vln_stream_compile_complex_value(&ccv);
}


// Takes both NULL and the unset mark as "not given yet", so the field may come from a zeroed
// configuration.
char *
vln_stream_set_complex_value_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_stream_complex_value_t  **cv;

    cv = (vln_stream_complex_value_t **) ((char *) conf + cmd->offset);

    if (*cv != NULL && *cv != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    if (vln_stream_complex_value_arg(cf, cv, 0) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Compiles with zero set. The field must start as VLN_CONF_UNSET_PTR here: a NULL is reported as a
// duplicate.
char *
vln_stream_set_complex_value_zero_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    vln_stream_complex_value_t  **cv;

    cv = (vln_stream_complex_value_t **) ((char *) conf + cmd->offset);

    if (*cv != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    if (vln_stream_complex_value_arg(cf, cv, 1) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Compiles the argument first, then parses a constant as a size at once, so that a bad one fails
// at load time.
char *
vln_stream_set_complex_value_size_slot(vln_conf_t *cf, vln_command_t *cmd,
    void *conf)
{
    char                       *rv;
    ssize_t                     size;
    vln_stream_complex_value_t  **cv;

    rv = vln_stream_set_complex_value_slot(cf, cmd, conf);

    if (rv != VLN_CONF_OK) {
        return rv;
    }

    cv = (vln_stream_complex_value_t **) ((char *) conf + cmd->offset);

    // With variables the size is unknown until evaluation, so u.size is left unwritten. Check
    // lengths before reading it.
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


