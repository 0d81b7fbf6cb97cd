/*
 * The access_log and open_log_file_cache directives.
 */
#include "vln_http_log_module.h"


// Turns the arguments of one access_log line into a log entry, and those of open_log_file_cache
// into a level's cache settings, while the configuration is read. For a log, the target is settled
// first, then the format is looked up, then the parameters are gathered into a temporary struct,
// and last a buffer is attached if a size came out of them. The order matters: the buffer step
// tells targets apart by which pointer of the entry is set, and it needs the final size, flush
// time and gzip level. What differs between requests and sessions goes through the kind's
// callbacks.
static vln_uint_t
vln_http_log_arg_is(vln_str_t *value, const char *name, size_t len)
{
    // The length test comes first so that an argument shorter than the prefix is refused before
    // any bytes are compared. This matches a prefix only, so a caller that wants the whole word
    // must check the length too.
    return value->len >= len && vln_strncmp(value->data, name, len) == 0;
}


/* The target of access_log: a syslog peer, a path with variables or a
 * file of the cycle. */
static char *
vln_http_log_set_target(vln_conf_t *cf, vln_http_log_kind_t *kind,
    vln_http_log_t *log, vln_str_t *value)
{
    vln_http_log_script_t  *script;

    if (vln_http_log_arg_is(value, "syslog:", 7)) {
        log->syslog_peer = (vln_syslog_peer_t *)
                               vln_pcalloc(cf->pool,
                                           sizeof(vln_syslog_peer_t));
        if (log->syslog_peer == NULL) {
            return VLN_CONF_ERROR;
        }

        if (vln_syslog_process_conf(cf, log->syslog_peer) != VLN_OK) {
            return VLN_CONF_ERROR;
        }

        return VLN_CONF_OK;
    }

    // A name without variables is one file for the whole cycle, so it is registered with the cycle
    // here, and only such a log gets log->file, which buffering depends on.
    if (vln_http_script_variables_count(value) == 0) {
        log->file = vln_conf_open_file(cf->cycle, value);
        if (log->file == NULL) {
            return VLN_CONF_ERROR;
        }

        return VLN_CONF_OK;
    }

    // The name is completed before it is compiled, so the script is built from the full path and
    // not from the name as typed.
    if (vln_conf_full_name(cf->cycle, value, 0) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    script = (vln_http_log_script_t *)
                 vln_pcalloc(cf->pool, sizeof(vln_http_log_script_t));
    if (script == NULL) {
        return VLN_CONF_ERROR;
    }

    if (kind->compile_path(cf, value, script) != VLN_OK) {
        return VLN_CONF_ERROR;
    }

    // Set only once the path has compiled; a non-null script is what later marks this log as
    // having variables in its name.
    log->script = script;

    return VLN_CONF_OK;
}


// A linear search in the order of definition: the first match wins. Lengths are compared first, so
// "main" does not match "main2", while "Main" does match "main". The result points into the
// array's own elements and is not a copy.
vln_http_log_fmt_t *
vln_http_log_find_format(vln_array_t *formats, vln_str_t *name)
{
    vln_uint_t           i;
    vln_http_log_fmt_t  *fmt;

    fmt = (vln_http_log_fmt_t *) formats->elts;

    for (i = 0; i < formats->nelts; i++) {
        if (fmt[i].name.len == name->len
            && vln_strncasecmp(fmt[i].name.data, name->data, name->len) == 0)
        {
            return &fmt[i];
        }
    }

    return NULL;
}


// Values collected over a whole access_log line before any is acted on. The caller zeroes them,
// and zero means "not given", which is why explicit zeros are refused during parsing.
typedef struct {
    // Signed, so that the parser's VLN_ERROR can be told from a real size.
    ssize_t     size;
    vln_msec_t  flush;
    vln_int_t   gzip;
} vln_http_log_params_t;


/* The parameters after the format; VLN_CONF_OK or VLN_CONF_ERROR. */
static char *
vln_http_log_set_params(vln_conf_t *cf, vln_http_log_kind_t *kind,
    vln_http_log_t *log, vln_http_log_params_t *lp)
{
    vln_str_t   *value, s;
    vln_int_t    n;
    vln_uint_t   i;

    value = (vln_str_t *) cf->args->elts;

    // Arguments 0 to 2 are the directive, the target and the format, so parameters start at 3.
    // With fewer arguments the loop does not run and the zeroed defaults stand.
    for (i = 3; i < cf->args->nelts; i++) {

        if (vln_http_log_arg_is(&value[i], "buffer=", 7)) {
            // s is a view into the argument past the prefix; nothing is copied.
            s.len = value[i].len - 7;
            s.data = value[i].data + 7;

            lp->size = vln_parse_size(&s);

            if (lp->size == VLN_ERROR || lp->size == 0) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "invalid buffer size \"%V\"", &s);
                return VLN_CONF_ERROR;
            }

            continue;
        }

        if (vln_http_log_arg_is(&value[i], "flush=", 6)) {
            s.len = value[i].len - 6;
            s.data = value[i].data + 6;

            n = vln_parse_time(&s, 0);

            // Zero is refused as well as a parse error, because a flush of 0 stands for "no timer"
            // in the buffer.
            if (n == VLN_ERROR || n == 0) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "invalid flush time \"%V\"", &s);
                return VLN_CONF_ERROR;
            }

            lp->flush = (vln_msec_t) n;

            continue;
        }

        // The bare word needs the exact length, otherwise "gzipped" would pass as "gzip". With "="
        // a prefix match is enough, since the level is checked below.
        if ((value[i].len == 4 && vln_http_log_arg_is(&value[i], "gzip", 4))
            || vln_http_log_arg_is(&value[i], "gzip=", 5))
        {
            // gzip implies a buffer, but an explicit size wins in either order: a "buffer=" seen
            // earlier is kept by this test, and one seen later overwrites the default.
            if (lp->size == 0) {
                lp->size = VLN_HTTP_LOG_GZIP_BUFFER;
            }

            if (value[i].len == 4) {
                lp->gzip = 1;   /* the fastest */
                continue;
            }

            s.len = value[i].len - 5;
            s.data = value[i].data + 5;

            // Only a single digit is parsed. "gzip=6" leaves one character and gives level 6;
            // "gzip=10" leaves two and becomes VLN_ERROR, and "gzip=0" gives 0, both refused by
            // the range check.
            n = (s.len == 1) ? vln_atoi(s.data, 1) : VLN_ERROR;

            if (n < 1 || n > 9) {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "invalid compression level \"%V\"", &s);
                return VLN_CONF_ERROR;
            }

            lp->gzip = n;

            continue;
        }

        if (vln_http_log_arg_is(&value[i], "if=", 3)) {
            s.len = value[i].len - 3;
            s.data = value[i].data + 3;

            log->filter = kind->compile_filter(cf, &s);
            if (log->filter == NULL) {
                return VLN_CONF_ERROR;
            }

            continue;
        }

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[i]);
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


