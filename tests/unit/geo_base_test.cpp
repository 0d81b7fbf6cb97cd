/*
 * Range tables of geo variables and their binary base: ranges added,
 * split, replaced, refused and deleted; the byte image of a table; and
 * damaged or crafted images, each refused without reading outside its
 * buffer.
 */
#include "http_conf_util.h"

#include "vln_geo_base.h"

#include <functional>
#include <vector>

namespace {

using httptest::HttpConf;

class GeoRanges : public HttpConf {
protected:
    void SetUp() override
    {
        HttpConf::SetUp();
        // Has to run before GeoBase encodes an image or recomputes a checksum, as both go through
        // the CRC code.
        ASSERT_EQ(vln_crc32_table_init(), VLN_OK);
        memset(&g_, 0, sizeof(g_));
        g_.pool = pool_;
        g_.temp_pool = cf_.temp_pool;
        ASSERT_EQ(vln_geo_ranges_init(&g_), VLN_OK);
    }

    // The copy includes the terminating zero and lives in the pool, so it outlasts the string
    // passed in.
    vln_str_t str(const std::string &s)
    {
        vln_str_t  t;
        t.len = s.size();
        t.data = (u_char *) vln_pnalloc(pool_, s.size() + 1);
        memcpy(t.data, s.c_str(), s.size() + 1);
        return t;
    }

    /* Adds "first-last" with value; VLN_OK or VLN_ERROR. */
    vln_int_t add(const std::string &range, const std::string &value)
    {
        vln_str_t  text = str(range), v = str(value);
        uint32_t   first, last;

        if (vln_geo_parse_range(&text, &first, &last) != VLN_OK) {
            // A text that does not parse gets its own code, so it cannot be mistaken for a range
            // that was refused as overlapping.
            return VLN_DECLINED;
        }

        return vln_geo_add_range(&cf_, &g_, &text, first, last,
                                 vln_geo_value(&g_, &v));
    }

    // Returns nothing because the ASSERT macros leave by a plain return, which only a void
    // function allows.
    void del(const std::string &range)
    {
        vln_str_t  text = str(range);
        uint32_t   first, last;

        ASSERT_EQ(vln_geo_parse_range(&text, &first, &last), VLN_OK);
        vln_geo_delete_range(&cf_, &g_, &text, first, last);
    }

    static uint32_t ip(const char *s)
    {
        in_addr  a;
        inet_pton(AF_INET, s, &a);
        return ntohl(a.s_addr);
    }

    std::string at(vln_geo_high_ranges_t *high, const char *addr)
    {
        vln_variable_value_t *v = vln_geo_ranges_find(high, ip(addr));
        // A missing value is shown as a word of its own, so it differs from a value that is empty.
        return v ? std::string((char *) v->data, v->len) : "<none>";
    }

    /* The slot's ranges as "start-end=value ...", while read. */
    std::string slot(vln_uint_t h)
    {
        std::string  s;
        // Stays null for a slot that has no array; such a slot reads as an empty string, like one
        // whose ranges are all gone.
        vln_array_t *a = g_.slots[h];

        for (vln_uint_t i = 0; a && i < a->nelts; i++) {
            vln_geo_range_t *r = &((vln_geo_range_t *) a->elts)[i];
            s += (s.empty() ? "" : " ") + std::to_string(r->start) + "-"
                 + std::to_string(r->end) + "="
                 + std::string((char *) r->value->data, r->value->len);
        }

        return s;
    }

