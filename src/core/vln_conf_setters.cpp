/*
 * Generic directive setters and their post handlers.
 */
#include "vln_core.h"
#include "vln_parse.h"
#include "vln_conf_setters.h"


/* The parser prints a returned text after the directive's name. */
#define VLN_CONF_DUPLICATE  (char *) "is duplicate"
#define VLN_CONF_INVALID    (char *) "invalid value"


/* The field a generic setter writes. */
#define vln_conf_field(type, conf, cmd)                                       \
    ((type *) ((char *) (conf) + (cmd)->offset))


/* Directive words compare caseless, lengths first. */
static vln_uint_t
vln_conf_word_is(vln_str_t *word, vln_str_t *name)
{
    // The length test keeps a prefix from matching: "of" is not "off", while "OFF" is.
    return word->len == name->len
           && vln_strncasecmp(word->data, name->data, name->len) == 0;
}


/* The post handler's verdict on a stored field, when there is one. */
static char *
vln_conf_post(vln_conf_t *cf, vln_command_t *cmd, void *field)
{
    // The handler receives the post record itself, not just the field. It can cast that pointer to
    // a larger record with its own settings, as vln_conf_check_num_bounds does, so such a record
    // must begin with the vln_conf_post_t part.
    vln_conf_post_t  *post;

    if (cmd->post == NULL) {
        return VLN_CONF_OK;
    }

    post = (vln_conf_post_t *) cmd->post;

    return post->post_handler(cf, post, field);
}


// Element 0 is the directive's name, so arguments start at 1. Most setters index them without
// looking at nelts; the argument bits in the directive's type must therefore match what its setter
// reads.
static vln_str_t *
vln_conf_args(vln_conf_t *cf)
{
    return (vln_str_t *) cf->args->elts;
}


// The single-value setters share this order: refuse a field that is already set, store the value,
// then let the post handler judge it. The module must fill the field with the unset value
// beforehand, since a zeroed flag would look like one set to off. From -1, "on" stores 1, and a
// second directive at the same level finds 1 and is refused as a duplicate.
char *
vln_conf_set_flag_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t   *value;
    vln_flag_t  *fp;

    static vln_str_t  on = vln_string("on");
    static vln_str_t  off = vln_string("off");

    fp = vln_conf_field(vln_flag_t, conf, cmd);

    if (*fp != VLN_CONF_UNSET) {
        return VLN_CONF_DUPLICATE;
    }

    value = vln_conf_args(cf);

    if (vln_conf_word_is(&value[1], &on)) {
        *fp = 1;

    } else if (vln_conf_word_is(&value[1], &off)) {
        *fp = 0;

    } else {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid value \"%s\" in \"%s\" directive, "
                           "it must be \"on\" or \"off\"",
                           value[1].data, cmd->name.data);
        return VLN_CONF_ERROR;
    }

    return vln_conf_post(cf, cmd, fp);
}


// Here unset means a null data pointer, so the string must start out null. An empty argument still
// counts as given, because the tokenizer allocates at least the closing zero. Only the length and
// pointer are copied; the bytes stay in the pool the words came from.
char *
vln_conf_set_str_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t  *field, *value;

    field = vln_conf_field(vln_str_t, conf, cmd);

    if (field->data) {
        return VLN_CONF_DUPLICATE;
    }

    value = vln_conf_args(cf);

    *field = value[1];

    return vln_conf_post(cf, cmd, field);
}


/*
 * The array a list setter appends to, created from cf's pool while the
 * field is unset.  A null field counts as unset as well: appending to it
 * could only crash.
 */
static vln_array_t *
vln_conf_slot_array(vln_conf_t *cf, vln_array_t **a, size_t size)
{
    if (*a == VLN_CONF_UNSET_PTR || *a == NULL) {
        *a = vln_array_create(cf->pool, 4, size);
    }

    return *a;
}


// Repeating the directive is allowed: each use appends one element, in configuration order. The
// post handler sees just the new element, not the array.
char *
vln_conf_set_str_array_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t     *value, *s;
    vln_array_t   *a;

    a = vln_conf_slot_array(cf, vln_conf_field(vln_array_t *, conf, cmd),
                            sizeof(vln_str_t));
    if (a == NULL) {
        return VLN_CONF_ERROR;
    }

    s = (vln_str_t *) vln_array_push(a);
    if (s == NULL) {
        return VLN_CONF_ERROR;
    }

    value = vln_conf_args(cf);

    *s = value[1];

    return vln_conf_post(cf, cmd, s);
}


