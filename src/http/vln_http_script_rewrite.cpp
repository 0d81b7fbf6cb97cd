/*
 * The code records of the rewrite module's programs that act on the
 * request: a regular expression over the URI or a pushed value with the
 * building of the new URI or redirect, an immediate response, and the
 * file tests of conditions.
 */
#include "vln_http.h"


/* The match of the regex record at e->ip against e->line; for a test,
 * the result is pushed and the program goes on after the record. */
static vln_int_t
vln_http_script_regex_match(vln_http_script_engine_t *e,
    vln_http_script_regex_code_t *code)
{
    vln_int_t            rc;
    vln_uint_t           matched;
    vln_http_request_t  *r;

    r = e->request;

    rc = vln_http_regex_exec(r, code->regex, &e->line);

    // An error of the match itself ends the program with a 500, and is kept apart from a plain
    // mismatch.
    if (rc == VLN_ERROR) {
        e->ip = vln_http_script_exit;
        e->status = VLN_HTTP_INTERNAL_SERVER_ERROR;
        return VLN_ERROR;
    }

    matched = (rc == VLN_OK);

    if (e->log || (r->connection->log->log_level & VLN_LOG_DEBUG_HTTP)) {
        if (matched) {
            vln_log_error(VLN_LOG_NOTICE, r->connection->log, 0,
                          "\"%V\" matches \"%V\"", &code->name, &e->line);

        } else {
            vln_log_error(VLN_LOG_NOTICE, r->connection->log, 0,
                          "\"%V\" does not match \"%V\"",
                          &code->name, &e->line);
        }
    }

    // Without this, capture codes that run later would read the offsets of an earlier match.
    if (!matched) {
        r->ncaptures = 0;
    }

    // A test pushes true when matched and negative_test differ: a match with negative_test set
    // gives 1 != 1, so the null value. VLN_DECLINED is returned even on a match, which keeps the
    // start code from building a URI.
    if (code->test) {
        *e->sp = (matched != code->negative_test)
                 ? vln_http_variable_true_value
                 : vln_http_variable_null_value;
        e->sp++;
        e->ip += sizeof(vln_http_script_regex_code_t);
        return VLN_DECLINED;
    }

    if (!matched) {
        // next is counted from the start of this record, as ip has not moved yet. It must lead
        // past the codes that build the replacement.
        e->ip += code->next;
        return VLN_DECLINED;
    }

    return VLN_OK;
}


/* The bytes the new URI or redirect of a matched record needs. */
static size_t
vln_http_script_regex_length(vln_http_script_engine_t *e,
    vln_http_script_regex_code_t *code)
{
    int                       *cap;
    size_t                     len;
    vln_uint_t                 n, escaped;
    vln_http_request_t        *r;
    vln_http_script_engine_t   le;

    r = e->request;

    if (code->lengths) {
        // The count runs on an engine of its own, since running lengths moves ip and may set
        // is_args. quote is set as the start code will set it for the writing pass, so that
        // captures are counted the way they will be written.
        vln_memzero(&le, sizeof(vln_http_script_engine_t));

        le.ip = (u_char *) code->lengths->elts;
        le.line = e->line;
        le.request = r;
        le.quote = code->redirect;

        len = vln_http_script_run_lengths(&le);

    } else {
        // Without a length program, size holds the fixed part and each group is added once. Pair 0
        // is the whole match and is left out. With offsets {0, 12, 1, 4, 5, 12}, the groups add 3
        // + 7 = 10 bytes.
        len = code->size;
        cap = r->captures;
        // A group may land in the path or in the arguments, and only the latter is written
        // escaped. Every group is counted as escaped here, so the result may exceed what is
        // written.
        escaped = code->uri && (r->quoted_uri || r->plus_in_uri);

        for (n = 2; n + 1 < (vln_uint_t) r->ncaptures; n += 2) {
            len += cap[n + 1] - cap[n];

            if (escaped) {
                len += 2 * vln_escape_uri(NULL, &r->captures_data[cap[n]],
                                          cap[n + 1] - cap[n],
                                          VLN_ESCAPE_ARGS);
            }
        }
    }

    // The extra byte is the "?" or "&" that joins the old arguments: "a=1" adds 4.
    if (code->add_args && r->args.len) {
        len += r->args.len + 1;
    }

    return len;
}