    vln_geo_ranges_t  g_;
};

TEST_F(GeoRanges, RangeTexts)
{
    // Ends may be equal but not reversed, and both must be complete addresses with exactly one
    // dash between them.
    struct {
        const char  *text;
        bool         ok;
    } cases[] = {
        { "10.0.0.1-10.0.0.9", true },
        { "10.0.0.1-10.0.0.1", true },
        { "255.255.255.255-255.255.255.255", true },
        { "0.0.0.0-255.255.255.255", true },
        { "10.0.0.9-10.0.0.1", false },
        { "1.2.3.4-", false },
        { "-1.2.3.4", false },
        { "1.2.3.4", false },
        { "10.0.0.256-10.0.0.257", false },
        { "10.0.0.1-10.0.0.1-10.0.0.2", false },
        { "1.2.3-1.2.3.4", false },
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        vln_str_t t = str(c.text);
        uint32_t first, last;
        EXPECT_EQ(vln_geo_parse_range(&t, &first, &last) == VLN_OK, c.ok);
    }

    // The top address is kept as it is for both ends. Ends are inclusive, so adding 1 to this one
    // would wrap to 0 in 32 bits.
    vln_str_t t = str("255.255.255.255-255.255.255.255");
    uint32_t first, last;
    ASSERT_EQ(vln_geo_parse_range(&t, &first, &last), VLN_OK);
    EXPECT_EQ(first, 0xffffffffu);
    EXPECT_EQ(last, 0xffffffffu);
}

TEST_F(GeoRanges, InsertionSplitsReplacesAndRefuses)
{
    ASSERT_EQ(add("10.0.0.0-10.0.0.255", "a"), VLN_OK);
    ASSERT_EQ(add("10.0.0.100-10.0.0.120", "b"), VLN_OK);
    // The inner range cuts the outer one: what is left of 0-255 is 0-99 and 121-255, both still
    // with "a".
    EXPECT_EQ(slot(0x0a00), "0-99=a 100-120=b 121-255=a");

    /* the same start, the same end, equal */
    ASSERT_EQ(add("10.0.0.0-10.0.0.9", "c"), VLN_OK);
    ASSERT_EQ(add("10.0.0.250-10.0.0.255", "d"), VLN_OK);
    ASSERT_EQ(add("10.0.0.100-10.0.0.120", "e"), VLN_OK);
    EXPECT_EQ(slot(0x0a00),
              "0-9=c 10-99=a 100-120=e 121-249=a 250-255=d");
    // Replacing is allowed, since the call returned VLN_OK, but it is logged with both values.
    EXPECT_NE(messages().find("[warn] duplicate range "
                              "\"10.0.0.100-10.0.0.120\", value: \"e\", "
                              "old value: \"b\""), std::string::npos);

    /* before and after what is there, and a second slot */
    ASSERT_EQ(add("10.0.1.0-10.0.1.10", "f"), VLN_OK);
    ASSERT_EQ(add("9.255.255.0-9.255.255.255", "g"), VLN_OK);
    EXPECT_EQ(slot(0x0a00) .substr(0, 6), "0-9=c ");
    EXPECT_EQ(slot(0x09ff), "65280-65535=g");

    /* neither nested nor equal */
    reset();
    ASSERT_EQ(add("10.0.0.0-10.0.0.10", "a"), VLN_OK);
    // 5-20 begins inside 0-10 and ends outside it, so neither contains the other and no split
    // could express both. The refusal leaves the table as it was.
    EXPECT_EQ(add("10.0.0.5-10.0.0.20", "b"), VLN_ERROR);
    EXPECT_NE(messages().find("[emerg] range \"10.0.0.5-10.0.0.20\" overlaps "
                              "\"10.0.0.0-10.0.0.10\""), std::string::npos);
    EXPECT_EQ(add("10.0.0.8-10.0.0.12", "b"), VLN_ERROR);
    /* a range from an earlier slot ending inside one is a split there */
    EXPECT_EQ(add("9.255.0.0-10.0.0.3", "b"), VLN_OK);
    EXPECT_EQ(slot(0x0a00), "0-3=b 4-10=a");
    EXPECT_EQ(slot(0x09ff), "0-65535=b");
}

TEST_F(GeoRanges, RangesAcrossSlotsAndTheWholeSpace)
{
    ASSERT_EQ(add("10.0.255.0-10.1.0.255", "x"), VLN_OK);
    EXPECT_EQ(slot(0x0a00), "65280-65535=x");
    EXPECT_EQ(slot(0x0a01), "0-255=x");

    ASSERT_EQ(add("20.0.0.0-20.3.0.0", "y"), VLN_OK);
    EXPECT_EQ(slot(0x1401), "0-65535=y");
    EXPECT_EQ(slot(0x1403), "0-0=y");

    /* the last slot ends the loop; every slot gets the range */
    reset();
    // Stepping past slot 0xffff would wrap a 32-bit address to 0, so the loop has to stop on the
    // last slot by itself.
    ASSERT_EQ(add("0.0.0.0-255.255.255.255", "all"), VLN_OK);
    for (vln_uint_t h : { 0ul, 0x7ffful, 0xfffful }) {
        EXPECT_EQ(slot(h), "0-65535=all");
    }

    // Turns the slot arrays into the form that vln_geo_ranges_find() searches, so at() may be used
    // only from here on.
    ASSERT_EQ(vln_geo_ranges_done(&g_), VLN_OK);
    EXPECT_EQ(at(&g_.high, "255.255.255.255"), "all");
    EXPECT_EQ(at(&g_.high, "0.0.0.0"), "all");
}

TEST_F(GeoRanges, DeleteRemovesOnlyEqualRanges)
{
    ASSERT_EQ(add("10.0.0.0-10.0.0.255", "a"), VLN_OK);
    ASSERT_EQ(add("10.0.255.0-10.1.0.255", "b"), VLN_OK);

    // Deleting follows the range over the slot border: the parts in both slots go, and the
    // unrelated range in the first stays.
    del("10.0.255.0-10.1.0.255");
    EXPECT_EQ(slot(0x0a00), "0-255=a");
    EXPECT_EQ(slot(0x0a01), "");
    EXPECT_EQ(messages().find("no address range"), std::string::npos);

    // Nested in 0-255 but not equal to it, so nothing is cut out and a warning is logged instead.
    del("10.0.0.0-10.0.0.10");
    EXPECT_EQ(slot(0x0a00), "0-255=a");
    EXPECT_NE(messages().find("[warn] no address range \"10.0.0.0-10.0.0.10\" "
                              "to delete"), std::string::npos);
}

/* A small finished table: three values, ranges in three slots. */
class GeoBase : public GeoRanges {
protected:
    void SetUp() override
    {
        GeoRanges::SetUp();
        ASSERT_EQ(add("10.0.0.0-10.0.0.255", "a"), VLN_OK);
        // Splits the first range, so slot 0x0a00 ends up with four ranges once the next line has
        // added its part: 0-99, 100-120, 121-255 and 65280-65535.
        ASSERT_EQ(add("10.0.0.100-10.0.0.120", "bb"), VLN_OK);
        ASSERT_EQ(add("10.0.255.0-10.1.0.255", "a"), VLN_OK);
        ASSERT_EQ(add("192.168.1.1-192.168.1.1", "ccc"), VLN_OK);
        vln_str_t d = str("default");
        // Set before the table is finished, so that its text is counted in data_size and gets a
        // record in the image.
        g_.high.default_value = vln_geo_value(&g_, &d);
        ASSERT_EQ(vln_geo_ranges_done(&g_), VLN_OK);

        image_.assign(g_.data_size, 0);
        vln_geo_base_encode(&g_, image_.data());
    }

