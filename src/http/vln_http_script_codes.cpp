/*
 * The code records that produce a value: literals, variables, captures,
 * the start of the arguments and the full-name step.  Every write is
 * bounded by the end the length program counted, since a variable
 * evaluated between the two passes may have changed what it yields.
 */
#include "vln_http.h"
#include "velno.h"


/* Room for len more bytes at e->pos; marks the run overrun when not. */
static vln_uint_t
vln_http_script_room(vln_http_script_engine_t *e, size_t len)
{
    // The free space is compared with len, not a moved pointer with the end, so a huge len cannot
    // wrap the address. With 5 bytes left, a len of 5 passes and 6 does not.
    if ((size_t) (e->end - e->pos) < len) {
        e->overrun = 1;
        // The exit ends the program, so a caller that gets 0 must return without moving e->ip
        // again.
        e->ip = vln_http_script_exit;
        return 0;
    }

    return 1;
}


// The length record carries only the count. The text itself follows the record in the value
// program, so here ip moves by the bare record.
size_t
vln_http_script_copy_len_code(vln_http_script_engine_t *e)
{
    vln_http_script_copy_code_t  *code;

    code = (vln_http_script_copy_code_t *) e->ip;

    e->ip += sizeof(vln_http_script_copy_code_t);

    return code->len;
}


void
vln_http_script_copy_code(vln_http_script_engine_t *e)
{
    u_char                       *p;
    vln_http_script_copy_code_t  *code;

    code = (vln_http_script_copy_code_t *) e->ip;

    p = e->pos;

    // A skipped literal writes nothing, but its record and text must still be stepped over below.
    if (!e->skip) {
        if (!vln_http_script_room(e, code->len)) {
            return;
        }

        e->pos = vln_cpymem(p, e->ip + sizeof(vln_http_script_copy_code_t),
                            code->len);
    }

    // The text sits right after the record and is padded to pointer size so that the next record
    // is aligned. With 8-byte pointers, a 16-byte record and 5 bytes of text give (16 + 5 + 7) &
    // ~7 = 24.
    e->ip += (sizeof(vln_http_script_copy_code_t) + code->len
              + sizeof(uintptr_t) - 1) & ~(sizeof(uintptr_t) - 1);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script copy: \"%*s\"", (size_t) (e->pos - p), p);
}


/* The value of the variable of the record at e->ip, or null when it is
 * not found or failed. */
static vln_http_variable_value_t *
vln_http_script_var_value(vln_http_script_engine_t *e)
{
    vln_http_script_var_code_t  *code;
    vln_http_variable_value_t   *value;

    code = (vln_http_script_var_code_t *) e->ip;

    // The move comes before the lookup, so both callers can return at any point afterwards and
    // leave ip on the next record.
    e->ip += sizeof(vln_http_script_var_code_t);

    if (e->flushed) {
        value = vln_http_get_indexed_variable(e->request, code->index);

    } else {
        value = vln_http_get_flushed_variable(e->request, code->index);
    }

    // Both passes see null here, so a missing variable counts as 0 bytes and writes none.
    if (value == NULL || value->not_found) {
        return NULL;
    }

    return value;
}


size_t
vln_http_script_copy_var_len_code(vln_http_script_engine_t *e)
{
    vln_http_variable_value_t  *value;

    value = vln_http_script_var_value(e);

    return value ? value->len : 0;
}


void
vln_http_script_copy_var_code(vln_http_script_engine_t *e)
{
    u_char                     *p;
    vln_http_variable_value_t  *value;

    value = vln_http_script_var_value(e);

    if (value == NULL || e->skip) {
        return;
    }

    // The variable was looked up anew for this pass, so its length is checked again and not taken
    // from the count.
    if (!vln_http_script_room(e, value->len)) {
        return;
    }

    p = e->pos;
    e->pos = vln_cpymem(p, value->data, value->len);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script var: \"%*s\"", (size_t) (e->pos - p), p);
}


/* Whether a capture is escaped: in arguments, when the URI had escapes
 * or "+". */
static vln_uint_t
vln_http_script_capture_escaped(vln_http_script_engine_t *e)
{
    // Both capture codes ask here, so the length pass and the value pass agree only if is_args and
    // quote are set alike on their engines. Without escapes or "+" in the URI, captures are copied
    // raw.
    return (e->is_args || e->quote)
           && (e->request->quoted_uri || e->request->plus_in_uri);
}


