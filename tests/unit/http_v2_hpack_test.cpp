/*
 * HPACK: the decoder primitives driven over the header blocks of RFC 7541
 * Appendix C, the Huffman code in both directions, the prefix integers,
 * the dynamic table's eviction, wrap-around and size updates, and the
 * string writer.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vln_http_v2.h"

#include "log_capture_util.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Two digits make one byte. The i + 1 bound leaves out an odd last digit, and an empty string
// gives an empty result.
std::string
unhex(const std::string &hex)
{
    std::string  out;

    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((char) std::stoi(hex.substr(i, 2), nullptr, 16));
    }

    return out;
}

// The digits are lower case because the results are compared as text with lower-case literals.
std::string
tohex(const u_char *p, size_t n)
{
    static const char  digits[] = "0123456789abcdef";
    std::string        out;

    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xf]);
    }

    return out;
}


// Holds one connection whose h2c_.state and h2c_.hpack the tests share with the library calls.
// decode() plays the part of the frame reader: it picks the representation, calls the primitives
// in order and keeps state.length equal to the bytes left in the block.
class Hpack : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool_ = vln_create_pool(4096, log_.get());
        ASSERT_NE(pool_, nullptr);
        // Zeroing matters beyond tidiness: a zeroed hpack is the empty table that the tests start
        // from.
        vln_memzero(&c_, sizeof(c_));
        vln_memzero(&h2c_, sizeof(h2c_));
        c_.pool = pool_;
        c_.log = log_.get();
        h2c_.connection = &c_;
        h2c_.state.pool = pool_;
    }

    void TearDown() override { vln_destroy_pool(pool_); }

    /* Reads one string literal; false on a decoding error. */
    bool read_string(u_char **p, std::string *out)
    {
        // The Huffman flag shares its byte with the length, so it is read before parse_int moves
        // *p past it.
        vln_uint_t  huff = **p & 0x80;
        vln_int_t   len = vln_http_v2_parse_int(&h2c_, p, end_, 0x7f);

        // A negative result is an error code and must be ruled out before the cast. The second
        // test keeps a string from reaching beyond the block.
        if (len < 0 || (size_t) len > h2c_.state.length) {
            return false;
        }

        // parse_int has already taken the length bytes off state.length, so only the content is
        // subtracted here.
        h2c_.state.length -= len;

        if (!huff) {
            out->assign((char *) *p, len);
            *p += len;
            return true;
        }

        std::string  buf(len * 8 / 5 + 1, '\0');
        u_char      *dst = (u_char *) &buf[0];
        u_char       state = 0;

        // The 1 marks this as the last piece of the string, so the decoder also judges the
        // padding.
        if (vln_http_huff_decode(&state, *p, len, &dst, 1, log_.get())
            != VLN_OK)
        {
            return false;
        }

        *p += len;
        // The decoder moves dst past what it wrote, so the distance from the start of buf is the
        // decoded length.
        out->assign(buf.data(), dst - (u_char *) buf.data());
        return true;
    }

    /* Decodes a whole header block; false at the first error. */
    bool decode(const std::string &block, Headers *out)
    {
        u_char  *p = (u_char *) block.data();

        end_ = p + block.size();
        // state.length and end_ both describe the same block, one as a count and one as a pointer,
        // and parse_int needs both.
        h2c_.state.length = block.size();

        // Every round takes at least one byte through parse_int or returns, so the loop ends.
        while (h2c_.state.length) {
            u_char      b = *p;
            vln_uint_t  prefix, index = 0;

            // The top bits choose the form and are tested from the highest down: 1 is an indexed
            // field, 01 a literal to be added, 001 a size update, and the rest a literal that is
            // not added. 0x82, for instance, is index 2, ":method: GET".
            if (b & 0x80) {
                vln_int_t  i = vln_http_v2_parse_int(&h2c_, &p, end_, 0x7f);

                // The last argument 0 asks for name and value; the literal forms below pass 1
                // because they need only the name. Index 0 is left for the callee to reject.
                if (i < 0 || vln_http_v2_get_indexed_header(&h2c_, i, 0)
                                 != VLN_OK)
                {
                    return false;
                }

                // field() copies, which is needed because the next lookup overwrites state.header.
                out->emplace_back(field(h2c_.state.header.name),
                                  field(h2c_.state.header.value));
                continue;
            }

            if (b >= 0x40) {
                prefix = 0x3f;
                index = 1;

            } else if (b >= 0x20) {
                // A size update changes the table but yields no header, so nothing is added to
                // out.
                vln_int_t  size = vln_http_v2_parse_int(&h2c_, &p, end_, 0x1f);

                if (size < 0 || vln_http_v2_table_size(&h2c_, size) != VLN_OK) {
                    return false;
                }

                continue;

            } else {
                // Both remaining patterns, 0000 and 0001, have a 4-bit index and leave the table
                // alone, so they share this branch.
                prefix = 0x0f;
            }

            // 0x58 with prefix 0x3f gives 24, the static name "cache-control". 0x40 gives 0, which
            // means the name follows as a string.
            vln_int_t  i = vln_http_v2_parse_int(&h2c_, &p, end_, prefix);
            std::string  name, value;

            if (i < 0) {
                return false;
            }

            if (i > 0) {
                if (vln_http_v2_get_indexed_header(&h2c_, i, 1) != VLN_OK) {
                    return false;
                }

                // The copy is taken before add() runs, since adding may evict the very entry that
                // the name came from.
                name = field(h2c_.state.header.name);

            } else if (!read_string(&p, &name)) {
                return false;
            }

            if (!read_string(&p, &value)) {
                return false;
            }

            // The entry is added only after both strings have been read, so a broken value leaves
            // the table unchanged.
            if (index && !add(name, value)) {
                return false;
            }

            out->emplace_back(name, value);
        }

        return true;
    }

    // The header points into the caller's strings, and tests pass temporaries that they later read
    // back, so the table must hold its own bytes once this returns.
    bool add(const std::string &name, const std::string &value)
    {
        vln_http_v2_header_t  h;

        h.name.len = name.size();
        h.name.data = (u_char *) name.data();
        h.value.len = value.size();
        h.value.data = (u_char *) value.data();

        return vln_http_v2_add_header(&h2c_, &h) == VLN_OK;
    }

    /* The dynamic table, newest first. */
    Headers table()
    {
        Headers  t;

        // The static table ends at 61, so 62 is the newest dynamic entry. The walk stops at the
        // first index that is refused, and that refusal may add a log line, so count messages
        // before calling this.
        for (vln_uint_t i = 62; ; i++) {
            if (vln_http_v2_get_indexed_header(&h2c_, i, 0) != VLN_OK) {
                break;
            }

            t.emplace_back(field(h2c_.state.header.name),
                           field(h2c_.state.header.value));
        }

        return t;
    }

    size_t table_bytes() { return h2c_.hpack.size - h2c_.hpack.free; }

    static std::string field(const vln_str_t &s)
    {
        return std::string((char *) s.data, s.len);
    }

    vln_test::Log              log_;
    vln_pool_t                *pool_ = nullptr;
    vln_connection_t           c_;
    vln_http_v2_connection_t   h2c_;
    u_char                    *end_ = nullptr;
};


