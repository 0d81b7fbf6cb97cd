/*
 * Checks the CRC-32, MurmurHash2, SipHash, MD5 and SHA-1 code declared in vln_core.h against
 * independent results: zlib, OpenSSL, a plain reference written here, and fixed published digests.
 * Byte digests are turned into hex text and SipHash output into a 64-bit number, so that both
 * sides compare directly and a failure prints readably. The incremental interfaces are driven in
 * the order init, updates, final, and cutting the input into pieces must not change the result.
 * Random inputs come from generators with fixed seeds, so a failing length can be reproduced.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vln_core.h"

namespace {

// Takes the generator by reference, so successive calls continue one sequence. Adding or
// reordering a call in a test therefore changes the data of the later ones.
std::vector<u_char>
random_bytes(std::mt19937 &rng, size_t n)
{
    std::vector<u_char> v(n);
    for (auto &b : v) {
        // The cast keeps the low 8 bits of each 32-bit draw, so every byte costs one draw.
        b = (u_char) rng();
    }
    return v;
}

// Writes two lowercase digits per byte, high nibble first, and keeps leading zeros: byte 0x0a
// gives "0a". The expected strings in the vector tests must be lowercase for the same reason.
std::string
hex(const u_char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xf];
    }
    return s;
}

/* The digest of data by the TLS library, as hex. */
std::string
evp_hex(const char *alg, const u_char *data, size_t len)
{
    u_char        md[EVP_MAX_MD_SIZE];
    unsigned int  n = 0;

    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
    // only in void functions. The call sets n to the digest's real length, which bounds the hex
    // conversion.
    EXPECT_EQ(EVP_Digest(data, len, md, &n, EVP_get_digestbyname(alg), nullptr),
              1);
    return hex(md, n);
}

std::string
md5_hex(const u_char *data, size_t len)
{
    vln_md5_t  ctx;
    u_char     md[16];

    vln_md5_init(&ctx);
    vln_md5_update(&ctx, data, len);
    vln_md5_final(md, &ctx);
    return hex(md, 16);
}

std::string
sha1_hex(const u_char *data, size_t len)
{
    vln_sha1_t  ctx;
    u_char      md[20];

    vln_sha1_init(&ctx);
    vln_sha1_update(&ctx, data, len);
    vln_sha1_final(md, &ctx);
    return hex(md, 20);
}

/* The lengths around every block and padding boundary. */
std::vector<size_t>
edge_lengths()
{
    std::vector<size_t> v;
    // With 64-byte blocks, the 0x80 byte and the 8-byte length of MD5 and SHA-1 still fit after 55
    // bytes (55 + 1 + 8 = 64), while 56 bytes need a further block. This range crosses that step
    // at 56, 120 and 184, and the block ends at 64, 128 and 192.
    for (size_t n = 0; n <= 200; n++) {
        v.push_back(n);
    }
    for (size_t n : { 511, 512, 513, 1000, 4095, 4096, 65537 }) {
        v.push_back(n);
    }
    return v;
}

/* CRC-32 --------------------------------------------------------------- */

TEST(DigestCrc32, MatchesZlibInEveryForm)
{
    // Each CRC test runs the table setup itself, so it also works when it is run alone or in
    // another order.
    ASSERT_EQ(vln_crc32_table_init(), VLN_OK);

    std::mt19937 rng(1);

    for (size_t len : edge_lengths()) {
        auto data = random_bytes(rng, len);
        // At length 0 the vector's data() may be null. zlib then returns its initial value, 0,
        // which is also the CRC of no bytes.
        uint32_t want = (uint32_t) crc32(0, data.data(), (uInt) len);

        ASSERT_EQ(vln_crc32_long(data.data(), len), want) << len;
        ASSERT_EQ(vln_crc32_short(data.data(), len), want) << len;

        /* incremental, in random pieces */
        uint32_t crc;
        vln_crc32_init(&crc);
        for (size_t off = 0; off < len; ) {
            // The draw is 0 to 69 and can be 0, so empty updates are exercised too; such a round
            // leaves off unchanged and the loop draws again.
            size_t piece = std::min<size_t>(len - off, rng() % 70);
            vln_crc32_update(&crc, data.data() + off, piece);
            off += piece;
        }
        vln_crc32_final(&crc);
        ASSERT_EQ(crc, want) << len;
    }

    // A null pointer is passed with length 0, so neither form may read through it.
    EXPECT_EQ(vln_crc32_long(nullptr, 0), 0u);
    EXPECT_EQ(vln_crc32_short(nullptr, 0), 0u);
}

