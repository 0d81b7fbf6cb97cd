/*
 * The access log through the real parser and the real log-phase handler:
 * the format compiler and its messages, the three escapings, the
 * built-in variables, access_log and open_log_file_cache messages, the
 * merge of levels, buffers, gzip members read back with zlib, names that
 * climb out of their directory, and syslog lines with their header and
 * the datagram limit.
 */
#include "http_request_util.h"
#include "conn_test_util.h"

#include "modules/vln_http_log_module.h"

#include <zlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using httptest::HttpReq;

// Drives access logging from configuration text to bytes on disk or on a socket. A test calls
// load(), builds a request with answered(), adjusts its fields, hands it to log_request() and
// reads the result with file(). Buffered logs also need flush_files() before the last lines can be
// read. The requests share one connection, conn_, whose sent count answered() sets back to zero,
// so a test sets its own count after that call. opened_ ties the steps together: it lists the
// files that load() opened, for flushing and closing.
class HttpLog : public HttpReq {
protected:
    void SetUp() override
    {
        // The base class comes first because dir_ is needed here. Opening a log creates the file
        // but not its directory, so logs has to exist before load().
        HttpReq::SetUp();
        std::string logs = dir_ + "/logs";
        ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    }

    void TearDown() override
    {
        // The entries belong to the cycle's list, so their descriptors are read and closed before
        // the base class tears down.
        for (vln_open_file_t *f : opened_) {
            vln_close_file(f->fd);
        }
        opened_.clear();
        HttpReq::TearDown();
    }

    /* Reads "http { TEXT }" and opens the cycle's files as a worker
     * would; true when the configuration was accepted. */
    bool load(const std::string &text)
    {
        // The returned text is not needed, since ok() tells the outcome and messages() still gives
        // the log to a test that expects a failure. A rejected configuration opens no files.
        http(text);

        if (!ok()) {
            return false;
        }

        vln_list_part_t *part = &cycle_->open_files.part;
        auto *file = (vln_open_file_t *) part->elts;

        // The list is a chain of arrays. At the end of one part the index goes back to 0 and the
        // same pass carries on with the first element of the next part, so no element is skipped.
        for (vln_uint_t i = 0; ; i++) {
            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }
                part = part->next;
                file = (vln_open_file_t *) part->elts;
                i = 0;
            }

            // An entry without a name has no path to open and stays out of opened_.
            if (file[i].name.len == 0) {
                continue;
            }

            // The name is passed without its length, so it has to end with a NUL. Append mode
            // keeps what the file already holds.
            file[i].fd = vln_open_file(file[i].name.data, VLN_FILE_APPEND,
                                       VLN_FILE_CREATE_OR_OPEN,
                                       VLN_FILE_DEFAULT_ACCESS);
            EXPECT_NE(file[i].fd, VLN_INVALID_FILE) << file[i].name.data;
            // The address of the list element is kept, not a copy, so that flush_files() sees the
            // flush handler and buffer the configuration attached to it.
            opened_.push_back(&file[i]);
        }

        return true;
    }

    /* Runs the log phase for r as the request's end does. */
    void log_request(vln_http_request_t *r)
    {
        // Each handler has to return VLN_OK even when no line comes out, as with logging off, a
        // filter that says no or a refused file name. The tests tell those cases apart by the file
        // contents.
        auto *h = (vln_http_handler_t *)
                      cmcf()->phases[VLN_HTTP_LOG_PHASE].handlers.elts;

        for (vln_uint_t i = 0;
             i < cmcf()->phases[VLN_HTTP_LOG_PHASE].handlers.nelts; i++)
        {
            EXPECT_EQ(h[i](r), VLN_OK);
        }
    }

    /* The bytes of logs/name, "" when missing. */
    std::string file(const std::string &name)
    {
        // Binary mode leaves compressed bytes and line ends as they were written. A file that
        // cannot be opened yields an empty string, so an empty result does not prove that the file
        // exists.
        std::ifstream      in(dir_ + "/logs/" + name, std::ios::binary);
        std::stringstream  s;

        s << in.rdbuf();
        return s.str();
    }

    /* A request for uri answered with status. */
    vln_http_request_t *answered(const std::string &uri, vln_uint_t status,
        const std::vector<std::pair<std::string, std::string>> &h = {})
    {
        vln_http_request_t *r = request(uri, h);

        r->headers_out.status = status;
        r->http_version = VLN_HTTP_VERSION_11;
        r->request_line = text("GET " + uri + " HTTP/1.1");
        r->start_sec = vln_time();
        r->start_msec = vln_timeofday()->msec;
        // The connection outlives the request, and a count left by an earlier one would show up in
        // the byte variables of this line.
        conn_.sent = 0;
        return r;
    }

    /* Buffers flushed as the cycle does at reopen and exit. */
    void flush_files()
    {
        for (vln_open_file_t *f : opened_) {
            // Files without a buffer have no flush handler.
            if (f->flush) {
                f->flush(f, log_.get());
            }
        }
    }

    std::vector<vln_open_file_t *>  opened_;
};