// One block with all it must produce: the decoded headers, and the dynamic table left behind,
// newest entry first, with its size.
struct block_case {
    const char  *hex;
    Headers      headers;
    Headers      table;
    size_t       table_bytes;
};

const char  *kDate1 = "Mon, 21 Oct 2013 20:13:21 GMT";
const char  *kDate2 = "Mon, 21 Oct 2013 20:13:22 GMT";
const char  *kCookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";

// The blocks build on each other and must be decoded in order on one table. In the second, 0xbe is
// index 62, the :authority entry added by the first; in the third that entry has moved to 63,
// 0xbf.
std::vector<block_case>
requests(bool huffman)
{
    return {
        { huffman ? "828684418cf1e3c2e5f23a6ba0ab90f4ff"
                  : "828684410f7777772e6578616d706c652e636f6d",
          { { ":method", "GET" }, { ":scheme", "http" }, { ":path", "/" },
            { ":authority", "www.example.com" } },
          { { ":authority", "www.example.com" } }, 57 },
        { huffman ? "828684be5886a8eb10649cbf"
                  : "828684be58086e6f2d6361636865",
          { { ":method", "GET" }, { ":scheme", "http" }, { ":path", "/" },
            { ":authority", "www.example.com" },
            { "cache-control", "no-cache" } },
          { { "cache-control", "no-cache" },
            { ":authority", "www.example.com" } }, 110 },
        { huffman ? "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"
                  : "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565",
          { { ":method", "GET" }, { ":scheme", "https" },
            { ":path", "/index.html" }, { ":authority", "www.example.com" },
            { "custom-key", "custom-value" } },
          { { "custom-key", "custom-value" }, { "cache-control", "no-cache" },
            { ":authority", "www.example.com" } }, 164 },
    };
}

