/*
 * The mail proxy's pieces that need no network: SASL decoding, the
 * authentication server's answer, the backend reply checker and the
 * bytes of the authentication request.
 */
#include "vln_mail.h"
#include "vln_mail_auth_http.h"
#include "vln_mail_proxy.h"

#include "log_capture_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/* A session on a connection that has only a pool and a log. */
class Session {
public:
    // Zeroing the connection and the session gives each field a test does not set a zero or null
    // value, and some results rest on that: a request built without choosing a method says
    // "plain", and an unset salt or host adds no line.
    Session()
    {
        // The pool logs through log_, which is a member and so is destroyed after the destructor's
        // body has freed the pool.
        pool_ = vln_create_pool(4096, log_.get());
        vln_memzero(&c_, sizeof(c_));
        vln_memzero(&s_, sizeof(s_));
        c_.pool = pool_;
        c_.log = log_.get();
        s_.connection = &c_;
        (void) vln_array_init(&s_.args, pool_, 2, sizeof(vln_str_t));
    }

    ~Session() { vln_destroy_pool(pool_); }

    // Replaces the argument list with copies in the pool, so the strings passed in may be
    // temporaries. A later call reuses the array from its start, which lets one session go through
    // several steps of a dialogue.
    void args(const std::vector<std::string> &a)
    {
        s_.args.nelts = 0;

        for (const std::string &x : a) {
            vln_str_t *v = (vln_str_t *) vln_array_push(&s_.args);
            v->len = x.size();
            // The extra byte keeps the request above zero for an empty string. It is not written,
            // so the argument has no terminator and its length alone bounds it.
            v->data = (u_char *) vln_pnalloc(pool_, x.size() + 1);
            vln_memcpy(v->data, x.data(), x.size());
        }
    }

    std::string login() { return str(s_.login); }
    std::string passwd() { return str(s_.passwd); }

    // Builds the string from the stored length, so a NUL inside a value shows up in a comparison
    // instead of cutting it short.
    static std::string str(vln_str_t &v)
    {
        return std::string((char *) v.data, v.len);
    }

    vln_test::Log        log_;
    vln_pool_t          *pool_;
    vln_connection_t     c_;
    vln_mail_session_t   s_;
};


// Base64 turns 3 bytes into 4, so the 256-byte array takes up to 192 raw bytes. The longest input
// here is "joe " with 33 characters, 37 bytes in all, which encodes to 52.
std::string
b64(const std::string &raw)
{
    u_char     out[256];
    vln_str_t  src, dst;

    src.data = (u_char *) raw.data();
    src.len = raw.size();
    dst.data = out;
    vln_encode_base64(&dst, &src);

    return std::string((char *) out, dst.len);
}


TEST(MailSasl, Plain)
{
    // The strings with a NUL give their length, since a conversion from a plain literal would stop
    // at the first one: "authz\0joe\0secret" is 5 + 1 + 3 + 1 + 6 = 16 bytes.
    struct {
        std::string  data;
        vln_int_t    rc;
        // A null login marks a refused response: its return code is compared and the session's
        // fields are not.
        const char  *login;
        const char  *passwd;
    } cases[] = {
        { std::string("authz\0joe\0secret", 16), VLN_DONE, "joe", "secret" },
        /* empty identity and password */
        { std::string("\0joe\0", 5), VLN_DONE, "joe", "" },
        /* no NUL, a NUL at the end, no second NUL */
        { "joe", VLN_MAIL_PARSE_INVALID_COMMAND, nullptr, nullptr },
        { std::string("joe\0", 4), VLN_MAIL_PARSE_INVALID_COMMAND,
          nullptr, nullptr },
        { std::string("\0joe", 4), VLN_MAIL_PARSE_INVALID_COMMAND,
          nullptr, nullptr },
        /* a password that would add a command line at the backend */
        { std::string("\0joe\0x\r\nDELE 1", 14),
          VLN_MAIL_PARSE_INVALID_COMMAND, nullptr, nullptr },
        { std::string("\0jo\ne\0x", 7), VLN_MAIL_PARSE_INVALID_COMMAND,
          nullptr, nullptr },
    };

    // A new session for each case keeps a login decoded earlier from satisfying a later
    // comparison.
    for (auto &t : cases) {
        Session s;
        s.args({ b64(t.data) });
        // The last parameter is the index of the argument that holds the response. It is 0 here
        // because the response stands alone; in the LOGIN test below it is 1, after the
        // mechanism's name.
        EXPECT_EQ(vln_mail_auth_plain(&s.s_, &s.c_, 0), t.rc);

        if (t.login) {
            EXPECT_EQ(s.login(), t.login);
            EXPECT_EQ(s.passwd(), t.passwd);
        }
    }

    Session s;
    s.args({ "*" });
    EXPECT_EQ(vln_mail_auth_plain(&s.s_, &s.c_, 0),
              VLN_MAIL_PARSE_INVALID_COMMAND);
    // A response that decodes but splits badly returns the same code, so the log line is what
    // shows that decoding itself failed on "*".
    EXPECT_EQ(s.log_.count("invalid base64 encoding in AUTH PLAIN"), 1u);
}


