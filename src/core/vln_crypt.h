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
 * (salted SHA-1) or "{SHA}"; any other value goes to the system crypt
 * (crypt(3) schemes and DES), never compared as plain text.  *encrypted
 * gets a NUL-terminated text from pool.  A malformed value of the four
 * schemes never fails, it only gives a value that differs from it.
 * VLN_OK, or VLN_ERROR when memory is refused or the system crypt
 * refuses the value as a setting.
 */
vln_int_t vln_crypt(vln_pool_t *pool, u_char *key, u_char *salt,
    u_char **encrypted);

/*
 * 1 when the result of vln_crypt equals the stored value: equal lengths,
 * then every byte compared whatever the first difference, so the time
 * taken tells nothing of how much of a guess was right.  Else 0.
 */
vln_uint_t vln_crypt_match(u_char *encrypted, u_char *stored);

#endif /* VLN_CRYPT_H */
