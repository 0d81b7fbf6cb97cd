/*
 * Splitting and joining Windows command lines.  Internal to the layer
 * (CreateProcessA, GetCommandLineA) and its tests.
 */
#ifndef VLN_WIN32_CMDLINE_H
#define VLN_WIN32_CMDLINE_H

#include <string>
#include <vector>

namespace win32 {

/* Splits a command line by the rules of the Windows C runtime: blanks and
 * tabs separate arguments outside quotes; 2n backslashes before a quote
 * give n backslashes and the quote opens or closes a quoted part; 2n+1
 * backslashes before a quote give n backslashes and a literal quote;
 * inside a quoted part "" gives a literal quote; other backslashes are
 * literal.  The program name follows the same rules as every argument
 * (a Linux file name may hold quotes). */
std::vector<std::string> cmdline_split(const char *line);

/* Joins arguments so that cmdline_split gives them back exactly. */
std::string cmdline_join(const std::vector<std::string> &args);

/* Quotes one argument for cmdline_join. */
std::string cmdline_quote(const std::string &arg);

} /* namespace win32 */

#endif /* VLN_WIN32_CMDLINE_H */