// Needs a directive with two arguments, which become the key and the value of one new pair. As
// with the string list, repeats append, and the same key may occur more than once.
char *
vln_conf_set_keyval_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t     *value;
    vln_array_t   *a;
    vln_keyval_t  *kv;

    a = vln_conf_slot_array(cf, vln_conf_field(vln_array_t *, conf, cmd),
                            sizeof(vln_keyval_t));
    if (a == NULL) {
        return VLN_CONF_ERROR;
    }

    kv = (vln_keyval_t *) vln_array_push(a);
    if (kv == NULL) {
        return VLN_CONF_ERROR;
    }

    value = vln_conf_args(cf);

    kv->key = value[1];
    kv->value = value[2];

    return vln_conf_post(cf, cmd, kv);
}


// The number is stored before the post handler runs, so a bounds check reads it from the field. A
// rejected word has already overwritten the unset value by the time the error is returned.
char *
vln_conf_set_num_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t  *value;
    vln_int_t  *np;

    np = vln_conf_field(vln_int_t, conf, cmd);

    if (*np != VLN_CONF_UNSET) {
        return VLN_CONF_DUPLICATE;
    }

    value = vln_conf_args(cf);

    *np = vln_atoi(value[1].data, value[1].len);
    if (*np == VLN_ERROR) {
        return (char *) "invalid number";
    }

    return vln_conf_post(cf, cmd, np);
}


char *
vln_conf_set_size_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    size_t     *sp;
    vln_str_t  *value;

    sp = vln_conf_field(size_t, conf, cmd);

    if (*sp != VLN_CONF_UNSET_SIZE) {
        return VLN_CONF_DUPLICATE;
    }

    value = vln_conf_args(cf);

    *sp = (size_t) vln_parse_size(&value[1]);
    // The field is unsigned, so the error value is cast to the same type before the comparison.
    if (*sp == (size_t) VLN_ERROR) {
        return VLN_CONF_INVALID;
    }

    return vln_conf_post(cf, cmd, sp);
}


char *
vln_conf_set_off_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_off_t  *op;
    vln_str_t  *value;

    op = vln_conf_field(vln_off_t, conf, cmd);

    if (*op != VLN_CONF_UNSET) {
        return VLN_CONF_DUPLICATE;
    }

    value = vln_conf_args(cf);

    *op = vln_parse_offset(&value[1]);
    if (*op == (vln_off_t) VLN_ERROR) {
        return VLN_CONF_INVALID;
    }

    return vln_conf_post(cf, cmd, op);
}


// The 0 passed to vln_parse_time asks for milliseconds; vln_conf_set_sec_slot passes 1 to get
// seconds. The flag must agree with the unit of the field.
char *
vln_conf_set_msec_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t   *value;
    vln_msec_t  *msp;

    msp = vln_conf_field(vln_msec_t, conf, cmd);

    if (*msp != VLN_CONF_UNSET_MSEC) {
        return VLN_CONF_DUPLICATE;
    }

    value = vln_conf_args(cf);

    *msp = (vln_msec_t) vln_parse_time(&value[1], 0);
    if (*msp == (vln_msec_t) VLN_ERROR) {
        return VLN_CONF_INVALID;
    }

    return vln_conf_post(cf, cmd, msp);
}


char *
vln_conf_set_sec_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t       *value;
    vln_time_sec_t  *sp;

    sp = vln_conf_field(vln_time_sec_t, conf, cmd);

    if (*sp != VLN_CONF_UNSET) {
        return VLN_CONF_DUPLICATE;
    }

    value = vln_conf_args(cf);

    *sp = (vln_time_sec_t) vln_parse_time(&value[1], 1);
    if (*sp == (vln_time_sec_t) VLN_ERROR) {
        return VLN_CONF_INVALID;
    }

    return vln_conf_post(cf, cmd, sp);
}