/* Inflates data member by member: the members, "" for a broken one. */
std::vector<std::string>
gunzip_members(const std::string &data)
{
    std::vector<std::string>  out;
    size_t                    at = 0;

    // Gzip data may be several complete members in a row. Each pass decodes one and moves the
    // offset to where it ended.
    while (at < data.size()) {
        z_stream     z = {};
        std::string  member;
        char         buf[65536];

        // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its
        // own format.
        EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
        z.next_in = (Bytef *) data.data() + at;
        z.avail_in = (uInt) (data.size() - at);

        int rc;
        do {
            z.next_out = (Bytef *) buf;
            z.avail_out = sizeof(buf);
            rc = inflate(&z, Z_NO_FLUSH);
            // Only the filled part of buf counts. A member larger than buf takes several rounds,
            // as inflate() returns Z_OK until its end.
            member.append(buf, sizeof(buf) - z.avail_out);
        } while (rc == Z_OK);

        // What inflate() did not consume belongs to the next member. With 60 bytes in total and 25
        // left over, the next one starts at 35.
        at = data.size() - z.avail_in;
        inflateEnd(&z);

        // A cut or damaged member ends the loop with another code. Its length is unknown, so no
        // later member can be located and the search stops.
        if (rc != Z_STREAM_END) {
            out.push_back("");
            break;
        }

        out.push_back(member);
    }

    return out;
}


TEST_F(HttpLog, FormatCompilerCutsStringsIntoOps)
{
    // A run of literal text is one op and so is each variable: "[$status]" makes three. Strings
    // given separately are not joined, so 'a' 'b' stays two. Braces end a variable name where the
    // next character could belong to it, as in ${status}x.
    const struct {
        const char  *strings;      /* the log_format strings */
        size_t       ops;
        std::string  line;         /* for GET /p?a=1 answered 204 */
    } cases[] = {
        /* up to 8 bytes live in the op, longer runs are copied */
        { "'abcdefgh'", 1, "abcdefgh" },
        { "'abcdefghi'", 1, "abcdefghi" },
        { "'a' 'b'", 2, "ab" },
        { "'[$status]'", 3, "[204]" },
        { "'${status}x'", 2, "204x" },
        { "'$arg_a$arg_a'", 2, "11" },
        { "'$uri${args}z'", 3, "/pa=1z" },
        { "'$pipe:$request_length'", 3, ".:0" },
        { "'$status' 'tail after a long literal'", 2,
          "204tail after a long literal" },
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.strings);
        reset();
        ASSERT_TRUE(load(std::string("log_format t ") + c.strings + ";\n"
                         "server { access_log logs/t.log t;"
                         " location / { } }"))
            << messages();

        auto *lmcf = (vln_http_log_main_conf_t *)
                         main_ctx()->main_conf[vln_http_log_module.ctx_index];
        auto *fmt = (vln_http_log_fmt_t *) lmcf->formats.elts;
        // Entry 0 is the built-in combined format, so the format from the test is entry 1.
        ASSERT_EQ(lmcf->formats.nelts, 2u);
        EXPECT_EQ(fmt[1].ops->nelts, c.ops);

        log_request(answered("/p?a=1", 204));
        EXPECT_EQ(file("t.log"), c.line + "\n");
    }
}


