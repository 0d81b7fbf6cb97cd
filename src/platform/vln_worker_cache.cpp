/*
 * The worker's cache threads: one runs the caches' managers, one their
 * loaders, over the manager and loader slots of the cycle's paths.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_process.h"


/* The loaders run once, this long after the worker started. */
#define VLN_CACHE_LOADER_DELAY   60000
/* The longest a manager sleeps between two runs. */
#define VLN_CACHE_MANAGER_MAX    3600000


static vln_uint_t vln_cache_has(vln_cycle_t *cycle, vln_uint_t loader);


/*
 * The cache-manager thread: only the worker holding the cache-manager
 * mutex runs the managers, so that two workers never trim one cache at
 * once.  The mutex is not even waited for when no path has a manager:
 * the wait would poll the lock for the whole life of the worker.
 */

vln_thread_value_t
vln_cache_manager_thread(void *data)
{
    vln_uint_t     i, taken;
    vln_msec_t     next, n;
    vln_path_t   **path;
    vln_cycle_t   *cycle;
    win32::DWORD   ev, count;
    win32::HANDLE  events[2];

    cycle = (vln_cycle_t *) data;

    events[0] = vln_worker_cache_event;
    events[1] = vln_worker_cache_mutex;
    count = vln_cache_has(cycle, 0) ? 2 : 1;

    ev = win32::WaitForMultipleObjects(count, events, 0, win32::INFINITE);

    vln_time_update();

    vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                  "cache manager WaitForMultipleObjects: %ul", ev);

    if (ev == win32::WAIT_FAILED) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "WaitForMultipleObjects() failed");
    }

    /* a mutex whose holder died is ours all the same */
    taken = (ev == win32::WAIT_OBJECT_0 + 1
             || ev == win32::WAIT_ABANDONED_0 + 1);

    path = (vln_path_t **) cycle->paths.elts;

    while (!vln_terminate && !vln_quit && !vln_exiting && taken) {

        next = VLN_CACHE_MANAGER_MAX;

        for (i = 0; i < cycle->paths.nelts; i++) {
            if (path[i]->manager) {
                n = path[i]->manager(path[i]->data);
                next = vln_min(next, n);
                vln_time_update();
            }
        }

        if (next == 0) {
            next = 1;
        }

        ev = win32::WaitForSingleObject(vln_worker_cache_event,
                                        (win32::DWORD) next);

        if (ev != win32::WAIT_TIMEOUT) {
            vln_time_update();
            vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                          "cache manager WaitForSingleObject: %ul", ev);
        }
    }

    vln_log_error(VLN_LOG_NOTICE, cycle->log, 0, "exiting");

    if (taken && win32::ReleaseMutex(vln_worker_cache_mutex) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "ReleaseMutex() failed");
    }

    return 0;
}


/* The cache-loader thread: each loader once, a minute after start, and
 * not at all when the worker is already on its way out. */

vln_thread_value_t
vln_cache_loader_thread(void *data)
{
    vln_uint_t     i;
    vln_path_t   **path;
    vln_cycle_t   *cycle;

    cycle = (vln_cycle_t *) data;

    if (!vln_cache_has(cycle, 1)) {
        return 0;
    }

    /* the cache-manager event is set when the worker ends, which cuts
     * the delay short */
    (void) win32::WaitForSingleObject(vln_worker_cache_event,
                                      VLN_CACHE_LOADER_DELAY);

    /* nobody waits for this thread: a worker on its way out may be
     * taking the cycle apart already */
    if (vln_terminate || vln_quit || vln_exiting) {
        return 0;
    }

    path = (vln_path_t **) cycle->paths.elts;

    for (i = 0; i < cycle->paths.nelts; i++) {

        if (vln_terminate || vln_quit || vln_exiting) {
            break;
        }

        if (path[i]->loader) {
            path[i]->loader(path[i]->data);
            vln_time_update();
        }
    }

    return 0;
}


/* Whether any path of the cycle has a manager (loader 0) or a loader. */

static vln_uint_t
vln_cache_has(vln_cycle_t *cycle, vln_uint_t loader)
{
    vln_uint_t    i;
    vln_path_t  **path;

    path = (vln_path_t **) cycle->paths.elts;

    for (i = 0; i < cycle->paths.nelts; i++) {
        if (loader ? path[i]->loader != NULL : path[i]->manager != NULL) {
            return 1;
        }
    }

    return 0;
}
