/*
 * The user identification cookie: a 16-byte identifier (four 32-bit
 * words) read from the client's cookie, issued to a client that has none
 * or whose identifier is reset, and sent again when it lacks the mark.
 * The words of a new identifier: a service number (or the server's
 * address), the time, a per-process start value and a counter.
 */
#include "vln_http_userid_filter.h"
#include "vln_os.h"


// Reads an identifier from the request's cookie and, where configured, adds a Set-Cookie line that
// issues, renews or marks it. The header filter parses the cookie first and then chooses and
// writes the identifier; the uid_got and uid_set variables use the same steps on the main request.
// Results are kept in a context on that request, so a variable and the header line agree on one
// identifier whichever comes first. In both word arrays a zero fourth word means "no identifier".
// Each worker must have its start value set before it issues identifiers.
static vln_int_t vln_http_userid_get_uid(vln_http_request_t *r,
    vln_http_userid_conf_t *conf, vln_http_userid_ctx_t **ctxp);
static vln_int_t vln_http_userid_set_uid(vln_http_request_t *r,
    vln_http_userid_ctx_t *ctx, vln_http_userid_conf_t *conf);
static vln_int_t vln_http_userid_create_uid(vln_http_request_t *r,
    vln_http_userid_ctx_t *ctx, vln_http_userid_conf_t *conf);
static vln_int_t vln_http_userid_filter(vln_http_request_t *r);
static vln_int_t vln_http_userid_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, vln_str_t *name, uint32_t *uid);
static vln_int_t vln_http_userid_got_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_userid_set_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_userid_reset_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data);
static vln_int_t vln_http_userid_add_variables(vln_conf_t *cf);
static vln_int_t vln_http_userid_init(vln_conf_t *cf);
static void *vln_http_userid_create_conf(vln_conf_t *cf);
static char *vln_http_userid_merge_conf(vln_conf_t *cf, void *parent,
    void *child);
