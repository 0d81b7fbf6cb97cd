/*
 * The headers filter: Expires and Cache-Control from expires, the lines
 * of add_header, and (in the body chain) the trailer lines of
 * add_trailer, each added to responses of a safe status unless the line
 * says "always".
 */
#include "vln_http_headers_filter.h"


static vln_int_t vln_http_headers_set_expires(vln_http_request_t *r,
    vln_http_headers_conf_t *conf);
static vln_int_t vln_http_headers_value(vln_http_request_t *r,
    vln_http_header_val_t *hv, vln_str_t *value);
static vln_int_t vln_http_headers_add_line(vln_http_request_t *r,
    vln_http_header_val_t *hv, vln_str_t *value);
static vln_int_t vln_http_headers_add_multi(vln_http_request_t *r,
    vln_http_header_val_t *hv, vln_str_t *value);
static vln_int_t vln_http_headers_set_single(vln_http_request_t *r,
    vln_http_header_val_t *hv, vln_str_t *value);
static vln_int_t vln_http_headers_set_last_modified(vln_http_request_t *r,
    vln_http_header_val_t *hv, vln_str_t *value);
static vln_int_t vln_http_headers_filter_init(vln_conf_t *cf);


// Only location hooks are needed, as the directives store their values in the location
// configuration on all levels.
static vln_http_module_t  vln_http_headers_filter_module_ctx = {
    NULL,                                   /* preconfiguration */
    vln_http_headers_filter_init,           /* postconfiguration */

    NULL,                                   /* create main configuration */
    NULL,                                   /* init main configuration */

    NULL,                                   /* create server configuration */
    NULL,                                   /* merge server configuration */

    vln_http_headers_create_conf,           /* create location configuration */
    vln_http_headers_merge_conf             /* merge location configuration */
};


vln_module_t  vln_http_headers_filter_module = {
    VLN_MODULE_V1,
    &vln_http_headers_filter_module_ctx,
    vln_http_headers_filter_commands,
    VLN_HTTP_MODULE,
    NULL, NULL, NULL, NULL, NULL, NULL, NULL,
    VLN_MODULE_V1_PADDING
};


// The filters that were on top before this module, saved by vln_http_headers_filter_init. Both
// filters here must hand on to them, or the response stops.
static vln_http_output_header_filter_t  vln_http_next_header_filter;
static vln_http_output_body_filter_t    vln_http_next_body_filter;

static vln_str_t  vln_http_expires_name = vln_string("Expires");
static vln_str_t  vln_http_cache_control_name = vln_string("Cache-Control");
// Filler for the Expires and Cache-Control lines, which are pushed first and get their real values
// later in vln_http_headers_set_expires.
static vln_str_t  vln_http_headers_no_value = vln_null_string;


/* The names add_header sets in their own way. */
static struct {
    vln_str_t                name;
    // Position in headers_out of the pointer for this name. The handlers add it to the address of
    // headers_out, so it must name a vln_header_line_t pointer.
    vln_uint_t               offset;
    vln_http_set_header_pt   handler;
} vln_http_headers_special[] = {

    { vln_string("Cache-Control"),
      offsetof(vln_http_headers_out_t, cache_control),
      vln_http_headers_add_multi },

    { vln_string("Link"),
      offsetof(vln_http_headers_out_t, link),
      vln_http_headers_add_multi },

    { vln_string("Last-Modified"),
      offsetof(vln_http_headers_out_t, last_modified),
      vln_http_headers_set_last_modified },

    { vln_string("ETag"),
      offsetof(vln_http_headers_out_t, etag),
      vln_http_headers_set_single },

    { vln_null_string, 0, NULL }
};


// Runs while the configuration is read, so that no names need comparing at request time. A name
// not found in the table gets the plain handler, which ignores the offset.
void
vln_http_headers_handler(vln_http_header_val_t *hv)
{
    vln_uint_t  i;

    hv->handler = vln_http_headers_add_line;
    hv->offset = 0;

    // The entry with the null name has length 0 and ends the loop. Case is ignored, so "etag"
    // finds the ETag entry.
    for (i = 0; vln_http_headers_special[i].name.len; i++) {
        if (hv->key.len == vln_http_headers_special[i].name.len
            && vln_strncasecmp(hv->key.data,
                               vln_http_headers_special[i].name.data,
                               hv->key.len) == 0)
        {
            hv->handler = vln_http_headers_special[i].handler;
            hv->offset = vln_http_headers_special[i].offset;
            return;
        }
    }
}