/* A buffered log shares its file's buffer with the other logs of that
 * file, so they must agree on it. */
static char *
vln_http_log_set_buffer(vln_conf_t *cf, vln_http_log_t *log,
    vln_http_log_params_t *lp)
{
    vln_str_t           *value;
    vln_http_log_buf_t  *buffer;

    value = (vln_str_t *) cf->args->elts;

    if (log->script) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "buffered logs cannot have variables in name");
        return VLN_CONF_ERROR;
    }

    if (log->syslog_peer) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "logs to syslog cannot be buffered");
        return VLN_CONF_ERROR;
    }

    // With scripts and syslog ruled out above, the target is a plain file and log->file is set.
    // Non-null data means an earlier access_log has already given this file its buffer.
    if (log->file->data) {
        buffer = (vln_http_log_buf_t *) log->file->data;

        // The size is recovered from the buffer's bounds. If one line says "buffer=32k flush=5s"
        // and another for the same file only "buffer=32k", the sizes agree but the flush times do
        // not, and the second line is refused.
        if (buffer->last - buffer->start != lp->size
            || buffer->flush != lp->flush
            || buffer->gzip != lp->gzip)
        {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "access_log \"%V\" already defined "
                               "with conflicting parameters",
                               &value[1]);
            return VLN_CONF_ERROR;
        }

        return VLN_CONF_OK;
    }

    if (vln_http_log_init_buffer(cf, log->file, lp->size, lp->flush,
                                 lp->gzip)
        != VLN_OK)
    {
        return VLN_CONF_ERROR;
    }

    return VLN_CONF_OK;
}


// Each call handles one directive line and adds at most one entry to the level's array, which is
// created on first use. "off" only raises the flag and leaves entries already in the array
// untouched.
char *
vln_http_log_add_log(vln_conf_t *cf, vln_http_log_kind_t *kind,
    vln_array_t **logs, vln_uint_t *off, vln_array_t *formats,
    vln_str_t *dflt)
{
    char                   *rv;
    vln_str_t              *value, name;
    vln_http_log_t         *log;
    vln_http_log_params_t   lp;

    value = (vln_str_t *) cf->args->elts;

    // The comparison reads the byte after the third letter, so it relies on arguments ending with
    // a NUL.
    if (value[1].len == 3 && vln_strcmp(value[1].data, "off") == 0) {
        *off = 1;

        if (cf->args->nelts == 2) {
            return VLN_CONF_OK;
        }

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[2]);
        return VLN_CONF_ERROR;
    }

    if (*logs == NULL) {
        *logs = vln_array_create(cf->pool, 2, sizeof(vln_http_log_t));
        if (*logs == NULL) {
            return VLN_CONF_ERROR;
        }
    }

    log = (vln_http_log_t *) vln_array_push(*logs);
    if (log == NULL) {
        return VLN_CONF_ERROR;
    }

    // The target step sets just one of file, script and syslog_peer; the other two must be null
    // for later steps to tell the kinds of target apart. A null filter likewise means no "if=" was
    // given.
    vln_memzero(log, sizeof(vln_http_log_t));

    rv = vln_http_log_set_target(cf, kind, log, &value[1]);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    // The third word is taken as the format name whatever it looks like: in "access_log path
    // buffer=32k" the lookup is for a format called "buffer=32k", which normally ends in "unknown
    // log format". Parameters therefore need an explicit format before them.
    if (cf->args->nelts >= 3) {
        name = value[2];

    } else if (dflt) {
        name = *dflt;

    } else {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "log format is not specified");
        return VLN_CONF_ERROR;
    }

    log->format = vln_http_log_find_format(formats, &name);

    if (log->format == NULL) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "unknown log format \"%V\"",
                           &name);
        return VLN_CONF_ERROR;
    }

    lp.size = 0;
    lp.flush = 0;
    lp.gzip = 0;

    rv = vln_http_log_set_params(cf, kind, log, &lp);
    if (rv != VLN_CONF_OK) {
        return rv;
    }

    // Checked after all parameters are read, so their order does not matter. "flush=5s gzip"
    // passes, because gzip has supplied a size by now.
    if (lp.flush && lp.size == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "no buffer is defined for access_log \"%V\"",
                           &value[1]);
        return VLN_CONF_ERROR;
    }

    if (lp.size == 0) {
        return VLN_CONF_OK;
    }

    return vln_http_log_set_buffer(cf, log, &lp);
}


