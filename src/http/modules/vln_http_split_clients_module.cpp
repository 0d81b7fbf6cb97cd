/*
 * `split_clients` blocks: a variable that gives each distinct key string
 * one of several values by percentages of the key's MurmurHash2, so that
 * a client keeps its share across requests.
 */
#include "vln_http_split_clients_module.h"


/* Hundredths of a percent in a whole. */
#define VLN_HTTP_SPLIT_WHOLE  10000


// value is the key expression evaluated for each request. parts keeps the lines in the order they
// were written, which the lookup relies on.
typedef struct {
    vln_http_complex_value_t    value;
    vln_array_t                 parts;
} vln_http_split_clients_ctx_t;


static char *vln_http_split_clients_block(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);
static char *vln_http_split_clients(vln_conf_t *cf, vln_command_t *dummy,
    void *conf);


// The handler keeps everything in a context of its own, so the configuration offsets stay 0.
static vln_command_t  vln_http_split_clients_commands[] = {

    { vln_string("split_clients"),
      VLN_HTTP_MAIN_CONF|VLN_CONF_BLOCK|VLN_CONF_TAKE2,
      vln_http_split_clients_block,
      0,
      0,
      NULL },

    vln_null_command
};


static vln_http_module_t  vln_http_split_clients_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_split_clients_module = {
    VLN_MODULE_V1,
    &vln_http_split_clients_module_ctx,    /* module context */
    vln_http_split_clients_commands,       /* module directives */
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


// Takes the first part whose bound lies above the key's hash; as bounds rise from part to part,
// that is the share the hash falls in. With 50%, 30% and "*", hash 3000000000 is not below
// 2147483647 but is below 3435973835, so the second value is chosen.
static vln_int_t
vln_http_split_clients_variable(vln_http_request_t *r,
    vln_http_variable_value_t *v, uintptr_t data)
{
    uint32_t                        hash;
    vln_str_t                       val;
    vln_uint_t                      i;
    vln_http_split_clients_ctx_t   *ctx;
    vln_http_split_clients_part_t  *part;

    ctx = (vln_http_split_clients_ctx_t *) data;

    *v = vln_http_variable_null_value;

    // A key that cannot be evaluated leaves the null value set above and does not fail the
    // variable.
    if (vln_http_complex_value(r, &ctx->value, &val) != VLN_OK) {
        return VLN_OK;
    }

    hash = vln_murmur_hash2(val.data, val.len);

    part = (vln_http_split_clients_part_t *) ctx->parts.elts;

    for (i = 0; i < ctx->parts.nelts; i++) {

        vln_log_debug(VLN_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http split: %uD %uD", hash, part[i].percent);

        // Zero marks the part that takes every remaining hash; it needs its own test, since no
        // unsigned hash is below 0.
        if (hash < part[i].percent || part[i].percent == 0) {
            *v = part[i].value;
            return VLN_OK;
        }
    }

    // Reached when the shares add up to less than 100% and the hash lies beyond the last bound;
    // the null value stays.
    return VLN_OK;
}


// Replaces shares in hundredths of a percent by rising upper bounds on the 32-bit hash, in place:
// 5000, 3000, 0 become 2147483647, 3435973835, 0. Returns 1, or 0 after logging when the shares
// exceed the whole.
uint32_t
vln_http_split_clients_thresholds(vln_conf_t *cf, uint32_t *percent,
    vln_uint_t n)
{
    uint32_t    sum, last;
    vln_uint_t  i;

    sum = 0;
    last = 0;

    for (i = 0; i < n; i++) {

        // "*" counts as filling the whole, so a percentage after it pushes the sum over the limit
        // and is refused.
        if (percent[i] == 0) {
            sum = VLN_HTTP_SPLIT_WHOLE;
            continue;
        }

        sum += percent[i];

        // The share that completes 100% becomes a remainder part. Each bound is rounded down, so a
        // computed one could end short of the top, and hash 4294967295 is not below any 32-bit
        // bound.
        if (sum == VLN_HTTP_SPLIT_WHOLE) {
            percent[i] = 0;
            continue;
        }

        if (sum > VLN_HTTP_SPLIT_WHOLE) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "percent total is greater than 100%%");
            return 0;
        }

        // The product needs 64 bits: 5000 * 4294967295 is far beyond 32, while the quotient fits
        // again.
        last += (uint32_t) ((uint64_t) percent[i] * 4294967295U
                            / VLN_HTTP_SPLIT_WHOLE);
        percent[i] = last;
    }

    return 1;
}


