/*
 * The three mail command parsers, fed each input whole and byte by
 * byte: the commands, arguments and errors they report must not depend
 * on how the bytes arrive.
 */
#include "vln_mail.h"
#include "vln_mail_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef vln_int_t (*parser_t)(vln_mail_session_t *s);


class Parser {
public:
    explicit Parser(parser_t parse, size_t size = 4096) : parse_(parse)
    {
        pool_ = vln_create_pool(4096, &log_);
        vln_memzero(&s_, sizeof(s_));
        s_.buffer = vln_create_temp_buf(pool_, size);
        (void) vln_array_init(&s_.args, pool_, 2, sizeof(vln_str_t));
    }

    ~Parser() { vln_destroy_pool(pool_); }

    /* What the parser reports for input, one word per finished line:
     * "CMD arg|arg", "INVALID", "NEXT" (a literal's "+ OK" point),
     * "QUIT" after an invalid line that ends the session. */
    std::vector<std::string> run(const std::string &input, bool bytewise)
    {
        std::vector<std::string>  out;
        size_t                    i, step;

        step = bytewise ? 1 : input.size();

        for (i = 0; i < input.size(); i += step) {
            size_t n = std::min(step, input.size() - i);
            vln_memcpy(s_.buffer->last, input.data() + i, n);
            s_.buffer->last += n;

            while (s_.buffer->pos < s_.buffer->last) {
                vln_int_t rc = parse_(&s_);

                if (rc == VLN_AGAIN) {
                    break;
                }

                out.push_back(report(rc));
            }
        }

        return out;
    }

    vln_mail_session_t *session() { return &s_; }

private:
    std::string report(vln_int_t rc)
    {
        std::string  r;

        if (rc == VLN_MAIL_PARSE_INVALID_COMMAND) {
            r = s_.quit ? "QUIT" : "INVALID";
            s_.state = 0;
            s_.args.nelts = 0;
            return r;
        }

        if (rc == VLN_IMAP_NEXT) {
            return "NEXT";
        }

        EXPECT_EQ(rc, VLN_OK);

        r = std::string((char *) s_.cmd.data, s_.cmd.len);

        vln_str_t *arg = (vln_str_t *) s_.args.elts;

        for (vln_uint_t i = 0; i < s_.args.nelts; i++) {
            r += (i ? "|" : " ");
            r += std::string((char *) arg[i].data, arg[i].len);
        }

        if (s_.tag.len) {
            r = std::string((char *) s_.tag.data, s_.tag.len) + r;
        }

        /* as the dialogue does after each command */
        s_.args.nelts = 0;
        s_.tag.len = 0;

        if (s_.state) {
            s_.arg_start = s_.buffer->pos;
        }

        return r;
    }

    parser_t             parse_;
    vln_log_t            log_ {};
    vln_pool_t          *pool_;
    vln_mail_session_t   s_;
};


struct Case {
    const char                *input;
    std::vector<std::string>   expect;
};


void
check(parser_t parse, const std::vector<Case> &cases, size_t size = 4096)
{
    for (const Case &c : cases) {
        for (bool bytewise : { false, true }) {
            Parser p(parse, size);
            EXPECT_EQ(p.run(c.input, bytewise), c.expect)
                << "input: " << c.input << (bytewise ? " (bytewise)" : "");
        }
    }
}


TEST(MailParsePop3, Table)
{
    check(vln_mail_pop3_parse_command, {
        { "USER john\r\n", { "USER john" } },
        { "user john\n", { "user john" } },
        /* spaces before the first argument skipped, kept inside */
        { "USER  john smith\r\n", { "USER john smith" } },
        { "PASS my secret \r\n", { "PASS my secret " } },
        { "APOP u d1\r\n", { "APOP u|d1" } },
        { "CAPA\r\nNOOP\r\n", { "CAPA", "NOOP" } },
        { "AUTH a b c\r\n", { "AUTH a|b|c" } },
        /* a fourth argument */
        { "AUTH a b c d\r\nNOOP\r\n", { "INVALID", "NOOP" } },
        /* words of 3 and 5 letters, unknown words */
        { "TOP\r\nSTATS\r\nRETR 1\r\n", { "INVALID", "INVALID", "INVALID" } },
        { "\r\n", { "INVALID" } },
        { " USER x\r\n", { "INVALID" } },
        { "US3R x\r\n", { "INVALID" } },
        /* a bare CR is not a line end */
        { "NOOP\rQUIT\r\n", { "INVALID" } },
        /* AUTH: the next line is the SASL response */
        { "AUTH PLAIN\r\nAGEAYg==\r\n", { "AUTH PLAIN", "AUTH AGEAYg==" } },
    });
}