// The header and body filters both use this test, so expires, header lines and trailer lines agree
// on which statuses count. For example, 200 and 304 give 1, while 404 and 500 give 0 and let
// through just the lines marked "always".
static vln_uint_t
vln_http_headers_safe_status(vln_uint_t status)
{
    switch (status) {
    case VLN_HTTP_OK:
    case VLN_HTTP_CREATED:
    case VLN_HTTP_NO_CONTENT:
    case VLN_HTTP_PARTIAL_CONTENT:
    case VLN_HTTP_MOVED_PERMANENTLY:
    case VLN_HTTP_MOVED_TEMPORARILY:
    case VLN_HTTP_SEE_OTHER:
    case VLN_HTTP_NOT_MODIFIED:
    case VLN_HTTP_TEMPORARY_REDIRECT:
    case VLN_HTTP_PERMANENT_REDIRECT:
        return 1;
    default:
        return 0;
    }
}


// Applies expires, then the add_header lines in array order, and then announces trailers. An error
// stops the chain before the header is passed on.
static vln_int_t
vln_http_headers_filter(vln_http_request_t *r)
{
    vln_str_t                 value;
    vln_uint_t                i, safe;
    vln_http_header_val_t    *hv;
    vln_http_headers_conf_t  *conf;

    // A subrequest's output becomes part of the main response, so header lines are added for the
    // main request alone.
    if (r != r->main) {
        return vln_http_next_header_filter(r);
    }

    conf = (vln_http_headers_conf_t *)
               r->loc_conf[vln_http_headers_filter_module.ctx_index];

    if (conf->expires == VLN_HTTP_EXPIRES_OFF
        && conf->headers == NULL
        && conf->trailers == NULL)
    {
        return vln_http_next_header_filter(r);
    }

    safe = vln_http_headers_safe_status(r->headers_out.status);

    // This must come before the add_header lines: it overwrites the first Cache-Control line and
    // hides the rest, so lines added earlier would be lost. It also means "modified" counts from
    // the Last-Modified known before add_header changes it.
    if (conf->expires != VLN_HTTP_EXPIRES_OFF && safe) {
        if (vln_http_headers_set_expires(r, conf) != VLN_OK) {
            return VLN_ERROR;
        }
    }

    if (conf->headers) {
        hv = (vln_http_header_val_t *) conf->headers->elts;

        for (i = 0; i < conf->headers->nelts; i++) {

            if (!safe && !hv[i].always) {
                continue;
            }

            // The break leaves just the switch and goes on to the handler, while continue moves
            // the loop to the next line.
            switch (vln_http_headers_value(r, &hv[i], &value)) {
            case VLN_OK:
                break;
            case VLN_DECLINED:
                continue;
            default:
                return VLN_ERROR;
            }

            if (hv[i].handler(r, &hv[i], &value) != VLN_OK) {
                return VLN_ERROR;
            }
        }
    }

    // This stage only records that at least one trailer line applies. The values are evaluated in
    // vln_http_trailers_filter at the end of the body, when variables may have changed.
    if (conf->trailers) {
        hv = (vln_http_header_val_t *) conf->trailers->elts;

        for (i = 0; i < conf->trailers->nelts; i++) {
            if (safe || hv[i].always) {
                r->expect_trailers = 1;
                break;
            }
        }
    }

    return vln_http_next_header_filter(r);
}


// Passes the body chain on unchanged, and fills headers_out.trailers once the chain holds the last
// buffer.
static vln_int_t
vln_http_trailers_filter(vln_http_request_t *r, vln_chain_t *in)
{
    vln_str_t                 value;
    vln_uint_t                i, safe;
    vln_chain_t              *cl;
    vln_header_line_t        *t;
    vln_http_header_val_t    *hv;
    vln_http_headers_conf_t  *conf;

    conf = (vln_http_headers_conf_t *)
               r->loc_conf[vln_http_headers_filter_module.ctx_index];

    // expect_trailers is tested because the header has already gone through by now; without the
    // flag from the header stage no trailers are added.
    if (in == NULL
        || conf->trailers == NULL
        || !r->expect_trailers
        || r->header_only)
    {
        return vln_http_next_body_filter(r, in);
    }

    // Afterwards cl points at the link with the last buffer, or is null when more of the body is
    // still to come.
    for (cl = in; cl; cl = cl->next) {
        if (cl->buf->last_buf) {
            break;
        }
    }

    if (cl == NULL) {
        return vln_http_next_body_filter(r, in);
    }

    // The same test as in the header filter, made again for each line: the flag says that some
    // line applies, not which.
    safe = vln_http_headers_safe_status(r->headers_out.status);

    hv = (vln_http_header_val_t *) conf->trailers->elts;

    for (i = 0; i < conf->trailers->nelts; i++) {

        if (!safe && !hv[i].always) {
            continue;
        }

        switch (vln_http_headers_value(r, &hv[i], &value)) {
        case VLN_OK:
            break;
        case VLN_DECLINED:
            continue;
        default:
            return VLN_ERROR;
        }

        // An empty value adds no trailer, just as vln_http_headers_add_line adds no header for
        // one.
        if (value.len == 0) {
            continue;
        }

        // The lines are pushed before the chain goes on, so the filters below find the list
        // complete when they meet the last buffer.
        t = vln_http_filter_push_line(&r->headers_out.trailers, &hv[i].key,
                                      &value);
        if (t == NULL) {
            return VLN_ERROR;
        }
    }

    return vln_http_next_body_filter(r, in);
}


