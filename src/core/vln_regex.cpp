/*
 * Regular expressions over PCRE2, and the regex module with pcre_jit.
 */
#include "vln_core.h"
#include "vln_conf_setters.h"
#include "velno.h"


typedef struct {
    vln_flag_t    pcre_jit;
    /* every pattern compiled while this cycle's configuration was read,
     * JIT-compiled once the cycle is complete */
    vln_list_t   *studies;
} vln_regex_conf_t;


static void *vln_regex_malloc(size_t size, void *data);
static void vln_regex_free(void *p, void *data);
static void vln_regex_cleanup(void *data);
static void *vln_regex_create_conf(vln_cycle_t *cycle);
static char *vln_regex_init_conf(vln_cycle_t *cycle, void *conf);
static char *vln_regex_pcre_jit(vln_conf_t *cf, void *post, void *data);
static vln_int_t vln_regex_module_init(vln_cycle_t *cycle);


/*
 * Where PCRE2's memory comes from at this moment: the pool of the
 * configuration being read while compiling, the heap while matching and
 * for the process-wide contexts, nowhere otherwise (so that a free of
 * pool memory is never passed to the heap).
 */
static vln_pool_t             *vln_regex_pool;
static vln_uint_t              vln_regex_direct_alloc;

static vln_list_t             *vln_regex_studies;
static pcre2_compile_context  *vln_regex_compile_context;
static pcre2_match_data       *vln_regex_match_data;
static vln_uint_t              vln_regex_match_data_size;

/* The log of heap allocations before any cycle exists: it says nothing. */
static vln_log_t               vln_regex_quiet_log;


static vln_conf_post_t  vln_regex_pcre_jit_post = { vln_regex_pcre_jit };


static vln_command_t  vln_regex_commands[] = {

    { vln_string("pcre_jit"),
      VLN_MAIN_CONF|VLN_DIRECT_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      0,
      offsetof(vln_regex_conf_t, pcre_jit),
      &vln_regex_pcre_jit_post },

    vln_null_command
};


static vln_core_module_t  vln_regex_module_ctx = {
    vln_string("regex"),
    vln_regex_create_conf,
    vln_regex_init_conf
};


