/*
 * An HTTP module of the test build only, so that requests can be driven
 * end to end before the content and access modules exist:
 *
 *     test_content STATUS SIZE PIECES [nolength];
 *                                        the location's content handler
 *                                        answers STATUS with SIZE bytes
 *                                        of "x" in PIECES flushed pieces,
 *                                        with nolength announcing no
 *                                        Content-Length
 *     test_phase PHASE RESULT;           a handler of PHASE (post_read,
 *                                        preaccess, access, precontent,
 *                                        content) returns RESULT: ok,
 *                                        declined, done, error or a status
 *     test_auto_redirect;                stands for the pass directives,
 *                                        which set the auto-redirect bit
 *                                        of a location ending with "/"
 *
 * and the directives of vln_http_test_body.cpp and vln_http_test_text.h.
 */
#include "vln_http.h"
#include "vln_http_core_handlers.h"
#include "vln_http_test_text.h"
#include "vln_http_test_body.h"

#if VLN_TEST_HANDLER

// Stands for "not set" both in the phase of a new record and in the result while test_phase looks
// it up. It has to differ from the named results, from the statuses 100 to 999 and from the -1
// that marks an unknown phase name.
#define VLN_HTTP_TEST_UNSET  (-1000)

// One record per location, allocated zeroed. The setters fill it while the configuration is read,
// and the handlers only read it.
typedef struct {
    vln_int_t   status;         /* 0: no content handler of the module */
    vln_int_t   size;
    vln_int_t   pieces;
    // Set to 1, it makes the handler announce a length of -1 while still sending size bytes.
    vln_int_t   nolength;

    // Also VLN_HTTP_TEST_UNSET when neither the location nor a parent has a test_phase. Phases are
    // array indexes, so neither negative value equals one and the phase handlers decline.
    vln_int_t   phase;          /* -1: none */
    vln_int_t   result;

    // A single slot that test_vars, test_range_origin and test_relay all name as their offset.
    // What it points to depends on the directive that set it, so a handler must read it as the
    // type its own setter stored.
    void       *text;           /* of the handlers of vln_http_test_text.h */
    vln_http_test_body_conf_t  body;
} vln_http_test_loc_conf_t;


static char *vln_http_test_content(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_test_phase(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_test_auto_redirect(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_http_test_create_loc_conf(vln_conf_t *cf);
static char *vln_http_test_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_test_init(vln_conf_t *cf);


// Setters that live in other files get the offset of their part of the record, so they can write
// through conf + cmd->offset without knowing vln_http_test_loc_conf_t. Offset 0 is used where the
// setter casts conf itself or ignores it. Of these directives test_phase alone is also allowed at
// server level, from where the merge hands it down to the locations.
static vln_command_t  vln_http_test_commands[] = {

    { vln_string("test_content"),
      VLN_HTTP_LOC_CONF|VLN_CONF_TAKE3|VLN_CONF_TAKE4,
      vln_http_test_content,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("test_phase"),
      VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE2,
      vln_http_test_phase,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("test_auto_redirect"),
      VLN_HTTP_LOC_CONF|VLN_CONF_NOARGS,
      vln_http_test_auto_redirect,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("test_vars"),
      VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_test_vars,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_test_loc_conf_t, text),
      NULL },

    { vln_string("test_range_origin"),
      VLN_HTTP_LOC_CONF|VLN_CONF_TAKE12,
      vln_http_test_range_origin,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_test_loc_conf_t, text),
      NULL },

    { vln_string("test_resolve"),
      VLN_HTTP_LOC_CONF|VLN_CONF_NOARGS,
      vln_http_test_resolve,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("test_relay"),
      VLN_HTTP_LOC_CONF|VLN_CONF_1MORE,
      vln_http_test_relay,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_test_loc_conf_t, text),
      NULL },

    { vln_string("test_crypt"),
      VLN_HTTP_LOC_CONF|VLN_CONF_NOARGS,
      vln_http_test_crypt,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("test_value"),
      VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_test_value,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_test_loc_conf_t, body),
      NULL },

    { vln_string("test_body"),
      VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1,
      vln_http_test_body,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_test_loc_conf_t, body),
      NULL },

    { vln_string("test_subrequest"),
      VLN_HTTP_LOC_CONF|VLN_CONF_TAKE12,
      vln_http_test_subrequest,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_test_loc_conf_t, body),
      NULL },

    vln_null_command
};


