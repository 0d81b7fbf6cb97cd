/*
 * The time cache, the calendar split and the date texts.
 */
#include "vln_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string
text(const vln_str_t &s)
{
    return std::string((const char *) s.data, s.len);
}

// The text libc gives for t split as UTC, whatever TZ says, so expected values do not move with
// the zone under test. A caller that wants local time adds the offset to t beforehand. A result
// that does not fit buf makes strftime return 0, which gives an empty string.
std::string
strftime_utc(const char *fmt, time_t t)
{
    struct tm  tm;
    char       buf[128];

    gmtime_r(&t, &tm);
    size_t n = strftime(buf, sizeof(buf), fmt, &tm);
    return std::string(buf, n);
}

/* Runs with TZ set to a zone, then puts the old zone back. */
class TimesZone {
public:
    explicit TimesZone(const char *tz)
    {
        const char *old = getenv("TZ");
        // An unset TZ and an empty one are different settings to libc, so the flag remembers which
        // of them to put back.
        had_ = old != nullptr;
        if (had_) {
            // Copied before setenv, which may change or free the text that getenv returned.
            old_ = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }

    ~TimesZone()
    {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        // The cached texts still carry the test's zone, and an update within the same second would
        // leave them so. Zeroing the second makes the update build them again in the restored
        // zone. It also drops any made-up time a test stored in the slot.
        vln_cached_time->sec = 0;
        vln_time_update();
    }

private:
    bool         had_;
    std::string  old_;
};

// Makes the next update a full one even if the clock has not reached a new second: zero never
// equals the present second, so the cache moves on to another slot and formats its texts again.
// The slot being left keeps the zero.
void
force_refresh()
{
    vln_cached_time->sec = 0;
    vln_time_update();
}

class TimesCache : public ::testing::Test {
protected:
    // The tests and force_refresh() dereference vln_cached_time, so the cache is set up before the
    // first of them, also when one test is run alone.
    static void SetUpTestSuite() { vln_time_init(); }
};

}  // namespace


/* ---- the calendar split ---- */

void
expect_same_as_libc(vln_time_sec_t t)
{
    vln_tm_t   tm;
    struct tm  ref;
    time_t     tt = (time_t) t;

    vln_gmtime(t, &tm);
    gmtime_r(&tt, &ref);

    // vln_tm_t holds the full year and months from 1, while struct tm counts years from 1900 and
    // months from 0. A failed ASSERT returns from this helper only, so loops that call it have to
    // look for the failure themselves.
    ASSERT_EQ(tm.year, ref.tm_year + 1900) << t;
    ASSERT_EQ(tm.mon, ref.tm_mon + 1) << t;
    ASSERT_EQ(tm.mday, ref.tm_mday) << t;
    ASSERT_EQ(tm.wday, ref.tm_wday) << t;
    ASSERT_EQ(tm.hour, ref.tm_hour) << t;
    ASSERT_EQ(tm.min, ref.tm_min) << t;
    ASSERT_EQ(tm.sec, ref.tm_sec) << t;
}