size_t
vln_http_script_copy_capture_len_code(vln_http_script_engine_t *e)
{
    int                                  *cap;
    u_char                               *p;
    vln_uint_t                            n;
    vln_http_request_t                   *r;
    vln_http_script_copy_capture_code_t  *code;

    r = e->request;

    code = (vln_http_script_copy_capture_code_t *) e->ip;

    e->ip += sizeof(vln_http_script_copy_capture_code_t);

    // n indexes the offsets directly: cap[n] is the start of a group and cap[n + 1] its end. With
    // offsets {0, 10, 3, 7}, n = 2 gives 7 - 3 = 4 bytes.
    n = code->n;

    // A failed match sets ncaptures to 0, so every capture is then empty, and old offsets are not
    // read.
    if (n >= (vln_uint_t) r->ncaptures) {
        return 0;
    }

    cap = r->captures;

    if (vln_http_script_capture_escaped(e)) {
        p = r->captures_data;

        // With a null destination vln_escape_uri only counts the bytes to escape. Each grows from
        // one byte to three, so 10 bytes with 3 to escape need 10 + 2 * 3 = 16.
        return cap[n + 1] - cap[n]
               + 2 * vln_escape_uri(NULL, &p[cap[n]], cap[n + 1] - cap[n],
                                    VLN_ESCAPE_ARGS);
    }

    return cap[n + 1] - cap[n];
}


void
vln_http_script_copy_capture_code(vln_http_script_engine_t *e)
{
    int                                  *cap;
    u_char                               *p, *pos;
    size_t                                len, esc;
    vln_uint_t                            n;
    vln_http_request_t                   *r;
    vln_http_script_copy_capture_code_t  *code;

    r = e->request;

    code = (vln_http_script_copy_capture_code_t *) e->ip;

    e->ip += sizeof(vln_http_script_copy_capture_code_t);

    n = code->n;

    pos = e->pos;

    // For a group the match did not set, or while skipping, pos stays put and the debug line below
    // prints an empty string.
    if (n < (vln_uint_t) r->ncaptures && !e->skip) {

        cap = r->captures;
        p = r->captures_data + cap[n];
        len = cap[n + 1] - cap[n];

        if (vln_http_script_capture_escaped(e)) {
            // vln_escape_uri is given no end of the output, so the full escaped size must be known
            // to fit before it writes.
            esc = 2 * vln_escape_uri(NULL, p, len, VLN_ESCAPE_ARGS);

            if (!vln_http_script_room(e, len + esc)) {
                return;
            }

            e->pos = (u_char *) vln_escape_uri(pos, p, len, VLN_ESCAPE_ARGS);

        } else {
            if (!vln_http_script_room(e, len)) {
                return;
            }

            e->pos = vln_cpymem(pos, p, len);
        }
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script capture: \"%*s\"", (size_t) (e->pos - pos),
                  pos);
}


// Sets is_args in the length pass as start_args_code does in the value pass, so that captures
// after this point are counted escaped. The record is a lone code pointer, hence the step of one
// uintptr_t.
size_t
vln_http_script_mark_args_code(vln_http_script_engine_t *e)
{
    e->is_args = 1;
    e->ip += sizeof(uintptr_t);

    return 1;
}


void
vln_http_script_start_args_code(vln_http_script_engine_t *e)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script args");

    e->is_args = 1;
    // Nothing is written here, only the position is kept. The regex end code later splits the
    // buffer at it: the URI lies before, the arguments from it on.
    e->args = e->pos;
    e->ip += sizeof(uintptr_t);
}


size_t
vln_http_script_full_name_len_code(vln_http_script_engine_t *e)
{
    vln_http_script_full_name_code_t  *code;

    code = (vln_http_script_full_name_code_t *) e->ip;

    e->ip += sizeof(vln_http_script_full_name_code_t);

    // The whole prefix is counted, whatever the name before it turns out to be.
    return code->conf_prefix ? vln_cycle->conf_prefix.len
                             : vln_cycle->prefix.len;
}


void
vln_http_script_full_name_code(vln_http_script_engine_t *e)
{
    vln_str_t                          value, *prefix;
    vln_http_script_full_name_code_t  *code;

    code = (vln_http_script_full_name_code_t *) e->ip;

    // The name is all that has been written so far, so this record has to follow the codes that
    // write its parts.
    value.data = e->buf.data;
    value.len = e->pos - e->buf.data;

    prefix = code->conf_prefix ? (vln_str_t *) &vln_cycle->conf_prefix
                               : (vln_str_t *) &vln_cycle->prefix;

    if (vln_get_full_name(e->request->pool, prefix, &value) != VLN_OK) {
        e->ip = vln_http_script_exit;
        e->status = 500;
        return;
    }

    // e->pos and e->end are not moved along with buf. They still belong to the buffer the name was
    // written to, so no writing code may follow this one.
    e->buf = value;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script fullname: \"%V\"", &value);

    e->ip += sizeof(vln_http_script_full_name_code_t);
}