vln_module_t  vln_regex_module = {
    VLN_MODULE_V1,
    &vln_regex_module_ctx,                 /* module context */
    vln_regex_commands,                    /* module directives */
    VLN_CORE_MODULE,                       /* module type */
    NULL,                                  /* init master */
    vln_regex_module_init,                 /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


void
vln_regex_init(void)
{
    /* PCRE2 needs no process-wide set-up: its contexts are made on first
     * use */
}


/* Null pool: the heap. */
static void
vln_regex_malloc_init(vln_pool_t *pool)
{
    vln_regex_pool = pool;
    vln_regex_direct_alloc = (pool == NULL) ? 1 : 0;
}


static void
vln_regex_malloc_done(void)
{
    vln_regex_pool = NULL;
    vln_regex_direct_alloc = 0;
}


static void *
vln_regex_malloc(size_t size, void *data)
{
    vln_log_t  *log;

    (void) data;

    if (vln_regex_pool) {
        return vln_palloc(vln_regex_pool, size);
    }

    if (vln_regex_direct_alloc) {
        log = (vln_cycle && vln_cycle->log) ? vln_cycle->log
                                            : &vln_regex_quiet_log;
        return vln_alloc(size, log);
    }

    return NULL;
}


static void
vln_regex_free(void *p, void *data)
{
    (void) data;

    if (vln_regex_direct_alloc) {
        vln_free(p);
    }
}


/* The compile context, made once from the heap. */
static vln_int_t
vln_regex_compile_context_create(void)
{
    pcre2_general_context  *gctx;

    vln_regex_malloc_init(NULL);

    gctx = pcre2_general_context_create(vln_regex_malloc, vln_regex_free,
                                        NULL);
    if (gctx) {
        vln_regex_compile_context = pcre2_compile_context_create(gctx);
        pcre2_general_context_free(gctx);
    }

    vln_regex_malloc_done();

    return vln_regex_compile_context ? VLN_OK : VLN_ERROR;
}


#define vln_regex_err(rc, ...)                                                \
    (rc)->err.len = vln_snprintf((rc)->err.data, (rc)->err.len, __VA_ARGS__)  \
                    - (rc)->err.data


static vln_int_t
vln_regex_compile_failed(vln_regex_compile_t *rc, int errcode, size_t erroff)
{
    u_char  errstr[128];

    if (pcre2_get_error_message(errcode, errstr, sizeof(errstr)) < 0) {
        /* a message cut to the buffer still ends in a NUL */
        errstr[sizeof(errstr) - 1] = '\0';
    }

    if (erroff == rc->pattern.len) {
        vln_regex_err(rc, "pcre2_compile() failed: %s in \"%V\"", errstr,
                      &rc->pattern);

    } else {
        /* the pattern need not end in a NUL: its rest is counted */
        vln_regex_err(rc, "pcre2_compile() failed: %s in \"%V\" at \"%*s\"",
                      errstr, &rc->pattern, rc->pattern.len - erroff,
                      rc->pattern.data + erroff);
    }

    return VLN_ERROR;
}


/* Captures and the name table of a compiled pattern. */
static vln_int_t
vln_regex_info(vln_regex_compile_t *rc)
{
    int  n;

    n = pcre2_pattern_info(rc->regex, PCRE2_INFO_CAPTURECOUNT, &rc->captures);
    if (n < 0) {
        vln_regex_err(rc, "pcre2_pattern_info(\"%V\", "
                      "PCRE2_INFO_CAPTURECOUNT) failed: %d", &rc->pattern, n);
        return VLN_ERROR;
    }

    if (rc->captures == 0) {
        return VLN_OK;
    }

    n = pcre2_pattern_info(rc->regex, PCRE2_INFO_NAMECOUNT,
                           &rc->named_captures);
    if (n < 0) {
        vln_regex_err(rc, "pcre2_pattern_info(\"%V\", "
                      "PCRE2_INFO_NAMECOUNT) failed: %d", &rc->pattern, n);
        return VLN_ERROR;
    }

    if (rc->named_captures == 0) {
        return VLN_OK;
    }

    n = pcre2_pattern_info(rc->regex, PCRE2_INFO_NAMEENTRYSIZE,
                           &rc->name_size);
    if (n < 0) {
        vln_regex_err(rc, "pcre2_pattern_info(\"%V\", "
                      "PCRE2_INFO_NAMEENTRYSIZE) failed: %d", &rc->pattern, n);
        return VLN_ERROR;
    }

    n = pcre2_pattern_info(rc->regex, PCRE2_INFO_NAMETABLE, &rc->names);
    if (n < 0) {
        vln_regex_err(rc, "pcre2_pattern_info(\"%V\", "
                      "PCRE2_INFO_NAMETABLE) failed: %d", &rc->pattern, n);
        return VLN_ERROR;
    }

    return VLN_OK;
}


vln_int_t
vln_regex_compile(vln_regex_compile_t *rc)
{
    int                 errcode;
    size_t              erroff;
    uint32_t            options;
    pcre2_code         *re;
    vln_regex_entry_t  *entry;

    if (vln_regex_compile_context == NULL
        && vln_regex_compile_context_create() != VLN_OK)
    {
        vln_regex_err(rc, "regex \"%V\" compilation failed: no memory",
                      &rc->pattern);
        return VLN_ERROR;
    }

    if (rc->options & ~(vln_uint_t) (VLN_REGEX_CASELESS|VLN_REGEX_MULTILINE)) {
        vln_regex_err(rc, "regex \"%V\" compilation failed: invalid options",
                      &rc->pattern);
        return VLN_ERROR;
    }

    options = 0;

    if (rc->options & VLN_REGEX_CASELESS) {
        options |= PCRE2_CASELESS;
    }

    if (rc->options & VLN_REGEX_MULTILINE) {
        options |= PCRE2_MULTILINE;
    }

    vln_regex_malloc_init(rc->pool);

    re = pcre2_compile(rc->pattern.data, rc->pattern.len, options, &errcode,
                       &erroff, vln_regex_compile_context);

    vln_regex_malloc_done();

    if (re == NULL) {
        return vln_regex_compile_failed(rc, errcode, erroff);
    }

    rc->regex = re;

    /* remembered for the JIT once the configuration is complete */
    if (vln_regex_studies) {
        entry = (vln_regex_entry_t *) vln_list_push(vln_regex_studies);
        if (entry == NULL) {
            vln_regex_err(rc, "regex \"%V\" compilation failed: no memory",
                          &rc->pattern);
            return VLN_ERROR;
        }

        entry->regex = re;
        entry->name = rc->pattern.data;
    }

    return vln_regex_info(rc);
}


vln_int_t
vln_regex_exec(vln_regex_t *re, vln_str_t *s, int *captures, vln_uint_t size)
{
    int          rc;
    size_t      *ov;
    vln_uint_t   i, n;

    /* backtracking memory, if any, comes from the heap */
    vln_regex_malloc_init(NULL);

    if (vln_regex_match_data == NULL || size > vln_regex_match_data_size) {

        if (vln_regex_match_data) {
            pcre2_match_data_free(vln_regex_match_data);
        }

        vln_regex_match_data_size = size;
        vln_regex_match_data = pcre2_match_data_create(size / 3, NULL);

        if (vln_regex_match_data == NULL) {
            vln_regex_match_data_size = 0;
            vln_regex_malloc_done();
            return PCRE2_ERROR_NOMEMORY;
        }
    }

    rc = pcre2_match(re, s->data, s->len, 0, 0, vln_regex_match_data, NULL);

    vln_regex_malloc_done();

    if (rc < 0) {
        return rc;
    }

    n = pcre2_get_ovector_count(vln_regex_match_data);
    ov = pcre2_get_ovector_pointer(vln_regex_match_data);

    n = vln_min(n, size / 3);

    for (i = 0; i < n; i++) {
        captures[i * 2] = (int) ov[i * 2];
        captures[i * 2 + 1] = (int) ov[i * 2 + 1];
    }

    /* a block kept from a larger request must not report more pairs than
     * this caller has room for */
    if ((vln_uint_t) rc > size / 3) {
        rc = 0;
    }

    return rc;
}


vln_int_t
vln_regex_exec_array(vln_array_t *a, vln_str_t *s, vln_log_t *log)
{
    vln_int_t           n;
    vln_uint_t          i;
    vln_regex_entry_t  *re;

    re = (vln_regex_entry_t *) a->elts;

    for (i = 0; i < a->nelts; i++) {

        n = vln_regex_exec(re[i].regex, s, NULL, 0);

        if (n == VLN_REGEX_NO_MATCHED) {
            continue;
        }

        if (n < 0) {
            vln_log_error(VLN_LOG_ALERT, log, 0,
                          "pcre2_match() failed: %i on \"%V\" using \"%s\"",
                          n, s, re[i].name);
            return VLN_ERROR;
        }

        return VLN_OK;
    }

    return VLN_DECLINED;
}


/* Runs when the cycle's pool goes: its codes, and the process-wide
 * contexts, which are made again on next use. */
static void
vln_regex_cleanup(void *data)
{
    vln_regex_conf_t   *rcf;
    vln_list_part_t    *part;
    vln_regex_entry_t  *elts;
    vln_uint_t          i;

    rcf = (vln_regex_conf_t *) data;

    /* codes in pool memory are not given back singly: with neither pool
     * nor heap allowed the free callback does nothing, while JIT code is
     * still released */
    if (rcf->studies) {
        for (part = &rcf->studies->part; part; part = part->next) {
            elts = (vln_regex_entry_t *) part->elts;

            for (i = 0; i < part->nelts; i++) {
                pcre2_code_free(elts[i].regex);
            }
        }
    }

    if (vln_regex_studies == rcf->studies) {
        vln_regex_studies = NULL;
    }

    vln_regex_malloc_init(NULL);

    if (vln_regex_compile_context) {
        pcre2_compile_context_free(vln_regex_compile_context);
        vln_regex_compile_context = NULL;
    }

    if (vln_regex_match_data) {
        pcre2_match_data_free(vln_regex_match_data);
        vln_regex_match_data = NULL;
        vln_regex_match_data_size = 0;
    }

    vln_regex_malloc_done();
}


static void *
vln_regex_create_conf(vln_cycle_t *cycle)
{
    vln_regex_conf_t    *rcf;
    vln_pool_cleanup_t  *cln;

    rcf = (vln_regex_conf_t *) vln_pcalloc(cycle->pool,
                                           sizeof(vln_regex_conf_t));
    if (rcf == NULL) {
        return NULL;
    }

    rcf->pcre_jit = VLN_CONF_UNSET;

    cln = vln_pool_cleanup_add(cycle->pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = vln_regex_cleanup;
    cln->data = rcf;

    rcf->studies = vln_list_create(cycle->pool, 8, sizeof(vln_regex_entry_t));
    if (rcf->studies == NULL) {
        return NULL;
    }

    vln_regex_studies = rcf->studies;

    return rcf;
}


static char *
vln_regex_init_conf(vln_cycle_t *cycle, void *conf)
{
    vln_regex_conf_t  *rcf;

    (void) cycle;

    rcf = (vln_regex_conf_t *) conf;

    vln_conf_init_value(rcf->pcre_jit, 0);

    return VLN_CONF_OK;
}


static char *
vln_regex_pcre_jit(vln_conf_t *cf, void *post, void *data)
{
    vln_flag_t  *fp;
    uint32_t     jit;

    (void) post;

    fp = (vln_flag_t *) data;

    if (*fp == 0) {
        return VLN_CONF_OK;
    }

    jit = 0;

    if (pcre2_config(PCRE2_CONFIG_JIT, &jit) != 0 || jit != 1) {
        vln_conf_log_error(VLN_LOG_WARN, cf, 0,
                           "PCRE2 library does not support JIT");
        *fp = 0;
    }

    return VLN_CONF_OK;
}


static vln_int_t
vln_regex_module_init(vln_cycle_t *cycle)
{
    int                 n;
    vln_uint_t          i;
    vln_list_part_t    *part;
    vln_regex_conf_t   *rcf;
    vln_regex_entry_t  *elts;

    rcf = (vln_regex_conf_t *) vln_get_conf(cycle->conf_ctx, vln_regex_module);

    vln_regex_malloc_init(cycle->pool);

    for (part = &rcf->studies->part; rcf->pcre_jit && part; part = part->next) {
        elts = (vln_regex_entry_t *) part->elts;

        for (i = 0; i < part->nelts; i++) {
            n = pcre2_jit_compile(elts[i].regex, PCRE2_JIT_COMPLETE);

            if (n != 0) {
                vln_log_error(VLN_LOG_INFO, cycle->log, 0,
                              "pcre2_jit_compile() failed: %d in \"%s\", "
                              "ignored", n, elts[i].name);
            }
        }
    }

    vln_regex_malloc_done();

    /* patterns compiled from now on (at run time) are not recorded */
    vln_regex_studies = NULL;

    return VLN_OK;
}