TEST(DigestCrc32, TablesAndAlignment)
{
    ASSERT_EQ(vln_crc32_table_init(), VLN_OK);

    EXPECT_EQ((uintptr_t) vln_crc32_table_short % vln_cacheline_size, 0u);

    const z_crc_t *z = get_crc_table();
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(vln_crc32_table256[i], (uint32_t) z[i]) << i;
    }
    for (int i = 0; i < 16; i++) {
        // The short table is indexed by nibble. For a byte 16 * i the low nibble is 0 and
        // contributes nothing, leaving only the step for i, so entry 1 must equal entry 16 of the
        // byte table.
        EXPECT_EQ(vln_crc32_table_short[i], vln_crc32_table256[16 * i]) << i;
    }

    /* a second run leaves the aligned table where it is */
    uint32_t *before = vln_crc32_table_short;
    ASSERT_EQ(vln_crc32_table_init(), VLN_OK);
    EXPECT_EQ(vln_crc32_table_short, before);
}

/* MurmurHash2 ------------------------------------------------------------ */

/* MurmurHash2 as its author published it, seed 0, over aligned words. */
uint32_t
murmur2_reference(const void *key, size_t len)
{
    const uint32_t m = 0x5bd1e995;
    const int r = 24;
    uint32_t h = 0 ^ (uint32_t) len;
    const unsigned char *data = (const unsigned char *) key;

    while (len >= 4) {
        uint32_t k;
        // The copy also allows a key at any address, which the test below needs since it passes
        // data() + 1.
        memcpy(&k, data, 4);   /* little-endian host */
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }

    // The cases fall through on purpose: a 7-byte key leaves 3 bytes, which are mixed in at shifts
    // 16, 8 and 0 before one multiply. With no bytes left even that multiply is skipped.
    switch (len) {
    case 3: h ^= data[2] << 16; [[fallthrough]];
    case 2: h ^= data[1] << 8; [[fallthrough]];
    case 1: h ^= data[0]; h *= m;
    }

    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

TEST(DigestMurmur, MatchesReferenceOnRandomData)
{
    // With seed 0 and length 0 the state starts at 0, and the final shifts and multiply keep it
    // there.
    EXPECT_EQ(vln_murmur_hash2(nullptr, 0), 0u);

    std::mt19937 rng(2);
    for (size_t len = 0; len < 300; len++) {
        /* offset by one so the words are unaligned */
        auto data = random_bytes(rng, len + 1);
        ASSERT_EQ(vln_murmur_hash2(data.data() + 1, len),
                  murmur2_reference(data.data() + 1, len)) << len;
    }

    /* the length seeds the hash: zeros of different lengths differ */
    u_char zeros[8] = {};
    EXPECT_NE(vln_murmur_hash2(zeros, 4), vln_murmur_hash2(zeros, 8));
}

/* SipHash-2-4 ------------------------------------------------------------ */

uint64_t
le64(const u_char *p)
{
    uint64_t v = 0;
    // Runs from the last byte down so that p[0] ends up lowest: bytes 31 0e 0e dd 47 db 6f 72 give
    // 0x726fdb47dd0e0e31.
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

/* SipHash-2-4 by the TLS library's MAC, as a 64-bit little-endian value. */
uint64_t
siphash_reference(const u_char key[16], const u_char *data, size_t len)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EXPECT_NE(mac, nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);

    // OpenSSL's SipHash gives 16 bytes by default, and the 16-byte form is not an extension of the
    // 8-byte one. The size must therefore be set at init, and outl is checked to confirm it.
    size_t size = 8;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_end(),
    };

    u_char out[16];
    size_t outl = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, key, 16, params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, data, len), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, out, &outl, sizeof(out)), 1);
    EXPECT_EQ(outl, 8u);

    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return le64(out);
}

