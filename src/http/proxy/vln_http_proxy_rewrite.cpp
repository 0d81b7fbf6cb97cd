/*
 * The HTTP proxy's rewriting at run time: Location and Refresh values
 * through the redirects, Set-Cookie values through the cookie lists and
 * flags.
 */
#include "vln_http_proxy_rewrite.h"
#include "vln_http_proxy_rewrite_internal.h"
#include "vln_http_response.h"


/* One attribute of a Set-Cookie value; value.data is null without "=". */
typedef struct {
    // Points into the header value that was parsed, or at a literal once an edit has replaced it.
    vln_str_t   name;
    // Null and empty differ: "Path=" has non-null data with len 0 and keeps its "=" when rebuilt,
    // while "Secure" has null data and gets none.
    vln_str_t   value;
} vln_http_proxy_cookie_attr_t;


// Ties a flag word to its bits. vln_http_proxy_cookie_flag_bits collects them and
// vln_http_proxy_cookie_edit acts on them.
typedef struct {
    vln_str_t   word;
    // Marks the group the word belongs to. It is ORed in with bit, but the edit decides by bit
    // alone.
    vln_uint_t  mask;
    vln_uint_t  bit;
} vln_http_proxy_cookie_word_t;


// Words are compared whole and without regard to case. "samesite=lax" adds 0x0040 | 0x0100 =
// 0x0140. The empty last word ends the search, and reaching it is how an unknown flag is noticed.
static vln_http_proxy_cookie_word_t  vln_http_proxy_cookie_words[] = {
    { vln_string("secure"), VLN_HTTP_PROXY_COOKIE_SECURE,
      VLN_HTTP_PROXY_COOKIE_SECURE_ON },
    { vln_string("nosecure"), VLN_HTTP_PROXY_COOKIE_SECURE,
      VLN_HTTP_PROXY_COOKIE_SECURE_OFF },
    { vln_string("httponly"), VLN_HTTP_PROXY_COOKIE_HTTPONLY,
      VLN_HTTP_PROXY_COOKIE_HTTPONLY_ON },
    { vln_string("nohttponly"), VLN_HTTP_PROXY_COOKIE_HTTPONLY,
      VLN_HTTP_PROXY_COOKIE_HTTPONLY_OFF },
    { vln_string("samesite=strict"), VLN_HTTP_PROXY_COOKIE_SAMESITE,
      VLN_HTTP_PROXY_COOKIE_SAMESITE_STRICT },
    { vln_string("samesite=lax"), VLN_HTTP_PROXY_COOKIE_SAMESITE,
      VLN_HTTP_PROXY_COOKIE_SAMESITE_LAX },
    { vln_string("samesite=none"), VLN_HTTP_PROXY_COOKIE_SAMESITE,
      VLN_HTTP_PROXY_COOKIE_SAMESITE_NONE },
    { vln_string("nosamesite"), VLN_HTTP_PROXY_COOKIE_SAMESITE,
      VLN_HTTP_PROXY_COOKIE_SAMESITE_OFF },
    { vln_null_string, 0, 0 }
};


/* len bytes of value at prefix become replacement (a new pool copy with
 * a terminating zero, unless the replacement is the whole value). */
static vln_int_t
vln_http_proxy_replace(vln_http_request_t *r, vln_str_t *value, size_t prefix,
    size_t len, vln_str_t *replacement)
{
    u_char  *data, *p;
    size_t   new_len;

    // No copy is made here: value takes over the replacement's bytes as they are, so a terminating
    // zero must not be counted on after this path.
    if (prefix == 0 && len == value->len) {
        *value = *replacement;
        return VLN_OK;
    }

    // Replacing the 5 bytes "/two/" of "/two/some/uri" by "/" gives 13 - 5 + 1 = 9, the length of
    // "/some/uri".
    new_len = value->len - len + replacement->len;

    data = (u_char *) vln_pnalloc(r->pool, new_len + 1);
    if (data == NULL) {
        return VLN_ERROR;
    }

    p = vln_cpymem(data, value->data, prefix);
    p = vln_cpymem(p, replacement->data, replacement->len);
    p = vln_cpymem(p, value->data + prefix + len,
                   value->len - prefix - len);
    *p = '\0';

    // Set only after the copies, since they read from the old value->data.
    value->data = data;
    value->len = new_len;

    return VLN_OK;
}


