/*
 * getaddrinfo and getnameinfo with Winsock results.
 */
#include "socket_test_util.h"

#include <string>
#include <vector>

namespace {

// Looks up hosts and services through win32::getaddrinfo and getnameinfo and checks addresses,
// ports and Winsock error codes. A lookup starts from stream_hints, and addresses turns the
// resulting list into strings, so the list can be freed before anything is checked. The inputs are
// numeric addresses, localhost or names meant to fail, so no outside host has to be found.
class SocketResolve : public socktest::SocketTest {};

addrinfo
stream_hints(int family = AF_UNSPEC, int flags = 0)
{
    addrinfo  h;

    // getaddrinfo expects the hint fields not set here to be zero or null.
    memset(&h, 0, sizeof(h));
    h.ai_family = family;
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = flags;
    return h;
}

// Returns the IPv4 and IPv6 entries as text, in list order. The port is that of the last such
// entry and is left untouched when there is none, so callers set it to 0 first.
std::vector<std::string>
addresses(const addrinfo *ai, int *port)
{
    std::vector<std::string>  out;
    char                      text[64];

    for (; ai != nullptr; ai = ai->ai_next) {
        const void *a = nullptr;
        if (ai->ai_family == AF_INET) {
            auto sin = (const sockaddr_in *) ai->ai_addr;
            a = &sin->sin_addr;
            *port = ntohs(sin->sin_port);
        } else if (ai->ai_family == AF_INET6) {
            auto sin6 = (const sockaddr_in6 *) ai->ai_addr;
            a = &sin6->sin6_addr;
            *port = ntohs(sin6->sin6_port);
        }
        if (a != nullptr && inet_ntop(ai->ai_family, a, text, sizeof(text))) {
            out.push_back(text);
        }
    }
    return out;
}

TEST_F(SocketResolve, LocalhostIsLoopback)
{
    addrinfo h = stream_hints();
    addrinfo *res = nullptr;

    ASSERT_EQ(win32::getaddrinfo("localhost", "8080", &h, &res), 0);
    int port = 0;
    auto list = addresses(res, &port);
    win32::freeaddrinfo(res);

    ASSERT_FALSE(list.empty());
    // Which of the two loopback addresses appear, and in what order, depends on the host's setup,
    // so either is accepted.
    for (const std::string &a : list) {
        EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
    }
    EXPECT_EQ(port, 8080);
}

TEST_F(SocketResolve, NumericHosts)
{
    const struct { const char *host; int family; } cases[] = {
        { "127.0.0.1", AF_INET },
        { "10.1.2.3", AF_INET },
        { "::1", AF_INET6 },
        { "fe80::1", AF_INET6 },
    };

    for (const auto &c : cases) {
        // AI_NUMERICHOST rules out a name lookup; the family is left open and must be found from
        // the text alone.
        addrinfo h = stream_hints(AF_UNSPEC, AI_NUMERICHOST);
        addrinfo *res = nullptr;
        ASSERT_EQ(win32::getaddrinfo(c.host, "80", &h, &res), 0) << c.host;
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->ai_family, c.family) << c.host;
        int port = 0;
        auto list = addresses(res, &port);
        win32::freeaddrinfo(res);
        // The stream hint keeps this to one entry; without a socket type the same address could
        // come back once for each type.
        ASSERT_EQ(list.size(), 1u) << c.host;
        // inet_ntop writes the shortest form, so this comparison holds only for hosts already
        // spelled that way.
        EXPECT_EQ(list[0], c.host);
        EXPECT_EQ(port, 80);
    }
}

TEST_F(SocketResolve, FailuresGiveWinsockCodes)
{
    // In order: host not found (11001), address family not supported (10047) and service not known
    // for the socket type (10109).
    const struct {
        const char *host;
        const char *service;
        addrinfo    hints;
        int         code;
    } cases[] = {
        { "not-an-address", "80", stream_hints(AF_UNSPEC, AI_NUMERICHOST),
          11001 },
        { "127.0.0.1", "80", stream_hints(12345), 10047 },
        { "127.0.0.1", "no-such-service-here", stream_hints(), 10109 },
    };

    for (const auto &c : cases) {
        // Any non-null pointer will do: a failed lookup must set the result to null, not leave it
        // as it was.
        addrinfo *res = (addrinfo *) &res;
        win32::WSASetLastError(0);
        EXPECT_EQ(win32::getaddrinfo(c.host, c.service, &c.hints, &res),
                  c.code) << c.host << " " << c.service;
        // The code is both returned and stored as the last error. That error was cleared above, so
        // one left by the previous case cannot pass.
        EXPECT_EQ(win32::WSAGetLastError(), c.code);
        EXPECT_EQ(res, nullptr);
    }

    addrinfo h = stream_hints();
    h.ai_socktype = 12345;
    addrinfo *res = nullptr;
    // 10044 is WSAESOCKTNOSUPPORT: a bad socket type is told apart from the bad family above.
    EXPECT_EQ(win32::getaddrinfo("127.0.0.1", "80", &h, &res), 10044);
}

TEST_F(SocketResolve, NumericNameInfo)
{
    sockaddr_in a = socktest::loopback4(8443);
    char host[64], serv[16];

    ASSERT_EQ(win32::getnameinfo((sockaddr *) &a, sizeof(a), host,
                                 sizeof(host), serv, sizeof(serv),
                                 NI_NUMERICHOST | NI_NUMERICSERV), 0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_STREQ(serv, "8443");

    EXPECT_EQ(win32::getnameinfo((sockaddr *) &a, sizeof(a), host, 4, serv,
                                 sizeof(serv), NI_NUMERICHOST), 10014);
    EXPECT_EQ(win32::WSAGetLastError(), 10014);
}

} /* namespace */
