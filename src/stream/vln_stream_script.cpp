/*
 * The stream script compiler, its codes and runs, and the complex
 * values built on them.  The value pass is bounded by what the length
 * pass counted: a variable that is not cacheable (session_time, msec) is
 * computed again in between and may have grown, and such a run stops
 * with an alert instead of writing past its buffer.
 */
#include "vln_stream.h"
#include "velno.h"


/* A program ends at a record whose function is null. */
static uintptr_t  vln_stream_script_exit_code = (uintptr_t) NULL;

// A code that must stop a run points e->ip here. The run loop then reads a null function and ends
// as if the program had finished, so a code need not return a status.
static u_char  *vln_stream_script_exit =
    (u_char *) &vln_stream_script_exit_code;


vln_uint_t
vln_stream_script_variables_count(vln_str_t *value)
{
    return vln_http_script_variables_count(value);
}


void *
vln_stream_script_add_code(vln_array_t *codes, size_t size, void *main)
{
    return vln_http_script_add_code(codes, size, main);
}


/* ---------------------------------------------------------------- codes */

/* Room for len more bytes at e->pos; marks the run overrun when not. */
static vln_uint_t
vln_stream_script_room(vln_stream_script_engine_t *e, size_t len)
{
    // The comparison uses the space left and not e->pos + len, so a huge len cannot wrap around. A
    // caller must return at once on 0 and leave e->ip alone, because moving it would step past the
    // exit record just installed.
    if ((size_t) (e->end - e->pos) < len) {
        e->overrun = 1;
        e->ip = vln_stream_script_exit;
        return 0;
    }

    return 1;
}


static size_t
vln_stream_script_copy_len_code(vln_stream_script_engine_t *e)
{
    vln_stream_script_copy_code_t  *code;

    code = (vln_stream_script_copy_code_t *) e->ip;

    // In the length program a literal's record carries only the count. Its bytes are stored in the
    // value program, so the step here is the bare structure size.
    e->ip += sizeof(vln_stream_script_copy_code_t);

    return code->len;
}


static void
vln_stream_script_copy_code(vln_stream_script_engine_t *e)
{
    vln_stream_script_copy_code_t  *code;

    code = (vln_stream_script_copy_code_t *) e->ip;

    // A set skip flag suppresses the output, but the record is still stepped over below so that
    // the next code starts at the right place.
    if (!e->skip) {
        if (!vln_stream_script_room(e, code->len)) {
            return;
        }

        e->pos = vln_cpymem(e->pos,
                            e->ip + sizeof(vln_stream_script_copy_code_t),
                            code->len);
    }

    // The step must equal the size reserved by vln_stream_script_add_copy_code, or the next
    // function pointer is read from the wrong address. With 8-byte words and a 16-byte header, 5
    // bytes of text take 16 + 5 = 21, rounded up to 24.
    e->ip += (sizeof(vln_stream_script_copy_code_t) + code->len
              + sizeof(uintptr_t) - 1) & ~(sizeof(uintptr_t) - 1);
}


/* The value of the variable of the record at e->ip, or null when it is
 * not found or failed. */
static vln_stream_variable_value_t *
vln_stream_script_var_value(vln_stream_script_engine_t *e)
{
    vln_stream_script_var_code_t  *code;
    vln_stream_variable_value_t   *value;

    code = (vln_stream_script_var_code_t *) e->ip;

    e->ip += sizeof(vln_stream_script_var_code_t);

    // After a flush the indexed value can be used as it stands; otherwise the flushing getter is
    // needed so that a stale value is not returned.
    if (e->flushed) {
        value = vln_stream_get_indexed_variable(e->session, code->index);

    } else {
        value = vln_stream_get_flushed_variable(e->session, code->index);
    }

    if (value == NULL || value->not_found) {
        return NULL;
    }

    return value;
}


static size_t
vln_stream_script_copy_var_len_code(vln_stream_script_engine_t *e)
{
    vln_stream_variable_value_t  *value;

    value = vln_stream_script_var_value(e);

    // A missing variable counts as zero bytes, and the value code likewise writes nothing for it,
    // so both passes agree.
    return value ? value->len : 0;
}


