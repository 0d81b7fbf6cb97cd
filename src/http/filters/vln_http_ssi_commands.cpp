/*
 * The SSI commands but include: echo, config, set, the if family and
 * named blocks.  Each handler gets the parameter values by the index of
 * its table and returns VLN_OK, VLN_HTTP_SSI_ERROR (the error text goes
 * in its place) or VLN_ERROR.
 */
#include "vln_http_ssi_filter.h"


// Runs the commands of an SSI page. A table ties command names to handlers and parameters, and the
// handlers change the parser's context or append text to the output. Variables and blocks live in
// the main request's context, so subrequests share them. The if family steers three flags: output
// tells whether text is shown, output_chosen whether a branch was already taken, and conditional
// which part of the construct came last. These are single flags and not a stack, so an if cannot
// stand inside another if.
static vln_int_t vln_http_ssi_echo(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_str_t **params);
static vln_int_t vln_http_ssi_config(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_str_t **params);
static vln_int_t vln_http_ssi_set(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_str_t **params);
static vln_int_t vln_http_ssi_if(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_str_t **params);
static vln_int_t vln_http_ssi_else(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_str_t **params);
static vln_int_t vln_http_ssi_endif(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_str_t **params);
static vln_int_t vln_http_ssi_block(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_str_t **params);
static vln_int_t vln_http_ssi_endblock(vln_http_request_t *r,
    vln_http_ssi_ctx_t *ctx, vln_str_t **params);


// Positions in the params array: the tables below give them with the names and the handlers read
// by them, so two parameters of one command must not share a number. A parameter that was not
// given is NULL there, which sets it apart from an empty one.
#define VLN_HTTP_SSI_ECHO_VAR         0
#define VLN_HTTP_SSI_ECHO_DEFAULT     1
#define VLN_HTTP_SSI_ECHO_ENCODING    2

#define VLN_HTTP_SSI_CONFIG_ERRMSG    0
#define VLN_HTTP_SSI_CONFIG_TIMEFMT   1

#define VLN_HTTP_SSI_SET_VAR          0
#define VLN_HTTP_SSI_SET_VALUE        1

#define VLN_HTTP_SSI_IF_EXPR          0

#define VLN_HTTP_SSI_BLOCK_NAME       0


static vln_http_ssi_param_t  vln_http_ssi_include_params[] = {
    { vln_string("virtual"), VLN_HTTP_SSI_INCLUDE_VIRTUAL, 0, 0 },
    { vln_string("file"), VLN_HTTP_SSI_INCLUDE_FILE, 0, 0 },
    { vln_string("wait"), VLN_HTTP_SSI_INCLUDE_WAIT, 0, 0 },
    { vln_string("set"), VLN_HTTP_SSI_INCLUDE_SET, 0, 0 },
    { vln_string("stub"), VLN_HTTP_SSI_INCLUDE_STUB, 0, 0 },
    { vln_null_string, 0, 0, 0 }
};

// Only var has a 1 in the third column: the handler uses it without a NULL test, while it tests
// default and encoding first.
static vln_http_ssi_param_t  vln_http_ssi_echo_params[] = {
    { vln_string("var"), VLN_HTTP_SSI_ECHO_VAR, 1, 0 },
    { vln_string("default"), VLN_HTTP_SSI_ECHO_DEFAULT, 0, 0 },
    { vln_string("encoding"), VLN_HTTP_SSI_ECHO_ENCODING, 0, 0 },
    { vln_null_string, 0, 0, 0 }
};

static vln_http_ssi_param_t  vln_http_ssi_config_params[] = {
    { vln_string("errmsg"), VLN_HTTP_SSI_CONFIG_ERRMSG, 0, 0 },
    { vln_string("timefmt"), VLN_HTTP_SSI_CONFIG_TIMEFMT, 0, 0 },
    { vln_null_string, 0, 0, 0 }
};

static vln_http_ssi_param_t  vln_http_ssi_set_params[] = {
    { vln_string("var"), VLN_HTTP_SSI_SET_VAR, 1, 0 },
    { vln_string("value"), VLN_HTTP_SSI_SET_VALUE, 1, 0 },
    { vln_null_string, 0, 0, 0 }
};

