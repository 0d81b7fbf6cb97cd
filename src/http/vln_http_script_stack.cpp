/*
 * The code records of programs that run over a value stack (the rewrite
 * module's conditions and assignments): pushing values, comparing them,
 * branching on them and storing them in variables.
 */
#include "vln_http.h"


// Runs one record of a stack program per call: each handler casts e->ip to its own record and then
// moves ip on, or points it at vln_http_script_exit to end the program. sp is the next free slot,
// so the top value lies at sp - 1. Constants, variables and evaluated strings are pushed,
// comparisons fold two values into one, and the condition and assignment records pop the result.
// An evaluated string is filled in by later records through e->buf, e->pos and e->end, which the
// assignments read back to learn its final length.
static vln_http_variable_value_t *
vln_http_script_pop(vln_http_script_engine_t *e)
{
    e->sp--;
    return e->sp;
}


static void
vln_http_script_push(vln_http_script_engine_t *e,
    vln_http_variable_value_t *v)
{
    *e->sp = *v;
    e->sp++;
}


// Ends the program early. If the URI was changed, the pending change is dropped and the location
// marked as no longer valid; otherwise both flags stay as they are.
void
vln_http_script_break_code(vln_http_script_engine_t *e)
{
    vln_http_request_t  *r;

    r = e->request;

    if (r->uri_changed) {
        r->valid_location = 0;
        r->uri_changed = 0;
    }

    e->ip = vln_http_script_exit;
}


// Pops the condition and either falls through to the next record or jumps over the block.
void
vln_http_script_if_code(vln_http_script_engine_t *e)
{
    vln_http_request_t         *r;
    vln_http_variable_value_t  *v;
    vln_http_script_if_code_t  *code;

    r = e->request;
    code = (vln_http_script_if_code_t *) e->ip;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http script if");

    v = vln_http_script_pop(e);

    // False is an empty value or the single character 0; "00" has two bytes and is therefore true.
    if (v->len == 0 || (v->len == 1 && v->data[0] == '0')) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http script if: false");

        // The jump is counted from the start of this record, so ip must not have been advanced
        // before this point.
        e->ip += code->next;
        return;
    }

    // A null loc_conf keeps the current configuration. After a switch the request has to be
    // updated, or it would go on with settings taken from the old location.
    if (code->loc_conf) {
        r->loc_conf = code->loc_conf;
        vln_http_update_location_config(r);
    }

    e->ip += sizeof(vln_http_script_if_code_t);
}


/* The two top values become one: true when their bytes are equal
 * (equal is 1) or differ (equal is 0). */
static void
vln_http_script_compare(vln_http_script_engine_t *e, vln_uint_t equal)
{
    vln_uint_t                  same;
    vln_http_variable_value_t  *val, *res;

    val = vln_http_script_pop(e);
    // The second operand stays in its slot and is overwritten by the result, so the stack shrinks
    // by one.
    res = e->sp - 1;

    e->ip += sizeof(uintptr_t);

    // The length test comes first, so the byte comparison stays inside both values. The result is
    // 0 or 1 to match equal: "a" against "b" gives 0, which is true when equal is 0 and null when
    // it is 1.
    same = val->len == res->len
           && vln_strncmp(val->data, res->data, res->len) == 0;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "%s%s", equal ? "http script equal" : "http script not equal",
                  same == equal ? "" : ": no");

    *res = (same == equal) ? vln_http_variable_true_value
                           : vln_http_variable_null_value;
}


void
vln_http_script_equal_code(vln_http_script_engine_t *e)
{
    vln_http_script_compare(e, 1);
}


void
vln_http_script_not_equal_code(vln_http_script_engine_t *e)
{
    vln_http_script_compare(e, 0);
}


// Sizes the string with a separate run of the length program, then pushes a buffer that is still
// to be written.
void
vln_http_script_complex_value_code(vln_http_script_engine_t *e)
{
    size_t                                 len;
    vln_http_script_engine_t               le;
    vln_http_variable_value_t              v;
    vln_http_script_complex_value_code_t  *code;

    code = (vln_http_script_complex_value_code_t *) e->ip;

    e->ip += sizeof(vln_http_script_complex_value_code_t);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script complex value");

    // A second engine keeps the length run away from e's stack and position, while the state
    // copied below lets it count under the same conditions as the writing.
    vln_memzero(&le, sizeof(vln_http_script_engine_t));

    le.ip = (u_char *) code->lengths->elts;
    le.line = e->line;
    le.request = e->request;
    le.quote = e->quote;
    le.is_args = e->is_args;

    len = vln_http_script_run_lengths(&le);

    e->buf.len = len;
    // An empty value still asks for one byte, so that NULL can only mean a failed allocation.
    e->buf.data = (u_char *) vln_pnalloc(e->request->pool, len ? len : 1);
    if (e->buf.data == NULL) {
        // Nothing was pushed, so the records that expect a value must not run.
        e->ip = vln_http_script_exit;
        e->status = 500;
        return;
    }

    e->pos = e->buf.data;
    e->end = e->buf.data + len;

    /* the value program that follows writes into the pushed buffer; the
     * set code takes its length from e->pos */
    v.len = (unsigned) len;
    v.valid = 1;
    v.no_cacheable = 0;
    v.not_found = 0;
    v.escape = 0;
    v.data = e->buf.data;

    vln_http_script_push(e, &v);
}