// A literal of up to eight bytes is stored in the op's integer itself, and a longer one makes the
// same field a pointer. The length alone tells the reader which of the two it has.
TEST_F(HttpLog, ShortLiteralsArePackedFirstByteLowest)
{
    ASSERT_TRUE(load("log_format t 'ab' 'abcdefgh' 'abcdefghi';\n"
                     "server { access_log logs/t.log t; }"));

    auto *lmcf = (vln_http_log_main_conf_t *)
                     main_ctx()->main_conf[vln_http_log_module.ctx_index];
    auto *op = (vln_http_log_op_t *)
                   ((vln_http_log_fmt_t *) lmcf->formats.elts)[1].ops->elts;

    EXPECT_EQ(op[0].len, 2u);
    // 'a' is 0x61 and 'b' is 0x62. The first character sits in the lowest byte, so the writer can
    // emit the low byte and shift right by eight for each following one.
    EXPECT_EQ(op[0].data, (uintptr_t) 0x6261);
    EXPECT_EQ(op[1].len, 8u);
    EXPECT_EQ(op[1].data, (uintptr_t) 0x6867666564636261ULL);
    EXPECT_EQ(op[2].len, 9u);
    // The ninth byte no longer fits into the integer, so data is now the address of the text.
    EXPECT_EQ(std::string((char *) op[2].data, 9), "abcdefghi");
}


TEST_F(HttpLog, BuiltInVariablesHaveFixedWriters)
{
    ASSERT_TRUE(load("log_format t '$status|$body_bytes_sent|$bytes_sent|"
                     "$request_time|$pipe';\n"
                     "server { access_log logs/t.log t; }"));

    /* HTTP/0.9 without a status */
    vln_http_request_t *r = answered("/", 0);
    // With no status set, the old protocol version is logged as 009, which keeps the field three
    // digits wide.
    r->http_version = VLN_HTTP_VERSION_9;
    log_request(r);

    /* an error status wins; the header is not body */
    r = answered("/", 200);
    // $body_bytes_sent is the sent count less the header: 150 - 100 = 50. $bytes_sent stays at the
    // full 150.
    r->err_status = 502;
    conn_.sent = 150;
    r->header_size = 100;
    r->pipeline = 1;
    log_request(r);

    /* nothing of the body sent, a start in the future */
    r = answered("/", 304);
    // Here 80 - 100 would be negative and the start lies five seconds ahead. Both results are held
    // at zero, so no sign or wrapped number reaches the log.
    conn_.sent = 80;
    r->header_size = 100;
    r->start_sec = vln_time() + 5;
    log_request(r);

    EXPECT_EQ(file("t.log"),
              "009|0|0|0.000|.\n"
              "502|50|150|0.000|p\n"
              "304|0|80|0.000|.\n");
}


TEST_F(HttpLog, FormatMessages)
{
    // Syntax faults quote the whole string, while the missing bracket names only the variable it
    // belongs to. Format names compare without case, also against the built-in one.
    const struct {
        const char  *conf;
        const char  *message;
    } cases[] = {
        { "log_format t '$';",
          "invalid parameter \"$\"" },
        { "log_format t 'a${';",
          "invalid parameter \"a${\"" },
        { "log_format t '$ x';",
          "invalid parameter \"$ x\"" },
        { "log_format t '${}';",
          "invalid parameter \"${}\"" },
        { "log_format t '${status';",
          "the closing bracket in \"status\" variable is missing" },
        { "log_format t escape=xml '$status';",
          "unknown log format escaping \"xml\"" },
        { "log_format t escape= '$status';",
          "unknown log format escaping \"\"" },
        { "log_format t a; log_format t b;",
          "duplicate \"log_format\" name \"t\"" },
        /* names are found in any case: the second could never be used */
        { "log_format t a; log_format T b;",
          "duplicate \"log_format\" name \"T\"" },
        { "log_format Combined '$status';",
          "duplicate \"log_format\" name \"Combined\"" },
        { "log_format t '$no_such_thing';",
          "unknown \"no_such_thing\" variable" },
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf);
        reset();
        EXPECT_FALSE(load(std::string(c.conf) + "\nserver { }"));
        // Only a part of the log is searched for, since the full message also carries the level
        // and the place in the file.
        EXPECT_NE(messages().find(c.message), std::string::npos)
            << messages();
    }
}


