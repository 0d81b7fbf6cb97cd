/*
 * vln_http_log_module: the module record, its levels with the default
 * log, the request's side of the shared log code (variables, complex
 * values, path scripts under the location's root) and the log-phase
 * handler.
 */
#include "vln_http_log_module.h"


static void *vln_http_log_create_main_conf(vln_conf_t *cf);
static void *vln_http_log_create_loc_conf(vln_conf_t *cf);
static char *vln_http_log_merge_loc_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_http_log_init(vln_conf_t *cf);
static char *vln_http_log_access_log(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);

static vln_int_t vln_http_log_compile_path(vln_conf_t *cf, vln_str_t *value,
    vln_http_log_script_t *script);
static void *vln_http_log_compile_filter(vln_conf_t *cf, vln_str_t *value);
static vln_variable_value_t *vln_http_log_variable_of(void *data,
    vln_uint_t index);
static void vln_http_log_flush_of(void *data, vln_array_t *indexes);
static vln_int_t vln_http_log_filter_of(void *data, void *cv,
    vln_str_t *value);
static vln_int_t vln_http_log_path_of(void *data,
    vln_http_log_script_t *script, vln_str_t *name);


/* A request's variables, complex values and paths. */
static vln_http_log_kind_t  vln_http_log_kind = {
    vln_http_get_variable_index,
    vln_http_log_compile_path,
    vln_http_log_compile_filter,
    vln_http_log_variable_of,
    vln_http_log_flush_of,
    vln_http_log_filter_of,
    vln_http_log_path_of,
    1
};


// The log opened by vln_http_log_merge_loc_conf when neither the level nor its parent has an
// access_log.
static vln_str_t  vln_http_access_log = vln_string("logs/access.log");


