/*
 * Formats of the access log: log_format, the compiler that cuts format
 * strings into ops, the writers of the built-in log variables and the
 * three escapings of variable values.
 */
#include "vln_http_log_module.h"


// Turns log_format strings into arrays of ops at configuration time, and supplies the functions
// those ops call when a line is logged. Each op is a literal run, a built-in writer or an indexed
// variable. A line is built in two passes over the same ops: the first adds up op.len, or what
// op.getlen returns when len is 0, and the second calls op.run to fill a buffer of that size. Run
// functions do no bounds checks, so one must not write more than the first pass counted. For
// escaped variables the length pass also leaves a flag in the value that the writing pass relies
// on.
typedef struct {
    vln_str_t                name;
    size_t                   len;
    vln_http_log_op_run_pt   run;
} vln_http_log_var_t;


static u_char *vln_http_log_pipe(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op);
static u_char *vln_http_log_time(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op);
static u_char *vln_http_log_iso8601(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op);
static u_char *vln_http_log_msec(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op);
static u_char *vln_http_log_request_time(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op);
static u_char *vln_http_log_status(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op);
static u_char *vln_http_log_bytes_sent(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op);
static u_char *vln_http_log_body_bytes_sent(vln_http_log_subject_t *sub,
    u_char *buf, vln_http_log_op_t *op);
static u_char *vln_http_log_request_length(vln_http_log_subject_t *sub,
    u_char *buf, vln_http_log_op_t *op);


// Of these names, time_local, status and body_bytes_sent match the built-in table below; the other
// five are reached through a variable index and so pass through the escaping chosen for the
// format.
vln_str_t  vln_http_combined_fmt =
    vln_string("$remote_addr - $remote_user [$time_local] "
               "\"$request\" $status $body_bytes_sent "
               "\"$http_referer\" \"$http_user_agent\"");


/* Written by fixed-size writers instead of the general variables. */
static vln_http_log_var_t  vln_http_log_vars[] = {
    { vln_string("pipe"), 1, vln_http_log_pipe },
    { vln_string("time_local"), sizeof("28/Sep/1970:12:00:00 +0600") - 1,
      vln_http_log_time },
    { vln_string("time_iso8601"), sizeof("1970-09-28T12:00:00+06:00") - 1,
      vln_http_log_iso8601 },
    { vln_string("msec"), VLN_TIME_T_LEN + 4, vln_http_log_msec },
    { vln_string("request_time"), VLN_TIME_T_LEN + 4,
      vln_http_log_request_time },
    { vln_string("status"), VLN_INT_T_LEN, vln_http_log_status },
    { vln_string("bytes_sent"), VLN_OFF_T_LEN, vln_http_log_bytes_sent },
    { vln_string("body_bytes_sent"), VLN_OFF_T_LEN,
      vln_http_log_body_bytes_sent },
    { vln_string("request_length"), VLN_SIZE_T_LEN,
      vln_http_log_request_length },

    { vln_null_string, 0, NULL }
};


// Writes exactly the one byte that the table reserves for it.
static u_char *
vln_http_log_pipe(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    vln_http_request_t  *r = (vln_http_request_t *) sub->data;

    (void) op;

    *buf = r->pipeline ? 'p' : '.';

    return buf + 1;
}


static u_char *
vln_http_log_time(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    (void) sub;
    (void) op;

    // The table reserves 26 bytes, the length of its sample date, while the copy takes its length
    // from the cached string. A change to the cached time format must therefore be matched in the
    // table, or the line buffer is counted too small.
    return vln_cpymem(buf, vln_cached_http_log_time.data,
                      vln_cached_http_log_time.len);
}


static u_char *
vln_http_log_iso8601(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    (void) sub;
    (void) op;

    // The same dependency as for time_local, with 25 bytes reserved for the cached string.
    return vln_cpymem(buf, vln_cached_http_log_iso8601.data,
                      vln_cached_http_log_iso8601.len);
}


static u_char *
vln_http_log_msec(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    vln_time_t  *tp;

    (void) sub;
    (void) op;

    tp = vln_timeofday();

    // The 4 bytes the table adds to VLN_TIME_T_LEN are the dot and three digits. The zero padding
    // matters: second 100 and 7 ms must read "100.007", not "100.7".
    return vln_sprintf(buf, "%T.%03M", tp->sec, tp->msec);
}