// The module keeps configuration per location only; the phase handlers are registered once, after
// the configuration has been read.
static vln_http_module_t  vln_http_test_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_test_init,                    /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_test_create_loc_conf,         /* create location configuration */
    vln_http_test_merge_loc_conf           /* merge location configuration */
};


// The ctx_index of this object selects the module's record in r->loc_conf, which is how the
// handlers below find their settings.
vln_module_t  vln_http_test_module = {
    VLN_MODULE_V1,
    &vln_http_test_module_ctx,             /* module context */
    vln_http_test_commands,                /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// Returns a pointer into the location's record, not a copy. It lets the code behind
// vln_http_test_body.h reach its settings while the enclosing type stays private to this file.
vln_http_test_body_conf_t *
vln_http_test_body_loc_conf(vln_http_request_t *r)
{
    return &((vln_http_test_loc_conf_t *)
                 r->loc_conf[vln_http_test_module.ctx_index])->body;
}


static char *
vln_http_test_auto_redirect(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;
    (void) conf;

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);

    // The length is tested first because an empty name would make the index wrap below zero.
    // "/app/" gets the bit, "/app" does not.
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    return VLN_CONF_OK;
}


/* Sends the body of test_content, one flushed piece after the other. */
static vln_int_t
vln_http_test_content_handler(vln_http_request_t *r)
{
    vln_int_t                  rc, i, len, left;
    vln_buf_t                 *b;
    vln_chain_t                out;
    vln_http_test_loc_conf_t  *tlcf;

    tlcf = (vln_http_test_loc_conf_t *)
               r->loc_conf[vln_http_test_module.ctx_index];

    (void) vln_http_discard_request_body(r);

    r->headers_out.status = (vln_uint_t) tlcf->status;
    // -1 means that the length is not announced, so the end of the body has to be signalled in
    // another way.
    r->headers_out.content_length_n = tlcf->nolength ? -1 : tlcf->size;
    vln_str_set(&r->headers_out.content_type, "text/plain");
    r->headers_out.content_type_len = r->headers_out.content_type.len;

    rc = vln_http_send_header(r);

    // A code above VLN_OK is a status that replaces this answer, and header_only means that no
    // body may follow. In both cases the body must not be started.
    if (rc == VLN_ERROR || rc > VLN_OK || r->header_only) {
        return rc;
    }

    left = tlcf->size;

    for (i = 0; i < tlcf->pieces; i++) {
        // Pieces are equal by integer division and the last one takes the remainder: size 10 in 3
        // pieces gives 3, 3 and 4. With fewer bytes than pieces the early ones are empty: size 2
        // in 5 pieces gives 0, 0, 0, 0 and 2.
        len = (i == tlcf->pieces - 1) ? left : tlcf->size / tlcf->pieces;
        left -= len;

        // An empty piece still needs a buffer to carry its flush or last flags, so at least one
        // byte is requested; b->last then keeps the piece empty.
        b = vln_create_temp_buf(r->pool, len ? len : 1);
        if (b == NULL) {
            return VLN_ERROR;
        }

        vln_memset(b->pos, 'x', len);
        b->last = b->pos + len;
        // Asks for this piece to be pushed out instead of being gathered with the next one, which
        // is what makes PIECES visible on the connection.
        b->flush = 1;

        if (i == tlcf->pieces - 1) {
            // Only the main request may end the whole response. A subrequest marks just the end of
            // its own chain, since output of its parent may follow.
            b->last_buf = (r == r->main) ? 1 : 0;
            b->last_in_chain = 1;
        }

        out.buf = b;
        out.next = NULL;

        rc = vln_http_output_filter(r, &out);

        // Only VLN_ERROR stops the loop. After any other code the remaining pieces are still
        // passed on, among them the one with the last flags, without which the response would not
        // end.
        if (rc == VLN_ERROR) {
            return rc;
        }
    }

    // The code of the last piece. It always comes from the filter, since the setter refuses a
    // count of pieces below 1.
    return rc;
}


/* The phase handler: the configured result in the configured phase. */
static vln_int_t
vln_http_test_phase_handler_of(vln_http_request_t *r, vln_int_t phase)
{
    vln_http_test_loc_conf_t  *tlcf;

    tlcf = (vln_http_test_loc_conf_t *)
               r->loc_conf[vln_http_test_module.ctx_index];

    // The handlers are registered for the whole server, so they also run in locations without
    // test_phase or with another phase. Declining there leaves the request to the other handlers.
    if (tlcf->phase != phase) {
        return VLN_DECLINED;
    }

    return tlcf->result;
}


