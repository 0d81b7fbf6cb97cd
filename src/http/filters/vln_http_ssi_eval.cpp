/*
 * What SSI commands share: the SSI variables and captures of the main
 * request, the expansion of "$name" and "${name}" in parameter values
 * with their backslash rules, and regular-expression matches that set
 * captures.
 */
#include "vln_http_ssi_filter.h"


/* Copies len bytes of src to dst, dropping a backslash before "\\",
 * "'", "\"" and "$"; the end of the copy. */
static u_char *
vln_http_ssi_unescape(u_char *dst, u_char *src, size_t len)
{
    u_char  *last = src + len;

    // dst may be the same as src, since the copy never gets ahead of the reading. The byte after a
    // dropped backslash is copied unexamined, so two backslashes give one; \d and a backslash at
    // the very end stay as they are.
    while (src < last) {
        if (*src == '\\' && src + 1 < last
            && (src[1] == '\\' || src[1] == '\'' || src[1] == '"'
                || src[1] == '$'))
        {
            src++;
        }

        *dst++ = *src++;
    }

    return dst;
}


// Finds a capture or an SSI variable in the main context, or returns NULL so that callers can try
// the server's variables. The name must be lowercase and key its hash. For a list variable the
// result points into the list, so writing through it changes the variable.
vln_str_t *
vln_http_ssi_get_variable(vln_http_request_t *r, vln_str_t *name,
    vln_uint_t key)
{
    vln_uint_t           i;
    vln_str_t           *value;
    vln_list_part_t     *part;
    vln_http_ssi_var_t  *var;
    vln_http_ssi_ctx_t  *ctx;

    ctx = vln_http_ssi_main_ctx(r);

    if (ctx == NULL) {
        return NULL;
    }

    // The hash of a one-character name is that character's code, so key '2' asks for capture 2. A
    // number beyond the last match's groups goes on to the list.
    if (key >= '0' && key <= '9') {
        i = key - '0';

        if (i < ctx->ncaptures) {
            value = (vln_str_t *) vln_palloc(r->pool, sizeof(vln_str_t));
            if (value == NULL) {
                return NULL;
            }

            // Captures are pairs of start and end offsets: with 0, 5, 1, 3 stored, group 1 uses
            // entries 2 and 3 and is two bytes long, from offset 1.
            i *= 2;

            if (ctx->captures[i] < 0) {
                /* a group that took no part in the match */
                value->data = NULL;
                value->len = 0;
                return value;
            }

            value->data = ctx->captures_data + ctx->captures[i];
            value->len = ctx->captures[i + 1] - ctx->captures[i];

            return value;
        }
    }

    if (ctx->variables == NULL) {
        return NULL;
    }

    part = &ctx->variables->part;
    var = (vln_http_ssi_var_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        // The list is a chain of parts, so the index starts again at 0 in each.
        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            var = (vln_http_ssi_var_t *) part->elts;
            i = 0;
        }

        // Length and key rule out most names cheaply; the bytes still have to be compared because
        // different names can share a key.
        if (name->len != var[i].name.len || key != var[i].key) {
            continue;
        }

        if (vln_strncmp(name->data, var[i].name.data, name->len) == 0) {
            return &var[i].value;
        }
    }

    return NULL;
}


/* The URI up to and including its last "/" (empty without one). */
static void
vln_http_ssi_prefix(vln_http_request_t *r, vln_str_t *prefix)
{
    size_t  i;

    prefix->data = r->uri.data;
    prefix->len = 0;

    // For "/docs/a.html" the last slash has index 5, so the loop stops at i = 6 and the prefix is
    // "/docs/". It shares the URI's bytes.
    for (i = r->uri.len; i; i--) {
        if (r->uri.data[i - 1] == '/') {
            prefix->len = i;
            break;
        }
    }
}


/* The value of a variable of a text being expanded; empty when unknown. */
static vln_int_t
vln_http_ssi_part_value(vln_http_request_t *r, vln_str_t *name,
    vln_str_t *value)
{
    vln_uint_t                  key;
    vln_str_t                  *vv;
    vln_http_variable_value_t  *hv;

    // Lowercases the name inside the text being expanded. As in echo, SSI variables come before
    // the server's.
    key = vln_hash_strlow(name->data, name->data, name->len);

    vv = vln_http_ssi_get_variable(r, name, key);

    if (vv) {
        *value = *vv;
        return VLN_OK;
    }

    hv = vln_http_get_variable(r, name, key);

    if (hv == NULL) {
        return VLN_ERROR;
    }

    if (hv->not_found) {
        value->len = 0;
        value->data = NULL;
        return VLN_OK;
    }

    value->len = hv->len;
    value->data = hv->data;

    return VLN_OK;
}


