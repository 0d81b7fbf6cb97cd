/*
 * Shared helpers of the layer tests: a scratch directory that removes
 * itself, wide names from ASCII text, and direct file access for checking
 * what the layer did.
 */
#ifndef VLN_LAYER_TEST_UTIL_H
#define VLN_LAYER_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace layer_test {

/* A wide name from ASCII (the tests' scratch paths are ASCII). */
inline std::u16string
W(const std::string &s)
{
    std::u16string  w;

    for (unsigned char c : s) {
        EXPECT_LT(c, 0x80) << "W() takes ASCII only";
        w.push_back((char16_t) c);
    }
    return w;
}

/* A fresh directory under /tmp, removed with everything in it. */
class TempDir {
public:
    TempDir()
    {
        char  tmpl[] = "/tmp/vln-layer-XXXXXX";
        char *p = mkdtemp(tmpl);

        EXPECT_NE(p, nullptr);
        path_ = p ? p : "/tmp";
    }

    ~TempDir()
    {
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const
    {
        return path_ + "/" + name;
    }

private:
    static int remove_entry(const char *p, const struct stat *, int, FTW *)
    {
        ::remove(p);
        return 0;
    }

    std::string  path_;
};

inline void
write_text(const std::string &path, const std::string &text)
{
    int  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), (ssize_t) text.size());
    ::close(fd);
}

inline std::string
read_text(const std::string &path)
{
    std::string  s;
    char         buf[4096];
    int          fd = ::open(path.c_str(), O_RDONLY);
    ssize_t      n;

    if (fd < 0) {
        return "<missing>";
    }
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
        s.append(buf, (size_t) n);
    }
    ::close(fd);
    return s;
}

inline bool
exists(const std::string &path)
{
    struct stat  st;

    return ::lstat(path.c_str(), &st) == 0;
}

} /* namespace layer_test */

#endif /* VLN_LAYER_TEST_UTIL_H */
