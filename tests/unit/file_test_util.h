/*
 * Shared helpers of the file-layer and log tests: a scratch directory,
 * a pipe standing in for a log file and a log whose lines it captures.
 */
#ifndef VLN_FILE_TEST_UTIL_H
#define VLN_FILE_TEST_UTIL_H

#include "vln_core.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vln_test {

/* A fresh directory under /tmp, removed with everything in it. */
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/vln-files-XXXXXX";
        char *p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path_ = p ? p : "/tmp";
    }

    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    const std::string &path() const { return path_; }
    std::string path(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string  path_;
};

/* A pipe whose write end stands in for a log file. */
class PipeFile {
public:
    PipeFile()
    {
        EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0);
        fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
        file_ = {};
        file_.fd = fds_[1];
    }

    ~PipeFile()
    {
        close(fds_[0]);
        close(fds_[1]);
    }

    vln_open_file_t *file() { return &file_; }
    int write_end() const { return fds_[1]; }

    /* What was written since the last take. */
    std::string take()
    {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof(buf))) > 0) {
            out.append(buf, n);
        }
        return out;
    }

private:
    int              fds_[2];
    vln_open_file_t  file_;
};

/* A log at the given level writing into a pipe. */
class LogCapture : public PipeFile {
public:
    explicit LogCapture(vln_uint_t level = VLN_LOG_DEBUG)
    {
        log_ = {};
        log_.log_level = level;
        log_.file = file();
    }

    vln_log_t *log() { return &log_; }

private:
    vln_log_t  log_;
};

inline void
write_text(const std::string &name, const std::string &text)
{
    std::ofstream f(name, std::ios::binary);
    f << text;
}

inline std::string
read_text(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool
exists(const std::string &name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

inline u_char *
u(const std::string &s)
{
    return (u_char *) s.c_str();
}

/* literals stay literals: no temporary string whose text would die */
inline u_char *
u(const char *s)
{
    return (u_char *) s;
}

/* The system's text of err, as the log writes it. */
inline std::string
error_text(vln_err_t err)
{
    u_char buf[512];
    u_char *end = vln_strerror(err, buf, sizeof(buf));
    return std::string((char *) buf, end - buf);
}

}  // namespace vln_test

#endif /* VLN_FILE_TEST_UTIL_H */