static char *vln_http_userid_domain(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_userid_path(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_userid_expires(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_userid_p3p(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_userid_mark(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static vln_int_t vln_http_userid_init_worker(vln_cycle_t *cycle);


/* copies s, which may be empty and without data */
static inline u_char *
vln_http_userid_copy(u_char *p, vln_str_t *s)
{
    // The test keeps a null data pointer away from the copy, which memcpy does not allow even for
    // zero bytes.
    return s->len ? vln_cpymem(p, s->data, s->len) : p;
}


// The third word of each new identifier, set once when the worker starts; it tells apart workers
// whose counters hold the same number.
static uint32_t  vln_http_userid_start_value;
// Grows by 0x100 for each identifier: 0x1, 0x101, 0x201. The low byte stays 1 even after a wrap,
// so the fourth word is never zero.
static uint32_t  vln_http_userid_v1 = 1;
// The counter for "on", also stepped by 0x100. Its low byte stays 2, which distinguishes these
// identifiers from the v1 ones.
static uint32_t  vln_http_userid_v2 = 0x03030302;

/* the hash of "uid_reset": the variable is looked up by name, so only a
 * configuration that sets it makes it indexed */
static vln_uint_t  vln_http_userid_reset_key;

// The header filter that was on top before this one; the filter below hands the request on to it
// unless a step fails.
static vln_http_output_header_filter_t  vln_http_next_header_filter;


// The numeric order matters: the code tests enable < VLN_HTTP_USERID_V1, so off and log must stay
// below v1, and on must not. With log the client's cookie is read but none is issued.
static vln_conf_enum_t  vln_http_userid_state[] = {
    { vln_string("off"), VLN_HTTP_USERID_OFF },
    { vln_string("log"), VLN_HTTP_USERID_LOG },
    { vln_string("v1"), VLN_HTTP_USERID_V1 },
    { vln_string("on"), VLN_HTTP_USERID_ON },
    { vln_null_string, 0 }
};

// Each samesite value sets a shared bit and one of its own. The cookie's length is reserved by the
// shared bit and the text is chosen by the specific one, so a new value needs both.
static vln_conf_bitmask_t  vln_http_userid_flags[] = {
    { vln_string("off"), VLN_HTTP_USERID_COOKIE_OFF },
    { vln_string("secure"), VLN_HTTP_USERID_COOKIE_SECURE },
    { vln_string("httponly"), VLN_HTTP_USERID_COOKIE_HTTPONLY },
    { vln_string("samesite=strict"),
      VLN_HTTP_USERID_COOKIE_SAMESITE|VLN_HTTP_USERID_COOKIE_SAMESITE_STRICT },
    { vln_string("samesite=lax"),
      VLN_HTTP_USERID_COOKIE_SAMESITE|VLN_HTTP_USERID_COOKIE_SAMESITE_LAX },
    { vln_string("samesite=none"),
      VLN_HTTP_USERID_COOKIE_SAMESITE|VLN_HTTP_USERID_COOKIE_SAMESITE_NONE },
    { vln_null_string, 0 }
};


#define VLN_HTTP_USERID_CONF  (VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF           \
                               |VLN_HTTP_LOC_CONF)

// Directives with offset 0 have handlers that write their fields themselves, since they add a
// prefix, accept special words or check the value.
static vln_command_t  vln_http_userid_commands[] = {

    { vln_string("userid"),
      VLN_HTTP_USERID_CONF|VLN_CONF_TAKE1,
      vln_conf_set_enum_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_userid_conf_t, enable),
      vln_http_userid_state },

    { vln_string("userid_service"),
      VLN_HTTP_USERID_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_userid_conf_t, service),
      NULL },

    { vln_string("userid_name"),
      VLN_HTTP_USERID_CONF|VLN_CONF_TAKE1,
      vln_conf_set_str_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_userid_conf_t, name),
      NULL },

    { vln_string("userid_domain"),
      VLN_HTTP_USERID_CONF|VLN_CONF_TAKE1,
      vln_http_userid_domain,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("userid_path"),
      VLN_HTTP_USERID_CONF|VLN_CONF_TAKE1,
      vln_http_userid_path,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("userid_expires"),
      VLN_HTTP_USERID_CONF|VLN_CONF_TAKE1,
      vln_http_userid_expires,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("userid_flags"),
      VLN_HTTP_USERID_CONF|VLN_CONF_TAKE123,
      vln_conf_set_bitmask_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_userid_conf_t, flags),
      vln_http_userid_flags },

    { vln_string("userid_p3p"),
      VLN_HTTP_USERID_CONF|VLN_CONF_TAKE1,
      vln_http_userid_p3p,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("userid_mark"),
      VLN_HTTP_USERID_CONF|VLN_CONF_TAKE1,
      vln_http_userid_mark,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_userid_filter_module_ctx = {
    vln_http_userid_add_variables,         /* preconfiguration */
    vln_http_userid_init,                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_userid_create_conf,           /* create location configuration */
    vln_http_userid_merge_conf             /* merge location configuration */
};


// The start value is computed in the init process hook because it contains the process number,
// which differs for each worker.
vln_module_t  vln_http_userid_filter_module = {
    VLN_MODULE_V1,
    &vln_http_userid_filter_module_ctx,    /* module context */
    vln_http_userid_commands,              /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    vln_http_userid_init_worker,           /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static vln_str_t  vln_http_userid_got = vln_string("uid_got");
static vln_str_t  vln_http_userid_set = vln_string("uid_set");
static vln_str_t  vln_http_userid_reset = vln_string("uid_reset");

// Serves twice: whole for "max", and its leading "; expires=" before a computed date. Its size
// also stands for both when the cookie's length is reserved, so the prefix must stay at the front.
static const char  vln_http_userid_max_expires[] =
    "; expires=Thu, 31-Dec-37 23:55:55 GMT";


static vln_int_t
vln_http_userid_filter(vln_http_request_t *r)
{
    vln_http_userid_ctx_t   *ctx;
    vln_http_userid_conf_t  *conf;

    // The identifier belongs to the main response's header; subrequests pass straight through.
    if (r != r->main) {
        return vln_http_next_header_filter(r);
    }

    conf = (vln_http_userid_conf_t *)
               r->loc_conf[vln_http_userid_filter_module.ctx_index];

    if (conf->enable < VLN_HTTP_USERID_V1) {
        return vln_http_next_header_filter(r);
    }

    // Must run before vln_http_userid_set_uid, which needs the context and the client's identifier
    // to decide what to send.
    if (vln_http_userid_get_uid(r, conf, &ctx) != VLN_OK) {
        return VLN_ERROR;
    }

    if (vln_http_userid_set_uid(r, ctx, conf) != VLN_OK) {
        return VLN_ERROR;
    }

    return vln_http_next_header_filter(r);
}


/*
 * The request's context with the identifier the client sent, read once.
 * A cookie too short or not base64 of 16 bytes is logged and counts as
 * none.  Only the cookie's own value goes to the log: the Cookie line
 * holds the client's other cookies too.
 */
static vln_int_t
vln_http_userid_get_uid(vln_http_request_t *r, vln_http_userid_conf_t *conf,
    vln_http_userid_ctx_t **ctxp)
{
    vln_str_t               src, dst;
    vln_header_line_t      *cookie;
    vln_http_userid_ctx_t  *ctx;

    ctx = (vln_http_userid_ctx_t *)
              r->ctx[vln_http_userid_filter_module.ctx_index];

    // Found when a variable or the header filter ran earlier; the cookie is not parsed or logged a
    // second time.
    if (ctx) {
        *ctxp = ctx;
        return VLN_OK;
    }

    ctx = (vln_http_userid_ctx_t *) vln_pcalloc(r->pool,
                                               sizeof(vln_http_userid_ctx_t));
    if (ctx == NULL) {
        return VLN_ERROR;
    }

    // Stored before parsing, so a missing or rejected cookie is remembered as well: the zeroed
    // uid_got then says that the client has no identifier.
    r->ctx[vln_http_userid_filter_module.ctx_index] = ctx;
    *ctxp = ctx;

    cookie = vln_http_parse_cookie_lines(r, r->headers_in.cookie,
                                         &conf->name, &ctx->cookie);
    if (cookie == NULL) {
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "uid cookie: \"%V\"", &ctx->cookie);

    // Sixteen bytes are 128 bits, which take 22 base64 characters at 6 bits each; the two
    // characters of padding after them are not needed for decoding.
    if (ctx->cookie.len < 22) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "client sent too short userid cookie \"%V\"",
                      &ctx->cookie);
        return VLN_OK;
    }

    // Cut to 22 because the character at index 22 may be the mark in place of padding, and it must
    // not be decoded as data.
    src = ctx->cookie;
    src.len = 22;

    // Decoding writes straight into the context's words, which hold exactly the 16 bytes.
    dst.data = (u_char *) ctx->uid_got;

    if (vln_decode_base64(&dst, &src) == VLN_ERROR || dst.len != 16) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "client sent invalid userid cookie \"%V\"",
                      &ctx->cookie);
        // A failed decode may have left some bytes behind, and a non-zero fourth word would pass
        // for an identifier.
        vln_memzero(ctx->uid_got, sizeof(ctx->uid_got));
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "uid: %08XD%08XD%08XD%08XD",
                  ctx->uid_got[0], ctx->uid_got[1],
                  ctx->uid_got[2], ctx->uid_got[3]);

    return VLN_OK;
}