static u_char *
vln_http_log_request_time(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    vln_time_t          *tp;
    vln_msec_int_t       ms;
    vln_http_request_t  *r = (vln_http_request_t *) sub->data;

    (void) op;

    tp = vln_timeofday();

    // The millisecond parts are made signed before subtracting, because the difference is negative
    // whenever the request crossed into a new second. Start 10.900 and now 12.100 give 2 * 1000 +
    // (100 - 900) = 1200, logged as "1.200".
    ms = (vln_msec_int_t) ((tp->sec - r->start_sec) * 1000
                           + ((vln_msec_int_t) tp->msec
                              - (vln_msec_int_t) r->start_msec));

    /* the clock may have been set back while the request ran */
    if (ms < 0) {
        ms = 0;
    }

    return vln_sprintf(buf, "%T.%03M", (vln_time_sec_t) (ms / 1000),
                       (vln_msec_t) (ms % 1000));
}


static u_char *
vln_http_log_status(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    vln_uint_t           status;
    vln_http_request_t  *r = (vln_http_request_t *) sub->data;

    (void) op;

    // The order decides what is logged: an error status wins over the response status already set
    // in headers_out. The version is looked at only when neither is set, so an HTTP/0.9 request
    // without a status line is logged as 9 and anything else as 0.
    if (r->err_status) {
        status = r->err_status;

    } else if (r->headers_out.status) {
        status = r->headers_out.status;

    } else if (r->http_version == VLN_HTTP_VERSION_9) {
        status = 9;

    } else {
        status = 0;
    }

    // Padding to three digits keeps the column width: 9 becomes "009" and 0 becomes "000".
    return vln_sprintf(buf, "%03ui", status);
}


static u_char *
vln_http_log_bytes_sent(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    vln_http_request_t  *r = (vln_http_request_t *) sub->data;

    (void) op;

    return vln_sprintf(buf, "%O", r->connection->sent);
}


static u_char *
vln_http_log_body_bytes_sent(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    vln_off_t            length;
    vln_http_request_t  *r = (vln_http_request_t *) sub->data;

    (void) op;

    // The connection's byte count includes the response header. With 1234 bytes sent and a header
    // of 234 the body is 1000; if the connection failed before the whole header went out, the
    // result is negative and is logged as "0" below.
    length = r->connection->sent - (vln_off_t) r->header_size;

    if (length > 0) {
        return vln_sprintf(buf, "%O", length);
    }

    *buf = '0';

    return buf + 1;
}


static u_char *
vln_http_log_request_length(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    vln_http_request_t  *r = (vln_http_request_t *) sub->data;

    (void) op;

    return vln_sprintf(buf, "%O", r->request_length);
}


/* Literals: short runs live in the op's word, longer ones in the pool. */

static u_char *
vln_http_log_copy_short(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    size_t     len;
    uintptr_t  data;

    (void) sub;

    len = op->len;
    data = op->data;

    // Takes the bytes from the low end of the word upwards, the order in which
    // vln_http_log_literal_compile packed them. Shifting instead of copying memory makes the
    // result independent of the machine's byte order.
    while (len--) {
        *buf++ = (u_char) (data & 0xff);
        data >>= 8;
    }

    return buf;
}


static u_char *
vln_http_log_copy_long(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    (void) sub;

    // Here op->data is a pointer to the copy made in the configuration pool, so the op must not
    // outlive that pool.
    return vln_cpymem(buf, (u_char *) op->data, op->len);
}


/*
 * Default escaping: control bytes, '"', '\' and everything from DEL up
 * become "\xHH", so no header a client sends can end a quoted field or
 * start a new line.  Returns the number of bytes to escape when dst is
 * null, else the end of the output.
 */