static vln_http_ssi_param_t  vln_http_ssi_if_params[] = {
    { vln_string("expr"), VLN_HTTP_SSI_IF_EXPR, 1, 0 },
    { vln_null_string, 0, 0, 0 }
};

// Just the terminator, for else, endif and endblock, which ignore params.
static vln_http_ssi_param_t  vln_http_ssi_no_params[] = {
    { vln_null_string, 0, 0, 0 }
};

static vln_http_ssi_param_t  vln_http_ssi_block_params[] = {
    { vln_string("name"), VLN_HTTP_SSI_BLOCK_NAME, 1, 0 },
    { vln_null_string, 0, 0, 0 }
};


// Preconfiguration walks this table up to the empty name, so a new command goes above the last
// entry. The fourth column is the if state a command goes with; the handlers of else and endif do
// not check ctx->conditional themselves.
vln_http_ssi_command_t  vln_http_ssi_commands[] = {
    { vln_string("include"), vln_http_ssi_include,
      vln_http_ssi_include_params, 0, 0, 1 },
    { vln_string("echo"), vln_http_ssi_echo,
      vln_http_ssi_echo_params, 0, 0, 0 },
    { vln_string("config"), vln_http_ssi_config,
      vln_http_ssi_config_params, 0, 0, 0 },
    { vln_string("set"), vln_http_ssi_set, vln_http_ssi_set_params, 0, 0, 0 },

    { vln_string("if"), vln_http_ssi_if, vln_http_ssi_if_params, 0, 0, 0 },
    { vln_string("elif"), vln_http_ssi_if, vln_http_ssi_if_params,
      VLN_HTTP_SSI_COND_IF, 0, 0 },
    { vln_string("else"), vln_http_ssi_else, vln_http_ssi_no_params,
      VLN_HTTP_SSI_COND_IF, 0, 0 },
    { vln_string("endif"), vln_http_ssi_endif, vln_http_ssi_no_params,
      VLN_HTTP_SSI_COND_ELSE, 0, 0 },

    { vln_string("block"), vln_http_ssi_block,
      vln_http_ssi_block_params, 0, 0, 0 },
    { vln_string("endblock"), vln_http_ssi_endblock,
      vln_http_ssi_no_params, 0, 1, 0 },

    { vln_null_string, NULL, NULL, 0, 0, 0 }
};


