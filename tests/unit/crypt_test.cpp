/*
 * Password hashes: known values of each scheme (made with openssl passwd
 * and Python's hashlib), values made by openssl and Python's crypt while
 * the test runs, the salt rules, stored values that must not match a
 * wrong password or themselves, and the comparison.
 */
#include "vln_core.h"
#include "vln_crypt.h"
#include "log_capture_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

class Crypt : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool_ = vln_create_pool(1024, log_.get());
        ASSERT_NE(pool_, nullptr);
    }

    void TearDown() override { vln_destroy_pool(pool_); }

    /* The value key hashes to under stored's scheme and salt. */
    std::string hash(const std::string &key, const std::string &stored)
    {
        u_char  *out = nullptr;

        EXPECT_EQ(vln_crypt(pool_, (u_char *) key.c_str(),
                            (u_char *) stored.c_str(), &out), VLN_OK);
        return out ? std::string((char *) out) : "<null>";
    }

    vln_test::Log   log_;
    vln_pool_t     *pool_ = nullptr;
};


TEST_F(Crypt, KnownValues)
{
    const struct {
        const char  *key;
        const char  *stored;
        const char  *result;
    } cases[] = {
        /* MD5 crypt: short, empty and long keys (over 16 bytes, so the
         * second digest is added more than once), short and empty salts */
        { "password", "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/",
          "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/" },
        { "pw", "$apr1$x$c1lfMpyyDm.graHWYyv3p/",
          "$apr1$x$c1lfMpyyDm.graHWYyv3p/" },
        { "", "$apr1$abcdefgh$L.PT565ESX4Tp2bqNs7Ie.",
          "$apr1$abcdefgh$L.PT565ESX4Tp2bqNs7Ie." },
        { "averyveryveryveryverylongpasswordthatexceedssixteenbytes",
          "$apr1$12345678$oXEsi8mMT71P24KCsJjNv.",
          "$apr1$12345678$oXEsi8mMT71P24KCsJjNv." },
        { "pw", "$apr1$$w7neMnnY7ZMxFRIT9tS6m.",
          "$apr1$$w7neMnnY7ZMxFRIT9tS6m." },
        /* the salt ends at the first "$" */
        { "secret", "$apr1$ab$c", "$apr1$ab$jiiV6N7hIIuIoJbc1hxOE/" },
        /* a salt of 12 characters is cut to 8: the stored value is
         * never reproduced */
        { "password", "$apr1$saltsaltXXXX$anything",
          "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/" },
        /* the salt alone, without the hash part */
        { "password", "$apr1$saltsalt",
          "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/" },

        { "password", "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=",
          "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=" },
        { "", "{SHA}", "{SHA}2jmj7l5rSw0yVb/vlWAYkK/YBwk=" },

        /* 20 digest bytes and an 8-byte salt */
        { "secret", "{SSHA}QxWRhccNco81WkE5NvgyzxlVKSQBAgMEc2FsdA==",
          "{SSHA}QxWRhccNco81WkE5NvgyzxlVKSQBAgMEc2FsdA==" },
        /* exactly 20 bytes: an empty salt */
        { "secret", "{SSHA}5en6G6MezRroT3XKqkdPOmY/BfQ=",
          "{SSHA}5en6G6MezRroT3XKqkdPOmY/BfQ=" },
        /* broken base64, or fewer than 20 bytes: an empty salt too */
        { "secret", "{SSHA}!!!!", "{SSHA}5en6G6MezRroT3XKqkdPOmY/BfQ=" },
        { "secret", "{SSHA}AAAA", "{SSHA}5en6G6MezRroT3XKqkdPOmY/BfQ=" },
        { "secret", "{SSHA}", "{SSHA}5en6G6MezRroT3XKqkdPOmY/BfQ=" },

        { "open sesame", "{PLAIN}open sesame", "{PLAIN}open sesame" },
        { "other", "{PLAIN}open sesame", "{PLAIN}other" },
        { "", "{PLAIN}", "{PLAIN}" },

        /* the system crypt: $1$ is hashed, not compared as text */
        { "password", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/",
          "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/" },
        /* a value of no scheme is a DES setting, not plain text */
        { "secret", "abNANd1rDfiNc", "abNANd1rDfiNc" },
        { "letmein", "letmein", "leKr6viqW/kAo" },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(hash(c.key, c.stored), c.result)
            << "key \"" << c.key << "\" stored \"" << c.stored << "\"";
    }
}


