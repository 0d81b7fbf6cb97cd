/*
 * `if` blocks of the rewrite module: the condition compiles into the
 * level's program, followed by a jump over the block, whose directives
 * compile into the same program.  The block is an unnamed location of
 * its own, merged like a nested one and reached only through this jump,
 * never through the location search.
 */
#include "vln_http_rewrite_module.h"
#include "vln_http_core_handlers.h"


static char *vln_http_rewrite_if_condition(vln_conf_t *cf,
    vln_http_rewrite_loc_conf_t *lcf);
static char *vln_http_rewrite_if_compare(vln_conf_t *cf,
    vln_http_rewrite_loc_conf_t *lcf, vln_str_t *op, vln_str_t *operand);
static char *vln_http_rewrite_if_file(vln_conf_t *cf,
    vln_http_rewrite_loc_conf_t *lcf, vln_str_t *op, vln_str_t *operand);


// Logs the word that broke the condition and yields VLN_CONF_ERROR, so a caller can report and
// fail in a single return.
static char *
vln_http_rewrite_invalid(vln_conf_t *cf, vln_str_t *word)
{
    vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid condition \"%V\"", word);
    return VLN_CONF_ERROR;
}


// conf is the enclosing level's record, so the codes land in that level's program in the order
// condition, jump, block. The jump is appended before the block is read, and its distance is
// filled in afterwards, once the length of the block's codes is known.
char *
vln_http_rewrite_if(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                          *rv;
    size_t                         offset;
    vln_uint_t                     type;
    vln_http_conf_ctx_t           *ctx, *pctx;
    vln_http_core_loc_conf_t      *clcf, *pclcf;
    vln_http_rewrite_loc_conf_t   *lcf, *nlcf;
    vln_http_script_if_code_t     *if_code;

    (void) cmd;

    lcf = (vln_http_rewrite_loc_conf_t *) conf;
    pctx = (vln_http_conf_ctx_t *) cf->ctx;

    ctx = vln_http_core_new_level(cf, 0);
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    // Two core records are in play: pclcf belongs to the enclosing level and owns the locations
    // list, while clcf belongs to the new level made for the block and is added to that list.
    pclcf = (vln_http_core_loc_conf_t *)
                pctx->loc_conf[vln_http_core_module.ctx_index];
    clcf = (vln_http_core_loc_conf_t *)
               ctx->loc_conf[vln_http_core_module.ctx_index];

    clcf->name = pclcf->name;
    clcf->noname = 1;

    if (vln_http_add_location(cf, &pclcf->locations, clcf) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // The condition has to be compiled before the jump is appended, because the jump acts on the
    // result that these codes leave.
    if (vln_http_rewrite_if_condition(cf, lcf) != VLN_CONF_OK) {
        return VLN_CONF_ERROR;
    }

    if_code = (vln_http_script_if_code_t *)
                  vln_http_script_start_code(cf->pool, &lcf->codes,
                                            sizeof(vln_http_script_if_code_t));
    if (if_code == NULL) {
        return VLN_CONF_ERROR;
    }

    if_code->code = vln_http_script_if_code;
    if_code->next = 0;

    // Only a block inside a location hands its own loc_conf array to the jump; at server level the
    // field stays NULL. The type goes to the parser as the context in which the block's directives
    // are read.
    if (cf->cmd_type == VLN_HTTP_SRV_CONF) {
        if_code->loc_conf = NULL;
        type = VLN_HTTP_SIF_CONF;

    } else {
        if_code->loc_conf = ctx->loc_conf;
        type = VLN_HTTP_LIF_CONF;
    }

    /* the block's directives go on in this level's program, which may
     * move while it grows: keep the jump's place as an offset */
    offset = (u_char *) if_code - (u_char *) lcf->codes->elts;

    nlcf = (vln_http_rewrite_loc_conf_t *)
               ctx->loc_conf[vln_http_rewrite_module.ctx_index];
    // The array exists by now, since the condition and the jump were appended to it. Both records
    // share the array header and not just its elements, so growth caused by the block is seen
    // through lcf as well.
    nlcf->codes = lcf->codes;

    rv = vln_http_core_parse_level(cf, ctx, type);

    if (rv != VLN_CONF_OK) {
        return rv;
    }

    if_code = (vln_http_script_if_code_t *)
                  ((u_char *) lcf->codes->elts + offset);

    // The program is counted in bytes, and the distance runs from the start of the jump record to
    // the program's end. With the jump at offset 40 and a program of 120 bytes, next becomes 80;
    // an empty block leaves just the size of the record.
    if_code->next = (u_char *) lcf->codes->elts + lcf->codes->nelts
                    - (u_char *) if_code;

    /* the block has no program of its own */
    nlcf->codes = NULL;

    return VLN_CONF_OK;
}


/*
 * The words between "if" and "{": "(" and ")" stripped (alone or stuck
 * to the first and last word), then a variable alone, a comparison or
 * match, or a file test.
 */
static char *
vln_http_rewrite_if_condition(vln_conf_t *cf, vln_http_rewrite_loc_conf_t *lcf)
{
    u_char                      *p;
    size_t                       len;
    vln_int_t                    index;
    vln_str_t                   *value, name;
    vln_uint_t                   cur, last;

    value = (vln_str_t *) cf->args->elts;
    last = cf->args->nelts - 1;

    if (value[1].len < 1 || value[1].data[0] != '(') {
        return vln_http_rewrite_invalid(cf, &value[1]);
    }

    // For `( $a )` the condition starts at word 2; for `($a)` it stays at word 1, whose bracket is
    // cut off by moving the data pointer.
    if (value[1].len == 1) {
        cur = 2;

    } else {
        cur = 1;
        value[1].len--;
        value[1].data++;
    }

    // This runs after the opening bracket is cut, which matters when both sit in one word: `()`
    // has become ")", so last drops to 0 and the cur > last test below refuses the empty
    // condition.
    if (value[last].len < 1 || value[last].data[value[last].len - 1] != ')') {
        return vln_http_rewrite_invalid(cf, &value[last]);
    }

    if (value[last].len == 1) {
        last--;

    } else {
        value[last].len--;
        value[last].data[value[last].len] = '\0';
    }

    if (cur > last || cur >= cf->args->nelts) {
        return vln_http_rewrite_invalid(cf, &value[last]);
    }

    len = value[cur].len;
    p = value[cur].data;

    // A lone "$" has no name after it and falls through to the refusal at the end.
    if (len > 1 && p[0] == '$') {

        // A variable stands alone or is followed by exactly an operator and one operand: `($a =
        // b)` gives cur 1 and last 3.
        if (cur != last && cur + 2 != last) {
            return vln_http_rewrite_invalid(cf, &value[cur]);
        }

        name.len = len - 1;
        name.data = p + 1;

        index = vln_http_get_variable_index(cf, &name);
        if (index == VLN_ERROR) {
            return VLN_CONF_ERROR;
        }

        // The variable is pushed first, so its value is already there when the operand and
        // operator codes appended by vln_http_rewrite_if_compare run.
        if (vln_http_rewrite_var_code(cf, lcf, vln_http_script_var_code, index)
            != VLN_CONF_OK)
        {
            return VLN_CONF_ERROR;
        }

        if (cur == last) {
            return VLN_CONF_OK;
        }

        return vln_http_rewrite_if_compare(cf, lcf, &value[cur + 1],
                                           &value[last]);
    }

    // The length is tested first, so p[1] is read only from a word that has it. Which letter
    // follows the dash is checked in vln_http_rewrite_if_file.
    if ((len == 2 && p[0] == '-')
        || (len == 3 && p[0] == '!' && p[1] == '-'))
    {
        if (cur + 1 != last) {
            return vln_http_rewrite_invalid(cf, &value[cur]);
        }

        return vln_http_rewrite_if_file(cf, lcf, &value[cur], &value[last]);
    }

    return vln_http_rewrite_invalid(cf, &value[cur]);
}


/* "=", "!=" or a match of the pushed variable against operand. */
static char *
vln_http_rewrite_if_compare(vln_conf_t *cf, vln_http_rewrite_loc_conf_t *lcf,
    vln_str_t *op, vln_str_t *operand)
{
    vln_uint_t                     negative, caseless;
    vln_http_script_code_pt       *code;
    vln_http_script_regex_code_t  *regex;

    if ((op->len == 1 && op->data[0] == '=')
        || (op->len == 2 && op->data[0] == '!' && op->data[1] == '='))
    {
        // The operand's codes go in before the comparing code, which needs both values evaluated.
        if (vln_http_rewrite_value(cf, lcf, operand) != VLN_CONF_OK) {
            return VLN_CONF_ERROR;
        }

        // The comparison takes no arguments of its own, so its code is a bare function pointer in
        // a slot of pointer size.
        code = (vln_http_script_code_pt *)
                   vln_http_script_start_code(cf->pool, &lcf->codes,
                                              sizeof(uintptr_t));
        if (code == NULL) {
            return VLN_CONF_ERROR;
        }

        *code = (op->len == 1) ? vln_http_script_equal_code
                               : vln_http_script_not_equal_code;
        return VLN_CONF_OK;
    }

    // negative is also used as an index and a length: it is 1 after a leading "!", so
    // op->data[negative] is the character that follows. "!~*" has length 3 = 2 + 1 and is
    // caseless; "!~" has 2 = 1 + 1 and is not.
    negative = (op->len >= 1 && op->data[0] == '!');

    if (!((op->len == 1 + negative && op->data[negative] == '~')
          || (op->len == 2 + negative && op->data[negative] == '~'
              && op->data[negative + 1] == '*')))
    {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "unexpected \"%V\" in condition", op);
        return VLN_CONF_ERROR;
    }

    caseless = (op->len == 2 + negative);

    regex = (vln_http_script_regex_code_t *)
                vln_http_script_start_code(cf->pool, &lcf->codes,
                                      sizeof(vln_http_script_regex_code_t));
    if (regex == NULL) {
        return VLN_CONF_ERROR;
    }

    vln_memzero(regex, sizeof(vln_http_script_regex_code_t));

    regex->regex = vln_http_rewrite_regex(cf, operand, caseless);
    if (regex->regex == NULL) {
        return VLN_CONF_ERROR;
    }

    regex->code = vln_http_script_regex_start_code;
    regex->next = sizeof(vln_http_script_regex_code_t);
    regex->test = 1;
    regex->negative_test = negative ? 1 : 0;
    regex->name = *operand;

    return VLN_CONF_OK;
}