TEST_F(HttpLog, ThreeEscapings)
{
    const struct {
        std::string  value;        /* of header X; "\xff" alone: none */
        std::string  def, json, none;
    } cases[] = {
        { "plain text", "plain text", "plain text", "plain text" },
        { "q\"b\\", "q\\x22b\\x5C", "q\\\"b\\\\", "q\"b\\" },
        { std::string("\x01\t\r\n", 4), "\\x01\\x09\\x0D\\x0A",
          "\\u0001\\t\\r\\n", std::string("\x01\t\r\n", 4) },
        { "\x7f" "caf\xc3\xa9", "\\x7Fcaf\\xC3\\xA9", "\x7f" "caf\xc3\xa9",
          "\x7f" "caf\xc3\xa9" },
        { "\xff", "-", "", "" },
    };

    // One server writes three logs, so each request is logged once per escaping. The angle
    // brackets make an empty value visible as <>.
    ASSERT_TRUE(load("log_format d '<$http_x>';\n"
                     "log_format j escape=json '<$http_x>';\n"
                     "log_format n escape=none '<$http_x>';\n"
                     "server { access_log logs/d.log d;"
                     " access_log logs/j.log j; access_log logs/n.log n; }"));

    std::string d, j, n;

    for (const auto &c : cases) {
        // The byte 0xFF is a marker in the table and is never sent; the request simply has no X
        // header.
        if (c.value == "\xff") {
            log_request(answered("/", 200));
        } else {
            log_request(answered("/", 200, { { "X", c.value } }));
        }
        // The files only grow, so the expected text is collected over all cases and compared once
        // at the end.
        d += "<" + c.def + ">\n";
        j += "<" + c.json + ">\n";
        n += "<" + c.none + ">\n";
    }

    EXPECT_EQ(file("d.log"), d);
    EXPECT_EQ(file("j.log"), j);
    EXPECT_EQ(file("n.log"), n);
}


TEST_F(HttpLog, CombinedIsTheDefault)
{
    // With no access_log at any level, /a goes to logs/access.log. /b names a file but no format,
    // and gets the same combined format.
    ASSERT_TRUE(load("server { location /a { }"
                     " location /b { access_log logs/b.log; } }"));

    vln_http_request_t *r = answered("/a", 200, { { "X", "y" } });
    // Set after answered(), which clears the count. 10 bytes sent less a header of 4 gives the 6
    // in the expected line.
    conn_.sent = 10;
    r->header_size = 4;
    log_request(r);
    log_request(answered("/b", 404));

    // The expected time is the server's own cached string, so the test needs no time formatting.
    // It matches as long as the cache is not refreshed between logging and this point.
    std::string time((char *) vln_cached_http_log_time.data,
                     vln_cached_http_log_time.len);

    EXPECT_EQ(file("access.log"),
              "127.0.0.1 - - [" + time + "] \"GET /a HTTP/1.1\" 200 6 "
              "\"-\" \"-\"\n");
    EXPECT_EQ(file("b.log"),
              "127.0.0.1 - - [" + time + "] \"GET /b HTTP/1.1\" 404 0 "
              "\"-\" \"-\"\n");
}


// The lookup of a format name ignores case, and a match found that way must give a full combined
// line just as the lower-case spelling does.
TEST_F(HttpLog, CombinedNamedInAnyCase)
{
    /* the only use of the built-in format names it in capitals */
    ASSERT_TRUE(load("server { access_log logs/c.log Combined; }"));

    log_request(answered("/c", 200));

    std::string time((char *) vln_cached_http_log_time.data,
                     vln_cached_http_log_time.len);

    EXPECT_EQ(file("c.log"),
              "127.0.0.1 - - [" + time + "] \"GET /c HTTP/1.1\" 200 0 "
              "\"-\" \"-\"\n");
}

TEST_F(HttpLog, LevelsMerge)
{
    // A level with its own access_log replaces what it would inherit, and "off" is inherited like
    // a log. So /quiet stays silent under the first server, while /on logs again in spite of it.
    ASSERT_TRUE(load("log_format t '$uri';\n"
                     "access_log logs/http.log t;\n"
                     "server { access_log off;"
                     "  location /on { access_log logs/loc.log t; }"
                     "  location /quiet { } }\n"
                     "server { location /inherit { } }"));

    log_request(answered("/on", 200));
    log_request(answered("/quiet", 200));

    EXPECT_EQ(file("loc.log"), "/on\n");
    // Neither the http level's log nor the default one may receive a line from the first server.
    EXPECT_EQ(file("http.log"), "");
    EXPECT_EQ(file("access.log"), "");

    /* the second server takes the http level's log */
    auto *llcf = (vln_http_log_loc_conf_t *)
                     server(1)->ctx->loc_conf[vln_http_log_module.ctx_index];
    ASSERT_NE(llcf->logs, nullptr);
    EXPECT_EQ(llcf->off, 0u);
    // The stored name is the full path. Its length is enough to identify the log, because
    // "logs/http.log" has 13 characters, "logs/loc.log" 12 and "logs/access.log" 15.
    EXPECT_EQ(((vln_http_log_t *) llcf->logs->elts)->file->name.len,
              prefix_.size() + sizeof("logs/http.log") - 1);
}