// Looks among the SSI variables and captures, then among the server's variables, then takes the
// default parameter or "(none)". The result is escaped as ctx->encoding says and appended.
static vln_int_t
vln_http_ssi_echo(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t **params)
{
    u_char                     *p;
    size_t                      len;
    uintptr_t                   n;
    vln_str_t                  *var, *value, *enc, text;
    vln_uint_t                  key;
    vln_http_variable_value_t  *vv;

    static vln_str_t            none = vln_string("(none)");

    var = params[VLN_HTTP_SSI_ECHO_VAR];

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "ssi echo \"%V\"", var);

    // Hashing also lowercases the name in place; SSI variables are stored under lowercase names,
    // and both lookups take this key.
    key = vln_hash_strlow(var->data, var->data, var->len);

    value = vln_http_ssi_get_variable(r, var, key);

    if (value == NULL) {
        vv = vln_http_get_variable(r, var, key);

        // NULL is a failed lookup and gives the error text; a variable that merely has no value
        // comes back with not_found set and goes on to the default.
        if (vv == NULL) {
            return VLN_HTTP_SSI_ERROR;
        }

        if (!vv->not_found) {
            text.data = vv->data;
            text.len = vv->len;
            value = &text;
        }
    }

    // The default stands in only for a variable that was not found. One that exists but is empty
    // prints nothing, as does an empty default, and both return before the encoding is read.
    if (value == NULL) {
        value = params[VLN_HTTP_SSI_ECHO_DEFAULT];

        if (value == NULL) {
            value = &none;

        } else if (value->len == 0) {
            return VLN_OK;
        }

    } else if (value->len == 0) {
        return VLN_OK;
    }

    enc = params[VLN_HTTP_SSI_ECHO_ENCODING];

    // The encoding is kept in the context, so it also holds for later echo commands until one
    // names another. An unknown name is logged and leaves the previous one in force.
    if (enc) {
        if (enc->len == 4 && vln_strncmp(enc->data, "none", 4) == 0) {
            ctx->encoding = VLN_HTTP_SSI_NO_ENCODING;

        } else if (enc->len == 3 && vln_strncmp(enc->data, "url", 3) == 0) {
            ctx->encoding = VLN_HTTP_SSI_URL_ENCODING;

        } else if (enc->len == 6
                   && vln_strncmp(enc->data, "entity", 6) == 0)
        {
            ctx->encoding = VLN_HTTP_SSI_ENTITY_ENCODING;

        } else {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "unknown encoding \"%V\" in the \"echo\" command",
                          enc);
        }
    }

    // This stays the result when no byte needs escaping, and then nothing is allocated.
    text = *value;

    switch (ctx->encoding) {

    case VLN_HTTP_SSI_URL_ENCODING:
        // Without a destination the call only counts the bytes to escape. Each becomes "%XX", two
        // bytes longer: "a b" has n = 1 and needs 3 + 1 * 2 = 5 bytes for "a%20b".
        n = vln_escape_uri(NULL, value->data, value->len,
                           VLN_ESCAPE_HTML_URL);

        if (n) {
            len = value->len + n * 2;

            p = (u_char *) vln_pnalloc(r->pool, len);
            if (p == NULL) {
                return VLN_ERROR;
            }

            (void) vln_escape_uri(p, value->data, value->len,
                                  VLN_ESCAPE_HTML_URL);

            text.data = p;
            text.len = len;
        }

        break;

    case VLN_HTTP_SSI_ENTITY_ENCODING:
        // Here the first call returns the extra bytes, not a count of characters, so it is added
        // once: in "a<b" the "<" becomes "&lt;", 3 more, and 3 + 3 = 6 bytes are allocated.
        len = vln_escape_html(NULL, value->data, value->len);

        if (len) {
            len += value->len;

            p = (u_char *) vln_pnalloc(r->pool, len);
            if (p == NULL) {
                return VLN_ERROR;
            }

            (void) vln_escape_html(p, value->data, value->len);

            text.data = p;
            text.len = len;
        }

        break;

    default: /* VLN_HTTP_SSI_NO_ENCODING */
        break;
    }

    return vln_http_ssi_append_text(r, ctx, &text);
}


static vln_int_t
vln_http_ssi_config(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t **params)
{
    vln_str_t  *value;

    value = params[VLN_HTTP_SSI_CONFIG_TIMEFMT];

    if (value) {
        ctx->timefmt.len = value->len;
        // Copied with a closing zero byte, which len leaves out, so the format can be used as a C
        // string.
        ctx->timefmt.data = (u_char *) vln_pnalloc(r->pool, value->len + 1);
        if (ctx->timefmt.data == NULL) {
            return VLN_ERROR;
        }

        (void) vln_cpystrn(ctx->timefmt.data, value->data, value->len + 1);
    }

    value = params[VLN_HTTP_SSI_CONFIG_ERRMSG];

    if (value) {
        // Only pointer and length are taken, so the parameter's bytes must live as long as the
        // context uses them.
        ctx->errmsg = *value;
    }

    return VLN_OK;
}


/* The SSI variable of name in the main context, made when absent. */
static vln_str_t *
vln_http_ssi_variable_slot(vln_http_request_t *r, vln_str_t *name,
    vln_uint_t key)
{
    vln_str_t           *vv;
    vln_http_ssi_var_t  *var;
    vln_http_ssi_ctx_t  *mctx;

    vv = vln_http_ssi_get_variable(r, name, key);
    if (vv) {
        return vv;
    }

    mctx = vln_http_ssi_main_ctx(r);

    // Made on first use. A list grows by adding parts and does not move its elements, so the slots
    // handed out stay valid.
    if (mctx->variables == NULL) {
        mctx->variables = vln_list_create(r->pool, 4,
                                          sizeof(vln_http_ssi_var_t));
        if (mctx->variables == NULL) {
            return NULL;
        }
    }

    var = (vln_http_ssi_var_t *) vln_list_push(mctx->variables);
    if (var == NULL) {
        return NULL;
    }

    // The name's bytes are shared, not copied, and must already be lowercase because lookups
    // compare them exactly.
    var->name = *name;
    var->key = key;
    var->value.len = 0;
    var->value.data = NULL;

    return &var->value;
}