// These run with a 256-byte table, so entries get evicted. The first block fills 222 bytes; the 42
// of ":status: 307" would make 264, so the 302 entry goes and 222 remain. In the third, adding the
// cookie (98) to 222 evicts location (63), which still leaves 257, so ":status" goes as well,
// giving 215.
std::vector<block_case>
responses(bool huffman)
{
    return {
        { huffman ? "488264025885aec3771a4b6196d07abe941054d444a8200595040b"
                    "8166e082a62d1bff6e919d29ad171863c78f0b97c8e9ae82ae43d3"
                  : "4803333032580770726976617465611d4d6f6e2c203231204f6374"
                    "20323031332032303a31333a323120474d546e1768747470733a2f"
                    "2f7777772e6578616d706c652e636f6d",
          { { ":status", "302" }, { "cache-control", "private" },
            { "date", kDate1 }, { "location", "https://www.example.com" } },
          { { "location", "https://www.example.com" }, { "date", kDate1 },
            { "cache-control", "private" }, { ":status", "302" } }, 222 },
        { huffman ? "4883640effc1c0bf" : "4803333037c1c0bf",
          { { ":status", "307" }, { "cache-control", "private" },
            { "date", kDate1 }, { "location", "https://www.example.com" } },
          { { ":status", "307" }, { "location", "https://www.example.com" },
            { "date", kDate1 }, { "cache-control", "private" } }, 222 },
        { huffman ? "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc0"
                    "5a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd5b3960d5af2708"
                    "7f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"
                  : "88c1611d4d6f6e2c203231204f637420323031332032303a31333a"
                    "323220474d54c05a04677a69707738666f6f3d4153444a4b48514b"
                    "425a584f5157454f50495541585157454f49553b206d61782d6167"
                    "653d333630303b2076657273696f6e3d31",
          { { ":status", "200" }, { "cache-control", "private" },
            { "date", kDate2 }, { "location", "https://www.example.com" },
            { "content-encoding", "gzip" }, { "set-cookie", kCookie } },
          { { "set-cookie", kCookie }, { "content-encoding", "gzip" },
            { "date", kDate2 } }, 215 },
    };
}


