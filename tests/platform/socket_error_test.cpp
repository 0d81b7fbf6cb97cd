/*
 * Winsock codes of socket errno values and resolver results.
 */
#include "win32.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace {

using win32::socket_call;

// One row of the mapping: the errno value, the kind of call that met it, whether this side had
// already shut down sending, and the Winsock code expected.
struct errno_case {
    int          err;
    socket_call  call;
    bool         send_shut;
    int          code;
};

TEST(SocketErrors, ErrnoMapping)
{
    // The same errno can need different codes, so several values appear more than once.
    // EINPROGRESS is 10035 (would block) for connect but 10036 otherwise. EPIPE is 10058 just for
    // a send after a local shutdown, and 10054 when the peer is the cause. On Linux accept can
    // return network errors that belong to the new connection, so ENETUNREACH or EPROTO there
    // becomes 10053, an aborted connection, and does not look like a fault of the listener.
    const errno_case cases[] = {
        { 0, socket_call::other, false, 0 },
        { EAGAIN, socket_call::other, false, 10035 },
        { EAGAIN, socket_call::accept, false, 10035 },
        { EINPROGRESS, socket_call::connect, false, 10035 },
        { EINPROGRESS, socket_call::other, false, 10036 },
        { EALREADY, socket_call::connect, false, 10037 },
        { ECONNREFUSED, socket_call::connect, false, 10061 },
        { ECONNRESET, socket_call::other, false, 10054 },
        { ETIMEDOUT, socket_call::connect, false, 10060 },
        { EADDRINUSE, socket_call::other, false, 10048 },
        { EADDRNOTAVAIL, socket_call::other, false, 10049 },
        { ENETUNREACH, socket_call::connect, false, 10051 },
        { EHOSTUNREACH, socket_call::connect, false, 10065 },
        { ENETDOWN, socket_call::other, false, 10050 },
        { EHOSTDOWN, socket_call::other, false, 10064 },
        { EMFILE, socket_call::accept, false, 10024 },
        { ENFILE, socket_call::accept, false, 10024 },
        { ENOBUFS, socket_call::accept, false, 10055 },
        { ENOMEM, socket_call::other, false, 10055 },
        { EBADF, socket_call::other, false, 10038 },
        { ENOTSOCK, socket_call::other, false, 10038 },
        { EPIPE, socket_call::send, false, 10054 },
        { EPIPE, socket_call::send, true, 10058 },
        { EPIPE, socket_call::other, true, 10054 },
        { ESHUTDOWN, socket_call::send, false, 10058 },
        { EPROTO, socket_call::accept, false, 10053 },
        { ENOPROTOOPT, socket_call::accept, false, 10053 },
        { ENOPROTOOPT, socket_call::other, false, 10042 },
        { EOPNOTSUPP, socket_call::accept, false, 10053 },
        { EOPNOTSUPP, socket_call::other, false, 10045 },
        { ENETUNREACH, socket_call::accept, false, 10053 },
        { ECONNABORTED, socket_call::accept, false, 10053 },
        { EPERM, socket_call::accept, false, 10053 },
        { EPERM, socket_call::other, false, 10013 },
        { EACCES, socket_call::other, false, 10013 },
        { EINVAL, socket_call::other, false, 10022 },
        { EINVAL, socket_call::accept, false, 10022 },
        { EMSGSIZE, socket_call::other, false, 10040 },
        { ENOTCONN, socket_call::send, false, 10057 },
        { EISCONN, socket_call::connect, false, 10056 },
        { EAFNOSUPPORT, socket_call::other, false, 10047 },
        { EPROTONOSUPPORT, socket_call::other, false, 10043 },
        { ESOCKTNOSUPPORT, socket_call::other, false, 10044 },
        { EDESTADDRREQ, socket_call::send, false, 10039 },
        { EFAULT, socket_call::other, false, 10014 },
        { EINTR, socket_call::other, false, 10004 },
    };

    for (const errno_case &c : cases) {
        // The message names the errno, the call and the shutdown flag, because the code alone
        // would not tell which row failed.
        EXPECT_EQ(win32::socket_error_from_errno(c.err, c.call, c.send_shut),
                  c.code)
            << strerror(c.err) << " call " << (int) c.call
            << " shut " << c.send_shut;
    }
}

// An errno without a Winsock counterpart falls back to the code a file operation would give, so
// both mappings must agree on ENOENT.
TEST(SocketErrors, ValuesWithoutWinsockMeaningGetFileCodes)
{
    /* a missing AF_UNIX peer path */
    EXPECT_EQ(win32::socket_error_from_errno(ENOENT, socket_call::connect,
                                             false),
              (int) win32::map_file_errno(ENOENT, nullptr, false));
    // Winsock codes start at 10000, so a smaller value shows that EIO took the fallback.
    EXPECT_LT(win32::socket_error_from_errno(EIO, socket_call::other, false),
              10000);
}

TEST(SocketErrors, EveryCodeHasText)
{
    char  text[512];

    // Tries the errno numbers 1 to 133 with four kinds of call and both shutdown states, 1064
    // combinations. Numbers without a meaning are included, so the mapping must give a printable
    // code for those too.
    for (int err = 1; err < 134; err++) {
        for (socket_call call : { socket_call::other, socket_call::connect,
                                  socket_call::accept, socket_call::send })
        {
            for (bool shut : { false, true }) {
                int code = win32::socket_error_from_errno(err, call, shut);
                // FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders such as %1 in the text as they
                // are, which is needed because no arguments are passed. The result is the length
                // of the text, and 0 means that none was found.
                win32::DWORD n = win32::FormatMessageA(
                    win32::FORMAT_MESSAGE_FROM_SYSTEM
                    | win32::FORMAT_MESSAGE_IGNORE_INSERTS,
                    nullptr, (win32::DWORD) code, 0, text, sizeof(text),
                    nullptr);
                EXPECT_GT(n, 0u) << "no text for " << code << " from "
                                 << strerror(err);
            }
        }
    }
}

TEST(SocketErrors, ResolverMapping)
{
    // Most rows give Winsock codes, but EAI_MEMORY gives 8, the general Windows code for too
    // little memory. The errno argument is 0 for these rows.
    const struct { int gai; int code; } cases[] = {
        { 0, 0 },
        { EAI_NONAME, 11001 },
        { EAI_AGAIN, 11002 },
        { EAI_FAIL, 11003 },
        { EAI_NODATA, 11004 },
        { EAI_FAMILY, 10047 },
        { EAI_SOCKTYPE, 10044 },
        { EAI_SERVICE, 10109 },
        { EAI_BADFLAGS, 10022 },
        { EAI_MEMORY, 8 },
        { EAI_OVERFLOW, 10014 },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(win32::socket_error_from_gai(c.gai, 0), c.code)
            << gai_strerror(c.gai);
    }
    // EAI_SYSTEM says that the reason is in errno, so here the second argument decides: EMFILE
    // gives 10024, as it does in ErrnoMapping.
    EXPECT_EQ(win32::socket_error_from_gai(EAI_SYSTEM, EMFILE), 10024);
}

} /* namespace */