// The condition is false for an empty or missing value and for exactly "0". "00" is not that
// string, so it is logged, and so is "x": six requests leave three lines.
TEST_F(HttpLog, FilterSkipsEmptyAndZero)
{
    ASSERT_TRUE(load("log_format t '$arg_v';\n"
                     "server { access_log logs/t.log t if=$arg_v; }"));

    for (const char *v : { "/?v=", "/?v=0", "/?v=00", "/?v=1", "/", "/?v=x" })
    {
        log_request(answered(v, 200));
    }

    EXPECT_EQ(file("t.log"), "00\n1\nx\n");
}


TEST_F(HttpLog, AccessLogMessages)
{
    // Buffer, flush time and gzip level belong to the file, not to the directive, so two
    // directives for one file have to agree on all three. A flush time needs a buffer to flush.
    // The long syslog tag has 26 letters and 7 digits, 33 characters in all, one above the limit.
    const struct {
        const char  *conf;
        const char  *message;
    } cases[] = {
        { "access_log logs/a.log combined flush=5s;",
          "no buffer is defined for access_log \"logs/a.log\"" },
        { "access_log logs/a.log combined buffer=0;",
          "invalid buffer size \"0\"" },
        { "access_log logs/a.log combined buffer=big;",
          "invalid buffer size \"big\"" },
        { "access_log logs/a.log combined buffer=1k flush=0;",
          "invalid flush time \"0\"" },
        { "access_log logs/a.log combined gzip=0;",
          "invalid compression level \"0\"" },
        { "access_log logs/a.log combined gzip=10;",
          "invalid compression level \"10\"" },
        { "access_log logs/a.log combined gzipx;",
          "invalid parameter \"gzipx\"" },
        { "access_log logs/a.log combined sideways;",
          "invalid parameter \"sideways\"" },
        { "access_log off logs/a.log;",
          "invalid parameter \"logs/a.log\"" },
        { "access_log logs/a.log nosuch;",
          "unknown log format \"nosuch\"" },
        { "access_log logs/$host.log combined buffer=4k;",
          "buffered logs cannot have variables in name" },
        { "access_log syslog:server=127.0.0.1 combined buffer=4k;",
          "logs to syslog cannot be buffered" },
        { "access_log syslog:tag=x;", "no syslog server specified" },
        { "access_log syslog:server=127.0.0.1,tag=a-b;",
          "syslog \"tag\" only allows alphanumeric characters and "
          "underscore" },
        { "access_log syslog:server=127.0.0.1,"
          "tag=abcdefghijklmnopqrstuvwxyz0123456;",
          "syslog tag length exceeds 32" },
        { "access_log syslog:server=127.0.0.1,server=127.0.0.2;",
          "duplicate syslog \"server\"" },
        { "access_log syslog:server=127.0.0.1,colour=red;",
          "unknown syslog parameter \"colour=red\"" },
        { "access_log logs/a.log combined buffer=4k;"
          " access_log logs/a.log combined buffer=8k;",
          "access_log \"logs/a.log\" already defined with conflicting "
          "parameters" },
        { "access_log logs/a.log combined buffer=4k flush=1s;"
          " access_log logs/a.log combined buffer=4k;",
          "already defined with conflicting parameters" },
        { "access_log logs/a.log combined gzip=2;"
          " access_log logs/a.log combined gzip;",
          "already defined with conflicting parameters" },
        { "open_log_file_cache max=10; open_log_file_cache max=20;",
          "\"open_log_file_cache\" directive is duplicate" },
        { "open_log_file_cache inactive=20s;",
          "\"open_log_file_cache\" must have \"max\" parameter" },
        { "open_log_file_cache max=10 big=1;",
          "invalid \"open_log_file_cache\" parameter \"big=1\"" },
        { "open_log_file_cache max=x;",
          "invalid \"open_log_file_cache\" parameter \"max=x\"" },
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf);
        reset();
        EXPECT_FALSE(load(std::string("server { ") + c.conf + " }"));
        EXPECT_NE(messages().find(c.message), std::string::npos)
            << messages();
    }

    /* the same buffer twice, a format named in any case, gzip alone */
    reset();
    // These pairs must be accepted. The second pair shows the defaults: gzip alone means the same
    // as buffer=65536 with level 1, or it would be a conflict.
    EXPECT_TRUE(load("server { access_log logs/a.log COMBINED buffer=4k;"
                     " access_log logs/a.log combined buffer=4k;"
                     " access_log logs/g.log combined gzip;"
                     " access_log logs/g.log combined buffer=65536 gzip=1;"
                     " open_log_file_cache off; }"))
        << messages();
}