TEST_F(Hpack, AppendixCBlocksAndTables)
{
    struct seq {
        const char               *name;
        size_t                    size;
        std::vector<block_case>   blocks;
    } seqs[] = {
        { "C.3", 4096, requests(false) },
        { "C.4", 4096, requests(true) },
        { "C.5", 256, responses(false) },
        { "C.6", 256, responses(true) },
    };

    for (auto &s : seqs) {
        // Each sequence needs an empty table, since entries left from the previous one would shift
        // what its indexes mean.
        vln_memzero(&h2c_.hpack, sizeof(h2c_.hpack));

        // An untouched table already has the 4096-byte limit, so only the smaller one is set.
        if (s.size != 4096) {
            ASSERT_EQ(vln_http_v2_table_size(&h2c_, s.size), VLN_OK);
        }

        for (size_t i = 0; i < s.blocks.size(); i++) {
            Headers  got;

            // Names the failing block as in the appendix, for example "C.5.2".
            SCOPED_TRACE(std::string(s.name) + "." + std::to_string(i + 1));
            ASSERT_TRUE(decode(unhex(s.blocks[i].hex), &got));
            EXPECT_EQ(got, s.blocks[i].headers);
            EXPECT_EQ(table(), s.blocks[i].table);
            // Checked apart from the contents, because the entries could be right while the count
            // of free bytes has drifted.
            EXPECT_EQ(table_bytes(), s.blocks[i].table_bytes);
        }
    }
}


TEST_F(Hpack, HuffmanEverySymbolRoundTrips)
{
    // sym is an int because an unsigned char could never reach 256 and the loop would not end.
    for (int sym = 0; sym < 256; sym++) {
        // The 5-bit letters around the symbol make the code shorter than the text even for a
        // 30-bit symbol: 530 bits are 67 bytes against 101. They also show whether decoding stays
        // aligned after it.
        std::string  text = std::string(50, 'a') + (char) sym
                            + std::string(50, 'e');
        std::string  code(text.size(), '\0');

        size_t n = vln_http_huff_encode((u_char *) text.data(), text.size(),
                                        (u_char *) &code[0], 0);
        ASSERT_GT(n, 0u) << sym;

        std::string  back(n * 8 / 5 + 1, '\0');
        u_char      *dst = (u_char *) &back[0];
        // state carries an unfinished code from one call to the next, so it is set once per string
        // and not per byte.
        u_char       state = 0;

        /* byte by byte, as it arrives across frames */
        for (size_t i = 0; i < n; i++) {
            // Only the final byte is flagged as last; flagged earlier, a code cut at a byte
            // boundary would be judged as padding.
            ASSERT_EQ(vln_http_huff_decode(&state, (u_char *) &code[i], 1,
                                           &dst, i + 1 == n, log_.get()),
                      VLN_OK) << sym;
        }

        back.resize(dst - (u_char *) back.data());
        EXPECT_EQ(back, text) << sym;
    }
}


/* A bit string written most significant bit first. */
std::string
bits(const std::string &pattern)
{
    std::string  out;
    int          acc = 0, n = 0;

    for (char ch : pattern) {
        // Spaces are skipped, so a pattern can be grouped by code and not by byte.
        if (ch != '0' && ch != '1') {
            continue;
        }
        acc = acc << 1 | (ch == '1');
        if (++n == 8) {
            out.push_back((char) acc);
            acc = n = 0;
        }
    }

    // Bits left over would be dropped silently and the case would test something else.
    EXPECT_EQ(n, 0) << "pattern of whole bytes";
    return out;
}