uintptr_t
vln_http_log_escape(u_char *dst, u_char *src, size_t size)
{
    vln_uint_t    n;
    static u_char hex[] = "0123456789ABCDEF";

    // One bit for each of the 256 byte values: the upper three bits of the byte choose the word,
    // the lower five the bit in it. For example '"' is 0x22, so word 1 and bit 2, which is
    // 0x00000004; '\' is 0x5c, so word 2 and bit 28, which is 0x10000000.
    static uint32_t  escape[] = {
        0xffffffff, /* 1111 1111 1111 1111  1111 1111 1111 1111 */

                    /* ?>=< ;:98 7654 3210  /.-, +*)( '&%$ #"!  */
        0x00000004, /* 0000 0000 0000 0000  0000 0000 0000 0100 */

                    /* _^]\ [ZYX WVUT SRQP  ONML KJIH GFED CBA@ */
        0x10000000, /* 0001 0000 0000 0000  0000 0000 0000 0000 */

                    /*  ~}| {zyx wvut srqp  onml kjih gfed cba` */
        0x80000000, /* 1000 0000 0000 0000  0000 0000 0000 0000 */

        0xffffffff, /* 1111 1111 1111 1111  1111 1111 1111 1111 */
        0xffffffff, /* 1111 1111 1111 1111  1111 1111 1111 1111 */
        0xffffffff, /* 1111 1111 1111 1111  1111 1111 1111 1111 */
        0xffffffff, /* 1111 1111 1111 1111  1111 1111 1111 1111 */
    };

    // The counting form returns the number of escaped bytes, not the output length. The caller
    // multiplies it by the growth of each escape.
    if (dst == NULL) {
        n = 0;

        while (size) {
            if (escape[*src >> 5] & (1U << (*src & 0x1f))) {
                n++;
            }

            src++;
            size--;
        }

        return (uintptr_t) n;
    }

    while (size) {
        // One byte becomes four here: '"' is written as \x22. This is the growth of 3 that
        // vln_http_log_variable_getlen passes as extra; both must change together. The test must
        // also be the same as in the counting loop above, or the buffer size will not match.
        if (escape[*src >> 5] & (1U << (*src & 0x1f))) {
            *dst++ = '\\';
            *dst++ = 'x';
            *dst++ = hex[*src >> 4];
            *dst++ = hex[*src & 0xf];
            src++;

        } else {
            *dst++ = *src++;
        }

        size--;
    }

    return (uintptr_t) dst;
}


/* The escaping functions: the count of bytes to escape when dst is null,
 * else the end of what was written. */
typedef uintptr_t (*vln_http_log_escape_pt)(u_char *dst, u_char *src,
    size_t size);


/* The value of the variable, null when it is not found (or failed). */
static vln_variable_value_t *
vln_http_log_value(vln_http_log_subject_t *sub, uintptr_t index)
{
    vln_variable_value_t  *value;

    // Called once for the length and again for the writing. Both calls have to yield the same
    // value, since the buffer was sized from the first.
    value = sub->kind->variable(sub->data, (vln_uint_t) index);

    if (value == NULL || value->not_found) {
        return NULL;
    }

    return value;
}


/* The length after escaping, each escape adding extra bytes; the value
 * remembers whether it needs escaping at all. */
static size_t
vln_http_log_escaped_len(vln_variable_value_t *value,
    vln_http_log_escape_pt escape, size_t extra)
{
    uintptr_t  n;

    n = escape(NULL, value->data, value->len);

    // Stored in the value itself so that vln_http_log_escaped can copy plain values in one go. The
    // writing pass trusts this flag, so the length pass has to come first and with the same
    // escaping function.
    value->escape = n ? 1 : 0;

    // With the default escaping, a value of 5 bytes that holds one quote takes 5 + 1 * 3 = 8
    // bytes.
    return value->len + n * extra;
}


static u_char *
vln_http_log_escaped(vln_variable_value_t *value, u_char *buf,
    vln_http_log_escape_pt escape)
{
    /* an empty value may have no data at all */
    if (value->len == 0) {
        return buf;
    }

    // The counting pass found nothing to escape, so the length it returned is exactly value->len.
    if (value->escape == 0) {
        return vln_cpymem(buf, value->data, value->len);
    }

    return (u_char *) escape(buf, value->data, value->len);
}


