/*
 * The configuration tokenizer: reads one directive's words per call.
 *
 * The read buffer is VLN_CONF_BUFFER bytes and a word must fit in it
 * whole: when the buffer runs out, the text of the word being read is
 * moved to the buffer's start and the rest is refilled from the file.
 */
#include "vln_core.h"


/* What the tokenizer knows about the word being read. */
typedef struct {
    u_char      *start;         /* first byte of the pending text */
    vln_uint_t   start_line;    /* the line the pending text began on */

    unsigned     last_space:1;  /* between words */
    unsigned     need_space:1;  /* just after a closing quote */
    unsigned     sharp_comment:1;
    unsigned     variable:1;    /* just after "$" */
    unsigned     quoted:1;      /* just after a backslash */
    unsigned     s_quoted:1;
    unsigned     d_quoted:1;
} vln_conf_word_t;


static vln_int_t vln_conf_refill(vln_conf_t *cf, vln_conf_word_t *w);
static vln_int_t vln_conf_end_of_data(vln_conf_t *cf, vln_conf_word_t *w);
static vln_int_t vln_conf_store_word(vln_conf_t *cf, u_char *start,
    u_char *end);


#define vln_conf_is_space(ch)                                                 \
    ((ch) == ' ' || (ch) == '\t' || (ch) == CR || (ch) == LF)


/* The size of the text behind the file record: 0 for the -g text, whose
 * buffer already holds all of it. */

static vln_off_t
vln_conf_text_size(vln_conf_file_t *cfl)
{
    if (cfl->file.fd == VLN_INVALID_FILE) {
        return 0;
    }

    return vln_file_size(&cfl->file.info);
}


vln_int_t
vln_conf_read_token(vln_conf_t *cf)
{
    u_char            ch;
    vln_int_t         rc;
    vln_buf_t        *b;
    vln_conf_word_t   w;

    cf->args->nelts = 0;

    b = cf->conf_file->buffer;

    vln_memzero(&w, sizeof(vln_conf_word_t));
    w.last_space = 1;
    w.start = b->pos;
    w.start_line = cf->conf_file->line;

    for ( ;; ) {

        if (b->pos >= b->last) {

            if (cf->conf_file->file.offset
                >= vln_conf_text_size(cf->conf_file))
            {
                return vln_conf_end_of_data(cf, &w);
            }

            rc = vln_conf_refill(cf, &w);
            if (rc != VLN_OK) {
                return rc;
            }
        }

        ch = *b->pos++;

        if (ch == LF) {
            cf->conf_file->line++;
            w.sharp_comment = 0;

        } else if (w.sharp_comment) {
            continue;
        }

        if (w.quoted) {
            w.quoted = 0;
            continue;
        }

        if (w.need_space) {
            if (vln_conf_is_space(ch)) {
                w.last_space = 1;
                w.need_space = 0;
                continue;
            }

            if (ch == ';') {
                return VLN_OK;
            }

            if (ch == '{') {
                return VLN_CONF_BLOCK_START;
            }

            if (ch == ')') {
                /* a ")" after a quoted word is a word of its own */
                w.last_space = 1;
                w.need_space = 0;

            } else {
                vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                   "unexpected \"%c\"", (int) ch);
                return VLN_ERROR;
            }
        }

        if (w.last_space) {

            w.start = b->pos - 1;
            w.start_line = cf->conf_file->line;

            if (vln_conf_is_space(ch)) {
                continue;
            }

            switch (ch) {

            case ';':
            case '{':
                if (cf->args->nelts == 0) {
                    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                       "unexpected \"%c\"", (int) ch);
                    return VLN_ERROR;
                }

                return (ch == '{') ? VLN_CONF_BLOCK_START : VLN_OK;

            case '}':
                if (cf->args->nelts != 0) {
                    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                                       "unexpected \"}\"");
                    return VLN_ERROR;
                }

                return VLN_CONF_BLOCK_DONE;

            case '#':
                w.sharp_comment = 1;
                continue;

            case '\\':
                w.quoted = 1;
                w.last_space = 0;
                continue;

            case '"':
                w.start++;
                w.d_quoted = 1;
                w.last_space = 0;
                continue;

            case '\'':
                w.start++;
                w.s_quoted = 1;
                w.last_space = 0;
                continue;

            case '$':
                w.variable = 1;
                w.last_space = 0;
                continue;

            default:
                w.last_space = 0;
                continue;
            }
        }

        /* inside a word */

        if (ch == '{' && w.variable) {
            /* "${name}" */
            continue;
        }

        w.variable = 0;

        if (ch == '\\') {
            w.quoted = 1;
            continue;
        }

        if (ch == '$') {
            w.variable = 1;
            continue;
        }

        if (w.d_quoted) {
            if (ch != '"') {
                continue;
            }

            w.d_quoted = 0;
            w.need_space = 1;

        } else if (w.s_quoted) {
            if (ch != '\'') {
                continue;
            }

            w.s_quoted = 0;
            w.need_space = 1;

        } else if (vln_conf_is_space(ch) || ch == ';' || ch == '{') {
            w.last_space = 1;

        } else {
            continue;
        }

        if (vln_conf_store_word(cf, w.start, b->pos - 1) != VLN_OK) {
            return VLN_ERROR;
        }

        /* between words only the character just read is pending: a
         * stored word must not count against the next refill */
        w.start = b->pos - 1;
        w.start_line = cf->conf_file->line;

        if (ch == ';') {
            return VLN_OK;
        }

        if (ch == '{') {
            return VLN_CONF_BLOCK_START;
        }
    }
}


