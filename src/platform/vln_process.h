/*
 * The master's process table: one slot per worker, starting a process
 * into a slot, and the rules for starting a dead worker again.
 */
#ifndef VLN_PROCESS_H
#define VLN_PROCESS_H

#include "vln_process_cycle.h"

/* A wait takes at most 64 objects and the master's four control events
 * come first. */
#define VLN_MAX_PROCESSES         (win32::MAXIMUM_WAIT_OBJECTS - 4)

static_assert(2 * VLN_RELOAD_WORKERS_MAX == VLN_MAX_PROCESSES,
              "a reload needs room for two full sets of workers");

/* Modes of vln_spawn_process besides a slot number. */
#define VLN_PROCESS_RESPAWN       -2
#define VLN_PROCESS_JUST_RESPAWN  -3

/* How long a new process has to say it is ready. */
#define VLN_PROCESS_READY_TIMEOUT  5000

/*
 * The restart rule of one slot.  A worker that exits with code 2 after it
 * said it was ready failed to start (an init-process hook, a thread, an
 * event); starting it again at once would only fail again, as fast as
 * the system can start processes.  Such a worker is restarted after a
 * delay that doubles from 1 s up to 60 s; after 5 such exits in a row
 * within a minute the slot is left empty.
 */
#define VLN_RESPAWN_DELAY_MIN     1000
#define VLN_RESPAWN_DELAY_MAX     60000
#define VLN_RESPAWN_FAILS_MAX     5
#define VLN_RESPAWN_WINDOW        60000

/* The exit code of a worker that could not start. */
#define VLN_PROCESS_FAILED_CODE   2

typedef struct {
    vln_msec_t      first;   /* exit time of the first failure counted */
    vln_msec_t      delay;   /* wait before the next restart */
    vln_uint_t      fails;   /* failed starts in a row */
    vln_msec_t      at;      /* when the pending restart is due */
    unsigned        pending:1;
} vln_respawn_t;

typedef struct {
    win32::HANDLE   handle;  /* 0 while the slot is free */
    vln_pid_t       pid;
    const char     *name;    /* the kind of process: "worker" */

    /* the worker's orders, opened for setting */
    win32::HANDLE   term;
    win32::HANDLE   quit;
    win32::HANDLE   reopen;

    char            term_event[VLN_PROCESS_EVENT_NAME_LEN];
    char            quit_event[VLN_PROCESS_EVENT_NAME_LEN];
    char            reopen_event[VLN_PROCESS_EVENT_NAME_LEN];

    /* started by a reload and not yet confirmed */
    unsigned        just_spawn:1;
    /* told to quit or terminated: not to be restarted */
    unsigned        exiting:1;

    /* survives restarts in the slot */
    vln_respawn_t   respawn;

    /*
     * Set before the quit event when a reload replaces the worker: the
     * new workers hold the same listening sockets, so the old one takes
     * no more connections at all.  A quit without it (the server is
     * going away) lets the worker first accept what is already queued.
     */
    win32::HANDLE   retire;
    char            retire_event[VLN_PROCESS_EVENT_NAME_LEN];
} vln_process_t;

extern vln_process_t  vln_processes[VLN_MAX_PROCESSES];
/* One past the highest slot in use. */
extern vln_int_t      vln_last_process;

/* The master's ready event, created by the master before any spawn. */
extern win32::HANDLE  vln_master_process_event;

/*
 * Starts one process of kind name running this program with the
 * master's command line, and waits up to 5 s for it to set the ready
 * event.  respawn is a slot to start it in, VLN_PROCESS_RESPAWN or
 * VLN_PROCESS_JUST_RESPAWN (the first free slot; the latter marks the
 * process as started by a reload).  Returns the pid, or 0 after an
 * alert: a process that did not get ready is terminated with code 2 and
 * its slot is left free.
 */
vln_pid_t vln_spawn_process(vln_cycle_t *cycle, const char *name,
    vln_int_t respawn);

/*
 * Decides what becomes of a slot whose worker ended at now with code.
 * VLN_OK: restart it after *delay milliseconds (0: at once).
 * VLN_DECLINED: it failed to start too often; leave the slot empty.
 */