static size_t
vln_http_log_variable_getlen(vln_http_log_subject_t *sub,
    uintptr_t data)
{
    vln_variable_value_t  *value;

    // A variable that is not found still takes one byte, for the dash. One that is found but empty
    // takes none and leaves nothing between its neighbours.
    value = vln_http_log_value(sub, data);

    /* "-" */
    return value ? vln_http_log_escaped_len(value, vln_http_log_escape, 3)
                 : 1;
}


static u_char *
vln_http_log_variable(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    vln_variable_value_t  *value;

    value = vln_http_log_value(sub, op->data);

    // Must agree with the length of 1 counted for a missing value in vln_http_log_variable_getlen.
    if (value == NULL) {
        *buf = '-';
        return buf + 1;
    }

    return vln_http_log_escaped(value, buf, vln_http_log_escape);
}


static size_t
vln_http_log_json_variable_getlen(vln_http_log_subject_t *sub,
    uintptr_t data)
{
    vln_variable_value_t  *value;

    value = vln_http_log_value(sub, data);

    /* the counting form already counts the extra bytes */
    return value ? vln_http_log_escaped_len(value, vln_escape_json, 1) : 0;
}


static u_char *
vln_http_log_json_variable(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    vln_variable_value_t  *value;

    value = vln_http_log_value(sub, op->data);

    // Unlike the default escaping, a missing value writes nothing, so inside JSON quotes it comes
    // out as an empty string and not as "-".
    return value ? vln_http_log_escaped(value, buf, vln_escape_json) : buf;
}


static size_t
vln_http_log_unescaped_variable_getlen(vln_http_log_subject_t *sub,
    uintptr_t data)
{
    vln_variable_value_t  *value;

    value = vln_http_log_value(sub, data);

    // No escape flag is set or needed here: the bytes are copied as they are, including quotes and
    // line feeds.
    return value ? value->len : 0;
}


static u_char *
vln_http_log_unescaped_variable(vln_http_log_subject_t *sub, u_char *buf,
    vln_http_log_op_t *op)
{
    vln_variable_value_t  *value;

    value = vln_http_log_value(sub, op->data);

    if (value == NULL || value->len == 0) {
        return buf;
    }

    return vln_cpymem(buf, value->data, value->len);
}


static vln_int_t
vln_http_log_variable_compile(vln_conf_t *cf, vln_http_log_kind_t *kind,
    vln_http_log_op_t *op, vln_str_t *value, vln_uint_t escape)
{
    vln_int_t  index;

    // The name is resolved once, while the configuration is read; logging a line then uses only
    // the number kept in op->data.
    index = kind->index(cf, value);
    if (index == VLN_ERROR) {
        return VLN_ERROR;
    }

    // A length of 0 is the mark that tells the length pass to call getlen, so getlen must be set
    // on each path below.
    op->len = 0;

    switch (escape) {
    case VLN_HTTP_LOG_ESCAPE_JSON:
        op->getlen = vln_http_log_json_variable_getlen;
        op->run = vln_http_log_json_variable;
        break;

    case VLN_HTTP_LOG_ESCAPE_NONE:
        op->getlen = vln_http_log_unescaped_variable_getlen;
        op->run = vln_http_log_unescaped_variable;
        break;

    default: /* VLN_HTTP_LOG_ESCAPE_DEFAULT */
        op->getlen = vln_http_log_variable_getlen;
        op->run = vln_http_log_variable;
    }

    op->data = (uintptr_t) index;

    return VLN_OK;
}


/* An op of a literal run of len bytes at data. */
static vln_int_t
vln_http_log_literal_compile(vln_conf_t *cf, vln_http_log_op_t *op,
    u_char *data, size_t len)
{
    u_char      *p;
    vln_uint_t   i;
    uintptr_t    word;

    op->len = len;
    // No getlen is needed because a literal's length is known and not 0: the compiler calls this
    // only with at least one byte. An empty literal would make the length pass call this null
    // pointer.
    op->getlen = NULL;

    if (len <= sizeof(uintptr_t)) {
        word = 0;

        // Goes from the last byte to the first, so the first one ends up lowest. The literal " - "
        // is 0x20 0x2d 0x20 and becomes 0x202d20, from which vln_http_log_copy_short takes 0x20,
        // 0x2d and 0x20 in turn.
        for (i = len; i > 0; i--) {
            word = (word << 8) | data[i - 1];
        }

        op->run = vln_http_log_copy_short;
        op->data = word;

        return VLN_OK;
    }

    // Too long for the word, so the text is copied into the pool and the op does not depend on the
    // string it was cut from.
    p = (u_char *) vln_pnalloc(cf->pool, len);
    if (p == NULL) {
        return VLN_ERROR;
    }

    vln_memcpy(p, data, len);

    op->run = vln_http_log_copy_long;
    op->data = (uintptr_t) p;

    return VLN_OK;
}