void
vln_http_script_value_code(vln_http_script_engine_t *e)
{
    vln_http_variable_value_t      v;
    vln_http_script_value_code_t  *code;

    code = (vln_http_script_value_code_t *) e->ip;

    e->ip += sizeof(vln_http_script_value_code_t);

    v.len = (unsigned) code->text_len;
    v.valid = 1;
    v.no_cacheable = 0;
    v.not_found = 0;
    v.escape = 0;
    // The value points at the record's own text; no bytes are copied.
    v.data = (u_char *) code->text_data;

    vln_http_script_push(e, &v);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script value: \"%v\"", e->sp - 1);
}


/* The top value, its length cut to what a complex value really wrote;
 * null after an overrun, which ends the program with 500. */
static vln_http_variable_value_t *
vln_http_script_pop_written(vln_http_script_engine_t *e)
{
    vln_http_variable_value_t  *v;

    if (e->overrun) {
        vln_log_error(VLN_LOG_ALERT, e->request->connection->log, 0,
                      "a script value is longer than the %uz bytes "
                      "counted for it", e->buf.len);
        e->ip = vln_http_script_exit;
        e->status = 500;
        return NULL;
    }

    v = vln_http_script_pop(e);

    // The address tells the string written last from constants, variables and older buffers, which
    // keep their length.
    if (v->data == e->buf.data && e->pos >= e->buf.data
        && e->pos <= e->buf.data + v->len)
    {
        // With 10 bytes counted and 7 written, pos is at data + 7 and the length becomes 7.
        v->len = (unsigned) (e->pos - e->buf.data);
    }

    return v;
}


void
vln_http_script_set_var_code(vln_http_script_engine_t *e)
{
    vln_http_request_t          *r;
    vln_http_variable_value_t   *v;
    vln_http_script_var_code_t  *code;

    code = (vln_http_script_var_code_t *) e->ip;

    // ip moves on before the pop, which may point it at the exit record; advancing afterwards
    // would step past that.
    e->ip += sizeof(vln_http_script_var_code_t);

    r = e->request;

    v = vln_http_script_pop_written(e);
    if (v == NULL) {
        return;
    }

    r->variables[code->index].len = v->len;
    r->variables[code->index].valid = 1;
    r->variables[code->index].no_cacheable = 0;
    r->variables[code->index].not_found = 0;
    // The pointer is stored, not the bytes, so the data must live as long as the variable is used.
    r->variables[code->index].data = v->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http script set $%V",
                  &((vln_http_variable_t *)
                    ((vln_http_core_main_conf_t *)
                     r->main_conf[vln_http_core_module.ctx_index])
                        ->variables.elts)[code->index].name);
}


// Like the plain assignment, but the popped value goes to the variable's own setter; after an
// overrun the setter is not called.
void
vln_http_script_var_set_handler_code(vln_http_script_engine_t *e)
{
    vln_http_variable_value_t           *v;
    vln_http_script_var_handler_code_t  *code;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script set var handler");

    code = (vln_http_script_var_handler_code_t *) e->ip;

    e->ip += sizeof(vln_http_script_var_handler_code_t);

    v = vln_http_script_pop_written(e);
    if (v == NULL) {
        return;
    }

    code->handler(e->request, v, code->data);
}


// Pushes exactly one value on either path: a variable that is missing or not found becomes the
// null value, so the stack depth stays what the next records expect.
void
vln_http_script_var_code(vln_http_script_engine_t *e)
{
    vln_http_variable_value_t   *value;
    vln_http_script_var_code_t  *code;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script var");

    code = (vln_http_script_var_code_t *) e->ip;

    e->ip += sizeof(vln_http_script_var_code_t);

    value = vln_http_get_flushed_variable(e->request, code->index);

    if (value && !value->not_found) {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                      "http script var: \"%v\"", value);

        vln_http_script_push(e, value);
        return;
    }

    vln_http_script_push(e, &vln_http_variable_null_value);
}


void
vln_http_script_nop_code(vln_http_script_engine_t *e)
{
    e->ip += sizeof(uintptr_t);
}
