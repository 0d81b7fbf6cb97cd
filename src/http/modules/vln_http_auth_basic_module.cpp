/*
 * auth_basic, auth_basic_user_file: the user and password of the Basic
 * credentials are checked against a password file read anew for every
 * request, so edits take effect at once.  A request without valid
 * credentials gets 401 and a challenge (407 for CONNECT).
 */
#include "vln_http_auth_basic_module.h"
#include "vln_http_log_module.h"
#include "vln_crypt.h"


// Both values may hold variables, so the handler evaluates them for the request at hand. After the
// merge a null means the directive is set at no level, and the handler declines unless both are
// present.
typedef struct {
    vln_http_complex_value_t  *realm;
    vln_http_complex_value_t  *user_file;
} vln_http_auth_basic_loc_conf_t;

/* The source of the scan: the open password file. */
typedef struct {
    vln_file_t                 file;
} vln_http_auth_basic_source_t;


static vln_int_t vln_http_auth_basic_handler(vln_http_request_t *r);
static vln_int_t vln_http_auth_basic_check(vln_http_request_t *r,
    vln_str_t *realm, vln_http_auth_basic_source_t *src, u_char *buf);
static vln_int_t vln_http_auth_basic_check_password(vln_http_request_t *r,
    vln_str_t *hash, vln_str_t *realm);
static vln_int_t vln_http_auth_basic_challenge(vln_http_request_t *r,
    vln_str_t *realm);