static void
vln_stream_script_copy_var_code(vln_stream_script_engine_t *e)
{
    vln_stream_variable_value_t  *value;

    value = vln_stream_script_var_value(e);

    /* an empty value may come without data: nothing to copy */
    if (value == NULL || value->len == 0 || e->skip) {
        return;
    }

    // The record was already stepped over by the lookup, so on failure the exit address set by the
    // room check stays in e->ip.
    if (!vln_stream_script_room(e, value->len)) {
        return;
    }

    e->pos = vln_cpymem(e->pos, value->data, value->len);
}


/* The bytes of capture n of the session's last match, or none. */
static size_t
vln_stream_script_capture(vln_stream_script_engine_t *e, u_char **p)
{
    int                                    *cap;
    vln_uint_t                              n;
    vln_stream_session_t                   *s;
    vln_stream_script_copy_capture_code_t  *code;

    s = e->session;

    code = (vln_stream_script_copy_capture_code_t *) e->ip;

    e->ip += sizeof(vln_stream_script_copy_capture_code_t);

    n = code->n;

    // n is the doubled group number, compared with the count of valid offsets. For "$2" n is 4: a
    // match that returned 3 left 6 offsets, so cap[4] and cap[5] are used; one that returned 2
    // left 4, and the capture is empty. In that case *p stays unset, so callers must look at the
    // length first.
    if (n >= s->ncaptures) {
        return 0;
    }

    cap = s->captures;
    *p = s->captures_data + cap[n];

    return (size_t) (cap[n + 1] - cap[n]);
}


static size_t
vln_stream_script_copy_capture_len_code(vln_stream_script_engine_t *e)
{
    u_char  *p;

    return vln_stream_script_capture(e, &p);
}


static void
vln_stream_script_copy_capture_code(vln_stream_script_engine_t *e)
{
    u_char  *p;
    size_t   len;

    len = vln_stream_script_capture(e, &p);

    if (len == 0 || e->skip) {
        return;
    }

    if (!vln_stream_script_room(e, len)) {
        return;
    }

    e->pos = vln_cpymem(e->pos, p, len);
}


static size_t
vln_stream_script_full_name_len_code(vln_stream_script_engine_t *e)
{
    vln_stream_script_full_name_code_t  *code;

    code = (vln_stream_script_full_name_code_t *) e->ip;

    e->ip += sizeof(vln_stream_script_full_name_code_t);

    // Counts only the prefix, since the codes before it have counted the name itself. The sum can
    // exceed what the value pass writes into its buffer, and vln_stream_script_run_values sets the
    // final length.
    return code->conf_prefix ? vln_cycle->conf_prefix.len
                             : vln_cycle->prefix.len;
}


static void
vln_stream_script_full_name_code(vln_stream_script_engine_t *e)
{
    vln_str_t                            value, *prefix;
    vln_stream_script_full_name_code_t  *code;

    code = (vln_stream_script_full_name_code_t *) e->ip;

    // Works on everything written so far, which is why vln_stream_script_done places this record
    // after the text it applies to.
    value.data = e->buf.data;
    value.len = e->pos - e->buf.data;

    prefix = code->conf_prefix ? (vln_str_t *) &vln_cycle->conf_prefix
                               : (vln_str_t *) &vln_cycle->prefix;

    if (vln_get_full_name(e->session->connection->pool, prefix, &value)
        != VLN_OK)
    {
        // The failed flag is what separates this stop from a normal end, as both leave e->ip at a
        // null function.
        e->ip = vln_stream_script_exit;
        e->failed = 1;
        return;
    }

    // If the name was completed with the prefix, the buffer now differs from the one the run
    // started with, and the run loop detects the new result by that change of address.
    e->buf = value;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, e->session->connection->log, 0,
                  "stream script fullname: \"%V\"", &value);

    e->ip += sizeof(vln_stream_script_full_name_code_t);
}


/* ------------------------------------------------------------- compiler */