TEST(MailParsePop3, NulInsideAnArgumentIsKept)
{
    Parser p(vln_mail_pop3_parse_command);
    std::string in("USER a\0b\r\n", 10);
    EXPECT_EQ(p.run(in, true), std::vector<std::string>{ std::string("USER a\0b", 8) });
}


TEST(MailParseImap, Table)
{
    check(vln_mail_imap_parse_command, {
        { "a1 LOGIN joe secret\r\n", { "a1 LOGIN joe|secret" } },
        { "a1 login \"jo e\" \"s\\\"x\\\\\"\r\n",
          { "a1 login jo e|s\"x\\" } },
        { "A.1-_ NOOP\r\n", { "A.1-_ NOOP" } },
        { "a1 CAPABILITY\r\na2 LOGOUT\r\n",
          { "a1 CAPABILITY", "a2 LOGOUT" } },
        /* a literal: the client waits for "+ OK", then sends 4 bytes
         * that may hold anything */
        { "a1 LOGIN {4}\r\nj \"e secret\r\n",
          { "NEXT", "a1 LOGIN j \"e|secret" } },
        /* a non-synchronising literal needs no "+ OK" */
        { "a1 LOGIN {3+}\r\nabc x\r\n", { "a1 LOGIN abc|x" } },
        /* an empty literal */
        { "a1 LOGIN {0}\r\n x\r\n", { "NEXT", "a1 LOGIN |x" } },
        { "a1 LOGIN {0}\r\n\r\n", { "NEXT", "a1 LOGIN " } },
        /* tags: 32 characters are fine, 33 are not; no '*' or '%' */
        { "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa NOOP\r\n",
          { "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa NOOP" } },
        { "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa NOOP\r\n", { "INVALID" } },
        { "a* NOOP\r\na% NOOP\r\n", { "INVALID", "INVALID" } },
        { "\r\n", { "INVALID" } },
        { "a1\r\n", { "INVALID" } },
        { "a1 FETCH 1\r\n", { "INVALID" } },
        /* a fourth argument */
        { "a1 LOGIN a b c d\r\n", { "INVALID" } },
        /* an invalid line announcing a literal that follows unasked */
        { "a1 FOO {5+}\r\n", { "QUIT" } },
        { "a1 FOO x\r\n+}\r\n", { "INVALID", "QUIT" } },
        /* a lying or impossible length */
        { "a1 LOGIN {99999999999999999999}\r\n", { "INVALID" } },
        { "a1 LOGIN {12a}\r\n", { "INVALID" } },
        { "a1 LOGIN \"a\\\r\n", { "INVALID" } },
    });
}


TEST(MailParseImap, LiteralWaitsForItsBytes)
{
    Parser p(vln_mail_imap_parse_command);

    EXPECT_EQ(p.run("a1 LOGIN {100}\r\n", false),
              std::vector<std::string>{ "NEXT" });
    EXPECT_TRUE(p.run("0123456789", false).empty());
    EXPECT_NE(p.session()->state, 0u);
}


TEST(MailParseSmtp, Table)
{
    check(vln_mail_smtp_parse_command, {
        { "EHLO client.example\r\n", { "EHLO client.example" } },
        { "helo x\n", { "helo x" } },
        { "MAIL FROM:<a@b> SIZE=10\r\n", { "MAIL FROM:<a@b>|SIZE=10" } },
        { "STARTTLS\r\nQUIT\r\n", { "STARTTLS", "QUIT" } },
        { "DATA\r\n", { "INVALID" } },
        { "STARTTLX\r\n", { "INVALID" } },
        { " EHLO x\r\n", { "INVALID" } },
        { "\r\n", { "INVALID" } },
        /* eleven arguments are fine, a twelfth is not */
        { "RCPT 1 2 3 4 5 6 7 8 9 10 11\r\n",
          { "RCPT 1|2|3|4|5|6|7|8|9|10|11" } },
        { "RCPT 1 2 3 4 5 6 7 8 9 10 11 12\r\nNOOP\r\n",
          { "INVALID", "NOOP" } },
        { "AUTH LOGIN\r\ndXNlcg==\r\n", { "AUTH LOGIN", "AUTH dXNlcg==" } },
    });
}


TEST(MailParse, InvalidLineIsSkippedOverSeveralReads)
{
    Parser p(vln_mail_smtp_parse_command);

    EXPECT_EQ(p.run("XYZZ aaaa", false), std::vector<std::string>{});
    EXPECT_EQ(p.run("bbbb\r\nNOOP\r\n", false),
              (std::vector<std::string>{ "INVALID", "NOOP" }));
}

}  // namespace
