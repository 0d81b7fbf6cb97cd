/*
 * Lookups by name in query arguments, repeated header lines, cookies and
 * Set-Cookie lines.
 */
#include "http_parse_test_util.h"

using vln_test::HttpParse;

namespace {

/* Header lines of one name, linked in order, over the given values. */
class Lines {
public:
    // The links and data pointers set here point into this object's own vectors, so a Lines must
    // outlive the lookups that use it and must not be copied: a copy would still point into the
    // original's storage.
    explicit Lines(std::vector<std::string> values) : values_(values)
    {
        // All lines are created before the loop because the loop stores the address of the next
        // element; growing the vector while linking would move the lines and leave those addresses
        // stale.
        lines_.resize(values_.size());
        for (size_t i = 0; i < values_.size(); i++) {
            vln_header_line_t &h = lines_[i];
            vln_memzero(&h, sizeof(h));
            h.name = vln_string("X");
            h.value.len = values_[i].size();
            // The bytes are borrowed from values_, not from the constructor's argument, which is
            // gone once the constructor returns.
            h.value.data = (u_char *) values_[i].data();
            h.next = i + 1 < values_.size() ? &lines_[i + 1] : NULL;
        }
    }

    vln_header_line_t *first() { return &lines_[0]; }

    /* which line h is, -1 for none */
    int index(vln_header_line_t *h)
    {
        // The position comes from pointer subtraction, so h has to be a line of this same object
        // or NULL.
        return h ? (int) (h - &lines_[0]) : -1;
    }

private:
    std::vector<std::string>        values_;
    std::vector<vln_header_line_t>  lines_;
};

// The three wrappers below share this signature, which lets one table type and one runner serve
// all three kinds of lookup.
typedef vln_header_line_t *(*lookup_pt)(vln_http_request_t *r,
    vln_header_line_t *headers, vln_str_t *name, vln_str_t *value);

struct lookup_case {
    lookup_pt    lookup;
    const char  *name;
    bool         want_value;
    int          line;        /* -1: none */
    // Compared only when a line is found and a value was wanted, so the empty string in the other
    // rows is a filler.
    const char  *value;
};

vln_header_line_t *
multi(vln_http_request_t *r, vln_header_line_t *h, vln_str_t *n,
    vln_str_t *v)
{
    return vln_http_parse_multi_header_lines(r, h, n, v);
}

vln_header_line_t *
cookie(vln_http_request_t *r, vln_header_line_t *h, vln_str_t *n,
    vln_str_t *v)
{
    return vln_http_parse_cookie_lines(r, h, n, v);
}

vln_header_line_t *
set_cookie(vln_http_request_t *r, vln_header_line_t *h, vln_str_t *n,
    vln_str_t *v)
{
    return vln_http_parse_set_cookie_lines(r, h, n, v);
}

// Runs each case against the same lines from the first one on, and turns the returned pointer into
// an index so that a mismatch prints as a line number rather than an address.
void
run_lookups(HttpParse &t, Lines &lines, const std::vector<lookup_case> &cases)
{
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "name \"" << c.name << "\" value "
                     << c.want_value);

        std::string name(c.name);
        // The name goes in as a pointer and a length over the local string, which lives until the
        // checks of this case are done.
        vln_str_t   n = { name.size(), (u_char *) name.data() };
        vln_str_t   v = { 0, NULL };

        vln_header_line_t *h = c.lookup(t.r(), lines.first(), &n,
                                        c.want_value ? &v : NULL);

        EXPECT_EQ(lines.index(h), c.line);
        if (h && c.want_value) {
            EXPECT_EQ(HttpParse::str(v), c.value);
        }
    }
}

}  // namespace


TEST(HttpParseMultiHeader, ItemsSeparatedByCommas)
{
    HttpParse  t;
    // Commas separate the items and a semicolon does not, so "x" has the value "a;b". Spaces
    // around "=" are skipped, but the one before the comma stays in the value: "5 ".
    Lines      lines({ "no-cache, max-age = 5 ,x=a;b", "private", "ab,  c" });

    // Without a value the whole item must equal the name, so "no" does not match "no-cache". With
    // a value the item needs "=", so "private" is then not found. The last name is longer than
    // each of the lines, which must end the comparison and not run past the data.
    run_lookups(t, lines, {
        { multi, "max-age", true, 0, "5 " },
        { multi, "x", true, 0, "a;b" },
        { multi, "no-cache", false, 0, "" },
        { multi, "NO-CACHE", false, 0, "" },
        { multi, "private", false, 1, "" },
        { multi, "c", false, 2, "" },
        { multi, "no", false, -1, "" },
        { multi, "max-age", false, -1, "" },
        { multi, "private", true, -1, "" },
        { multi, "b", false, -1, "" },
        { multi, "a", false, -1, "" },
        { multi, "a-name-longer-than-every-value", false, -1, "" },
    });
}


