/*
 * The Huffman code of header strings (RFC 7541, Appendix B) in both
 * directions.
 *
 * Encoding packs each byte's code, most significant bit first, into a
 * 64-bit accumulator.  Decoding runs an automaton over 4-bit nibbles
 * whose 256 states are the inner nodes of the code tree (state 0 the
 * root): each of the 256 x 16 entries says where the nibble leads, and
 * which symbol it completes, if any (codes are at least 5 bits long, so
 * a nibble completes at most one).  The automaton is built once per
 * process from the code table, so the two directions cannot disagree.
 */
#include "vln_http_v2.h"


// One row of the code table. The code sits in the low bits of its word, and len counts its leading
// zeros too: 'a' is 3 in 5 bits, that is 00011. The value alone does not give the bit string, so
// both fields are needed wherever a code is written or walked.
typedef struct {
    uint32_t  code;
    uint32_t  len;
} vln_http_huff_encode_code_t;


// One step of the automaton, for one state and one nibble. The emit flag is separate from sym
// because byte 0 is a legal symbol and cannot stand for "none". The ending flag says whether a
// string may stop right after this nibble.
typedef struct {
    u_char    next;
    u_char    emit;
    u_char    sym;
    u_char    ending;
} vln_http_huff_decode_code_t;


/* the code of every byte value, and of EOS (256) */
static const vln_http_huff_encode_code_t  vln_http_huff_codes[257] = {
    { 0x00001ff8, 13 },  /* 0 */
    { 0x007fffd8, 23 },  /* 1 */
    { 0x0fffffe2, 28 },  /* 2 */
    { 0x0fffffe3, 28 },  /* 3 */
    { 0x0fffffe4, 28 },  /* 4 */
    { 0x0fffffe5, 28 },  /* 5 */
    { 0x0fffffe6, 28 },  /* 6 */
    { 0x0fffffe7, 28 },  /* 7 */
    { 0x0fffffe8, 28 },  /* 8 */
    { 0x00ffffea, 24 },  /* 9 */
    { 0x3ffffffc, 30 },  /* 10 */
    { 0x0fffffe9, 28 },  /* 11 */
    { 0x0fffffea, 28 },  /* 12 */
    { 0x3ffffffd, 30 },  /* 13 */
    { 0x0fffffeb, 28 },  /* 14 */
    { 0x0fffffec, 28 },  /* 15 */
    { 0x0fffffed, 28 },  /* 16 */
    { 0x0fffffee, 28 },  /* 17 */
    { 0x0fffffef, 28 },  /* 18 */
    { 0x0ffffff0, 28 },  /* 19 */
    { 0x0ffffff1, 28 },  /* 20 */
    { 0x0ffffff2, 28 },  /* 21 */
    { 0x3ffffffe, 30 },  /* 22 */
    { 0x0ffffff3, 28 },  /* 23 */
    { 0x0ffffff4, 28 },  /* 24 */
    { 0x0ffffff5, 28 },  /* 25 */
    { 0x0ffffff6, 28 },  /* 26 */
    { 0x0ffffff7, 28 },  /* 27 */
    { 0x0ffffff8, 28 },  /* 28 */
    { 0x0ffffff9, 28 },  /* 29 */
    { 0x0ffffffa, 28 },  /* 30 */
    { 0x0ffffffb, 28 },  /* 31 */
    { 0x00000014,  6 },  /* 32 */
    { 0x000003f8, 10 },  /* '!' */
    { 0x000003f9, 10 },  /* '"' */
    { 0x00000ffa, 12 },  /* '#' */
    { 0x00001ff9, 13 },  /* '$' */
    { 0x00000015,  6 },  /* '%' */
    { 0x000000f8,  8 },  /* '&' */
    { 0x000007fa, 11 },  /* ''' */
    { 0x000003fa, 10 },  /* '(' */
    { 0x000003fb, 10 },  /* ')' */
    { 0x000000f9,  8 },  /* 42 */
    { 0x000007fb, 11 },  /* '+' */
    { 0x000000fa,  8 },  /* ',' */
    { 0x00000016,  6 },  /* '-' */
    { 0x00000017,  6 },  /* '.' */
    { 0x00000018,  6 },  /* 47 */
    { 0x00000000,  5 },  /* '0' */
    { 0x00000001,  5 },  /* '1' */
    { 0x00000002,  5 },  /* '2' */
    { 0x00000019,  6 },  /* '3' */
    { 0x0000001a,  6 },  /* '4' */
    { 0x0000001b,  6 },  /* '5' */
    { 0x0000001c,  6 },  /* '6' */
    { 0x0000001d,  6 },  /* '7' */
    { 0x0000001e,  6 },  /* '8' */
    { 0x0000001f,  6 },  /* '9' */
    { 0x0000005c,  7 },  /* ':' */
    { 0x000000fb,  8 },  /* ';' */
    { 0x00007ffc, 15 },  /* '<' */
    { 0x00000020,  6 },  /* '=' */
    { 0x00000ffb, 12 },  /* '>' */
    { 0x000003fc, 10 },  /* '?' */
    { 0x00001ffa, 13 },  /* '@' */
    { 0x00000021,  6 },  /* 'A' */
    { 0x0000005d,  7 },  /* 'B' */
    { 0x0000005e,  7 },  /* 'C' */
    { 0x0000005f,  7 },  /* 'D' */
    { 0x00000060,  7 },  /* 'E' */
    { 0x00000061,  7 },  /* 'F' */
    { 0x00000062,  7 },  /* 'G' */
    { 0x00000063,  7 },  /* 'H' */
    { 0x00000064,  7 },  /* 'I' */
    { 0x00000065,  7 },  /* 'J' */
    { 0x00000066,  7 },  /* 'K' */
    { 0x00000067,  7 },  /* 'L' */
    { 0x00000068,  7 },  /* 'M' */
    { 0x00000069,  7 },  /* 'N' */
    { 0x0000006a,  7 },  /* 'O' */
    { 0x0000006b,  7 },  /* 'P' */
    { 0x0000006c,  7 },  /* 'Q' */
    { 0x0000006d,  7 },  /* 'R' */
    { 0x0000006e,  7 },  /* 'S' */
    { 0x0000006f,  7 },  /* 'T' */
    { 0x00000070,  7 },  /* 'U' */
    { 0x00000071,  7 },  /* 'V' */
    { 0x00000072,  7 },  /* 'W' */
    { 0x000000fc,  8 },  /* 'X' */
    { 0x00000073,  7 },  /* 'Y' */
    { 0x000000fd,  8 },  /* 'Z' */
    { 0x00001ffb, 13 },  /* '[' */
    { 0x0007fff0, 19 },  /* 92 */
    { 0x00001ffc, 13 },  /* ']' */
    { 0x00003ffc, 14 },  /* '^' */
    { 0x00000022,  6 },  /* '_' */
    { 0x00007ffd, 15 },  /* '`' */
    { 0x00000003,  5 },  /* 'a' */
    { 0x00000023,  6 },  /* 'b' */
    { 0x00000004,  5 },  /* 'c' */
    { 0x00000024,  6 },  /* 'd' */
    { 0x00000005,  5 },  /* 'e' */
    { 0x00000025,  6 },  /* 'f' */
    { 0x00000026,  6 },  /* 'g' */
    { 0x00000027,  6 },  /* 'h' */
    { 0x00000006,  5 },  /* 'i' */
    { 0x00000074,  7 },  /* 'j' */
    { 0x00000075,  7 },  /* 'k' */
    { 0x00000028,  6 },  /* 'l' */
    { 0x00000029,  6 },  /* 'm' */
    { 0x0000002a,  6 },  /* 'n' */
    { 0x00000007,  5 },  /* 'o' */
    { 0x0000002b,  6 },  /* 'p' */
    { 0x00000076,  7 },  /* 'q' */
    { 0x0000002c,  6 },  /* 'r' */
    { 0x00000008,  5 },  /* 's' */
    { 0x00000009,  5 },  /* 't' */
    { 0x0000002d,  6 },  /* 'u' */
    { 0x00000077,  7 },  /* 'v' */
    { 0x00000078,  7 },  /* 'w' */
    { 0x00000079,  7 },  /* 'x' */
    { 0x0000007a,  7 },  /* 'y' */
    { 0x0000007b,  7 },  /* 'z' */
    { 0x00007ffe, 15 },  /* '{' */
    { 0x000007fc, 11 },  /* '|' */
    { 0x00003ffd, 14 },  /* '}' */
    { 0x00001ffd, 13 },  /* '~' */
    { 0x0ffffffc, 28 },  /* 127 */
    { 0x000fffe6, 20 },  /* 128 */
    { 0x003fffd2, 22 },  /* 129 */
    { 0x000fffe7, 20 },  /* 130 */
    { 0x000fffe8, 20 },  /* 131 */
    { 0x003fffd3, 22 },  /* 132 */
    { 0x003fffd4, 22 },  /* 133 */
    { 0x003fffd5, 22 },  /* 134 */
    { 0x007fffd9, 23 },  /* 135 */
    { 0x003fffd6, 22 },  /* 136 */
    { 0x007fffda, 23 },  /* 137 */
    { 0x007fffdb, 23 },  /* 138 */
    { 0x007fffdc, 23 },  /* 139 */
    { 0x007fffdd, 23 },  /* 140 */
    { 0x007fffde, 23 },  /* 141 */
    { 0x00ffffeb, 24 },  /* 142 */
    { 0x007fffdf, 23 },  /* 143 */
    { 0x00ffffec, 24 },  /* 144 */
    { 0x00ffffed, 24 },  /* 145 */
    { 0x003fffd7, 22 },  /* 146 */
    { 0x007fffe0, 23 },  /* 147 */
    { 0x00ffffee, 24 },  /* 148 */
    { 0x007fffe1, 23 },  /* 149 */
    { 0x007fffe2, 23 },  /* 150 */
    { 0x007fffe3, 23 },  /* 151 */
    { 0x007fffe4, 23 },  /* 152 */
    { 0x001fffdc, 21 },  /* 153 */
    { 0x003fffd8, 22 },  /* 154 */
    { 0x007fffe5, 23 },  /* 155 */
    { 0x003fffd9, 22 },  /* 156 */
    { 0x007fffe6, 23 },  /* 157 */
    { 0x007fffe7, 23 },  /* 158 */
    { 0x00ffffef, 24 },  /* 159 */
    { 0x003fffda, 22 },  /* 160 */
    { 0x001fffdd, 21 },  /* 161 */
    { 0x000fffe9, 20 },  /* 162 */
    { 0x003fffdb, 22 },  /* 163 */
    { 0x003fffdc, 22 },  /* 164 */
    { 0x007fffe8, 23 },  /* 165 */
    { 0x007fffe9, 23 },  /* 166 */
    { 0x001fffde, 21 },  /* 167 */
    { 0x007fffea, 23 },  /* 168 */
    { 0x003fffdd, 22 },  /* 169 */
    { 0x003fffde, 22 },  /* 170 */
    { 0x00fffff0, 24 },  /* 171 */
    { 0x001fffdf, 21 },  /* 172 */
    { 0x003fffdf, 22 },  /* 173 */
    { 0x007fffeb, 23 },  /* 174 */
    { 0x007fffec, 23 },  /* 175 */
    { 0x001fffe0, 21 },  /* 176 */
    { 0x001fffe1, 21 },  /* 177 */
    { 0x003fffe0, 22 },  /* 178 */
    { 0x001fffe2, 21 },  /* 179 */
    { 0x007fffed, 23 },  /* 180 */
    { 0x003fffe1, 22 },  /* 181 */
    { 0x007fffee, 23 },  /* 182 */
    { 0x007fffef, 23 },  /* 183 */
    { 0x000fffea, 20 },  /* 184 */
    { 0x003fffe2, 22 },  /* 185 */
    { 0x003fffe3, 22 },  /* 186 */
    { 0x003fffe4, 22 },  /* 187 */
    { 0x007ffff0, 23 },  /* 188 */
    { 0x003fffe5, 22 },  /* 189 */
    { 0x003fffe6, 22 },  /* 190 */
    { 0x007ffff1, 23 },  /* 191 */
    { 0x03ffffe0, 26 },  /* 192 */
    { 0x03ffffe1, 26 },  /* 193 */
    { 0x000fffeb, 20 },  /* 194 */
    { 0x0007fff1, 19 },  /* 195 */
    { 0x003fffe7, 22 },  /* 196 */
    { 0x007ffff2, 23 },  /* 197 */
    { 0x003fffe8, 22 },  /* 198 */
    { 0x01ffffec, 25 },  /* 199 */
    { 0x03ffffe2, 26 },  /* 200 */
    { 0x03ffffe3, 26 },  /* 201 */
    { 0x03ffffe4, 26 },  /* 202 */
    { 0x07ffffde, 27 },  /* 203 */
    { 0x07ffffdf, 27 },  /* 204 */
    { 0x03ffffe5, 26 },  /* 205 */
    { 0x00fffff1, 24 },  /* 206 */
    { 0x01ffffed, 25 },  /* 207 */
    { 0x0007fff2, 19 },  /* 208 */
    { 0x001fffe3, 21 },  /* 209 */
    { 0x03ffffe6, 26 },  /* 210 */
    { 0x07ffffe0, 27 },  /* 211 */
    { 0x07ffffe1, 27 },  /* 212 */
    { 0x03ffffe7, 26 },  /* 213 */
    { 0x07ffffe2, 27 },  /* 214 */
    { 0x00fffff2, 24 },  /* 215 */
    { 0x001fffe4, 21 },  /* 216 */
    { 0x001fffe5, 21 },  /* 217 */
    { 0x03ffffe8, 26 },  /* 218 */
    { 0x03ffffe9, 26 },  /* 219 */
    { 0x0ffffffd, 28 },  /* 220 */
    { 0x07ffffe3, 27 },  /* 221 */
    { 0x07ffffe4, 27 },  /* 222 */
    { 0x07ffffe5, 27 },  /* 223 */
    { 0x000fffec, 20 },  /* 224 */
    { 0x00fffff3, 24 },  /* 225 */
    { 0x000fffed, 20 },  /* 226 */
    { 0x001fffe6, 21 },  /* 227 */
    { 0x003fffe9, 22 },  /* 228 */
    { 0x001fffe7, 21 },  /* 229 */
    { 0x001fffe8, 21 },  /* 230 */
    { 0x007ffff3, 23 },  /* 231 */
    { 0x003fffea, 22 },  /* 232 */
    { 0x003fffeb, 22 },  /* 233 */
    { 0x01ffffee, 25 },  /* 234 */
    { 0x01ffffef, 25 },  /* 235 */
    { 0x00fffff4, 24 },  /* 236 */
    { 0x00fffff5, 24 },  /* 237 */
    { 0x03ffffea, 26 },  /* 238 */
    { 0x007ffff4, 23 },  /* 239 */
    { 0x03ffffeb, 26 },  /* 240 */
    { 0x07ffffe6, 27 },  /* 241 */
    { 0x03ffffec, 26 },  /* 242 */
    { 0x03ffffed, 26 },  /* 243 */
    { 0x07ffffe7, 27 },  /* 244 */
    { 0x07ffffe8, 27 },  /* 245 */
    { 0x07ffffe9, 27 },  /* 246 */
    { 0x07ffffea, 27 },  /* 247 */
    { 0x07ffffeb, 27 },  /* 248 */
    { 0x0ffffffe, 28 },  /* 249 */
    { 0x07ffffec, 27 },  /* 250 */
    { 0x07ffffed, 27 },  /* 251 */
    { 0x07ffffee, 27 },  /* 252 */
    { 0x07ffffef, 27 },  /* 253 */
    { 0x07fffff0, 27 },  /* 254 */
    { 0x03ffffee, 26 },  /* 255 */
    { 0x3fffffff, 30 },  /* 256 */
};