/*
 * Evaluates a line's value.  A value that holds CR, LF or NUL (from a
 * variable such as a decoded URI) would end the line early and let the
 * client write lines of its own into the response: it is left out.
 * VLN_OK, VLN_DECLINED (left out), VLN_ERROR.
 */
static vln_int_t
vln_http_headers_value(vln_http_request_t *r, vln_http_header_val_t *hv,
    vln_str_t *value)
{
    size_t  i;

    if (vln_http_complex_value(r, &hv->value, value) != VLN_OK) {
        return VLN_ERROR;
    }

    // A bad byte drops the whole line and does not cut the value short. VLN_DECLINED lets the
    // callers carry on with the next line, so the response itself does not fail.
    for (i = 0; i < value->len; i++) {
        if (value->data[i] == CR || value->data[i] == LF
            || value->data[i] == '\0')
        {
            vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                          "header \"%V\" not added: its value holds CR, LF "
                          "or NUL", &hv->key);
            return VLN_DECLINED;
        }
    }

    return VLN_OK;
}


// Parses one expires value for both the configuration and the request stage. The caller sets
// *expires to access or modified beforehand. The result is null on success, or a message; the
// outputs may already have been changed when a message is returned.
const char *
vln_http_parse_expires(vln_str_t *value, vln_uint_t *expires,
    vln_time_sec_t *expires_time)
{
    vln_uint_t  minus;
    vln_str_t   v;

    // The three words have no meaning relative to a modification time, so with "modified" they go
    // on to the time parser. They return before expires_time is touched.
    if (*expires != VLN_HTTP_EXPIRES_MODIFIED) {

        if (value->len == 5
            && vln_strncmp(value->data, "epoch", 5) == 0)
        {
            *expires = VLN_HTTP_EXPIRES_EPOCH;
            return NULL;
        }

        if (value->len == 3 && vln_strncmp(value->data, "max", 3) == 0) {
            *expires = VLN_HTTP_EXPIRES_MAX;
            return NULL;
        }

        if (value->len == 3 && vln_strncmp(value->data, "off", 3) == 0) {
            *expires = VLN_HTTP_EXPIRES_OFF;
            return NULL;
        }
    }

    // A copy is advanced past the sign, so the caller's string keeps its start and length.
    v = *value;
    minus = 0;

    if (v.len && v.data[0] == '@') {

        // A time of day is absolute and cannot be counted from Last-Modified.
        if (*expires == VLN_HTTP_EXPIRES_MODIFIED) {
            return "daily time cannot be used with \"modified\" parameter";
        }

        *expires = VLN_HTTP_EXPIRES_DAILY;
        v.data++;
        v.len--;

    } else if (v.len && v.data[0] == '+') {
        v.data++;
        v.len--;

    } else if (v.len && v.data[0] == '-') {
        minus = 1;
        v.data++;
        v.len--;
    }

    *expires_time = vln_parse_time(&v, 1);

    if (*expires_time == VLN_ERROR) {
        return "invalid value";
    }

    if (*expires == VLN_HTTP_EXPIRES_DAILY && *expires_time > 24 * 60 * 60) {
        return "daily time value must be less than 24 hours";
    }

    // The sign is applied after the error test, which needs the parser's own result. "-1h" is
    // parsed as 3600 and becomes -3600 here.
    if (minus) {
        *expires_time = -*expires_time;
    }

    return NULL;
}