TEST(DigestSiphash, PublishedVectors)
{
    u_char key[16], msg[64];
    for (int i = 0; i < 16; i++) {
        key[i] = (u_char) i;
    }
    for (int i = 0; i < 64; i++) {
        msg[i] = (u_char) i;
    }

    // The 16-byte key is passed as two little-endian halves, here 0x0706050403020100 and
    // 0x0f0e0d0c0b0a0908.
    uint64_t k0 = le64(key), k1 = le64(key + 8);

    // These two constants do not depend on the TLS library. Length 0 has no full 8-byte word, and
    // length 15 has one word plus the longest possible tail of 7 bytes.
    EXPECT_EQ(vln_siphash(k0, k1, msg, 0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(vln_siphash(k0, k1, msg, 15), 0xa129ca6149be45e5ULL);

    /* the rest of the published table: messages 00..(n-1) */
    for (size_t n = 0; n < 64; n++) {
        EXPECT_EQ(vln_siphash(k0, k1, msg, n), siphash_reference(key, msg, n))
            << n;
    }
}

TEST(DigestSiphash, RandomKeysAndData)
{
    std::mt19937 rng(3);
    // The small lengths sit on both sides of the 8-byte word, and 63 to 65 do the same after eight
    // words.
    for (size_t len : { 0, 1, 7, 8, 9, 63, 64, 65, 1000, 4097 }) {
        auto key = random_bytes(rng, 16);
        auto data = random_bytes(rng, len + 1);
        EXPECT_EQ(vln_siphash(le64(key.data()), le64(key.data() + 8),
                              data.data() + 1, len),
                  siphash_reference(key.data(), data.data() + 1, len)) << len;
    }
}

/* MD5 and SHA-1 ---------------------------------------------------------- */

TEST(DigestMd5, Rfc1321Vectors)
{
    struct { const char *in, *md; } cases[] = {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "a", "0cc175b9c0f1b6a831c399e269772661" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
        { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
          "d174ab98d277d9f5a5611c2c9f419d9f" },
        { "1234567890123456789012345678901234567890"
          "1234567890123456789012345678901234567890",
          "57edf4a22be3c955ac49da2e2107b67a" },
    };

    for (const auto &c : cases) {
        EXPECT_EQ(md5_hex((const u_char *) c.in, strlen(c.in)), c.md) << c.in;
    }
}

TEST(DigestSha1, Fips180Vectors)
{
    // The input is a std::string so that the million-byte message can be built in place; its size
    // is then taken from the string.
    struct { std::string in; const char *md; } cases[] = {
        { "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { "", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
          "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
        { std::string(1000000, 'a'),
          "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
    };

    for (const auto &c : cases) {
        // Only the first 20 characters are printed, which keeps a failure on the long message
        // readable.
        EXPECT_EQ(sha1_hex((const u_char *) c.in.data(), c.in.size()), c.md)
            << c.in.substr(0, 20);
    }
}

TEST(DigestMd5Sha1, MatchTheTlsLibraryOnRandomData)
{
    std::mt19937 rng(4);

    for (size_t len : edge_lengths()) {
        auto data = random_bytes(rng, len + 1);
        const u_char *p = data.data() + 1;     /* unaligned */

        ASSERT_EQ(md5_hex(p, len), evp_hex("MD5", p, len)) << len;
        ASSERT_EQ(sha1_hex(p, len), evp_hex("SHA1", p, len)) << len;
    }
}

TEST(DigestMd5Sha1, PiecesGiveTheSameDigest)
{
    std::mt19937 rng(5);

    /* 1 + 62 + 1 bytes: the block completes inside the last update */
    auto data = random_bytes(rng, 64);
    vln_md5_t md5;
    vln_sha1_t sha1;
    // Both buffers have SHA-1's 20 bytes; MD5 fills only the first 16 of its own, so only those
    // are converted to hex.
    u_char a[20], b[20];

    vln_md5_init(&md5);
    vln_md5_update(&md5, data.data(), 1);
    vln_md5_update(&md5, data.data() + 1, 62);
    vln_md5_update(&md5, data.data() + 63, 1);
    vln_md5_final(a, &md5);
    EXPECT_EQ(hex(a, 16), md5_hex(data.data(), 64));

    vln_sha1_init(&sha1);
    vln_sha1_update(&sha1, data.data(), 1);
    vln_sha1_update(&sha1, data.data() + 1, 62);
    vln_sha1_update(&sha1, data.data() + 63, 1);
    vln_sha1_final(b, &sha1);
    EXPECT_EQ(hex(b, 20), sha1_hex(data.data(), 64));

    /* random pieces over a longer input */
    auto big = random_bytes(rng, 5000);
    // Both contexts were finished above and must be initialised again before they take new data.
    vln_md5_init(&md5);
    vln_sha1_init(&sha1);
    for (size_t off = 0; off < big.size(); ) {
        // Pieces run from 0 to 149 bytes, so one update may be empty, stay within a 64-byte block
        // or span more than two. Both digests get the same cuts.
        size_t piece = std::min<size_t>(big.size() - off, rng() % 150);
        vln_md5_update(&md5, big.data() + off, piece);
        vln_sha1_update(&sha1, big.data() + off, piece);
        off += piece;
    }
    vln_md5_final(a, &md5);
    vln_sha1_final(b, &sha1);
    EXPECT_EQ(hex(a, 16), evp_hex("MD5", big.data(), big.size()));
    EXPECT_EQ(hex(b, 20), evp_hex("SHA1", big.data(), big.size()));
}

TEST(DigestMd5Sha1, FinalClearsTheContext)
{
    vln_md5_t md5;
    vln_sha1_t sha1;
    u_char out[20];
    // Sized for the SHA-1 context and used for both comparisons, which requires the MD5 context to
    // be no larger.
    const u_char zero[sizeof(vln_sha1_t)] = {};

    vln_md5_init(&md5);
    // Eleven bytes do not fill a block, so the context must hold them until the final call.
    // Comparing the whole struct afterwards covers that pending input as well as the chaining
    // state.
    vln_md5_update(&md5, "some secret", 11);
    vln_md5_final(out, &md5);
    EXPECT_EQ(memcmp(&md5, zero, sizeof(md5)), 0);

    vln_sha1_init(&sha1);
    vln_sha1_update(&sha1, "some secret", 11);
    vln_sha1_final(out, &sha1);
    EXPECT_EQ(memcmp(&sha1, zero, sizeof(sha1)), 0);
}

}  // namespace