// Expands text and makes it point at the result. Without variables one unescaping copy is enough;
// otherwise the text is cut into parts, their lengths are summed and the parts joined in a new
// buffer. The original bytes may be changed on the way, even when an error is returned.
vln_int_t
vln_http_ssi_evaluate_string(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t *text, vln_uint_t flags)
{
    u_char       *p, *last, *start;
    size_t        len;
    vln_str_t     prefix, name, *part;
    vln_array_t   parts;
    vln_uint_t    i, bracket;

    (void) ctx;

    prefix.len = 0;
    prefix.data = NULL;

    if (vln_http_script_variables_count(text) == 0) {

        if ((flags & VLN_HTTP_SSI_ADD_PREFIX)
            && (text->len == 0 || text->data[0] != '/'))
        {
            vln_http_ssi_prefix(r, &prefix);
        }

        // An upper bound, as unescaping can shorten the text; the real length is taken from the
        // end of the copy and leaves out the zero byte.
        len = prefix.len + text->len + ((flags & VLN_HTTP_SSI_ADD_ZERO) != 0);

        if (prefix.len || (flags & VLN_HTTP_SSI_ADD_ZERO)) {
            p = (u_char *) vln_pnalloc(r->pool, len);
            if (p == NULL) {
                return VLN_ERROR;
            }

            if (prefix.len) {
                vln_memcpy(p, prefix.data, prefix.len);
            }

        } else {
            /* rewritten in place: the copy is never longer */
            p = text->data;
        }

        last = vln_http_ssi_unescape(p + prefix.len, text->data, text->len);

        if (flags & VLN_HTTP_SSI_ADD_ZERO) {
            *last = '\0';
        }

        text->data = p;
        text->len = last - p;

        return VLN_OK;
    }

    if (vln_array_init(&parts, r->pool, 8, sizeof(vln_str_t)) != VLN_OK) {
        return VLN_ERROR;
    }

    p = text->data;
    last = text->data + text->len;
    len = 0;

    // Each pass adds one part, a variable's value or a run of plain text: "a${b}c" gives "a", the
    // value of b and "c".
    while (p < last) {

        part = (vln_str_t *) vln_array_push(&parts);
        if (part == NULL) {
            return VLN_ERROR;
        }

        if (*p == '$') {

            if (++p == last) {
                goto invalid_variable;
            }

            // Braces end a name where more name characters follow: "${a}b" reads a, while "$ab"
            // reads ab.
            bracket = *p == '{';

            if (bracket && ++p == last) {
                goto invalid_variable;
            }

            name.data = p;

            while (p < last
                   && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')
                       || (*p >= '0' && *p <= '9') || *p == '_'))
            {
                p++;
            }

            name.len = p - name.data;

            if (bracket) {
                if (p == last || *p != '}') {
                    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                                  "the closing bracket in \"%V\" "
                                  "variable is missing", &name);
                    return VLN_HTTP_SSI_ERROR;
                }

                p++;
            }

            if (name.len == 0) {
                goto invalid_variable;
            }

            if (vln_http_ssi_part_value(r, &name, part) != VLN_OK) {
                return VLN_ERROR;
            }

        } else {
            /* text up to a "$" that no backslash escapes */
            start = p;

            while (p < last && !(*p == '$' && (p == start || p[-1] != '\\')))
            {
                p++;
            }

            part->data = start;
            // Unescaped in place, which never writes past p, so the text still to be read is
            // untouched: a\$b becomes a$b.
            part->len = vln_http_ssi_unescape(start, start, p - start)
                        - start;
        }

        len += part->len;
    }

    // Taken afresh because pushes may have moved the array.
    part = (vln_str_t *) parts.elts;

    if (flags & VLN_HTTP_SSI_ADD_PREFIX) {
        // The first part that is not empty decides whether the path is relative: in "$dir/x" with
        // an empty dir that is "/x", so no prefix is added.
        for (i = 0; i < parts.nelts && part[i].len == 0; i++) { /* void */ }

        if (i < parts.nelts && part[i].data[0] != '/') {
            vln_http_ssi_prefix(r, &prefix);
            len += prefix.len;
        }
    }

    p = (u_char *) vln_pnalloc(r->pool,
                               len + ((flags & VLN_HTTP_SSI_ADD_ZERO) != 0));
    if (p == NULL) {
        return VLN_ERROR;
    }

    text->data = p;
    text->len = len;

    if (prefix.len) {
        p = vln_cpymem(p, prefix.data, prefix.len);
    }

    for (i = 0; i < parts.nelts; i++) {
        // An empty part may have a NULL data pointer.
        if (part[i].len) {
            p = vln_cpymem(p, part[i].data, part[i].len);
        }
    }

    if (flags & VLN_HTTP_SSI_ADD_ZERO) {
        *p = '\0';
    }

    return VLN_OK;

