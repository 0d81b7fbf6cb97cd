/*
 * vln_stream_log_module: one line per ended session to each access log
 * of the session's server.  Formats, targets, buffers, gzip members,
 * syslog lines and the open-file cache are the HTTP access log's code
 * (vln_http_log_module.h) working over a session: this module gives it
 * the session's variables, complex values and path scripts, and keeps
 * the stream block's levels.  There is no built-in format.
 */
#include "vln_stream.h"
#include "vln_http_log_module.h"


// Writes a session's access log lines by lending the shared HTTP log code a session to work on.
// While the configuration is read, log_format fills one list of formats and access_log collects
// targets for its level; merging then lets a server with no setting of its own take its parent's.
// Postconfiguration adds a handler to the log phase. That handler wraps the session in a subject,
// together with the callback table, pool, log and file cache, and hands it on. The callbacks cast
// the opaque pointer back to a session, so table and pointer must be passed as a matching pair.
typedef vln_http_log_op_t      vln_stream_log_op_t;
typedef vln_http_log_fmt_t     vln_stream_log_fmt_t;
typedef vln_http_log_t         vln_stream_log_t;
typedef vln_http_log_script_t  vln_stream_log_script_t;
typedef vln_http_log_buf_t     vln_stream_log_buf_t;


// The array is embedded, not pointed to, so the offset in the log_format command names the array
// itself. It has to be initialised when the configuration is created, before a directive can push
// to it.
typedef struct {
    vln_array_t                 formats;  /* of vln_stream_log_fmt_t */
} vln_stream_log_main_conf_t;


// Zeroed logs and off mean that nothing was set at this level, which is what the merge tests
// before inheriting. When both are set, off wins in the log handler.
typedef struct {
    vln_array_t                *logs;     /* of vln_stream_log_t */
    vln_http_log_file_cache_t   open_file_cache;
    vln_uint_t                  off;
} vln_stream_log_srv_conf_t;


static vln_int_t vln_stream_log_compile_path(vln_conf_t *cf,
    vln_str_t *value, vln_stream_log_script_t *script);
static void *vln_stream_log_compile_filter(vln_conf_t *cf, vln_str_t *value);
static vln_variable_value_t *vln_stream_log_variable(void *data,
    vln_uint_t index);
static void vln_stream_log_flush_variables(void *data, vln_array_t *indexes);
static vln_int_t vln_stream_log_filter(void *data, void *cv,
    vln_str_t *value);
static vln_int_t vln_stream_log_path(void *data,
    vln_stream_log_script_t *script, vln_str_t *name);

