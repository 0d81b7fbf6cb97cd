/*
 * The variable registry: definitions by name and by prefix while the
 * configuration is read, the indexed list bound to them at the end of
 * the http block, and the lookups of a request's values.
 */
#include "vln_http.h"


// Definitions are collected while the configuration is read, exact names as separately allocated
// objects in a key list and prefixes as elements of an array, while names asked for by index go
// into a list of their own. During a request a value is reached by index, through the request's
// slot, or by name, through the hash and then the prefixes. A hashed definition marked as indexed
// is sent on to its slot, so both ways share one cached value. The getters called from here all
// pass through one counter that bounds how deep they nest.
vln_http_variable_value_t  vln_http_variable_null_value =
    { 0, 1, 0, 0, 0, (u_char *) "" };
vln_http_variable_value_t  vln_http_variable_true_value =
    { 1, 1, 0, 0, 0, (u_char *) "1" };


/* Evaluations left before variables that use each other are stopped;
 * one thread evaluates, so a plain counter serves. */
static vln_uint_t  vln_http_variable_depth = VLN_HTTP_MAX_VARIABLE_DEPTH;


static vln_http_core_main_conf_t *
vln_http_variables_main_conf(vln_conf_t *cf)
{
    return (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);
}


/* v becomes a definition of name (copied lower-cased) without handlers.
 * VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_variable_init(vln_conf_t *cf, vln_http_variable_t *v,
    vln_str_t *name, vln_uint_t flags)
{
    v->name.len = name->len;
    // The definition owns a lower-cased copy of the name, so the caller's string may go away. The
    // prefix search during a request compares bytes exactly and depends on this lower case.
    v->name.data = (u_char *) vln_pnalloc(cf->pool, name->len);
    if (v->name.data == NULL) {
        return VLN_ERROR;
    }

    vln_strlow(v->name.data, name->data, name->len);

    v->set_handler = NULL;
    v->get_handler = NULL;
    v->data = 0;
    v->flags = flags;
    v->index = 0;

    return VLN_OK;
}


/* A name registered again: only a changeable definition may be, and
 * one registered without the weak bit is no longer weak. */
static vln_http_variable_t *
vln_http_variable_again(vln_conf_t *cf, vln_http_variable_t *v,
    vln_str_t *name, vln_uint_t flags)
{
    // A name first registered with flags 0 cannot be registered again. A changeable one is handed
    // back with its handlers and data untouched, and it is the caller who replaces them.
    if (!(v->flags & VLN_HTTP_VAR_CHANGEABLE)) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the duplicate \"%V\" variable", name);
        return NULL;
    }

    // The weak bit can only be removed here: weak then strong clears it, strong then weak leaves
    // it clear. The other bits of the new flags are ignored. Binding lets a prefix take over a
    // weak definition, so clearing the bit makes the exact name win.
    if (!(flags & VLN_HTTP_VAR_WEAK)) {
        v->flags &= ~VLN_HTTP_VAR_WEAK;
    }

    return v;
}


// The definition is itself the array element, so the pointer returned leads into the array. Only
// prefixes equal in full, without regard to case, count as the same; "a_" and "a_b_" are two
// separate entries.
static vln_http_variable_t *
vln_http_add_prefix_variable(vln_conf_t *cf, vln_str_t *name,
    vln_uint_t flags)
{
    vln_uint_t                  i;
    vln_http_variable_t        *v;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = vln_http_variables_main_conf(cf);

    v = (vln_http_variable_t *) cmcf->prefix_variables.elts;

    for (i = 0; i < cmcf->prefix_variables.nelts; i++) {
        if (name->len != v[i].name.len
            || vln_strncasecmp(name->data, v[i].name.data, name->len) != 0)
        {
            continue;
        }

        return vln_http_variable_again(cf, &v[i], name, flags);
    }

    v = (vln_http_variable_t *) vln_array_push(&cmcf->prefix_variables);
    if (v == NULL) {
        return NULL;
    }

    if (vln_http_variable_init(cf, v, name, flags) != VLN_OK) {
        return NULL;
    }

    return v;
}


