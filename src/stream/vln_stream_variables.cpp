/*
 * The stream variable registry: definitions by name and by prefix while
 * the block is read, the indexed list bound to them at the end of the
 * block, and the lookups of a session's values.
 */
#include "vln_stream.h"


// Carries stream variables from registration to lookup. While the block is read, definitions
// gather in a temporary key list or, for prefixes, an array, and users of a name reserve slots in
// the indexed list. At the end of the block each slot is bound to a definition and the keys become
// a hash, after which the key list is gone. In a session an indexed value is kept in s->variables
// under its slot number, while a lookup by name goes through the hash to that slot or a getter,
// and to the prefixes when the hash has no match.
vln_stream_variable_value_t  vln_stream_variable_null_value =
    { 0, 1, 0, 0, 0, (u_char *) "" };


/* Evaluations left before variables that use each other are stopped;
 * one thread evaluates, so a plain counter serves. */
static vln_uint_t  vln_stream_variable_depth = VLN_STREAM_MAX_VARIABLE_DEPTH;


static vln_stream_core_main_conf_t *
vln_stream_variables_main_conf(vln_conf_t *cf)
{
    return (vln_stream_core_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf, vln_stream_core_module);
}


/* v becomes a definition of name (copied lower-cased) without handlers.
 * VLN_OK or VLN_ERROR. */
static vln_int_t
vln_stream_variable_init(vln_conf_t *cf, vln_stream_variable_t *v,
    vln_str_t *name, vln_uint_t flags)
{
    v->name.len = name->len;
    v->name.data = (u_char *) vln_pnalloc(cf->pool, name->len);
    if (v->name.data == NULL) {
        return VLN_ERROR;
    }

    // Lower-cased so that binding and the prefix search can compare case-sensitively. The copy has
    // no terminating zero, so its length must go with it.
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
static vln_stream_variable_t *
vln_stream_variable_again(vln_conf_t *cf, vln_stream_variable_t *v,
    vln_str_t *name, vln_uint_t flags)
{
    if (!(v->flags & VLN_STREAM_VAR_CHANGEABLE)) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "the duplicate \"%V\" variable", name);
        return NULL;
    }

    // The weak bit is only ever taken away: registering a strong definition again as weak leaves
    // it strong. Other bits in flags are ignored for a known name.
    if (!(flags & VLN_STREAM_VAR_WEAK)) {
        v->flags &= ~VLN_STREAM_VAR_WEAK;
    }

    return v;
}


// Compares whole names, so "ab_" and "ab_cd" are two definitions. The result points into the array
// and should be filled in before the next prefix is registered, since a push may move the
// elements.
static vln_stream_variable_t *
vln_stream_add_prefix_variable(vln_conf_t *cf, vln_str_t *name,
    vln_uint_t flags)
{
    vln_uint_t                  i;
    vln_stream_variable_t        *v;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = vln_stream_variables_main_conf(cf);

    v = (vln_stream_variable_t *) cmcf->prefix_variables.elts;

    for (i = 0; i < cmcf->prefix_variables.nelts; i++) {
        if (name->len != v[i].name.len
            || vln_strncasecmp(name->data, v[i].name.data, name->len) != 0)
        {
            continue;
        }

        return vln_stream_variable_again(cf, &v[i], name, flags);
    }

    v = (vln_stream_variable_t *) vln_array_push(&cmcf->prefix_variables);
    if (v == NULL) {
        return NULL;
    }

    if (vln_stream_variable_init(cf, v, name, flags) != VLN_OK) {
        return NULL;
    }

    return v;
}


