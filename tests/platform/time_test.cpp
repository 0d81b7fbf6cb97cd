/*
 * Time: file times, calendar times and the time zone.
 */
#include "win32.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>

using namespace win32;

namespace {

// Joins the two halves into one count of 100-nanosecond ticks. The high half is widened before the
// shift, because shifting a 32-bit value by 32 is undefined.
uint64_t
value(const FILETIME &ft)
{
    return ((uint64_t) ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

TEST(Time, FileTimeIsTheUnixClockSince1601)
{
    FILETIME ft;
    time_t before = time(nullptr);
    GetSystemTimeAsFileTime(&ft);
    time_t after = time(nullptr);
    // The constant is the 11644473600 seconds from 1601 to 1970 in ticks, at 10000000 ticks a
    // second.
    int64_t unix_secs = (int64_t) (value(ft) - 116444736000000000ULL)
                        / 10000000;
    EXPECT_GE(unix_secs, (int64_t) before);
    EXPECT_LE(unix_secs, (int64_t) after);
}

struct date_case {
    int64_t     unix_secs;
    WORD        ms;
    SYSTEMTIME  st;
};

TEST(Time, FileTimeToSystemTimeAndBack)
{
    // The third number is the weekday, counted from Sunday as 0, and the day of the month follows
    // it: 1 January 1970 was a Thursday, 4. The other rows cover a leap day's last millisecond,
    // the end of 2099 and tick zero in 1601.
    const date_case cases[] = {
        { 0, 0, { 1970, 1, 4, 1, 0, 0, 0, 0 } },
        { 946684800, 0, { 2000, 1, 6, 1, 0, 0, 0, 0 } },
        { 951782400 + 86399, 999, { 2000, 2, 2, 29, 23, 59, 59, 999 } },
        { 4102444800LL - 1, 5, { 2099, 12, 4, 31, 23, 59, 59, 5 } },
        { -11644473600LL, 0, { 1601, 1, 1, 1, 0, 0, 0, 0 } },
    };
    for (const date_case &c : cases) {
        // Shifts the start to 1601 before scaling, so the earliest case gives exactly 0 and no
        // case is negative.
        uint64_t t = (uint64_t) ((c.unix_secs + 11644473600LL) * 10000000LL)
                     + (uint64_t) c.ms * 10000;
        FILETIME ft = { (DWORD) t, (DWORD) (t >> 32) };
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.unix_secs;
        // The record is eight 16-bit fields without padding, so comparing the bytes compares every
        // field.
        EXPECT_EQ(memcmp(&st, &c.st, sizeof(st)), 0) << c.unix_secs << " "
            << st.wYear << "-" << st.wMonth << "-" << st.wDay << " "
            << st.wDayOfWeek;

        FILETIME back;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &back));
        EXPECT_EQ(value(back), t);
    }

    // 2001 is not a leap year, so 29 February has to be refused instead of rolling over to 1
    // March.
    SYSTEMTIME bad = { 2001, 2, 0, 29, 0, 0, 0, 0 };
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The top bit makes the 64-bit value negative when read as signed, which is out of range.
    FILETIME neg = { 0, 0x80000000 };
    SYSTEMTIME st;
    EXPECT_FALSE(FileTimeToSystemTime(&neg, &st));
}

TEST(Time, SystemTimeMatchesTheClock)
{
    /* the bounds from the precise clock: time() reads the coarse one,
     * which may still show the second before */
    SYSTEMTIME st;
    struct timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    GetSystemTime(&st);
    clock_gettime(CLOCK_REALTIME, &after);
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    // The division drops the milliseconds, leaving whole seconds to compare with the clock
    // readings on either side.
    int64_t secs = (int64_t) (value(ft) / 10000000) - 11644473600LL;
    EXPECT_GE(secs, (int64_t) before.tv_sec);
    EXPECT_LE(secs, (int64_t) after.tv_sec);
}

struct zone_case {
    const char *tz;
    LONG        bias;       /* minutes: UTC = local + bias */
    DWORD       id;
};

// Each case changes TZ for the whole process, so the fixture saves the old value first and
// restores it afterwards.
class Zones : public ::testing::TestWithParam<zone_case> {
protected:
    void SetUp() override
    {
        const char *old = getenv("TZ");
        // The text is copied because a later setenv may invalidate the pointer from getenv. had_
        // keeps an unset variable apart from an empty one.
        saved_ = old ? old : "";
        had_ = old != nullptr;
    }
    void TearDown() override
    {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Makes the C library drop the test's zone and read the restored one.
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

TEST_P(Zones, BiasFollowsTheOffsetNowInEffect)
{
    setenv("TZ", GetParam().tz, 1);
    TIME_ZONE_INFORMATION tzi;
    DWORD id = GetTimeZoneInformation(&tzi);
    EXPECT_EQ(id, GetParam().id);
    EXPECT_EQ(tzi.Bias, GetParam().bias);
    // Bias already holds the whole offset in effect, so both extra biases must be 0. In the
    // daylight case Bias is -120, not -60 with a further -60 in DaylightBias.
    EXPECT_EQ(-(tzi.Bias + tzi.StandardBias), -GetParam().bias);
    EXPECT_EQ(-(tzi.Bias + tzi.DaylightBias), -GetParam().bias);

    /* The local calendar agrees. */
    __time64_t now = time(nullptr);
    struct tm local, utc;
    ASSERT_EQ(_localtime64_s(&local, &now), 0);
    ASSERT_EQ(_gmtime64_s(&utc, &now), 0);
    // tm_gmtoff counts seconds east of UTC, the opposite sign to Bias: a bias of 330 minutes gives
    // -19800.
    EXPECT_EQ(local.tm_gmtoff, -60L * GetParam().bias);
    EXPECT_EQ(_mktime64(&local), now);
}

/* POSIX zone strings: the sign is the other way round, as in Bias. */
INSTANTIATE_TEST_SUITE_P(
    Time, Zones,
    ::testing::Values(zone_case{ "UTC0", 0, TIME_ZONE_ID_STANDARD },
                      zone_case{ "XST-3", -180, TIME_ZONE_ID_STANDARD },
                      zone_case{ "ABC+5:30", 330, TIME_ZONE_ID_STANDARD },
                      /* daylight saving all year round */
                      zone_case{ "AAA-1BBB-2,J1/0,J365/25", -120,
                                 TIME_ZONE_ID_DAYLIGHT }),
    [](const ::testing::TestParamInfo<zone_case> &i) {
        // Test names may hold only letters, digits and underscores, so "XST-3" becomes "XST_3".
        std::string n;
        for (const char *p = i.param.tz; *p; p++) {
            n.push_back(isalnum((unsigned char) *p) ? *p : '_');
        }
        return n;
    });

TEST(Time, RuntimeConversionsRefuseNull)
{
    struct tm tm;
    __time64_t t = 0;
    EXPECT_NE(_localtime64_s(nullptr, &t), 0);
    EXPECT_NE(_gmtime64_s(&tm, nullptr), 0);
    ASSERT_EQ(_gmtime64_s(&tm, &t), 0);
    // tm_year counts from 1900, so time 0 gives 70.
    EXPECT_EQ(tm.tm_year, 70);
}

TEST(Time, SleepWaitsAtLeastThatLong)
{
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    Sleep(30);
    clock_gettime(CLOCK_MONOTONIC, &b);
    int64_t ms = (b.tv_sec - a.tv_sec) * 1000
                 + (b.tv_nsec - a.tv_nsec) / 1000000;
    // One millisecond of slack is left below the 30 asked for. The monotonic clock keeps clock
    // adjustments out of the measurement.
    EXPECT_GE(ms, 29);
    EXPECT_TRUE(SwitchToThread());
}

} /* namespace */