TEST(MailSasl, LoginAndExternal)
{
    Session s;

    s.args({ "LOGIN", b64("joe") });
    EXPECT_EQ(vln_mail_auth_login_username(&s.s_, &s.c_, 1), VLN_OK);
    EXPECT_EQ(s.login(), "joe");

    // The same session goes on, as in a real dialogue: the name is stored with VLN_OK, meaning
    // that more is to come, and the password finishes with VLN_DONE.
    s.args({ b64("pass word") });
    EXPECT_EQ(vln_mail_auth_login_password(&s.s_, &s.c_), VLN_DONE);
    EXPECT_EQ(s.passwd(), "pass word");

    // A NUL is refused in the password step too, although nothing is split at NULs here. The
    // length 3 is what gets the NUL into the input.
    s.args({ b64(std::string("x\0y", 3)) });
    EXPECT_EQ(vln_mail_auth_login_password(&s.s_, &s.c_),
              VLN_MAIL_PARSE_INVALID_COMMAND);

    // Index 0 this time: the name arrives on a line of its own. The CR inside it must lead to the
    // same refusal as a line break in AUTH PLAIN.
    s.args({ b64("jo\re") });
    EXPECT_EQ(vln_mail_auth_login_username(&s.s_, &s.c_, 0),
              VLN_MAIL_PARSE_INVALID_COMMAND);

    s.args({ b64("cert-user") });
    EXPECT_EQ(vln_mail_auth_external(&s.s_, &s.c_, 0), VLN_DONE);
    EXPECT_EQ(s.login(), "cert-user");
    // The session began zeroed, which stands for the plain method, so this value can have come
    // from the decoder alone.
    EXPECT_EQ(s.s_.auth_method, (unsigned) VLN_MAIL_AUTH_EXTERNAL);
}


TEST(MailSasl, CramMd5DigestIsExactly32Characters)
{
    std::string d32(32, 'a');

    // One accepted form and its near misses: substr(1) leaves 31 characters, the added "a" makes
    // 33, and the last case has the right digest but no space to part it from the name.
    struct {
        std::string  data;
        vln_int_t    rc;
    } cases[] = {
        { "joe " + d32, VLN_DONE },
        { "joe " + d32.substr(1), VLN_MAIL_PARSE_INVALID_COMMAND },
        { "joe " + d32 + "a", VLN_MAIL_PARSE_INVALID_COMMAND },
        { "joe" + d32, VLN_MAIL_PARSE_INVALID_COMMAND },
    };

    for (auto &t : cases) {
        Session s;
        s.args({ b64(t.data) });
        EXPECT_EQ(vln_mail_auth_cram_md5(&s.s_, &s.c_), t.rc) << t.data;

        if (t.rc == VLN_DONE) {
            EXPECT_EQ(s.login(), "joe");
            EXPECT_EQ(s.passwd(), d32);
        }
    }
}