// Writes one Expires line and one Cache-Control line that agree with each other, reusing lines
// already in headers_out. On a failed allocation the unfinished lines get hash 0, which keeps them
// from being sent.
static vln_int_t
vln_http_headers_set_expires(vln_http_request_t *r,
    vln_http_headers_conf_t *conf)
{
    size_t               len;
    vln_str_t            value;
    vln_uint_t           i, expires;
    vln_time_sec_t       now, expires_time, max_age, configured;
    vln_header_line_t   *e, *cc, *h;

    // Local copies, because the configuration is shared by all requests and the parser below
    // writes through the pointers it is given.
    expires = conf->expires;
    expires_time = conf->expires_time;

    if (conf->expires_value != NULL) {

        if (vln_http_complex_value(r, conf->expires_value, &value)
            != VLN_OK)
        {
            return VLN_ERROR;
        }

        // A variable that yields "off" or an unusable time leaves the response as it was; this is
        // not treated as an error.
        if (vln_http_parse_expires(&value, &expires, &expires_time) != NULL
            || expires == VLN_HTTP_EXPIRES_OFF)
        {
            return VLN_OK;
        }
    }

    // Kept because expires_time turns into an absolute time below, and the sign of the configured
    // value is still needed then.
    configured = expires_time;

    e = r->headers_out.expires;

    if (e == NULL) {
        e = vln_http_filter_push_line(&r->headers_out.headers,
                                      &vln_http_expires_name,
                                      &vln_http_headers_no_value);
        if (e == NULL) {
            return VLN_ERROR;
        }

        r->headers_out.expires = e;
    }

    // sizeof counts the closing NUL, so one is taken off and 29 remains, the fixed length of an
    // HTTP date.
    len = sizeof("Mon, 28 Sep 1970 06:00:00 GMT") - 1;
    e->value.len = len;

    cc = r->headers_out.cache_control;

    if (cc == NULL) {
        cc = vln_http_filter_push_line(&r->headers_out.headers,
                                       &vln_http_cache_control_name,
                                       &vln_http_headers_no_value);
        // The Expires line already has a length but may have no data to go with it, so it must be
        // hidden before the error is returned.
        if (cc == NULL) {
            e->hash = 0;
            return VLN_ERROR;
        }

        r->headers_out.cache_control = cc;

    } else {
        // The first Cache-Control line is reused and the others are hidden, so an older directive
        // cannot contradict the new one.
        for (h = cc->next; h; h = h->next) {
            h->hash = 0;
        }
    }

    // Hidden lines are also cut from the list, so vln_http_headers_add_multi later appends
    // directly after this line.
    cc->next = NULL;

    // These two modes use constant strings and need no allocation. The max-age of 315360000
    // seconds is 3650 days.
    switch (expires) {

    case VLN_HTTP_EXPIRES_EPOCH:
        vln_str_set(&e->value, "Thu, 01 Jan 1970 00:00:01 GMT");
        vln_str_set(&cc->value, "no-cache");
        return VLN_OK;

    case VLN_HTTP_EXPIRES_MAX:
        vln_str_set(&e->value, "Thu, 31 Dec 2037 23:55:55 GMT");
        vln_str_set(&cc->value, "max-age=315360000");
        return VLN_OK;
    }

    e->value.data = (u_char *) vln_pnalloc(r->pool, len + 1);
    if (e->value.data == NULL) {
        e->hash = 0;
        cc->hash = 0;
        return VLN_ERROR;
    }

    // Zero means the response expires now, and the cached date string saves formatting one. The
    // daily mode is left out because there zero is a time of day, midnight.
    if (expires_time == 0 && expires != VLN_HTTP_EXPIRES_DAILY) {
        vln_memcpy(e->value.data, vln_cached_http_time.data,
                   vln_cached_http_time.len + 1);
        vln_str_set(&cc->value, "max-age=0");
        return VLN_OK;
    }

    now = vln_time();

    // expires_time holds seconds since midnight, so "@15h30m" is 55800. vln_next_time turns it
    // into the next moment with that time of day, and max_age is the wait until then.
    if (expires == VLN_HTTP_EXPIRES_DAILY) {
        i = (vln_uint_t) expires_time;
        expires_time = vln_next_time((vln_time_sec_t) i);
        max_age = expires_time - now;

    } else if (expires == VLN_HTTP_EXPIRES_ACCESS
               || r->headers_out.last_modified_time == -1)
    {
        max_age = expires_time;
        expires_time += now;

    } else {
        // With Last-Modified at 1000, a configured 3600 and now at 2000, Expires is 4600 and
        // max-age 2600. With now at 5000 max_age is -400, and no-cache is sent below.
        expires_time += r->headers_out.last_modified_time;
        max_age = expires_time - now;
    }

    vln_http_time(e->value.data, expires_time);

    // Both tests are needed: max_age catches a "modified" time that has already passed, and
    // configured catches a negative offset whose sum with a later Last-Modified still lies ahead.
    if (configured < 0 || max_age < 0) {
        vln_str_set(&cc->value, "no-cache");
        return VLN_OK;
    }

    cc->value.data = (u_char *) vln_pnalloc(r->pool,
                                            sizeof("max-age=") + VLN_TIME_T_LEN);
    if (cc->value.data == NULL) {
        e->hash = 0;
        cc->hash = 0;
        return VLN_ERROR;
    }

    // vln_sprintf returns the end of what it wrote, and the difference is the length: 12 for
    // "max-age=3600".
    cc->value.len = (size_t) (vln_sprintf(cc->value.data, "max-age=%T",
                                          max_age)
                              - cc->value.data);

    return VLN_OK;
}


