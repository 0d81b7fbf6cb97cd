/*
 * Password hashes: the MD5 crypt with the "$apr1$" magic, plain text
 * marked "{PLAIN}", SHA-1 with and without salt in base64, the system
 * crypt for everything else, and the comparison with the stored value.
 */
#include "vln_core.h"
#include "vln_crypt.h"

#include <openssl/crypto.h>


// Hashes a password by the scheme that the stored value's prefix names, giving a text in the same
// form as that value. vln_crypt picks the scheme; each scheme function takes any salt from the
// stored value, computes the result and writes prefix and hash into memory from the pool. The two
// SHA-1 schemes share vln_crypt_base64 for that last step, while the MD5 scheme has its own
// alphabet and byte order. The caller then passes the result and the stored value to
// vln_crypt_match.
#define VLN_APR1_MAGIC      "$apr1$"
#define VLN_APR1_SALT_MAX   8
#define VLN_APR1_ROUNDS     1000


// The order differs from that of ordinary base64: value 0 is "." and 63 is "z". Changing it would
// make every stored "$apr1$" hash fail to match.
static const u_char  vln_crypt_itoa64[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";


static vln_uint_t
vln_crypt_prefix(u_char *value, const char *prefix, size_t len)
{
    return vln_strncmp(value, prefix, len) == 0;
}


/* Writes n characters of v, 6 bits at a time from the lowest. */
static u_char *
vln_crypt_to64(u_char *p, uint32_t v, vln_uint_t n)
{
    // The lowest bits come out first: v = 65 with n = 2 gives index 1 and then index 1 again, so
    // "//".
    while (n--) {
        *p++ = vln_crypt_itoa64[v & 0x3f];
        v >>= 6;
    }

    return p;
}


/* The MD5 digest at the end of the rounds, of key with salt. */
static void
vln_crypt_apr1_digest(u_char *key, size_t keylen, u_char *salt,
    size_t saltlen, u_char final[16])
{
    size_t      n;
    vln_uint_t  i;
    vln_md5_t   md5, ctx;

    vln_md5_init(&md5);
    vln_md5_update(&md5, key, keylen);
    vln_md5_update(&md5, VLN_APR1_MAGIC, sizeof(VLN_APR1_MAGIC) - 1);
    vln_md5_update(&md5, salt, saltlen);

    vln_md5_init(&ctx);
    vln_md5_update(&ctx, key, keylen);
    vln_md5_update(&ctx, salt, saltlen);
    vln_md5_update(&ctx, key, keylen);
    vln_md5_final(final, &ctx);

    // Adds as many digest bytes as the key is long, repeating the 16 as needed: a key of 20 bytes
    // adds 16 and then 4.
    for (n = keylen; n > 0; n -= (n > 16 ? 16 : n)) {
        vln_md5_update(&md5, final, n > 16 ? 16 : n);
    }

    // The loop below feeds final[0] as a zero byte, so the digest must be cleared first or the
    // hash comes out different.
    vln_memzero(final, 16);

    // Walks the bits of the key length from the lowest: a set bit adds a zero byte, a clear one
    // the first byte of the key. Length 5, binary 101, adds zero, key[0], zero.
    for (i = keylen; i; i >>= 1) {
        if (i & 1) {
            vln_md5_update(&md5, final, 1);

        } else {
            vln_md5_update(&md5, key, 1);
        }
    }

    vln_md5_final(final, &md5);

    // Each round hashes the previous digest with the key, and the round number decides the mix.
    // Round 0 takes digest, key; round 1 takes key, salt, key, digest.
    for (i = 0; i < VLN_APR1_ROUNDS; i++) {
        vln_md5_init(&ctx);

        if (i & 1) {
            vln_md5_update(&ctx, key, keylen);

        } else {
            vln_md5_update(&ctx, final, 16);
        }

        if (i % 3) {
            vln_md5_update(&ctx, salt, saltlen);
        }

        if (i % 7) {
            vln_md5_update(&ctx, key, keylen);
        }

        if (i & 1) {
            vln_md5_update(&ctx, final, 16);

        } else {
            vln_md5_update(&ctx, key, keylen);
        }

        vln_md5_final(final, &ctx);
    }
}


static vln_int_t
vln_crypt_apr1(vln_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted)
{
    u_char     *p, *s, *last, final[16];
    size_t      saltlen, keylen;
    vln_uint_t  i;

    // Digest bytes packed into each 24-bit group, highest first. The five groups use every byte
    // but final[11], which is written alone at the end.
    static const u_char  groups[5][3] = {
        { 0, 6, 12 }, { 1, 7, 13 }, { 2, 8, 14 }, { 3, 9, 15 }, { 4, 10, 5 }
    };

    /* the salt ends at a "$" or the end of the value, 8 bytes at most */
    s = salt + sizeof(VLN_APR1_MAGIC) - 1;

    // For "$apr1$abc$..." this stops at the second "$" after the magic's first, with last - s
    // equal to 3.
    for (last = s; *last && *last != '$' && last - s < VLN_APR1_SALT_MAX;
         last++)
    {
        /* void */
    }

    saltlen = last - s;
    keylen = vln_strlen(key);

    vln_crypt_apr1_digest(key, keylen, s, saltlen, final);

    // Room for the magic, the salt, a "$", 22 hash characters and the zero: with a 3-byte salt, 6
    // + 3 + 1 + 22 + 1 = 33.
    p = (u_char *) vln_pnalloc(pool, sizeof(VLN_APR1_MAGIC) - 1 + saltlen
                                     + sizeof("$") - 1 + 22 + 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    *encrypted = p;

    p = vln_cpymem(p, VLN_APR1_MAGIC, sizeof(VLN_APR1_MAGIC) - 1);
    p = vln_cpymem(p, s, saltlen);
    *p++ = '$';

    for (i = 0; i < 5; i++) {
        p = vln_crypt_to64(p, ((uint32_t) final[groups[i][0]] << 16)
                              | ((uint32_t) final[groups[i][1]] << 8)
                              | final[groups[i][2]], 4);
    }

    // The 8 bits left over need two characters, which brings the 20 from the groups to 22.
    p = vln_crypt_to64(p, final[11], 2);
    *p = '\0';

    return VLN_OK;
}


// Puts the prefix before the key, so the result equals the stored value exactly when the password
// does.
static vln_int_t
vln_crypt_plain(vln_pool_t *pool, u_char *key, u_char **encrypted)
{
    size_t   len;
    u_char  *p;

    len = vln_strlen(key);

    p = (u_char *) vln_pnalloc(pool, sizeof("{PLAIN}") - 1 + len + 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    *encrypted = p;

    p = vln_cpymem(p, "{PLAIN}", sizeof("{PLAIN}") - 1);
    vln_memcpy(p, key, len + 1);

    return VLN_OK;
}


/* prefix followed by the base64 of bytes, NUL-terminated, from pool. */
static vln_int_t
vln_crypt_base64(vln_pool_t *pool, const char *prefix, size_t len,
    vln_str_t *bytes, u_char **encrypted)
{
    u_char     *p;
    vln_str_t   out;

    p = (u_char *) vln_pnalloc(pool, len
                               + vln_base64_encoded_length(bytes->len) + 1);
    if (p == NULL) {
        return VLN_ERROR;
    }

    *encrypted = p;

    // The encoder writes straight after the prefix and sets out.len to the encoded length, which
    // then places the closing zero.
    out.data = vln_cpymem(p, prefix, len);
    vln_encode_base64(&out, bytes);
    out.data[out.len] = '\0';

    return VLN_OK;
}


// The stored text decodes to a 20-byte digest followed by the salt; 24 decoded bytes mean a 4-byte
// salt.
static vln_int_t
vln_crypt_ssha(vln_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted)
{
    size_t       size;
    vln_str_t    encoded, decoded;
    vln_sha1_t   sha1;

    encoded.data = salt + sizeof("{SSHA}") - 1;
    encoded.len = vln_strlen(encoded.data);

    /* the digest comes first: the buffer holds at least its 20 bytes */
    size = vln_base64_decoded_length(encoded.len);
    if (size < 20) {
        size = 20;
    }

    decoded.data = (u_char *) vln_pnalloc(pool, size);
    if (decoded.data == NULL) {
        return VLN_ERROR;
    }

    if (vln_decode_base64(&decoded, &encoded) != VLN_OK || decoded.len < 20) {
        decoded.len = 20;   /* no salt */
    }

    vln_sha1_init(&sha1);
    vln_sha1_update(&sha1, key, vln_strlen(key));
    vln_sha1_update(&sha1, decoded.data + 20, decoded.len - 20);
    // Overwrites only the stored digest. The salt behind it stays, so encoding the whole buffer
    // gives new digest plus old salt, the layout of the stored value.
    vln_sha1_final(decoded.data, &sha1);

    return vln_crypt_base64(pool, "{SSHA}", sizeof("{SSHA}") - 1, &decoded,
                            encrypted);
}


// There is no salt, so nothing is needed from the stored value; 20 digest bytes become 28 base64
// characters after the prefix.
static vln_int_t
vln_crypt_sha(vln_pool_t *pool, u_char *key, u_char **encrypted)
{
    u_char      digest[20];
    vln_str_t   decoded;
    vln_sha1_t  sha1;

    vln_sha1_init(&sha1);
    vln_sha1_update(&sha1, key, vln_strlen(key));
    vln_sha1_final(digest, &sha1);

    decoded.data = digest;
    decoded.len = sizeof(digest);

    return vln_crypt_base64(pool, "{SHA}", sizeof("{SHA}") - 1, &decoded,
                            encrypted);
}


// None of the four prefixes begins another, so the order of the tests does not affect the choice.
vln_int_t
vln_crypt(vln_pool_t *pool, u_char *key, u_char *salt, u_char **encrypted)
{
    if (vln_crypt_prefix(salt, VLN_APR1_MAGIC, sizeof(VLN_APR1_MAGIC) - 1)) {
        return vln_crypt_apr1(pool, key, salt, encrypted);
    }

    if (vln_crypt_prefix(salt, "{PLAIN}", sizeof("{PLAIN}") - 1)) {
        return vln_crypt_plain(pool, key, encrypted);
    }

    if (vln_crypt_prefix(salt, "{SSHA}", sizeof("{SSHA}") - 1)) {
        return vln_crypt_ssha(pool, key, salt, encrypted);
    }

    if (vln_crypt_prefix(salt, "{SHA}", sizeof("{SHA}") - 1)) {
        return vln_crypt_sha(pool, key, encrypted);
    }

    return vln_libc_crypt(pool, key, salt, encrypted);
}


vln_uint_t
vln_crypt_match(u_char *encrypted, u_char *stored)
{
    size_t  len;

    len = vln_strlen(encrypted);

    // CRYPTO_memcmp reads len bytes from both texts, so unequal lengths must be turned away first
    // or it would read past the shorter one.
    if (len != vln_strlen(stored)) {
        return 0;
    }

    return CRYPTO_memcmp(encrypted, stored, len) == 0;
}
