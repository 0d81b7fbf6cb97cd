/*
 * Address rules: the first rule that holds an address decides, per
 * family; IPv4-mapped addresses meet the IPv4 list when there is one;
 * other families pass unchecked.
 */
#include "http_conf_util.h"

#include "vln_http_access_module.h"

#include <sys/un.h>

namespace {

using httptest::HttpConf;

// Tests add rules from text and then ask which one decides for an address. Rules take effect in
// the order of the add() calls.
class HttpAccess : public HttpConf {
protected:
    vln_http_access_rules_t  rules_ = {};

    // The copy has no terminating NUL, so the parser has to go by v.len alone.
    void add(const char *text, vln_uint_t deny)
    {
        vln_str_t  v;

        v.len = strlen(text);
        v.data = (u_char *) vln_pnalloc(pool_, v.len);
        memcpy(v.data, text, v.len);

        ASSERT_EQ(vln_http_access_add_rule(&cf_, &rules_, &v, deny),
                  VLN_CONF_OK) << text;
    }

    /* VLN_DECLINED, 0 (allow) or 1 (deny) for the address text. */
    vln_int_t match(const char *text)
    {
        struct sockaddr_in   sin = {};
        struct sockaddr_in6  sin6 = {};

        if (inet_pton(AF_INET, text, &sin.sin_addr) == 1) {
            sin.sin_family = AF_INET;
            return vln_http_access_match(&rules_, (struct sockaddr *) &sin,
                                         log_.get());
        }

        EXPECT_EQ(inet_pton(AF_INET6, text, &sin6.sin6_addr), 1) << text;
        sin6.sin6_family = AF_INET6;
        return vln_http_access_match(&rules_, (struct sockaddr *) &sin6,
                                     log_.get());
    }
};

struct match_case {
    const char  *addr;
    vln_int_t    want;
};

TEST_F(HttpAccess, FirstMatchDecides)
{
    add("10.0.0.1", 0);
    add("10.0.0.0/8", 1);
    add("2001:db8::/32", 0);
    add("all", 1);

    static const match_case cases[] = {
        { "10.0.0.1", 0 }, { "10.0.0.2", 1 }, { "11.0.0.1", 1 },
        { "2001:db8::5", 0 }, { "2001:db9::5", 1 },
        /* mapped: the IPv4 list decides, the IPv6 one is not looked at */
        { "::ffff:10.0.0.1", 0 }, { "::ffff:10.9.0.1", 1 },
    };

    for (const match_case &c : cases) {
        EXPECT_EQ(match(c.addr), c.want) << c.addr;
    }
}

TEST_F(HttpAccess, FamiliesWithoutRulesAreDeclined)
{
    add("::1", 0);
    add("2001:db8::/32", 1);

    /* only IPv6 rules: IPv4 is declined, mapped meets the IPv6 list */
    EXPECT_EQ(match("127.0.0.1"), VLN_DECLINED);
    EXPECT_EQ(match("::1"), 0);
    EXPECT_EQ(match("2001:db8::1"), 1);
    // Declined because neither "::1" nor the /32 holds the mapped address.
    EXPECT_EQ(match("::ffff:127.0.0.1"), VLN_DECLINED);
    EXPECT_EQ(match("fe80::1"), VLN_DECLINED);

    /* a Unix-domain peer is neither family */
    struct sockaddr_un  sun = {};
    // Only the family is set, as it alone settles the result.
    sun.sun_family = AF_UNIX;
    EXPECT_EQ(vln_http_access_match(&rules_, (struct sockaddr *) &sun,
                                    log_.get()),
              VLN_DECLINED);
}

TEST_F(HttpAccess, HostBitsAreClearedAndBadTextRefused)
{
    add("192.168.1.1/24", 1);
    EXPECT_NE(messages().find("low address bits of 192.168.1.1/24 are "
                              "meaningless"), std::string::npos);
    EXPECT_EQ(match("192.168.1.0"), 1);
    EXPECT_EQ(match("192.168.1.255"), 1);
    EXPECT_EQ(match("192.168.2.0"), VLN_DECLINED);

    for (const char *bad : { "unix:", "1.2.3", "::1/200", "alll" }) {
        vln_str_t  v;
        v.len = strlen(bad);
        v.data = (u_char *) bad;
        EXPECT_EQ(vln_http_access_add_rule(&cf_, &rules_, &v, 0),
                  VLN_CONF_ERROR) << bad;
    }
}

TEST_F(HttpAccess, LevelWithRulesInheritsNone)
{
    vln_http_access_rules_t  outer = {}, inner = {}, empty = {};

    add("10.0.0.0/8", 0);
    // Copies the struct, so outer shares the rule arrays; clearing rules_ then starts a separate
    // set for inner.
    outer = rules_;
    rules_ = {};
    add("::1", 1);
    inner = rules_;

    vln_http_access_merge_rules(&inner, &outer);
    // Inheriting is all or nothing, not per family: having one IPv6 rule, inner does not take over
    // outer's IPv4 list.
    EXPECT_EQ(inner.rules, nullptr);
    EXPECT_NE(inner.rules6, nullptr);

    vln_http_access_merge_rules(&empty, &outer);
    // An empty level gets the outer array itself, as the equal pointers show.
    EXPECT_EQ(empty.rules, outer.rules);
}

}  // namespace