// log_format hands the request's kind to the shared setter in the last field of its entry.
// access_log has a wrapper of its own, which passes the kind as an argument, so that field is NULL
// there.
static vln_command_t  vln_http_log_commands[] = {

    { vln_string("log_format"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_2MORE,
      vln_http_log_set_format,
      VLN_HTTP_MAIN_CONF_OFFSET,
      offsetof(vln_http_log_main_conf_t, formats),
      &vln_http_log_kind },

    { vln_string("access_log"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF
                        |VLN_HTTP_LIF_CONF|VLN_HTTP_LMT_CONF|VLN_CONF_1MORE,
      vln_http_log_access_log,
      VLN_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { vln_string("open_log_file_cache"),
      VLN_HTTP_MAIN_CONF|VLN_HTTP_SRV_CONF|VLN_HTTP_LOC_CONF|VLN_CONF_TAKE1234,
      vln_http_log_open_file_cache,
      VLN_HTTP_LOC_CONF_OFFSET,
      offsetof(vln_http_log_loc_conf_t, open_file_cache),
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_log_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_http_log_init,                     /* postconfiguration */
    vln_http_log_create_main_conf,         /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    vln_http_log_create_loc_conf,          /* create location configuration */
    vln_http_log_merge_loc_conf            /* merge location configuration */
};


vln_module_t  vln_http_log_module = {
    VLN_MODULE_V1,
    &vln_http_log_module_ctx,              /* module context */
    vln_http_log_commands,                 /* module directives */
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


// Compiles a log path with variables into the two code arrays of script, one for the length and
// one for the bytes, which vln_http_log_path_of later runs for each request.
static vln_int_t
vln_http_log_compile_path(vln_conf_t *cf, vln_str_t *value,
    vln_http_log_script_t *script)
{
    vln_array_t                *flushes;
    vln_http_script_compile_t   sc;

    vln_memzero(&sc, sizeof(vln_http_script_compile_t));

    sc.cf = cf;
    sc.source = value;
    /* running the path flushes every non-cacheable variable anyway */
    flushes = NULL;
    // The compiler gets a place for its list of variables to flush, but the list is dropped on
    // return.
    sc.flushes = &flushes;
    sc.lengths = &script->lengths;
    sc.values = &script->values;
    sc.variables = vln_http_script_variables_count(value);
    // Both arrays are closed with an end mark. vln_http_log_path_of hands over the bare elements
    // without a count, so without the mark the run would not know where to stop.
    sc.complete_lengths = 1;
    sc.complete_values = 1;

    return vln_http_script_compile(&sc);
}


// The result goes back as an untyped pointer, so that the shared log code can keep it without
// knowing complex values; vln_http_log_filter_of turns it back into one when a request is logged.
static void *
vln_http_log_compile_filter(vln_conf_t *cf, vln_str_t *value)
{
    vln_http_complex_value_t          *cv;
    vln_http_compile_complex_value_t   ccv;

    cv = (vln_http_complex_value_t *)
             vln_palloc(cf->pool, sizeof(vln_http_complex_value_t));
    if (cv == NULL) {
        return NULL;
    }

    vln_memzero(&ccv, sizeof(vln_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = value;
    ccv.complex_value = cv;

    if (vln_http_compile_complex_value(&ccv) != VLN_OK) {
        return NULL;
    }

    return cv;
}


// Like the other functions of the kind that take data, this relies on data being the request that
// vln_http_log_handler put into the subject.
static vln_variable_value_t *
vln_http_log_variable_of(void *data, vln_uint_t index)
{
    return vln_http_get_indexed_variable((vln_http_request_t *) data, index);
}


static void
vln_http_log_flush_of(void *data, vln_array_t *indexes)
{
    vln_http_script_flush_no_cacheable_variables((vln_http_request_t *) data,
                                                 indexes);
}


static vln_int_t
vln_http_log_filter_of(void *data, void *cv, vln_str_t *value)
{
    return vln_http_complex_value((vln_http_request_t *) data,
                                  (vln_http_complex_value_t *) cv, value);
}


/*
 * The root of r's location must exist before a log below it is created;
 * 0 when the line is to be dropped (logged).
 */
static vln_uint_t
vln_http_log_root_exists(vln_http_request_t *r)
{
    size_t                     root;
    vln_str_t                  path;
    vln_open_file_info_t       of;
    vln_http_core_loc_conf_t  *clcf;

    // The root was already found to exist for this request. The flag is read here but not set, so
    // without it each path with variables is tested anew.
    if (r->root_tested) {
        return 1;
    }

    if (vln_http_map_uri_to_path(r, &path, &root, 0) == NULL) {
        return 0;
    }

    // vln_http_map_uri_to_path gives the whole file name and, in root, the length of its leading
    // root part. Cutting there leaves the directory: "html/a/b.txt" with root 4 becomes "html".
    // The null is needed as the messages below print the path with %s.
    path.data[root] = '\0';
    path.len = root;

    clcf = (vln_http_core_loc_conf_t *)
               r->loc_conf[vln_http_core_module.ctx_index];

    vln_memzero(&of, sizeof(vln_open_file_info_t));

    of.fd = VLN_INVALID_FILE;
    of.valid = clcf->open_file_cache_valid;
    of.min_uses = clcf->open_file_cache_min_uses;
    // Asks about a directory, and for its attributes alone: no file is to be left open by this
    // test.
    of.test_dir = 1;
    of.test_only = 1;
    of.errors = clcf->open_file_cache_errors;
    of.events = clcf->open_file_cache_events;

    /* the core keeps only the arguments of its open_file_cache so far:
     * the root is examined directly */
    if (vln_open_cached_file(NULL, &path, &of, r->pool) != VLN_OK) {
        // A failure without an error code drops the line without a message.
        if (of.err) {
            vln_log_error(VLN_LOG_ERR, r->connection->log, of.err,
                          "testing \"%s\" existence failed", path.data);
        }

        return 0;
    }

    // The name exists but is not a directory. No system call has failed here, so an error code is
    // supplied for the message.
    if (!of.is_dir) {
        vln_log_error(VLN_LOG_ERR, r->connection->log,
                      win32::ERROR_PATH_NOT_FOUND,
                      "testing \"%s\" existence failed", path.data);
        return 0;
    }

    return 1;
}


/* A log path of r: below an existing root only. */
static vln_int_t
vln_http_log_path_of(void *data, vln_http_log_script_t *script,
    vln_str_t *name)
{
    vln_http_request_t  *r;

    r = (vln_http_request_t *) data;

    // The test comes before the script is run, so that a request for a missing root cannot lead to
    // a log file being created there. VLN_DECLINED tells the shared code that there is no path for
    // this line.
    if (!vln_http_log_root_exists(r)) {
        return VLN_DECLINED;
    }

    // The 1 reserves a byte after the path for the terminating null, and the resulting length
    // includes it. A path of 10 bytes comes back with length 11; the null goes to index 10 and the
    // length is set back to 10.
    if (vln_http_script_run(r, name, script->lengths->elts, 1,
                            script->values->elts)
        == NULL)
    {
        return VLN_DECLINED;
    }

    name->data[name->len - 1] = '\0';
    name->len--;

    return VLN_OK;
}


static vln_int_t
vln_http_log_handler(vln_http_request_t *r)
{
    vln_http_log_subject_t    sub;
    vln_http_log_loc_conf_t  *lcf;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http log handler");

    lcf = (vln_http_log_loc_conf_t *)
              r->loc_conf[vln_http_log_module.ctx_index];

    // access_log off, or no log at all: nothing to write, and the phase goes on.
    if (lcf->off || lcf->logs == NULL) {
        return VLN_OK;
    }

    // The subject is what the shared code knows of a request: an opaque pointer, the functions
    // that understand it, and the pool, log and file cache to use. It lives on the stack, so
    // vln_http_log_lines must be done with it on return.
    sub.data = r;
    sub.kind = &vln_http_log_kind;
    sub.pool = r->pool;
    sub.log = r->connection->log;
    sub.files = &lcf->open_file_cache;

    return vln_http_log_lines(&sub, lcf->logs);
}


/* access_log of a request level: "combined" when no format is named. */
static char *
vln_http_log_access_log(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    char                      *rv;
    vln_str_t                  combined = vln_string("combined");
    vln_http_log_t            *log;
    vln_http_log_loc_conf_t   *llcf;
    vln_http_log_main_conf_t  *lmcf;

    (void) cmd;

    llcf = (vln_http_log_loc_conf_t *) conf;

    lmcf = (vln_http_log_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_log_module);

    rv = vln_http_log_add_log(cf, &vln_http_log_kind, &llcf->logs,
                              &llcf->off, &lmcf->formats, &combined);
    // An error, or a directive that has added no log, such as off: there is no format to look at.
    if (rv != VLN_CONF_OK || llcf->logs == NULL) {
        return rv;
    }

    /* names match in any case: "Combined" is the built-in format too,
     * whose ops are compiled only when it is used */
    log = (vln_http_log_t *) llcf->logs->elts;

    // The log just added is the last element. Its format is compared by address with the first
    // format, which is the built-in one, so any spelling that was matched to it counts. nelts is
    // tested first to keep the index from going below 0.
    if (llcf->logs->nelts
        && log[llcf->logs->nelts - 1].format
           == (vln_http_log_fmt_t *) lmcf->formats.elts)
    {
        lmcf->combined_used = 1;
    }

    return VLN_CONF_OK;
}


static void *
vln_http_log_create_main_conf(vln_conf_t *cf)
{
    vln_http_log_fmt_t        *fmt;
    vln_http_log_main_conf_t  *lmcf;

    lmcf = (vln_http_log_main_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_log_main_conf_t));
    if (lmcf == NULL) {
        return NULL;
    }

    if (vln_array_init(&lmcf->formats, cf->pool, 4,
                       sizeof(vln_http_log_fmt_t))
        != VLN_OK)
    {
        return NULL;
    }

    /* "combined" comes first: the default log uses the first format */
    fmt = (vln_http_log_fmt_t *) vln_array_push(&lmcf->formats);
    if (fmt == NULL) {
        return NULL;
    }

    vln_str_set(&fmt->name, "combined");

    fmt->flushes = NULL;

    // The array stays empty until vln_http_log_init compiles the format. Logs can point to the
    // format before that, since the ops are reached through this pointer and filled in place.
    fmt->ops = vln_array_create(cf->pool, 16, sizeof(vln_http_log_op_t));
    if (fmt->ops == NULL) {
        return NULL;
    }

    return lmcf;
}


static void *
vln_http_log_create_loc_conf(vln_conf_t *cf)
{
    vln_http_log_loc_conf_t  *conf;

    conf = (vln_http_log_loc_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_http_log_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // Marks the cache as not given at this level, for vln_http_log_merge_file_cache. logs and off
    // need no such mark: null and 0 from vln_pcalloc already mean that there was no access_log.
    conf->open_file_cache.cache = (vln_open_file_cache_t *)
                                      VLN_CONF_UNSET_PTR;

    return conf;
}


static char *
vln_http_log_merge_loc_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_http_log_t            *log;
    vln_http_log_fmt_t        *fmt;
    vln_http_log_loc_conf_t   *prev, *conf;
    vln_http_log_main_conf_t  *lmcf;

    prev = (vln_http_log_loc_conf_t *) parent;
    conf = (vln_http_log_loc_conf_t *) child;

    // Has to come before the returns below, or a level with its own access_log would not inherit
    // open_log_file_cache.
    vln_http_log_merge_file_cache(&prev->open_file_cache,
                                  &conf->open_file_cache);

    // Any access_log here, off included, replaces the parent's logs as a whole.
    if (conf->logs || conf->off) {
        return VLN_CONF_OK;
    }

    // The array itself is shared with the parent, not copied, so a log must not be pushed to it
    // after this point.
    conf->logs = prev->logs;
    conf->off = prev->off;

    if (conf->logs || conf->off) {
        return VLN_CONF_OK;
    }

    // Neither level says anything, so the default log is made. It is stored in conf like a
    // configured one, and levels merged with this one as their parent inherit it instead of making
    // another.
    conf->logs = vln_array_create(cf->pool, 2, sizeof(vln_http_log_t));
    if (conf->logs == NULL) {
        return VLN_CONF_ERROR;
    }

    log = (vln_http_log_t *) vln_array_push(conf->logs);
    if (log == NULL) {
        return VLN_CONF_ERROR;
    }

    // A pushed element is not cleared. The zeros leave the optional parts of the log, which are
    // not set here, switched off.
    vln_memzero(log, sizeof(vln_http_log_t));

    log->file = vln_conf_open_file(cf->cycle, &vln_http_access_log);
    if (log->file == NULL) {
        return VLN_CONF_ERROR;
    }

    lmcf = (vln_http_log_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_log_module);

    fmt = (vln_http_log_fmt_t *) lmcf->formats.elts;
    log->format = &fmt[0];
    // Without this the default log would write with a format whose ops were never compiled.
    lmcf->combined_used = 1;

    return VLN_CONF_OK;
}


static vln_int_t
vln_http_log_init(vln_conf_t *cf)
{
    vln_str_t                  *value;
    vln_array_t                 a;
    vln_http_handler_t         *h;
    vln_http_log_fmt_t         *fmt;
    vln_http_log_main_conf_t   *lmcf;
    vln_http_core_main_conf_t  *cmcf;

    lmcf = (vln_http_log_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_log_module);

    // combined_used may be set by an access_log or as late as the merge, so this has to run after
    // both. A configuration that does not use the format is spared compiling it.
    if (lmcf->combined_used) {
        if (vln_array_init(&a, cf->pool, 1, sizeof(vln_str_t)) != VLN_OK) {
            return VLN_ERROR;
        }

        // The compiler takes an array of strings, as log_format supplies them, so the built-in
        // text is wrapped in an array of one.
        value = (vln_str_t *) vln_array_push(&a);
        if (value == NULL) {
            return VLN_ERROR;
        }

        *value = vln_http_combined_fmt;
        fmt = (vln_http_log_fmt_t *) lmcf->formats.elts;

        /* the built-in variables of "combined" are never flushed */
        if (vln_http_log_compile_format(cf, &vln_http_log_kind, NULL,
                                        fmt->ops, &a, 0)
            != VLN_CONF_OK)
        {
            return VLN_ERROR;
        }
    }

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    // Added to the log phase for the whole server; the handler itself looks up the location's logs
    // and leaves if there are none.
    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_LOG_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_http_log_handler;

    return VLN_OK;
}
