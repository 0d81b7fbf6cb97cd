/*
 * Sizes, offsets, times and HTTP dates: tables of texts and results,
 * the overflow edges, and HTTP dates checked against the C library's
 * own conversion over a long run of days.
 */
#include "vln_core.h"
#include "vln_parse.h"
#include "vln_parse_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// The result only points into s: nothing is copied and no terminator is counted. The string must
// therefore outlive every use of the returned value, which is why callers pass a named variable
// and not a temporary.
vln_str_t
str(const std::string &s)
{
    vln_str_t  v;

    v.len = s.size();
    v.data = (u_char *) s.data();
    return v;
}


// An expected value of -1 means the text must be refused. No valid entry can collide with it,
// since a text with a minus sign is refused as well.
struct NumberCase {
    const char  *text;
    int64_t      expected;
};


TEST(ParseSize, Table)
{
    // The last four rows sit on either side of the signed 64-bit limit. 9007199254740991 is 2^53 -
    // 1, and times 1024 it gives 2^63 - 1024, which fits; one more gives 2^63, which does not. For
    // m the same edge is at 2^43. The g suffix is refused here, though the offset parser takes it.
    const NumberCase cases[] = {
        { "16k", 16384 },
        { "16K", 16384 },
        { "1m", 1048576 },
        { "1M", 1048576 },
        { "0", 0 },
        { "0k", 0 },
        { "512", 512 },
        { "1g", -1 },
        { "", -1 },
        { "k", -1 },
        { "-1", -1 },
        { "1 k", -1 },
        { "1kk", -1 },
        { "1.5k", -1 },
        { "9223372036854775807", INT64_MAX },
        { "9223372036854775808", -1 },
        { "9007199254740991k", 9007199254740991LL * 1024 },
        { "9007199254740992k", -1 },
        { "8796093022207m", 8796093022207LL * 1048576 },
        { "8796093022208m", -1 },
    };

    for (const auto &c : cases) {
        // The copy has to stay in a named variable until the parse is done, because s points into
        // it.
        std::string text = c.text;
        vln_str_t s = str(text);
        EXPECT_EQ((int64_t) vln_parse_size(&s), c.expected) << c.text;
    }
}


TEST(ParseOffset, Table)
{
    // The g edge is at 2^33: 8589934591 times 2^30 is 2^63 - 2^30 and fits, while 8589934592
    // reaches 2^63 and must be refused. A bare suffix or an unlisted one such as t is an error,
    // not a zero.
    const NumberCase cases[] = {
        { "2g", 2147483648LL },
        { "2G", 2147483648LL },
        { "1k", 1024 },
        { "3m", 3145728 },
        { "77", 77 },
        { "", -1 },
        { "g", -1 },
        { "1t", -1 },
        { "8589934591g", 8589934591LL * 1073741824 },
        { "8589934592g", -1 },
        { "9007199254740992k", -1 },
        { "9223372036854775807", INT64_MAX },
        { "9223372036854775808", -1 },
    };

    for (const auto &c : cases) {
        std::string text = c.text;
        vln_str_t s = str(text);
        EXPECT_EQ((int64_t) vln_parse_offset(&s), c.expected) << c.text;
    }
}


// Each text is parsed in both modes, chosen by the second argument of vln_parse_time. A text may
// be valid in only one of them: ms is refused in seconds mode, and y and M are refused in
// milliseconds mode.
struct TimeCase {
    const char  *text;
    int64_t      msec;     /* milliseconds mode */
    int64_t      sec;      /* seconds mode */
};