TEST(MailSasl, CramMd5Challenge)
{
    Session s;

    // The salt is kept with its line end, 8 + 2 = 10 bytes. The challenge must encode the 8 bytes
    // before CR LF and then add a bare CR LF of its own after the base64 text.
    vln_str_set(&s.s_.salt, "<1.2@mx>\r\n");
    ASSERT_EQ(vln_mail_auth_cram_md5_salt(&s.s_, &s.c_, "334 ", 4), VLN_OK);
    EXPECT_EQ(Session::str(s.s_.out), "334 " + b64("<1.2@mx>") + "\r\n");
    // Leaving the line end out of the challenge must not shorten the stored salt, which the
    // authentication request sends later.
    EXPECT_EQ(s.s_.salt.len, 10u);
}


/* The answer parser over a 1024-byte buffer, fed whole or bytewise: the
 * header lines it reports ("Name=value"), then "DONE" or "ERROR". */
std::vector<std::string>
parse_answer(const std::string &in, bool bytewise)
{
    std::vector<std::string>  out;
    vln_log_t                 log {};
    vln_pool_t               *pool;
    vln_mail_auth_http_ctx_t  ctx;
    bool                      headers = false;

    pool = vln_create_pool(4096, &log);
    vln_memzero(&ctx, sizeof(ctx));
    ctx.response = vln_create_temp_buf(pool, 1024);

    // An empty input would make the step 0, but then the loop condition is false from the start
    // and the loop cannot spin.
    size_t step = bytewise ? 1 : in.size();

    for (size_t i = 0; i < in.size(); i += step) {
        size_t n = std::min(step, in.size() - i);
        // Bytes are appended and earlier ones stay in place, because the parser's pointers refer
        // to this buffer. An input must therefore fit into the 1024 bytes as a whole.
        vln_memcpy(ctx.response->last, in.data() + i, n);
        ctx.response->last += n;

        // One read may complete several lines, so the parsers are called until they need more
        // bytes or reach an end. Fed whole, the input gets a single turn of the outer loop and all
        // its lines come out here.
        for ( ;; ) {
            vln_int_t rc;

            if (!headers) {
                rc = vln_mail_auth_http_parse_status_line(&ctx);
                if (rc == VLN_OK) {
                    // The header parser goes on at once with what is buffered. For an answer
                    // without a status line these are the very bytes the first parser has looked
                    // at, so "Auth-Status: OK" must still be there in full.
                    headers = true;
                    continue;
                }

            } else {
                rc = vln_mail_auth_http_parse_header_line(&ctx);
                if (rc == VLN_OK) {
                    // The name and value are pointers into the response buffer that the next call
                    // sets anew, so they are copied out before going on.
                    out.push_back(
                        std::string((char *) ctx.header_name_start,
                                    ctx.header_name_end - ctx.header_name_start)
                        + "=" + std::string((char *) ctx.header_start,
                                            ctx.header_end - ctx.header_start));
                    continue;
                }

                if (rc == VLN_DONE) {
                    out.push_back("DONE");
                    vln_destroy_pool(pool);
                    return out;
                }
            }

            if (rc == VLN_ERROR) {
                out.push_back("ERROR");
                vln_destroy_pool(pool);
                return out;
            }

            // More bytes are needed. If none follow, the list is returned without "DONE" or
            // "ERROR", which is how an answer cut short is told from a finished or refused one.
            break;
        }
    }

    vln_destroy_pool(pool);
    return out;
}


