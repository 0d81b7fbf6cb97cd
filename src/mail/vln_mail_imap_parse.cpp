/*
 * The IMAP command-line parser: a tag, a command word and up to three
 * arguments, each an atom, a quoted string with backslash escapes, or a
 * literal.  A synchronising literal's header stops the parser with
 * VLN_IMAP_NEXT so that the client gets "+ OK" before it sends the bytes.
 */
#include "vln_mail.h"
#include "vln_mail_parse.h"


// Reads client input one byte at a time and can stop after any byte. The state, the start pointers
// and the counters live in the session, so the next call goes on where the last one ended,
// provided that the buffered bytes have not moved. Finished arguments are pushed as pointers into
// the buffer, not as copies. A bad byte leads to vln_mail_imap_invalid, which drops the rest of
// the line so that parsing can restart at the next one.
enum {
    // Must stay 0: the session code resets the state by writing 0 and takes any other value after
    // a command to mean that a SASL response follows.
    sw_start = 0,
    sw_tag,
    sw_invalid,
    sw_spaces_before_command,
    sw_command,
    sw_spaces_before_argument,
    sw_argument,
    sw_backslash,
    sw_literal,
    sw_no_sync_literal_argument,
    sw_start_literal_argument,
    sw_literal_argument,
    sw_end_literal_argument,
    sw_almost_done
};


/* the longest tag */
#define VLN_IMAP_TAG_MAX       32

/* a literal length beyond this cannot take another digit */
#define VLN_IMAP_LITERAL_MAX   922337203685477580ULL


// Ends at the NULL name. Code 0 means "no such command" to the caller, so no word may use it.
static const vln_mail_word_t  vln_mail_imap_words[] = {
    { "NOOP", 4, VLN_IMAP_NOOP },
    { "LOGIN", 5, VLN_IMAP_LOGIN },
    { "LOGOUT", 6, VLN_IMAP_LOGOUT },
    { "STARTTLS", 8, VLN_IMAP_STARTTLS },
    { "CAPABILITY", 10, VLN_IMAP_CAPABILITY },
    { "AUTHENTICATE", 12, VLN_IMAP_AUTHENTICATE },
    { NULL, 0, 0 }
};


static vln_uint_t
vln_mail_imap_tag_char(u_char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')
           || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.'
           || ch == '_';
}


// Compares the length first, so a prefix such as "LOG" matches nothing. Letter case does not
// matter: "login" and "LOGIN" give the same code.
static vln_uint_t
vln_mail_imap_command(u_char *word, size_t len)
{
    const vln_mail_word_t  *w;

    for (w = vln_mail_imap_words; w->name; w++) {
        if (len == w->len
            && vln_strncasecmp(word, (u_char *) w->name, len) == 0)
        {
            return w->code;
        }
    }

    return 0;
}


/* Stores the argument that ends before p, undoing backslash escapes. */
static vln_int_t
vln_mail_imap_push_arg(vln_mail_session_t *s, u_char *p)
{
    u_char     *src, *dst, *end;
    vln_str_t  *arg;

    arg = (vln_str_t *) vln_array_push(&s->args);
    if (arg == NULL) {
        return VLN_ERROR;
    }

    arg->len = p - s->arg_start;
    arg->data = s->arg_start;
    s->arg_start = NULL;

    // Only quoted strings set this flag, so atoms and literals keep their backslashes.
    if (!s->backslash) {
        return VLN_OK;
    }

    src = arg->data;
    dst = arg->data;
    end = arg->data + arg->len;

    // Works in place, since dst can never overtake src. The four bytes a\"b become the three bytes
    // a"b. The byte after a backslash is copied unseen, so a doubled backslash leaves one.
    while (src < end) {
        if (*src == '\\' && src + 1 < end) {
            src++;
        }

        *dst++ = *src++;
    }

    arg->len = dst - arg->data;
    s->backslash = 0;

    return VLN_OK;
}


/* Skips the rest of an invalid line.  A line that ends in "+}" announced
 * a literal whose bytes follow without waiting for us; they cannot be
 * told from commands, so the session ends after the reply. */