// Lowercases and hashes the name, then returns the value's slot for the caller to fill, or NULL
// when memory runs out.
vln_str_t *
vln_http_ssi_set_slot(vln_http_request_t *r, vln_str_t *name)
{
    vln_uint_t  key;

    key = vln_hash_strlow(name->data, name->data, name->len);

    return vln_http_ssi_variable_slot(r, name, key);
}


static vln_int_t
vln_http_ssi_set(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t **params)
{
    vln_int_t   rc;
    vln_str_t  *name, *value, *vv;

    name = params[VLN_HTTP_SSI_SET_VAR];
    value = params[VLN_HTTP_SSI_SET_VALUE];

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "ssi set \"%V\" \"%V\"", name, value);

    // Expanded before the slot is asked for, so a failure creates no variable and the value may
    // use the old one: with x as "a", setting x to "${x}b" stores "ab".
    rc = vln_http_ssi_evaluate_string(r, ctx, value, 0);

    if (rc != VLN_OK) {
        return rc;
    }

    vv = vln_http_ssi_set_slot(r, name);
    if (vv == NULL) {
        return VLN_ERROR;
    }

    *vv = *value;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "set: \"%V\"=\"%V\"", name, value);

    return VLN_OK;
}


/* Whether expr holds (a value that is not empty, or a comparison):
 * VLN_OK, VLN_DECLINED, or an error. */
static vln_int_t
vln_http_ssi_expression(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t *expr)
{
    u_char     *p, *last;
    vln_int_t   rc;
    vln_str_t   left, right;
    vln_uint_t  negative, equal;

    // Splits the text in one pass from the front: "$a != /^x/" gives left "$a", negative 1 and the
    // pattern "^x".
    p = expr->data;
    last = expr->data + expr->len;

    left.data = p;

    // A space, "=" or "!" ends the left side. Capitals are lowercased before expansion, so the
    // values put in for variables keep their case.
    while (p < last) {
        if (*p >= 'A' && *p <= 'Z') {
            *p |= 0x20;

        } else if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9')
                     || *p == '$' || *p == '{' || *p == '}' || *p == '_'
                     || *p == '"' || *p == '\''))
        {
            break;
        }

        p++;
    }

    left.len = p - left.data;

    while (p < last && *p == ' ') {
        p++;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "left: \"%V\"", &left);

    rc = vln_http_ssi_evaluate_string(r, ctx, &left, 0);

    if (rc != VLN_OK) {
        return rc;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "evaluated left: \"%V\"", &left);

    if (p == last) {
        return left.len ? VLN_OK : VLN_DECLINED;
    }

    if (*p == '=') {
        negative = 0;
        p++;

    } else if (*p == '!' && p + 1 < last && p[1] == '=') {
        negative = 1;
        p += 2;

    } else {
        goto invalid_expression;
    }

    while (p < last && *p == ' ') {
        p++;
    }

    // A pattern needs a slash at both ends, and two bytes at least so that these are not the same
    // byte; a lone "/" is compared as plain text.
    if (last - p >= 2 && *p == '/') {
        if (last[-1] != '/') {
            goto invalid_expression;
        }

        // Drops both slashes: for "/ab/" last - p is 4, so the length is 2, starting at "a".
        right.len = last - p - 2;
        right.data = p + 1;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "right: \"%V\"", &right);

        // The flag makes the expansion write the pattern to a new buffer with a zero byte after
        // it. A backslash goes only before a backslash, a quote or "$", so \d reaches the regex
        // unchanged.
        rc = vln_http_ssi_evaluate_string(r, ctx, &right,
                                          VLN_HTTP_SSI_ADD_ZERO);
        if (rc != VLN_OK) {
            return rc;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "evaluated right: \"%V\"", &right);

        rc = vln_http_ssi_regex_match(r, &right, &left);

        if (rc == VLN_OK) {
            equal = 1;

        } else if (rc == VLN_DECLINED) {
            equal = 0;

        } else {
            return rc;
        }

    } else {
        right.len = last - p;
        right.data = p;

        // A leading "\/" stands for a plain slash, so a text that begins with one can be compared
        // without being taken for a pattern.
        if (right.len >= 2 && right.data[0] == '\\' && right.data[1] == '/') {
            right.data++;
            right.len--;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "right: \"%V\"", &right);

        rc = vln_http_ssi_evaluate_string(r, ctx, &right, 0);
        if (rc != VLN_OK) {
            return rc;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "evaluated right: \"%V\"", &right);

        // Two empty sides are equal without a comparison call, as an unknown variable leaves its
        // data pointer NULL.
        equal = left.len == right.len
                && (left.len == 0
                    || vln_strncmp(left.data, right.data, left.len) == 0);
    }

    // With "!=" negative is 1 and turns the result round: equal 1 gives VLN_DECLINED, equal 0
    // gives VLN_OK.
    return equal != negative ? VLN_OK : VLN_DECLINED;