// A new definition comes back without handlers, and the caller fills in getter, setter and data.
// The search is linear because the hash is not built until the http block ends. Names flagged as
// prefixes leave early and are not entered in the key list, so one text may be both an exact name
// and a prefix.
vln_http_variable_t *
vln_http_add_variable(vln_conf_t *cf, vln_str_t *name, vln_uint_t flags)
{
    vln_int_t                   rc;
    vln_uint_t                  i;
    vln_hash_key_t             *key;
    vln_http_variable_t        *v;
    vln_http_core_main_conf_t  *cmcf;

    // Tested before the prefix flag, so that both registries refuse an empty name. An empty prefix
    // would match whatever name is looked up.
    if (name->len == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid variable name \"$\"");
        return NULL;
    }

    if (flags & VLN_HTTP_VAR_PREFIX) {
        return vln_http_add_prefix_variable(cf, name, flags);
    }

    cmcf = vln_http_variables_main_conf(cf);

    key = (vln_hash_key_t *) cmcf->variables_keys->keys.elts;

    for (i = 0; i < cmcf->variables_keys->keys.nelts; i++) {
        if (name->len != key[i].key.len
            || vln_strncasecmp(name->data, key[i].key.data, name->len) != 0)
        {
            continue;
        }

        return vln_http_variable_again(cf,
                   (vln_http_variable_t *) key[i].value, name, flags);
    }

    // The key list holds just the address of this object, so handlers set by the caller after the
    // return are still seen when names are bound.
    v = (vln_http_variable_t *) vln_palloc(cf->pool,
                                           sizeof(vln_http_variable_t));
    if (v == NULL) {
        return NULL;
    }

    if (vln_http_variable_init(cf, v, name, flags) != VLN_OK) {
        return NULL;
    }

    rc = vln_hash_add_key(cmcf->variables_keys, &v->name, v, 0);

    if (rc == VLN_ERROR) {
        return NULL;
    }

    // Equal names were already dealt with in the loop above, so this is a refusal by the key list
    // itself and is logged with its own text.
    if (rc == VLN_BUSY) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "conflicting variable name \"%V\"", name);
        return NULL;
    }

    return v;
}


// Only the name is recorded, with no handler, so a directive may use a variable before its
// definition is registered. Asking again for a name in whatever case gives the same index: on an
// empty list "uri", "host" and "URI" give 0, 1 and 0.
vln_int_t
vln_http_get_variable_index(vln_conf_t *cf, vln_str_t *name)
{
    vln_uint_t                  i;
    vln_http_variable_t        *v;
    vln_http_core_main_conf_t  *cmcf;

    if (name->len == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid variable name \"$\"");
        return VLN_ERROR;
    }

    cmcf = vln_http_variables_main_conf(cf);

    v = (vln_http_variable_t *) cmcf->variables.elts;

    // A null elts shows that the list has not been created yet; the first name asked for creates
    // it.
    if (v == NULL) {
        if (vln_array_init(&cmcf->variables, cf->pool, 4,
                           sizeof(vln_http_variable_t))
            != VLN_OK)
        {
            return VLN_ERROR;
        }

    } else {
        for (i = 0; i < cmcf->variables.nelts; i++) {
            if (name->len == v[i].name.len
                && vln_strncasecmp(name->data, v[i].name.data, name->len)
                   == 0)
            {
                return (vln_int_t) i;
            }
        }
    }

    v = (vln_http_variable_t *) vln_array_push(&cmcf->variables);
    if (v == NULL) {
        return VLN_ERROR;
    }

    if (vln_http_variable_init(cf, v, name, 0) != VLN_OK) {
        return VLN_ERROR;
    }

    // The push has already counted the new element, hence the minus one. The number is also the
    // position of the value in r->variables, and binding copies it into the definition.
    v->index = cmcf->variables.nelts - 1;

    return (vln_int_t) v->index;
}


