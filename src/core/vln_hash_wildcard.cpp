/*
 * Wildcard hashes: one nested hash per name label.  The two low bits of a
 * value in a wildcard bucket tell a data pointer from a nested level:
 *
 *   leading hash  00  data for b.c and the names below it (from .b.c)
 *                 01  data for the names below b.c only (from *.b.c)
 *                 10  nested level; the bare label itself may match
 *                 11  nested level; the bare label itself never matches
 *   trailing hash 00  data;  10 or 11  nested level
 */
#include "vln_core.h"

#define vln_hash_wc_level(value)                                              \
    ((vln_hash_wildcard_t *) ((uintptr_t) (value) & (uintptr_t) ~3))


void *
vln_hash_find_wc_head(vln_hash_wildcard_t *hwc, u_char *name, size_t len)
{
    void        *value;
    vln_uint_t   i, n, key;

    /* the labels are looked up from the end: c, then b, then a */
    n = len;

    while (n) {
        if (name[n - 1] == '.') {
            break;
        }

        n--;
    }

    key = 0;

    for (i = n; i < len; i++) {
        key = vln_hash(key, name[i]);
    }

    value = vln_hash_find(&hwc->hash, key, &name[n], len - n);

    if (value == NULL) {
        return hwc->value;
    }

    if ((uintptr_t) value & 2) {

        if (n == 0) {
            /* the whole name was this label: "b" of "*.b" never matches */
            if ((uintptr_t) value & 1) {
                return NULL;
            }

            return vln_hash_wc_level(value)->value;
        }

        hwc = vln_hash_wc_level(value);

        value = vln_hash_find_wc_head(hwc, name, n - 1);

        if (value) {
            return value;
        }

        return hwc->value;
    }

    if ((uintptr_t) value & 1) {

        if (n == 0) {
            return NULL;
        }

        return (void *) ((uintptr_t) value & (uintptr_t) ~1);
    }

    return value;
}


void *
vln_hash_find_wc_tail(vln_hash_wildcard_t *hwc, u_char *name, size_t len)
{
    void        *value;
    vln_uint_t   i, key;

    key = 0;

    for (i = 0; i < len; i++) {
        if (name[i] == '.') {
            break;
        }

        key = vln_hash(key, name[i]);
    }

    /* a trailing wildcard needs at least one more label */
    if (i == len) {
        return NULL;
    }

    value = vln_hash_find(&hwc->hash, key, name, i);

    if (value == NULL) {
        return hwc->value;
    }

    if ((uintptr_t) value & 2) {
        i++;

        hwc = vln_hash_wc_level(value);

        value = vln_hash_find_wc_tail(hwc, &name[i], len - i);

        if (value) {
            return value;
        }

        return hwc->value;
    }

    return value;
}


void *
vln_hash_find_combined(vln_hash_combined_t *hash, vln_uint_t key,
    u_char *name, size_t len)
{
    void  *value;

    if (hash->hash.buckets) {
        value = vln_hash_find(&hash->hash, key, name, len);

        if (value) {
            return value;
        }
    }

    if (len == 0) {
        return NULL;
    }

    if (hash->wc_head && hash->wc_head->hash.buckets) {
        value = vln_hash_find_wc_head(hash->wc_head, name, len);

        if (value) {
            return value;
        }
    }

    if (hash->wc_tail && hash->wc_tail->hash.buckets) {
        value = vln_hash_find_wc_tail(hash->wc_tail, name, len);

        if (value) {
            return value;
        }
    }

    return NULL;
}


/* The length of the first label of key and whether a dot follows it. */
static size_t
vln_hash_first_label(vln_str_t *key, vln_uint_t *dot)
{
    size_t  len;

    *dot = 0;

    for (len = 0; len < key->len; len++) {
        if (key->data[len] == '.') {
            *dot = 1;
            break;
        }
    }

    return len;
}


static vln_hash_key_t *
vln_hash_push_name(vln_array_t *a, u_char *data, size_t len, void *value)
{
    vln_hash_key_t  *name;

    name = (vln_hash_key_t *) vln_array_push(a);
    if (name == NULL) {
        return NULL;
    }

    name->key.len = len;
    name->key.data = data;
    name->key_hash = 0;
    name->value = value;

    return name;
}