// A num of 0 marks the field as unset, so the record must start zeroed rather than with
// VLN_CONF_UNSET. Arguments "4 4096" give num 4 and size 4096. cmd->post is not consulted.
char *
vln_conf_set_bufs_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t   *value;
    vln_bufs_t  *bufs;

    bufs = vln_conf_field(vln_bufs_t, conf, cmd);

    if (bufs->num) {
        return VLN_CONF_DUPLICATE;
    }

    value = vln_conf_args(cf);

    /* a count or a size of 0 would give no buffer at all */
    bufs->num = vln_atoi(value[1].data, value[1].len);
    if (bufs->num == VLN_ERROR || bufs->num == 0) {
        return VLN_CONF_INVALID;
    }

    bufs->size = (size_t) vln_parse_size(&value[2]);
    if (bufs->size == (size_t) VLN_ERROR || bufs->size == 0) {
        return VLN_CONF_INVALID;
    }

    return VLN_CONF_OK;
}


// cmd->post is the table of names here, not a post handler, and must end with an empty name. The
// first matching entry gives the value. No entry may use VLN_CONF_UNSET_UINT as its value, or a
// repeated directive would go unnoticed.
char *
vln_conf_set_enum_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t        *value;
    vln_uint_t       *np;
    vln_conf_enum_t  *e;

    np = vln_conf_field(vln_uint_t, conf, cmd);

    if (*np != VLN_CONF_UNSET_UINT) {
        return VLN_CONF_DUPLICATE;
    }

    value = vln_conf_args(cf);

    for (e = (vln_conf_enum_t *) cmd->post; e->name.len; e++) {
        if (vln_conf_word_is(&value[1], &e->name)) {
            *np = e->value;
            return VLN_CONF_OK;
        }
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid value \"%s\"",
                       value[1].data);

    return VLN_CONF_ERROR;
}


// Takes any number of words and adds their bits, so a repeated directive extends the set instead
// of being refused. The field must start without the table's bits: with VLN_CONF_UNSET_UINT each
// word would look like a duplicate. With masks 2 and 4, a field of 0 becomes 2, then 6; giving the
// first word again leaves 6 and logs a warning.
char *
vln_conf_set_bitmask_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t           *value;
    vln_uint_t          *np, i;
    vln_conf_bitmask_t  *m;

    np = vln_conf_field(vln_uint_t, conf, cmd);
    value = vln_conf_args(cf);

    for (i = 1; i < cf->args->nelts; i++) {

        for (m = (vln_conf_bitmask_t *) cmd->post; m->name.len; m++) {
            if (vln_conf_word_is(&value[i], &m->name)) {
                break;
            }
        }

        // The search stopped at the table's closing entry, so the word is unknown. Bits from
        // earlier words remain in the field, but the error ends the directive.
        if (m->name.len == 0) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid value \"%s\"",
                               value[i].data);
            return VLN_CONF_ERROR;
        }

        /* a word given twice is harmless, but likely a slip */
        if (*np & m->mask) {
            vln_conf_log_error(VLN_LOG_WARN, cf, 0, "duplicate value \"%s\"",
                               value[i].data);

        } else {
            *np |= m->mask;
        }
    }

    return VLN_CONF_OK;
}


// A post handler that only warns: the value the setter stored stays in force. Both names come from
// the post record, so each deprecated directive needs its own.
char *
vln_conf_deprecated(vln_conf_t *cf, void *post, void *data)
{
    vln_conf_deprecated_t  *d;

    (void) data;

    d = (vln_conf_deprecated_t *) post;

    vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                       "the \"%s\" directive is deprecated, "
                       "use the \"%s\" directive instead",
                       d->old_name, d->new_name);

    return VLN_CONF_OK;
}


// Reads the field as vln_int_t, so it belongs with vln_conf_set_num_slot. Both limits are
// inclusive: with low 1 and high 9, 9 passes and 10 is refused.
char *
vln_conf_check_num_bounds(vln_conf_t *cf, void *post, void *data)
{
    vln_int_t              *np;
    vln_conf_num_bounds_t  *bounds;

    bounds = (vln_conf_num_bounds_t *) post;
    np = (vln_int_t *) data;

    // A high of -1 means no upper limit, so it cannot serve as a real bound. With low 1, a value
    // of 0 is refused and 1 or more passes.
    if (bounds->high == -1) {
        if (*np >= bounds->low) {
            return VLN_CONF_OK;
        }

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "value must be equal to or greater than %i",
                           bounds->low);

        return VLN_CONF_ERROR;
    }

    if (*np >= bounds->low && *np <= bounds->high) {
        return VLN_CONF_OK;
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "value must be between %i and %i",
                       bounds->low, bounds->high);

    return VLN_CONF_ERROR;
}