// A line is never split between two writes. When it does not fit behind the held ones, those are
// written first; then it is either held itself or, if longer than the whole buffer, written
// straight away.
TEST_F(HttpLog, BufferHoldsWholeLines)
{
    /* each line is 40 bytes with its CR LF */
    ASSERT_TRUE(load("log_format t '$arg_n';\n"
                     "server { access_log logs/t.log t buffer=100; }"));

    // Two lines of 38 characters fit into 100 bytes and a third does not. The 98 characters fit
    // only into an empty buffer, and 200 do not fit at all.
    std::string n38(38, 'a'), n98(98, 'b'), n200(200, 'c');

    log_request(answered("/?n=" + n38, 200));
    log_request(answered("/?n=" + n38, 200));
    EXPECT_EQ(file("t.log"), "");

    /* the third does not fit: the first two go out, it stays */
    log_request(answered("/?n=" + n38, 200));
    EXPECT_EQ(file("t.log"), n38 + "\n" + n38 + "\n");

    /* exactly the whole buffer still fits once it is empty */
    log_request(answered("/?n=" + n98, 200));
    EXPECT_EQ(file("t.log"), (n38 + "\n") + (n38 + "\n")
                             + (n38 + "\n"));

    /* longer than the buffer: written directly after what was held */
    log_request(answered("/?n=" + n200, 200));
    // The held 98-character line has to go out before the long one, otherwise the log would be out
    // of order.
    std::string want = (n38 + "\n") + (n38 + "\n") + (n38 + "\n")
                       + (n98 + "\n") + (n200 + "\n");
    EXPECT_EQ(file("t.log"), want);

    log_request(answered("/?n=z", 200));
    EXPECT_EQ(file("t.log"), want);
    // A short line stays in memory until something flushes it, so the file does not change before
    // this call.
    flush_files();
    EXPECT_EQ(file("t.log"), want + "z\n");
}


TEST_F(HttpLog, GzipMembersInflate)
{
    // The lengths run from a single byte to 65536, the default buffer size, at the lowest and
    // highest compression level.
    for (size_t len : { (size_t) 1, (size_t) 100, (size_t) 300,
                        (size_t) 16384, (size_t) 65536 })
    {
        for (vln_int_t level : { 1, 9 }) {
            SCOPED_TRACE(std::to_string(len) + " at "
                         + std::to_string(level));

            std::string path = dir_ + "/logs/m.gz";
            // The file name is reused for every combination, so truncating is what leaves just the
            // two members of this round.
            vln_fd_t fd = vln_open_file((u_char *) path.c_str(),
                                        VLN_FILE_APPEND,
                                        VLN_FILE_TRUNCATE,
                                        VLN_FILE_DEFAULT_ACCESS);
            ASSERT_NE(fd, VLN_INVALID_FILE);

            std::string a, b;
            for (size_t i = 0; i < len; i++) {
                // The first text repeats 26 letters and the second cycles through 251 byte values,
                // zero included, so the code may not treat its input as a C string.
                a += (char) ('a' + (i * 7) % 26);
                b += (char) (i * 131 % 251);
            }

            // Cleared so that the alert count below covers this round alone.
            log_.clear();
            // The result is the number of input bytes, not of compressed ones, so a caller can
            // compare it with the length it passed just as for a plain write.
            EXPECT_EQ(vln_http_log_gzip(fd, (u_char *) a.data(), len, level,
                                        log_.get()), (ssize_t) len);
            EXPECT_EQ(vln_http_log_gzip(fd, (u_char *) b.data(), len, level,
                                        log_.get()), (ssize_t) len);
            vln_close_file(fd);

            EXPECT_EQ(log_.count("[alert]"), 0u) << log_.text();
            std::vector<std::string> m = gunzip_members(file("m.gz"));
            ASSERT_EQ(m.size(), 2u);
            EXPECT_EQ(m[0], a);
            EXPECT_EQ(m[1], b);
        }
    }
}


