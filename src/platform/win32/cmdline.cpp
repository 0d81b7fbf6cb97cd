/*
 * The command line: Windows passes one string, Linux an argument vector.
 * The two directions below are exact inverses, so the master's command
 * line reaches every worker argument by argument, whatever blanks,
 * quotes and backslashes it holds.
 */
#include "win32.h"
#include "win32_cmdline.h"

#include <cstdio>
#include <mutex>

namespace win32 {

namespace {

// Converts between a command line string and an argument vector, and keeps this process's own line
// in string form. The first GetCommandLineA call reads the arguments, quotes each where needed and
// joins them with single blanks; cmdline_split takes such a string apart again. Later calls return
// the same string, which is never freed.
bool
blank(char c)
{
    return c == ' ' || c == '\t';
}

std::once_flag  line_once;
std::string    *own_line;

/* This process's own arguments, from the kernel's copy. */
void
load_own_line()
{
    std::vector<std::string>  args;
    std::string               cur;

    // Set before the file is opened, so that a failed open leaves an empty line and not a null
    // pointer for GetCommandLineA.
    own_line = new std::string();

    FILE *f = fopen("/proc/self/cmdline", "re");
    if (f == nullptr) {
        return;
    }
    int c;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\0') {
            // An empty argument is kept too; cmdline_quote later writes it as a pair of quotes.
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back((char) c);
        }
    }
    fclose(f);
    if (any && !cur.empty()) {
        args.push_back(cur);
    }
    *own_line = cmdline_join(args);
}

} /* namespace */

std::vector<std::string>
cmdline_split(const char *line)
{
    std::vector<std::string>  args;
    const char               *p = line;

    for ( ;; ) {
        while (blank(*p)) {
            p++;
        }
        if (*p == '\0') {
            return args;
        }

        std::string arg;
        bool quoted = false;

        while (*p && (quoted || !blank(*p))) {
            size_t bs = 0;
            while (*p == '\\') {
                bs++;
                p++;
            }
            if (*p == '"') {
                // Backslashes are special only before a quote: two give one backslash and a quote
                // that opens or closes, three give one backslash and a literal quote.
                arg.append(bs / 2, '\\');
                if (bs % 2) {
                    arg.push_back('"');
                    p++;
                } else if (quoted && p[1] == '"') {
                    // A doubled quote inside quotes stands for one literal quote, and the quoted
                    // part goes on.
                    arg.push_back('"');
                    p += 2;
                } else {
                    quoted = !quoted;
                    p++;
                }
                continue;
            }
            arg.append(bs, '\\');
            if (*p && (quoted || !blank(*p))) {
                arg.push_back(*p++);
            }
        }
        args.push_back(arg);
    }
}

std::string
cmdline_quote(const std::string &arg)
{
    // An empty argument must be quoted, or it would vanish between the blanks.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        return arg;
    }

    std::string out = "\"";
    size_t bs = 0;

    for (char c : arg) {
        if (c == '\\') {
            bs++;
            continue;
        }
        if (c == '"') {
            out.append(bs * 2 + 1, '\\');
        } else {
            out.append(bs, '\\');
        }
        bs = 0;
        out.push_back(c);
    }
    out.append(bs * 2, '\\');
    out.push_back('"');
    return out;
}

std::string
cmdline_join(const std::vector<std::string> &args)
{
    std::string line;

    for (size_t i = 0; i < args.size(); i++) {
        if (i) {
            line.push_back(' ');
        }
        line += cmdline_quote(args[i]);
    }
    return line;
}

LPSTR
GetCommandLineA()
{
    std::call_once(line_once, load_own_line);
    return own_line->data();
}

} /* namespace win32 */