TEST(MailAuthHttpAnswer, Table)
{
    struct {
        std::string               in;
        std::vector<std::string>  expect;
    } cases[] = {
        { "HTTP/1.0 200 OK\r\nAuth-Status: OK\r\nAuth-Server: 10.0.0.1\r\n"
          "Auth-Port: 110\r\n\r\n",
          { "Auth-Status=OK", "Auth-Server=10.0.0.1", "Auth-Port=110",
            "DONE" } },
        /* no status line; any code of one is skipped */
        { "Auth-Status: OK\r\n\r\n", { "Auth-Status=OK", "DONE" } },
        { "HTTP/1.1 503 Busy\nAuth-Wait: 3\n\n", { "Auth-Wait=3", "DONE" } },
        /* spaces around the value, an empty value, a name alone */
        { "Auth-Status:   bad  login  \r\nX:\r\nY\r\n\r\n",
          { "Auth-Status=bad  login", "X=", "Y=", "DONE" } },
        /* CR without LF, in the status line and in a header */
        { "HTTP/1.0 200\rAuth-Status: OK\r\n\r\n", { "ERROR" } },
        { "Auth-Status: OK\rX: y\r\n\r\n", { "ERROR" } },
        /* bad names */
        { "Auth_Status: OK\r\n\r\n", { "ERROR" } },
        { "-Auth: OK\r\n\r\n", { "ERROR" } },
        { " Auth: OK\r\n\r\n", { "ERROR" } },
        /* cut short: nothing decided yet */
        { "HTTP/1.0 200 OK\r\nAuth-Sta", {} },
    };

    for (auto &t : cases) {
        // Both ways of feeding share one expected list, so a parser that loses its state between
        // two reads fails in the second pass.
        for (bool bytewise : { false, true }) {
            EXPECT_EQ(parse_answer(t.in, bytewise), t.expect)
                << t.in << (bytewise ? " (bytewise)" : "");
        }
    }
}


TEST(MailProxyReply, Table)
{
    // The tag includes the space after it, as the reply's line has it: "a1 OK done" begins with
    // these 3 bytes and "a2 OK done" does not.
    vln_str_t  tag = vln_string("a1 ");

    struct {
        vln_uint_t   protocol;
        // The protocol and the state together decide which reply counts as success. In SMTP a 5xx
        // reply is invalid in states 0 and 3 but passes in state 15.
        vln_uint_t   state;
        std::string  data;
        // Says that the buffer has no room left. It matters for an unfinished reply: "+OK rea"
        // gives VLN_AGAIN with room and TOO_LONG without, while a complete reply in a full buffer
        // is still VLN_OK.
        bool         full;
        vln_int_t    rc;
    } cases[] = {
        { VLN_MAIL_POP3_PROTOCOL, 0, "+OK ready\r\n", false, VLN_OK },
        { VLN_MAIL_POP3_PROTOCOL, 2, "-ERR no\r\n", false,
          VLN_MAIL_PROXY_REPLY_INVALID },
        /* under 4 bytes, no line end yet, a full buffer without one */
        { VLN_MAIL_POP3_PROTOCOL, 0, "+OK", false, VLN_AGAIN },
        { VLN_MAIL_POP3_PROTOCOL, 0, "+OK rea", false, VLN_AGAIN },
        { VLN_MAIL_POP3_PROTOCOL, 0, "+OK rea", true,
          VLN_MAIL_PROXY_REPLY_TOO_LONG },
        { VLN_MAIL_IMAP_PROTOCOL, 0, "* OK ready\r\n", false, VLN_OK },
        { VLN_MAIL_IMAP_PROTOCOL, 0, "* BYE\r\n", false,
          VLN_MAIL_PROXY_REPLY_INVALID },
        { VLN_MAIL_IMAP_PROTOCOL, 6, "+ OK\r\n", false, VLN_OK },
        { VLN_MAIL_IMAP_PROTOCOL, 8, "a1 OK done\r\n", false, VLN_OK },
        { VLN_MAIL_IMAP_PROTOCOL, 8, "* CAPABILITY X\r\na1 OK done\r\n",
          false, VLN_OK },
        { VLN_MAIL_IMAP_PROTOCOL, 8, "* CAPABILITY X\r\n", false, VLN_AGAIN },
        { VLN_MAIL_IMAP_PROTOCOL, 8, "a1 NO bad\r\n", false,
          VLN_MAIL_PROXY_REPLY_INVALID },
        { VLN_MAIL_IMAP_PROTOCOL, 8, "a2 OK done\r\n", false,
          VLN_MAIL_PROXY_REPLY_INVALID },
        { VLN_MAIL_SMTP_PROTOCOL, 0, "220 mx ESMTP\r\n", false, VLN_OK },
        { VLN_MAIL_SMTP_PROTOCOL, 0, "554 go away\r\n", false,
          VLN_MAIL_PROXY_REPLY_INVALID },
        /* multi-line replies wait for their last line */
        { VLN_MAIL_SMTP_PROTOCOL, 7, "250-mx\r\n250-SIZE\r\n", false,
          VLN_AGAIN },
        { VLN_MAIL_SMTP_PROTOCOL, 7, "250-mx\r\n250 SIZE\r\n", false,
          VLN_OK },
        { VLN_MAIL_SMTP_PROTOCOL, 7, "250-\r\n", false, VLN_AGAIN },
        { VLN_MAIL_SMTP_PROTOCOL, 7, "250-\r\n250\r\n", false, VLN_OK },
        /* a full buffer of whole lines that still waits for more can
         * take no more: as long as a line without its end */
        { VLN_MAIL_SMTP_PROTOCOL, 7, "250-mx\r\n250-SIZE\r\n", true,
          VLN_MAIL_PROXY_REPLY_TOO_LONG },
        { VLN_MAIL_IMAP_PROTOCOL, 8, "* CAPABILITY X\r\n", true,
          VLN_MAIL_PROXY_REPLY_TOO_LONG },
        { VLN_MAIL_SMTP_PROTOCOL, 7, "250-mx\r\n250 SIZE\r\n", true, VLN_OK },
        { VLN_MAIL_SMTP_PROTOCOL, 10, "220 again\r\n", false, VLN_OK },
        { VLN_MAIL_SMTP_PROTOCOL, 3, "535 no\r\n", false,
          VLN_MAIL_PROXY_REPLY_INVALID },
        /* any reply to RCPT TO goes to the client */
        { VLN_MAIL_SMTP_PROTOCOL, 15, "550 no such user\r\n", false, VLN_OK },
    };

    for (auto &t : cases) {
        /* exactly the data, so that a read before it would be seen by
         * the sanitizers */
        std::vector<u_char> data(t.data.begin(), t.data.end());
        EXPECT_EQ(vln_mail_proxy_reply_status(t.protocol, t.state, &tag,
                                              data.data(), data.size(),
                                              t.full),
                  t.rc)
            << t.data;
    }
}