// The index of the last table row. As a symbol it needs nine bits, which is why the builder masks
// a leaf with 0x1ff before comparing it and does not look at its low byte alone.
#define VLN_HTTP_HUFF_EOS     256
// A full binary tree with 257 leaves has 256 inner nodes, so state numbers run from 0 to 255 and
// just fit the u_char of next and of the caller's state.
#define VLN_HTTP_HUFF_STATES  256


// Filled by vln_http_huff_build() on the first decode and only read after that. At four bytes an
// entry it takes 16K.
static vln_http_huff_decode_code_t
    vln_http_huff_decode_codes[VLN_HTTP_HUFF_STATES][16];

// Static storage starts at zero, so the first call of the decoder finds the table not yet built.
static vln_uint_t  vln_http_huff_decode_ready;


/*
 * The tree is built into child[node][bit] (a leaf is 0x8000 | symbol),
 * then every state and nibble is walked.  A walk that meets EOS points
 * the entry back to its own state: a walk can never lead there
 * otherwise (without a symbol it goes 4 levels deeper; with one it ends
 * closer to the root than it started).
 */
static void
vln_http_huff_build(void)
{
    // For an inner node n, depth[n] is the number of bits on the path from the root and ones[n]
    // tells whether all of them were 1. The two serve only to work out the ending flag.
    vln_uint_t   sym, bit, node, nodes, i, state, nibble, depth[256];
    vln_uint_t   ones[256], cur, next;
    // A slot holds 0 when nothing is linked yet, a node number, or a leaf marked by bit 15. Zero
    // is unambiguous because the root is nobody's child.
    uint16_t     child[256][2];
    vln_http_huff_decode_code_t  *e;

    // The array is on the stack, and the test for an unlinked slot relies on zeros. The depth and
    // ones arrays need no clearing: each element is written when its node is created, before
    // anything reads it.
    vln_memzero(child, sizeof(child));
    // The root is node 0, so 1 is the next free number. The root counts as "all ones" since its
    // path has no zero bit, and this lets the property pass on to the nodes below it.
    nodes = 1;
    depth[0] = 0;
    ones[0] = 1;

    // EOS is inserted like any other symbol. Its path of 30 ones has to exist in the tree so that
    // a walk along it can be recognised and refused.
    for (sym = 0; sym < 257; sym++) {
        node = 0;

        // Bits are taken from the most significant end, the order in which the encoder sends them.
        // For 'a', code 3 of length 5, i runs from 5 to 1 and yields 0, 0, 0, 1, 1.
        for (i = vln_http_huff_codes[sym].len; i > 0; i--) {
            bit = (vln_http_huff_codes[sym].code >> (i - 1)) & 1;

            // The last bit leads to a leaf and not to a new node. No code is a prefix of another,
            // so this slot is not part of a longer path.
            if (i == 1) {
                child[node][bit] = (uint16_t) (0x8000 | sym);
                break;
            }

            // Codes with a common beginning share their nodes, and the first symbol to come by
            // creates them. '0' (00000) and '1' (00001), for instance, have four nodes below the
            // root in common and part at the last bit.
            if (child[node][bit] == 0) {
                child[node][bit] = (uint16_t) nodes;
                depth[nodes] = depth[node] + 1;
                // A single zero bit clears the property for the whole subtree under it.
                ones[nodes] = ones[node] && bit;
                nodes++;
            }

            node = child[node][bit];
        }
    }

    // The walks need the finished tree, so they cannot be merged into the loop above.
    for (state = 0; state < VLN_HTTP_HUFF_STATES; state++) {
        for (nibble = 0; nibble < 16; nibble++) {
            e = &vln_http_huff_decode_codes[state][nibble];
            e->emit = 0;
            e->sym = 0;
            cur = state;

            // The high bit of the nibble comes first, as in the tree. An entry is worked out by
            // moving four levels from the state, going through the root if a symbol ends on the
            // way.
            for (i = 4; i > 0; i--) {
                bit = (nibble >> (i - 1)) & 1;
                next = child[cur][bit];

                if (next & 0x8000) {
                    // EOS must be ruled out before the symbol is stored: cut down to u_char, 256
                    // would become 0 and pass for a zero byte.
                    if ((next & 0x1ff) == VLN_HTTP_HUFF_EOS) {
                        cur = state;
                        e->emit = 0;
                        goto bad;
                    }

                    // The bits left in the nibble begin the next code, so the walk goes on from
                    // the root. From the state reached by 0001, nibble 8 (1000) completes 'a' with
                    // its first bit and then ends three zeros below the root.
                    e->emit = 1;
                    e->sym = (u_char) (next & 0xff);
                    cur = 0;
                    continue;
                }

                cur = next;
            }

            // A string may end on a symbol boundary, or inside a code if what follows the last
            // symbol can be padding. Seven ones qualify; eight do not, and neither does an
            // unfinished code with a zero bit in it.
            e->next = (u_char) cur;
            /* padding is a run of fewer than 8 ones */
            e->ending = (cur == 0 || (ones[cur] && depth[cur] < 8)) ? 1 : 0;
            continue;

        bad:

            // The entry that leads to its own state is the error mark the decoder tests for, so no
            // separate flag is needed.
            e->next = (u_char) state;
            e->ending = 0;
        }
    }

    // Set last, once all the entries are in place.
    vln_http_huff_decode_ready = 1;
}