// Parses into locals first and writes the level's settings only at the end, except for "off",
// which is recorded at once as a null cache.
char *
vln_http_log_open_file_cache(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t                  *value, s;
    vln_int_t                   max, min_uses;
    vln_uint_t                  i;
    vln_time_sec_t              inactive, valid;
    vln_http_log_file_cache_t  *files;

    files = (vln_http_log_file_cache_t *) ((char *) conf + cmd->offset);

    // Null counts as set, so a second directive at the same level is a duplicate even after "off".
    if (files->cache != VLN_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (vln_str_t *) cf->args->elts;

    // Zero marks "max" as missing, since it has no default; the other three values stand when
    // their parameters are left out.
    max = 0;
    inactive = 10;
    valid = 60;
    min_uses = 1;

    for (i = 1; i < cf->args->nelts; i++) {

        if (vln_http_log_arg_is(&value[i], "max=", 4)) {
            max = vln_atoi(value[i].data + 4, value[i].len - 4);
            if (max == VLN_ERROR) {
                goto failed;
            }

            continue;
        }

        if (vln_http_log_arg_is(&value[i], "inactive=", 9)) {
            s.len = value[i].len - 9;
            s.data = value[i].data + 9;

            inactive = vln_parse_time(&s, 1);
            if (inactive == VLN_ERROR) {
                goto failed;
            }

            continue;
        }

        if (vln_http_log_arg_is(&value[i], "min_uses=", 9)) {
            min_uses = vln_atoi(value[i].data + 9, value[i].len - 9);
            if (min_uses == VLN_ERROR) {
                goto failed;
            }

            continue;
        }

        if (vln_http_log_arg_is(&value[i], "valid=", 6)) {
            s.len = value[i].len - 6;
            s.data = value[i].data + 6;

            valid = vln_parse_time(&s, 1);
            if (valid == VLN_ERROR) {
                goto failed;
            }

            continue;
        }

        // The loop goes on, so the remaining parameters are still checked for errors, but "off"
        // wins over them: "max=100 off" ends with no cache.
        if (value[i].len == 3 && vln_strcmp(value[i].data, "off") == 0) {
            files->cache = NULL;
            continue;
        }

    // Reached by a goto from a bad value or by falling through from an unknown parameter. In both
    // cases i still indexes the argument to report.
    failed:

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "invalid \"open_log_file_cache\" parameter \"%V\"",
                           &value[i]);
        return VLN_CONF_ERROR;
    }

    if (files->cache == NULL) {
        return VLN_CONF_OK;
    }

    // An explicit "max=0" ends here too, as it looks the same as a missing one.
    if (max == 0) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "\"open_log_file_cache\" must have \"max\" "
                           "parameter");
        return VLN_CONF_ERROR;
    }

    files->cache = vln_open_file_cache_init(cf->pool, (vln_uint_t) max,
                                            inactive);
    if (files->cache == NULL) {
        return VLN_CONF_ERROR;
    }

    files->valid = valid;
    files->min_uses = (vln_uint_t) min_uses;

    return VLN_CONF_OK;
}


// The settings are inherited as a whole: a level with its own cache, or with "off", takes nothing
// from prev, not even valid or min_uses.
void
vln_http_log_merge_file_cache(vln_http_log_file_cache_t *prev,
    vln_http_log_file_cache_t *conf)
{
    if (conf->cache != VLN_CONF_UNSET_PTR) {
        return;
    }

    *conf = *prev;

    // Both levels were unset. The all-ones marker must become null here, or it would be taken for
    // a cache pointer at run time.
    if (conf->cache == VLN_CONF_UNSET_PTR) {
        conf->cache = NULL;
    }
}
