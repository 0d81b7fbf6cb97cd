/*
 * WSAIoctl: the six extension-function pointers and the mode commands.
 */
#include "socket_test_util.h"

#include <set>

namespace {

using socktest::Sock;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class SocketExtension : public socktest::SocketTest {};

// Makes the bare request and checks nothing, so the tests can pass wrong sizes or descriptors and
// look at the error themselves. The GUID is copied because WSAIoctl takes its input through a
// pointer to non-const.
int
lookup(win32::SOCKET s, const win32::GUID &id, void *out,
       win32::DWORD outlen, win32::DWORD *bytes)
{
    win32::GUID copy = id;
    return win32::WSAIoctl(s, win32::SIO_GET_EXTENSION_FUNCTION_POINTER,
                           &copy, sizeof(copy), out, outlen, bytes, nullptr,
                           nullptr);
}

// The lookup for cases that must succeed. Fn appears just in the return type, so callers have to
// name it. A failure is recorded without ending the test, and the result is then whatever the
// lookup left in fn, which starts as null.
template <typename Fn>
Fn
fetch(win32::SOCKET s, const win32::GUID &id)
{
    Fn fn = nullptr;
    win32::DWORD bytes = 0;
    EXPECT_EQ(lookup(s, id, &fn, sizeof(fn), &bytes), 0)
        << win32::WSAGetLastError();
    EXPECT_EQ(bytes, sizeof(fn));
    return fn;
}

TEST_F(SocketExtension, AllSixPointersAreHandedOut)
{
    Sock s(win32::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                             win32::WSA_FLAG_OVERLAPPED));

    auto acceptex = fetch<win32::LPFN_ACCEPTEX>(s, win32::WSAID_ACCEPTEX);
    auto sockaddrs = fetch<win32::LPFN_GETACCEPTEXSOCKADDRS>(
        s, win32::WSAID_GETACCEPTEXSOCKADDRS);
    auto connectex = fetch<win32::LPFN_CONNECTEX>(s, win32::WSAID_CONNECTEX);
    auto transmitfile = fetch<win32::LPFN_TRANSMITFILE>(
        s, win32::WSAID_TRANSMITFILE);
    auto transmitpackets = fetch<win32::LPFN_TRANSMITPACKETS>(
        s, win32::WSAID_TRANSMITPACKETS);
    auto disconnectex = fetch<win32::LPFN_DISCONNECTEX>(
        s, win32::WSAID_DISCONNECTEX);

    // The pointers must be the layer's own functions, so a call through a pointer and a direct
    // call do the same.
    EXPECT_EQ(acceptex, &win32::AcceptEx);
    EXPECT_EQ(sockaddrs, &win32::GetAcceptExSockaddrs);
    EXPECT_EQ(connectex, &win32::ConnectEx);
    EXPECT_EQ(transmitfile, &win32::TransmitFile);
    EXPECT_EQ(transmitpackets, &win32::TransmitPackets);
    EXPECT_EQ(disconnectex, &win32::DisconnectEx);

    // A set drops duplicates, so a size of six shows that no two GUIDs lead to the same function.
    std::set<void *> distinct = {
        (void *) acceptex, (void *) sockaddrs, (void *) connectex,
        (void *) transmitfile, (void *) transmitpackets,
        (void *) disconnectex };
    EXPECT_EQ(distinct.size(), 6u);
    EXPECT_EQ(distinct.count(nullptr), 0u);
}