/*
 * Gathers into next the remainders of the names from n on that share name
 * n's first label (len bytes, dot counted when dot is set) and returns the
 * index of the first name of the next group.
 */
static vln_int_t
vln_hash_wildcard_group(vln_hash_key_t *names, vln_uint_t nelts, vln_uint_t n,
    size_t len, vln_uint_t dot, vln_array_t *next, vln_uint_t *end)
{
    size_t      dot_len;
    vln_uint_t  i;

    dot_len = dot ? len : len + 1;

    next->nelts = 0;

    if (names[n].key.len != len) {
        if (vln_hash_push_name(next, names[n].key.data + len,
                               names[n].key.len - len, names[n].value)
            == NULL)
        {
            return VLN_ERROR;
        }
    }

    for (i = n + 1; i < nelts; i++) {
        if (names[i].key.len < len
            || vln_memcmp(names[n].key.data, names[i].key.data, len) != 0)
        {
            break;
        }

        /* without a dot the label must end here: "b" joins "b.x", not "bx";
         * a repeated bare label is left to a group of its own */
        if (!dot
            && (names[i].key.len == len || names[i].key.data[len] != '.'))
        {
            break;
        }

        if (vln_hash_push_name(next, names[i].key.data + dot_len,
                               names[i].key.len - dot_len, names[i].value)
            == NULL)
        {
            return VLN_ERROR;
        }
    }

    *end = i;

    return VLN_OK;
}


vln_int_t
vln_hash_wildcard_init(vln_hash_init_t *hinit, vln_hash_key_t *names,
    vln_uint_t nelts)
{
    size_t                len;
    vln_uint_t            i, n, dot;
    vln_array_t           curr_names, next_names;
    vln_hash_key_t       *name;
    vln_hash_init_t       h;
    vln_hash_wildcard_t  *wdc;

    if (vln_array_init(&curr_names, hinit->temp_pool, nelts,
                       sizeof(vln_hash_key_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (vln_array_init(&next_names, hinit->temp_pool, nelts,
                       sizeof(vln_hash_key_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    for (n = 0; n < nelts; n = i) {

        len = vln_hash_first_label(&names[n].key, &dot);

        name = vln_hash_push_name(&curr_names, names[n].key.data, len,
                                  names[n].value);
        if (name == NULL) {
            return VLN_ERROR;
        }

        name->key_hash = hinit->key(name->key.data, name->key.len);

        if (dot) {
            len++;
        }

        if (vln_hash_wildcard_group(names, nelts, n, len, dot, &next_names, &i)
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        if (next_names.nelts) {

            h = *hinit;
            h.hash = NULL;

            if (vln_hash_wildcard_init(&h, (vln_hash_key_t *) next_names.elts,
                                       next_names.nelts)
                != VLN_OK)
            {
                return VLN_ERROR;
            }

            wdc = (vln_hash_wildcard_t *) h.hash;

            if (names[n].key.len == len) {
                wdc->value = names[n].value;
            }

            name->value = (void *) ((uintptr_t) wdc | (dot ? 3 : 2));

        } else if (dot) {
            name->value = (void *) ((uintptr_t) name->value | 1);
        }
    }

    if (vln_hash_init(hinit, (vln_hash_key_t *) curr_names.elts,
                      curr_names.nelts)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    return VLN_OK;
}


static vln_int_t
vln_hash_cmp_dns_wildcards(const void *one, const void *two)
{
    const vln_hash_key_t  *first, *second;

    first = (const vln_hash_key_t *) one;
    second = (const vln_hash_key_t *) two;

    return vln_dns_strcmp(first->key.data, second->key.data);
}


vln_int_t
vln_hash_wildcard_build(vln_hash_init_t *hinit, vln_array_t *keys,
    vln_pool_t *temp_pool, vln_hash_wildcard_t **wc)
{
    if (keys->nelts == 0) {
        return VLN_OK;
    }

    vln_sort(keys->elts, keys->nelts, sizeof(vln_hash_key_t),
             vln_hash_cmp_dns_wildcards);

    hinit->hash = NULL;
    hinit->temp_pool = temp_pool;

    if (vln_hash_wildcard_init(hinit, (vln_hash_key_t *) keys->elts,
                               keys->nelts)
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    *wc = (vln_hash_wildcard_t *) hinit->hash;

    return VLN_OK;
}