// Units must come from larger to smaller without repeats, so "5m1h" and "1s1s" fail. A number
// without a unit counts as seconds and is added to the sum: "5m 10 " is 300 + 10 = 310. The rows
// with two bare numbers or a trailing space pin down exact results that a rewrite of the parser
// could easily change.
TEST(ParseTime, Table)
{
    // The same digits can overflow in one mode only. 9223372036854776 is fine as seconds, but
    // times 1000 it passes INT64_MAX. 106751991167300d is 9223372036854720000 seconds, and one
    // more day goes over the limit. In "9223372036854775807s1" the seconds fit by themselves and
    // it is the final addition of 1 that overflows.
    const TimeCase cases[] = {
        { "1h 30m", 5400000, 5400 },
        { "1h30m", 5400000, 5400 },
        { "500ms", 500, -1 },
        { "1s500ms", 1500, -1 },
        { "10", 10000, 10 },
        { "30", 30000, 30 },
        { "1d1d", -1, -1 },
        { "5m1h", -1, -1 },
        { "1y", -1, 31536000 },
        { "1M", -1, 2592000 },
        { "1y1M", -1, 31536000 + 2592000 },
        { "2w", 2 * 604800000LL, 2 * 604800 },
        { "1d", 86400000, 86400 },
        { "1ms", 1, -1 },
        { "m", -1, -1 },
        { "s", -1, -1 },
        { "", -1, -1 },
        { "1x", -1, -1 },
        { "1h  30m  ", 5400000, 5400 },
        { "1w2d3h4m5s", (604800 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5) * 1000LL,
          604800 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5 },
        { "10 20", 30000, 30 },
        { "10 20 30", -1, -1 },
        { "10 5m", -1, -1 },
        { "5s 10", 15000, 15 },
        { "5s 10 ", -1, -1 },
        { "5m 10 ", 310000, 310 },
        { "1ms1ms", -1, -1 },
        { "1s1s", -1, -1 },
        { "9223372036854775807", -1, INT64_MAX },
        { "9223372036854775808", -1, -1 },
        { "9223372036854775ms", 9223372036854775LL, -1 },
        { "9223372036854775", 9223372036854775000LL, 9223372036854775LL },
        { "9223372036854776", -1, 9223372036854776LL },
        { "106751991167300d", -1, 106751991167300LL * 86400 },
        { "106751991167301d", -1, -1 },
        { "106751991167d", 106751991167LL * 86400000, 106751991167LL * 86400 },
        { "106751991168d", -1, 106751991168LL * 86400 },
        { "9223372036854775807s1", -1, -1 },
    };

    for (const auto &c : cases) {
        std::string text = c.text;
        vln_str_t s = str(text);
        EXPECT_EQ((int64_t) vln_parse_time(&s, 0), c.msec) << "msec " << c.text;
        EXPECT_EQ((int64_t) vln_parse_time(&s, 1), c.sec) << "sec " << c.text;
    }
}


// Parses a private copy, so the caller's string is not exposed to the non-const pointer. The
// length is passed explicitly, which lets the table hold texts cut short at any point.
int64_t
http_time(const std::string &s)
{
    std::string copy = s;
    return (int64_t) vln_parse_http_time((u_char *) copy.data(), copy.size());
}


struct DateCase {
    const char  *text;
    int64_t      expected;
};


TEST(ParseHttpTime, Table)
{
    // Two-digit years from 70 up mean 19xx and lower ones 20xx, as the 70, 94 and 20 rows show.
    // Text after the seconds may be absent or arbitrary. 2000 is a leap year because 400 divides
    // it, while 2001 is not. Second 60 is refused, so leap seconds cannot be expressed.
    const DateCase cases[] = {
        { "Sun, 06 Nov 1994 08:49:37 GMT", 784111777 },
        { "Sunday, 06-Nov-94 08:49:37 GMT", 784111777 },
        { "Sun Nov  6 08:49:37 1994", 784111777 },
        { "Sun Nov 06 08:49:37 1994", 784111777 },
        { "Sun,  06 Nov 1994 08:49:37 GMT", 784111777 },
        { "Sun, 06 Nov 1994 08:49:37", 784111777 },
        { "Sun, 06 Nov 1994 08:49:37 XYZ", 784111777 },
        { "Thu, 01 Jan 1970 00:00:00 GMT", 0 },
        { "Thursday, 01-Jan-70 00:00:00 GMT", 0 },
        { "Wed, 01 Jan 2020 00:00:00 GMT", 1577836800 },
        { "Wednesday, 01-Jan-20 00:00:00 GMT", 1577836800 },
        { "Thu, 29 Feb 2001 00:00:00 GMT", -1 },
        { "Tue, 29 Feb 2000 00:00:00 GMT", 951782400 },
        { "Sun, 29 Feb 1900 00:00:00 GMT", -1 },
        { "Mon, 30 Feb 2004 00:00:00 GMT", -1 },
        { "Sun, 31 Apr 1994 00:00:00 GMT", -1 },
        { "Sun, 06 Nov 1994 24:00:00 GMT", -1 },
        { "Sun, 06 Nov 1994 23:60:00 GMT", -1 },
        { "Sun, 06 Nov 1994 23:59:60 GMT", -1 },
        { "Sun, 06 Xyz 1994 08:49:37 GMT", -1 },
        { "Sun, 06 Nov 94 08:49:37 GMT", -1 },
        { "Sun, 06/Nov/1994 08:49:37 GMT", -1 },
        { "Sun, 6 Nov 1994 08:49:37 GMT", -1 },
        { "Sun, 06 Nov 1994 08-49-37 GMT", -1 },
        { "Sun, 06 Nov 1994 08:49:3", -1 },
        { "Sun Nov  6 08:49:37", -1 },
        { "Sun Nov  6 08:49:37 94", -1 },
        { "Sun Nov x6 08:49:37 1994", -1 },
        { "SunNov6", -1 },
        { "", -1 },
        { "Sun, ", -1 },
        /* before 1970 the formula gives negative numbers: refused */
        { "Wed, 31 Dec 1969 23:59:59 GMT", -1 },
        { "Mon, 01 Jan 1900 00:00:00 GMT", -1 },
        { "Wed Dec 31 23:59:59 1969", -1 },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(http_time(c.text), c.expected) << c.text;
    }
}