// Valid padding is at most 7 bits, all of them ones. The cases run through each length from 0 to
// 7, then try zeros, longer runs of ones and the EOS code.
TEST_F(Hpack, HuffmanPadding)
{
    /* 'a' is 00011 */
    struct {
        const char  *pattern;
        // Compared only when ok is true; in the failing cases it is just a note for the reader.
        const char  *text;
        bool         ok;
    } cases[] = {
        { "00011 00011 00011 00011 00011 00011 00011 00011", "aaaaaaaa", true },
        { "00011 00011 00011 0", "aaa", false },  /* a zero as padding */
        { "00011 00011 00011 1", "aaa", true },
        { "00011 111", "a", true },
        { "00011 00011 00011 00011 1111", "aaaa", true },
        { "00011 00011 00011 00011 00011 1111111", "aaaaa", true },
        { "00011 00011 00011 00011 00011 00011 11", "aaaaaa", true },
        { "00011 00011 00011 00011 00011 00011 00011 11111", "aaaaaaa", true },
        { "00011 00011 111111", "aa", true },
        { "00011 111 11111111", "a", false },     /* 11 ones of padding */
        { "00011 00011 00011 00011 00011 00011 00011 00011 11111111",
          "", false },                            /* 8 ones */
        { "00011 000", "a", false },              /* zeros */
        { "11111111 11111111 11111111 11111100", "", false },   /* EOS */
        { "00011 111 11111111 11111111 11111111 111111 00", "", false },
    };

    for (auto &tc : cases) {
        std::string  in = bits(tc.pattern);
        // Two characters per input byte are enough, since 5-bit codes give at most 1.6.
        std::string  out(in.size() * 2 + 1, '\0');
        u_char      *dst = (u_char *) &out[0];
        u_char       state = 0;

        vln_int_t rc = vln_http_huff_decode(&state, (u_char *) in.data(),
                                            in.size(), &dst, 1, log_.get());

        EXPECT_EQ(rc == VLN_OK, tc.ok) << tc.pattern;

        // After an error the output may hold part of the text, so it is not looked at.
        if (tc.ok) {
            out.resize(dst - (u_char *) out.data());
            EXPECT_EQ(out, tc.text) << tc.pattern;
        }
    }

    /* an empty string ends well */
    u_char  state = 0, *dst = nullptr;
    // With a length of 0 there is nothing to read or write, so null pointers will do here.
    EXPECT_EQ(vln_http_huff_decode(&state, nullptr, 0, &dst, 1, log_.get()),
              VLN_OK);
}


// An integer that fills its prefix goes on in 7-bit groups, lowest first. 1f 9a 0a is 31 + 26 + 10
// * 128 = 1337. 7f ff ff 7f is 127 + 127 + 127 * 128 + 127 * 16384 = 2097278, the most that three
// further bytes can hold; a fourth is refused as too long.
TEST_F(Hpack, PrefixIntegers)
{
    struct {
        const char  *hex;
        // Bytes left in the frame, which is a separate limit from the bytes in the buffer. For
        // 7f80, a frame with 10 left means more input may come (AGAIN), while one with 2 left ends
        // inside the integer (ERROR).
        size_t       frame_rest;
        vln_uint_t   prefix;
        vln_int_t    result;
        size_t       consumed;
    } cases[] = {
        { "0a", 10, 0x1f, 10, 1 },
        { "1f9a0a", 10, 0x1f, 1337, 3 },
        { "7fffff7f", 10, 0x7f, 2097278, 4 },
        { "7f808080" "01", 10, 0x7f, VLN_HTTP_V2_PARSE_TOO_LONG, 0 },
        { "7f80", 10, 0x7f, VLN_HTTP_V2_PARSE_AGAIN, 0 },
        { "7f8001", 2, 0x7f, VLN_HTTP_V2_PARSE_ERROR, 0 },  /* past frame */
        { "7f80", 2, 0x7f, VLN_HTTP_V2_PARSE_ERROR, 0 },
        { "05", 0, 0x7f, VLN_HTTP_V2_PARSE_ERROR, 0 },
    };

    for (auto &tc : cases) {
        std::string  in = unhex(tc.hex);
        u_char      *p = (u_char *) in.data();

        // Set for every case because a successful parse lowers it.
        h2c_.state.length = tc.frame_rest;

        vln_int_t v = vln_http_v2_parse_int(&h2c_, &p, p + in.size(),
                                            tc.prefix);

        EXPECT_EQ(v, tc.result) << tc.hex;

        // A negative result is a code and not a value, and then neither position nor remaining
        // length is checked.
        if (v >= 0) {
            EXPECT_EQ((size_t) (p - (u_char *) in.data()), tc.consumed);
            EXPECT_EQ(h2c_.state.length, tc.frame_rest - tc.consumed);
        }
    }

    /* the writer's forms */
    struct {
        // 126 still fits a 7-bit prefix, but 127 fills it, and a full prefix announces more bytes,
        // so 127 is written as 7f 00.
        vln_uint_t   prefix;
        vln_uint_t   value;
        const char  *hex;
    } writes[] = {
        { 0x1f, 10, "0a" },
        { 0x1f, 1337, "1f9a0a" },
        { 0x7f, 126, "7e" },
        { 0x7f, 127, "7f00" },
        { 0x7f, 2097278, "7fffff7f" },
    };

    for (auto &w : writes) {
        u_char  buf[8] = { 0 };
        // The writer returns the position after its last byte, which gives the length to compare.
        u_char *end = vln_http_v2_write_int(buf, w.prefix, w.value);
        EXPECT_EQ(tohex(buf, end - buf), w.hex);
    }
}