    // Least significant byte first, whatever the host's order; all eight bytes from off on have to
    // lie within b.
    static uint64_t get64(const std::vector<u_char> &b, size_t off)
    {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) {
            v = (v << 8) | b[off + i];
        }
        return v;
    }

    static void put64(std::vector<u_char> &b, size_t off, uint64_t v)
    {
        for (int i = 0; i < 8; i++) {
            b[off + i] = (u_char) (v >> (8 * i));
        }
    }

    // The checksum sits in bytes 12 to 15 and covers everything from byte 16. The image must have
    // at least 16 bytes, or the length would wrap around.
    static void fix_crc(std::vector<u_char> &b)
    {
        uint32_t crc = vln_crc32_long(b.data() + 16, b.size() - 16);
        for (int i = 0; i < 4; i++) {
            b[12 + i] = (u_char) (crc >> (8 * i));
        }
    }

    /* The offset of the slot table: after the values and the zero
     * record. */
    size_t table() const
    {
        // Records start after the 16-byte header and run until one whose text offset is zero. Each
        // is 16 bytes plus its text, rounded up to 8: for "a", 17 becomes 24.
        size_t off = 16;
        while (get64(image_, off + 8) != 0) {
            // The length takes 28 bits; the upper four of the fourth byte are flags and must be
            // masked off.
            uint32_t len = image_[off] | (image_[off + 1] << 8)
                           | (image_[off + 2] << 16)
                           | ((image_[off + 3] & 0x0f) << 24);
            off += (16 + len + 7) & ~7ul;
        }
        return off + 16;
    }

