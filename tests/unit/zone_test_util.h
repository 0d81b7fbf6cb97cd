/*
 * A shared zone in process memory for unit tests, laid out as the cycle
 * lays out a mapping: a slab pool over the whole of it.
 */
#ifndef ZONE_TEST_UTIL_H
#define ZONE_TEST_UTIL_H

#include "vln_config.h"
#include "vln_core.h"

#include <cstdlib>
#include <cstring>

namespace zonetest {

struct HeapZone {
    explicit HeapZone(size_t size)
        : mem((u_char *) aligned_alloc(4096, (size + 4095) / 4096 * 4096)),
          size(size)
    {
        auto *sp = (vln_slab_pool_t *) mem;
        memset(mem, 0, size);
        sp->end = mem + size;
        sp->min_shift = 3;
        sp->addr = mem;
        vln_shmtx_create(&sp->mutex, &sp->lock, NULL);
        vln_slab_init(sp);
    }
    ~HeapZone() { free(mem); }
    vln_slab_pool_t *pool() { return (vln_slab_pool_t *) mem; }

    u_char  *mem;
    size_t   size;
};

}  // namespace zonetest

#endif /* ZONE_TEST_UTIL_H */