TEST_F(Crypt, StoredValueIsNotItsOwnPassword)
{
    /* a stolen file must not let the stored values in as passwords */
    const char *stored[] = {
        "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/",
        "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=",
        "{SSHA}QxWRhccNco81WkE5NvgyzxlVKSQBAgMEc2FsdA==",
        "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/",
    };

    for (const char *s : stored) {
        EXPECT_NE(hash(s, s), s) << s;
    }
}


TEST_F(Crypt, PrefixesAreCaseSensitive)
{
    /* another case is no scheme: the system crypt refuses the value */
    for (const char *stored : { "{plain}x", "{sha}W6ph5Mm5Pz8GgiULbPgzG37mj9g=",
                                "$APR1$saltsalt$yAAkm4libquA.ZWLHbSBq/" })
    {
        u_char *out = nullptr;
        EXPECT_EQ(vln_crypt(pool_, (u_char *) "x", (u_char *) stored, &out),
                  VLN_ERROR) << stored;
    }
}


/* The first line a command prints. */
std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return "";
    }
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) {
        out += buf;
    }
    pclose(p);
    return out.substr(0, out.find('\n'));
}


TEST_F(Crypt, AgreesWithOtherTools)
{
    std::mt19937 rng(12345);
    const char alnum[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    auto word = [&](size_t n) {
        std::string w;
        for (size_t i = 0; i < n; i++) {
            w += alnum[rng() % (sizeof(alnum) - 1)];
        }
        return w;
    };

    for (int i = 0; i < 6; i++) {
        std::string key = word(1 + rng() % 40);
        std::string salt = word(1 + rng() % 12);

        /* openssl's own MD5 crypt; the others through the system crypt */
        for (const char *opt : { "-apr1", "-1", "-5", "-6" }) {
            std::string stored = run(std::string("openssl passwd ") + opt
                                     + " -salt " + salt + " " + key);
            ASSERT_FALSE(stored.empty()) << opt;
            EXPECT_EQ(hash(key, stored), stored) << opt << " " << key;
            EXPECT_FALSE(vln_crypt_match(
                (u_char *) hash(key + "x", stored).c_str(),
                (u_char *) stored.c_str())) << opt;
        }

        /* DES, bcrypt and yescrypt settings made by Python's crypt */
        for (const char *method : { "crypt.METHOD_CRYPT",
                                    "crypt.METHOD_BLOWFISH" })
        {
            std::string stored = run(
                "/usr/bin/python3 -W ignore -c 'import crypt; print(crypt."
                "crypt(\"" + key + "\", crypt.mksalt(" + method + ")))'");
            ASSERT_FALSE(stored.empty()) << method;
            EXPECT_EQ(hash(key, stored), stored) << method;
            EXPECT_TRUE(vln_crypt_match((u_char *) hash(key, stored).c_str(),
                                        (u_char *) stored.c_str()));
        }
    }

    std::string y = run("/usr/bin/python3 -W ignore -c 'import crypt; "
                        "print(crypt.crypt(\"pw\", \"$y$j9T$abcdefghij"
                        "klmnop$\"))'");
    ASSERT_EQ(y.rfind("$y$", 0), 0u) << y;
    EXPECT_EQ(hash("pw", y), y);
    EXPECT_NE(hash("pW", y), y);
}


TEST_F(Crypt, Match)
{
    const struct {
        const char  *a, *b;
        bool         match;
    } cases[] = {
        { "{SHA}abc", "{SHA}abc", true },
        { "", "", true },
        { "{SHA}abc", "{SHA}abd", false },
        /* a prefix is no match, either way round */
        { "{SHA}ab", "{SHA}abc", false },
        { "{SHA}abc", "{SHA}ab", false },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(vln_crypt_match((u_char *) c.a, (u_char *) c.b) != 0,
                  c.match) << c.a << " / " << c.b;
    }
}

}  // namespace