/* The request for a session of a POP3 server whose core record stands
 * at the core module's index. */
class Request : public Session {
public:
    Request()
    {
        saved_ = vln_mail_core_module.ctx_index;
        // The module's index is a global that other tests share, so it is saved and put back.
        // Index 0 makes the lookup land in the one slot of srv_conf_.
        vln_mail_core_module.ctx_index = 0;

        vln_memzero(&cscf_, sizeof(cscf_));
        vln_memzero(&proto_, sizeof(proto_));
        vln_str_set(&proto_.name, "pop3");
        cscf_.protocol = &proto_;
        srv_conf_[0] = &cscf_;
        s_.srv_conf = srv_conf_;

        vln_memzero(&ahcf_, sizeof(ahcf_));
        vln_str_set(&ahcf_.host_header, "auth.test");
        vln_str_set(&ahcf_.uri, "/mail");

        vln_str_set(&c_.addr_text, "192.0.2.7");
        s_.login_attempt = 1;
    }

    // With two requests in one test, the second saves the 0 set by the first. Destruction in
    // reverse order then restores 0 first and the true index last.
    ~Request() { vln_mail_core_module.ctx_index = saved_; }

    std::string build()
    {
        vln_buf_t *b = vln_mail_auth_http_create_request(&s_, pool_, &ahcf_);
        EXPECT_NE(b, nullptr);
        // EXPECT_NE does not end the function, so a null buffer is turned into an empty string
        // here and the caller's comparison fails without reading through it.
        return b ? std::string((char *) b->pos, b->last - b->pos) : "";
    }

    vln_uint_t                  saved_;
    void                       *srv_conf_[1];
    vln_mail_core_srv_conf_t    cscf_;
    vln_mail_protocol_t         proto_;
    vln_mail_auth_http_conf_t   ahcf_;
};