/* -f, -d, -e, -x and their "!" forms on the NUL-ended operand. */
static char *
vln_http_rewrite_if_file(vln_conf_t *cf, vln_http_rewrite_loc_conf_t *lcf,
    vln_str_t *op, vln_str_t *operand)
{
    u_char                        kind;
    vln_uint_t                    negative, n;
    vln_http_script_file_code_t  *fop;

    // The letter is at index 1 in "-f" and at index 2 in "!-f"; the caller has already checked
    // that the word is long enough.
    negative = (op->data[0] == '!');
    kind = op->data[negative + 1];

    switch (kind) {
    case 'f':
        n = vln_http_script_file_plain;
        break;
    case 'd':
        n = vln_http_script_file_dir;
        break;
    case 'e':
        n = vln_http_script_file_exists;
        break;
    case 'x':
        n = vln_http_script_file_exec;
        break;
    default:
        return vln_http_rewrite_invalid(cf, op);
    }

    /* the word has room for its NUL, which the path keeps */
    operand->data[operand->len] = '\0';
    // The length must grow before the operand is compiled, so that the NUL becomes part of the
    // value the file test receives.
    operand->len++;

    if (vln_http_rewrite_value(cf, lcf, operand) != VLN_CONF_OK) {
        return VLN_CONF_ERROR;
    }

    fop = (vln_http_script_file_code_t *)
              vln_http_script_start_code(cf->pool, &lcf->codes,
                                         sizeof(vln_http_script_file_code_t));
    if (fop == NULL) {
        return VLN_CONF_ERROR;
    }

    fop->code = vln_http_script_file_code;
    // This relies on each negated test being numbered one above its plain form, an order the
    // vln_http_script_file_* constants must keep.
    fop->op = n + negative;

    return VLN_CONF_OK;
}