vln_int_t vln_respawn_policy(vln_respawn_t *rs, win32::DWORD code,
    vln_msec_t now, vln_msec_t *delay);

/* Closes the order events of slot p and its process handle, each one that
 * is open, and clears them. */
void vln_process_close_handles(vln_process_t *p);

/* Forgets the failures counted for a slot and any restart pending. */
void vln_respawn_reset(vln_respawn_t *rs);


/* The control events of a master or a single process, in the order a
 * master waits on them. */
#define VLN_CONTROL_STOP    0
#define VLN_CONTROL_QUIT    1
#define VLN_CONTROL_REOPEN  2
#define VLN_CONTROL_RELOAD  3
#define VLN_CONTROL_EVENTS  4

extern win32::HANDLE  vln_control_events[VLN_CONTROL_EVENTS];
extern char           vln_control_event_names[VLN_CONTROL_EVENTS]
                                             [VLN_PROCESS_EVENT_NAME_LEN];

/*
 * Creates "Global\vln_stop_<unique>" and its three twins, owner-only
 * manual-reset events.  VLN_OK, or VLN_ERROR after an alert naming the
 * first that failed.
 */
vln_int_t vln_create_control_events(vln_cycle_t *cycle);

/* Closes the control events that were created. */
void vln_close_control_events(void);

/* Installs the handler that turns a service manager's stop request
 * (SIGTERM) and, with the console kept, Ctrl-C, Ctrl-Break, console close
 * and log-off into a stop.  Called before the pid file is written; a stop
 * that comes before the control events exist is kept and sets the stop
 * event as soon as vln_create_control_events has made it. */
void vln_console_init(vln_cycle_t *cycle);

/* Gives up the console when daemon is on; the handler stays. */
void vln_console_detach(vln_cycle_t *cycle);

/*
 * The event thread of a worker or of the single process, given the
 * cycle: runs the init-process hooks (a failure ends the process with
 * code 2), then the event loop until it is told to terminate or its
 * graceful exit is over.
 */
vln_thread_value_t vln_worker_thread(void *data);

/* The master's orders to its workers.  A quit for a reload (old 1) spares
 * the workers the reload has just started and tells the others they are
 * replaced (they stop accepting at once); both forget restarts still
 * pending. */
void vln_quit_worker_processes(vln_cycle_t *cycle, vln_uint_t old);
void vln_reopen_worker_processes(vln_cycle_t *cycle);

/* Terminates every worker still alive (exit code 0) and frees its slot. */
void vln_terminate_worker_processes(vln_cycle_t *cycle);

/*
 * Reaps the ended worker of slot: logs its exit code, frees the zone
 * mutexes it held, closes its handles and, unless it was told to quit or
 * the master is stopping, starts it again under the restart rule.
 * Returns whether any worker is still alive.
 */
vln_uint_t vln_reap_worker(vln_cycle_t *cycle, vln_int_t slot);

/*
 * Frees, on behalf of the dead process pid, every zone mutex of cycle
 * whose lock word still holds pid: the slab pools of the cycle's zones
 * and the built-in zone's word.  Each one freed is logged at alert.
 */
void vln_master_unlock_zones(vln_cycle_t *cycle, vln_pid_t pid);

/* Starts the workers whose delayed restart is due. */
void vln_master_respawn_due(vln_cycle_t *cycle);

/* Whether any slot holds a live worker. */
vln_uint_t vln_master_live_workers(void);

/* A worker's cache-manager mutex (shared by all workers of a master) and
 * the unnamed event that tells its cache threads the worker is ending. */
extern win32::HANDLE  vln_worker_cache_mutex;
extern win32::HANDLE  vln_worker_cache_event;

/*
 * The cache threads of a worker, given the cycle.  The manager thread
 * runs the paths' managers while this worker holds the cache-manager
 * mutex; the loader thread runs the paths' loaders once, a minute after
 * start, unless the worker is on its way out by then.
 */
vln_thread_value_t vln_cache_manager_thread(void *data);
vln_thread_value_t vln_cache_loader_thread(void *data);

/* The worker role of vln_master_process_cycle. */
[[noreturn]] void vln_worker_process_cycle(vln_cycle_t *cycle);

#endif /* VLN_PROCESS_H */
