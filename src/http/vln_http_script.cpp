/*
 * The script compiler and the engine's runs: a source string becomes a
 * length program and a value program of code records, and running both
 * gives the string.
 */
#include "vln_http.h"


/* A program ends at a record whose function is null. */
static uintptr_t  vln_http_script_exit_code = (uintptr_t) NULL;

// Compiles strings with variables and captures into two byte arrays of code records, and runs them
// to build the string for a request. The compiler cuts the source into literals, captures,
// variables and an argument mark, and adds a record for each piece to both arrays, so the two
// programs must stay in step. A run first adds up the lengths, then allocates, then lets the value
// program write. Both loops call the function at the start of the current record and stop at a
// null one.
u_char *vln_http_script_exit = (u_char *) &vln_http_script_exit_code;


// Gives an upper estimate for sizing the arrays, as captures count too: "$a/$1" gives 2.
vln_uint_t
vln_http_script_variables_count(vln_str_t *value)
{
    vln_uint_t  i, n;

    for (n = 0, i = 0; i < value->len; i++) {
        if (value->data[i] == '$') {
            n++;
        }
    }

    return n;
}


// Elements are single bytes, so size is the record's length in bytes. A pointer returned here goes
// stale when a later push moves the array.
void *
vln_http_script_start_code(vln_pool_t *pool, vln_array_t **codes,
    size_t size)
{
    if (*codes == NULL) {
        *codes = vln_array_create(pool, 256, 1);
        if (*codes == NULL) {
            return NULL;
        }
    }

    return vln_array_push_n(*codes, size);
}


void *
vln_http_script_add_code(vln_array_t *codes, size_t size, void *main)
{
    u_char   *elts, **p;
    void     *code;

    // The base is saved before the push, because a push that has to grow the array may move it.
    elts = (u_char *) codes->elts;

    code = vln_array_push_n(codes, size);
    if (code == NULL) {
        return NULL;
    }

    // main is the address of a pointer into the array. If the base moves from 0x1000 to 0x2000, a
    // position of 0x1040 becomes 0x2040.
    p = (u_char **) main;

    /* a caller without a position in the array passes one that is null */
    if (p && *p && elts != codes->elts) {
        *p += (u_char *) codes->elts - elts;
    }

    return code;
}


static vln_int_t
vln_http_script_init_arrays(vln_http_script_compile_t *sc)
{
    vln_uint_t  n;

    if (*sc->flushes == NULL) {
        // A source without variables still gets room for one element.
        n = sc->variables ? sc->variables : 1;
        *sc->flushes = vln_array_create(sc->cf->pool, n, sizeof(vln_uint_t));
        if (*sc->flushes == NULL) {
            return VLN_ERROR;
        }
    }

    if (*sc->lengths == NULL) {
        // Allows for a literal on both sides of each variable, plus the closing null. It is a
        // starting size, and the array grows when more is pushed.
        n = sc->variables * (2 * sizeof(vln_http_script_copy_code_t)
                             + sizeof(vln_http_script_var_code_t))
            + sizeof(uintptr_t);

        *sc->lengths = vln_array_create(sc->cf->pool, n, 1);
        if (*sc->lengths == NULL) {
            return VLN_ERROR;
        }
    }

    if (*sc->values == NULL) {
        // The value program also holds the literal text, hence the source length. The sum is
        // rounded up to whole pointers: with 8-byte pointers, 61 becomes 64.
        n = (sc->variables * (2 * sizeof(vln_http_script_copy_code_t)
                              + sizeof(vln_http_script_var_code_t))
             + sizeof(uintptr_t)
             + sc->source->len
             + sizeof(uintptr_t) - 1)
            & ~(sizeof(uintptr_t) - 1);

        *sc->values = vln_array_create(sc->cf->pool, n, 1);
        if (*sc->values == NULL) {
            return VLN_ERROR;
        }
    }

    // From here on the field counts the variables really compiled, no longer the estimate.
    sc->variables = 0;

    return VLN_OK;
}


/* A pair of records, one per program, each starting with its function. */
static vln_int_t
vln_http_script_add_pair(vln_http_script_compile_t *sc, size_t size,
    vln_http_script_len_code_pt lcode, vln_http_script_code_pt vcode,
    uintptr_t arg)
{
    uintptr_t  *code;

    // sc->main points into the value program, so it is passed for that array alone. A record of
    // one word has no argument, and writing code[1] would run past it.
    code = (uintptr_t *) vln_http_script_add_code(*sc->lengths, size, NULL);
    if (code == NULL) {
        return VLN_ERROR;
    }

    code[0] = (uintptr_t) lcode;
    if (size > sizeof(uintptr_t)) {
        code[1] = arg;
    }

    code = (uintptr_t *) vln_http_script_add_code(*sc->values, size,
                                                  &sc->main);
    if (code == NULL) {
        return VLN_ERROR;
    }

    code[0] = (uintptr_t) vcode;
    if (size > sizeof(uintptr_t)) {
        code[1] = arg;
    }

    return VLN_OK;
}