// Opens a rewrite: it picks the subject, matches it, and on success gives the engine a fresh
// buffer. The codes up to the regex end record fill that buffer, and the end record turns it into
// the URI or the redirect.
void
vln_http_script_regex_start_code(vln_http_script_engine_t *e)
{
    size_t                         len;
    vln_http_request_t            *r;
    vln_http_script_regex_code_t  *code;

    code = (vln_http_script_regex_code_t *) e->ip;

    r = e->request;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http script regex: \"%V\"", &code->name);

    if (code->uri) {
        e->line = r->uri;

    } else {
        // The subject is popped. A test pushes its result into the same slot, so the stack depth
        // is unchanged by a test on a value.
        e->sp--;
        e->line.len = e->sp->len;
        e->line.data = e->sp->data;

        /* a complex value may have written less than it counted */
        if (e->line.data == e->buf.data && e->pos >= e->buf.data
            && e->pos <= e->buf.data + e->line.len)
        {
            // With 20 bytes counted and 12 written, pos is at buf.data + 12 and the subject
            // becomes 12 bytes. The conditions above accept this only when the value lies at the
            // start of buf and pos is within it.
            e->line.len = e->pos - e->buf.data;
        }
    }

    // The match has already set ip for a mismatch, a test or an error, so it must not be touched
    // here.
    if (vln_http_script_regex_match(e, code) != VLN_OK) {
        return;
    }

    // A status without a redirect is the final answer and ends the program. With a redirect it is
    // only noted, and the program goes on to build the target.
    if (code->status) {
        e->status = (vln_int_t) code->status;

        if (!code->redirect) {
            e->ip = vln_http_script_exit;
            return;
        }
    }

    // r->uri is about to be replaced, so the unparsed form no longer stands for it. With
    // break_cycle the new URI is not flagged as changed, otherwise it is.
    if (code->uri) {
        r->internal = 1;
        r->valid_unparsed_uri = 0;

        if (code->break_cycle) {
            r->valid_location = 0;
            r->uri_changed = 0;

        } else {
            r->uri_changed = 1;
        }
    }

    // Counting has to follow the match, since it reads the captures that the match set.
    len = vln_http_script_regex_length(e, code);

    e->buf.len = len;
    // One byte is asked for when the length is 0, so that a null result means only that memory was
    // refused.
    e->buf.data = (u_char *) vln_pnalloc(r->pool, len ? len : 1);
    if (e->buf.data == NULL) {
        e->ip = vln_http_script_exit;
        e->status = VLN_HTTP_INTERNAL_SERVER_ERROR;
        return;
    }

    // State left by an earlier value or rewrite is dropped here. args must be null, because the
    // end code takes a non-null one as the sign that the replacement has arguments of its own.
    e->pos = e->buf.data;
    e->end = e->buf.data + len;
    e->args = NULL;
    e->is_args = 0;
    e->quote = code->redirect;
    e->overrun = 0;

    e->ip += sizeof(vln_http_script_regex_code_t);
}


/* The redirect of a matched rewrite: the written text unescaped, the old
 * arguments joined, the Location set. */
static void
vln_http_script_regex_redirect(vln_http_script_engine_t *e,
    vln_http_script_regex_end_code_t *code)
{
    u_char              *dst, *src;
    vln_http_request_t  *r;

    r = e->request;

    dst = e->buf.data;
    src = e->buf.data;

    // The text is decoded in place: both pointers start at the same byte, and decoding never makes
    // text longer, so dst cannot overtake src.
    vln_unescape_uri(&dst, &src, e->pos - e->buf.data,
                     VLN_UNESCAPE_REDIRECT);

    // Decoding may stop before the end, and the rest is then moved down as it is. If src stopped
    // at byte 12 of 20 and dst at 8, the last 8 bytes move to 8 and pos becomes 16.
    if (src < e->pos) {
        dst = vln_movemem(dst, src, e->pos - src);
    }

    e->pos = dst;

    // The old arguments are joined only if they and the separator still fit. code->args tells
    // whether the text already has arguments and so needs "&" instead of "?".
    if (code->add_args && r->args.len
        && (size_t) (e->end - e->pos) >= r->args.len + 1)
    {
        *e->pos++ = (u_char) (code->args ? '&' : '?');
        e->pos = vln_cpymem(e->pos, r->args.data, r->args.len);
    }

    // buf.len held the counted size until now. The Location must get only the bytes really there.
    e->buf.len = e->pos - e->buf.data;

    if (e->log || (r->connection->log->log_level & VLN_LOG_DEBUG_HTTP)) {
        vln_log_error(VLN_LOG_NOTICE, r->connection->log, 0,
                      "rewritten redirect: \"%V\"", &e->buf);
    }

    if (vln_http_set_location(r, &e->buf) != VLN_OK) {
        e->ip = vln_http_script_exit;
        e->status = VLN_HTTP_INTERNAL_SERVER_ERROR;
        return;
    }

    // e->status is left as the start code set it, so the redirect's status survives to the end of
    // the program.
    e->ip += sizeof(vln_http_script_regex_end_code_t);
}