static vln_int_t
vln_stream_script_init_arrays(vln_stream_script_compile_t *sc)
{
    vln_uint_t  n;

    // An array the caller already supplies is kept, here and below, so a compile can append to an
    // existing program.
    if (sc->flushes && *sc->flushes == NULL) {
        n = sc->variables ? sc->variables : 1;
        *sc->flushes = vln_array_create(sc->cf->pool, n, sizeof(vln_uint_t));
        if (*sc->flushes == NULL) {
            return VLN_ERROR;
        }
    }

    if (*sc->lengths == NULL) {
        // Sized in bytes for a literal on either side of each variable, plus the exit record. This
        // is only a starting size.
        n = sc->variables * (2 * sizeof(vln_stream_script_copy_code_t)
                             + sizeof(vln_stream_script_var_code_t))
            + sizeof(uintptr_t);

        *sc->lengths = vln_array_create(sc->cf->pool, n, 1);
        if (*sc->lengths == NULL) {
            return VLN_ERROR;
        }
    }

    if (*sc->values == NULL) {
        // The value program also holds the literal bytes, so the source length is added. With
        // 8-byte words, 16-byte records, 2 variables and a 21-byte source this is 2 * 48 + 8 + 21
        // = 125, rounded up to 128.
        n = (sc->variables * (2 * sizeof(vln_stream_script_copy_code_t)
                              + sizeof(vln_stream_script_var_code_t))
             + sizeof(uintptr_t)
             + sc->source->len
             + sizeof(uintptr_t) - 1)
            & ~(sizeof(uintptr_t) - 1);

        *sc->values = vln_array_create(sc->cf->pool, n, 1);
        if (*sc->values == NULL) {
            return VLN_ERROR;
        }
    }

    // Up to here the field was the caller's estimate for sizing. From now on it counts the
    // variables actually found.
    sc->variables = 0;

    return VLN_OK;
}


/* A pair of records, one per program, each starting with its function. */
static vln_int_t
vln_stream_script_add_pair(vln_stream_script_compile_t *sc, size_t size,
    vln_stream_script_len_code_pt lcode, vln_stream_script_code_pt vcode,
    uintptr_t arg)
{
    uintptr_t  *code;

    code = (uintptr_t *) vln_stream_script_add_code(*sc->lengths, size, NULL);
    if (code == NULL) {
        return VLN_ERROR;
    }

    // The record is written as two words, the function and its argument, so this helper suits only
    // structures laid out that way and at least that large.
    code[0] = (uintptr_t) lcode;
    code[1] = arg;

    code = (uintptr_t *) vln_stream_script_add_code(*sc->values, size,
                                                    &sc->main);
    if (code == NULL) {
        return VLN_ERROR;
    }

    code[0] = (uintptr_t) vcode;
    code[1] = arg;

    return VLN_OK;
}


/* A literal: len bytes of text, with a NUL after them when nul is set. */
static vln_int_t
vln_stream_script_add_copy_code(vln_stream_script_compile_t *sc,
    u_char *text, size_t len, vln_uint_t nul)
{
    u_char                         *p;
    size_t                          size, n;
    uintptr_t                      *lcode;
    vln_stream_script_copy_code_t  *code;

    // The NUL is counted as part of the literal, so both passes include it and it ends up in the
    // resulting length.
    n = len + (nul ? 1 : 0);

    lcode = (uintptr_t *) vln_stream_script_add_code(*sc->lengths,
                              sizeof(vln_stream_script_copy_code_t), NULL);
    if (lcode == NULL) {
        return VLN_ERROR;
    }

    lcode[0] = (uintptr_t) vln_stream_script_copy_len_code;
    lcode[1] = n;

    // Rounded up so that the function pointer of the following record is aligned. The literal is
    // stored directly behind the header.
    size = (sizeof(vln_stream_script_copy_code_t) + n + sizeof(uintptr_t) - 1)
           & ~(sizeof(uintptr_t) - 1);

    code = (vln_stream_script_copy_code_t *)
               vln_stream_script_add_code(*sc->values, size, &sc->main);
    if (code == NULL) {
        return VLN_ERROR;
    }

    code->code = vln_stream_script_copy_code;
    code->len = n;

    p = (u_char *) code + sizeof(vln_stream_script_copy_code_t);

    if (len) {
        p = vln_cpymem(p, text, len);
    }

    if (nul) {
        *p = '\0';
    }

    return VLN_OK;
}


static vln_int_t
vln_stream_script_add_var_code(vln_stream_script_compile_t *sc,
    vln_str_t *name)
{
    vln_int_t    index;
    vln_uint_t  *p;

    index = vln_stream_get_variable_index(sc->cf, name);
    if (index == VLN_ERROR) {
        return VLN_ERROR;
    }

    // Remembers the index so that this variable can be flushed before a run. A variable used twice
    // is listed twice, which is harmless because flushing only clears flags.
    if (sc->flushes) {
        p = (vln_uint_t *) vln_array_push(*sc->flushes);
        if (p == NULL) {
            return VLN_ERROR;
        }

        *p = (vln_uint_t) index;
    }

    return vln_stream_script_add_pair(sc,
                                      sizeof(vln_stream_script_var_code_t),
                                      vln_stream_script_copy_var_len_code,
                                      vln_stream_script_copy_var_code,
                                      (uintptr_t) index);
}


