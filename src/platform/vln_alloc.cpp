/*
 * Heap allocation with logging.
 */
#include "vln_core.h"

#include <cstdlib>

// Wraps malloc() and free(): a failed request is logged and comes back as NULL, and vln_calloc()
// clears what vln_alloc() returns.
void *
vln_alloc(size_t size, vln_log_t *log)
{
    void  *p;

    p = malloc(size);
    if (p == NULL) {
        vln_log_error(VLN_LOG_EMERG, log, win32::ERROR_NOT_ENOUGH_MEMORY,
                      "malloc(%uz) failed", size);
        return NULL;
    }

    vln_log_debug(VLN_LOG_DEBUG_ALLOC, log, 0, "malloc: %p:%uz", p, size);

    return p;
}

void *
vln_calloc(size_t size, vln_log_t *log)
{
    void  *p;

    p = vln_alloc(size, log);
    // The failure is already logged, so NULL is just passed on.
    if (p) {
        memset(p, 0, size);
    }

    return p;
}

void
vln_free(void *p)
{
    free(p);
}