// Returns a definition for the caller to give its handler and data. For a name already registered
// as changeable it is the existing one, so the later caller's handlers replace the earlier ones.
vln_stream_variable_t *
vln_stream_add_variable(vln_conf_t *cf, vln_str_t *name, vln_uint_t flags)
{
    vln_int_t                   rc;
    vln_uint_t                  i;
    vln_hash_key_t             *key;
    vln_stream_variable_t        *v;
    vln_stream_core_main_conf_t  *cmcf;

    if (name->len == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid variable name \"$\"");
        return NULL;
    }

    // Prefixes are kept apart because the hash finds whole names only.
    if (flags & VLN_STREAM_VAR_PREFIX) {
        return vln_stream_add_prefix_variable(cf, name, flags);
    }

    cmcf = vln_stream_variables_main_conf(cf);

    key = (vln_hash_key_t *) cmcf->variables_keys->keys.elts;

    // A linear search, as the hash is not built until the end of the block.
    for (i = 0; i < cmcf->variables_keys->keys.nelts; i++) {
        if (name->len != key[i].key.len
            || vln_strncasecmp(name->data, key[i].key.data, name->len) != 0)
        {
            continue;
        }

        return vln_stream_variable_again(cf,
                   (vln_stream_variable_t *) key[i].value, name, flags);
    }

    v = (vln_stream_variable_t *) vln_palloc(cf->pool,
                                           sizeof(vln_stream_variable_t));
    if (v == NULL) {
        return NULL;
    }

    if (vln_stream_variable_init(cf, v, name, flags) != VLN_OK) {
        return NULL;
    }

    // The definition itself is the key's value, so what the caller sets on it afterwards is seen
    // when slots are bound.
    rc = vln_hash_add_key(cmcf->variables_keys, &v->name, v, 0);

    if (rc == VLN_ERROR) {
        return NULL;
    }

    if (rc == VLN_BUSY) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "conflicting variable name \"%V\"", name);
        return NULL;
    }

    return v;
}