// The plain handler: each call adds another line, even when one of the same name is already
// present.
static vln_int_t
vln_http_headers_add_line(vln_http_request_t *r, vln_http_header_val_t *hv,
    vln_str_t *value)
{
    vln_header_line_t  *h;

    if (value->len == 0) {
        return VLN_OK;
    }

    h = vln_http_filter_push_line(&r->headers_out.headers, &hv->key, value);
    if (h == NULL) {
        return VLN_ERROR;
    }

    return VLN_OK;
}


/* Cache-Control and Link: a new line at the end of the list of its name. */
static vln_int_t
vln_http_headers_add_multi(vln_http_request_t *r, vln_http_header_val_t *hv,
    vln_str_t *value)
{
    vln_header_line_t  *h, **ph;

    if (value->len == 0) {
        return VLN_OK;
    }

    h = vln_http_filter_push_line(&r->headers_out.headers, &hv->key, value);
    if (h == NULL) {
        return VLN_ERROR;
    }

    // The offset found by vln_http_headers_handler leads to the head pointer of this name's list.
    ph = (vln_header_line_t **) ((char *) &r->headers_out + hv->offset);

    // Walking a pointer to the link, and not to the line, lets an empty list take the same path:
    // ph is then the head pointer itself.
    while (*ph) {
        ph = &(*ph)->next;
    }

    *ph = h;

    return VLN_OK;
}


/* ETag and Last-Modified: one line, replaced; an empty value removes it. */
static vln_int_t
vln_http_headers_set_single(vln_http_request_t *r, vln_http_header_val_t *hv,
    vln_str_t *value)
{
    vln_header_line_t  *h, **old;

    old = (vln_header_line_t **) ((char *) &r->headers_out + hv->offset);

    // Hash 0 hides the line that is still in the headers list, and clearing the pointer makes
    // later code see the header as absent.
    if (value->len == 0) {
        if (*old) {
            (*old)->hash = 0;
            *old = NULL;
        }

        return VLN_OK;
    }

    // The line is changed where it stands, so no second one appears. The name is taken from the
    // directive, and so is its spelling.
    if (*old) {
        h = *old;
        h->hash = 1;
        h->name = hv->key;
        h->value = *value;
        h->next = NULL;

    } else {
        h = vln_http_filter_push_line(&r->headers_out.headers, &hv->key,
                                      value);
        if (h == NULL) {
            return VLN_ERROR;
        }

        *old = h;
    }

    return VLN_OK;
}


// Replaces or removes the line through vln_http_headers_set_single, then brings the numeric time
// into step with it.
static vln_int_t
vln_http_headers_set_last_modified(vln_http_request_t *r,
    vln_http_header_val_t *hv, vln_str_t *value)
{
    if (vln_http_headers_set_single(r, hv, value) != VLN_OK) {
        return VLN_ERROR;
    }

    // Code that runs later may use the number and not the text. With an empty value it becomes -1,
    // the mark that vln_http_headers_set_expires reads as no known time.
    r->headers_out.last_modified_time =
        value->len ? vln_parse_http_time(value->data, value->len) : -1;

    return VLN_OK;
}


// Puts both filters on top of their chains while the configuration is set up.
static vln_int_t
vln_http_headers_filter_init(vln_conf_t *cf)
{
    (void) cf;

    // The old top is saved before it is replaced; in the other order each filter would hand on to
    // itself without end.
    vln_http_next_header_filter = vln_http_top_header_filter;
    vln_http_top_header_filter = vln_http_headers_filter;

    vln_http_next_body_filter = vln_http_top_body_filter;
    vln_http_top_body_filter = vln_http_trailers_filter;

    return VLN_OK;
}