/* Pushes the Set-Cookie line (and P3P) when an identifier is to be set. */
static vln_int_t
vln_http_userid_set_uid(vln_http_request_t *r, vln_http_userid_ctx_t *ctx,
    vln_http_userid_conf_t *conf)
{
    u_char             *cookie, *p;
    size_t              len;
    vln_str_t           src, dst;
    vln_header_line_t  *set_cookie, *p3p;

    if (vln_http_userid_create_uid(r, ctx, conf) != VLN_OK) {
        return VLN_ERROR;
    }

    // Nothing was chosen: the client's identifier is kept and already carries the mark, or no mark
    // is configured.
    if (ctx->uid_set[3] == 0) {
        return VLN_OK;
    }

    // Adds up an upper bound for one allocation; the pieces written below must stay in step with
    // it. The path and domain strings already contain their "; path=" and "; domain=" prefixes.
    len = conf->name.len + 1 + vln_base64_encoded_length(16) + conf->path.len;

    if (conf->expires) {
        // The fixed text's length is reserved for a computed date too, with two bytes to spare.
        len += sizeof(vln_http_userid_max_expires) - 1 + 2;
    }

    len += conf->domain.len;

    if (conf->flags & VLN_HTTP_USERID_COOKIE_SECURE) {
        len += sizeof("; secure") - 1;
    }

    if (conf->flags & VLN_HTTP_USERID_COOKIE_HTTPONLY) {
        len += sizeof("; httponly") - 1;
    }

    // "strict" is the longest of the three values, so this leaves room for "lax" and "none" as
    // well; the header's length is later taken from what was written.
    if (conf->flags & VLN_HTTP_USERID_COOKIE_SAMESITE) {
        len += sizeof("; samesite=strict") - 1;
    }

    cookie = (u_char *) vln_pnalloc(r->pool, len);
    if (cookie == NULL) {
        return VLN_ERROR;
    }

    p = vln_http_userid_copy(cookie, &conf->name);
    *p++ = '=';

    // A new or reset identifier is encoded from uid_set. Otherwise the client's identifier is
    // being sent again, and its own 22 characters are reused.
    if (ctx->uid_got[3] == 0 || ctx->reset) {
        src.len = 16;
        src.data = (u_char *) ctx->uid_set;
        dst.data = p;

        vln_encode_base64(&dst, &src);

        p += dst.len;

        // The encoding of 16 bytes is 24 characters long and ends in "==". The mark replaces the
        // first of these, at index 22, so the 22 characters of the identifier are untouched: with
        // mark 'A' the value ends in "A=".
        if (conf->mark) {
            *(p - 2) = conf->mark;
        }

    } else {
        // vln_http_userid_create_uid chooses this case only when a mark is configured, so the
        // character written next is not '\0'. The result has the same layout as a new marked
        // cookie.
        p = vln_cpymem(p, ctx->cookie.data, 22);
        *p++ = conf->mark;
        *p++ = '=';
    }

    // Three cases: the fixed far date, a date counted from now, or, with expires 0, no attribute
    // at all, which makes it a session cookie for the browser.
    if (conf->expires == VLN_HTTP_USERID_MAX_EXPIRES) {
        p = vln_cpymem(p, vln_http_userid_max_expires,
                       sizeof(vln_http_userid_max_expires) - 1);

    } else if (conf->expires) {
        p = vln_cpymem(p, vln_http_userid_max_expires, sizeof("; expires=") - 1);
        p = vln_http_cookie_time(p, vln_time() + conf->expires);
    }

    p = vln_http_userid_copy(p, &conf->domain);
    p = vln_http_userid_copy(p, &conf->path);

    if (conf->flags & VLN_HTTP_USERID_COOKIE_SECURE) {
        p = vln_cpymem(p, "; secure", sizeof("; secure") - 1);
    }

    if (conf->flags & VLN_HTTP_USERID_COOKIE_HTTPONLY) {
        p = vln_cpymem(p, "; httponly", sizeof("; httponly") - 1);
    }

    if (conf->flags & VLN_HTTP_USERID_COOKIE_SAMESITE_STRICT) {
        p = vln_cpymem(p, "; samesite=strict",
                       sizeof("; samesite=strict") - 1);
    }

    if (conf->flags & VLN_HTTP_USERID_COOKIE_SAMESITE_LAX) {
        p = vln_cpymem(p, "; samesite=lax", sizeof("; samesite=lax") - 1);
    }

    if (conf->flags & VLN_HTTP_USERID_COOKIE_SAMESITE_NONE) {
        p = vln_cpymem(p, "; samesite=none", sizeof("; samesite=none") - 1);
    }

    set_cookie = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
    if (set_cookie == NULL) {
        return VLN_ERROR;
    }

    set_cookie->hash = 1;
    set_cookie->next = NULL;
    vln_str_set(&set_cookie->name, "Set-Cookie");
    // The written length, not len, which may be larger.
    set_cookie->value.len = p - cookie;
    set_cookie->value.data = cookie;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "uid cookie: \"%V\"", &set_cookie->value);

    // The P3P line accompanies a Set-Cookie line only; the returns above skip it when no cookie is
    // sent.
    if (conf->p3p.len == 0) {
        return VLN_OK;
    }

    p3p = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
    if (p3p == NULL) {
        return VLN_ERROR;
    }

    p3p->hash = 1;
    p3p->next = NULL;
    vln_str_set(&p3p->name, "P3P");
    p3p->value = conf->p3p;

    return VLN_OK;
}