/* The op of the variable var: a built-in writer, or an indexed variable
 * that the format flushes. */
static vln_int_t
vln_http_log_name_compile(vln_conf_t *cf, vln_http_log_kind_t *kind,
    vln_array_t *flushes, vln_http_log_op_t *op, vln_str_t *var,
    vln_uint_t escape)
{
    vln_int_t           *flush;
    vln_http_log_var_t  *v;

    // The table is searched only for kinds that ask for it, since its writers cast the owner to an
    // HTTP request. The entry with an empty name ends the search.
    for (v = vln_http_log_vars; kind->builtins && v->name.len; v++) {

        // Comparing lengths first rules out prefixes: "bytes" does not match "bytes_sent".
        if (v->name.len == var->len
            && vln_strncmp(v->name.data, var->data, var->len) == 0)
        {
            // This is the most the writer may put out, not the exact length; shorter output just
            // leaves the end of the line buffer unused. Escaping does not apply to built-ins.
            op->len = v->len;
            op->getlen = NULL;
            op->run = v->run;
            op->data = 0;

            return VLN_OK;
        }
    }

    if (vln_http_log_variable_compile(cf, kind, op, var, escape) != VLN_OK) {
        return VLN_ERROR;
    }

    // Built-ins have returned already, so the list holds only indexed variables. One that is used
    // twice in a format is listed twice. The caller may pass no list at all.
    if (flushes) {
        flush = (vln_int_t *) vln_array_push(flushes);
        if (flush == NULL) {
            return VLN_ERROR;
        }

        *flush = (vln_int_t) op->data;
    }

    return VLN_OK;
}


static vln_uint_t
vln_http_log_name_char(u_char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')
           || (ch >= '0' && ch <= '9') || ch == '_';
}


/* Cuts one format string into ops. */
static char *
vln_http_log_compile_string(vln_conf_t *cf, vln_http_log_kind_t *kind,
    vln_array_t *flushes, vln_array_t *ops, vln_str_t *value,
    vln_uint_t escape)
{
    u_char             *data, *last;
    vln_str_t           var;
    vln_uint_t          bracket;
    vln_http_log_op_t  *op;

    data = value->data;
    last = value->data + value->len;

    while (data < last) {

        // Each turn of the loop fills exactly one op, so the slot is taken before the text is
        // examined. On an error it is left unfilled, and the compilation as a whole fails.
        op = (vln_http_log_op_t *) vln_array_push(ops);
        if (op == NULL) {
            return VLN_CONF_ERROR;
        }

        if (*data != '$') {
            var.data = data;

            // A literal runs up to the next '$' or the end of the string. The string "a $status b"
            // gives three ops: "a ", the status writer and " b".
            while (data < last && *data != '$') {
                data++;
            }

            if (vln_http_log_literal_compile(cf, op, var.data,
                                             data - var.data)
                != VLN_OK)
            {
                return VLN_CONF_ERROR;
            }

            continue;
        }

        // A '$' as the last character names nothing.
        if (++data == last) {
            goto invalid;
        }

        bracket = 0;

        // The braces separate a name from text that could continue it: "${status}ms" is the
        // variable status and then "ms", while "$statusms" asks for a variable statusms.
        if (*data == '{') {
            bracket = 1;

            if (++data == last) {
                goto invalid;
            }
        }

        var.data = data;

        while (data < last && vln_http_log_name_char(*data)) {
            data++;
        }

        var.len = data - var.data;

        if (bracket) {
            // The scan also stops at a character that cannot be in a name, so "${a-b}" ends up
            // here with "a" as the name reported.
            if (data == last || *data != '}') {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "the closing bracket in \"%V\" "
                                   "variable is missing", &var);
                return VLN_CONF_ERROR;
            }

            data++;
        }

        // Covers "${}" and a '$' followed by something that is not a name character. "$$" is
        // refused too, so a format has no way to write a plain dollar sign.
        if (var.len == 0) {
            goto invalid;
        }

        if (vln_http_log_name_compile(cf, kind, flushes, op, &var, escape)
            != VLN_OK)
        {
            return VLN_CONF_ERROR;
        }
    }

    return VLN_CONF_OK;