    /* Decodes a copy of exactly b's bytes; the why, or "" when used. */
    std::string decode(const std::vector<u_char> &b)
    {
        // A block of exactly the image's size, so that a memory checker can catch a read past its
        // end. One byte is asked for when the image is empty, since malloc(0) may return null.
        u_char *copy = (u_char *) malloc(b.size() ? b.size() : 1);
        memcpy(copy, b.data(), b.size());
        vln_geo_high_ranges_t  high = {};
        const char            *why = nullptr;
        vln_int_t rc = vln_geo_base_decode(copy, b.size(), pool_, &high, &why);
        std::string out = rc == VLN_OK ? "" : why ? why : "<error>";
        if (rc == VLN_OK) {
            // Decoding starts from a zeroed structure; the default value is supplied here, so that
            // an address without a range has something to return.
            high.default_value = g_.high.default_value;
            // Looked up before the copy is freed. The four addresses fall into a nested range, a
            // second slot, a range of one address, and no range at all.
            last_ = at(&high, "10.0.0.110") + " " + at(&high, "10.1.0.7")
                    + " " + at(&high, "192.168.1.1") + " "
                    + at(&high, "8.8.8.8");
        }
        free(copy);
        return out;
    }

    std::vector<u_char>  image_;
    // Set only by a decode that succeeds; after a refusal it still holds the earlier result.
    std::string          last_;
};

TEST_F(GeoBase, ImageIsLaidOutFieldByField)
{
    // Stops at byte 12, where the checksum begins, since that depends on the rest of the image.
    const u_char head[] = { 'G', 'E', 'O', 'R', 'N', 'G', 0, 8,
                            0x78, 0x56, 0x34, 0x12 };
    ASSERT_GE(image_.size(), (size_t) VLN_GEO_BASE_MIN_SIZE);
    EXPECT_EQ(memcmp(image_.data(), head, 12), 0);

    /* four values: 16 + text rounded to 8 each */
    EXPECT_EQ(g_.data_size, (size_t) VLN_GEO_BASE_MIN_SIZE
                            + 3 * 24 + 24      /* a, bb, ccc, default */
                            + 3 * 8            /* three slots' ends */
                            + 16 * (4 + 1 + 1));

    /* the first record is the tree's root, its text right after it */
    EXPECT_EQ(image_[19] & 0xf0, 0x10);
    // The header and the record take 16 bytes each, so the first text starts at 32.
    EXPECT_EQ(get64(image_, 24), 32u);

    size_t t = table();
    EXPECT_EQ(t % 8, 0u);
    EXPECT_EQ(get64(image_, t - 16), 0u);
    EXPECT_EQ(get64(image_, t - 8), 0u);

    /* slot 10.0 starts the range arrays */
    EXPECT_EQ(get64(image_, t + 8 * 0x0a00), t + VLN_GEO_TABLE_SIZE);
    EXPECT_EQ(get64(image_, t + 8 * 0x0b00), 0u);
    size_t r = t + VLN_GEO_TABLE_SIZE;
    // A range is the 8-byte offset of its value, then its start and end in two bytes each, low
    // byte first.
    EXPECT_EQ(image_[r + 8] | (image_[r + 9] << 8), 0);
    EXPECT_EQ(image_[r + 10] | (image_[r + 11] << 8), 99);

    /* every record offset in a range array names a record start */
    EXPECT_EQ(decode(image_), "");
    EXPECT_EQ(last_, "bb a ccc default");

    /* a second encoding of the same table is the same image */
    std::vector<u_char> again(g_.data_size, 0);
    vln_geo_base_encode(&g_, again.data());
    EXPECT_EQ(again, image_);
}