/* Chooses uid_set: nothing, the client's identifier again, or a new one. */
static vln_int_t
vln_http_userid_create_uid(vln_http_request_t *r, vln_http_userid_ctx_t *ctx,
    vln_http_userid_conf_t *conf)
{
    vln_connection_t           *c;
    struct sockaddr_in         *sin;
    struct sockaddr_in6        *sin6;
    vln_http_variable_value_t  *vv;

    // An identifier chosen earlier for this request is kept. Without this, reading uid_set and
    // then sending the header would use up two counter values and log a different identifier from
    // the one sent.
    if (ctx->uid_set[3] != 0) {
        return VLN_OK;
    }

    // Only a client that has an identifier can have it kept, marked or reset; otherwise control
    // goes on to make a new one.
    if (ctx->uid_got[3] != 0) {

        vv = vln_http_get_variable(r, &vln_http_userid_reset,
                                   vln_http_userid_reset_key);

        // The variable's own handler supplies a null value when nothing was set, so the normal
        // unset case arrives as an empty value and not as an error.
        if (vv == NULL || vv->not_found) {
            return VLN_ERROR;
        }

        // Empty and "0" both mean no reset.
        if (vv->len == 0 || (vv->len == 1 && vv->data[0] == '0')) {

            // No cookie is needed when marking is off or when the client's cookie already has the
            // mark at index 22 followed by '='. The length test comes first, as a valid cookie may
            // have just 22 characters.
            if (conf->mark == '\0'
                || (ctx->cookie.len > 23
                    && ctx->cookie.data[22] == conf->mark
                    && ctx->cookie.data[23] == '='))
            {
                return VLN_OK;
            }

            /* the same identifier, sent again with the mark */
            vln_memcpy(ctx->uid_set, ctx->uid_got, sizeof(ctx->uid_set));
            return VLN_OK;
        }

        // uid_got is kept for the log and the uid_got variable, so this flag is what tells
        // vln_http_userid_set_uid to encode the new words and not resend the old characters.
        ctx->reset = 1;

        // Any other non-empty value except "0" resets without logging the old identifier.
        if (vv->len == 3 && vln_strncmp(vv->data, "log", 3) == 0) {
            vln_log_error(VLN_LOG_NOTICE, r->connection->log, 0,
                          "userid cookie \"%V=%08XD%08XD%08XD%08XD\" was reset",
                          &conf->name, ctx->uid_got[0], ctx->uid_got[1],
                          ctx->uid_got[2], ctx->uid_got[3]);
        }
    }

    // The v1 words are stored in the machine's own byte order, unlike those for "on" below. An
    // unset service number becomes 0 here and the server address is not used.
    if (conf->enable == VLN_HTTP_USERID_V1) {
        ctx->uid_set[0] = conf->service == VLN_CONF_UNSET
                          ? 0 : (uint32_t) conf->service;
        ctx->uid_set[1] = (uint32_t) vln_time();
        ctx->uid_set[2] = vln_http_userid_start_value;
        ctx->uid_set[3] = vln_http_userid_v1;
        vln_http_userid_v1 += 0x100;

        return VLN_OK;
    }

    // Without a service number the server's address takes its place as the first word, so that
    // servers do not issue equal identifiers.
    if (conf->service == VLN_CONF_UNSET) {

        c = r->connection;

        // Called before the address is read, so that c->local_sockaddr can be relied on below.
        if (vln_connection_local_sockaddr(c, NULL, 0) != VLN_OK) {
            return VLN_ERROR;
        }

        if (c->local_sockaddr->sa_family == AF_INET6) {
            sin6 = (struct sockaddr_in6 *) c->local_sockaddr;
            // An IPv6 address has 16 bytes and the word takes the last four: 2001:db8::1 gives 00
            // 00 00 01.
            vln_memcpy(&ctx->uid_set[0], &sin6->sin6_addr.s6_addr[12], 4);

        } else {
            sin = (struct sockaddr_in *) c->local_sockaddr;
            // The address is already in network byte order, so it is stored without htonl, unlike
            // the service number.
            ctx->uid_set[0] = sin->sin_addr.s_addr;
        }

    } else {
        ctx->uid_set[0] = htonl((uint32_t) conf->service);
    }

    // Network byte order gives the cookie the same bytes on machines of either endianness.
    ctx->uid_set[1] = htonl((uint32_t) vln_time());
    ctx->uid_set[2] = htonl(vln_http_userid_start_value);
    ctx->uid_set[3] = htonl(vln_http_userid_v2);
    vln_http_userid_v2 += 0x100;

    // After 0xFFFFFF02 the addition wraps to 0x00000002, which is below the first value, so the
    // counter starts over at 0x03030302.
    if (vln_http_userid_v2 < 0x03030302) {
        vln_http_userid_v2 = 0x03030302;
    }

    return VLN_OK;
}