TEST(TimesCalendar, EveryDayUpTo9999MatchesLibc)
{
    /* a different second of the day for each day covers the clock too */
    for (vln_time_sec_t day = 0; day <= 2932896; day++) {
        // Day 2932896 is 9999-12-31. Day 1 is tried at second 7919, which is 02:11:59, and day 11
        // at 87109 - 86400 = 709, which is 00:11:49. As 7919 shares no factor with 86400, any
        // 86400 days in a row hit each second of the day once.
        expect_same_as_libc(day * 86400 + (day * 7919) % 86400);
        // Without this stop, one wrong rule in the split could print millions of failures.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

TEST(TimesCalendar, RandomSecondsMatchLibc)
{
    // A fixed seed, so that a failing second comes up again on the next run.
    std::mt19937_64 rng(20240229);
    // The upper bound is the last second of 9999: 2932897 * 86400 - 1.
    std::uniform_int_distribution<vln_time_sec_t> dist(0, 253402300799LL);

    for (int i = 0; i < 200000; i++) {
        expect_same_as_libc(dist(rng));
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

TEST(TimesCalendar, DayEdgesMatchLibc)
{
    /* the first and last second of the days around leap days and years */
    static const int dates[][3] = {
        {1970, 1, 1}, {1972, 2, 29}, {1972, 3, 1}, {1999, 12, 31},
        {2000, 2, 29}, {2000, 3, 1}, {2024, 2, 29}, {2024, 3, 1},
        {2100, 2, 28}, {2100, 3, 1}, {2400, 2, 29}, {9999, 12, 31},
    };

    for (const auto &d : dates) {
        struct tm tm = {};
        tm.tm_year = d[0] - 1900;
        tm.tm_mon = d[1] - 1;
        tm.tm_mday = d[2];
        // timegm reads the fields as UTC, so t is midnight of the date in any zone, and t + 86399
        // is the last second of the same day.
        time_t t = timegm(&tm);

        expect_same_as_libc(t);
        expect_same_as_libc(t + 86399);

        vln_tm_t got;
        vln_gmtime(t, &got);
        // Checked against the table as well, so the result does not rest on libc alone.
        EXPECT_EQ(got.year, d[0]);
        EXPECT_EQ(got.mon, d[1]);
        EXPECT_EQ(got.mday, d[2]);
    }
}

TEST(TimesCalendar, OutOfRangeIsClamped)
{
    // Times before 1970 give its first second, a Thursday (4, with Sunday as 0); times past 9999
    // give its last second. The case with + 5 shows that the clock is clamped together with the
    // date: a split of the remainder alone would say 00:00:05.
    struct {
        vln_time_sec_t  t;
        int             year, mon, mday, wday, hour, min, sec;
    } cases[] = {
        { -1,                    1970, 1, 1, 4, 0, 0, 0 },
        { INT64_MIN,             1970, 1, 1, 4, 0, 0, 0 },
        { 2932897LL * 86400,     9999, 12, 31, 5, 23, 59, 59 },
        { 2932897LL * 86400 + 5, 9999, 12, 31, 5, 23, 59, 59 },
        { INT64_MAX,             9999, 12, 31, 5, 23, 59, 59 },
    };

    /* 9999-12-31 is a Friday */
    expect_same_as_libc(2932896LL * 86400);

    for (const auto &c : cases) {
        vln_tm_t tm;
        // A marker value: the split has to leave this field as the caller set it.
        tm.msec = 777;
        vln_gmtime(c.t, &tm);
        EXPECT_EQ(tm.year, c.year) << c.t;
        EXPECT_EQ(tm.mon, c.mon) << c.t;
        EXPECT_EQ(tm.mday, c.mday) << c.t;
        EXPECT_EQ(tm.wday, c.wday) << c.t;
        EXPECT_EQ(tm.hour, c.hour) << c.t;
        EXPECT_EQ(tm.min, c.min) << c.t;
        EXPECT_EQ(tm.sec, c.sec) << c.t;
        EXPECT_EQ(tm.msec, 777) << "milliseconds are not the split's";
    }
}


/* ---- date texts ---- */

TEST(TimesText, HttpTimeMatchesStrftime)
{
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<vln_time_sec_t> dist(0, 253402300799LL);
    u_char buf[64];

    for (int i = 0; i < 20000; i++) {
        // The epoch itself is tried first, as the random draw would hardly ever hit it.
        vln_time_sec_t t = (i == 0) ? 0 : dist(rng);
        u_char *end = vln_http_time(buf, t);
        // The text's length comes from the returned end pointer, so nothing here relies on a
        // closing zero byte.
        ASSERT_EQ(std::string((char *) buf, end - buf),
                  strftime_utc("%a, %d %b %Y %H:%M:%S GMT", (time_t) t));
        ASSERT_EQ(end - buf, 29);
    }
}

TEST(TimesText, CookieTimeTwoDigitYearsEndWith2037)
{
    struct {
        int          year;
        const char  *fmt;
    } cases[] = {
        { 1970, "%a, %d-%b-%y %H:%M:%S GMT" },
        { 2001, "%a, %d-%b-%y %H:%M:%S GMT" },
        { 2037, "%a, %d-%b-%y %H:%M:%S GMT" },
        { 2038, "%a, %d-%b-%Y %H:%M:%S GMT" },
        { 9999, "%a, %d-%b-%Y %H:%M:%S GMT" },
    };
    u_char buf[64];

    for (const auto &c : cases) {
        // The first and the last second of each year, so the switch is pinned to the exact second:
        // 31-Dec-37 23:59:59 is followed by 01-Jan-2038 00:00:00.
        for (int edge = 0; edge < 2; edge++) {
            struct tm tm = {};
            tm.tm_year = c.year - 1900;
            tm.tm_mon = edge ? 11 : 0;
            tm.tm_mday = edge ? 31 : 1;
            tm.tm_hour = edge ? 23 : 0;
            tm.tm_min = edge ? 59 : 0;
            tm.tm_sec = edge ? 59 : 0;
            time_t t = timegm(&tm);

            u_char *end = vln_http_cookie_time(buf, t);
            EXPECT_EQ(std::string((char *) buf, end - buf),
                      strftime_utc(c.fmt, t));
        }
    }
}


/* ---- the cache ---- */

TEST_F(TimesCache, InitSetsLengthsAndPointsAtSlotZero)
{
    vln_time_init();

    EXPECT_EQ(vln_cached_err_log_time.len, 19u);
    EXPECT_EQ(vln_cached_http_time.len, 29u);
    EXPECT_EQ(vln_cached_http_log_time.len, 26u);
    EXPECT_EQ(vln_cached_http_log_iso8601.len, 25u);
    EXPECT_EQ(vln_cached_syslog_time.len, 15u);

    ASSERT_NE(vln_cached_time, nullptr);
    EXPECT_NE(vln_cached_time->sec, 0);
    EXPECT_LT(vln_cached_time->msec, 1000u);
    // vln_current_msec counts milliseconds since the epoch, so whole seconds of it equal the
    // cached second.
    EXPECT_EQ(vln_current_msec / 1000, (vln_msec_t) vln_cached_time->sec);
}

TEST_F(TimesCache, TextsFollowTheZone)
{
    /* zones given as POSIX TZ values: the sign there is west of UTC */
    struct {
        const char  *tz;
        // Minutes east of UTC, the opposite sign of the TZ text: "CCC-5:30" gives 330.
        vln_int_t    gmtoff;
        // The half-hour zone west of UTC checks that the sign survives when the hour part is zero:
        // -30 has to print as -0030.
        const char  *access_zone;
        const char  *iso_zone;
    } cases[] = {
        { "UTC0",      0,    "+0000", "+00:00" },
        { "AAA+0:30",  -30,  "-0030", "-00:30" },
        { "BBB+5:30",  -330, "-0530", "-05:30" },
        { "CCC-5:30",  330,  "+0530", "+05:30" },
        { "DDD-14",    840,  "+1400", "+14:00" },
        { "EEE+12",    -720, "-1200", "-12:00" },
    };

    for (const auto &c : cases) {
        // Has to come before the refresh, which reads the zone, and lives for one round of the
        // loop, so each case starts from the old zone.
        TimesZone zone(c.tz);

        force_refresh();

        vln_time_sec_t sec = vln_cached_time->sec;
        EXPECT_EQ(vln_cached_time->gmtoff, c.gmtoff) << c.tz;

        // Shifting the second by the offset lets the UTC formatter print local time: for 330
        // minutes, 19800 seconds are added.
        time_t local = (time_t) (sec + c.gmtoff * 60);

        // The HTTP date stays in UTC in every zone; the other four texts follow local time.
        EXPECT_EQ(text(vln_cached_http_time),
                  strftime_utc("%a, %d %b %Y %H:%M:%S GMT", sec)) << c.tz;
        EXPECT_EQ(text(vln_cached_err_log_time),
                  strftime_utc("%Y/%m/%d %H:%M:%S", local)) << c.tz;
        EXPECT_EQ(text(vln_cached_http_log_time),
                  strftime_utc("%d/%b/%Y:%H:%M:%S ", local) + c.access_zone)
            << c.tz;
        EXPECT_EQ(text(vln_cached_http_log_iso8601),
                  strftime_utc("%Y-%m-%dT%H:%M:%S", local) + c.iso_zone)
            << c.tz;
        // %e pads a one-digit day with a space, which keeps this text at 15 characters all month.
        EXPECT_EQ(text(vln_cached_syslog_time),
                  strftime_utc("%b %e %H:%M:%S", local)) << c.tz;
    }
}

TEST_F(TimesCache, SameSecondOnlyMovesMilliseconds)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        vln_time_t *tp = vln_cached_time;
        vln_time_sec_t sec = tp->sec;
        u_char *texts[] = {
            vln_cached_err_log_time.data, vln_cached_http_time.data,
            vln_cached_http_log_time.data, vln_cached_http_log_iso8601.data,
            vln_cached_syslog_time.data,
        };

        vln_time_update();

        // A new second moves the cache to another slot, so the comparisons below would fail for a
        // good reason.
        if (vln_cached_time->sec != sec) {
            continue;   /* a second went by in between: try again */
        }

        EXPECT_EQ(vln_cached_time, tp);
        EXPECT_EQ(vln_cached_err_log_time.data, texts[0]);
        EXPECT_EQ(vln_cached_http_time.data, texts[1]);
        EXPECT_EQ(vln_cached_http_log_time.data, texts[2]);
        EXPECT_EQ(vln_cached_http_log_iso8601.data, texts[3]);
        EXPECT_EQ(vln_cached_syslog_time.data, texts[4]);
        // tp is the slot from before the update, so this also shows that its milliseconds were
        // rewritten in place.
        EXPECT_EQ(vln_current_msec,
                  (vln_msec_t) tp->sec * 1000 + tp->msec);
        return;
    }

    FAIL() << "no two refreshes fell in one second";
}

TEST_F(TimesCache, RingWrapsAfter64Seconds)
{
    std::vector<vln_time_t *> seen;
    std::vector<u_char *> texts;

    vln_time_t *first = vln_cached_time;

    // Each forced refresh takes one slot, so a full round visits every slot and ends where it
    // began.
    for (int i = 0; i < VLN_TIME_SLOTS; i++) {
        force_refresh();
        seen.push_back(vln_cached_time);
        texts.push_back(vln_cached_http_time.data);
    }

    /* 64 distinct slots and text entries, the last one back at the start */
    std::sort(seen.begin(), seen.end());
    // std::unique only finds equal neighbours, so both lists are sorted first.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
    EXPECT_EQ(vln_cached_time, first);

    vln_time_t *second = vln_cached_time;
    force_refresh();
    EXPECT_NE(vln_cached_time, second);
}

TEST_F(TimesCache, HeldLockChangesNothing)
{
    force_refresh();

    vln_time_t *tp = vln_cached_time;
    vln_msec_t msec = vln_current_msec;
    u_char *http = vln_cached_http_time.data;

    // Taken by hand to stand for another thread in the middle of an update. The update has to
    // return at once: waiting would hang this single-threaded test.
    vln_time_lock = 1;
    // Makes a refresh due, so that if nothing changes, the lock is the reason.
    tp->sec = 0;

    vln_time_update();

    EXPECT_EQ(vln_cached_time, tp);
    EXPECT_EQ(tp->sec, 0);
    EXPECT_EQ(vln_current_msec, msec);
    EXPECT_EQ(vln_cached_http_time.data, http);
    // An update that did not get the lock must not release it for its holder.
    EXPECT_EQ(vln_time_lock, 1u);

    vln_time_lock = 0;
    // The slot's second is still zero, so with the lock free this update does the full refresh
    // that was held back.
    vln_time_update();

    EXPECT_NE(vln_cached_time, tp);
    EXPECT_NE(vln_cached_time->sec, 0);
    EXPECT_EQ(vln_time_lock, 0u);
}

TEST_F(TimesCache, ConcurrentRefreshersAndReaders)
{
    std::atomic<bool> stop(false);
    // The readers count failures here, and the main thread asserts once after they have ended.
    std::atomic<int> bad(0);

    std::vector<std::thread> threads;

    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            for (int n = 0; n < 20000; n++) {
                vln_time_update();
            }
        });
    }

    for (int i = 0; i < 2; i++) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                // Only the pointer is loaded, as the text's length is fixed at 19. The acquire
                // order keeps the reads of the text after the read of the pointer.
                u_char *p = __atomic_load_n(&vln_cached_err_log_time.data,
                                            __ATOMIC_ACQUIRE);
                struct tm tm = {};
                std::string s((char *) p, 19);
                // A text caught half written would most likely not parse as a date.
                if (strptime(s.c_str(), "%Y/%m/%d %H:%M:%S", &tm) == nullptr)
                {
                    bad++;
                }
                vln_time_t *tp = __atomic_load_n(&vln_cached_time,
                                                 __ATOMIC_ACQUIRE);
                if (tp->msec >= 1000) {
                    bad++;
                }
            }
        });
    }

    // The refreshers occupy the first four places and end by themselves. The readers loop until
    // stop is set, so it is set after these joins, which keeps them reading during all updates,
    // and before their own joins, which would otherwise never return.
    for (int i = 0; i < 4; i++) {
        threads[i].join();
    }
    stop = true;
    threads[4].join();
    threads[5].join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(vln_time_lock, 0u);
}