TEST_F(GeoBase, DamagedAndCraftedImagesAreRefused)
{
    size_t t = table();
    size_t area = t + VLN_GEO_TABLE_SIZE;
    size_t slot10 = t + 8 * 0x0a00;

    struct mutation {
        const char                               *name;
        std::function<void(std::vector<u_char> &)> change;
        // When set, the checksum is made to match again after the change. The damage then gets
        // past that check, and the structural check named in why has to catch it.
        bool                                      crc;   /* fixed after */
        const char                               *why;
    };

    const mutation cases[] = {
        { "empty", [](auto &b) { b.clear(); }, false,
          "a header of another format" },
        { "15 bytes", [](auto &b) { b.resize(15); }, false,
          "a header of another format" },
        { "magic", [](auto &b) { b[0] = 'X'; }, false,
          "a header of another format" },
        { "pointer size", [](auto &b) { b[7] = 4; }, false,
          "a header of another format" },
        { "byte order", [](auto &b) { b[8] = 0x12; }, false,
          "a header of another format" },
        { "header only", [](auto &b) { b.resize(16); }, true,
          "a value record past the end" },
        { "cut in a record", [](auto &b) { b.resize(20); }, true,
          "a value record past the end" },
        { "cut before the table", [t](auto &b) { b.resize(t); }, true,
          "a slot table that does not fit" },
        { "cut in the table", [t](auto &b) { b.resize(t + 4096); }, true,
          "a slot table that does not fit" },
        { "cut at the arrays", [area](auto &b) { b.resize(area); }, true,
          "a slot offset outside the range arrays" },
        { "cut in an array", [area](auto &b) { b.resize(area + 20); }, true,
          "an unterminated range array" },
        { "cut before the last end", [](auto &b) { b.resize(b.size() - 1); },
          true, "an unterminated range array" },
        { "text offset", [](auto &b) { put64(b, 24, 40); }, true,
          "a text offset other than its record's" },
        { "length past the end", [](auto &b) { b[18] = 0xff; b[19] = 0x1f; },
          true, "a value text past the end" },
        { "valid bit", [](auto &b) { b[19] = 0; }, true,
          "a value record without its valid bit" },
        { "slot into the table", [slot10, t](auto &b) { put64(b, slot10, t); },
          true, "a slot offset outside the range arrays" },
        { "slot past the end", [slot10](auto &b) {
              put64(b, slot10, b.size()); }, true,
          "a slot offset outside the range arrays" },
        { "slot unaligned", [slot10, area](auto &b) {
              // Inside the range arrays, but not a multiple of 8.
              put64(b, slot10, area + 4); }, true,
          "an unaligned slot offset" },
        { "value offset into a text", [area](auto &b) {
              // 32 is aligned and within the image but is where the first record's text begins, so
              // only a comparison with the actual record starts can refuse it.
              put64(b, area, 32); }, true,
          "a range value offset that is not a record" },
        { "value offset past the end", [area](auto &b) {
              put64(b, area, ~0ull); }, true,
          "a range value offset that is not a record" },
        { "a flipped byte", [area](auto &b) { b[area + 9] ^= 1; }, false,
          vln_geo_base_bad_crc },
    };

    for (const mutation &m : cases) {
        SCOPED_TRACE(m.name);
        // Each case changes its own copy; image_ stays whole for the next.
        std::vector<u_char> b = image_;
        m.change(b);
        if (m.crc && b.size() >= 16) {
            fix_crc(b);
        }
        EXPECT_EQ(decode(b), m.why);
    }

    /* a crafted image with a valid CRC and sound offsets is used */
    std::vector<u_char> b = image_;
    // The low byte of the range's end, which was 99. It now reaches over the range 100-120 that
    // follows; the offsets are still sound, and the image is accepted.
    b[area + 10] = 200;       /* the first range now ends at 200 */
    fix_crc(b);
    EXPECT_EQ(decode(b), "");
}

} // namespace
