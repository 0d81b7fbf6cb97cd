/*
 * The last error, the errno mapping and the message table.
 */
#include "win32.h"
#include "layer_test_util.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <thread>
#include <vector>

using namespace win32;
using layer_test::TempDir;

namespace {

// The two threads store different codes, and the outer thread reads its own again after the inner
// one has finished. One slot for the whole process would make that last read give
// ERROR_ACCESS_DENIED.
TEST(LayerError, LastErrorIsPerThread)
{
    DWORD  seen = 0;

    SetLastError(ERROR_DISK_FULL);
    // The lambda writes seen by reference, so join() has to come before the checks that read it.
    std::thread([&] {
        SetLastError(ERROR_ACCESS_DENIED);
        seen = GetLastError();
    }).join();

    EXPECT_EQ(seen, ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);

    // The socket calls use the same slot as GetLastError, so a code set through either name is
    // visible through both. The cast is needed because socket codes are int and GetLastError
    // returns DWORD.
    WSASetLastError(WSAECONNRESET);
    EXPECT_EQ(GetLastError(), (DWORD) WSAECONNRESET);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

struct file_case {
    int          err;
    // "none" passes a null path, "parent" a missing name in an existing directory, "noparent" a
    // name whose directories are missing too.
    const char  *where;      /* "none", "parent", "noparent" */
    bool         create_new;
    DWORD        code;
};

TEST(LayerError, FileErrnoMapping)
{
    TempDir  tmp;

    // Two errnos need more than their number. ENOENT gives 3 only when a path is given and its
    // parent is missing, otherwise 2. EEXIST gives 80 when the caller asked for a new file,
    // otherwise 183. Errno 0 must stay 0.
    const file_case cases[] = {
        { ENOENT, "none", false, 2 },
        { ENOENT, "parent", false, 2 },
        { ENOENT, "noparent", false, 3 },
        { ENOTDIR, "parent", false, 3 },
        { EEXIST, "none", true, 80 },
        { EEXIST, "none", false, 183 },
        { EACCES, "none", false, 5 },
        { EPERM, "none", false, 5 },
        { EISDIR, "none", false, 5 },
        { ENOSPC, "none", false, 112 },
        { EDQUOT, "none", false, 112 },
        { EXDEV, "none", false, 17 },
        { ENOTEMPTY, "none", false, 145 },
        { EMFILE, "none", false, 4 },
        { ENFILE, "none", false, 4 },
        { ENAMETOOLONG, "none", false, 161 },
        { ELOOP, "none", false, 161 },
        { EILSEQ, "none", false, 1113 },
        { EBADF, "none", false, 6 },
        { 0, "none", false, 0 },
    };

    for (const file_case &c : cases) {
        std::string  path = strcmp(c.where, "parent") == 0 ? tmp / "missing"
                          : tmp / "no/such/dir/missing";
        // The pointer borrows from path, which lives for one round of the loop, so it must not be
        // kept beyond the call below.
        const char  *p = strcmp(c.where, "none") == 0 ? nullptr : path.c_str();

        EXPECT_EQ(map_file_errno(c.err, p, c.create_new), c.code)
            << strerror(c.err) << " " << c.where;
    }
}

TEST(LayerError, ParentCheckSeesFilesAsMissingDirectories)
{
    TempDir  tmp;

    layer_test::write_text(tmp / "a.txt", "x");
    // The parent a.txt exists but is a regular file, so the result is 3 and not 2. The check has
    // to ask for a directory, not just for an existing name.
    EXPECT_EQ(map_file_errno(ENOENT, (tmp / "a.txt/x").c_str(), false),
              ERROR_PATH_NOT_FOUND);
    // A name without a slash has no parent part to look up, and it must count as having an
    // existing one.
    EXPECT_EQ(map_file_errno(ENOENT, "relative-name", false),
              ERROR_FILE_NOT_FOUND);
    // Here the parent is the root itself. Cutting the name at its only slash leaves nothing before
    // it, and that must not be taken for a missing directory.
    EXPECT_EQ(map_file_errno(ENOENT, "/top-level-name", false),
              ERROR_FILE_NOT_FOUND);
}

TEST(LayerError, SocketErrnoMapping)
{
    // EPIPE depends on the shut flag: 10058 if this side had shut the socket down, 10054 if the
    // peer went away. EAGAIN and EINPROGRESS share 10035. ENOSPC gives 112, the same code as in
    // the file mapping.
    const struct { int err; bool shut; int code; } cases[] = {
        { EAGAIN, false, 10035 },
        { EINPROGRESS, false, 10035 },
        { ECONNREFUSED, false, 10061 },
        { ECONNRESET, false, 10054 },
        { ETIMEDOUT, false, 10060 },
        { EADDRINUSE, false, 10048 },
        { ENETUNREACH, false, 10051 },
        { EHOSTUNREACH, false, 10065 },
        { EMFILE, false, 10024 },
        { ENOBUFS, false, 10055 },
        { EBADF, false, 10038 },
        { ENOTSOCK, false, 10038 },
        { EPIPE, false, 10054 },
        { EPIPE, true, 10058 },
        { EINVAL, false, 10022 },
        { EMSGSIZE, false, 10040 },
        { ENOSPC, false, 112 },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(map_socket_errno(c.err, c.shut), c.code)
            << strerror(c.err) << " shut " << c.shut;
    }
}

TEST(LayerError, AcceptPassesOnFailedPendingConnectionsAsAborted)
{
    // Linux accept() can return network errors that belong to the pending connection and not to
    // the listener. They become one code, so a caller can drop that connection and go on
    // accepting. The general socket mapping differs: there EHOSTUNREACH is 10065 and ENETUNREACH
    // 10051.
    for (int err : { EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EPERM,
                     EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ECONNABORTED })
    {
        EXPECT_EQ(map_accept_errno(err), WSAECONNABORTED) << strerror(err);
    }
    // These errors concern the listening socket or the process's resources, so they keep their own
    // codes and are not reported as an aborted connection.
    EXPECT_EQ(map_accept_errno(EAGAIN), WSAEWOULDBLOCK);
    EXPECT_EQ(map_accept_errno(EMFILE), WSAEMFILE);
    EXPECT_EQ(map_accept_errno(ENOBUFS), WSAENOBUFS);
}

TEST(LayerError, ResolverErrorMapping)
{
    // The second number counts only for EAI_SYSTEM, where the real cause is in errno: ECONNREFUSED
    // comes out as 10061, as it does from the socket mapping.
    const struct { int gai; int err; int code; } cases[] = {
        { EAI_NONAME, 0, 11001 },
        { EAI_AGAIN, 0, 11002 },
        { EAI_FAIL, 0, 11003 },
        { EAI_FAMILY, 0, 10047 },
        { EAI_MEMORY, 0, 8 },
        { EAI_SYSTEM, ECONNREFUSED, 10061 },
        { 0, 0, 0 },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(map_gai_error(c.gai, c.err), c.code) << gai_strerror(c.gai);
    }
}

// An empty string stands for failure. Callers then read the reason with GetLastError, so nothing
// here may change the last error after FormatMessageA returns.
std::string
message(DWORD id, DWORD lang = LANG_ENGLISH_US)
{
    char   buf[512];
    DWORD  n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM
                              | FORMAT_MESSAGE_IGNORE_INSERTS,
                              nullptr, id, lang, buf, sizeof(buf), nullptr);

    return n == 0 ? std::string() : std::string(buf, n);
}

/* Every code the headers name, those of the process and sync part too. */
const DWORD all_codes[] = {
    0, 1, 2, 3, 4, 5, 6, 8, 10, 11, 12, 13, 14, 17, 18, 19, 20, 21, 24, 25,
    31, 32, 33, 38, 50, 64, 80, 87, 109, 112, 120, 121, 122, 123, 126, 127,
    128, 131, 145, 158, 161, 170, 183, 193, 203, 206, 223, 232, 233, 234,
    258, 259, 267, 288, 298, 317, 487, 534, 735, 995, 996, 997, 998, 1004,
    1006, 1113, 1117, 1131, 1132, 1168, 1225, 1236, 1314, 1450, 1460, 1815,
    10004, 10009, 10013, 10014, 10022, 10024, 10035, 10036, 10037, 10038,
    10039, 10040, 10041, 10042, 10043, 10044, 10045, 10046, 10047, 10048,
    10049, 10050, 10051, 10052, 10053, 10054, 10055, 10056, 10057, 10058,
    10059, 10060, 10061, 10062, 10063, 10064, 10065, 10066, 10067, 10068,
    10069, 10070, 10071, 10091, 10092, 10093, 10101, 10109, 11001, 11002,
    11003, 11004,
};

// The ASSERT returns from this helper only, so a loop calling it goes on with the next code. It
// also has to come first, because back() on an empty string is undefined.
void
expect_clean_text(DWORD id)
{
    std::string  t = message(id);

    ASSERT_FALSE(t.empty()) << "no text for " << id << " (error "
                            << GetLastError() << ")";
    // Windows system messages usually end in a full stop and a line break. Texts here have
    // neither, so they can be put in the middle of a log line.
    EXPECT_NE(t.back(), '.') << id;
    EXPECT_EQ(t.find_first_of("\r\n"), std::string::npos) << id;
}

TEST(LayerMessage, EveryNamedCodeHasText)
{
    for (DWORD id : all_codes) {
        expect_clean_text(id);
    }
}

TEST(LayerMessage, EveryMappedCodeHasText)
{
    // Linux errno numbers end at 133. The loop also passes 0 and the unassigned numbers in
    // between, so the fallback codes of the mappings need a text too.
    for (int err = 0; err < 134; err++) {
        expect_clean_text(map_file_errno(err, nullptr, false));
        expect_clean_text(map_file_errno(err, nullptr, true));
        expect_clean_text((DWORD) map_socket_errno(err, false));
        expect_clean_text((DWORD) map_socket_errno(err, true));
        expect_clean_text((DWORD) map_accept_errno(err));
    }
    // -9999 is not a resolver code and exercises the fallback. EIO matters only in the EAI_SYSTEM
    // round.
    for (int gai : { EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_FAMILY,
                     EAI_SOCKTYPE, EAI_SERVICE, EAI_MEMORY, EAI_BADFLAGS,
                     EAI_OVERFLOW, EAI_SYSTEM, -9999 })
    {
        expect_clean_text((DWORD) map_gai_error(gai, EIO));
    }
}

TEST(LayerMessage, WordedLikeStrerror)
{
    // Only an errno that does not lose its identity in the mapping can be listed. EPERM, for
    // example, becomes 5 just as EACCES does, so its own strerror text cannot come back.
    for (int err : { ENOENT, EACCES, ENOSPC, EXDEV, ENOTEMPTY, EMFILE,
                     EEXIST, EBADF, EINVAL, EPIPE, EIO, EROFS, EFBIG })
    {
        EXPECT_EQ(message(map_file_errno(err, nullptr, false)),
                  strerror(err)) << err;
    }
    for (int err : { ECONNREFUSED, ECONNRESET, ETIMEDOUT, EADDRINUSE,
                     ENETUNREACH, EHOSTUNREACH, EMSGSIZE, ENOTCONN,
                     EADDRNOTAVAIL, ENOBUFS, ECONNABORTED, EAGAIN })
    {
        EXPECT_EQ(message((DWORD) map_socket_errno(err)), strerror(err))
            << err;
    }
    // EPIPE after a local shutdown maps to 10058, whose text is that of ESHUTDOWN and not of
    // EPIPE.
    EXPECT_EQ(message((DWORD) map_socket_errno(EPIPE, true)),
              strerror(ESHUTDOWN));
}

TEST(LayerMessage, UnknownCodesFailWith317)
{
    for (DWORD id : { 7u, 9999u, 4242u, 0x20000000u, 0xffffffffu }) {
        // Clearing the slot first proves that 317 was set by this lookup and is not left over from
        // the round before.
        SetLastError(0);
        EXPECT_EQ(message(id), "") << id;
        EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND) << id;
    }
}

