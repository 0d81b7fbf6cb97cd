/*
 * The POP3 and SMTP command-line parsers.  Both resume where the last
 * call stopped (s->state, s->cmd_start, s->arg_start), so a line may
 * arrive in any number of pieces; arguments point into the buffer.
 */
#include "vln_mail.h"
#include "vln_mail_parse.h"


enum {
    sw_start = 0,
    sw_command,
    sw_invalid,
    sw_spaces_before_argument,
    sw_argument,
    sw_almost_done
};


static vln_uint_t
vln_mail_is_letter(u_char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}


/* The code of a command word, or 0 when it is none of words. */
static vln_uint_t
vln_mail_command_code(u_char *word, size_t len, const vln_mail_word_t *words)
{
    for ( /* void */ ; words->name; words++) {
        if (len == words->len
            && vln_strncasecmp(word, (u_char *) words->name, len) == 0)
        {
            return words->code;
        }
    }

    return 0;
}


static vln_int_t
vln_mail_push_arg(vln_mail_session_t *s, u_char *p)
{
    vln_str_t  *arg;

    arg = (vln_str_t *) vln_array_push(&s->args);
    if (arg == NULL) {
        return VLN_ERROR;
    }

    arg->len = p - s->arg_start;
    arg->data = s->arg_start;
    s->arg_start = NULL;

    return VLN_OK;
}


/* Skips the rest of an invalid line; VLN_AGAIN while its LF is not in. */
static vln_int_t
vln_mail_skip_invalid(vln_mail_session_t *s, u_char *p)
{
    s->state = sw_invalid;
    s->arg_start = NULL;

    for ( /* void */ ; p < s->buffer->last; p++) {
        if (*p == LF) {
            s->state = sw_start;
            s->buffer->pos = p + 1;
            return VLN_MAIL_PARSE_INVALID_COMMAND;
        }
    }

    s->buffer->pos = p;

    return VLN_AGAIN;
}


/* What tells the protocols' command lines apart. */
typedef struct {
    const vln_mail_word_t  *words;
    vln_uint_t              max_args;
    vln_uint_t              spaces_kept;    /* bits of command codes */
    vln_uint_t              auth;           /* the SASL command */
} vln_mail_syntax_t;


/*
 * A command word of the syntax's table and its arguments, separated by
 * spaces; the arguments of the commands in spaces_kept keep their inner
 * spaces.  The line after the auth command is a SASL response, parsed
 * as that command's arguments.
 */
static vln_int_t
vln_mail_parse_line(vln_mail_session_t *s, const vln_mail_syntax_t *syn)
{
    u_char      ch, *p;
    vln_uint_t  state;

    state = s->state;

    for (p = s->buffer->pos; p < s->buffer->last; p++) {
        ch = *p;

        switch (state) {

        case sw_start:
            s->cmd_start = p;
            state = sw_command;

            if (ch >= 0x0a && ch <= 0x20) {
                goto invalid;
            }

            /* fall through */

        case sw_command:

            if (vln_mail_is_letter(ch)) {
                break;
            }

            if (ch != ' ' && ch != CR && ch != LF) {
                goto invalid;
            }

            s->command = vln_mail_command_code(s->cmd_start, p - s->cmd_start,
                                               syn->words);
            if (s->command == 0) {
                goto invalid;
            }

            s->cmd.data = s->cmd_start;
            s->cmd.len = p - s->cmd_start;

            if (ch == ' ') {
                state = sw_spaces_before_argument;

            } else if (ch == CR) {
                state = sw_almost_done;

            } else {
                goto done;
            }

            break;

        case sw_invalid:
            goto invalid;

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
                if (s->args.nelts >= syn->max_args) {
                    goto invalid;
                }

                state = sw_argument;
                s->arg_start = p;
                break;
            }

            break;

        case sw_argument:

            if (ch == ' ' && (syn->spaces_kept & (1 << s->command))) {
                break;
            }

            if (ch != ' ' && ch != CR && ch != LF) {
                break;
            }

            if (vln_mail_push_arg(s, p) != VLN_OK) {
                return VLN_ERROR;
            }

            if (ch == ' ') {
                state = sw_spaces_before_argument;

            } else if (ch == CR) {
                state = sw_almost_done;

            } else {
                goto done;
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

    s->buffer->pos = p + 1;
    s->state = (s->command == syn->auth) ? sw_argument : sw_start;

    return VLN_OK;

invalid:

    return vln_mail_skip_invalid(s, p);
}


static const vln_mail_word_t  vln_mail_pop3_words[] = {
    { "USER", 4, VLN_POP3_USER },
    { "PASS", 4, VLN_POP3_PASS },
    { "CAPA", 4, VLN_POP3_CAPA },
    { "QUIT", 4, VLN_POP3_QUIT },
    { "NOOP", 4, VLN_POP3_NOOP },
    { "STLS", 4, VLN_POP3_STLS },
    { "APOP", 4, VLN_POP3_APOP },
    { "AUTH", 4, VLN_POP3_AUTH },
    { NULL, 0, 0 }
};


static const vln_mail_syntax_t  vln_mail_pop3_syntax = {
    vln_mail_pop3_words, 3,
    (1 << VLN_POP3_USER) | (1 << VLN_POP3_PASS),
    VLN_POP3_AUTH
};


vln_int_t
vln_mail_pop3_parse_command(vln_mail_session_t *s)
{
    return vln_mail_parse_line(s, &vln_mail_pop3_syntax);
}


static const vln_mail_word_t  vln_mail_smtp_words[] = {
    { "HELO", 4, VLN_SMTP_HELO },
    { "EHLO", 4, VLN_SMTP_EHLO },
    { "AUTH", 4, VLN_SMTP_AUTH },
    { "QUIT", 4, VLN_SMTP_QUIT },
    { "NOOP", 4, VLN_SMTP_NOOP },
    { "MAIL", 4, VLN_SMTP_MAIL },
    { "RSET", 4, VLN_SMTP_RSET },
    { "RCPT", 4, VLN_SMTP_RCPT },
    { "VRFY", 4, VLN_SMTP_VRFY },
    { "EXPN", 4, VLN_SMTP_EXPN },
    { "HELP", 4, VLN_SMTP_HELP },
    { "STARTTLS", 8, VLN_SMTP_STARTTLS },
    { NULL, 0, 0 }
};


static const vln_mail_syntax_t  vln_mail_smtp_syntax = {
    vln_mail_smtp_words, 11, 0, VLN_SMTP_AUTH
};


vln_int_t
vln_mail_smtp_parse_command(vln_mail_session_t *s)
{
    return vln_mail_parse_line(s, &vln_mail_smtp_syntax);
}