/* Runs v's getter on value under the depth guard: VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_variable_evaluate(vln_http_request_t *r, vln_http_variable_t *v,
    vln_http_variable_value_t *value, uintptr_t data)
{
    vln_int_t  rc;

    // The test comes before the decrement because the counter is unsigned and would wrap at 0. If
    // $a needs $b and $b needs $a, each getter entered takes one level, and once 100 are nested
    // the next call fails here.
    if (vln_http_variable_depth == 0) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "cycle while evaluating variable \"%V\"", &v->name);
        return VLN_ERROR;
    }

    vln_http_variable_depth--;

    rc = v->get_handler(r, value, data);

    // Given back whatever rc is; otherwise each failed evaluation would lower the limit for all
    // later ones in this process.
    vln_http_variable_depth++;

    return rc;
}


// The slot is filled on first use and then returned as it is, even when its value is marked not
// cacheable. Callers that need such a value fresh use vln_http_get_flushed_variable.
vln_http_variable_value_t *
vln_http_get_indexed_variable(vln_http_request_t *r, vln_uint_t index)
{
    vln_http_variable_t        *v;
    vln_http_variable_value_t  *value;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               r->main_conf[vln_http_core_module.ctx_index];

    if (cmcf->variables.nelts <= index) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, 0,
                      "unknown variable index: %ui", index);
        return NULL;
    }

    value = &r->variables[index];

    // A value known to be missing is as final as a valid one, so the getter does not run again for
    // it. A getter that asks for its own index before either bit is set does run again, and the
    // depth guard ends that recursion.
    if (value->not_found || value->valid) {
        return value;
    }

    v = (vln_http_variable_t *) cmcf->variables.elts;

    if (vln_http_variable_evaluate(r, &v[index], value, v[index].data)
        == VLN_OK)
    {
        // Applied after the getter, so the definition's flag wins over a getter that cleared the
        // bit, as vln_http_variable_unknown_header does. A bit the getter set itself is kept.
        if (v[index].flags & VLN_HTTP_VAR_NOCACHEABLE) {
            value->no_cacheable = 1;
        }

        return value;
    }

    // This caller gets null, but the slot is left marked as not found, so a later call with the
    // same index gets the slot back instead of a second attempt.
    value->valid = 0;
    value->not_found = 1;

    return NULL;
}


// The index must be one handed out by vln_http_get_variable_index, because the slot is read here
// before the range check in the indexed lookup is reached.
vln_http_variable_value_t *
vln_http_get_flushed_variable(vln_http_request_t *r, vln_uint_t index)
{
    vln_http_variable_value_t  *v;

    v = &r->variables[index];

    if (v->valid || v->not_found) {
        if (!v->no_cacheable) {
            return v;
        }

        // Both bits have to be cleared, since the indexed lookup returns a slot with either of
        // them set without running its getter.
        v->valid = 0;
        v->not_found = 0;
    }

    return vln_http_get_indexed_variable(r, index);
}


/* The last prefix definition that begins name, a prefix equal to the
 * whole name ending the search; null when none does. */
static vln_http_variable_t *
vln_http_find_prefix_variable(vln_array_t *prefixes, vln_str_t *name)
{
    vln_uint_t            i;
    vln_http_variable_t  *v, *found;

    v = (vln_http_variable_t *) prefixes->elts;
    found = NULL;

    for (i = 0; i < prefixes->nelts; i++) {
        if (name->len >= v[i].name.len
            && vln_strncmp(name->data, v[i].name.data, v[i].name.len) == 0)
        {
            found = &v[i];

            if (name->len == v[i].name.len) {
                break;
            }
        }
    }

    return found;
}