// Replaces a literal, case-sensitive prefix and keeps what follows it. It serves proxy_redirect
// and proxy_cookie_path entries without a regex.
vln_int_t
vln_http_proxy_rewrite_prefix(vln_http_request_t *r, vln_str_t *value,
    size_t prefix, size_t len, vln_http_proxy_rewrite_t *pr)
{
    vln_str_t  pattern, replacement;

    if (vln_http_complex_value(r, &pr->pattern, &pattern) != VLN_OK) {
        return VLN_ERROR;
    }

    // The length is tested first so that the comparison stays within the len bytes. An empty
    // pattern matches everything, and its replacement is then inserted at prefix.
    if (pattern.len > len
        || vln_memcmp(value->data + prefix, pattern.data, pattern.len) != 0)
    {
        return VLN_DECLINED;
    }

    // Evaluated only once the pattern has matched, so declined entries cost nothing more.
    if (vln_http_complex_value(r, &pr->replacement, &replacement) != VLN_OK) {
        return VLN_ERROR;
    }

    // Only the matched pattern.len bytes go, not all len: the rest of the URL or path stays behind
    // the replacement.
    return vln_http_proxy_replace(r, value, prefix, pattern.len, &replacement);
}


vln_int_t
vln_http_proxy_rewrite_regex(vln_http_request_t *r, vln_str_t *value,
    size_t prefix, size_t len, vln_http_proxy_rewrite_t *pr)
{
    vln_str_t  part, replacement;

    // The regex sees only the part from prefix on, so "^" anchors at the URL inside a Refresh
    // value and not at the start of the header.
    part.data = value->data + prefix;
    part.len = len;

    if (vln_http_regex_exec(r, pr->regex, &part) != VLN_OK) {
        return VLN_DECLINED;
    }

    if (vln_http_complex_value(r, &pr->replacement, &replacement) != VLN_OK) {
        return VLN_ERROR;
    }

    // All len bytes are replaced, not just the matched stretch. Text that should survive around
    // the match has to come from the replacement.
    return vln_http_proxy_replace(r, value, prefix, len, &replacement);
}


vln_int_t
vln_http_proxy_rewrite_domain(vln_http_request_t *r, vln_str_t *value,
    size_t prefix, size_t len, vln_http_proxy_rewrite_t *pr)
{
    vln_str_t  pattern, replacement;

    if (vln_http_complex_value(r, &pr->pattern, &pattern) != VLN_OK) {
        return VLN_ERROR;
    }

    // A leading dot is stepped over, not removed. ".example.com" is compared as "example.com", and
    // as the dot lies before prefix it stays in front of the replacement: "example.org" gives
    // ".example.org". The configuration strips the dot from pattern and replacement to fit this.
    if (len && value->data[prefix] == '.') {
        prefix++;
        len--;
    }

    if (pattern.len != len
        || vln_strncasecmp(pattern.data, value->data + prefix, len) != 0)
    {
        return VLN_DECLINED;
    }

    if (vln_http_complex_value(r, &pr->replacement, &replacement) != VLN_OK) {
        return VLN_ERROR;
    }

    return vln_http_proxy_replace(r, value, prefix, len, &replacement);
}


/* The entries of list in order on value from prefix on: the first result
 * that is not VLN_DECLINED. */
static vln_int_t
vln_http_proxy_rewrite_list(vln_http_request_t *r, vln_array_t *list,
    vln_str_t *value, size_t prefix)
{
    vln_int_t                  rc;
    vln_uint_t                 i;
    vln_http_proxy_rewrite_t  *pr;

    pr = (vln_http_proxy_rewrite_t *) list->elts;

    for (i = 0; i < list->nelts; i++) {
        // Declining handlers leave value alone, so each entry tried sees the same bytes and the
        // same remaining length.
        rc = pr[i].handler(r, value, prefix, value->len - prefix, &pr[i]);

        // A rewrite or an error ends the walk, so one entry's result is not fed to the next and
        // the order of the directives decides.
        if (rc != VLN_DECLINED) {
            return rc;
        }
    }

    return VLN_DECLINED;
}