static char *
vln_http_split_clients_block(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_variable_t             *var;
    vln_http_split_clients_ctx_t    *ctx;

    (void) cmd;
    (void) conf;

    ctx = (vln_http_split_clients_ctx_t *)
              vln_pcalloc(cf->pool, sizeof(vln_http_split_clients_ctx_t));
    if (ctx == NULL) {
        return VLN_CONF_ERROR;
    }

    // The context's address becomes the handler's data and is read on each request, which is why
    // ctx comes from cf->pool and not from the temporary pool.
    var = vln_http_add_source_variable(cf, &ctx->value,
                                       vln_http_split_clients_variable,
                                       (uintptr_t) ctx);
    if (var == NULL) {
        return VLN_CONF_ERROR;
    }

    if (vln_array_init(&ctx->parts, cf->pool, 2,
                       sizeof(vln_http_split_clients_part_t))
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    return vln_http_split_clients_read_block(cf, &ctx->parts);
}


// Works in two passes: the parser first collects one part per line with its plain share, then the
// shares become bounds together, since each bound depends on the ones before it.
char *
vln_http_split_clients_read_block(vln_conf_t *cf, vln_array_t *parts)
{
    char                            *rv;
    uint32_t                        *percent;
    vln_uint_t                       i;
    vln_conf_t                       save;
    vln_http_split_clients_part_t   *part;

    // cf is borrowed for the nested block, with its ctx carrying the parts array to the line
    // handler. It is restored before rv is examined, so the caller gets its own state back on
    // failure too.
    save = *cf;
    cf->ctx = parts;
    cf->handler = vln_http_split_clients;
    cf->handler_conf = NULL;

    rv = vln_conf_parse(cf, NULL);

    *cf = save;

    if (rv != VLN_CONF_OK) {
        return rv;
    }

    // Fetched only after parsing, because adding parts may move the elements.
    part = (vln_http_split_clients_part_t *) parts->elts;

    // The extra element keeps the request above zero bytes when the block is empty.
    percent = (uint32_t *) vln_palloc(cf->temp_pool, (parts->nelts + 1)
                                                     * sizeof(uint32_t));
    if (percent == NULL) {
        return VLN_CONF_ERROR;
    }

    for (i = 0; i < parts->nelts; i++) {
        percent[i] = part[i].percent;
    }

    if (!vln_http_split_clients_thresholds(cf, percent, parts->nelts)) {
        return VLN_CONF_ERROR;
    }

    // The parts are overwritten only once the whole list has been accepted.
    for (i = 0; i < parts->nelts; i++) {
        part[i].percent = percent[i];
    }

    return VLN_CONF_OK;
}


/* One line: a percent (or "*") and the value of its part. */
static char *
vln_http_split_clients(vln_conf_t *cf, vln_command_t *dummy, void *conf)
{
    vln_int_t                        n;
    vln_str_t                       *value;
    vln_array_t                     *parts;
    vln_http_split_clients_part_t   *part;

    (void) dummy;
    (void) conf;

    // Here cf->ctx is the parts array set by vln_http_split_clients_read_block, not an HTTP
    // configuration context.
    parts = (vln_array_t *) cf->ctx;
    value = (vln_str_t *) cf->args->elts;

    if (cf->args->nelts < 2) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid number of the split_clients parameters");
        return VLN_CONF_ERROR;
    }

    part = (vln_http_split_clients_part_t *) vln_array_push(parts);
    if (part == NULL) {
        return VLN_CONF_ERROR;
    }

    // Zero is reserved for the remainder part, which is also why a written share of 0% is refused
    // below.
    if (value[0].len == 1 && value[0].data[0] == '*') {
        part->percent = 0;

    } else {
        if (value[0].len == 0 || value[0].data[value[0].len - 1] != '%') {
            goto invalid;
        }

        // The number is read without its percent sign and scaled by two decimal places: "12.5%"
        // gives 1250.
        n = vln_atofp(value[0].data, value[0].len - 1, 2);
        if (n == VLN_ERROR || n == 0) {
            goto invalid;
        }

        /* no share above the whole fits, and a larger number would wrap
         * in 32 bits into a small one */
        if (n > VLN_HTTP_SPLIT_WHOLE) {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "percent total is greater than 100%%");
            return VLN_CONF_ERROR;
        }

        part->percent = (uint32_t) n;
    }

    part->value.len = (unsigned) value[1].len;
    part->value.valid = 1;
    part->value.no_cacheable = 0;
    part->value.not_found = 0;
    part->value.escape = 0;
    // The value points at the word's own bytes, which therefore have to stay in place for as long
    // as requests use the variable.
    part->value.data = value[1].data;

    return VLN_CONF_OK;

invalid:

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "invalid percent value \"%V\"", &value[0]);
    return VLN_CONF_ERROR;
}
