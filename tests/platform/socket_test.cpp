/*
 * Sockets: start-up, creation, binding, accepting, addresses and closing.
 */
#include "socket_test_util.h"

#include <csignal>
#include <sys/utsname.h>

namespace {

using socktest::Sock;
using socktest::loopback4;
using socktest::port_of;

// The base fixture starts the library before each test and cleans it up after it. Sock objects in
// a test body are destroyed before TearDown runs, so their closesocket calls still find the
// library started.
class Sockets : public socktest::SocketTest {};

TEST(SocketStartup, OffersVersion22AndIgnoresSigpipe)
{
    win32::WSADATA  d;

    // An earlier start-up in the same process may have left SIGPIPE ignored. With the default
    // action put back first, the check below can only pass if this call changed it.
    signal(SIGPIPE, SIG_DFL);
    ASSERT_EQ(win32::WSAStartup(MAKEWORD(2, 2), &d), 0);
    EXPECT_EQ(d.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(d.wHighVersion, MAKEWORD(2, 2));

    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    EXPECT_EQ(win32::WSACleanup(), 0);
}

TEST(SocketStartup, VersionNegotiation)
{
    win32::WSADATA  d;

    ASSERT_EQ(win32::WSAStartup(MAKEWORD(1, 1), &d), 0);
    EXPECT_EQ(d.wVersion, MAKEWORD(1, 1));
    // 3.0 is above the highest version on offer, so start-up succeeds and answers 2.2. A version
    // below the lowest, 0.9, is refused with 10092 instead of being raised.
    EXPECT_EQ(win32::WSAStartup(MAKEWORD(3, 0), &d), 0);
    EXPECT_EQ(d.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(win32::WSAStartup(MAKEWORD(0, 9), &d), 10092);
    EXPECT_EQ(win32::WSAStartup(MAKEWORD(2, 2), nullptr), 10014);
    // Start-ups are counted: 1.1 and 3.0 succeeded and the two refused calls add nothing, so
    // exactly two cleanups are owed.
    EXPECT_EQ(win32::WSACleanup(), 0);
    EXPECT_EQ(win32::WSACleanup(), 0);
}

TEST(SocketStartup, CleanupWithoutStartupFails)
{
    /* drain whatever other tests left, then one more must fail */
    int guard = 0;
    // The loop ends at the first failing cleanup, and the guard stops it after 1000 successes
    // should cleanup never fail. The call after the loop then shows that the failure repeats, with
    // 10093 for a library that is not started.
    while (win32::WSACleanup() == 0 && ++guard < 1000) {
    }
    EXPECT_EQ(win32::WSACleanup(), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10093);
}

TEST_F(Sockets, EverySocketIsCloseOnExec)
{
    Sock client, server;
    socktest::connected_pair(&client, &server);

    Sock l(socktest::bound_socket(true));
    // Between them the four sockets cover the ways to get one: socket(), accept() and
    // WSASocketW(). Each way has to set close-on-exec itself, as Linux does not pass the flag from
    // a listener to an accepted socket.
    Sock u(win32::WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0,
                             win32::WSA_FLAG_OVERLAPPED));
    for (win32::SOCKET s : { client.get(), server.get(), l.get(), u.get() }) {
        ASSERT_NE(s, win32::INVALID_SOCKET);
        EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC) << s;
    }
    EXPECT_TRUE(win32::socket_overlapped(u));
    // Only the socket made with WSA_FLAG_OVERLAPPED reports it; a plain socket() does not.
    EXPECT_FALSE(win32::socket_overlapped(client));
}

TEST_F(Sockets, SecondBindOfListeningAddressFails10048)
{
    // Both sockets set SO_REUSEADDR, the case most likely to let the second bind through. Linux
    // still refuses an address on which another socket listens, and the layer reports that as
    // 10048.
    Sock first(socktest::bound_socket(true, true));
    Sock second(win32::socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    ASSERT_EQ(win32::setsockopt(second, SOL_SOCKET, SO_REUSEADDR,
                                (const char *) &one, sizeof(one)), 0);

    sockaddr_in a = loopback4(port_of(first));
    EXPECT_EQ(win32::bind(second, (sockaddr *) &a, sizeof(a)),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10048);
}

struct accept_case {
    bool  listener_nonblocking;
};

class AcceptMode : public socktest::SocketTest,
                   public ::testing::WithParamInterface<accept_case> {};

TEST_P(AcceptMode, AcceptedSocketTakesListenerMode)
{
    bool nb = GetParam().listener_nonblocking;
    Sock l(socktest::bound_socket(true));
    // The mode is set before the connection arrives, so the accepted socket can only have it from
    // the listener.
    socktest::set_nonblocking(l, nb);

    Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback4(port_of(l));
    ASSERT_EQ(win32::connect(c, (sockaddr *) &a, sizeof(a)), 0);
    // Wait until the connection is queued. A non-blocking listener would otherwise be free to
    // answer 10035 if accept came first.
    ASSERT_TRUE(socktest::wait_for(l, win32::LINUX_POLLIN));

    sockaddr_in peer;
    int len = sizeof(peer);
    Sock s(win32::accept(l, (sockaddr *) &peer, &len));
    ASSERT_NE(s.get(), win32::INVALID_SOCKET) << win32::WSAGetLastError();
    EXPECT_EQ(len, (int) sizeof(sockaddr_in));
    // The client was never bound, so connect picked its port; the peer address must show that same
    // port.
    EXPECT_EQ(ntohs(peer.sin_port), port_of(c));
    // Linux does not hand O_NONBLOCK from listener to accepted socket, so the layer has to carry
    // it over. Both the descriptor's flag and the mode the layer reports to the user must agree
    // with the listener.
    EXPECT_EQ(socktest::fd_nonblocking(s), nb);
    EXPECT_EQ(win32::socket_user_nonblocking(s), nb);
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
}

INSTANTIATE_TEST_SUITE_P(Sockets, AcceptMode,
                         ::testing::Values(accept_case{ true },
                                           accept_case{ false }),
                         [](const auto &info) {
                             // The text becomes the end of the test's name, so it must be unique
                             // and hold only letters, digits and underscores.
                             return info.param.listener_nonblocking
                                    ? "NonBlockingListener"
                                    : "BlockingListener";
                         });

TEST_F(Sockets, AcceptWithNothingPendingWouldBlock)
{
    Sock l(socktest::bound_socket(true));
    // Without this the accept below would wait for a client that never comes.
    socktest::set_nonblocking(l, true);

    EXPECT_EQ(win32::accept(l, nullptr, nullptr), win32::INVALID_SOCKET);
    EXPECT_EQ(win32::WSAGetLastError(), 10035);
}

/*
 * The mode a stream socket is given before it listens or connects (by
 * FIONBIO, or by a completion port, which keeps its sockets non-blocking
 * underneath) is the descriptor's once it does: set on, set on and back
 * off, or left blocking.
 */
TEST_F(Sockets, ModeGivenBeforeListenOrConnectHolds)
{
    // modes counts the FIONBIO calls: 0 makes none, 1 switches on, 2 switches on and then off.
    // port ties the socket to a completion port afterwards, and want is the O_NONBLOCK state the
    // descriptor must end with.
    struct step { const char *name; int modes; bool port; bool want; };
    const step steps[] = {
        { "left blocking", 0, false, false },
        { "on", 1, false, true },
        { "on then off", 2, false, false },
        { "off, then a port", 0, true, true },
    };
    // One listener serves every connecting pass. Its connections are never accepted, but the four
    // of them fit in the backlog of 16.
    Sock peer(socktest::bound_socket(true));
    for (const step &st : steps) {
        for (bool listens : { true, false }) {
            SCOPED_TRACE(std::string(st.name) + (listens ? " listen"
                                                         : " connect"));
            Sock s(win32::socket(AF_INET, SOCK_STREAM, 0));
            if (st.modes >= 1) {
                socktest::set_nonblocking(s, true);
            }
            if (st.modes == 2) {
                socktest::set_nonblocking(s, false);
            }
            win32::HANDLE port = 0;
            if (st.port) {
                // With 0 as the existing port, the call makes a new port and attaches the socket
                // to it in one go.
                port = win32::CreateIoCompletionPort(s, 0, 0, 0);
                ASSERT_NE(port, 0);
            }
            if (listens) {
                sockaddr_in a = loopback4(0);
                ASSERT_EQ(win32::bind(s, (sockaddr *) &a, sizeof(a)), 0);
                ASSERT_EQ(win32::listen(s, 4), 0);
                // Accept is tried only where FIONBIO was left on. A blocking socket would hang in
                // it, and in the port row nobody asked for non-blocking mode, so there only the
                // descriptor's flag is checked, further down.
                if (!st.want) {
                    EXPECT_FALSE(socktest::fd_nonblocking(s));
                } else if (!st.port) {
                    /* nothing waiting: the accept must not block */
                    EXPECT_EQ(win32::accept(s, nullptr, nullptr),
                              win32::INVALID_SOCKET);
                    EXPECT_EQ(win32::WSAGetLastError(), 10035);
                }
            } else {
                sockaddr_in a = loopback4(port_of(peer));
                int rc = win32::connect(s, (sockaddr *) &a, sizeof(a));
                // A non-blocking connect may finish at once or still be under way with 10035; any
                // other error is a real failure.
                EXPECT_TRUE(rc == 0 || win32::WSAGetLastError() == 10035)
                    << win32::WSAGetLastError();
            }
            EXPECT_EQ(socktest::fd_nonblocking(s), st.want);
            if (port != 0) {
                // The socket goes before its port. reset() also leaves the Sock empty, so the end
                // of the scope does not close the same number again.
                s.reset();
                win32::CloseHandle(port);
            }
        }
    }
}

TEST_F(Sockets, InheritedSocketKeepsItsMode)
{
    /* a socket the layer never saw, as after an exec: its mode comes
     * from the descriptor */
    int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(raw, 0);
    sockaddr_in a = loopback4(0);
    ASSERT_EQ(::bind(raw, (sockaddr *) &a, sizeof(a)), 0);
    ASSERT_EQ(::listen(raw, 4), 0);
    // From here the Sock owns the raw descriptor and closes it through the layer.
    Sock l(raw);

    // No ioctlsocket call was made on this socket, so the answer has to come from O_NONBLOCK on
    // the descriptor.
    EXPECT_TRUE(win32::socket_user_nonblocking(l));
    Sock c(win32::socket(AF_INET, SOCK_STREAM, 0));
    a = loopback4(port_of(l));
    ASSERT_EQ(win32::connect(c, (sockaddr *) &a, sizeof(a)), 0);
    ASSERT_TRUE(socktest::wait_for(l, win32::LINUX_POLLIN));
    Sock s(win32::accept(l, nullptr, nullptr));
    ASSERT_NE(s.get(), win32::INVALID_SOCKET);
    EXPECT_TRUE(socktest::fd_nonblocking(s));
}

TEST_F(Sockets, ListeningSocketMarkedInheritable)
{
    Sock l(socktest::bound_socket(true));
    // The second listener shows that the mark belongs to one socket and not to all of them.
    Sock other(socktest::bound_socket(true));
    EXPECT_FALSE(win32::socket_is_inheritable(l));

    ASSERT_TRUE(win32::SetHandleInformation(l, win32::HANDLE_FLAG_INHERIT,
                                            win32::HANDLE_FLAG_INHERIT));
    EXPECT_TRUE(win32::socket_is_inheritable(l));
    EXPECT_FALSE(win32::socket_is_inheritable(other));

    // The second argument selects the bit and the third gives its new value, so 0 here clears the
    // mark.
    ASSERT_TRUE(win32::SetHandleInformation(l, win32::HANDLE_FLAG_INHERIT, 0));
    EXPECT_FALSE(win32::socket_is_inheritable(l));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_TRUE(win32::SetHandleInformation(fds[0],
                                            win32::HANDLE_FLAG_INHERIT,
                                            win32::HANDLE_FLAG_INHERIT));
    // Setting the flag on a pipe succeeds, yet the pipe must not be reported as an inheritable
    // socket.
    EXPECT_FALSE(win32::socket_is_inheritable(fds[0]));
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Sockets, InheritMarkDiesWithTheSocket)
{
    // A bare SOCKET is used because the test closes it itself. A Sock would close the number a
    // second time, when it already belongs to the new socket.
    win32::SOCKET s = socktest::bound_socket(true);
    ASSERT_TRUE(win32::SetHandleInformation(s, win32::HANDLE_FLAG_INHERIT,
                                            win32::HANDLE_FLAG_INHERIT));
    ASSERT_EQ(win32::closesocket(s), 0);

    /* a new socket on the same number is not the one that was marked */
    Sock again(win32::socket(AF_INET, SOCK_STREAM, 0));
    // Linux hands out the lowest free descriptor, so the number just closed comes back. If it did
    // not, the check below would prove nothing about a stale mark.
    ASSERT_EQ(again.get(), s);
    EXPECT_FALSE(win32::socket_is_inheritable(again));
}

TEST_F(Sockets, AddressThatDoesNotFitIsCut)
{
    Sock l(socktest::bound_socket(true));
    sockaddr_in a;
    // The fill pattern makes untouched bytes recognisable after the call.
    memset(&a, 0xee, sizeof(a));
    // Four bytes hold just the family and the port, two bytes each, so both can be checked
    // although the address is cut. The call must then raise len to the full size, 16, to tell the
    // caller how much was needed.
    int len = 4;

    ASSERT_EQ(win32::getsockname(l, (sockaddr *) &a, &len), 0);
    EXPECT_EQ(len, (int) sizeof(sockaddr_in));
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohs(a.sin_port), port_of(l));
    /* nothing past the room given was written */
    EXPECT_EQ(((unsigned char *) &a)[4], 0xee);
}

TEST_F(Sockets, PeerNameOfConnection)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    sockaddr_in a;
    int len = sizeof(a);