// Compression works on what a flush hands over, so "one" and "two" share a member because they
// were held together. The long line first pushes out "three", which makes a member of its own.
TEST_F(HttpLog, EveryGzipFlushIsOneMember)
{
    ASSERT_TRUE(load("log_format t '$arg_n';\n"
                     "server { access_log logs/t.gz t buffer=64 gzip=6; }"));

    log_request(answered("/?n=one", 200));
    log_request(answered("/?n=two", 200));
    EXPECT_EQ(file("t.gz"), "");
    flush_files();

    /* a line too long for the buffer is a member of its own */
    log_request(answered("/?n=three", 200));
    log_request(answered("/?n=" + std::string(100, 'L'), 200));
    flush_files();
    // The second flush finds an empty buffer and must write nothing; an empty member would raise
    // the count above three.
    flush_files();

    std::vector<std::string> m = gunzip_members(file("t.gz"));
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "one\ntwo\n");
    EXPECT_EQ(m[1], "three\n");
    EXPECT_EQ(m[2], std::string(100, 'L') + "\n");
}


TEST_F(HttpLog, LongLineIntoAnEmptyGzipBufferIsOneMember)
{
    // The explicit buffer=64 holds even though gzip alone would bring a larger default.
    ASSERT_TRUE(load("log_format t '$arg_n';\n"
                     "server { access_log logs/t.gz t buffer=64 gzip; }"));

    /* nothing is held: no empty member goes before the line */
    log_request(answered("/?n=" + std::string(100, 'L'), 200));
    flush_files();

    std::vector<std::string> m = gunzip_members(file("t.gz"));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], std::string(100, 'L') + "\n");
}


// A name is refused when a whole segment is "..", with either slash or an end of the name as its
// border. Two dots inside a longer segment are harmless, as in "..x.log" or "x..", and so are
// "..." and ".".
TEST(HttpLogNames, DotDotSegments)
{
    const struct {
        const char  *name;
        vln_uint_t   unsafe;
    } cases[] = {
        { "/p/logs/../x.log", 1 },
        { "/p/logs/..", 1 },
        { "/p/logs\\..\\x", 1 },
        { "/p/logs/..\\x", 1 },
        { "..", 1 },
        { "../x", 1 },
        { "/p/logs/..x.log", 0 },
        { "/p/logs/x..log", 0 },
        { "/p/logs/x..", 0 },
        { "/p/logs/.../x", 0 },
        { "/p/logs/./x", 0 },
        { "/p/logs/a.log", 0 },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(vln_http_log_unsafe_name((u_char *) c.name,
                                           strlen(c.name)), c.unsafe)
            << c.name;
    }

    /* a NUL would cut the name short of the suffix the path gives it */
    std::string cut("/p/logs/velno.pid\0.log", 22);
    EXPECT_EQ(vln_http_log_unsafe_name((u_char *) cut.data(), cut.size()),
              1u);
    // With a length of 17 the NUL lies outside the name, so the same bytes pass.
    EXPECT_EQ(vln_http_log_unsafe_name((u_char *) cut.data(), 17), 0u);
}