/*
 * The data ran out with the whole text read: the end of the file, unless
 * a directive or a word is still open.
 */

static vln_int_t
vln_conf_end_of_data(vln_conf_t *cf, vln_conf_word_t *w)
{
    if (cf->args->nelts == 0 && w->last_space) {
        return VLN_CONF_FILE_DONE;
    }

    if (cf->conf_file->file.fd == VLN_INVALID_FILE) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "unexpected end of parameter, "
                           "expecting \";\"");
        return VLN_ERROR;
    }

    vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                       "unexpected end of file, "
                       "expecting \";\" or \"}\"");
    return VLN_ERROR;
}


/*
 * Moves the pending text to the buffer's start and fills the rest from
 * the file.  A pending text that fills the whole buffer is a word that
 * can never fit.
 */

static vln_int_t
vln_conf_refill(vln_conf_t *cf, vln_conf_word_t *w)
{
    u_char      ch;
    size_t      len, size;
    ssize_t     n;
    vln_off_t   left;
    vln_buf_t  *b, *dump;

    b = cf->conf_file->buffer;
    dump = cf->conf_file->dump;

    len = b->pos - w->start;

    if (len == VLN_CONF_BUFFER) {
        cf->conf_file->line = w->start_line;

        if (w->d_quoted) {
            ch = '"';

        } else if (w->s_quoted) {
            ch = '\'';

        } else {
            vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                               "too long parameter \"%*s...\" started",
                               (size_t) 10, w->start);
            return VLN_ERROR;
        }

        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "too long parameter, probably "
                           "missing terminating \"%c\" character", (int) ch);
        return VLN_ERROR;
    }

    if (len) {
        vln_memmove(b->start, w->start, len);
    }

    left = vln_conf_text_size(cf->conf_file) - cf->conf_file->file.offset;
    size = b->end - (b->start + len);

    if (left < (vln_off_t) size) {
        size = (size_t) left;
    }

    n = vln_read_file(&cf->conf_file->file, b->start + len, size,
                      cf->conf_file->file.offset);

    if (n == VLN_ERROR) {
        return VLN_ERROR;
    }

    if ((size_t) n != size) {
        vln_conf_log_error(VLN_LOG_EMERG, cf, 0,
                           "ReadFile() returned only %z bytes instead of %z",
                           n, size);
        return VLN_ERROR;
    }

    b->pos = b->start + len;
    b->last = b->pos + n;
    w->start = b->start;

    /* the dump buffer was sized from the file information; a file that
     * has grown since must not write past it */
    if (dump && (size_t) (dump->end - dump->last) >= size) {
        dump->last = vln_cpymem(dump->last, b->pos, size);
    }

    return VLN_OK;
}


/*
 * Appends the word start..end to cf->args, zero-terminated, with the
 * escapes \" \' \\ \t \r \n resolved; any other backslash stays with the
 * character after it.
 */

static vln_int_t
vln_conf_store_word(vln_conf_t *cf, u_char *start, u_char *end)
{
    u_char     *dst, *src;
    vln_str_t  *word;

    word = (vln_str_t *) vln_array_push(cf->args);
    if (word == NULL) {
        return VLN_ERROR;
    }

    word->data = (u_char *) vln_pnalloc(cf->pool, end - start + 1);
    if (word->data == NULL) {
        return VLN_ERROR;
    }

    dst = word->data;
    src = start;

    while (src < end) {

        if (*src == '\\' && src + 1 < end) {
            switch (src[1]) {

            case '"':
            case '\'':
            case '\\':
                src++;
                break;

            case 't':
                *dst++ = '\t';
                src += 2;
                continue;

            case 'r':
                *dst++ = CR;
                src += 2;
                continue;

            case 'n':
                *dst++ = LF;
                src += 2;
                continue;
            }
        }

        *dst++ = *src++;
    }

    *dst = '\0';
    word->len = dst - word->data;

    return VLN_OK;
}