invalid_expression:

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "invalid expression in \"%V\"", expr);

    return VLN_HTTP_SSI_ERROR;
}


/* if and elif */
static vln_int_t
vln_http_ssi_if(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t **params)
{
    vln_int_t   rc;
    vln_str_t  *expr;

    // The length of the name tells "if" from "elif", which shares this handler and belongs inside
    // an if.
    if (ctx->command.len == 2 && ctx->conditional) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "the \"if\" command inside the \"if\" command");
        return VLN_HTTP_SSI_ERROR;
    }

    // A branch was already taken, so this one is skipped unevaluated, and a pattern in it cannot
    // replace the captures of the taken branch.
    if (ctx->output_chosen) {
        ctx->output = 0;
        return VLN_OK;
    }

    expr = params[VLN_HTTP_SSI_IF_EXPR];

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "ssi if expr=\"%V\"", expr);

    rc = vln_http_ssi_expression(r, ctx, expr);

    if (rc == VLN_OK) {
        ctx->output = 1;
        ctx->output_chosen = 1;

    } else if (rc == VLN_DECLINED) {
        // output_chosen stays 0, so a later elif or else still gets its turn.
        ctx->output = 0;

    } else {
        return rc;
    }

    ctx->conditional = VLN_HTTP_SSI_COND_IF;

    return VLN_OK;
}


static vln_int_t
vln_http_ssi_else(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t **params)
{
    (void) params;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0, "ssi else");

    ctx->output = !ctx->output_chosen;
    ctx->conditional = VLN_HTTP_SSI_COND_ELSE;

    return VLN_OK;
}


static vln_int_t
vln_http_ssi_endif(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t **params)
{
    (void) params;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0, "ssi endif");

    // Back to the state outside an if. Were output_chosen left at 1, the next if would be skipped
    // without being evaluated.
    ctx->output = 1;
    ctx->output_chosen = 0;
    ctx->conditional = 0;

    return VLN_OK;
}


static vln_int_t
vln_http_ssi_block(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t **params)
{
    vln_http_ssi_ctx_t    *mctx;
    vln_http_ssi_block_t  *bl;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0, "ssi block");

    mctx = vln_http_ssi_main_ctx(r);

    if (mctx->blocks == NULL) {
        mctx->blocks = vln_array_create(r->pool, 4,
                                        sizeof(vln_http_ssi_block_t));
        if (mctx->blocks == NULL) {
            return VLN_HTTP_SSI_ERROR;
        }
    }

    bl = (vln_http_ssi_block_t *) vln_array_push(mctx->blocks);
    if (bl == NULL) {
        return VLN_HTTP_SSI_ERROR;
    }

    // The name shares the parameter's bytes, and the block starts without buffers.
    bl->name = *params[VLN_HTTP_SSI_BLOCK_NAME];
    bl->bufs = NULL;
    bl->count = 0;

    // The text up to endblock is not shown where it stands; the block flag marks it as the block's
    // own.
    ctx->output = 0;
    ctx->block = 1;

    return VLN_OK;
}


static vln_int_t
vln_http_ssi_endblock(vln_http_request_t *r, vln_http_ssi_ctx_t *ctx,
    vln_str_t **params)
{
    (void) params;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "ssi endblock");

    ctx->output = 1;
    ctx->block = 0;

    return VLN_OK;
}