TEST(HttpParseCookies, ItemsSeparatedBySemicolons)
{
    HttpParse  t;
    // Here the semicolon separates and the comma belongs to the value, as in "d=4,5".
    Lines      lines({ "a=1; bb=2", "c = 3 ;d=4,5", "e=", "Sid=x" });

    // The name must match up to the "=": "b" does not find "bb". Case is ignored, so "sid" finds
    // "Sid", and asking for "a" without a place for a value finds nothing.
    run_lookups(t, lines, {
        { cookie, "a", true, 0, "1" },
        { cookie, "bb", true, 0, "2" },
        { cookie, "b", true, -1, "" },
        { cookie, "c", true, 1, "3 " },
        { cookie, "d", true, 1, "4,5" },
        { cookie, "e", true, 2, "" },
        { cookie, "sid", true, 3, "x" },
        { cookie, "f", true, -1, "" },
        { cookie, "a", false, -1, "" },
    });

    /* the debug line names each line looked at */
    HttpParse  d(VLN_LOG_DEBUG | VLN_LOG_DEBUG_HTTP);
    // The item "d" is on the second line, so the walk passes the first two lines and each of them
    // must be logged exactly once.
    run_lookups(d, lines, { { cookie, "d", true, 1, "4,5" } });
    EXPECT_EQ(d.log().count("parse header: \"X: a=1; bb=2\""), 1u);
    EXPECT_EQ(d.log().count("parse header: \"X: c = 3 ;d=4,5\""), 1u);
}


TEST(HttpParseSetCookie, NameAtTheStart)
{
    HttpParse  t;
    // Just the first item of a line counts, so "path" is not found in the first one. Spaces on
    // both sides of "=" are dropped from "sid =  xyz", and "y" has no "=" and so no value.
    Lines      lines({ "id=abc; Path=/", "sid =  xyz", "x=", "y" });

    run_lookups(t, lines, {
        { set_cookie, "id", true, 0, "abc" },
        { set_cookie, "ID", true, 0, "abc" },
        { set_cookie, "sid", true, 1, "xyz" },
        { set_cookie, "x", true, 2, "" },
        { set_cookie, "i", true, -1, "" },
        { set_cookie, "path", true, -1, "" },
        { set_cookie, "y", true, -1, "" },
    });
}


TEST(HttpArg, ByNameAtAnArgumentStart)
{
    HttpParse  t;

    // The first match wins: "a" gives "1" although "A=5" would match too. A name counts only at
    // the start of an argument and only with "=" after it, so "xa=1&a" has no "a".
    struct { const char *args; const char *name; vln_int_t rc;
             const char *value; } cases[] = {
        { "a=1&bb=2&c=&A=5", "a", VLN_OK, "1" },
        { "a=1&bb=2&c=&A=5", "bb", VLN_OK, "2" },
        { "a=1&bb=2&c=&A=5", "BB", VLN_OK, "2" },
        { "a=1&bb=2&c=&A=5", "c", VLN_OK, "" },
        { "a=1&bb=2&c=&A=5", "b", VLN_DECLINED, "" },
        { "x=1&ab=2&b=3", "b", VLN_OK, "3" },
        { "xa=1&a", "a", VLN_DECLINED, "" },
        { "a", "a", VLN_DECLINED, "" },
        { "a=", "a", VLN_OK, "" },
        { "q=a%20b+c", "q", VLN_OK, "a%20b+c" },
        { "", "a", VLN_DECLINED, "" },
        /* the value ends at the first "&" after it, not in the name */
        { "a&b=1&c", "a&b", VLN_OK, "1" },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.args << " / " << c.name);
        t.reset();

        std::string args(c.args);
        /* exactly the arguments' bytes, so a look past them is caught */
        std::unique_ptr<u_char[]> copy(new u_char[args.size()]);
        // The copy has no terminating zero, unlike the string literal it comes from.
        vln_memcpy(copy.get(), args.data(), args.size());
        t.r()->args.len = args.size();
        t.r()->args.data = copy.get();

        vln_str_t v = { 0, NULL };
        ASSERT_EQ(vln_http_arg(t.r(), (u_char *) c.name, strlen(c.name), &v),
                  c.rc);
        // After VLN_DECLINED the value is not looked at; the empty string in those rows is a
        // filler.
        if (c.rc == VLN_OK) {
            EXPECT_EQ(HttpParse::str(v), c.value);
        }
    }
}


TEST(HttpSplitArgs, AtTheFirstQuestionMark)
{
    HttpParse  t;

    // Later question marks belong to the arguments, as in "b?c", and a leading one leaves the URI
    // empty.
    struct { const char *in; const char *uri; const char *args; } cases[] = {
        { "/a?b=c", "/a", "b=c" },
        { "/a?b?c", "/a", "b?c" },
        { "/a?", "/a", "" },
        { "/a", "/a", "" },
        { "?x", "", "x" },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string in(c.in);
        vln_str_t uri = { in.size(), (u_char *) in.data() };
        // The arguments start out as seven bytes of junk, so the "/a" case shows that the call
        // empties them itself when there is no question mark.
        vln_str_t args = { 7, (u_char *) "garbage" };

        vln_http_split_args(t.r(), &uri, &args);
        EXPECT_EQ(std::string((char *) uri.data, uri.len), c.uri);
        EXPECT_EQ(std::string((char *) args.data, args.len), c.args);
    }
}