// An exact name in the hash is taken before the prefixes are looked at. Values that have no slot
// are allocated from the request's pool on every call, so asking twice runs the getter twice.
vln_http_variable_value_t *
vln_http_get_variable(vln_http_request_t *r, vln_str_t *name, vln_uint_t key)
{
    vln_http_variable_t        *v;
    vln_http_variable_value_t  *value;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               r->main_conf[vln_http_core_module.ctx_index];

    v = (vln_http_variable_t *) vln_hash_find(&cmcf->variables_hash, key,
                                              name->data, name->len);

    if (v) {
        // The bit and the index were put into the definition when names were bound. Using the slot
        // spares a second evaluation unless its value is marked not cacheable.
        if (v->flags & VLN_HTTP_VAR_INDEXED) {
            return vln_http_get_flushed_variable(r, v->index);
        }

        value = (vln_http_variable_value_t *)
                    vln_pcalloc(r->pool, sizeof(vln_http_variable_value_t));
        if (value == NULL) {
            return NULL;
        }

        if (vln_http_variable_evaluate(r, v, value, v->data) == VLN_OK) {
            return value;
        }

        return NULL;
    }

    value = (vln_http_variable_value_t *)
                vln_pcalloc(r->pool, sizeof(vln_http_variable_value_t));
    if (value == NULL) {
        return NULL;
    }

    v = vln_http_find_prefix_variable(&cmcf->prefix_variables, name);

    if (v) {
        // A prefix getter receives the address of the full name instead of the definition's data,
        // because it has to read what follows the prefix. Binding passes the same kind of pointer
        // for indexed names.
        if (vln_http_variable_evaluate(r, v, value, (uintptr_t) name)
            == VLN_OK)
        {
            return value;
        }

        return NULL;
    }

    value->not_found = 1;

    return value;
}


/* Whether header line h is named as var after its first prefix bytes,
 * the line's name lower-cased and "-" read as "_". */
static vln_uint_t
vln_http_header_is_named(vln_header_line_t *h, vln_str_t *var, size_t prefix)
{
    u_char      ch;
    vln_uint_t  n;

    // Equal lengths keep the index n + prefix inside var, which must be at least prefix bytes
    // long. For var "http_x_id" and prefix 5, the line "X-Id" has 4 bytes, 9 - 5 = 4, and compares
    // as "x_id". Only the line's name is lower-cased, so var must already be.
    if (h->hash == 0 || h->name.len != var->len - prefix) {
        return 0;
    }

    for (n = 0; n < h->name.len; n++) {
        ch = vln_tolower(h->name.data[n]);

        if (ch == '-') {
            ch = '_';
        }

        if (var->data[n + prefix] != ch) {
            return 0;
        }
    }

    return 1;
}


vln_int_t
vln_http_variable_unknown_header(vln_http_request_t *r,
    vln_http_variable_value_t *v, vln_str_t *var, vln_list_part_t *part,
    size_t prefix)
{
    u_char             *p;
    size_t              len;
    vln_uint_t          i, pass, found;
    vln_list_part_t    *first;
    vln_header_line_t  *header, *one;

    // The walk moves part along the list, so its head is kept for the second pass.
    first = part;
    len = 0;
    found = 0;
    one = NULL;
    p = NULL;

    /* the first pass counts the matching lines and their bytes, the
     * second joins them (lines linked by name stay as they are) */
    for (pass = 0; pass < 2; pass++) {

        part = first;
        header = (vln_header_line_t *) part->elts;

        for (i = 0; /* void */; i++) {

            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }

                part = part->next;
                header = (vln_header_line_t *) part->elts;
                i = 0;
            }

            if (!vln_http_header_is_named(&header[i], var, prefix)) {
                continue;
            }

            if (pass == 0) {
                len += header[i].value.len + (found ? 2 : 0);
                found++;
                one = &header[i];
                continue;
            }

            if (p != v->data) {
                *p++ = ','; *p++ = ' ';
            }

            p = vln_cpymem(p, header[i].value.data, header[i].value.len);
        }

        if (pass == 1) {
            break;
        }

        // A missing header is a result and not a failure, hence VLN_OK with the mark set.
        if (found == 0) {
            v->not_found = 1;
            return VLN_OK;
        }

        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;

        // With a single match, one is that line and its bytes are used in place, with no
        // allocation and no second pass.
        if (found == 1) {
            v->len = (unsigned) one->value.len;
            v->data = one->value.data;
            return VLN_OK;
        }

        p = (u_char *) vln_pnalloc(r->pool, len);
        if (p == NULL) {
            return VLN_ERROR;
        }

        v->len = (unsigned) len;
        v->data = p;
    }

    return VLN_OK;
}