vln_int_t
vln_http_proxy_rewrite_location(vln_http_request_t *r,
    vln_http_proxy_rewrite_conf_t *rcf, vln_header_line_t *h, size_t prefix)
{
    vln_int_t  rc;

    // A prefix beyond the value would make the remaining length wrap around. A prefix equal to the
    // length is allowed and leaves an empty part to match.
    if (rcf->redirects == NULL || prefix > h->value.len) {
        return VLN_DECLINED;
    }

    rc = vln_http_proxy_rewrite_list(r, rcf->redirects, &h->value, prefix);

    if (rc != VLN_OK) {
        return rc;
    }

    // Works on the whole value, including the bytes before prefix, and only after a rewrite; a
    // declined value keeps its bytes.
    return vln_http_safe_location(r->pool, &h->value);
}


static vln_uint_t
vln_http_proxy_cookie_space(u_char ch)
{
    return ch == ' ' || ch == '\t';
}


/* The attributes of a Set-Cookie value, split at ";" with the spaces
 * around names and values left out.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_proxy_parse_cookie(vln_str_t *value, vln_array_t *attrs)
{
    u_char                        *p, *last, *end, *eq, *s, *e;
    vln_http_proxy_cookie_attr_t  *attr;

    p = value->data;
    last = value->data + value->len;

    for ( ;; ) {
        // A piece ends at the next ";" or at the end of the value. "a=b; Path=/x; Secure" gives a
        // with "b", Path with "/x", and Secure with a null value.
        end = (u_char *) vln_strlchr(p, last, ';');
        if (end == NULL) {
            end = last;
        }

        while (p < end && vln_http_proxy_cookie_space(*p)) {
            p++;
        }

        // Pushed before looking at the contents, so even an empty value gives one attribute and
        // the caller may read a[0] unchecked.
        attr = (vln_http_proxy_cookie_attr_t *) vln_array_push(attrs);
        if (attr == NULL) {
            return VLN_ERROR;
        }

        // The search stays inside the piece and stops at the first "=", so "a=b=c" is the name "a"
        // with the value "b=c".
        eq = (u_char *) vln_strlchr(p, end, '=');

        // Trims the spaces before "=", or at the end of a bare name. The test against p stops it
        // when the piece is empty.
        for (e = eq ? eq : end; e > p && vln_http_proxy_cookie_space(e[-1]);
             e--)
        {
            /* void */
        }

        attr->name.data = p;
        attr->name.len = e - p;

        if (eq) {
            for (s = eq + 1; s < end && vln_http_proxy_cookie_space(*s); s++) {
                /* void */
            }

            for (e = end; e > s && vln_http_proxy_cookie_space(e[-1]); e--) {
                /* void */
            }

            // Name and value point into the original header, so its bytes have to stay in place
            // until the value has been rebuilt.
            attr->value.data = s;
            attr->value.len = e - s;

        } else {
            vln_str_null(&attr->value);
        }

        // A trailing ";" is not yet the end: "a=b;" takes one more round and gives an empty second
        // attribute, which the rebuild skips.
        if (end == last) {
            return VLN_OK;
        }

        p = end + 1;
    }
}


static vln_uint_t
vln_http_proxy_attr_is(vln_http_proxy_cookie_attr_t *attr, const char *name,
    size_t len)
{
    // Equal lengths are required first, so "path" does not match "pathx" and the comparison stays
    // within the name.
    return attr->name.len == len
           && vln_strncasecmp(attr->name.data, (u_char *) name, len) == 0;
}