TEST_F(HttpLog, VariablePathsStayInTheirDirectory)
{
    // A path with variables is used only when the request's root exists. No root is set here, so
    // the html directory has to be present.
    ASSERT_EQ(mkdir((dir_ + "/html").c_str(), 0755), 0);
    ASSERT_TRUE(load("log_format t '$uri';\n"
                     "server { access_log logs/v_$arg_f.log t; }"));

    // The name is complete only once $arg_f is known, so the check runs for each request and not
    // while the configuration is read.
    log_request(answered("/?f=one", 200));
    log_request(answered("/?f=/../../escaped", 200));
    // These dots are part of a longer segment, so the name is accepted.
    log_request(answered("/?f=a..b", 200));

    EXPECT_EQ(file("v_one.log"), "/\n");
    EXPECT_EQ(file("v_a..b.log"), "/\n");
    // The refused request logs one error with the full path, and no line is written for it.
    EXPECT_EQ(log_.count("[error]", "unsafe log file name \"" + prefix_
                         + "logs/v_/../../escaped.log\""), 1u)
        << log_.text();
    EXPECT_FALSE(std::ifstream(dir_ + "/../escaped.log").good());
}


TEST_F(HttpLog, VariablePathsNeedTheRoot)
{
    // A plain file under the name that /file uses as its root, to show that existing is not
    // enough: the root has to be a directory.
    ASSERT_TRUE(write("file", "x").size());
    ASSERT_TRUE(load("log_format t '$uri';\n"
                     "server { access_log logs/v_$arg_f.log t;"
                     " location /nothere { root nothere; }"
                     " location /file { root file; } }"));

    log_request(answered("/nothere?f=a", 200));
    log_request(answered("/file?f=b", 200));

    // Neither log is created, although logs itself exists and both names are acceptable.
    EXPECT_EQ(file("v_a.log"), "");
    EXPECT_EQ(file("v_b.log"), "");
    // The two causes differ in the error code: 2 for the root that is not there, 3 for the one
    // that is a file.
    EXPECT_EQ(log_.count("testing \"" + prefix_ + "nothere\" existence "
                         "failed (2:"), 1u) << log_.text();
    EXPECT_EQ(log_.count("testing \"" + prefix_ + "file\" existence "
                         "failed (3:"), 1u) << log_.text();
}


TEST_F(HttpLog, SyslogLinesTakeThePeersPriorityAndAreCut)
{
    conntest::Sock rx(win32::socket(AF_INET, SOCK_DGRAM, 0));
    // Port 0 lets the system pick a free port, which is read back and written into the
    // configuration. The socket does not block, so a lost datagram makes the test fail instead of
    // hang.
    sockaddr_in a = conntest::loopback4(0);
    ASSERT_EQ(win32::bind(rx, (sockaddr *) &a, sizeof(a)), 0);
    ASSERT_EQ(vln_nonblocking(rx), 0);
    std::string port = std::to_string(conntest::port_of(rx));

    ASSERT_TRUE(load("log_format t '$arg_n';\n"
                     "server { access_log syslog:server=127.0.0.1:" + port
                     + ",facility=local0,severity=crit,tag=acc t;"
                     " access_log syslog:server=127.0.0.1:" + port
                     + ",nohostname,tag= t; }"))
        << messages();

    log_request(answered("/?n=short", 200));
    log_request(answered("/?n=" + std::string(3000, 'x'), 200));

    std::vector<std::string> got;
    // Two requests to two syslog targets make four datagrams. The loop sleeps a millisecond after
    // each empty read and gives up after 2000 rounds.
    for (int i = 0; i < 2000 && got.size() < 4; i++) {
        static char buf[65536];
        int n = win32::recv(rx, buf, sizeof(buf), 0);
        if (n >= 0) {
            got.emplace_back(buf, n);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::string time((char *) vln_cached_syslog_time.data,
                     vln_cached_syslog_time.len);
    // The priority is facility times 8 plus severity. local0 is 16 and crit is 2, so 130; the
    // defaults local7 and info give 23 * 8 + 6 = 190. With nohostname and an empty tag, only the
    // colon remains after the time.
    std::string head1 = "<130>" + time + " box.example acc: ";
    std::string head2 = "<190>" + time + " : ";

    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], head1 + "short");
    EXPECT_EQ(got[1], head2 + "short");
    // The limit covers header and text together, so the longer header leaves less room for the
    // message. The rest of the 3000 characters is dropped, not sent in a second datagram.
    EXPECT_EQ(got[2].size(), (size_t) VLN_SYSLOG_MAX_STR);
    EXPECT_EQ(got[2], head1 + std::string(VLN_SYSLOG_MAX_STR - head1.size(),
                                          'x'));
    EXPECT_EQ(got[3], head2 + std::string(VLN_SYSLOG_MAX_STR - head2.size(),
                                          'x'));
}

} // namespace