// A phase handler receives nothing but the request and cannot tell in which phase it was called.
// The macro therefore makes one function per phase with the phase fixed in it.
#define vln_http_test_phase_handler(name, phase)                             \
    static vln_int_t                                                          \
    name(vln_http_request_t *r)                                               \
    {                                                                         \
        return vln_http_test_phase_handler_of(r, phase);                      \
    }

vln_http_test_phase_handler(vln_http_test_post_read, VLN_HTTP_POST_READ_PHASE)
vln_http_test_phase_handler(vln_http_test_preaccess, VLN_HTTP_PREACCESS_PHASE)
vln_http_test_phase_handler(vln_http_test_access, VLN_HTTP_ACCESS_PHASE)
vln_http_test_phase_handler(vln_http_test_precontent,
                            VLN_HTTP_PRECONTENT_PHASE)
vln_http_test_phase_handler(vln_http_test_content_phase,
                            VLN_HTTP_CONTENT_PHASE)


static vln_int_t
vln_http_test_init(vln_conf_t *cf)
{
    vln_uint_t                  i;
    vln_http_handler_t         *h;
    vln_http_core_main_conf_t  *cmcf;

    // Pairs each phase with the function made for it above. A phase added here also needs its name
    // in the table of vln_http_test_phase, or no configuration can select it.
    static const struct {
        vln_uint_t          phase;
        vln_http_handler_t  handler;
    } handlers[] = {
        { VLN_HTTP_POST_READ_PHASE, vln_http_test_post_read },
        { VLN_HTTP_PREACCESS_PHASE, vln_http_test_preaccess },
        { VLN_HTTP_ACCESS_PHASE, vln_http_test_access },
        { VLN_HTTP_PRECONTENT_PHASE, vln_http_test_precontent },
        { VLN_HTTP_CONTENT_PHASE, vln_http_test_content_phase },
    };

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    // vln_array_push returns room for one more element, which is then filled with the handler's
    // address. A failed push ends the configuration with an error.
    for (i = 0; i < sizeof(handlers) / sizeof(handlers[0]); i++) {
        h = (vln_http_handler_t *)
                vln_array_push(&cmcf->phases[handlers[i].phase].handlers);
        if (h == NULL) {
            return VLN_ERROR;
        }

        *h = handlers[i].handler;
    }

    return VLN_OK;
}


// Gives the part of the URI behind the location's name: location "/t/" and URI "/t/abc" give
// "abc". The tail points into r->uri and is not copied, so it must be used with its length and not
// as a terminated string.
void
vln_http_test_uri_tail(vln_http_request_t *r, vln_str_t *tail)
{
    size_t                     skip;
    vln_http_core_loc_conf_t  *clcf;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    /* an exact or regex location may be longer than the URI */
    skip = vln_min(clcf->name.len, r->uri.len);

    // With skip limited to the URI's length the subtraction cannot wrap: a name of 10 characters
    // and a URI of 4 give an empty tail.
    tail->data = r->uri.data + skip;
    tail->len = r->uri.len - skip;
}


// Hands out the shared slot untyped; the caller casts it to the type its directive stored there.
void *
vln_http_test_text_data(vln_http_request_t *r)
{
    return ((vln_http_test_loc_conf_t *)
                r->loc_conf[vln_http_test_module.ctx_index])->text;
}


// Returns the number, or VLN_ERROR both for text that is not a number and for one outside low to
// high, bounds included. Callers can tell the two outcomes apart only while the permitted range
// does not contain VLN_ERROR.
static vln_int_t
vln_http_test_number(vln_str_t *v, vln_int_t low, vln_int_t high)
{
    vln_int_t  n;

    n = vln_atoi(v->data, v->len);

    if (n == VLN_ERROR || n < low || n > high) {
        return VLN_ERROR;
    }

    return n;
}