/* The flag bits of the first proxy_cookie_flags line naming the cookie;
 * 0 when none names it.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_proxy_cookie_flag_bits(vln_http_request_t *r, vln_array_t *list,
    vln_str_t *name, vln_uint_t *bits)
{
    vln_int_t                       rc;
    vln_str_t                       cookie, word;
    vln_uint_t                      i, j;
    vln_http_complex_value_t       *cv;
    vln_http_proxy_cookie_word_t   *w;
    vln_http_proxy_cookie_flags_t  *pcf;

    *bits = 0;
    pcf = (vln_http_proxy_cookie_flags_t *) list->elts;

    for (i = 0; i < list->nelts; i++) {

        // A regex line is matched against the cookie's name; any other line has its name evaluated
        // and compared whole, without regard to case.
        if (pcf[i].regex) {
            rc = vln_http_regex_exec(r, pcf[i].regex, name);

            if (rc == VLN_ERROR) {
                return VLN_ERROR;
            }

            if (rc == VLN_DECLINED) {
                continue;
            }

        } else {
            if (vln_http_complex_value(r, &pcf[i].cookie, &cookie) != VLN_OK) {
                return VLN_ERROR;
            }

            if (cookie.len != name->len
                || vln_strncasecmp(cookie.data, name->data, name->len) != 0)
            {
                continue;
            }
        }

        cv = (vln_http_complex_value_t *) pcf[i].flags_values.elts;

        for (j = 0; j < pcf[i].flags_values.nelts; j++) {
            if (vln_http_complex_value(r, &cv[j], &word) != VLN_OK) {
                return VLN_ERROR;
            }

            // A flag given as a variable may evaluate to nothing; it then asks for nothing and is
            // not logged as invalid.
            if (word.len == 0) {
                continue;
            }

            for (w = vln_http_proxy_cookie_words; w->word.len; w++) {
                if (w->word.len == word.len
                    && vln_strncasecmp(w->word.data, word.data, word.len) == 0)
                {
                    *bits |= w->mask | w->bit;
                    break;
                }
            }

            // The search ran to the empty last word, so the flag is unknown. It is logged at debug
            // level and skipped, and the line's other flags still count.
            if (w->word.len == 0) {
                vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                              "invalid proxy_cookie_flags flag \"%V\"",
                              &word);
            }
        }

        // The first line that names the cookie decides, even if its flags gave no bits; later
        // lines are not looked at.
        return VLN_OK;
    }

    return VLN_OK;
}


/* A SameSite value asked for: the bit is cleared, the attribute becomes
 * the normalised one unless its value already is the word. */
static void
vln_http_proxy_samesite(vln_http_proxy_cookie_attr_t *attr, const char *word,
    const char *normal)
{
    size_t  len;

    len = vln_strlen(word);

    // A value that differs only in case, such as "STRICT" for "strict", is kept as the upstream
    // wrote it. A bare SameSite has length 0 and goes on to be given a value.
    if (attr->value.len == len
        && vln_strncasecmp(attr->value.data, (u_char *) word, len) == 0)
    {
        return;
    }

    vln_str_set(&attr->name, "SameSite");
    attr->value.data = (u_char *) normal;
    // word and normal must differ in case only, because the length of one is used for the other:
    // "lax" and "Lax" are both 3.
    attr->value.len = len;
}


