/*
 * Gathering hash keys: duplicate checks for exact and wildcard names and
 * the conversion of wildcard names into the label order the wildcard
 * build expects ("*.b.c" -> "c.b.", ".b.c" -> "c.b", "a.b.*" -> "a.b").
 */
#include "vln_core.h"

static vln_int_t vln_hash_wildcard_form(vln_str_t *key, vln_uint_t *skip,
    vln_uint_t *last);
static vln_int_t vln_hash_add_exact(vln_hash_keys_arrays_t *ha,
    vln_str_t *key, void *value, vln_uint_t flags);
static vln_int_t vln_hash_add_wildcard(vln_hash_keys_arrays_t *ha,
    vln_str_t *key, void *value, vln_uint_t skip, vln_uint_t last);


vln_int_t
vln_hash_keys_array_init(vln_hash_keys_arrays_t *ha, vln_uint_t type)
{
    vln_uint_t  asize;

    if (type == VLN_HASH_SMALL) {
        asize = 4;
        ha->hsize = 107;

    } else {
        asize = VLN_HASH_LARGE_ASIZE;
        ha->hsize = VLN_HASH_LARGE_HSIZE;
    }

    if (vln_array_init(&ha->keys, ha->temp_pool, asize,
                       sizeof(vln_hash_key_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (vln_array_init(&ha->dns_wc_head, ha->temp_pool, asize,
                       sizeof(vln_hash_key_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (vln_array_init(&ha->dns_wc_tail, ha->temp_pool, asize,
                       sizeof(vln_hash_key_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    ha->keys_hash = (vln_array_t *) vln_pcalloc(ha->temp_pool,
                                        sizeof(vln_array_t) * ha->hsize);
    if (ha->keys_hash == NULL) {
        return VLN_ERROR;
    }

    ha->dns_wc_head_hash = (vln_array_t *) vln_pcalloc(ha->temp_pool,
                                        sizeof(vln_array_t) * ha->hsize);
    if (ha->dns_wc_head_hash == NULL) {
        return VLN_ERROR;
    }

    ha->dns_wc_tail_hash = (vln_array_t *) vln_pcalloc(ha->temp_pool,
                                        sizeof(vln_array_t) * ha->hsize);
    if (ha->dns_wc_tail_hash == NULL) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


vln_int_t
vln_hash_add_key(vln_hash_keys_arrays_t *ha, vln_str_t *key, void *value,
    vln_uint_t flags)
{
    vln_int_t   rc;
    vln_uint_t  skip, last;

    if (flags & VLN_HASH_WILDCARD_KEY) {
        rc = vln_hash_wildcard_form(key, &skip, &last);

        if (rc == VLN_OK) {
            return vln_hash_add_wildcard(ha, key, value, skip, last);
        }

        if (rc != VLN_DONE) {
            return rc;
        }
    }

    return vln_hash_add_exact(ha, key, value, flags);
}


/*
 * Classifies a key given as a possible wildcard: VLN_OK with the bytes to
 * skip and the end of the name for "*.b.c", ".b.c" and "a.b.*"; VLN_DONE
 * for a plain name; VLN_DECLINED for anything else with "*", two dots in a
 * row or a NUL byte.
 */
static vln_int_t
vln_hash_wildcard_form(vln_str_t *key, vln_uint_t *skip, vln_uint_t *last)
{
    vln_uint_t  i, n;

    n = 0;

    for (i = 0; i < key->len; i++) {

        if (key->data[i] == '*') {
            if (++n > 1) {
                return VLN_DECLINED;
            }
        }

        /* the next byte is only read while it is part of the key */
        if (key->data[i] == '.' && i + 1 < key->len
            && key->data[i + 1] == '.')
        {
            return VLN_DECLINED;
        }

        if (key->data[i] == '\0') {
            return VLN_DECLINED;
        }
    }

    *last = key->len;

    if (key->len > 1 && key->data[0] == '.') {
        *skip = 1;
        return VLN_OK;
    }

    if (key->len > 2) {

        if (key->data[0] == '*' && key->data[1] == '.') {
            *skip = 2;
            return VLN_OK;
        }

        if (key->data[i - 2] == '.' && key->data[i - 1] == '*') {
            *skip = 0;
            *last -= 2;
            return VLN_OK;
        }
    }

    return n ? VLN_DECLINED : VLN_DONE;
}


/* VLN_BUSY when the strings of a hold len bytes equal to data; else adds
 * a reference to data (a copy when copy is set), creating a on first use. */
static vln_int_t
vln_hash_check_name(vln_hash_keys_arrays_t *ha, vln_array_t *a, u_char *data,
    size_t len, vln_uint_t copy)
{
    vln_uint_t   i;
    vln_str_t   *name;

    name = (vln_str_t *) a->elts;

    if (name) {
        for (i = 0; i < a->nelts; i++) {
            if (len == name[i].len && vln_memcmp(data, name[i].data, len) == 0)
            {
                return VLN_BUSY;
            }
        }

    } else {
        if (vln_array_init(a, ha->temp_pool, 4, sizeof(vln_str_t)) != VLN_OK)
        {
            return VLN_ERROR;
        }
    }

    name = (vln_str_t *) vln_array_push(a);
    if (name == NULL) {
        return VLN_ERROR;
    }

    name->len = len;
    name->data = data;

    if (copy && len) {
        name->data = (u_char *) vln_pnalloc(ha->temp_pool, len);
        if (name->data == NULL) {
            return VLN_ERROR;
        }

        vln_memcpy(name->data, data, len);
    }

    return VLN_OK;
}


static vln_int_t
vln_hash_add_exact(vln_hash_keys_arrays_t *ha, vln_str_t *key, void *value,
    vln_uint_t flags)
{
    vln_int_t        rc;
    vln_uint_t       i, k;
    vln_hash_key_t  *hk;

    k = 0;

    for (i = 0; i < key->len; i++) {
        if (!(flags & VLN_HASH_READONLY_KEY)) {
            key->data[i] = vln_tolower(key->data[i]);
        }

        k = vln_hash(k, key->data[i]);
    }

    k %= ha->hsize;

    rc = vln_hash_check_name(ha, &ha->keys_hash[k], key->data, key->len, 0);
    if (rc != VLN_OK) {
        return rc;
    }

    hk = (vln_hash_key_t *) vln_array_push(&ha->keys);
    if (hk == NULL) {
        return VLN_ERROR;
    }

    hk->key = *key;
    hk->key_hash = vln_hash_key(key->data, key->len);
    hk->value = value;

    return VLN_OK;
}


/* Writes the labels of key->data[skip .. last) in reverse order; a
 * leading "*." leaves a final dot: "*.b.c" -> "c.b.", ".b.c" -> "c.b". */
static size_t
vln_hash_reverse_labels(u_char *p, vln_str_t *key, vln_uint_t last)
{
    size_t      len, n;
    vln_uint_t  i;

    len = 0;
    n = 0;

    for (i = last - 1; i; i--) {
        if (key->data[i] == '.') {
            vln_memcpy(&p[n], &key->data[i + 1], len);
            n += len;
            p[n++] = '.';
            len = 0;
            continue;
        }

        len++;
    }

    if (len) {
        vln_memcpy(&p[n], &key->data[1], len);
        n += len;
    }

    p[n] = '\0';

    return n;
}


static vln_int_t
vln_hash_add_wildcard(vln_hash_keys_arrays_t *ha, vln_str_t *key, void *value,
    vln_uint_t skip, vln_uint_t last)
{
    u_char          *p;
    size_t           len;
    vln_int_t        rc;
    vln_uint_t       k;
    vln_array_t     *hwc, *keys;
    vln_hash_key_t  *hk;

    k = vln_hash_strlow(&key->data[skip], &key->data[skip], last - skip);
    k %= ha->hsize;

    if (skip == 1) {
        /* ".b.c" also stands for "b.c": the exact name must not follow */
        rc = vln_hash_check_name(ha, &ha->keys_hash[k], &key->data[1],
                                 last - 1, 1);
        if (rc != VLN_OK) {
            return rc;
        }
    }

    /* room for the converted name and its terminator */
    p = (u_char *) vln_pnalloc(ha->temp_pool, last + 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    if (skip) {
        len = vln_hash_reverse_labels(p, key, last);
        hwc = &ha->dns_wc_head;
        keys = &ha->dns_wc_head_hash[k];

    } else {
        vln_memcpy(p, key->data, last);
        p[last] = '\0';
        len = last;
        hwc = &ha->dns_wc_tail;
        keys = &ha->dns_wc_tail_hash[k];
    }

    rc = vln_hash_check_name(ha, keys, key->data + skip, last - skip, 1);
    if (rc != VLN_OK) {
        return rc;
    }

    hk = (vln_hash_key_t *) vln_array_push(hwc);
    if (hk == NULL) {
        return VLN_ERROR;
    }

    hk->key.len = len;
    hk->key.data = p;
    hk->key_hash = 0;
    hk->value = value;

    return VLN_OK;
}