static vln_int_t
vln_mail_imap_invalid(vln_mail_session_t *s, u_char *p)
{
    // Stays in force if the line's LF has not arrived yet; the next call then comes straight back
    // here and goes on skipping.
    s->state = sw_invalid;
    s->quoted = 0;
    s->backslash = 0;
    s->no_sync_literal = 0;
    s->literal_len = 0;
    s->arg_start = NULL;

    // Begins at the offending byte itself, which may already be the LF.
    for ( /* void */ ; p < s->buffer->last; p++) {

        if (*p != LF) {
            continue;
        }

        s->state = sw_start;
        s->buffer->pos = p + 1;

        /* at least 4 bytes before the LF: p - 3 is still in the buffer */
        if (p - s->buffer->start > 4) {
            p--;

            if (*p == CR) {
                p--;
            }

            // For example, "a1 LOGIN {5+}" is refused, yet its five bytes are already on their
            // way.
            if (*p == '}' && *(p - 1) == '+') {
                s->quit = 1;
            }
        }

        return VLN_MAIL_PARSE_INVALID_COMMAND;
    }

    // The skipped bytes count as consumed, and no reply is due until the line ends.
    s->buffer->pos = p;

    return VLN_AGAIN;
}


/* Where a byte after the tag's space, a word or an argument leads. */
static vln_uint_t
vln_mail_imap_after(u_char ch)
{
    // Callers deal with LF themselves before asking, so it needs no case here.
    return ch == CR ? sw_almost_done : sw_spaces_before_argument;
}