/* The attributes edited for the requested bits: present ones satisfy,
 * change or drop (name.len 0 and no value), missing ones are appended.
 * VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_proxy_cookie_edit(vln_array_t *attrs, vln_uint_t bits)
{
    vln_uint_t                     i;
    vln_http_proxy_cookie_attr_t  *a, *attr;

    // Used only in the loop below. The pushes after it may move the elements and leave this
    // pointer stale.
    a = (vln_http_proxy_cookie_attr_t *) attrs->elts;

    // Starts at 1 because entry 0 is the cookie itself: a cookie named "secure" must not be taken
    // for the attribute.
    for (i = 1; i < attrs->nelts; i++) {

        if (vln_http_proxy_attr_is(&a[i], "secure", 6)) {
            if (bits & VLN_HTTP_PROXY_COOKIE_SECURE_ON) {
                // The attribute is already there, so the bit is cleared to keep the code after the
                // loop from appending another.
                bits &= ~VLN_HTTP_PROXY_COOKIE_SECURE_ON;

            } else if (bits & VLN_HTTP_PROXY_COOKIE_SECURE_OFF) {
                // Marked, not taken out: the array keeps its size and the indexes stay valid. Both
                // parts must be emptied, since the rebuild skips an entry only when its name is
                // empty and its value is null.
                a[i].name.len = 0;
                vln_str_null(&a[i].value);
            }

        } else if (vln_http_proxy_attr_is(&a[i], "httponly", 8)) {
            if (bits & VLN_HTTP_PROXY_COOKIE_HTTPONLY_ON) {
                bits &= ~VLN_HTTP_PROXY_COOKIE_HTTPONLY_ON;

            } else if (bits & VLN_HTTP_PROXY_COOKIE_HTTPONLY_OFF) {
                a[i].name.len = 0;
                vln_str_null(&a[i].value);
            }

        } else if (vln_http_proxy_attr_is(&a[i], "samesite", 8)) {
            if (bits & VLN_HTTP_PROXY_COOKIE_SAMESITE_STRICT) {
                bits &= ~VLN_HTTP_PROXY_COOKIE_SAMESITE_STRICT;
                vln_http_proxy_samesite(&a[i], "strict", "Strict");

            } else if (bits & VLN_HTTP_PROXY_COOKIE_SAMESITE_LAX) {
                bits &= ~VLN_HTTP_PROXY_COOKIE_SAMESITE_LAX;
                vln_http_proxy_samesite(&a[i], "lax", "Lax");

            } else if (bits & VLN_HTTP_PROXY_COOKIE_SAMESITE_NONE) {
                bits &= ~VLN_HTTP_PROXY_COOKIE_SAMESITE_NONE;
                vln_http_proxy_samesite(&a[i], "none", "None");

            } else if (bits & VLN_HTTP_PROXY_COOKIE_SAMESITE_OFF) {
                a[i].name.len = 0;
                vln_str_null(&a[i].value);
            }
        }
    }

    // An ON bit still set here means that the loop met no such attribute, so it is added at the
    // end.
    if (bits & VLN_HTTP_PROXY_COOKIE_SECURE_ON) {
        attr = (vln_http_proxy_cookie_attr_t *) vln_array_push(attrs);
        if (attr == NULL) {
            return VLN_ERROR;
        }

        vln_str_set(&attr->name, "Secure");
        vln_str_null(&attr->value);
    }

    if (bits & VLN_HTTP_PROXY_COOKIE_HTTPONLY_ON) {
        attr = (vln_http_proxy_cookie_attr_t *) vln_array_push(attrs);
        if (attr == NULL) {
            return VLN_ERROR;
        }

        vln_str_set(&attr->name, "HttpOnly");
        vln_str_null(&attr->value);
    }

    if (bits & (VLN_HTTP_PROXY_COOKIE_SAMESITE_STRICT
                |VLN_HTTP_PROXY_COOKIE_SAMESITE_LAX
                |VLN_HTTP_PROXY_COOKIE_SAMESITE_NONE))
    {
        attr = (vln_http_proxy_cookie_attr_t *) vln_array_push(attrs);
        if (attr == NULL) {
            return VLN_ERROR;
        }

        vln_str_set(&attr->name, "SameSite");

        // Same precedence as in the loop: strict before lax before none.
        if (bits & VLN_HTTP_PROXY_COOKIE_SAMESITE_STRICT) {
            vln_str_set(&attr->value, "Strict");

        } else if (bits & VLN_HTTP_PROXY_COOKIE_SAMESITE_LAX) {
            vln_str_set(&attr->value, "Lax");

        } else {
            vln_str_set(&attr->value, "None");
        }
    }

    return VLN_OK;
}


/* The value rebuilt from the attributes that are left ("; " between
 * them), zero-terminated.  VLN_OK or VLN_ERROR. */