/* "name=" and the four words in upper-case hexadecimal. */
static vln_int_t
vln_http_userid_variable(vln_http_request_t *r, vln_http_variable_value_t *v,
    vln_str_t *name, uint32_t *uid)
{
    // The sample text supplies the length of '=' and 32 digits; with the name "uid" the value has
    // 3 + 33 = 36 bytes. The terminator is not counted.
    v->len = name->len + sizeof("=00001111222233334444555566667777") - 1;
    v->data = (u_char *) vln_pnalloc(r->pool, v->len);
    if (v->data == NULL) {
        return VLN_ERROR;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // The words are printed as native integers. Those stored by htonl therefore appear
    // byte-swapped on a little-endian machine: the first "on" counter, 0x03030302, prints as
    // 02030303.
    vln_sprintf(v->data, "%V=%08XD%08XD%08XD%08XD",
                name, uid[0], uid[1], uid[2], uid[3]);

    return VLN_OK;
}


static vln_int_t
vln_http_userid_got_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_http_userid_ctx_t   *ctx;
    vln_http_userid_conf_t  *conf;

    (void) data;

    // Uses the main request's configuration and context, so a subrequest sees the same identifier
    // as the main response.
    conf = (vln_http_userid_conf_t *)
               r->main->loc_conf[vln_http_userid_filter_module.ctx_index];

    // Only off disables this variable; in log mode it still reports the client's identifier.
    if (conf->enable == VLN_HTTP_USERID_OFF) {
        v->not_found = 1;
        return VLN_OK;
    }

    if (vln_http_userid_get_uid(r->main, conf, &ctx) != VLN_OK) {
        return VLN_ERROR;
    }

    // After a reset this still gives the identifier that the client sent, while uid_set holds the
    // new one.
    if (ctx->uid_got[3] != 0) {
        return vln_http_userid_variable(r->main, v, &conf->name,
                                        ctx->uid_got);
    }

    v->not_found = 1;

    return VLN_OK;
}