/* A literal: len bytes of text, with a NUL after them when nul is set. */
static vln_int_t
vln_http_script_add_copy_code(vln_http_script_compile_t *sc, u_char *text,
    size_t len, vln_uint_t nul)
{
    u_char                       *p;
    size_t                        size, n;
    uintptr_t                    *lcode;
    vln_http_script_copy_code_t  *code;

    n = len + (nul ? 1 : 0);

    lcode = (uintptr_t *) vln_http_script_add_code(*sc->lengths,
                              sizeof(vln_http_script_copy_code_t), NULL);
    if (lcode == NULL) {
        return VLN_ERROR;
    }

    // The length program needs just the count, NUL included; the text is stored in the value
    // program.
    lcode[0] = (uintptr_t) vln_http_script_copy_len_code;
    lcode[1] = n;

    // Rounding keeps the next record aligned for its function pointer. With a 16-byte record, 5
    // bytes of text and 8-byte pointers, 21 becomes 24. The code that runs this record must step
    // over the same rounded size.
    size = (sizeof(vln_http_script_copy_code_t) + n + sizeof(uintptr_t) - 1)
           & ~(sizeof(uintptr_t) - 1);

    code = (vln_http_script_copy_code_t *)
               vln_http_script_add_code(*sc->values, size, &sc->main);
    if (code == NULL) {
        return VLN_ERROR;
    }

    code->code = vln_http_script_copy_code;
    code->len = n;

    p = (u_char *) code + sizeof(vln_http_script_copy_code_t);

    if (len) {
        p = vln_cpymem(p, text, len);
    }

    if (nul) {
        *p = '\0';
    }

    return VLN_OK;
}


static vln_int_t
vln_http_script_add_var_code(vln_http_script_compile_t *sc, vln_str_t *name)
{
    vln_int_t    index;
    vln_uint_t  *p;

    index = vln_http_get_variable_index(sc->cf, name);
    if (index == VLN_ERROR) {
        return VLN_ERROR;
    }

    // The index is also noted for vln_http_script_flush_no_cacheable_variables, which can then
    // reset just the variables this string uses. A repeated variable is noted again, which does no
    // harm there.
    p = (vln_uint_t *) vln_array_push(*sc->flushes);
    if (p == NULL) {
        return VLN_ERROR;
    }

    *p = (vln_uint_t) index;

    return vln_http_script_add_pair(sc, sizeof(vln_http_script_var_code_t),
                                    vln_http_script_copy_var_len_code,
                                    vln_http_script_copy_var_code,
                                    (uintptr_t) index);
}