TEST(LayerMessage, LanguagesAndBufferRules)
{
    std::string  text = message(ERROR_FILE_NOT_FOUND);

    ASSERT_FALSE(text.empty());
    EXPECT_EQ(message(ERROR_FILE_NOT_FOUND, LANG_NEUTRAL_DEFAULT), text);
    // 0x0809 is British English. It shares the primary language with US English and gets the same
    // text, while 0x0407 below is German and is refused.
    EXPECT_EQ(message(ERROR_FILE_NOT_FOUND, 0x0809), text);

    SetLastError(0);
    EXPECT_EQ(message(ERROR_FILE_NOT_FOUND, 0x0407), "");
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);

    // One char more than the text is the smallest buffer that works: the size passed in counts the
    // terminator, the returned length does not.
    std::vector<char>  buf(text.size() + 1);
    DWORD              flags = FORMAT_MESSAGE_FROM_SYSTEM;

    EXPECT_EQ(FormatMessageA(flags, nullptr, 2, 0, buf.data(),
                             (DWORD) buf.size(), nullptr), text.size());
    EXPECT_STREQ(buf.data(), text.c_str());

    SetLastError(0);
    // One char less leaves no room for the terminator, and the call fails with 0 instead of
    // returning a shortened text.
    EXPECT_EQ(FormatMessageA(flags, nullptr, 2, 0, buf.data(),
                             (DWORD) text.size(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    SetLastError(0);
    // The buffer is large enough here, so the refusal comes from the flag: message text supplied
    // by the caller is not accepted.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "x", 2, 0,
                             buf.data(), (DWORD) buf.size(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(LayerMessage, AllocatedAndWideTexts)
{
    std::string  text = message(WSAECONNRESET);
    char        *p = nullptr;
    // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, hence the cast,
    // and the size of 0 is only a minimum. The caller owns the result and releases it with
    // LocalFree, which returns null on success.
    DWORD        n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM
                                    | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                    nullptr, WSAECONNRESET, 0, (LPSTR) &p, 0,
                                    nullptr);

    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, n), text);
    EXPECT_EQ(LocalFree(p), nullptr);

    WCHAR  w[128];

    n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, WSAECONNRESET,
                       0, w, 128, nullptr);
    // Equal lengths are needed before the loop indexes both strings. Comparing char by char works
    // as long as the text is plain ASCII, with one WCHAR for each byte.
    ASSERT_EQ(n, text.size());
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(w[i], (WCHAR) text[i]);
    }
    EXPECT_EQ(w[n], 0);
}

} /* namespace */
