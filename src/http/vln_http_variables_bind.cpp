/*
 * The registry's two ends: the core variables registered before the
 * http block is read, and the binding of every indexed name to its
 * definition once the block is complete.
 */
#include "vln_http.h"


// Registration at the start creates the key list and the prefix array and enters the core rows, so
// it has to run before other code adds a variable. Binding at the end gives each indexed name the
// getter, data and flags of an exact definition or of a prefix, and a name with neither stops the
// configuration. The exact names are then built into the hash that lookups during a request use,
// and the key list is given up, so no variable can be registered afterwards.
vln_int_t
vln_http_variables_add_core_vars(vln_conf_t *cf)
{
    vln_http_variable_t        *cv, *v;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    cmcf->variables_keys = (vln_hash_keys_arrays_t *)
        vln_pcalloc(cf->temp_pool, sizeof(vln_hash_keys_arrays_t));
    if (cmcf->variables_keys == NULL) {
        return VLN_ERROR;
    }

    // The keys are needed only until the hash is built and so come from the temporary pool. The
    // prefix array is searched during requests and comes from the lasting one.
    cmcf->variables_keys->pool = cf->temp_pool;
    cmcf->variables_keys->temp_pool = cf->temp_pool;

    if (vln_hash_keys_array_init(cmcf->variables_keys, VLN_HASH_SMALL)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (vln_array_init(&cmcf->prefix_variables, cf->pool, 8,
                       sizeof(vln_http_variable_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    for (cv = vln_http_core_variables; cv->name.len; cv++) {
        // The row is then copied over the new definition as a whole, so getter, setter and data
        // come from the table.
        v = vln_http_add_variable(cf, &cv->name, cv->flags);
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
vln_http_variable_bind(vln_conf_t *cf, vln_http_core_main_conf_t *cmcf,
    vln_http_variable_t *v)
{
    vln_uint_t            n;
    vln_hash_key_t       *key;
    vln_http_variable_t  *av, *pv, *chosen;

    key = (vln_hash_key_t *) cmcf->variables_keys->keys.elts;

    for (n = 0; n < cmcf->variables_keys->keys.nelts; n++) {

        av = (vln_http_variable_t *) key[n].value;

        if (v->name.len != key[n].key.len
            || vln_strncmp(v->name.data, key[n].key.data, v->name.len) != 0)
        {
            continue;
        }

        v->get_handler = av->get_handler;
        v->data = av->data;

        // The bit is set before the flags are copied, so both the definition and the list entry
        // carry it. A lookup by name finds it on the definition and uses the index stored there to
        // reach the slot.
        av->flags |= VLN_HTTP_VAR_INDEXED;
        v->flags = av->flags;

        av->index = v->index;

        if (av->get_handler && !(av->flags & VLN_HTTP_VAR_WEAK)) {
            return VLN_OK;
        }

        break;
    }

    /* a weak or handler-less definition yields to a prefix */
    pv = (vln_http_variable_t *) cmcf->prefix_variables.elts;
    chosen = NULL;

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
        // The getter gets the full name and not the prefix's own data. The address lies inside the
        // indexed list, so the elements must not move from here on.
        v->data = (uintptr_t) &v->name;
        v->flags = chosen->flags;
        return VLN_OK;
    }

    // A weak definition with a getter and no matching prefix gets past this test, keeping what the
    // loop copied.
    if (v->get_handler == NULL) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "unknown \"%V\" variable", &v->name);
        return VLN_ERROR;
    }

    return VLN_OK;
}


vln_int_t
vln_http_variables_init_vars(vln_conf_t *cf)
{
    vln_uint_t                  i, n;
    vln_hash_key_t             *key;
    vln_hash_init_t             hash;
    vln_http_variable_t        *v, *av;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    v = (vln_http_variable_t *) cmcf->variables.elts;

    // Binding precedes the removal of keys below, so a definition kept out of the hash can still
    // be reached by index.
    for (i = 0; i < cmcf->variables.nelts; i++) {
        if (vln_http_variable_bind(cf, cmcf, &v[i]) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    /* definitions that must not be found by name leave the key list */
    key = (vln_hash_key_t *) cmcf->variables_keys->keys.elts;

    for (n = 0; n < cmcf->variables_keys->keys.nelts; /* void */) {
        av = (vln_http_variable_t *) key[n].value;

        if (av->flags & VLN_HTTP_VAR_NOHASH) {
            // The last key fills the gap and n stays, so the moved key is tested as well: of a, b,
            // c with a marked, c, b remain and c is looked at next.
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

    cmcf->variables_keys = NULL;

    return VLN_OK;
}
