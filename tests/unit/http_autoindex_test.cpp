/*
 * Listing bodies against the size computed for them: names of 1 to 60
 * bytes, multi-byte names, names needing every kind of escape, in each
 * format; the HTML line layout and the size column; the XML mend of
 * control bytes.  Each body is built in a heap block of exactly the
 * computed size, so ASan catches a byte written past it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vln_http_autoindex.h"


namespace {

// Names go in through add, and build turns them into one body: it points each entry at its name,
// measures it, asks for the total size, allocates just that many bytes and has them filled. names
// and entries run in parallel, so index i is the same file in both. The tests vary the page they
// get from page_of and compare the returned string; the last one sorts bare entries instead.
struct Listing {
    std::vector<std::string>                  names;
    std::vector<vln_http_autoindex_entry_t>   entries;

    // The entry's name stays zeroed here: a later push_back may move the strings, and a pointer
    // taken now would dangle.
    void add(const std::string &name, bool dir, vln_off_t size,
             vln_http_autoindex_page_t *page, vln_time_sec_t mtime = 0)
    {
        names.push_back(name);
        vln_http_autoindex_entry_t  e {};
        e.dir = dir;
        e.file = !dir;
        e.size = size;
        e.mtime = mtime;
        entries.push_back(e);
        (void) page;
    }

    /* the pointers settle once every name is in */
    std::string build(vln_http_autoindex_page_t *page)
    {
        for (size_t i = 0; i < entries.size(); i++) {
            entries[i].name.data = (u_char *) names[i].c_str();
            entries[i].name.len = names[i].size();
            // Needs the name set above, and must have run on every entry before the total is asked
            // for.
            vln_http_autoindex_measure(page, &entries[i]);
        }

        size_t  size = vln_http_autoindex_size(page, entries.data(),
                                               entries.size());
        EXPECT_GT(size, 0u);

        u_char  *buf = (u_char *) malloc(size);
        u_char  *end = vln_http_autoindex_build(page, entries.data(),
                                                entries.size(), buf);
        // The size is an upper bound, so a shorter body passes; the string is cut at the end the
        // builder returned.
        EXPECT_LE((size_t) (end - buf), size);
        std::string  out((char *) buf, end - buf);
        free(buf);
        return out;
    }
};

// The URI is a literal, so its pointer stays valid in the returned copy.
vln_http_autoindex_page_t
page_of(vln_uint_t format, bool utf8 = false, bool exact = true)
{
    vln_http_autoindex_page_t  page {};
    page.format = format;
    page.utf8 = utf8;
    page.exact_size = exact;
    page.uri.data = (u_char *) "/d/";
    page.uri.len = 3;
    return page;
}

TEST(Autoindex, EveryBodyFitsItsBuffer)
{
    const char  *pieces[] = { "a", "<", "&", "\"", "%", " ", "\xc3\xa9",
                              "\xe2\x82\xac", "\x01", "\x7f", "\\" };

    for (vln_uint_t format = 0; format < 4; format++) {
        for (int utf8 = 0; utf8 < 2; utf8++) {
            vln_http_autoindex_page_t  page = page_of(format, utf8,
                                                      format % 2);
            // The page only points at cb and uri, so both have to live until build is done.
            std::string  cb = std::string(128, 'c');
            page.callback.data = (u_char *) cb.data();
            page.callback.len = cb.size();
            std::string  uri = "/<&\"/";
            page.uri.data = (u_char *) uri.data();
            page.uri.len = uri.size();

            Listing  l;

            for (const char *piece : pieces) {
                for (size_t n = 1; n <= 60; n++) {
                    std::string  name;
                    // Whole pieces are added, so no multi-byte character is split and a name may
                    // pass n: a three-byte piece with n at 4 gives 6 bytes.
                    while (name.size() < n) {
                        name += piece;
                    }
                    // Odd lengths are directories. The shift spreads the sizes: n = 39 gives 39 <<
                    // 39, n = 40 gives 40 again. The time lies past the end of year 9999, so its
                    // year has five digits.
                    l.add(name, n % 2, (vln_off_t) n << (n % 40), &page,
                          253402300799 + 86400 * 400);
                }
            }

            // The largest signed 64-bit value, 19 digits long.
            l.add("big", false, 0x7fffffffffffffffLL, &page);
            std::string  out = l.build(&page);
            EXPECT_FALSE(out.empty());
        }
    }
}