static void *vln_http_auth_basic_create_loc_conf(vln_conf_t *cf);
static char *vln_http_auth_basic_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_auth_basic_init(vln_conf_t *cf);
static char *vln_http_auth_basic_user_file(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


static vln_command_t  vln_http_auth_basic_commands[] = {

    { vln_string("auth_basic"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LMT_CONF
                        |VLN_CONF_TAKE1,
      vln_http_set_complex_value_slot,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_auth_basic_loc_conf_t, realm),
      NULL },

    { vln_string("auth_basic_user_file"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_HTTP_LMT_CONF
                        |VLN_CONF_TAKE1,
      vln_http_auth_basic_user_file,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_auth_basic_loc_conf_t, user_file),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_auth_basic_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_auth_basic_init,              /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    vln_http_auth_basic_create_loc_conf,   /* create location configuration */
    vln_http_auth_basic_merge_loc_conf     /* merge location configuration */
};


vln_module_t  vln_http_auth_basic_module = {
    VLN_MODULE_V1,
    &vln_http_auth_basic_module_ctx,       /* module context */
    vln_http_auth_basic_commands,          /* module directives */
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


// The scan's reader for a real file. Each read carries its own offset, which the scan starts at 0
// on every call, so the same open file can be scanned a second time without rewinding.
static ssize_t
vln_http_auth_basic_read(void *data, u_char *buf, size_t size,
    vln_off_t offset)
{
    vln_http_auth_basic_source_t  *src;

    src = (vln_http_auth_basic_source_t *) data;

    return vln_read_file(&src->file, buf, size, offset);
}


/* The user name as the access log would write it: no CR LF, quotes or
 * control bytes reach the error log from a client's credentials. */
static vln_str_t
vln_http_auth_basic_user_text(vln_http_request_t *r)
{
    size_t      n;
    vln_str_t   text;

    text = r->headers_in.user;

    // A null destination makes the escape function only count the bytes that need escaping; with
    // none the client's name is returned as it is, without a copy.
    n = vln_http_log_escape(NULL, text.data, text.len);

    if (n == 0) {
        return text;
    }

    // An escaped byte takes four bytes instead of one, hence three extra apiece: a 5-byte name
    // holding one LF needs 5 + 3 = 8.
    text.data = (u_char *) vln_pnalloc(r->pool, text.len + n * 3);

    if (text.data == NULL) {
        vln_str_set(&text, "(unprintable)");
        return text;
    }

    // The return value is the end of the written text, so the length is the distance from its
    // start. The source has to be headers_in.user, since text.data already points at the new
    // block.
    text.len = (u_char *) vln_http_log_escape(text.data,
                                              r->headers_in.user.data,
                                              r->headers_in.user.len)
               - text.data;

    return text;
}


// Runs in the access phase. VLN_DECLINED means the module has no say for this request, VLN_OK that
// the password matched; the other results are VLN_ERROR or an HTTP status. The realm is evaluated
// first because both the "off" test and the challenge need it, and the file is opened only once
// credentials are there.
static vln_int_t
vln_http_auth_basic_handler(vln_http_request_t *r)
{
    vln_int_t                        rc;
    vln_err_t                        err;
    vln_str_t                        realm, user_file;
    vln_http_auth_basic_source_t     src;
    vln_http_auth_basic_loc_conf_t  *alcf;
    u_char                           buf[VLN_HTTP_AUTH_BUF_SIZE];

    alcf = (vln_http_auth_basic_loc_conf_t *)
               r->loc_conf[vln_http_auth_basic_module.ctx_index];

    if (alcf->realm == NULL || alcf->user_file == NULL) {
        return VLN_DECLINED;
    }

    if (vln_http_complex_value(r, alcf->realm, &realm) != VLN_OK) {
        return VLN_ERROR;
    }

    // The comparison is on the evaluated value, so a variable can switch the check off for a
    // single request. It is exact: "off" declines, while "Off" or "office" is used as a realm.
    if (realm.len == 3 && vln_strncmp(realm.data, "off", 3) == 0) {
        return VLN_DECLINED;
    }

    // This has to come before the file check, which reads the user and passwd it leaves in
    // headers_in.
    rc = vln_http_auth_basic_user(r);

    if (rc == VLN_DECLINED) {
        vln_log_error(VLN_LOG_INFO, r->connection->log, 0,
                      "no user/password was provided for basic "
                      "authentication");

        return vln_http_auth_basic_challenge(r, &realm);
    }

    if (rc == VLN_ERROR) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (vln_http_complex_value(r, alcf->user_file, &user_file) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_memzero(&src, sizeof(vln_http_auth_basic_source_t));

    src.file.fd = vln_open_file(user_file.data, VLN_FILE_RDONLY,
                                VLN_FILE_OPEN, 0);

    if (src.file.fd == VLN_INVALID_FILE) {
        err = vln_errno;

        // A missing file refuses with 403 and is logged as an error; any other failure to open it
        // counts as a server fault, logged as critical and answered with 500.
        if (err == win32::ERROR_FILE_NOT_FOUND) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, err,
                          "CreateFile() \"%s\" failed", user_file.data);
            return VLN_HTTP_FORBIDDEN;
        }

        vln_log_error(VLN_LOG_CRIT, r->connection->log, err,
                      "CreateFile() \"%s\" failed", user_file.data);
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    src.file.name = user_file;
    src.file.log = r->connection->log;

    rc = vln_http_auth_basic_check(r, &realm, &src, buf);

    if (vln_close_file(src.file.fd) == 0) {
        vln_log_error(VLN_LOG_ALERT, r->connection->log, vln_errno,
                      "CloseHandle() \"%s\" failed", user_file.data);
    }

    // buf may still hold password hashes from the file. It is on the stack, and a plain memset
    // before the return could be dropped by the optimizer, hence the explicit variant. It must
    // come after the check, because hash points into buf.
    vln_explicit_memzero(buf, VLN_HTTP_AUTH_BUF_SIZE);

    return rc;
}


/*
 * The result for the user's entry in the open file.  An unknown user is
 * answered only after hashing the password with the file's first entry,
 * so that the time taken does not tell which names exist.
 */
static vln_int_t
vln_http_auth_basic_check(vln_http_request_t *r, vln_str_t *realm,
    vln_http_auth_basic_source_t *src, u_char *buf)
{
    u_char     *encrypted;
    vln_int_t   rc;
    vln_str_t   hash, user;

    // hash is set only on VLN_OK and points into buf, so it is valid until the next scan reuses
    // the buffer.
    rc = vln_http_auth_basic_scan(&r->headers_in.user,
                                  vln_http_auth_basic_read, src, buf, &hash);

    if (rc == VLN_OK) {
        return vln_http_auth_basic_check_password(r, &hash, realm);
    }

    if (rc == VLN_ERROR) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    user = vln_http_auth_basic_user_text(r);

    // The name was found but its hash field fills the whole buffer, so no comparison is possible;
    // the client gets the same challenge as for a wrong password.
    if (rc == VLN_ABORT) {
        vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                      "user \"%V\": password mismatch", &user);
        return vln_http_auth_basic_challenge(r, realm);
    }

    /* the cost of a known name, whose result is dropped */
    if (vln_http_auth_basic_scan(NULL, vln_http_auth_basic_read, src, buf,
                                 &hash)
        == VLN_OK)
    {
        (void) vln_crypt(r->pool, r->headers_in.passwd.data, hash.data,
                         &encrypted);
    }

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "user \"%V\" was not found in \"%s\"",
                  &user, src->file.name.data);

    return vln_http_auth_basic_challenge(r, realm);
}


// The stored hash serves as the salt argument: vln_crypt hashes the given password by its scheme
// and salt, so the right password reproduces the stored string, which is then compared. A mismatch
// is logged with the escaped name and answered with a challenge.
static vln_int_t
vln_http_auth_basic_check_password(vln_http_request_t *r, vln_str_t *hash,
    vln_str_t *realm)
{
    u_char     *encrypted;
    vln_int_t   rc;
    vln_str_t   user;

    rc = vln_crypt(r->pool, r->headers_in.passwd.data, hash->data,
                   &encrypted);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "rc: %i user: \"%V\" salt: \"%s\"",
                  rc, &r->headers_in.user, hash->data);

    // Failure to compute the hash says nothing about the password, so it is a server error and not
    // a new challenge.
    if (rc != VLN_OK) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (vln_crypt_match(encrypted, hash->data)) {
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "encrypted: \"%s\"", encrypted);

    user = vln_http_auth_basic_user_text(r);

    vln_log_error(VLN_LOG_ERR, r->connection->log, 0,
                  "user \"%V\": password mismatch", &user);

    return vln_http_auth_basic_challenge(r, realm);
}