// Decodes one piece of a string. *state carries the position in the tree from piece to piece and
// must be 0 before the first one; *dst is moved past the bytes written. The output is not bounded
// here, so the caller has to provide room: with 5-bit codes, 5 bytes of input give 8 bytes of
// output. On an error the symbols decoded so far stay in the output and *state is not reset.
vln_int_t
vln_http_huff_decode(u_char *state, u_char *src, size_t len, u_char **dst,
    vln_uint_t last, vln_log_t *log)
{
    u_char                        *end, ch, ending;
    vln_uint_t                     nibble, i;
    vln_http_huff_decode_code_t   *e;

    if (!vln_http_huff_decode_ready) {
        vln_http_huff_build();
    }

    /* an empty string ends well */
    ending = 1;

    end = src + len;

    while (src != end) {
        ch = *src++;

        // The high nibble holds the earlier bits, so it is looked up first.
        for (i = 0; i < 2; i++) {
            nibble = i == 0 ? (vln_uint_t) (ch >> 4) : (vln_uint_t) (ch & 0xf);

            e = &vln_http_huff_decode_codes[*state][nibble];

            // Tested before anything is emitted or the state is changed, so a bad nibble leaves no
            // trace in the output.
            if (e->next == *state) {
                vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0,
                              "http huffman decoding error at state %d: "
                              "bad code 0x%Xd", (int) *state, (int) ch);
                return VLN_ERROR;
            }

            if (e->emit) {
                *(*dst)++ = e->sym;
            }

            *state = e->next;
            // Overwritten at each nibble: only the value left by the final one says whether the
            // string may end here.
            ending = e->ending;
        }
    }

    // Three letters 'a' arrive as 0x18 0xc7. The last nibble, 0111, completes the third 'a' and
    // leaves a single 1 as padding, so the state is not the root although the string is complete.
    // That is why the ending flag is checked and not the state, and why the state is then put back
    // to 0 for the next string.
    if (last) {
        if (!ending) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, log, 0,
                          "http huffman decoding error: incomplete code 0x%Xd",
                          len ? (int) end[-1] : 0);
            return VLN_ERROR;
        }

        *state = 0;
    }

    return VLN_OK;
}