static vln_int_t
vln_http_proxy_cookie_rebuild(vln_http_request_t *r, vln_array_t *attrs,
    vln_str_t *value)
{
    u_char                        *p;
    size_t                         len;
    vln_uint_t                     i;
    vln_http_proxy_cookie_attr_t  *a;

    a = (vln_http_proxy_cookie_attr_t *) attrs->elts;
    len = 0;

    for (i = 0; i < attrs->nelts; i++) {
        // An upper bound: 2 for a separator, the name, and "=" with the value if there is one.
        // "a=b" and "Secure" count 5 + 8 = 13, while "a=b; Secure" takes 11; skipped attributes
        // leave a little more unused.
        len += 2 + a[i].name.len + (a[i].value.data ? 1 + a[i].value.len : 0);
    }

    p = (u_char *) vln_pnalloc(r->pool, len + 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    // The header may point to the new buffer before it is filled, because the attributes hold
    // their own pointers to the old bytes.
    value->data = p;

    for (i = 0; i < attrs->nelts; i++) {

        /* a dropped attribute, or an empty piece between two ";" */
        if (i > 0 && a[i].name.len == 0 && a[i].value.data == NULL) {
            continue;
        }

        // The separator goes before each attribute but the first one written, so skipped entries
        // leave no stray "; ".
        if (p != value->data) {
            *p++ = ';';
            *p++ = ' ';
        }

        p = vln_cpymem(p, a[i].name.data, a[i].name.len);

        if (a[i].value.data) {
            *p++ = '=';
            p = vln_cpymem(p, a[i].value.data, a[i].value.len);
        }
    }

    *p = '\0';
    // Taken from the end of the writing and not from len, which was only the bound.
    value->len = p - value->data;

    return VLN_OK;
}


// Splits the value into attributes, edits them, and writes the header only if something was asked
// for. Until the rebuild h->value is untouched, so a declined or failed edit leaves the upstream's
// bytes in place.
vln_int_t
vln_http_proxy_rewrite_set_cookie(vln_http_request_t *r,
    vln_http_proxy_rewrite_conf_t *rcf, vln_header_line_t *h)
{
    vln_int_t                      rc, rv;
    vln_uint_t                     i, bits;
    vln_array_t                    attrs;
    vln_http_proxy_cookie_attr_t  *a;

    if (vln_array_init(&attrs, r->pool, 4,
                       sizeof(vln_http_proxy_cookie_attr_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (vln_http_proxy_parse_cookie(&h->value, &attrs) != VLN_OK) {
        return VLN_ERROR;
    }

    a = (vln_http_proxy_cookie_attr_t *) attrs.elts;

    if (a[0].value.data == NULL) {
        /* no name=value first: not a cookie to touch */
        return VLN_DECLINED;
    }

    rv = VLN_DECLINED;

    for (i = 1; i < attrs.nelts; i++) {

        // A bare attribute has no value to match, so a "Domain" without "=" is passed over.
        if (a[i].value.data == NULL) {
            continue;
        }

        rc = VLN_DECLINED;

        if (rcf->cookie_domains && vln_http_proxy_attr_is(&a[i], "domain", 6)) {
            // Changes the value held in the attribute, not the header; prefix is 0 because the
            // attribute's value has already been cut out.
            rc = vln_http_proxy_rewrite_list(r, rcf->cookie_domains,
                                             &a[i].value, 0);

        } else if (rcf->cookie_paths
                   && vln_http_proxy_attr_is(&a[i], "path", 4))
        {
            rc = vln_http_proxy_rewrite_list(r, rcf->cookie_paths,
                                             &a[i].value, 0);
        }

        if (rc == VLN_ERROR) {
            return VLN_ERROR;
        }

        // A later attribute that declines must not undo an earlier success, so rv changes only on
        // a result other than VLN_DECLINED.
        if (rc != VLN_DECLINED) {
            rv = rc;
        }
    }

    if (rcf->cookie_flags) {
        // Looked up by the cookie's own name, entry 0. The flags are edited after domain and path,
        // while a is still valid; the edit may push and move the elements.
        if (vln_http_proxy_cookie_flag_bits(r, rcf->cookie_flags, &a[0].name,
                                            &bits)
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        if (bits) {
            if (vln_http_proxy_cookie_edit(&attrs, bits) != VLN_OK) {
                return VLN_ERROR;
            }

            // Set for any bits, even if the cookie already met them all: the value is then still
            // rebuilt in the normalised form.
            rv = VLN_OK;
        }
    }

    if (rv == VLN_DECLINED) {
        return VLN_DECLINED;
    }

    if (vln_http_proxy_cookie_rebuild(r, &attrs, &h->value) != VLN_OK) {
        return VLN_ERROR;
    }

    // Must come after the rebuild, since replacements taken from variables may have brought
    // control bytes into the new value.
    if (vln_http_safe_location(r->pool, &h->value) != VLN_OK) {
        return VLN_ERROR;
    }

    return VLN_OK;
}