static vln_int_t
vln_http_auth_basic_challenge(vln_http_request_t *r, vln_str_t *realm)
{
    u_char             *p;
    size_t              i, len;
    vln_header_line_t  *h;

    h = (vln_header_line_t *) vln_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // An upper bound: 14 fixed bytes plus the realm, so "staff" takes 19. Control bytes dropped
    // below only make the value shorter.
    len = sizeof("Basic realm=\"\"") - 1 + realm->len;

    p = (u_char *) vln_pnalloc(r->pool, len);
    if (p == NULL) {
        // The entry is already in the list and is not taken out again; hash 0 marks it as unused,
        // the mark that code walking such lists skips.
        h->hash = 0;
        return VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    h->value.data = p;

    p = vln_cpymem(p, "Basic realm=\"", sizeof("Basic realm=\"") - 1);

    /* a realm from variables may carry what the client sent: no control
     * byte may split the header */
    for (i = 0; i < realm->len; i++) {
        if (realm->data[i] < 0x20 || realm->data[i] == 0x7f) {
            continue;
        }

        *p++ = realm->data[i];
    }

    *p++ = '"';

    // Taken from the write position and not from len, as dropped bytes leave the end of the block
    // unused.
    h->value.len = p - h->value.data;

    // CONNECT is a proxy request, for which HTTP has its own header name and status;
    // www_authenticate is left alone here.
    if (r->method == VLN_HTTP_CONNECT) {
        vln_str_set(&h->name, "Proxy-Authenticate");
        return 407;
    }

    vln_str_set(&h->name, "WWW-Authenticate");
    r->headers_out.www_authenticate = h;

    return VLN_HTTP_UNAUTHORIZED;
}


static void *
vln_http_auth_basic_create_loc_conf(vln_conf_t *cf)
{
    vln_http_auth_basic_loc_conf_t  *conf;

    conf = (vln_http_auth_basic_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_auth_basic_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // The unset marker, not null, lets the merge tell an absent directive from one that is set,
    // and lets the duplicate test work.
    conf->realm = (vln_http_complex_value_t *) VLN_CONF_UNSET_PTR;
    conf->user_file = (vln_http_complex_value_t *) VLN_CONF_UNSET_PTR;

    return conf;
}


static char *
vln_http_auth_basic_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_auth_basic_loc_conf_t  *prev;
    vln_http_auth_basic_loc_conf_t  *conf;

    (void) cf;

    prev = (vln_http_auth_basic_loc_conf_t *) parent;
    conf = (vln_http_auth_basic_loc_conf_t *) child;

    // Each value is inherited on its own: a location may set its realm and still take the password
    // file of the level above.
    vln_conf_merge_ptr_value(conf->realm, prev->realm, NULL);
    vln_conf_merge_ptr_value(conf->user_file, prev->user_file, NULL);

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_auth_basic_init(vln_conf_t *cf)
{
    vln_http_handler_t         *h;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    // The push returns an empty slot in the access phase's handler list, which is filled below;
    // this is what makes the handler run for requests.
    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_http_auth_basic_handler;

    return VLN_OK;
}


static char *
vln_http_auth_basic_user_file(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                         *value;
    vln_http_auth_basic_loc_conf_t    *alcf;
    vln_http_compile_complex_value_t   ccv;

    (void) cmd;

    alcf = (vln_http_auth_basic_loc_conf_t *) conf;

    if (alcf->user_file != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    alcf->user_file = (vln_http_complex_value_t *)
                          vln_palloc(cf->pool,
                                     sizeof(vln_http_complex_value_t));
    if (alcf->user_file == NULL) {
        return VLN_CONF_ERROR;
    }

    value = (vln_str_t *) cf->args->elts;

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = alcf->user_file;
    // The handler passes the evaluated name to the open call and to %s formats, so it needs the
    // closing NUL.
    ccv.zero = 1;
    ccv.conf_prefix = 1;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}
