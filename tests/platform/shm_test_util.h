/*
 * What the shared-zone tests and helper_shm put into a zone they share:
 * the creator's half first, then the attacher's answer.
 */
#ifndef VLN_SHM_TEST_UTIL_H
#define VLN_SHM_TEST_UTIL_H

#include <cstdint>

namespace shm_test {

const uint64_t CREATOR_MAGIC = 0x76656c6e6f7a6e31ULL;
const uint64_t ATTACHER_MAGIC = 0x76656c6e6f7a6e32ULL;
const size_t   PATTERN_LEN = 4096;

struct probe {
    uint64_t  magic;           /* CREATOR_MAGIC once the creator is done */
    uint64_t  recorded;        /* the creator's view address */
    uint64_t  reply;           /* ATTACHER_MAGIC once the attacher is done */
    uint64_t  attacher_first;  /* where vln_shm_alloc put the attacher */
    uint64_t  attacher_final;  /* where its view is in the end */
    uint64_t  pattern_ptr;     /* the creator's pointer to pattern: valid
                                  in every process that sees the zone at
                                  the recorded address */
    uint32_t  creator_pid;
    uint32_t  attacher_pid;
    uint8_t   pattern[PATTERN_LEN];
};

/* The byte the creator writes at offset i of the pattern. */
inline uint8_t
pattern_byte(size_t i, uint32_t seed)
{
    return (uint8_t) ((i * 131u + seed * 7u + (i >> 8)) & 0xff);
}

/* Exit codes of helper_shm: 0 success, else the failed step. */
enum helper_code {
    HELPER_OK = 0,
    HELPER_USAGE = 10,
    HELPER_ALLOC = 11,
    HELPER_EXISTS = 12,
    HELPER_ADDRESS = 13,
    HELPER_CONTENT = 14,
    HELPER_REMAP = 15,
    HELPER_EVENT = 16,
    HELPER_TIMEOUT = 17,
    HELPER_REPLY = 18,
    HELPER_BLOCK = 19,
    HELPER_DANGLING = 20,
    HELPER_FILLER = 21
};

} /* namespace shm_test */

#endif /* VLN_SHM_TEST_UTIL_H */
