/*
 * Logs that keep what they write for the assertions: a captured_log
 * keeps the lines alone, a vector of captured_line keeps each line with
 * its level.  The writer goes in the log's writer, the record in wdata.
 * A Log is a whole log record that keeps its text.
 */
#ifndef VLN_LOG_CAPTURE_UTIL_H
#define VLN_LOG_CAPTURE_UTIL_H

#include "vln_core.h"

#include <string>
#include <vector>

namespace vln_test {

struct captured_log {
    std::vector<std::string>  lines;
};

/* The writer for a captured_log. */
inline void
capture_writer(vln_log_t *log, vln_uint_t level, u_char *buf, size_t len)
{
    (void) level;
    ((captured_log *) log->wdata)->lines.emplace_back((char *) buf, len);
}

struct captured_line {
    vln_uint_t   level;
    std::string  text;
};

/* The writer for a std::vector<captured_line>. */
inline void
capture_line_writer(vln_log_t *log, vln_uint_t level, u_char *buf,
    size_t len)
{
    ((std::vector<captured_line> *) log->wdata)->push_back(
        { level, std::string((char *) buf, len) });
}

/* A log whose lines are kept in memory. */
class Log {
public:
    explicit Log(vln_uint_t level = VLN_LOG_INFO)
    {
        vln_memzero(&log_, sizeof(vln_log_t));
        log_.log_level = level;
        log_.writer = writer;
        log_.wdata = this;
        vln_use_stderr = 0;
    }

    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

    vln_log_t *get() { return &log_; }

    const std::string &text() const { return text_; }
    void clear() { text_.clear(); }

    /* Lines holding both pieces; a line keeps its LF, so a piece that
     * ends in one must end the line. */
    size_t count(const std::string &a, const std::string &b = "") const
    {
        size_t  n = 0, pos = 0, end;

        while ((end = text_.find('\n', pos)) != std::string::npos) {
            std::string line = text_.substr(pos, end + 1 - pos);
            if (line.find(a) != std::string::npos
                && line.find(b) != std::string::npos)
            {
                n++;
            }
            pos = end + 1;
        }
        return n;
    }

private:
    static void writer(vln_log_t *log, vln_uint_t, u_char *buf, size_t len)
    {
        ((Log *) log->wdata)->text_.append((char *) buf, len);
    }

    vln_log_t    log_;
    std::string  text_;
};

}  // namespace vln_test

#endif /* VLN_LOG_CAPTURE_UTIL_H */
