/*
 * MIME-type lists, the values of the type-list directives of many
 * modules (gzip_types and the like), and the hashes built from them.
 */
#include "vln_http.h"


/* the value of every type: a hash value must not be null, and only the
 * presence of a type counts */
#define VLN_HTTP_TYPE_PRESENT  ((void *) 4)


// Collects MIME types into arrays of hash keys while the configuration is read, then builds the
// lookup hashes when levels are merged. A list is in one of three states: null when not set,
// VLN_HTTP_TYPES_ANY after "*", or a real array, and the sentinel must be tested before the
// pointer is used as an array. vln_http_types_slot fills the list, and vln_http_merge_types builds
// its hash, or takes over the parent's, or falls back to the defaults.
vln_str_t  vln_http_html_default_types[] = {
    vln_string("text/html"),
    vln_null_string
};


// The key shares the bytes of name rather than copying them, and is hashed as it stands, so name
// must already be in lower case and outlive the key.
static vln_hash_key_t *
vln_http_types_push(vln_array_t *types, vln_str_t *name)
{
    vln_hash_key_t  *type;

    type = (vln_hash_key_t *) vln_array_push(types);
    if (type == NULL) {
        return NULL;
    }

    type->key = *name;
    type->key_hash = vln_hash_key(name->data, name->len);
    type->value = VLN_HTTP_TYPE_PRESENT;

    return type;
}


char *
vln_http_types_slot(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t        *value, *def;
    vln_uint_t        i, n;
    vln_array_t     **types;
    vln_hash_key_t   *type;

    types = (vln_array_t **) ((char *) conf + cmd->offset);

    if (*types == VLN_HTTP_TYPES_ANY) {
        return VLN_CONF_OK;
    }

    if (*types == NULL) {
        *types = vln_array_create(cf->temp_pool, 1, sizeof(vln_hash_key_t));
        if (*types == NULL) {
            return VLN_CONF_ERROR;
        }

        // Only the one string at post is added, before the arguments, so naming it again is
        // reported as a duplicate.
        if (cmd->post) {
            def = (vln_str_t *) cmd->post;

            if (vln_http_types_push(*types, def) == NULL) {
                return VLN_CONF_ERROR;
            }
        }
    }

    value = (vln_str_t *) cf->args->elts;

    for (i = 1; i < cf->args->nelts; i++) {

        if (value[i].len == 1 && value[i].data[0] == '*') {
            *types = VLN_HTTP_TYPES_ANY;
            return VLN_CONF_OK;
        }

        // Lowered in place before comparing and hashing, so "Text/CSS" and "text/css" count as one
        // type.
        vln_strlow(value[i].data, value[i].data, value[i].len);
        value[i].data[value[i].len] = '\0';

        type = (vln_hash_key_t *) (*types)->elts;

        for (n = 0; n < (*types)->nelts; n++) {
            if (value[i].len == type[n].key.len
                && vln_strncmp(value[i].data, type[n].key.data,
                               value[i].len) == 0)
            {
                vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                                   "duplicate MIME type \"%V\"", &value[i]);
                // A plain continue here would only go on with the inner loop; the jump skips the
                // push.
                goto next;
            }
        }

        if (vln_http_types_push(*types, &value[i]) == NULL) {
            return VLN_CONF_ERROR;
        }

    next:

        continue;
    }

    return VLN_CONF_OK;
}


vln_int_t
vln_http_set_default_types(vln_conf_t *cf, vln_array_t **types,
    vln_str_t *defaults)
{
    *types = vln_array_create(cf->temp_pool, 1, sizeof(vln_hash_key_t));
    if (*types == NULL) {
        return VLN_ERROR;
    }

    // The list ends at its first empty string, so an array of defaults without that terminator
    // would be read past its end.
    while (defaults->len) {
        if (vln_http_types_push(*types, defaults) == NULL) {
            return VLN_ERROR;
        }

        defaults++;
    }

    return VLN_OK;
}


static vln_int_t
vln_http_build_types_hash(vln_conf_t *cf, vln_array_t *keys, vln_hash_t *hash)
{
    vln_hash_init_t  hinit;

    hinit.hash = hash;
    hinit.key = NULL;
    hinit.max_size = 2048;
    hinit.bucket_size = 64;
    hinit.name = (char *) "test_types_hash";
    hinit.pool = cf->pool;
    hinit.temp_pool = NULL;

    return vln_hash_init(&hinit, (vln_hash_key_t *) keys->elts, keys->nelts);
}


char *
vln_http_merge_types(vln_conf_t *cf, vln_array_t **keys,
    vln_hash_t *types_hash, vln_array_t **prev_keys,
    vln_hash_t *prev_types_hash, vln_str_t *default_types)
{
    // A list set at this level replaces the parent's; the two are not joined.
    if (*keys) {

        if (*keys == VLN_HTTP_TYPES_ANY) {
            return VLN_CONF_OK;
        }

        if (vln_http_build_types_hash(cf, *keys, types_hash) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

        return VLN_CONF_OK;
    }

    // The parent's hash is built when the first child needs it. Later children find its buckets
    // set and go straight to the copy below.
    if (prev_types_hash->buckets == NULL) {

        if (*prev_keys == NULL) {

            // The defaults are stored in the parent's list, not in this level's, so that its other
            // children share them.
            if (vln_http_set_default_types(cf, prev_keys, default_types)
                != VLN_OK)
            {
                return VLN_CONF_ERROR;
            }

        } else if (*prev_keys == VLN_HTTP_TYPES_ANY) {
            *keys = *prev_keys;
            return VLN_CONF_OK;
        }

        if (vln_http_build_types_hash(cf, *prev_keys, prev_types_hash)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }
    }

    *types_hash = *prev_types_hash;

    return VLN_CONF_OK;
}
