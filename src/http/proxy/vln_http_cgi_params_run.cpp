/*
 * The per-request walk over a compiled parameter table.
 */
#include "vln_http_cgi_params_run.h"


// Drives a table's two programs side by side, one engine measuring and the other writing. A module
// picks the table once per request, which also flushes its variables, then makes a pass to add up
// sizes and a second pass, restarted with vln_http_cgi_params_first, to write. In the second pass
// each call of vln_http_cgi_params_next must be followed by either the skip or the name and then
// the value, or the engines no longer stand at the same entry.
vln_http_fastcgi_params_t *
vln_http_cgi_params_table(vln_http_request_t *r,
    vln_http_cgi_params_conf_t *conf)
{
    vln_http_fastcgi_params_t  *params;

    params = &conf->params;

    if (r->upstream->cacheable && conf->params_cache.lengths) {
        params = &conf->params_cache;
    }

    if (params->flushes) {
        vln_http_script_flush_no_cacheable_variables(r, params->flushes);
    }

    return params;
}


void
vln_http_cgi_params_first(vln_http_request_t *r,
    vln_http_fastcgi_params_t *table, vln_http_cgi_params_run_t *run)
{
    static uintptr_t  empty = (uintptr_t) NULL;

    vln_memzero(run, sizeof(vln_http_cgi_params_run_t));

    /* a table of nothing but empty HTTP_ rows has no codes at all */
    run->le.ip = table->lengths ? (u_char *) table->lengths->elts
                                : (u_char *) &empty;
    run->le.request = r;
    // The flush was done when the table was picked; marking it done keeps the engines from
    // repeating it between measuring and writing.
    run->le.flushed = 1;

    run->e.ip = table->values ? (u_char *) table->values->elts
                              : (u_char *) &empty;
    run->e.request = r;
    run->e.flushed = 1;
}


vln_uint_t
vln_http_cgi_params_next(vln_http_cgi_params_run_t *run)
{
    size_t                        skip_empty;
    vln_http_script_len_code_pt   lcode;

    if (*(uintptr_t *) run->le.ip == (uintptr_t) NULL) {
        return 0;
    }

    // Each code moves ip past itself, so the order of calls is the order in the table. For
    // HTTP_HOST without a NUL the first gives 9 and the second 1; the loop then adds up the
    // value's parts.
    lcode = *(vln_http_script_len_code_pt *) run->le.ip;
    run->key_len = lcode(&run->le);

    lcode = *(vln_http_script_len_code_pt *) run->le.ip;
    skip_empty = lcode(&run->le);

    run->val_len = 0;

    while (*(uintptr_t *) run->le.ip) {
        lcode = *(vln_http_script_len_code_pt *) run->le.ip;
        run->val_len += lcode(&run->le);
    }

    run->le.ip += sizeof(uintptr_t);

    run->skip = (skip_empty && run->val_len == 0);

    return 1;
}


void
vln_http_cgi_params_skip(vln_http_cgi_params_run_t *run)
{
    vln_http_script_code_pt  code;

    // With skip set the codes only advance, which takes the value engine over the name and value
    // of an entry that the length engine has already passed.
    run->e.skip = 1;

    while (*(uintptr_t *) run->e.ip) {
        code = *(vln_http_script_code_pt *) run->e.ip;
        code(&run->e);
    }

    run->e.ip += sizeof(uintptr_t);
    run->e.skip = 0;
}


u_char *
vln_http_cgi_params_name(vln_http_cgi_params_run_t *run, u_char *p,
    u_char *end)
{
    vln_http_script_code_pt  code;

    run->e.pos = p;
    run->e.end = end;

    // Runs just the one code that holds the name and leaves ip at the value's first code, so the
    // value has to be written next.
    code = *(vln_http_script_code_pt *) run->e.ip;
    code(&run->e);

    if (run->e.overrun || (size_t) (run->e.pos - p) != run->key_len) {
        vln_log_error(VLN_LOG_ALERT, run->e.request->connection->log, 0,
                      "a parameter name is not the %uz bytes counted "
                      "for it", run->key_len);
        return NULL;
    }

    return run->e.pos;
}


u_char *
vln_http_cgi_params_value(vln_http_cgi_params_run_t *run, u_char *p,
    u_char *end)
{
    vln_http_script_code_pt  code;

    run->e.pos = p;
    run->e.end = end;

    while (*(uintptr_t *) run->e.ip) {
        code = *(vln_http_script_code_pt *) run->e.ip;
        code(&run->e);
    }

    run->e.ip += sizeof(uintptr_t);

    // By now the caller has counted val_len into its sizes, so a value of another length cannot be
    // used. Bytes may already have been written at p when null is returned.
    if (run->e.overrun || run->e.status
        || (size_t) (run->e.pos - p) != run->val_len)
    {
        vln_log_error(VLN_LOG_ALERT, run->e.request->connection->log, 0,
                      "a parameter value is not the %uz bytes counted "
                      "for it", run->val_len);
        return NULL;
    }

    return run->e.pos;
}