static char *vln_stream_log_set_log(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static void *vln_stream_log_create_main_conf(vln_conf_t *cf);
static void *vln_stream_log_create_srv_conf(vln_conf_t *cf);
static char *vln_stream_log_merge_srv_conf(vln_conf_t *cf, void *parent,
    void *child);
static vln_int_t vln_stream_log_init(vln_conf_t *cf);


/* A session's variables, complex values and paths. */
static vln_http_log_kind_t  vln_stream_log_kind = {
    vln_stream_get_variable_index,
    vln_stream_log_compile_path,
    vln_stream_log_compile_filter,
    vln_stream_log_variable,
    vln_stream_log_flush_variables,
    vln_stream_log_filter,
    vln_stream_log_path,
    0
};


// log_format carries vln_stream_log_kind in its last slot, so the shared setter gets the stream's
// compilers. access_log goes through a wrapper instead, because it needs two configurations at
// once: the level's own and the main one with the formats.
static vln_command_t  vln_stream_log_commands[] = {

    { vln_string("log_format"),
      VLN_STREAM_MAIN_CONF|VLN_CONF_2MORE,
      vln_http_log_set_format,
      VLN_STREAM_MAIN_CONF_OFFSET,
      offsetof(vln_stream_log_main_conf_t, formats),
      &vln_stream_log_kind },

    { vln_string("access_log"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_1MORE,
      vln_stream_log_set_log,
      VLN_STREAM_SRV_CONF_OFFSET,
      0,
      NULL },

    { vln_string("open_log_file_cache"),
      VLN_STREAM_MAIN_CONF|VLN_STREAM_SRV_CONF|VLN_CONF_TAKE1234,
      vln_http_log_open_file_cache,
      VLN_STREAM_SRV_CONF_OFFSET,
      offsetof(vln_stream_log_srv_conf_t, open_file_cache),
      NULL },

    vln_null_command
};


static vln_stream_module_t  vln_stream_log_module_ctx = {
    NULL,                                  /* preconfiguration */
    vln_stream_log_init,                   /* postconfiguration */
    vln_stream_log_create_main_conf,       /* create main configuration */
    NULL,                                  /* init main configuration */
    vln_stream_log_create_srv_conf,        /* create server configuration */
    vln_stream_log_merge_srv_conf          /* merge server configuration */
};


vln_module_t  vln_stream_log_module = {
    VLN_MODULE_V1,
    &vln_stream_log_module_ctx,            /* module context */
    vln_stream_log_commands,               /* module directives */
    VLN_STREAM_MODULE,                     /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


// Compiles a path with variables into the length and value codes of script, which
// vln_stream_log_path runs for each session. The compiler's status is returned unchanged.
static vln_int_t
vln_stream_log_compile_path(vln_conf_t *cf, vln_str_t *value,
    vln_stream_log_script_t *script)
{
    vln_array_t                  *flushes;
    vln_stream_script_compile_t   sc;

    vln_memzero(&sc, sizeof(vln_stream_script_compile_t));

    sc.cf = cf;
    sc.source = value;
    /* running the path flushes every non-cacheable variable anyway */
    flushes = NULL;
    // The list is gathered in a local and dropped on return; only the two code arrays are stored
    // in script.
    sc.flushes = &flushes;
    sc.lengths = &script->lengths;
    sc.values = &script->values;
    sc.variables = vln_stream_script_variables_count(value);
    // vln_stream_script_run gets bare elts pointers and no counts, so both code arrays have to
    // carry their own end. These two flags ask for that.
    sc.complete_lengths = 1;
    sc.complete_values = 1;

    return vln_stream_script_compile(&sc);
}


// The result is untyped because the shared code cannot name the stream's type;
// vln_stream_log_filter casts it back. NULL stands for both refused memory and text that does not
// compile.
static void *
vln_stream_log_compile_filter(vln_conf_t *cf, vln_str_t *value)
{
    vln_stream_complex_value_t          *cv;
    vln_stream_compile_complex_value_t   ccv;

    cv = (vln_stream_complex_value_t *)
             vln_palloc(cf->pool, sizeof(vln_stream_complex_value_t));
    if (cv == NULL) {
        return NULL;
    }

    vln_memzero(&ccv, sizeof(vln_stream_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = value;
    ccv.complex_value = cv;

    // cv came from vln_palloc and is not zeroed, so it must not be handed out unless the compiler
    // has filled it. On failure it is simply left to the configuration pool.
    if (vln_stream_compile_complex_value(&ccv) != VLN_OK) {
        return NULL;
    }

    return cv;
}


// index must be one obtained through vln_stream_get_variable_index, the first callback of the same
// table, since it counts within the stream's variables and not HTTP's.
static vln_variable_value_t *
vln_stream_log_variable(void *data, vln_uint_t index)
{
    return vln_stream_get_indexed_variable((vln_stream_session_t *) data,
                                           index);
}


// Makes a line read the listed non-cacheable variables afresh instead of repeating values computed
// earlier in the session.
static void
vln_stream_log_flush_variables(void *data, vln_array_t *indexes)
{
    vln_stream_script_flush_no_cacheable_variables(
        (vln_stream_session_t *) data, indexes);
}


// Only evaluates the text; deciding whether the line is written is left to the caller. The status
// keeps a failed evaluation apart from an empty value. cv must come from
// vln_stream_log_compile_filter.
static vln_int_t
vln_stream_log_filter(void *data, void *cv, vln_str_t *value)
{
    return vln_stream_complex_value((vln_stream_session_t *) data,
                                    (vln_stream_complex_value_t *) cv, value);
}


/* The path a session's line goes to (made absolute at configuration
 * time), with room for its NUL. */
static vln_int_t
vln_stream_log_path(void *data, vln_stream_log_script_t *script,
    vln_str_t *name)
{
    u_char  *end;

    // The 1 reserves a byte after the text: a path of 20 bytes fills bytes 0 to 19, and end is
    // left at byte 20 for the NUL.
    end = vln_stream_script_run((vln_stream_session_t *) data, name,
                                script->lengths->elts, 1,
                                script->values->elts);
    // This test has to precede the store through end. The failure is reported as VLN_DECLINED, not
    // VLN_ERROR.
    if (end == NULL) {
        return VLN_DECLINED;
    }

    *end = '\0';

    return VLN_OK;
}


/* The log phase: runs once, from the session's end, its status set. */
static vln_int_t
vln_stream_log_handler(vln_stream_session_t *s)
{
    // The subject lives on the stack, so it is good only until vln_http_log_lines returns.
    vln_http_log_subject_t      sub;
    vln_stream_log_srv_conf_t  *lscf;

    vln_log_debug(VLN_LOG_DEBUG_STREAM, s->connection->log, 0,
                  "stream log handler");

    lscf = (vln_stream_log_srv_conf_t *)
               vln_stream_get_module_srv_conf(s, vln_stream_log_module);

    // After merging, a NULL list means that no level named a log. Neither case is an error, so the
    // phase gets VLN_OK.
    if (lscf->off || lscf->logs == NULL) {
        return VLN_OK;
    }

    sub.data = s;
    sub.kind = &vln_stream_log_kind;
    sub.pool = s->connection->pool;
    sub.log = s->connection->log;
    // The address of the configuration's cache is passed, not a copy, so sessions under the same
    // server configuration share it.
    sub.files = &lscf->open_file_cache;

    return vln_http_log_lines(&sub, lscf->logs);
}


/* access_log of a stream level: the format must be named. */
static char *
vln_stream_log_set_log(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_stream_log_srv_conf_t   *lscf;
    vln_stream_log_main_conf_t  *lmcf;

    (void) cmd;

    lscf = (vln_stream_log_srv_conf_t *) conf;

    // Formats are kept in the main configuration whatever level the directive stands at, so a
    // server's access_log finds the names defined in the stream block.
    lmcf = (vln_stream_log_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf,
                                                    vln_stream_log_module);

    // logs is still NULL at the first access_log of a level, so its address is passed and the
    // shared code can create the list.
    return vln_http_log_add_log(cf, &vln_stream_log_kind, &lscf->logs,
                                &lscf->off, &lmcf->formats, NULL);
}


static void *
vln_stream_log_create_main_conf(vln_conf_t *cf)
{
    vln_stream_log_main_conf_t  *lmcf;

    lmcf = (vln_stream_log_main_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_stream_log_main_conf_t));
    if (lmcf == NULL) {
        return NULL;
    }

    // Four is the starting capacity, not a limit on the number of formats.
    if (vln_array_init(&lmcf->formats, cf->pool, 4,
                       sizeof(vln_stream_log_fmt_t))
        != VLN_OK)
    {
        return NULL;
    }

    return lmcf;
}


static void *
vln_stream_log_create_srv_conf(vln_conf_t *cf)
{
    vln_stream_log_srv_conf_t  *conf;

    conf = (vln_stream_log_srv_conf_t *)
               vln_pcalloc(cf->pool, sizeof(vln_stream_log_srv_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // A zeroed pointer could not be told from a cache deliberately set to NULL. The unset mark
    // lets the merge recognise a level without the directive.
    conf->open_file_cache.cache = (vln_open_file_cache_t *)
                                      VLN_CONF_UNSET_PTR;

    return conf;
}


static char *
vln_stream_log_merge_srv_conf(vln_conf_t *cf, void *parent, void *child)
{
    vln_stream_log_srv_conf_t  *prev, *conf;

    (void) cf;

    prev = (vln_stream_log_srv_conf_t *) parent;
    conf = (vln_stream_log_srv_conf_t *) child;

    // This must stay ahead of the early return below: a server with its own access_log still
    // inherits the cache settings, and would otherwise keep the unset pointer.
    vln_http_log_merge_file_cache(&prev->open_file_cache,
                                  &conf->open_file_cache);

    /* a server with neither a log nor "off" takes the block's */
    if (conf->logs || conf->off) {
        return VLN_CONF_OK;
    }

    // Only the pointer is copied, so inheriting servers share the parent's array; adding to it
    // after this point would change the logs of all of them.
    conf->logs = prev->logs;
    conf->off = prev->off;

    return VLN_CONF_OK;
}


static vln_int_t
vln_stream_log_init(vln_conf_t *cf)
{
    vln_stream_handler_pt        *h;
    vln_stream_core_main_conf_t  *cmcf;

    cmcf = (vln_stream_core_main_conf_t *)
               vln_stream_conf_get_module_main_conf(cf,
                                                    vln_stream_core_module);

    // The push returns a slot inside the array, which a later push may move, so the handler is
    // stored at once and h is not kept.
    h = (vln_stream_handler_pt *)
            vln_array_push(&cmcf->phases[VLN_STREAM_LOG_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = vln_stream_log_handler;

    return VLN_OK;
}