/* The end of a compile: the NUL still owed, the prefix, the exits. */
static vln_int_t
vln_http_script_done(vln_http_script_compile_t *sc)
{
    uintptr_t  *code;

    // Still set when the source is empty or does not end in a literal, as in "/a$b". The NUL then
    // gets a record of its own.
    if (sc->zero) {
        if (vln_http_script_add_copy_code(sc, NULL, 0, 1) != VLN_OK) {
            return VLN_ERROR;
        }

        sc->zero = 0;
    }

    // The full-name code works on the string built so far, so its record has to follow all pieces
    // and the NUL, and precede the exits.
    if (sc->conf_prefix || sc->root_prefix) {
        if (vln_http_script_add_pair(sc,
                sizeof(vln_http_script_full_name_code_t),
                vln_http_script_full_name_len_code,
                vln_http_script_full_name_code, sc->conf_prefix)
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    // A caller that wants to add records of its own leaves these flags unset and must then close
    // the programs itself.
    if (sc->complete_lengths) {
        code = (uintptr_t *) vln_http_script_add_code(*sc->lengths,
                                                      sizeof(uintptr_t),
                                                      NULL);
        if (code == NULL) {
            return VLN_ERROR;
        }

        *code = (uintptr_t) NULL;
    }

    if (sc->complete_values) {
        code = (uintptr_t *) vln_http_script_add_code(*sc->values,
                                                      sizeof(uintptr_t),
                                                      &sc->main);
        if (code == NULL) {
            return VLN_ERROR;
        }

        *code = (uintptr_t) NULL;
    }

    return VLN_OK;
}


/* Whether ch may stand in a variable name. */
static vln_uint_t
vln_http_script_name_char(u_char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')
           || (ch >= '0' && ch <= '9') || ch == '_';
}


/* The "$" piece at src[*i] (just after the "$"): a capture or a
 * variable.  VLN_OK, VLN_DECLINED for an invalid name, VLN_ERROR. */
static vln_int_t
vln_http_script_compile_dollar(vln_http_script_compile_t *sc, vln_uint_t *i)
{
    u_char      *src;
    vln_str_t    name;
    vln_uint_t   n, len, bracket;

    src = sc->source->data;
    len = sc->source->len;

    // The caller has checked that a byte follows the "$". Just one digit is taken, so "$12" is
    // capture 1 followed by the text "2".
    if (src[*i] >= '1' && src[*i] <= '9') {
        n = src[*i] - '0';

        // Bit n stands for capture n. In "$1$1" the first use sets bit 1 and the second finds it
        // set, which flags the duplicate.
        if (sc->captures_mask & ((vln_uint_t) 1 << n)) {
            sc->dup_capture = 1;
        }

        sc->captures_mask |= (vln_uint_t) 1 << n;

        if (sc->ncaptures < n) {
            sc->ncaptures = n;
        }

        (*i)++;

        // Captures are kept as pairs of start and end offsets, so capture 2 is found at 4 and 5.
        return vln_http_script_add_pair(sc,
                   sizeof(vln_http_script_copy_capture_code_t),
                   vln_http_script_copy_capture_len_code,
                   vln_http_script_copy_capture_code, 2 * n);
    }

    bracket = 0;

    if (src[*i] == '{') {
        bracket = 1;

        if (++(*i) == len) {
            return VLN_DECLINED;
        }
    }

    name.data = &src[*i];
    name.len = 0;

    for ( /* void */ ; *i < len; (*i)++, name.len++) {

        // bracket is cleared by the closing brace alone. In "${a-b}" the scan stops at "-" with
        // bracket still set, which is reported as a missing bracket, while "${}" ends with an
        // empty name and is declined.
        if (bracket && src[*i] == '}') {
            (*i)++;
            bracket = 0;
            break;
        }

        if (!vln_http_script_name_char(src[*i])) {
            break;
        }
    }

    if (bracket) {
        vln_conf_log_error(VLN_LOG_EMERG, sc->cf, 0,
                           "the closing bracket in \"%V\" "
                           "variable is missing", &name);
        return VLN_ERROR;
    }

    if (name.len == 0) {
        return VLN_DECLINED;
    }

    sc->variables++;

    return vln_http_script_add_var_code(sc, &name);
}


// Walks the source once and adds records piece by piece. Records already added stay in the arrays
// when a later piece fails, so after an error the programs must not be run.
vln_int_t
vln_http_script_compile(vln_http_script_compile_t *sc)
{
    u_char      *src;
    vln_int_t    rc;
    vln_uint_t   i, len, start;

    if (vln_http_script_init_arrays(sc) != VLN_OK) {
        return VLN_ERROR;
    }

    src = sc->source->data;
    len = sc->source->len;

    for (i = 0; i < len; /* void */) {

        if (src[i] == '$') {

            if (++i == len) {
                goto invalid_variable;
            }

            rc = vln_http_script_compile_dollar(sc, &i);

            if (rc == VLN_DECLINED) {
                goto invalid_variable;
            }

            if (rc != VLN_OK) {
                return VLN_ERROR;
            }

            continue;
        }

        // Just the first "?" becomes an argument mark, because compile_args is cleared here.
        // "/a?b?c" gives the literal "/a", the mark, and the literal "b?c".
        if (src[i] == '?' && sc->compile_args) {
            sc->args = 1;
            sc->compile_args = 0;

            if (vln_http_script_add_pair(sc, sizeof(uintptr_t),
                                         vln_http_script_mark_args_code,
                                         vln_http_script_start_args_code, 0)
                != VLN_OK)
            {
                return VLN_ERROR;
            }

            i++;
            continue;
        }

        start = i;

        while (i < len && src[i] != '$') {

            if (src[i] == '?') {
                sc->args = 1;

                // Leaves the "?" unread, so that the next round of the outer loop turns it into
                // the mark.
                if (sc->compile_args) {
                    break;
                }
            }

            i++;
        }

        sc->size += i - start;

        // The NUL rides along with a literal that ends the source. zero is then cleared, or
        // vln_http_script_done would add a second one.
        if (vln_http_script_add_copy_code(sc, &src[start], i - start,
                                          i == len && sc->zero)
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        if (i == len) {
            sc->zero = 0;
        }
    }

    return vln_http_script_done(sc);

invalid_variable:

    vln_conf_log_error(VLN_LOG_EMERG, sc->cf, 0, "invalid variable name");

    return VLN_ERROR;
}


size_t
vln_http_script_run_lengths(vln_http_script_engine_t *e)
{
    size_t                        len;
    vln_http_script_len_code_pt   lcode;

    // The called function must move e->ip past its own record, or the loop would not end.
    for (len = 0; *(uintptr_t *) e->ip; /* void */) {
        lcode = *(vln_http_script_len_code_pt *) e->ip;
        len += lcode(e);
    }

    return len;
}


vln_int_t
vln_http_script_run_values(vln_http_script_engine_t *e, vln_str_t *value)
{
    u_char                   *start;
    vln_http_script_code_pt   code;

    start = e->buf.data;

    while (*(uintptr_t *) e->ip) {
        code = *(vln_http_script_code_pt *) e->ip;
        code(e);
    }

    // Tested after the run, so a value cut short by the bound is reported and not handed out as
    // complete.
    if (e->overrun) {
        vln_log_error(VLN_LOG_ALERT, e->request->connection->log, 0,
                      "a script value is longer than the %uz bytes "
                      "counted for it", e->buf.len);
        return VLN_ERROR;
    }

    if (e->status) {
        return VLN_ERROR;
    }

    // An unchanged data pointer means the string was built in the caller's buffer, and its true
    // length is what was written. A changed one means a code put a new string into e->buf, whose
    // length counts instead.
    if (e->buf.data == start) {
        /* a variable may have shrunk between the passes */
        value->len = e->pos - start;
        value->data = start;

    } else {
        *value = e->buf;
    }

    return VLN_OK;
}


void
vln_http_script_flush_no_cacheable_variables(vln_http_request_t *r,
    vln_array_t *indices)
{
    vln_uint_t                  n, *index;
    vln_http_core_main_conf_t  *cmcf;

    if (indices) {
        index = (vln_uint_t *) indices->elts;

        for (n = 0; n < indices->nelts; n++) {
            // Clearing both flags makes the variable look unevaluated, so its next use computes it
            // again.
            if (r->variables[index[n]].no_cacheable) {
                r->variables[index[n]].valid = 0;
                r->variables[index[n]].not_found = 0;
            }
        }

        return;
    }

    // Without a list, all indexed variables are gone through.
    cmcf = (vln_http_core_main_conf_t *)
               r->main_conf[vln_http_core_module.ctx_index];

    for (n = 0; n < cmcf->variables.nelts; n++) {
        if (r->variables[n].no_cacheable) {
            r->variables[n].valid = 0;
            r->variables[n].not_found = 0;
        }
    }
}


u_char *
vln_http_script_run(vln_http_request_t *r, vln_str_t *value, void *lengths,
    size_t reserved, void *values)
{
    u_char                   *start, *end;
    size_t                    len;
    vln_http_script_engine_t  e;

    // The flush comes before both passes, not between them. A variable computed anew in the second
    // pass could be longer than the room counted for it.
    vln_http_script_flush_no_cacheable_variables(r, NULL);

    vln_memzero(&e, sizeof(vln_http_script_engine_t));

    e.ip = (u_char *) lengths;
    e.request = r;
    e.flushed = 1;

    len = vln_http_script_run_lengths(&e);

    value->len = len;
    value->data = (u_char *) vln_pnalloc(r->pool, len + reserved);
    if (value->data == NULL) {
        return NULL;
    }

    /* the length pass leaves is_args set after a "?"; the value pass
     * must start where the length pass started */
    e.is_args = 0;
    e.ip = (u_char *) values;
    e.pos = value->data;
    e.buf = *value;
    // The bound leaves out the reserved bytes, so a value that grew cannot spill into the caller's
    // room.
    e.end = value->data + len;

    start = value->data;

    if (vln_http_script_run_values(&e, value) != VLN_OK) {
        return NULL;
    }

    // Taken before reserved is added, so it points to the first byte the caller may fill.
    end = value->data + value->len;

    if (reserved && value->data != start) {
        /* a full-name code made a new string: give it the room too */
        start = (u_char *) vln_pnalloc(r->pool, value->len + reserved);
        if (start == NULL) {
            return NULL;
        }

        end = vln_cpymem(start, value->data, value->len);
        value->data = start;
    }

    // The length already includes the reserved bytes, which are still unwritten. With 20 bytes of
    // text and 5 reserved, it is 25 and the returned pointer is data + 20.
    value->len += reserved;

    return end;
}