TEST_F(Hpack, IndexesAreCheckedBeforeTheRing)
{
    /* an empty table: 62 is out of bound, not a modulo by zero */
    EXPECT_EQ(vln_http_v2_get_indexed_header(&h2c_, 62, 0), VLN_ERROR);
    // The message counts from the start of the dynamic table, so index 62 is reported as 0.
    EXPECT_EQ(log_.count("out of bound hpack table index: 0"), 1u);
    EXPECT_EQ(vln_http_v2_get_indexed_header(&h2c_, 0, 0), VLN_ERROR);
    EXPECT_EQ(log_.count("invalid hpack table index 0"), 1u);

    // The last static entry, which must be found even while the dynamic table is empty.
    ASSERT_EQ(vln_http_v2_get_indexed_header(&h2c_, 61, 0), VLN_OK);
    EXPECT_EQ(field(h2c_.state.header.name), "www-authenticate");

    ASSERT_TRUE(add("one", "1"));
    ASSERT_TRUE(add("two", "2"));
    ASSERT_TRUE(add("three", "3"));

    EXPECT_EQ(table(), (Headers { { "three", "3" }, { "two", "2" },
                                  { "one", "1" } }));
    // Three entries take indexes 62 to 64, so 65 is the first one beyond them.
    EXPECT_EQ(vln_http_v2_get_indexed_header(&h2c_, 65, 0), VLN_ERROR);
}


TEST_F(Hpack, EvictionWrapAndSizeUpdates)
{
    // With a 1-byte name and the 32 bytes of overhead this entry comes to 4097, one more than the
    // table holds.
    std::string  big(4097 - 32 - 1, 'x');

    // Something has to be in the table first, or its being emptied could not be seen.
    ASSERT_TRUE(add("a", "1"));

    /* larger than the table: the table empties and keeps nothing */
    ASSERT_TRUE(add("n", big));
    EXPECT_TRUE(table().empty());
    EXPECT_EQ(table_bytes(), 0u);

    /* entries of 1000 bytes: four fit; the storage wraps on the fifth
     * and later ones, which must read back whole */
    for (int i = 0; i < 12; i++) {
        // The name is kept to 2 bytes by i % 10, so each entry is exactly 1000 bytes, and the
        // letter tells the values apart.
        std::string  value(1000 - 32 - 2, (char) ('a' + i));

        ASSERT_TRUE(add("k" + std::to_string(i % 10), value));

        Headers  t = table();
        // Four entries take 4000 of the 4096 bytes; a fifth would need 5000, so from then on each
        // addition evicts one.
        ASSERT_EQ(t.size(), (size_t) std::min(i + 1, 4));
        EXPECT_EQ(t[0].second, value);
        EXPECT_EQ(t.back().second.size(), value.size());
    }

    /* shrinking evicts the oldest; growing again evicts nothing */
    ASSERT_EQ(vln_http_v2_table_size(&h2c_, 2000), VLN_OK);
    // 2000 bytes hold exactly two entries of 1000, so a limit that is just reached must not evict.
    EXPECT_EQ(table().size(), 2u);
    ASSERT_EQ(vln_http_v2_table_size(&h2c_, 4096), VLN_OK);
    EXPECT_EQ(table().size(), 2u);
    // After two resizes the free count must have followed the limit: 4096 less the two entries.
    EXPECT_EQ(table_bytes(), 2000u);
    // This entry takes 2000 bytes, and 4000 in all still fit. It fails if growing did not really
    // give the space back.
    ASSERT_TRUE(add("z", std::string(2000 - 32 - 1, 'z')));
    EXPECT_EQ(table().size(), 3u);

    ASSERT_EQ(vln_http_v2_table_size(&h2c_, 0), VLN_OK);
    EXPECT_TRUE(table().empty());
    // 4096 is the most this side accepts, even though the table is now empty.
    EXPECT_EQ(vln_http_v2_table_size(&h2c_, 4097), VLN_ERROR);
    EXPECT_EQ(log_.count("invalid table size update: 4097"), 1u);
}


