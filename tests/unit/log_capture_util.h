/*
 * Logs that keep what they write for the assertions: a captured_log
 * keeps the lines alone, a vector of captured_line keeps each line with
 * its level.  The writer goes in the log's writer, the record in wdata.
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

}  // namespace vln_test

#endif /* VLN_LOG_CAPTURE_UTIL_H */