/* The end of a compile: the NUL still owed, the prefix, the exits. */
static vln_int_t
vln_stream_script_done(vln_stream_script_compile_t *sc)
{
    uintptr_t  *code;

    // The flag is still set when the source was empty or ended in a variable or capture, as in
    // "$a", because only a trailing literal can carry the NUL itself. It has to come before the
    // full-name record, which works on the text written so far.
    if (sc->zero) {
        if (vln_stream_script_add_copy_code(sc, NULL, 0, 1) != VLN_OK) {
            return VLN_ERROR;
        }

        sc->zero = 0;
    }

    if (sc->conf_prefix || sc->root_prefix) {
        if (vln_stream_script_add_pair(sc,
                sizeof(vln_stream_script_full_name_code_t),
                vln_stream_script_full_name_len_code,
                vln_stream_script_full_name_code, sc->conf_prefix)
            != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    // The exit records are optional, so a caller that leaves these flags clear can add more codes
    // and must then end the programs itself before running them.
    if (sc->complete_lengths) {
        code = (uintptr_t *) vln_stream_script_add_code(*sc->lengths,
                                                        sizeof(uintptr_t),
                                                        NULL);
        if (code == NULL) {
            return VLN_ERROR;
        }

        *code = (uintptr_t) NULL;
    }

    if (sc->complete_values) {
        code = (uintptr_t *) vln_stream_script_add_code(*sc->values,
                                                        sizeof(uintptr_t),
                                                        &sc->main);
        if (code == NULL) {
            return VLN_ERROR;
        }

        *code = (uintptr_t) NULL;
    }

    return VLN_OK;
}


static vln_uint_t
vln_stream_script_name_char(u_char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')
           || (ch >= '0' && ch <= '9') || ch == '_';
}


/* The "$" piece at src[*i] (just after the "$"): a capture or a
 * variable.  VLN_OK, VLN_DECLINED for an invalid name, VLN_ERROR. */
static vln_int_t
vln_stream_script_compile_dollar(vln_stream_script_compile_t *sc,
    vln_uint_t *i)
{
    u_char      *src;
    vln_str_t    name;
    vln_uint_t   n, len, bracket;

    src = sc->source->data;
    len = sc->source->len;

    // Only a single digit from 1 to 9 names a capture: "$12" is capture 1 followed by the literal
    // "2". "$0" and "${1}" fall through and are looked up as variables named "0" and "1".
    if (src[*i] >= '1' && src[*i] <= '9') {
        n = src[*i] - '0';

        // Keeps the highest group referred to, so "$3$1" leaves at least 3. The doubled number
        // passed below is the slot of the group's start offset.
        if (sc->ncaptures < n) {
            sc->ncaptures = n;
        }

        (*i)++;

        return vln_stream_script_add_pair(sc,
                   sizeof(vln_stream_script_copy_capture_code_t),
                   vln_stream_script_copy_capture_len_code,
                   vln_stream_script_copy_capture_code, 2 * n);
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

        // The closing brace is consumed but not counted in the name. Clearing bracket records that
        // it was found.
        if (bracket && src[*i] == '}') {
            (*i)++;
            bracket = 0;
            break;
        }

        if (!vln_stream_script_name_char(src[*i])) {
            break;
        }
    }

    // Reached both for "${ab" at the end of the source and for "${a-b}", where the dash ends the
    // name early. The message is logged here, so the result is VLN_ERROR and the caller does not
    // add its general one.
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

    return vln_stream_script_add_var_code(sc, &name);
}


// Translates the source into two parallel programs: one adds up the result's length, the other
// writes it. Each piece adds a record to both in the same order, so "a$b-c" becomes the literal
// "a", the variable b and the literal "-c" in each. On an error the arrays may already hold some
// records and must not be run.
vln_int_t
vln_stream_script_compile(vln_stream_script_compile_t *sc)
{
    u_char      *src;
    vln_int_t    rc;
    vln_uint_t   i, len, start;

    if (vln_stream_script_init_arrays(sc) != VLN_OK) {
        return VLN_ERROR;
    }

    src = sc->source->data;
    len = sc->source->len;

    for (i = 0; i < len; /* void */) {

        if (src[i] == '$') {

            // A "$" as the last character has no name after it. The check also guarantees that
            // vln_stream_script_compile_dollar has a character to read.
            if (++i == len) {
                goto invalid_variable;
            }

            rc = vln_stream_script_compile_dollar(sc, &i);

            if (rc == VLN_DECLINED) {
                goto invalid_variable;
            }

            if (rc != VLN_OK) {
                return VLN_ERROR;
            }

            continue;
        }

        start = i;

        while (i < len && src[i] != '$') {
            i++;
        }

        // Counts literal bytes only; variables, captures and the added NUL are not included.
        sc->size += i - start;

        // The NUL goes into this literal only if it ends the source, and the flag is then cleared
        // so that vln_stream_script_done does not add a second one.
        if (vln_stream_script_add_copy_code(sc, &src[start], i - start,
                                            i == len && sc->zero)
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        if (i == len) {
            sc->zero = 0;
        }
    }

    return vln_stream_script_done(sc);

invalid_variable:

    vln_conf_log_error(VLN_LOG_EMERG, sc->cf, 0, "invalid variable name");

    return VLN_ERROR;
}


/* ----------------------------------------------------------------- runs */

static size_t
vln_stream_script_run_lengths(vln_stream_script_engine_t *e)
{
    size_t                          len;
    vln_stream_script_len_code_pt   lcode;

    // The loop does not advance by itself: a length code must step over its own record, or the
    // loop would never end.
    for (len = 0; *(uintptr_t *) e->ip; /* void */) {
        lcode = *(vln_stream_script_len_code_pt *) e->ip;
        len += lcode(e);
    }

    return len;
}


/* Runs the value program at e->ip into e->buf; value becomes what was
 * written (or the name a full-name code made).  VLN_ERROR when a value
 * outgrew its count (logged) or a code failed. */
static vln_int_t
vln_stream_script_run_values(vln_stream_script_engine_t *e,
    vln_str_t *value)
{
    u_char                     *start;
    vln_stream_script_code_pt   code;

    start = e->buf.data;

    while (*(uintptr_t *) e->ip) {
        code = *(vln_stream_script_code_pt *) e->ip;
        code(e);
    }

    // Checked after the loop because an overrun ends the program through the exit record, which
    // looks like a normal finish. The partial text is not handed out.
    if (e->overrun) {
        vln_log_error(VLN_LOG_ALERT, e->session->connection->log, 0,
                      "a script value is longer than the %uz bytes "
                      "counted for it", e->buf.len);
        return VLN_ERROR;
    }

    if (e->failed) {
        return VLN_ERROR;
    }

    if (e->buf.data == start) {
        /* a value may have shrunk between the passes */
        value->len = e->pos - start;
        value->data = start;

    } else {
        *value = e->buf;
    }

    return VLN_OK;
}


/* The two passes of lengths and values for s, with extra bytes of room
 * after the result; *buffer is the buffer the value pass wrote into.
 * VLN_OK or VLN_ERROR. */
static vln_int_t
vln_stream_script_evaluate(vln_stream_session_t *s, vln_str_t *value,
    void *lengths, size_t extra, void *values, u_char **buffer)
{
    size_t                      len;
    vln_stream_script_engine_t  e;

    // Zeroing clears the skip, overrun and failed flags. Run state lives in this local engine and
    // the codes only read their records, so one compiled program can serve many sessions.
    vln_memzero(&e, sizeof(vln_stream_script_engine_t));

    e.ip = (u_char *) lengths;
    e.session = s;
    // Callers must have flushed the variables beforehand, because this makes the variable codes
    // take the indexed value without flushing it.
    e.flushed = 1;

    len = vln_stream_script_run_lengths(&e);

    value->len = len;
    // A result of zero bytes still asks for one, so null means only that the allocation failed.
    // The memory belongs to the connection's pool and is not freed separately.
    value->data = (u_char *) vln_pnalloc(s->connection->pool,
                                         len + extra ? len + extra : 1);
    if (value->data == NULL) {
        return VLN_ERROR;
    }

    *buffer = value->data;

    e.ip = (u_char *) values;
    e.pos = value->data;
    e.buf = *value;
    // The limit leaves out the extra bytes, so the codes cannot use up the room promised to the
    // caller behind the result.
    e.end = value->data + len;

    return vln_stream_script_run_values(&e, value);
}


void
vln_stream_script_flush_no_cacheable_variables(vln_stream_session_t *s,
    vln_array_t *indices)
{
    vln_uint_t                    n, *index, count;
    vln_stream_core_main_conf_t  *cmcf;

    // Without a list, all of the session's variables are visited and n itself is the index.
    if (indices) {
        index = (vln_uint_t *) indices->elts;
        count = indices->nelts;

    } else {
        cmcf = (vln_stream_core_main_conf_t *)
                   vln_stream_get_module_main_conf(s, vln_stream_core_module);
        index = NULL;
        count = cmcf->variables.nelts;
    }

    for (n = 0; n < count; n++) {
        vln_stream_variable_value_t  *v;

        v = &s->variables[index ? index[n] : n];

        // Both flags are cleared, so that neither an old value nor an old "not found" is taken as
        // the answer at the next lookup. Cacheable values are left as they are.
        if (v->no_cacheable) {
            v->valid = 0;
            v->not_found = 0;
        }
    }
}


// Returns the position just behind the text, where the caller may write up to extra bytes, or null
// on failure. value->len does not include that room: 10 bytes of text with an extra of 1 returns
// value->data + 10.
u_char *
vln_stream_script_run(vln_stream_session_t *s, vln_str_t *value,
    void *lengths, size_t extra, void *values)
{
    u_char  *start;

    // These programs come without a list of their variables, so everything not cacheable is
    // flushed.
    vln_stream_script_flush_no_cacheable_variables(s, NULL);

    if (vln_stream_script_evaluate(s, value, lengths, extra, values, &start)
        != VLN_OK)
    {
        return NULL;
    }

    if (extra && value->data != start) {
        /* a full-name code made a new string: give it the room too */
        start = (u_char *) vln_pnalloc(s->connection->pool,
                                       value->len + extra);
        if (start == NULL) {
            return NULL;
        }

        vln_memcpy(start, value->data, value->len);
        value->data = start;
    }

    return value->data + value->len;
}


void
vln_stream_script_flush_complex_value(vln_stream_session_t *s,
    vln_stream_complex_value_t *cv)
{
    vln_uint_t  *index;

    index = cv->flushes;

    if (index == NULL) {
        return;
    }

    // The list is a plain array of indices ended by -1, not a vln_array_t, so the end marker must
    // be present.
    while (*index != (vln_uint_t) -1) {

        if (s->variables[*index].no_cacheable) {
            s->variables[*index].valid = 0;
            s->variables[*index].not_found = 0;
        }

        index++;
    }
}


vln_int_t
vln_stream_complex_value(vln_stream_session_t *s,
    vln_stream_complex_value_t *cv, vln_str_t *value)
{
    u_char  *buffer;

    // A value without a length program is plain text. It is returned without copying or
    // allocating, so the caller shares the configuration's bytes and must not change them.
    if (cv->lengths == NULL) {
        *value = cv->value;
        return VLN_OK;
    }

    // Has to come before the evaluation, which treats the variables as already flushed.
    vln_stream_script_flush_complex_value(s, cv);

    return vln_stream_script_evaluate(s, value, cv->lengths, 0, cv->values,
                                      &buffer);
}


// Evaluates the value and reads the text as a size. The default is returned when there is no
// value, when evaluation fails and when the text is not a size, so callers never see an error.
size_t
vln_stream_complex_value_size(vln_stream_session_t *s,
    vln_stream_complex_value_t *cv, size_t default_size)
{
    ssize_t    size;
    vln_str_t  value;

    if (cv == NULL) {
        return default_size;
    }

    if (cv->lengths == NULL) {
        // A plain value's size is taken from the configuration, with no parsing per session.
        return cv->u.size;
    }

    if (vln_stream_complex_value(s, cv, &value) != VLN_OK) {
        return default_size;
    }

    size = vln_parse_size(&value);

    // Must be tested while still signed: after the cast to size_t the error code would pass for an
    // enormous size.
    if (size == VLN_ERROR) {
        vln_log_error(VLN_LOG_ERR, s->connection->log, 0,
                      "invalid size \"%V\"", &value);
        return default_size;
    }

    return (size_t) size;
}