static vln_int_t
vln_http_userid_set_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    vln_http_userid_ctx_t   *ctx;
    vln_http_userid_conf_t  *conf;

    (void) data;

    conf = (vln_http_userid_conf_t *)
               r->main->loc_conf[vln_http_userid_filter_module.ctx_index];

    // Identifiers are not issued in the off and log modes, so there is none to report.
    if (conf->enable < VLN_HTTP_USERID_V1) {
        v->not_found = 1;
        return VLN_OK;
    }

    if (vln_http_userid_get_uid(r->main, conf, &ctx) != VLN_OK) {
        return VLN_ERROR;
    }

    // May create the identifier before the header filter runs; that filter then finds uid_set
    // filled and sends the same one.
    if (vln_http_userid_create_uid(r->main, ctx, conf) != VLN_OK) {
        return VLN_ERROR;
    }

    if (ctx->uid_set[3] == 0) {
        v->not_found = 1;
        return VLN_OK;
    }

    return vln_http_userid_variable(r->main, v, &conf->name, ctx->uid_set);
}


/* Empty until the rewrite module's set gives it a value. */
static vln_int_t
vln_http_userid_reset_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    (void) r;
    (void) data;

    *v = vln_http_variable_null_value;

    return VLN_OK;
}


static vln_int_t
vln_http_userid_add_variables(vln_conf_t *cf)
{
    vln_http_variable_t  *var;

    var = vln_http_add_variable(cf, &vln_http_userid_got, 0);
    if (var == NULL) {
        return VLN_ERROR;
    }

    var->get_handler = vln_http_userid_got_variable;

    var = vln_http_add_variable(cf, &vln_http_userid_set, 0);
    if (var == NULL) {
        return VLN_ERROR;
    }

    var->get_handler = vln_http_userid_set_variable;

    // Changeable, so that the configuration may assign to it; the handler below supplies its value
    // until then.
    var = vln_http_add_variable(cf, &vln_http_userid_reset,
                                VLN_HTTP_VAR_CHANGEABLE);
    if (var == NULL) {
        return VLN_ERROR;
    }

    var->get_handler = vln_http_userid_reset_variable;

    // Computed once here, before requests are served. It must be made from the same name that
    // vln_http_userid_create_uid passes to the lookup.
    vln_http_userid_reset_key = vln_hash_key(vln_http_userid_reset.data,
                                             vln_http_userid_reset.len);

    return VLN_OK;
}