    ASSERT_EQ(win32::getpeername(s, (sockaddr *) &a, &len), 0);
    EXPECT_EQ(ntohs(a.sin_port), port_of(c));

    Sock u(win32::socket(AF_INET, SOCK_STREAM, 0));
    // len is both input and output, so it is set again before the next call.
    len = sizeof(a);
    EXPECT_EQ(win32::getpeername(u, (sockaddr *) &a, &len),
              win32::SOCKET_ERROR);
    // 10057 is the code for a socket that is not connected.
    EXPECT_EQ(win32::WSAGetLastError(), 10057);
}

TEST_F(Sockets, CloseOnlyClosesSockets)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(win32::closesocket(fds[0]), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10038);
    // F_GETFD gives -1 for a closed descriptor, so any other value shows that the refused call
    // left the pipe alone.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "the pipe must stay open";
    close(fds[0]);
    close(fds[1]);

    win32::SOCKET s = win32::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(win32::closesocket(s), 0);
    EXPECT_EQ(fcntl(s, F_GETFD), -1);
    EXPECT_EQ(win32::closesocket(s), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10038);
}

TEST_F(Sockets, CallsOnClosedSocketGive10038)
{
    win32::SOCKET s = win32::socket(AF_INET, SOCK_STREAM, 0);
    // Nothing after this opens a descriptor, so the number stays unused and the calls below cannot
    // reach some other object.
    ASSERT_EQ(win32::closesocket(s), 0);
    char b;
    win32::u_long v = 1;

    EXPECT_EQ(win32::recv(s, &b, 1, 0), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10038);
    EXPECT_EQ(win32::send(s, &b, 1, 0), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10038);
    EXPECT_EQ(win32::ioctlsocket(s, FIONBIO, &v), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10038);
}

TEST_F(Sockets, UnsupportedFamilyGives10047)
{
    EXPECT_EQ(win32::socket(12345, SOCK_STREAM, 0), win32::INVALID_SOCKET);
    EXPECT_EQ(win32::WSAGetLastError(), 10047);
    alignas(8) char info[64] = {};
    // The family and type are valid here; it is the zero-filled protocol block that must be
    // refused, with 10022.
    EXPECT_EQ(win32::WSASocketW(AF_INET, SOCK_STREAM, 0,
                                (win32::LPWSAPROTOCOL_INFOW) info, 0, 0),
              win32::INVALID_SOCKET);
    EXPECT_EQ(win32::WSAGetLastError(), 10022);
}

TEST_F(Sockets, HostName)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    char name[256];

    ASSERT_EQ(win32::gethostname(name, sizeof(name)), 0);
    EXPECT_STREQ(name, u.nodename);

    // The length leaves out the final zero byte. For a name such as "box", 3 bytes are too few and
    // give 10014, while 4 are just enough.
    int exact = (int) strlen(u.nodename);
    EXPECT_EQ(win32::gethostname(name, exact), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10014);
    EXPECT_EQ(win32::gethostname(name, exact + 1), 0);
}

} /* namespace */
