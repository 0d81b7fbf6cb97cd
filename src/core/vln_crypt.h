/*
 * Password hashes of Basic-authentication password files: the stored
 * value names its scheme by prefix and supplies the salt; the password
 * is hashed the same way and the caller compares the two values.
 */
#ifndef VLN_CRYPT_H
#define VLN_CRYPT_H

/*
 * Hashes key (NUL-terminated) the way the stored value salt
 * (NUL-terminated) was made: "$apr1$" (MD5 crypt), "{PLAIN}", "{SSHA}"
 * (salted SHA-1) or "{SHA}"; any other value goes to the system crypt,
 * which hashes the crypt(3) schemes and hands plain text back as key
 * itself.  *encrypted gets a NUL-terminated text from pool.  A malformed
 * stored value never fails, it only gives a value that differs from it.
 * VLN_OK, or VLN_ERROR when memory is refused (or the system refuses a
 * crypt(3) setting).
 */
vln_int_t vln_crypt(vln_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted);

#endif /* VLN_CRYPT_H */