static void *
vln_http_userid_create_conf(vln_conf_t *cf)
{
    vln_http_userid_conf_t  *conf;

    conf = (vln_http_userid_conf_t *) vln_pcalloc(cf->pool,
                                              sizeof(vln_http_userid_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /* zeroed: name, domain, path, p3p */

    conf->enable = VLN_CONF_UNSET_UINT;
    conf->flags = 0;
    // The unset markers let the merge tell a missing directive from an explicit 0, which is a
    // valid service number and also what "userid_expires off" stores.
    conf->service = VLN_CONF_UNSET;
    conf->expires = VLN_CONF_UNSET;
    // Stands for "not set": '\0' already means off, and the directive accepts only letters, digits
    // and '=', so 0xFF cannot be configured.
    conf->mark = (u_char) '\xFF';

    return conf;
}


static char *
vln_http_userid_merge_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_userid_conf_t  *prev = (vln_http_userid_conf_t *) parent;
    vln_http_userid_conf_t  *conf = (vln_http_userid_conf_t *) child;

    (void) cf;

    vln_conf_merge_uint_value(conf->enable, prev->enable,
                              VLN_HTTP_USERID_OFF);

    // Without flags at any level the result is the explicit "off" bit, which adds no attribute to
    // the cookie.
    vln_conf_merge_bitmask_value(conf->flags, prev->flags,
                                 VLN_CONF_BITMASK_SET
                                 |VLN_HTTP_USERID_COOKIE_OFF);

    vln_conf_merge_str_value(conf->name, prev->name, "uid");
    vln_conf_merge_str_value(conf->domain, prev->domain, "");
    // The default includes the "; path=" prefix, as a configured path does, because the cookie is
    // put together by plain copying.
    vln_conf_merge_str_value(conf->path, prev->path, "; path=/");
    vln_conf_merge_str_value(conf->p3p, prev->p3p, "");

    // The default stays unset on purpose: "on" then takes the server's address, which a default of
    // 0 would prevent.
    vln_conf_merge_value(conf->service, prev->service, VLN_CONF_UNSET);
    vln_conf_merge_sec_value(conf->expires, prev->expires, 0);

    // Merged by hand because its unset marker is 0xFF. An explicit "off" is '\0' and so overrides
    // a mark inherited from the parent.
    if (conf->mark == (u_char) '\xFF') {
        conf->mark = prev->mark == (u_char) '\xFF' ? '\0' : prev->mark;
    }

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_userid_init(vln_conf_t *cf)
{
    (void) cf;

    // The old top must be saved before it is replaced; in the other order the filter would call
    // itself without end.
    vln_http_next_header_filter = vln_http_top_header_filter;
    vln_http_top_header_filter = vln_http_userid_filter;

    return VLN_OK;
}


/* dst becomes prefix followed by value, from the configuration pool. */
static char *
vln_http_userid_prefixed(vln_conf_t *cf, vln_str_t *dst, const char *prefix,
    vln_str_t *value)
{
    u_char  *p;
    size_t   len;

    // The sum is the exact size and no terminator is stored: "; domain=" has 9 bytes, so with
    // "example.com" the result has 20.
    len = vln_strlen(prefix);

    dst->len = len + value->len;
    dst->data = (u_char *) vln_pnalloc(cf->pool, dst->len);
    if (dst->data == NULL) {
        return VLN_CONF_ERROR;
    }

    p = vln_cpymem(dst->data, prefix, len);
    vln_memcpy(p, value->data, value->len);

    return VLN_CONF_OK;
}


static char *
vln_http_userid_domain(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t               *value;
    vln_http_userid_conf_t  *ucf = (vln_http_userid_conf_t *) conf;

    (void) cmd;

    // Non-null data means that the directive was already given in this block. Enclosing blocks
    // have configurations of their own and are merged later.
    if (ucf->domain.data) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // "none" leaves non-null data behind, so it counts as set: a second directive is refused and
    // the parent's domain is not inherited.
    if (value[1].len == 4 && vln_strcmp(value[1].data, "none") == 0) {
        vln_str_set(&ucf->domain, "");
        return VLN_CONF_OK;
    }

    return vln_http_userid_prefixed(cf, &ucf->domain, "; domain=", &value[1]);
}


static char *
vln_http_userid_path(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t               *value;
    vln_http_userid_conf_t  *ucf = (vln_http_userid_conf_t *) conf;

    (void) cmd;

    if (ucf->path.data) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // Stored with its prefix, ready for copying into the cookie; unlike the domain, the path has
    // no "none".
    return vln_http_userid_prefixed(cf, &ucf->path, "; path=", &value[1]);
}


static char *
vln_http_userid_expires(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t               *value;
    vln_http_userid_conf_t  *ucf = (vln_http_userid_conf_t *) conf;

    (void) cmd;

    if (ucf->expires != VLN_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    if (vln_strcmp(value[1].data, "max") == 0) {
        // A special value compared for equality when the cookie is written; it is not added to the
        // current time.
        ucf->expires = VLN_HTTP_USERID_MAX_EXPIRES;
        return VLN_CONF_OK;
    }

    if (vln_strcmp(value[1].data, "off") == 0) {
        // Zero is not the unset marker, so this also overrides an expiry time inherited from an
        // enclosing block.
        ucf->expires = 0;
        return VLN_CONF_OK;
    }

    // A relative time: it is added to vln_time() each time a cookie is written, so the expiry date
    // moves with the response.
    ucf->expires = vln_parse_time(&value[1], 1);
    if (ucf->expires == (vln_time_sec_t) VLN_ERROR) {
        return (char *) "invalid value";
    }

    return VLN_CONF_OK;
}


static char *
vln_http_userid_p3p(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t               *value;
    vln_http_userid_conf_t  *ucf = (vln_http_userid_conf_t *) conf;

    (void) cmd;

    if (ucf->p3p.data) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // As with the domain, the data pointer becomes non-null, which blocks inheritance from the
    // parent.
    if (value[1].len == 4 && vln_strcmp(value[1].data, "none") == 0) {
        vln_str_set(&ucf->p3p, "");
        return VLN_CONF_OK;
    }

    // Taken as it stands, without a prefix, since it becomes the whole value of the P3P header
    // line.
    ucf->p3p = value[1];

    return VLN_CONF_OK;
}


static char *
vln_http_userid_mark(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t               *value;
    vln_http_userid_conf_t  *ucf = (vln_http_userid_conf_t *) conf;

    (void) cmd;

    // The data here is a single character, so the 0xFF marker does the work that a null pointer
    // does for the strings.
    if (ucf->mark != (u_char) '\xFF') {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    if (vln_strcmp(value[1].data, "off") == 0) {
        ucf->mark = '\0';
        return VLN_CONF_OK;
    }

    // The mark stands inside the cookie's value at a padding position. '=' leaves the encoding as
    // it was, so a cookie with ordinary padding already counts as marked.
    if (value[1].len != 1
        || !((value[1].data[0] >= '0' && value[1].data[0] <= '9')
              || (value[1].data[0] >= 'A' && value[1].data[0] <= 'Z')
              || (value[1].data[0] >= 'a' && value[1].data[0] <= 'z')
              || value[1].data[0] == '='))
    {
        return (char *) "value must be \"off\" or a single letter, digit "
                        "or \"=\"";
    }

    ucf->mark = value[1].data[0];

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_userid_init_worker(vln_cycle_t *cycle)
{
    int64_t  sec, usec;

    (void) cycle;

    // usec / 20 is at most 49999 and fits the upper 16 bits; the process number fills the lower
    // part. At 500000 microseconds, process 1234 gets 25000 << 16 | 1234, which is 0x61A804D2. A
    // process number above 65535 reaches into the upper half too.
    vln_gettimeofday(&sec, &usec);

    /* the microseconds of the start and the process: distinct for each
     * worker, and for a worker started again in the same second */
    vln_http_userid_start_value = (uint32_t) (usec / 20) << 16
                                  | (uint32_t) vln_pid;

    return VLN_OK;
}