invalid_variable:

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "invalid variable name in \"%V\"", text);

    return VLN_HTTP_SSI_ERROR;
}


// Compiles the pattern and runs it on str. A match replaces the captures in the main context and
// sets a variable for each named group; VLN_DECLINED means no match and leaves the earlier
// captures in place.
vln_int_t
vln_http_ssi_regex_match(vln_http_request_t *r, vln_str_t *pattern,
    vln_str_t *str)
{
    int                  *captures;
    u_char               *p, errstr[1024];
    size_t                size;
    vln_int_t             rc, n;
    vln_str_t            *vv, name, value;
    vln_uint_t            key;
    vln_http_ssi_var_t   *var;
    vln_http_ssi_ctx_t   *ctx;
    vln_regex_compile_t   rgc;

    vln_memzero(&rgc, sizeof(vln_regex_compile_t));

    rgc.pattern = *pattern;
    rgc.pool = r->pool;
    rgc.err.len = sizeof(errstr);
    rgc.err.data = errstr;

    if (vln_regex_compile(&rgc) != VLN_OK) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0, "%V", &rgc.err);
        return VLN_HTTP_SSI_ERROR;
    }

    // Room for the whole match and each group, three ints apiece: two groups give 9, of which the
    // first 6 hold the offset pairs.
    n = (rgc.captures + 1) * 3;

    captures = (int *) vln_palloc(r->pool, n * sizeof(int));
    if (captures == NULL) {
        return VLN_ERROR;
    }

    rc = vln_regex_exec(rgc.regex, str, captures, n);

    if (rc < VLN_REGEX_NO_MATCHED) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "pcre2_match() failed: %i on \"%V\" using \"%V\"",
                      rc, str, pattern);
        return VLN_HTTP_SSI_ERROR;
    }

    if (rc == VLN_REGEX_NO_MATCHED) {
        return VLN_DECLINED;
    }

    ctx = vln_http_ssi_main_ctx(r);

    // On a match rc is one more than the highest group that took part.
    ctx->ncaptures = rc;
    ctx->captures = captures;
    // The subject is not copied, so its bytes must stay unchanged while the captures are in use.
    ctx->captures_data = str->data;

    if (rgc.named_captures > 0) {

        if (ctx->variables == NULL) {
            ctx->variables = vln_list_create(r->pool, 4,
                                             sizeof(vln_http_ssi_var_t));
            if (ctx->variables == NULL) {
                return VLN_ERROR;
            }
        }

        size = rgc.name_size;
        p = rgc.names;

        for (n = 0; n < rgc.named_captures; n++, p += size) {

            // A name table entry starts with the group number in two bytes, high byte first, and
            // then the name ending in zero. Bytes 0 and 2 give group = 4, the index of that
            // group's start offset.
            vln_int_t  group = 2 * ((p[0] << 8) + p[1]);

            name.data = &p[2];
            name.len = vln_strlen(name.data);

            // Lowercased like names in a page, so a group named Id is read as $id.
            key = vln_hash_strlow(name.data, name.data, name.len);

            // Groups past the highest that took part lie outside the rc pairs, and a skipped group
            // before it has a negative offset; both become empty, which also clears a value from
            // an earlier match.
            if (group < 2 * rc && captures[group] >= 0) {
                value.data = &str->data[captures[group]];
                value.len = captures[group + 1] - captures[group];

            } else {
                value.data = NULL;
                value.len = 0;
            }

            vv = vln_http_ssi_get_variable(r, &name, key);

            if (vv) {
                *vv = value;
                continue;
            }

            var = (vln_http_ssi_var_t *) vln_list_push(ctx->variables);
            if (var == NULL) {
                return VLN_ERROR;
            }

            // The name still points into the compiled pattern's name table, so that has to live as
            // long as the variable.
            var->name = name;
            var->key = key;
            var->value = value;
        }
    }

    return VLN_OK;
}
