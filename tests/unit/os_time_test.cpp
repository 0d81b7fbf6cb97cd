#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "velno.h"

namespace {

/* Runs the test under the given TZ and puts the old one back. */
class OsTimeZone : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        saved_tz_ = tz ? tz : "";
    }

    void TearDown() override
    {
        if (had_tz_) {
            setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    void use_zone(const std::string &tz)
    {
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }

    /* Today's zero-based day of the year in a zone 5 hours west. */
    int today_west5()
    {
        use_zone("VLS5");
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        return tm.tm_yday;
    }

    /* A rule 5 hours west with daylight saving (4 hours west) on the
     * zero-based days from..to, which may wrap over the new year. */
    std::string rule(int from, int to)
    {
        return "VLS5VLD4," + std::to_string(from) + "/0,"
               + std::to_string(to) + "/0";
    }

    /* Rules whose daylight period holds today, and one that does not. */
    std::string rule_with_today()
    {
        int d = today_west5();
        return (d >= 1 && d <= 362) ? rule(d - 1, d + 2) : rule(355, 5);
    }

    std::string rule_without_today()
    {
        int d = today_west5();
        int from = d >= 180 ? d - 120 : d + 120;
        return rule(from, from + 3);
    }

private:
    bool         had_tz_ = false;
    std::string  saved_tz_;
};


TEST(OsClock, MatchesTheRealtimeClock)
{
    int64_t          sec, usec;
    struct timespec  before, after;

    clock_gettime(CLOCK_REALTIME, &before);
    vln_gettimeofday(&sec, &usec);
    clock_gettime(CLOCK_REALTIME, &after);

    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 1000000);

    /* within a second of the C library's clock, read on both sides */
    double t = (double) sec + (double) usec / 1e6;
    EXPECT_GE(t, (double) before.tv_sec - 1.0);
    EXPECT_LE(t, (double) after.tv_sec + 2.0);
}

TEST(OsClock, MovesForwardInMicroseconds)
{
    int64_t  s1, u1, s2, u2;

    vln_gettimeofday(&s1, &u1);
    struct timespec pause = { 0, 20 * 1000 * 1000 };
    nanosleep(&pause, nullptr);
    vln_gettimeofday(&s2, &u2);

    int64_t elapsed = (s2 - s1) * 1000000 + (u2 - u1);
    EXPECT_GE(elapsed, 15000);
    EXPECT_LT(elapsed, 5000000);
}

TEST_F(OsTimeZone, BiasSignIsMinutesEastOfUtc)
{
    use_zone("VLE-3");
    EXPECT_EQ(vln_gettimezone(), 180);

    use_zone("VLW5");
    EXPECT_EQ(vln_gettimezone(), -300);

    use_zone("VLI-5:30");
    EXPECT_EQ(vln_gettimezone(), 330);

    use_zone("UTC0");
    EXPECT_EQ(vln_gettimezone(), 0);
}

TEST_F(OsTimeZone, DaylightSavingChangesTheOffset)
{
    use_zone(rule_with_today());
    EXPECT_EQ(vln_gettimezone(), -240);

    use_zone(rule_without_today());
    EXPECT_EQ(vln_gettimezone(), -300);
}

TEST_F(OsTimeZone, LocalTimeCarriesTheDaylightFlag)
{
    vln_libc_tm_t  tm;
    time_t         now = time(nullptr);

    use_zone(rule_with_today());
    vln_libc_localtime(now, &tm);
    EXPECT_GT(tm.tm_isdst, 0);
    struct tm utc;
    gmtime_r(&now, &utc);
    /* four hours behind UTC, modulo the day */
    EXPECT_EQ((tm.tm_hour + 4) % 24, utc.tm_hour);

    use_zone(rule_without_today());
    vln_libc_localtime(now, &tm);
    EXPECT_EQ(tm.tm_isdst, 0);
    EXPECT_EQ((tm.tm_hour + 5) % 24, utc.tm_hour);
}

TEST_F(OsTimeZone, UtcTimeIgnoresTheZone)
{
    vln_libc_tm_t  tm;

    use_zone("VLE-3");
    vln_libc_gmtime(951782400, &tm);       /* 2000-02-29 00:00:00 UTC */
    EXPECT_EQ(tm.tm_year, 100);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(tm.tm_hour, 0);
    EXPECT_EQ(tm.tm_wday, 2);
    EXPECT_EQ(tm.tm_yday, 59);
    EXPECT_EQ(tm.tm_isdst, 0);

    vln_libc_localtime(951782400, &tm);
    EXPECT_EQ(tm.tm_hour, 3);
}

TEST_F(OsTimeZone, MktimeInvertsLocalTimeAndNormalises)
{
    vln_libc_tm_t  tm;

    use_zone("VLW5");
    vln_libc_localtime(951782400, &tm);
    EXPECT_EQ(vln_mktime(&tm), 951782400);

    /* 32 January 2001, noon local: 1 February */
    tm = {};
    tm.tm_year = 101;
    tm.tm_mon = 0;
    tm.tm_mday = 32;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    vln_time_sec_t t = vln_mktime(&tm);
    EXPECT_EQ(t, 981046800);               /* 2001-02-01 17:00:00 UTC */
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 1);
}

} /* namespace */