// Returns VLN_OK for a complete line, VLN_AGAIN when more input is needed, VLN_IMAP_NEXT when the
// client waits for permission to send a literal, and an error code otherwise.
vln_int_t
vln_mail_imap_parse_command(vln_mail_session_t *s)
{
    u_char      ch, *p;
    vln_uint_t  state;

    state = s->state;

    for (p = s->buffer->pos; p < s->buffer->last; p++) {
        ch = *p;

        switch (state) {

        case sw_start:
            // The first byte falls through so that it is checked like the rest of the tag.
            s->tag_start = p;
            state = sw_tag;

            /* fall through */

        case sw_tag:

            if (ch == ' ') {
                // The space is counted in, so "a1 " has length 3 and can be put in front of a
                // reply as it is.
                s->tag.len = p - s->tag_start + 1;
                s->tag.data = s->tag_start;
                state = sw_spaces_before_command;
                break;
            }

            // The offset counts the characters already taken: a 33rd one is refused, while a space
            // after 32 is still accepted above.
            if (!vln_mail_imap_tag_char(ch)
                || p - s->tag_start >= VLN_IMAP_TAG_MAX)
            {
                goto invalid;
            }

            break;

        case sw_invalid:
            goto invalid;

        case sw_spaces_before_command:

            if (ch == ' ') {
                break;
            }

            if (ch == CR || ch == LF) {
                goto invalid;
            }

            s->cmd_start = p;
            state = sw_command;
            break;

        case sw_command:

            if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) {
                break;
            }

            if (ch != ' ' && ch != CR && ch != LF) {
                goto invalid;
            }

            s->command = vln_mail_imap_command(s->cmd_start,
                                               p - s->cmd_start);
            if (s->command == 0) {
                goto invalid;
            }

            s->cmd.data = s->cmd_start;
            s->cmd.len = p - s->cmd_start;

            if (ch == LF) {
                goto done;
            }

            state = vln_mail_imap_after(ch);
            break;

        case sw_spaces_before_argument:

            switch (ch) {
            case ' ':
                break;
            case CR:
                state = sw_almost_done;
                break;
            case LF:
                goto done;
            default:
                // Three arguments are stored already, so this byte would begin a fourth.
                if (s->args.nelts > 2) {
                    goto invalid;
                }

                if (ch == '"') {
                    s->quoted = 1;
                    s->arg_start = p + 1;
                    state = sw_argument;

                } else if (ch == '{') {
                    s->literal_len = 0;
                    state = sw_literal;

                } else {
                    s->arg_start = p;
                    state = sw_argument;
                }

                break;
            }

            break;

        // A SASL response also enters here, with arg_start set by the session code to the
        // beginning of the line.
        case sw_argument:

            if (ch == ' ' && s->quoted) {
                break;
            }

            if (ch == '\\' && s->quoted) {
                s->backslash = 1;
                state = sw_backslash;
                break;
            }

            if (ch == '"') {
                // Inside an atom a quote is an ordinary character.
                if (!s->quoted) {
                    break;
                }

                s->quoted = 0;

            } else if (ch != ' ' && ch != CR && ch != LF) {
                break;
            }

            s->quoted = 0;

            // p stands on the closing quote or separator, which is not part of the argument.
            if (vln_mail_imap_push_arg(s, p) != VLN_OK) {
                return VLN_ERROR;
            }

            if (ch == LF) {
                goto done;
            }

            state = vln_mail_imap_after(ch);
            break;

        case sw_backslash:

            if (ch == CR || ch == LF) {
                goto invalid;
            }

            // The escaped byte is passed over, so \" does not close the string.
            state = sw_argument;
            break;

        case sw_literal:

            // Tested before the multiplication: the largest length let through, times ten plus
            // nine, is 9223372036854775809 and still fits in 64 unsigned bits.
            if (s->literal_len > VLN_IMAP_LITERAL_MAX) {
                goto invalid;
            }

            if (ch >= '0' && ch <= '9') {
                s->literal_len = s->literal_len * 10 + (ch - '0');
                break;
            }

            if (ch == '}') {
                state = sw_start_literal_argument;
                break;
            }

            if (ch == '+') {
                state = sw_no_sync_literal_argument;
                break;
            }

            goto invalid;

        case sw_no_sync_literal_argument:

            if (ch == '}') {
                s->no_sync_literal = 1;
                state = sw_start_literal_argument;
                break;
            }

            goto invalid;

        case sw_start_literal_argument:

            if (ch == CR) {
                break;
            }

            if (ch != LF) {
                goto invalid;
            }

            // The literal begins right after the header's LF, and the CR before it is optional.
            s->buffer->pos = p + 1;
            s->arg_start = p + 1;

            // The client sends nothing more until it is answered, so the state is saved and the
            // parser leaves in mid-command.
            if (!s->no_sync_literal) {
                s->state = sw_literal_argument;
                return VLN_IMAP_NEXT;
            }

            state = sw_literal_argument;
            s->no_sync_literal = 0;
            break;

        case sw_literal_argument:

            // Literal bytes are counted, not examined, and may include CR and LF. For {3} and abc
            // the count reaches 0 on c, so p + 1 is passed to include that byte.
            if (s->literal_len) {
                if (--s->literal_len) {
                    break;
                }

                if (vln_mail_imap_push_arg(s, p + 1) != VLN_OK) {
                    return VLN_ERROR;
                }

                state = sw_end_literal_argument;
                break;
            }

            /* an empty literal: this byte already follows it */

            if (vln_mail_imap_push_arg(s, p) != VLN_OK) {
                return VLN_ERROR;
            }

            /* fall through */

        case sw_end_literal_argument:

            switch (ch) {
            case CR:
                state = sw_almost_done;
                break;
            case ' ':
                state = sw_spaces_before_argument;
                break;
            case LF:
                goto done;
            default:
                goto invalid;
            }

            break;

        case sw_almost_done:

            if (ch == LF) {
                goto done;
            }

            goto invalid;
        }
    }

    s->buffer->pos = p;
    s->state = state;

    return VLN_AGAIN;

done:

    // Anything after the LF stays in the buffer as the next command.
    s->buffer->pos = p + 1;
    s->quoted = 0;
    // After AUTHENTICATE the next line is a bare response without tag or command word, so parsing
    // resumes inside an argument.
    s->state = (s->command == VLN_IMAP_AUTHENTICATE) ? sw_argument : sw_start;

    return VLN_OK;

invalid:

    return vln_mail_imap_invalid(s, p);
}