static char *
vln_http_test_content(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                 *value;
    vln_http_test_loc_conf_t  *tlcf;
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;

    tlcf = (vln_http_test_loc_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // value[0] is the directive's own name, so the arguments start at 1. At least one piece is
    // required because the handler divides by the count and sets the last flags on the final
    // piece.
    tlcf->status = vln_http_test_number(&value[1], 100, 999);
    tlcf->size = vln_http_test_number(&value[2], 0, 1 << 30);
    tlcf->pieces = vln_http_test_number(&value[3], 1, 1 << 16);

    if (tlcf->status == VLN_ERROR || tlcf->size == VLN_ERROR
        || tlcf->pieces == VLN_ERROR)
    {
        return (char *) "has an invalid value";
    }

    // The count includes the directive's name, so 5 means that the optional fourth argument is
    // present. It must be exactly "nolength"; anything else is refused rather than ignored.
    if (cf->args->nelts == 5) {
        if (value[4].len != sizeof("nolength") - 1
            || vln_strncmp(value[4].data, "nolength", value[4].len) != 0)
        {
            return (char *) "has an invalid value";
        }

        tlcf->nolength = 1;
    }

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_test_content_handler;

    return VLN_CONF_OK;
}


static char *
vln_http_test_phase(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_uint_t                 i;
    vln_str_t                 *value;
    vln_http_test_loc_conf_t  *tlcf;

    static const struct {
        const char  *name;
        vln_int_t    value;
    } phases[] = {
        { "post_read", VLN_HTTP_POST_READ_PHASE },
        { "preaccess", VLN_HTTP_PREACCESS_PHASE },
        { "access", VLN_HTTP_ACCESS_PHASE },
        { "precontent", VLN_HTTP_PRECONTENT_PHASE },
        { "content", VLN_HTTP_CONTENT_PHASE },
    }, results[] = {
        { "ok", VLN_OK },
        { "declined", VLN_DECLINED },
        { "done", VLN_DONE },
        { "error", VLN_ERROR },
    };

    (void) cmd;

    tlcf = (vln_http_test_loc_conf_t *) conf;
    value = (vln_str_t *) cf->args->elts;

    // -1 stays when no name matches and is turned into an error at the end, after the result has
    // been examined.
    tlcf->phase = -1;

    for (i = 0; i < sizeof(phases) / sizeof(phases[0]); i++) {
        if (value[1].len == vln_strlen(phases[i].name)
            && vln_strncmp(value[1].data, phases[i].name, value[1].len) == 0)
        {
            tlcf->phase = phases[i].value;
        }
    }

    // The sentinel is needed because VLN_ERROR is itself a valid result here, chosen by the word
    // "error", and so cannot mean "no name matched".
    tlcf->result = VLN_HTTP_TEST_UNSET;

    for (i = 0; i < sizeof(results) / sizeof(results[0]); i++) {
        if (value[2].len == vln_strlen(results[i].name)
            && vln_strncmp(value[2].data, results[i].name, value[2].len) == 0)
        {
            tlcf->result = results[i].value;
        }
    }

    if (tlcf->result == VLN_HTTP_TEST_UNSET) {
        // Tried only when no word matched, so "403" arrives here and gives 403. At this point
        // VLN_ERROR can only mean a bad number, never the word "error".
        tlcf->result = vln_http_test_number(&value[2], 100, 999);

        if (tlcf->result == VLN_ERROR) {
            return (char *) "has an invalid value";
        }
    }

    if (tlcf->phase == -1) {
        return (char *) "has an invalid value";
    }

    return VLN_CONF_OK;
}


static void *
vln_http_test_create_loc_conf(vln_conf_t *cf)
{
    vln_http_test_loc_conf_t  *tlcf;

    tlcf = (vln_http_test_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_test_loc_conf_t));
    if (tlcf == NULL) {
        return NULL;
    }

    // The zeroed record is right for the other fields, but 0 is a usable phase index and would
    // look like a configured phase.
    tlcf->phase = VLN_HTTP_TEST_UNSET;

    return tlcf;
}


static char *
vln_http_test_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_test_loc_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_http_test_loc_conf_t *) parent;
    conf = (vln_http_test_loc_conf_t *) child;

    // Phase and result are inherited as a pair, so a location never combines its own phase with
    // its parent's result. The other fields are not merged: a nested location has to state its own
    // test_content, text and body settings.
    if (conf->phase == VLN_HTTP_TEST_UNSET) {
        conf->phase = prev->phase;
        conf->result = prev->result;
    }

    return VLN_CONF_OK;
}

#endif /* VLN_TEST_HANDLER */