TEST(MailAuthHttpRequest, BytesInOrderWithEscapes)
{
    Request r;

    // The space, the percent sign and the tab become %20, %25 and %09, so a value cannot break its
    // header line or be mistaken for an escape. The byte 0x80 goes out unchanged.
    vln_str_set(&r.s_.login, "j smith%\x80");
    vln_str_set(&r.s_.passwd, "a\tb");
    // The configured header text brings its own line end and is placed after the built lines,
    // right before the empty line.
    vln_str_set(&r.ahcf_.header, "X-Extra: 1\r\n");

    EXPECT_EQ(r.build(),
              "GET /mail HTTP/1.0\r\n"
              "Host: auth.test\r\n"
              "Auth-Method: plain\r\n"
              "Auth-User: j%20smith%25\x80\r\n"
              "Auth-Pass: a%09b\r\n"
              "Auth-Protocol: pop3\r\n"
              "Auth-Login-Attempt: 1\r\n"
              "Client-IP: 192.0.2.7\r\n"
              "X-Extra: 1\r\n"
              "\r\n");
}


TEST(MailAuthHttpRequest, SaltProxyHeaderAndEnvelope)
{
    Request r;
    vln_proxy_protocol_t  pp;

    vln_memzero(&pp, sizeof(pp));
    vln_str_set(&pp.src_addr, "198.51.100.1");
    vln_str_set(&pp.dst_addr, "203.0.113.2");
    pp.src_port = 5000;
    pp.dst_port = 110;
    r.c_.proxy_protocol = &pp;

    vln_str_set(&r.s_.login, "joe");
    vln_str_set(&r.s_.passwd, "0123");
    // The salt already ends in CR LF, and the Auth-Salt line expected below has exactly one line
    // end.
    vln_str_set(&r.s_.salt, "<9.8@mx>\r\n");
    r.s_.auth_method = VLN_MAIL_AUTH_APOP;
    vln_str_set(&r.s_.host, "[UNAVAILABLE]");

    // Compared with the plain request above, the salt, the host and the PROXY protocol record each
    // add their lines at a fixed place. Ports are written as decimal text.
    EXPECT_EQ(r.build(),
              "GET /mail HTTP/1.0\r\n"
              "Host: auth.test\r\n"
              "Auth-Method: apop\r\n"
              "Auth-User: joe\r\n"
              "Auth-Pass: 0123\r\n"
              "Auth-Salt: <9.8@mx>\r\n"
              "Auth-Protocol: pop3\r\n"
              "Auth-Login-Attempt: 1\r\n"
              "Client-IP: 192.0.2.7\r\n"
              "Client-Host: [UNAVAILABLE]\r\n"
              "Proxy-Protocol-Addr: 198.51.100.1\r\n"
              "Proxy-Protocol-Port: 5000\r\n"
              "Proxy-Protocol-Server-Addr: 203.0.113.2\r\n"
              "Proxy-Protocol-Server-Port: 110\r\n"
              "\r\n");

    /* the backend login then needs the password the server names */
    EXPECT_EQ(r.s_.passwd.len, 0u);
    // Building the request is what clears the password, so build() can be called just once for a
    // given password.
    EXPECT_EQ(r.s_.passwd.data, nullptr);

    Request n;
    // Without authentication the user and password lines are still sent, with empty values, and
    // the envelope follows. The fixture's protocol name remains "pop3"; the envelope lines appear
    // all the same.
    n.s_.auth_method = VLN_MAIL_AUTH_NONE;
    vln_str_set(&n.s_.smtp_helo, "client");
    vln_str_set(&n.s_.smtp_from, "MAIL FROM:<a@b> SIZE=1");
    vln_str_set(&n.s_.smtp_to, "RCPT TO:<c@d>");

    std::string out = n.build();
    EXPECT_NE(out.find("Auth-Method: none\r\nAuth-User: \r\nAuth-Pass: \r\n"),
              std::string::npos);
    // The piece runs from the client's address to the closing empty line, so it also proves that
    // no Client-Host line stands between them and that nothing follows the recipient.
    EXPECT_NE(out.find("Client-IP: 192.0.2.7\r\n"
                       "Auth-SMTP-Helo: client\r\n"
                       "Auth-SMTP-From: MAIL FROM:<a@b> SIZE=1\r\n"
                       "Auth-SMTP-To: RCPT TO:<c@d>\r\n\r\n"),
              std::string::npos);
}

}  // namespace