invalid:

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                       value);

    return VLN_CONF_ERROR;
}


char *
vln_http_log_compile_format(vln_conf_t *cf, vln_http_log_kind_t *kind,
    vln_array_t *flushes, vln_array_t *ops, vln_array_t *args, vln_uint_t s)
{
    char        *rv;
    vln_str_t   *value;
    vln_uint_t   escape;

    value = (vln_str_t *) args->elts;

    escape = VLN_HTTP_LOG_ESCAPE_DEFAULT;

    // s is the index of the first argument that belongs to the format. The escape parameter is
    // recognised only there; in a later place the same text is logged as a literal.
    if (s < args->nelts && value[s].len >= 7
        && vln_strncmp(value[s].data, "escape=", 7) == 0)
    {
        u_char  *p = value[s].data + 7;
        size_t   n = value[s].len - 7;

        // The length is compared along with the text, so "jsonx" is an error and not taken for
        // json.
        if (n == 7 && vln_strncmp(p, "default", 7) == 0) {
            escape = VLN_HTTP_LOG_ESCAPE_DEFAULT;

        } else if (n == 4 && vln_strncmp(p, "json", 4) == 0) {
            escape = VLN_HTTP_LOG_ESCAPE_JSON;

        } else if (n == 4 && vln_strncmp(p, "none", 4) == 0) {
            escape = VLN_HTTP_LOG_ESCAPE_NONE;

        } else {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "unknown log format escaping \"%s\"", p);
            return VLN_CONF_ERROR;
        }

        s++;
    }

    // The strings are compiled one after another into the same ops with nothing put between them:
    // 'a ' and 'b' log the same line as 'a b'. A variable cannot span two strings, as each is
    // parsed on its own.
    for ( /* void */ ; s < args->nelts; s++) {
        rv = vln_http_log_compile_string(cf, kind, flushes, ops, &value[s],
                                         escape);
        if (rv != VLN_CONF_OK) {
            return rv;
        }
    }

    return VLN_CONF_OK;
}


char *
vln_http_log_set_format(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_str_t           *value;
    vln_array_t         *formats;
    vln_http_log_fmt_t  *fmt;

    // The command's offset gives the place of the formats array within conf, and its post field,
    // used at the end, the kind of owner that the variables are resolved for.
    formats = (vln_array_t *) ((char *) conf + cmd->offset);
    value = (vln_str_t *) cf->args->elts;

    /* access_log finds formats in any case: a name that differs from
     * an earlier one only in case could never be used */
    if (vln_http_log_find_format(formats, &value[1])) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "duplicate \"log_format\" name \"%V\"",
                           &value[1]);
        return VLN_CONF_ERROR;
    }

    fmt = (vln_http_log_fmt_t *) vln_array_push(formats);
    if (fmt == NULL) {
        return VLN_CONF_ERROR;
    }

    fmt->name = value[1];

    // The list is created even if the format turns out to have no indexed variables. An empty list
    // flushes nothing, whereas a null one would flush all variables of the owner.
    fmt->flushes = vln_array_create(cf->pool, 4, sizeof(vln_int_t));
    if (fmt->flushes == NULL) {
        return VLN_CONF_ERROR;
    }

    fmt->ops = vln_array_create(cf->pool, 16, sizeof(vln_http_log_op_t));
    if (fmt->ops == NULL) {
        return VLN_CONF_ERROR;
    }

    // Argument 0 is the directive and argument 1 the format's name, so the optional escape
    // parameter and the strings begin at 2.
    return vln_http_log_compile_format(cf, (vln_http_log_kind_t *) cmd->post,
                                       fmt->flushes, fmt->ops, cf->args, 2);
}
