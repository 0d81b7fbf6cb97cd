/*
 * The master's work on its workers: telling them to quit or reopen,
 * terminating them, and reaping and restarting those that end.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_event_core.h"
#include "vln_process.h"


static void vln_master_respawn(vln_cycle_t *cycle, vln_int_t slot,
    win32::DWORD code);


void
vln_quit_worker_processes(vln_cycle_t *cycle, vln_uint_t old)
{
    vln_int_t       n;
    vln_process_t  *p;

    for (n = 0; n < vln_last_process; n++) {
        p = &vln_processes[n];

        vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                      "process: %d %P %p e:%d j:%d", (int) n, p->pid,
                      (void *) (intptr_t) p->handle, (int) p->exiting,
                      (int) p->just_spawn);

        /* a restart still to come belongs to the workers being replaced */
        if (p->respawn.pending) {
            vln_respawn_reset(&p->respawn);
            continue;
        }

        if (old && p->just_spawn) {
            p->just_spawn = 0;
            continue;
        }

        if (p->handle == 0) {
            continue;
        }

        /* a worker a reload replaces must know it before it sees the
         * quit */
        if (old && win32::SetEvent(p->retire) == 0) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "SetEvent(\"%s\") failed", p->retire_event);
        }

        if (win32::SetEvent(p->quit) == 0) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "SetEvent(\"%s\") failed", p->quit_event);
        }

        p->exiting = 1;
    }
}


void
vln_reopen_worker_processes(vln_cycle_t *cycle)
{
    vln_int_t  n;

    for (n = 0; n < vln_last_process; n++) {
        if (vln_processes[n].handle == 0) {
            continue;
        }

        if (win32::SetEvent(vln_processes[n].reopen) == 0) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "SetEvent(\"%s\") failed",
                          vln_processes[n].reopen_event);
        }
    }
}


void
vln_terminate_worker_processes(vln_cycle_t *cycle)
{
    vln_int_t       n;
    vln_process_t  *p;

    for (n = 0; n < vln_last_process; n++) {
        p = &vln_processes[n];

        if (p->handle == 0) {
            continue;
        }

        if (win32::TerminateProcess(p->handle, 0) == 0) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "TerminateProcess(\"%p\") failed",
                          (void *) (intptr_t) p->handle);
        }

        p->exiting = 1;

        vln_process_close_handles(p);
    }
}


/* Returns whether any worker is still alive afterwards. */

vln_uint_t
vln_reap_worker(vln_cycle_t *cycle, vln_int_t slot)
{
    vln_int_t       n;
    win32::DWORD    code;
    vln_process_t  *p;

    p = &vln_processes[slot];

    code = 0;

    if (win32::GetExitCodeProcess(p->handle, &code) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "GetExitCodeProcess(%P) failed", p->pid);
    }

    vln_log_error(VLN_LOG_NOTICE, cycle->log, 0,
                  "%s process %P exited with code %Xl",
                  p->name, p->pid, (uint32_t) code);

    vln_master_unlock_zones(cycle, p->pid);

    vln_process_close_handles(p);

    if (!p->exiting && !vln_quit && !vln_terminate) {
        vln_master_respawn(cycle, slot, code);
    }

    for (n = 0; n < vln_last_process; n++) {
        p = &vln_processes[n];

        vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                      "process: %d %P %p e:%d j:%d", (int) n, p->pid,
                      (void *) (intptr_t) p->handle, (int) p->exiting,
                      (int) p->just_spawn);
    }

    return vln_master_live_workers();
}


static void
vln_master_give_up(vln_cycle_t *cycle, vln_int_t slot)
{
    vln_log_error(VLN_LOG_ALERT, cycle->log, 0, "could not respawn %s",
                  vln_processes[slot].name);

    if (slot == vln_last_process - 1) {
        vln_last_process--;
    }
}


static void
vln_master_respawn(vln_cycle_t *cycle, vln_int_t slot, win32::DWORD code)
{
    vln_msec_t      delay;
    vln_process_t  *p;

    p = &vln_processes[slot];

    if (vln_respawn_policy(&p->respawn, code, vln_current_msec, &delay)
        == VLN_DECLINED)
    {
        vln_master_give_up(cycle, slot);
        return;
    }

    if (delay) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                      "%s process %P failed to start, respawning in %Mms",
                      p->name, p->pid, delay);

        p->respawn.pending = 1;
        p->respawn.at = vln_current_msec + delay;
        return;
    }

    if (vln_spawn_process(cycle, p->name, slot) == 0) {
        vln_master_give_up(cycle, slot);
    }
}


void
vln_master_respawn_due(vln_cycle_t *cycle)
{
    vln_int_t       s;
    vln_process_t  *p;

    for (s = 0; s < vln_last_process; s++) {
        p = &vln_processes[s];

        if (!p->respawn.pending
            || (vln_msec_int_t) (p->respawn.at - vln_current_msec) > 0)
        {
            continue;
        }

        p->respawn.pending = 0;

        if (vln_spawn_process(cycle, p->name, s) == 0) {
            vln_master_give_up(cycle, s);
        }
    }
}


vln_uint_t
vln_master_live_workers(void)
{
    vln_int_t  n;

    for (n = 0; n < vln_last_process; n++) {
        if (vln_processes[n].handle) {
            return 1;
        }
    }

    return 0;
}


/*
 * A worker that died holding a zone's mutex would leave the zone locked
 * for every other process for good: its id is in the lock word, so the
 * word is cleared on its behalf.
 */

void
vln_master_unlock_zones(vln_cycle_t *cycle, vln_pid_t pid)
{
    vln_uint_t        i;
    vln_list_part_t  *part;
    vln_shm_zone_t   *zone;
    vln_slab_pool_t  *sp;

    part = &cycle->shared_memory.part;
    zone = (vln_shm_zone_t *) part->elts;

    for (i = 0; /* void */ ; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            zone = (vln_shm_zone_t *) part->elts;
            i = 0;
        }

        /* a zone its owner lays out itself has no slab pool and no mutex
         * of this kind */
        if (zone[i].shm.addr == NULL || zone[i].noslab) {
            continue;
        }

        sp = (vln_slab_pool_t *) zone[i].shm.addr;

        if (zone[i].reap) {
            zone[i].reap(&zone[i], pid, cycle->log);
        }

        if (vln_shmtx_force_unlock(&sp->mutex, pid)) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                          "shared memory zone \"%V\" was locked by %P",
                          &zone[i].shm.name, pid);
        }
    }

    /* the built-in zone's lock word is never taken, but a word holding a
     * dead pid must not stay whatever took it */
    if (vln_accept_mutex_ptr != NULL
        && vln_shmtx_force_unlock(&vln_accept_mutex, pid))
    {
        vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                      "shared memory zone \"%s\" was locked by %P",
                      VLN_EVENT_SHARED_NAME, pid);
    }
}


