/*
 * How TLS failures are reported: the library's queue behind the message,
 * the 1024-byte cut, and the level each failure is logged at.
 */
#include "ssl_test_util.h"

namespace {

/* Queues n library errors with a text each. */
void
queue_errors(int n, const std::string &data)
{
    for (int i = 0; i < n; i++) {
        ERR_raise_data(ERR_LIB_SSL, SSL_R_BAD_LENGTH, "%s", data.c_str());
    }
}

TEST(SslError, QueueFollowsTheMessage)
{
    vln_test::Log  log;

    ssltest::start();

    ERR_clear_error();
    queue_errors(2, "detail");

    vln_ssl_error(VLN_LOG_ERR, log.get(), 0, "SSL_read() failed");

    char one[256];
    ERR_error_string_n(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_BAD_LENGTH), one,
                       sizeof(one));
    std::string e = std::string(one) + ":detail";

    EXPECT_NE(log.text().find("SSL_read() failed (SSL: " + e + " " + e
                              + ")\n"),
              std::string::npos) << log.text();
    EXPECT_EQ(ERR_peek_error(), 0u);

    log.clear();
    vln_ssl_error(VLN_LOG_ERR, log.get(), 0, "no queue");
    EXPECT_NE(log.text().find("no queue\n"), std::string::npos);
}

TEST(SslError, CutAt1024BytesAndQueueEmptied)
{
    u_char       buf[2048];
    std::string  msg(1500, 'm');

    ERR_clear_error();
    queue_errors(5, "x");

    /* the message alone fills the line: no room for the queue */
    u_char *p = vln_ssl_error_text(buf, (u_char *) msg.data(), msg.size());
    EXPECT_EQ(p - buf, 1023);
    EXPECT_EQ(buf[1022], 'm');
    EXPECT_EQ(ERR_peek_error(), 0u);

    /* a short message leaves room for some of the queue only */
    ERR_clear_error();
    queue_errors(40, std::string(30, 'q'));

    p = vln_ssl_error_text(buf, (u_char *) "m", 1);
    EXPECT_LE(p - buf, 1024);
    EXPECT_GT(p - buf, 900);
    EXPECT_EQ(std::string((char *) buf, 7), "m (SSL:");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SslError, StaleErrorsAreReportedThenCleared)
{
    vln_test::Log  log;

    ERR_clear_error();
    queue_errors(1, "old");
    vln_ssl_clear_error(log.get());

    EXPECT_EQ(log.count("[alert]", "ignoring stale global SSL error"), 1u);
    EXPECT_EQ(ERR_peek_error(), 0u);

    log.clear();
    vln_ssl_clear_error(log.get());
    EXPECT_EQ(log.text(), "");
}

TEST(SslError, LevelTable)
{
    vln_connection_t  c;

    const struct {
        int            sslerr;
        vln_err_t      err;
        unsigned long  reason;
        vln_uint_t     log_error;
        vln_uint_t     level;
    } cases[] = {
        /* resets and the like: the connection's level */
        { SSL_ERROR_SYSCALL, 10054, 0, VLN_ERROR_INFO, VLN_LOG_INFO },
        { SSL_ERROR_SYSCALL, 32, 0, VLN_ERROR_INFO, VLN_LOG_INFO },
        { SSL_ERROR_SYSCALL, 10060, 0, VLN_ERROR_ERR, VLN_LOG_ERR },
        { SSL_ERROR_SYSCALL, 10054, 0, VLN_ERROR_IGNORE_ECONNRESET,
          VLN_LOG_INFO },
        { SSL_ERROR_SYSCALL, 10054, 0, VLN_ERROR_ALERT, VLN_LOG_CRIT },
        { SSL_ERROR_SYSCALL, 10054, 0, VLN_ERROR_IGNORE_EINVAL,
          VLN_LOG_CRIT },
        { SSL_ERROR_SYSCALL, 5, 0, VLN_ERROR_INFO, VLN_LOG_CRIT },
        /* an alert from the peer: unknown ca (1048) */
        { SSL_ERROR_SSL, 0, 1048, VLN_ERROR_INFO, VLN_LOG_INFO },
        { SSL_ERROR_SSL, 0, 1255, VLN_ERROR_INFO, VLN_LOG_INFO },
        { SSL_ERROR_SSL, 0, 1256, VLN_ERROR_INFO, VLN_LOG_CRIT },
        /* wrong version number, http request, no shared cipher */
        { SSL_ERROR_SSL, 0, 267, VLN_ERROR_INFO, VLN_LOG_INFO },
        { SSL_ERROR_SSL, 0, 156, VLN_ERROR_INFO, VLN_LOG_INFO },
        { SSL_ERROR_SSL, 0, 193, VLN_ERROR_ERR, VLN_LOG_ERR },
        { SSL_ERROR_SSL, 0, 443, VLN_ERROR_INFO, VLN_LOG_INFO },
        /* an internal failure */
        { SSL_ERROR_SSL, 0, 68, VLN_ERROR_INFO, VLN_LOG_CRIT },
        { SSL_ERROR_SSL, 0, 102, VLN_ERROR_INFO, VLN_LOG_CRIT },
    };

    for (const auto &t : cases) {
        vln_memzero(&c, sizeof(c));
        c.log_error = t.log_error;

        EXPECT_EQ(vln_ssl_error_level(&c, t.sslerr, t.err, t.reason),
                  t.level) << t.err << " " << t.reason;
    }
}

}  // namespace