/* Only the letters that tell months apart are read. */
TEST(ParseHttpTime, MonthLetters)
{
    // F needs no further letter. For J, a second letter a gives January; otherwise a third letter
    // n gives June and anything else July. For M the third letter decides, so "Mxr" is still
    // March.
    const struct {
        const char  *month;
        int          index;
    } months[] = {
        { "Jan", 0 }, { "Jaz", 0 }, { "Feb", 1 }, { "Fxx", 1 },
        { "Mar", 2 }, { "Mxr", 2 }, { "Apr", 3 }, { "May", 4 },
        { "Jun", 5 }, { "Jxn", 5 }, { "Jul", 6 }, { "Jxx", 6 },
        { "Aug", 7 }, { "Sep", 8 }, { "Oct", 9 }, { "Nov", 10 },
        { "Dec", 11 },
    };

    for (const auto &m : months) {
        std::string text = std::string("Sun, 01 ") + m.month
                           + " 2001 00:00:00 GMT";

        // Zeroing matters because timegm also reads the hour, minute and second. The year counts
        // from 1900, so 101 matches the 2001 in the text. The weekday stays "Sun" for all months,
        // so a wrong weekday must not cause a refusal.
        struct tm tm = {};
        tm.tm_year = 101;
        tm.tm_mon = m.index;
        tm.tm_mday = 1;

        EXPECT_EQ(http_time(text), (int64_t) timegm(&tm)) << text;
    }

    // The first letter is case-sensitive and must belong to some month.
    EXPECT_EQ(http_time("Sun, 01 jan 2001 00:00:00 GMT"), -1);
    EXPECT_EQ(http_time("Sun, 01 Qan 2001 00:00:00 GMT"), -1);
}


/* Every day from 1970 to 2200 at a changing time of day, in all three
 * forms, against timegm. */
TEST(ParseHttpTime, AgainstTimegm)
{
    // Both arrays follow the numbering of struct tm, with January and Sunday at 0, so its fields
    // index them directly.
    static const char *mon[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    static const char *wday[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri",
                                  "Sat" };
    char  buf[64];
    int   n;

    n = 0;

    // The end, 7258118400, is 1 January 2200 at midnight and is not included. Each step is one day
    // plus 3607 seconds, so the time of day moves on by 1:00:07 a round. When it wraps past
    // midnight, one calendar date is stepped over.
    for (int64_t t = 0; t < 7258118400LL; t += 86400 + 3607) {
        time_t tt = (time_t) t;
        struct tm tm;
        gmtime_r(&tt, &tm);

        snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                 wday[tm.tm_wday], tm.tm_mday, mon[tm.tm_mon],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        // A fatal assertion stops at the first mismatch; otherwise one parser error could print
        // tens of thousands of failures.
        ASSERT_EQ(http_time(buf), t) << buf;

        // This form pads a one-digit day with a space, hence %2d where the others use %02d.
        snprintf(buf, sizeof(buf), "%s %s %2d %02d:%02d:%02d %04d",
                 wday[tm.tm_wday], mon[tm.tm_mon], tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
        ASSERT_EQ(http_time(buf), t) << buf;

        // From 2070 on, a two-digit year would read as 19xx, so this form is tried only for
        // tm_year below 170. For 2005 tm_year is 105, and 105 % 100 prints as "05".
        if (tm.tm_year < 170) {
            snprintf(buf, sizeof(buf), "Day, %02d-%s-%02d %02d:%02d:%02d GMT",
                     tm.tm_mday, mon[tm.tm_mon], tm.tm_year % 100,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
            ASSERT_EQ(http_time(buf), t) << buf;
        }

        n++;
    }

    // The loop makes 80640 rounds. The check catches a changed step or bound that would quietly
    // leave little tested.
    EXPECT_GT(n, 80000);
}


/* Every second before the epoch that the four-digit forms can write is
 * refused, not returned as a negative time. */
TEST(ParseHttpTime, BeforeEpoch)
{
    // Starting at 1000 keeps the year at four digits without padding.
    for (int year = 1000; year < 1970; year += 7) {
        std::string text = "Mon, 15 Jun " + std::to_string(year)
                           + " 12:00:00 GMT";
        EXPECT_EQ(http_time(text), -1) << text;
    }

    // This second would compute to -1 anyway. It is the June dates above, with large negative
    // values, that tell a refusal from a raw result.
    EXPECT_EQ(http_time("Wed, 31 Dec 1969 23:59:59 GMT"), -1);
    EXPECT_EQ(http_time("Thu, 01 Jan 1970 00:00:01 GMT"), 1);
}

} // namespace