TEST_F(Hpack, PointerRingGrowsPastSixtyFourEntries)
{
    // 150 entries are added and about 40 evicted, so the ring of pointers has to grow while its
    // oldest end is moving.
    for (int i = 0; i < 150; i++) {
        ASSERT_TRUE(add("h", std::to_string(1000 + i)));
    }

    /* entries of 37 bytes: the newest 110 fit */
    Headers  t = table();
    // 1 + 4 + 32 = 37 bytes each. Starting at 1000 keeps every value at four digits, so the sizes
    // stay equal.
    ASSERT_EQ(t.size(), 4096u / 37);

    for (size_t i = 0; i < t.size(); i++) {
        // The newest comes first: t[0] is 1149 and the last, t[109], is 1040. An order broken by
        // growing would show here.
        EXPECT_EQ(t[i].second, std::to_string(1000 + 149 - i));
    }
}


// A string is Huffman-coded only when that makes it shorter. "abc" takes 5 + 6 + 5 = 16 bits, so 2
// bytes, and 82 is the Huffman flag with length 2. "a" would take one byte either way and is
// written plain as 01 61.
TEST_F(Hpack, StringWriter)
{
    struct {
        const char  *text;
        vln_uint_t   lower;
        const char  *hex;
    } cases[] = {
        { "abc", 0, "821c64" },
        { "a", 0, "0161" },
        { "A", 1, "0161" },
        { "www.example.com", 0, "8cf1e3c2e5f23a6ba0ab90f4ff" },
    };

    for (auto &tc : cases) {
        // tmp is working space for the encoder; only out is compared.
        u_char  out[64], tmp[64];
        u_char *end = vln_http_v2_string_encode(out, (u_char *) tc.text,
                                                strlen(tc.text), tmp,
                                                tc.lower);
        EXPECT_EQ(tohex(out, end - out), tc.hex) << tc.text;
    }

    u_char  a[32], b[32];
    size_t na = vln_http_huff_encode((u_char *) "Content-Type", 12, a, 1);
    size_t nb = vln_http_huff_encode((u_char *) "content-type", 12, b, 0);
    // Without this, two results of 0 would compare as equal empty strings and the check would pass
    // for nothing.
    ASSERT_GT(na, 0u);
    EXPECT_EQ(tohex(a, na), tohex(b, nb));

    /* a 300-byte value: the length continues past the prefix */
    std::string  v(300, '~');  /* 13 bits each: never shorter */
    std::string  out(400, '\0'), tmp(400, '\0');
    u_char *end = vln_http_v2_string_encode((u_char *) &out[0],
                                            (u_char *) v.data(), v.size(),
                                            (u_char *) &tmp[0], 0);
    // 127 + 45 + 1 * 128 = 300. The first byte is 7f and not ff, which shows that the value was
    // written without Huffman coding.
    EXPECT_EQ(tohex((u_char *) out.data(), 3), "7fad01");
    // Three bytes of length and the 300 of the value itself.
    EXPECT_EQ((size_t) (end - (u_char *) out.data()), 303u);
}

}  // namespace