// Reserves a slot for a name, which need not be defined yet; vln_stream_variables_init_vars()
// looks for the definition later. Equal names share a slot regardless of case: asking for "a", "b"
// and "A" gives 0, 1 and 0.
vln_int_t
vln_stream_get_variable_index(vln_conf_t *cf, vln_str_t *name)
{
    vln_uint_t                  i;
    vln_stream_variable_t        *v;
    vln_stream_core_main_conf_t  *cmcf;

    if (name->len == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid variable name \"$\"");
        return VLN_ERROR;
    }

    cmcf = vln_stream_variables_main_conf(cf);

    v = (vln_stream_variable_t *) cmcf->variables.elts;

    // The array is created on first use, and null elements mean no name has been asked for yet.
    if (v == NULL) {
        if (vln_array_init(&cmcf->variables, cf->pool, 4,
                           sizeof(vln_stream_variable_t))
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

    v = (vln_stream_variable_t *) vln_array_push(&cmcf->variables);
    if (v == NULL) {
        return VLN_ERROR;
    }

    if (vln_stream_variable_init(cf, v, name, 0) != VLN_OK) {
        return VLN_ERROR;
    }

    // The slot number is the position in the array and also the place of the value in
    // s->variables, so entries must not be reordered or removed.
    v->index = cmcf->variables.nelts - 1;

    return (vln_int_t) v->index;
}


/* Runs v's getter on value under the depth guard: VLN_OK or VLN_ERROR. */
static vln_int_t
vln_stream_variable_evaluate(vln_stream_session_t *s, vln_stream_variable_t *v,
    vln_stream_variable_value_t *value, uintptr_t data)
{
    vln_int_t  rc;

    // Variables that refer to each other evaluate one another in nested calls, each taking one
    // from the counter. At zero the innermost call fails, and the failure travels back through the
    // getters.
    if (vln_stream_variable_depth == 0) {
        vln_log_error(VLN_LOG_ERR, s->connection->log, 0,
                      "cycle while evaluating variable \"%V\"", &v->name);
        return VLN_ERROR;
    }

    vln_stream_variable_depth--;

    rc = v->get_handler(s, value, data);

    // Given back whatever the getter returned, or each failure would permanently shorten the depth
    // left to later evaluations.
    vln_stream_variable_depth++;

    return rc;
}


// Returns the session's slot, running the getter only if the slot holds no result yet.
vln_stream_variable_value_t *
vln_stream_get_indexed_variable(vln_stream_session_t *s, vln_uint_t index)
{
    vln_stream_variable_t        *v;
    vln_stream_variable_value_t  *value;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               s->main_conf[vln_stream_core_module.ctx_index];

    if (cmcf->variables.nelts <= index) {
        vln_log_error(VLN_LOG_ALERT, s->connection->log, 0,
                      "unknown variable index: %ui", index);
        return NULL;
    }

    value = &s->variables[index];

    // Not found is a result too, so a variable without a value is not evaluated again.
    if (value->not_found || value->valid) {
        return value;
    }

    v = (vln_stream_variable_t *) cmcf->variables.elts;

    if (vln_stream_variable_evaluate(s, &v[index], value, v[index].data)
        == VLN_OK)
    {
        // Applied after the getter, which may clear the mark itself, as the $upstream_* getter
        // does.
        if (v[index].flags & VLN_STREAM_VAR_NOCACHEABLE) {
            value->no_cacheable = 1;
        }

        return value;
    }

    // Remembers the failure: this call returns null, but later ones return the slot marked not
    // found, so callers must handle both.
    value->valid = 0;
    value->not_found = 1;

    return NULL;
}


// Like the indexed lookup, but a non-cacheable value is evaluated anew. The index must come from
// vln_stream_get_variable_index(), as the slot is read before the indexed lookup checks the range.
vln_stream_variable_value_t *
vln_stream_get_flushed_variable(vln_stream_session_t *s, vln_uint_t index)
{
    vln_stream_variable_value_t  *v;

    v = &s->variables[index];

    if (v->valid || v->not_found) {
        if (!v->no_cacheable) {
            return v;
        }

        // Both marks are cleared because the indexed lookup takes either one as a finished result.
        v->valid = 0;
        v->not_found = 0;
    }

    return vln_stream_get_indexed_variable(s, index);
}


/* The last prefix definition that begins name, a prefix equal to the
 * whole name ending the search; null when none does. */
static vln_stream_variable_t *
vln_stream_find_prefix_variable(vln_array_t *prefixes, vln_str_t *name)
{
    vln_uint_t            i;
    vln_stream_variable_t  *v, *found;

    v = (vln_stream_variable_t *) prefixes->elts;
    found = NULL;

    for (i = 0; i < prefixes->nelts; i++) {
        // Order of registration decides, not length: with "ab_cd" registered before "ab_", the
        // name "ab_cde" gets "ab_", while "ab_cd" itself stops at its exact match.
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


// Looks a name up at run time. The caller passes it lower-cased with its hash in key. Null means
// failure; an unknown name yields a value marked not found.
vln_stream_variable_value_t *
vln_stream_get_variable(vln_stream_session_t *s, vln_str_t *name, vln_uint_t key)
{
    vln_stream_variable_t        *v;
    vln_stream_variable_value_t  *value;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               s->main_conf[vln_stream_core_module.ctx_index];

    v = (vln_stream_variable_t *) vln_hash_find(&cmcf->variables_hash, key,
                                              name->data, name->len);

    if (v) {
        // An indexed variable has one value per session, so this path shares the slot with lookups
        // by index and keeps its caching.
        if (v->flags & VLN_STREAM_VAR_INDEXED) {
            return vln_stream_get_flushed_variable(s, v->index);
        }

        // Without a slot nothing is cached: each lookup takes a new value from the session's pool
        // and runs the getter again.
        value = (vln_stream_variable_value_t *)
                    vln_pcalloc(s->connection->pool, sizeof(vln_stream_variable_value_t));
        if (value == NULL) {
            return NULL;
        }

        if (vln_stream_variable_evaluate(s, v, value, v->data) == VLN_OK) {
            return value;
        }

        return NULL;
    }

    value = (vln_stream_variable_value_t *)
                vln_pcalloc(s->connection->pool, sizeof(vln_stream_variable_value_t));
    if (value == NULL) {
        return NULL;
    }

    v = vln_stream_find_prefix_variable(&cmcf->prefix_variables, name);

    if (v) {
        // The getter receives the full name in place of the definition's data, so that it can read
        // what follows the prefix.
        if (vln_stream_variable_evaluate(s, v, value, (uintptr_t) name)
            == VLN_OK)
        {
            return value;
        }

        return NULL;
    }

    value->not_found = 1;

    return value;
}


// Has to run before any other registration, since it creates the key list and the prefix array
// that vln_stream_add_variable() uses.
vln_int_t
vln_stream_variables_add_core_vars(vln_conf_t *cf)
{
    vln_stream_variable_t        *cv, *v;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf, vln_stream_core_module);

    // Taken from the temporary pool, as the keys are needed only until the hash is built.
    cmcf->variables_keys = (vln_hash_keys_arrays_t *)
        vln_pcalloc(cf->temp_pool, sizeof(vln_hash_keys_arrays_t));
    if (cmcf->variables_keys == NULL) {
        return VLN_ERROR;
    }

    cmcf->variables_keys->pool = cf->temp_pool;
    cmcf->variables_keys->temp_pool = cf->temp_pool;

    if (vln_hash_keys_array_init(cmcf->variables_keys, VLN_HASH_SMALL)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (vln_array_init(&cmcf->prefix_variables, cf->pool, 8,
                       sizeof(vln_stream_variable_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    for (cv = vln_stream_core_variables; cv->name.len; cv++) {
        // Registering first puts v in the key list and checks for duplicates; the table's entry is
        // then copied over it, handlers and data included.
        v = vln_stream_add_variable(cf, &cv->name, cv->flags);
        if (v == NULL) {
            return VLN_ERROR;
        }

        *v = *cv;
    }

    return VLN_OK;
}


/* Binds entry v (of the indexed list) to a definition: VLN_OK, or
 * VLN_ERROR after logging when nothing defines its name. */
static vln_int_t
vln_stream_variable_bind(vln_conf_t *cf, vln_stream_core_main_conf_t *cmcf,
    vln_stream_variable_t *v)
{
    vln_uint_t            n;
    vln_hash_key_t       *key;
    vln_stream_variable_t  *av, *pv, *chosen;

    key = (vln_hash_key_t *) cmcf->variables_keys->keys.elts;

    for (n = 0; n < cmcf->variables_keys->keys.nelts; n++) {

        av = (vln_stream_variable_t *) key[n].value;

        if (v->name.len != key[n].key.len
            || vln_strncmp(v->name.data, key[n].key.data, v->name.len) != 0)
        {
            continue;
        }

        v->get_handler = av->get_handler;
        v->data = av->data;

        // Marks the definition itself and gives it the slot number, so a lookup by name is led to
        // the same slot. The slot's flags are copied afterwards and thus include the mark.
        av->flags |= VLN_STREAM_VAR_INDEXED;
        v->flags = av->flags;

        av->index = v->index;

        // A strong definition with a getter settles it. Otherwise the search goes on among the
        // prefixes, with a weak getter already in v as the fallback.
        if (av->get_handler && !(av->flags & VLN_STREAM_VAR_WEAK)) {
            return VLN_OK;
        }

        break;
    }

    /* a weak or handler-less definition yields to a prefix */
    pv = (vln_stream_variable_t *) cmcf->prefix_variables.elts;
    chosen = NULL;

    // The same rule as vln_stream_find_prefix_variable(), so a name gets the same prefix by index
    // as by lookup at run time.
    for (n = 0; n < cmcf->prefix_variables.nelts; n++) {
        if (v->name.len >= pv[n].name.len
            && vln_strncmp(v->name.data, pv[n].name.data, pv[n].name.len)
               == 0)
        {
            chosen = &pv[n];

            if (v->name.len == pv[n].name.len) {
                break;
            }
        }
    }

    if (chosen) {
        v->get_handler = chosen->get_handler;
        // The name in place of the prefix's own data, as in vln_stream_get_variable().
        v->data = (uintptr_t) &v->name;
        v->flags = chosen->flags;
        return VLN_OK;
    }

    // Still null only if neither a definition nor a prefix supplied a getter: the configuration
    // uses a name nobody defined.
    if (v->get_handler == NULL) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "unknown \"%V\" variable", &v->name);
        return VLN_ERROR;
    }

    return VLN_OK;
}


// Binding runs before the key list is thinned out, so a definition kept out of the hash can still
// be used through a slot.
vln_int_t
vln_stream_variables_init_vars(vln_conf_t *cf)
{
    vln_uint_t                  i, n;
    vln_hash_key_t             *key;
    vln_hash_init_t             hash;
    vln_stream_variable_t        *v, *av;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf, vln_stream_core_module);

    v = (vln_stream_variable_t *) cmcf->variables.elts;

    for (i = 0; i < cmcf->variables.nelts; i++) {
        if (vln_stream_variable_bind(cf, cmcf, &v[i]) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    /* definitions that must not be found by name leave the key list */
    key = (vln_hash_key_t *) cmcf->variables_keys->keys.elts;

    for (n = 0; n < cmcf->variables_keys->keys.nelts; /* void */) {
        av = (vln_stream_variable_t *) key[n].value;

        if (av->flags & VLN_STREAM_VAR_NOHASH) {
            // The last key fills the gap and n stays put, so that the moved key is tested as well:
            // of A, B, C with B unhashed, C moves to position 1 and is checked next.
            key[n] = key[--cmcf->variables_keys->keys.nelts];
            continue;
        }

        n++;
    }

    hash.hash = &cmcf->variables_hash;
    hash.key = vln_hash_key;
    hash.max_size = cmcf->variables_hash_max_size;
    hash.bucket_size = cmcf->variables_hash_bucket_size;
    hash.name = (char *) "variables_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    if (vln_hash_init(&hash, key, cmcf->variables_keys->keys.nelts)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    // The list belongs to the temporary pool and must not be used past this point, so no
    // whole-name variable can be registered any more.
    cmcf->variables_keys = NULL;

    return VLN_OK;
}