// Closes what the start code opened. A redirect is finished by the function above, otherwise the
// buffer is split into r->uri and r->args, which then point into it without a copy.
void
vln_http_script_regex_end_code(vln_http_script_engine_t *e)
{
    vln_http_request_t                *r;
    vln_http_script_regex_end_code_t  *code;

    code = (vln_http_script_regex_end_code_t *) e->ip;

    r = e->request;

    // Both flags belong to the rewrite just built. Left set, they would make captures in later
    // codes come out escaped.
    e->quote = 0;
    e->is_args = 0;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http script regex end");

    if (e->overrun) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "a script value is longer than the %uz bytes "
                      "counted for it", e->buf.len);
        e->ip = vln_http_script_exit;
        e->status = VLN_HTTP_INTERNAL_SERVER_ERROR;
        return;
    }

    if (code->redirect) {
        vln_http_script_regex_redirect(e, code);
        return;
    }

    // The replacement had its own arguments. For "/a" followed by "x=1" the buffer is "/ax=1":
    // buf.len becomes 2 and the arguments start at byte 2. If the old "y=2" is added, r->args is
    // "x=1&y=2", 7 bytes.
    if (e->args) {
        e->buf.len = e->args - e->buf.data;

        if (code->add_args && r->args.len
            && (size_t) (e->end - e->pos) >= r->args.len + 1)
        {
            *e->pos++ = '&';
            e->pos = vln_cpymem(e->pos, r->args.data, r->args.len);
        }

        // r->args is replaced only after the old arguments were copied from it above.
        r->args.len = e->pos - e->args;
        r->args.data = e->args;

        e->args = NULL;

    } else {
        e->buf.len = e->pos - e->buf.data;

        // With no new arguments, the old ones simply stay in r->args when add_args is set, and are
        // emptied when it is not.
        if (!code->add_args) {
            r->args.len = 0;
        }
    }

    if (e->log || (r->connection->log->log_level & VLN_LOG_DEBUG_HTTP)) {
        vln_log_error(VLN_LOG_NOTICE, r->connection->log, 0,
                      "rewritten data: \"%V\", args: \"%V\"",
                      &e->buf, &r->args);
    }

    if (code->uri) {
        r->uri = e->buf;

        // A replacement made only of empty captures or variables can end up here. r->uri is
        // already overwritten, so the program ends and does not go on with it.
        if (r->uri.len == 0) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "the rewritten URI has a zero length");
            e->ip = vln_http_script_exit;
            e->status = VLN_HTTP_INTERNAL_SERVER_ERROR;
            return;
        }

        /* captures and variables come from the client: a new URI must
         * not climb above the root it will be mapped under */
        if (vln_http_path_has_parent(r->uri.data, r->uri.len)) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "unsafe URI \"%V\" was detected", &r->uri);
            e->ip = vln_http_script_exit;
            e->status = VLN_HTTP_BAD_REQUEST;
            return;
        }

        // This has to come after r->uri is set, so that the extension is that of the new URI.
        vln_http_set_exten(r);
    }

    e->ip += sizeof(vln_http_script_regex_end_code_t);
}


// A status below 400, or any status with a text, is sent at once, and e->status becomes the result
// of sending. A bare error such as 404 is only left in e->status. The program ends in both cases.
void
vln_http_script_return_code(vln_http_script_engine_t *e)
{
    vln_http_script_return_code_t  *code;

    code = (vln_http_script_return_code_t *) e->ip;

    // A constant text shows in value.len. One with variables is known by its length program.
    if (code->status < VLN_HTTP_BAD_REQUEST
        || code->text.value.len
        || code->text.lengths)
    {
        e->status = vln_http_send_response(e->request, code->status, NULL,
                                           &code->text);

    } else {
        e->status = (vln_int_t) code->status;
    }

    e->ip = vln_http_script_exit;
}


/* The location's open file cache.  Levels keep only the settings of
 * `open_file_cache` so far, not a cache, so the lookup goes straight to
 * the file system (the cache's own uncached path). */
static vln_open_file_cache_t *
vln_http_script_file_cache(vln_http_request_t *r)
{
    (void) r;
    return NULL;
}