TEST_F(SocketExtension, FunctionsNotOfferedFailWith10045)
{
    Sock s(win32::socket(AF_INET, SOCK_STREAM, 0));
    alignas(8) unsigned char ov[64] = {};
    auto o = (win32::LPOVERLAPPED) ov;

    // The lookup succeeds even for these three functions; the refusal comes when they are called.
    auto tf = fetch<win32::LPFN_TRANSMITFILE>(s, win32::WSAID_TRANSMITFILE);
    auto tp = fetch<win32::LPFN_TRANSMITPACKETS>(
        s, win32::WSAID_TRANSMITPACKETS);
    auto dx = fetch<win32::LPFN_DISCONNECTEX>(s, win32::WSAID_DISCONNECTEX);
    // Stops here if a pointer is missing, since the calls below would go through null.
    ASSERT_TRUE(tf && tp && dx);

    // The error is cleared before each call, so a 10045 left over from the call before cannot
    // satisfy the check.
    win32::WSASetLastError(0);
    EXPECT_FALSE(tf(s, 0, 0, 0, o, nullptr, 0));
    EXPECT_EQ(win32::WSAGetLastError(), 10045);
    win32::WSASetLastError(0);
    EXPECT_FALSE(tp(s, nullptr, 0, 0, o, 0));
    EXPECT_EQ(win32::WSAGetLastError(), 10045);
    win32::WSASetLastError(0);
    EXPECT_FALSE(dx(s, o, 0, 0));
    EXPECT_EQ(win32::WSAGetLastError(), 10045);
}

TEST_F(SocketExtension, LookupErrors)
{
    Sock s(win32::socket(AF_INET, SOCK_STREAM, 0));
    void *fn = nullptr;
    win32::DWORD bytes = 0;

    win32::GUID unknown = win32::WSAID_ACCEPTEX;
    // Changes just the last byte of a known GUID, so a comparison that stopped early would still
    // accept it.
    unknown.Data4[7] ^= 0xff;
    EXPECT_EQ(lookup(s, unknown, &fn, sizeof(fn), &bytes),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10022);

    // The output is declared as 4 bytes, too short for an 8-byte pointer, although fn itself has
    // the room.
    EXPECT_EQ(lookup(s, win32::WSAID_ACCEPTEX, &fn, 4, &bytes),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10014);

    win32::GUID id = win32::WSAID_CONNECTEX;
    // Calls WSAIoctl directly because lookup passes the full GUID size, and here the input must be
    // one byte short.
    EXPECT_EQ(win32::WSAIoctl(s, win32::SIO_GET_EXTENSION_FUNCTION_POINTER,
                              &id, sizeof(id) - 1, &fn, sizeof(fn), &bytes,
                              nullptr, nullptr),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10014);

    // A pipe end is a valid descriptor but no socket, so the error is 10038 and not the one for a
    // bad argument.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(lookup(fds[0], win32::WSAID_ACCEPTEX, &fn, sizeof(fn), &bytes),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10038);
    close(fds[0]);
    close(fds[1]);

    // A command code that is not known gives 10022, the same as an unknown GUID.
    EXPECT_EQ(win32::WSAIoctl(s, 0x12345678, nullptr, 0, nullptr, 0, &bytes,
                              nullptr, nullptr),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), 10022);
}

TEST_F(SocketExtension, ModeCommandsThroughWsaioctl)
{
    Sock c, s;
    socktest::connected_pair(&c, &s);
    win32::u_long on = 1, n = 0;
    // Starts at 99, which differs from the size that FIONREAD must report at the end.
    win32::DWORD bytes = 99;

    ASSERT_EQ(win32::WSAIoctl(s, FIONBIO, &on, sizeof(on), nullptr, 0, &bytes,
                              nullptr, nullptr), 0);
    // The mode has to show on the descriptor and also in what the layer reports as the caller's
    // choice.
    EXPECT_TRUE(socktest::fd_nonblocking(s));
    EXPECT_TRUE(win32::socket_user_nonblocking(s));

    ASSERT_EQ(win32::send(c, "abc", 3, 0), 3);
    // Data sent over loopback need not be readable at once, so FIONREAD is asked after the socket
    // polls readable.
    ASSERT_TRUE(socktest::wait_for(s, win32::LINUX_POLLIN));
    ASSERT_EQ(win32::WSAIoctl(s, FIONREAD, nullptr, 0, &n, sizeof(n), &bytes,
                              nullptr, nullptr), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(bytes, sizeof(n));
}

} /* namespace */