TEST(Autoindex, HtmlLineLayout)
{
    vln_http_autoindex_page_t  page = page_of(VLN_HTTP_AUTOINDEX_HTML, true);
    Listing                    l;

    l.add(std::string(60, 'x'), false, 5, &page);
    l.add(std::string(50, 'd'), true, 0, &page);
    l.add("a b&", false, 12, &page);
    std::string  twenty;
    for (int i = 0; i < 20; i++) {
        twenty += "\xc3\xa9";
    }
    l.add(twenty, false, 1, &page);

    std::string  out = l.build(&page);
    std::string  date = " 01-Jan-1970 00:00 ";

    std::string  head = "<html>\r\n<head><title>Index of /d/</title></head>"
                        "\r\n<body>\r\n<h1>Index of /d/</h1><hr><pre>"
                        "<a href=\"../\">../</a>\r\n";
    EXPECT_EQ(out.substr(0, head.size()), head);

    // A name over 50 characters is shown as its first 47 and a three-column ending, 50 in all; the
    // link keeps all 60.
    EXPECT_NE(out.find("<a href=\"" + std::string(60, 'x') + "\">"
                       + std::string(47, 'x') + "..&gt;</a>" + date
                       + std::string(18, ' ') + "5\r\n"),
              std::string::npos) << out;
    // Exactly 50 characters are not cut. The directory's slash goes into the link but not into the
    // text shown.
    EXPECT_NE(out.find("<a href=\"" + std::string(50, 'd') + "/\">"
                       + std::string(50, 'd') + "</a>" + date
                       + std::string(18, ' ') + "-\r\n"),
              std::string::npos) << out;
    // Four characters and 46 spaces fill the 50 columns; the ampersand counts as one although it
    // is written as an entity.
    EXPECT_NE(out.find("<a href=\"a%20b%26\">a b&amp;</a>"
                       + std::string(46, ' ') + date),
              std::string::npos) << out;
    /* padded by characters, not bytes */
    EXPECT_NE(out.find("\">" + twenty + "</a>" + std::string(30, ' ')
                       + date),
              std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 28), "</pre><hr></body>\r\n</html>\r\n");
}

TEST(Autoindex, RoundedSizes)
{
    // Sizes are right-aligned in seven columns. 9999 is still shown in bytes; 10752 is 10.5K and
    // rounds up to 11K; one byte under 1G gives 1024M, so rounding does not move a size to the
    // next unit.
    struct { vln_off_t size; const char *shown; } cases[] = {
        { 9999, "   9999" }, { 10000, "    10K" }, { 10752, "    11K" },
        { 1048576, "     1M" }, { 1073741823, "  1024M" },
        { 1073741824, "     1G" }, { 0, "      0" },
    };

    for (auto &c : cases) {
        vln_http_autoindex_page_t  page = page_of(VLN_HTTP_AUTOINDEX_HTML,
                                                  false, false);
        Listing  l;
        l.add("f", false, c.size, &page);
        std::string  out = l.build(&page);
        // The time before and the line end after pin the padding: a field one column off is not
        // found.
        EXPECT_NE(out.find(std::string(" 00:00 ") + c.shown + "\r\n"),
                  std::string::npos) << c.size << out;
    }

    vln_http_autoindex_page_t  page = page_of(VLN_HTTP_AUTOINDEX_HTML,
                                              false, false);
    Listing  l;
    l.add("d", true, 4096, &page);
    EXPECT_NE(l.build(&page).find(" 00:00       -\r\n"), std::string::npos);
}

TEST(Autoindex, JsonAndXmlBodies)
{
    vln_http_autoindex_page_t  page = page_of(VLN_HTTP_AUTOINDEX_JSON);
    Listing                    none;

    EXPECT_EQ(none.build(&page), "[\r\n]");

    page.format = VLN_HTTP_AUTOINDEX_JSONP;
    page.callback.data = (u_char *) "cb.x_1";
    page.callback.len = 6;
    EXPECT_EQ(none.build(&page), "/* callback */\r\ncb.x_1([\r\n]);");

    // The callback is still set from the step before, and plain JSON must ignore it.
    page.format = VLN_HTTP_AUTOINDEX_JSON;
    Listing  l;
    l.add("s", true, 0, &page, 86400);
    l.add("q\"\x01", false, 7, &page, 86400);
    EXPECT_EQ(l.build(&page),
              "[\r\n{ \"name\":\"s\", \"type\":\"directory\", \"mtime\":"
              "\"Fri, 02 Jan 1970 00:00:00 GMT\" },"
              "\r\n{ \"name\":\"q\\\"\\u0001\", \"type\":\"file\", \"mtime\":"
              "\"Fri, 02 Jan 1970 00:00:00 GMT\", \"size\":7 }\r\n]");

    page.format = VLN_HTTP_AUTOINDEX_XML;
    Listing  x;
    // XML 1.0 cannot hold byte 1, even as a reference, so U+FFFD replaces it and one byte grows to
    // three; a tab is allowed and stays.
    x.add("a<\x01\t&", false, 3, &page, 86400);
    x.add("d", true, 0, &page, 0);
    EXPECT_EQ(x.build(&page),
              "<?xml version=\"1.0\"?>\r\n<list>\r\n"
              "<file mtime=\"1970-01-02T00:00:00Z\" size=\"3\">"
              "a&lt;\xef\xbf\xbd\t&amp;</file>\r\n"
              "<directory mtime=\"1970-01-01T00:00:00Z\">d</directory>\r\n"
              "</list>\r\n");
}

TEST(Autoindex, DirectoriesFirstThenBytes)
{
    vln_http_autoindex_entry_t  e[4] {};
    const char                 *n[] = { "b", "a", "Z", "c" };

    for (int i = 0; i < 4; i++) {
        e[i].name.data = (u_char *) n[i];
        e[i].name.len = 1;
        // Only "c" is a directory, and it would sort last by name, so it comes first only if the
        // kind is compared before the name.
        e[i].dir = (i == 3);
    }

    qsort(e, 4, sizeof(e[0]), vln_http_autoindex_compare);

    EXPECT_STREQ((char *) e[0].name.data, "c");
    EXPECT_STREQ((char *) e[1].name.data, "Z");
    EXPECT_STREQ((char *) e[2].name.data, "a");
    EXPECT_STREQ((char *) e[3].name.data, "b");
}

} // namespace