/* ---- the next time of day ---- */

TEST_F(TimesCache, NextTimeOfDay)
{
    /* central Europe: +1, and +2 from the last Sunday of March */
    TimesZone zone("CET-1CEST,M3.5.0,M10.5.0/3");

    auto utc = [](int y, int mo, int d, int h, int mi) {
        struct tm tm = {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        return (vln_time_sec_t) timegm(&tm);
    };

    struct {
        // now and expect are seconds since the epoch, when is seconds after local midnight.
        vln_time_sec_t  now;
        vln_time_sec_t  when;
        vln_time_sec_t  expect;
    } cases[] = {
        /* 12:00 local on 7 March: later today, or tomorrow */
        { utc(2024, 3, 7, 11, 0), 14 * 3600, utc(2024, 3, 7, 13, 0) },
        { utc(2024, 3, 7, 11, 0), 10 * 3600 + 30 * 60,
          utc(2024, 3, 8, 9, 30) },
        /* exactly now counts as past */
        { utc(2024, 3, 7, 11, 0), 12 * 3600, utc(2024, 3, 8, 11, 0) },
        /* month end: 32 March is 1 April */
        { utc(2024, 3, 31, 20, 0), 1 * 3600, utc(2024, 3, 31, 23, 0) },
        /* tomorrow is summer time: 10:00 there is 08:00 UTC */
        { utc(2024, 3, 30, 11, 0), 10 * 3600, utc(2024, 3, 31, 8, 0) },
        /* and back to winter time */
        { utc(2024, 10, 26, 10, 0), 9 * 3600, utc(2024, 10, 27, 8, 0) },
    };

    for (const auto &c : cases) {
        // Sets the time the function starts from. No update may come in between, as it would put
        // the real time back; the zone's destructor does that at the end of the test.
        vln_cached_time->sec = c.now;
        // In the last case 09:00 of the next day is 08:00 UTC in winter time. Adding 86400 to
        // today's 09:00, which is 07:00 UTC, would be an hour early, so the next day has to be
        // worked out as a local date.
        EXPECT_EQ(vln_next_time(c.when), c.expect)
            << "now " << c.now << " when " << c.when;
    }
}