// Encodes src into dst and returns the encoded length, or 0 if the input is empty or the result
// would not be shorter than the input, in which case dst may already hold a part of it. At most
// len - 1 bytes are written. The buffers must not overlap: two bytes with 30-bit codes put out
// four bytes before the third is read.
size_t
vln_http_huff_encode(u_char *src, size_t len, u_char *dst, vln_uint_t lower)
{
    u_char      *end;
    size_t       hlen;
    uint64_t     buf;
    vln_uint_t   pending, sym;

    if (len == 0) {
        return 0;
    }

    hlen = 0;
    buf = 0;
    pending = 0;

    end = src + len;

    /* codes are at most 30 bits: with fewer than 32 pending a code
     * always fits the accumulator */

    while (src != end) {
        sym = *src++;

        // In ASCII the two cases differ in bit 0x20 alone: 'A' is 0x41 and 'a' is 0x61. Only the
        // table lookup sees the change, src is left as it is.
        if (lower && sym >= 'A' && sym <= 'Z') {
            sym |= 0x20;
        }

        // Bits already written are not cleared and drift upwards; the casts at the writes below
        // cut them off. Only the low "pending" bits count.
        buf = (buf << vln_http_huff_codes[sym].len)
              | vln_http_huff_codes[sym].code;
        pending += vln_http_huff_codes[sym].len;

        if (pending < 32) {
            continue;
        }

        // The oldest 32 bits leave and the rest wait. With 30 bits pending and a 10-bit code added
        // there are 40, so the word is buf >> 8 and 8 bits remain.
        pending -= 32;

        // Checked before the write, which keeps dst within len bytes. Equality is refused too, as
        // an encoding of the same length gains nothing.
        if (hlen + 4 >= len) {
            return 0;
        }

        vln_http_v2_write_uint32(&dst[hlen], (uint32_t) (buf >> pending));
        hlen += 4;
    }

    // Fewer than 32 bits are left here, so at most four more bytes follow.
    if (pending) {
        /* pad the last byte with ones, the first bits of EOS */
        if (pending % 8) {
            // Three letters 'a' leave 15 bits, 000110001100011. They are shifted by 8 - 7 = 1 and
            // 0xff >> 7 = 1 is added, which gives 0x18c7.
            buf = (buf << (8 - pending % 8)) | (0xff >> pending % 8);
        }

        // From here on pending counts bytes and not bits. It was not raised by the padding, so it
        // is rounded up: 15 bits make 2 bytes.
        pending = (pending + 7) / 8;

        if (hlen + pending >= len) {
            return 0;
        }

        // The highest byte goes first, in line with the order of the bits.
        while (pending) {
            pending--;
            dst[hlen++] = (u_char) (buf >> (pending * 8));
        }
    }

    return hlen < len ? hlen : 0;
}