/* Whether op holds for a file that was found as of describes. */
static vln_uint_t
vln_http_script_file_holds(vln_uint_t op, vln_open_file_info_t *of)
{
    switch (op) {
    case vln_http_script_file_plain:
        return of->is_file;
    case vln_http_script_file_not_plain:
        return !of->is_file;
    case vln_http_script_file_dir:
        return of->is_dir;
    case vln_http_script_file_not_dir:
        return !of->is_dir;
    case vln_http_script_file_exists:
        return of->is_file || of->is_dir || of->is_link;
    // This is called only for a file that was found, so "not exists" cannot hold. The caller
    // answers for absent files itself.
    case vln_http_script_file_not_exists:
        return 0;
    case vln_http_script_file_exec:
        // A directory does not count as executable, whatever is_exec says, so the negation in the
        // default case holds for it.
        return of->is_file && of->is_exec;
    default: /* not executable */
        return !(of->is_file && of->is_exec);
    }
}


/* Errors of a lookup that only say the file is not there. */
static vln_uint_t
vln_http_script_file_missing(vln_err_t err)
{
    // These are ordinary answers to a test and are not logged. A name that cannot be converted to
    // Unicode is treated the same way, as no file can be found by it.
    return err == win32::ERROR_FILE_NOT_FOUND
           || err == win32::ERROR_PATH_NOT_FOUND
           || err == win32::ERROR_BAD_PATHNAME
           || err == win32::ERROR_NO_UNICODE_TRANSLATION;
}


void
vln_http_script_file_code(vln_http_script_engine_t *e)
{
    vln_str_t                     path;
    vln_uint_t                    holds;
    vln_http_request_t           *r;
    vln_open_file_info_t          of;
    vln_http_variable_value_t    *value;
    vln_http_core_loc_conf_t     *clcf;
    vln_http_script_file_code_t  *code;

    code = (vln_http_script_file_code_t *) e->ip;
    e->ip += sizeof(vln_http_script_file_code_t);

    r = e->request;
    // The path is the top of the stack and is overwritten with the result, so sp does not move. A
    // value must have been pushed before this code runs.
    value = e->sp - 1;

    /* the value carries its terminating NUL */
    path.len = value->len ? value->len - 1 : 0;
    // path.len leaves out the NUL, but the byte stays in the data, and the messages below that
    // print path.data with %s rely on it.
    path.data = value->data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http script file op %p \"%V\"", (void *) code->op, &path);

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    vln_memzero(&of, sizeof(vln_open_file_info_t));

    of.read_ahead = clcf->read_ahead;
    of.directio = clcf->directio;
    of.valid = clcf->open_file_cache_valid;
    of.min_uses = clcf->open_file_cache_min_uses;
    // Only the flags that describe the file are used here, so the lookup is asked for a test and
    // not for a file to read.
    of.test_only = 1;
    of.errors = clcf->open_file_cache_errors;
    of.events = clcf->open_file_cache_events;

    if (value->len == 0 || value->data[value->len - 1] != '\0') {
        /* not a path the condition compiled: nothing to look for */
        holds = code->op & 1;

    } else if (vln_http_path_has_parent(path.data, path.len)) {
        /* built from client values: never looked up above its root */
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "unsafe path \"%s\" in file test", path.data);
        // A path that is refused counts as an absent file. The odd ops are negations, so op & 1 is
        // the answer: 5 (not exists) gives 1 and 4 (exists) gives 0.
        holds = code->op & 1;

    } else if (vln_open_cached_file(vln_http_script_file_cache(r), &path,
                                    &of, r->pool)
               != VLN_OK)
    {
        // of was zeroed before the call, so an err of 0 means the lookup failed without a file
        // system error. That says nothing about the file, so the request fails instead of the
        // test.
        if (of.err == 0) {
            e->ip = vln_http_script_exit;
            e->status = VLN_HTTP_INTERNAL_SERVER_ERROR;
            return;
        }

        // Other errors, such as denied access, are logged, yet the test still goes on as if the
        // file were absent.
        if (!vln_http_script_file_missing(of.err)) {
            vln_log_error(VLN_LOG_CRIT, r->connection->log, of.err,
                          "%s \"%s\" failed", of.failed, path.data);
        }

        holds = code->op & 1;

    } else {
        holds = vln_http_script_file_holds(code->op, &of);
    }

    // Either way the whole stack entry is replaced, so the codes that follow see a truth value and
    // no longer the path.
    if (holds) {
        *value = vln_http_variable_true_value;
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http script file op false");

    *value = vln_http_variable_null_value;
}
