/*
 * The master's process table: starting a worker into a slot and the
 * restart rule of a slot.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_process.h"


// Starts a worker process into a slot of a fixed table and decides whether, and how soon, a slot
// whose worker died is filled again. A spawn picks the slot, creates the process, fills the slot,
// then blocks until the child signals the shared ready event, ends or times out. That one event
// serves every spawn, so it is cleared before the child is created and again once the child is
// ready. A failed wait kills the child and closes its handles, which frees the slot. The restart
// rule works only on the slot's failure record, which a spawn carries over when it wipes the rest.
vln_process_t  vln_processes[VLN_MAX_PROCESSES];
vln_int_t      vln_last_process;
win32::HANDLE  vln_master_process_event;


static vln_int_t vln_spawn_slot(vln_cycle_t *cycle, vln_int_t respawn);
static vln_int_t vln_spawn_wait_ready(vln_cycle_t *cycle,
    vln_process_t *p);
static void vln_spawn_fail(vln_process_t *p);


void
vln_close_handle(win32::HANDLE h)
{
    if (win32::CloseHandle(h) == 0) {
        vln_log_error(VLN_LOG_ALERT, vln_cycle->log, vln_errno,
                      "CloseHandle(%p) failed", (void *) (intptr_t) h);
    }
}


vln_pid_t
vln_spawn_process(vln_cycle_t *cycle, const char *name, vln_int_t respawn)
{
    vln_int_t        s;
    vln_pid_t        pid;
    win32::DWORD     n;
    vln_respawn_t    rs;
    vln_process_t   *p;
    vln_exec_ctx_t   ctx;
    char             file[win32::MAX_PATH + 1];

    // Up to the successful vln_execute() the slot is only chosen, not written, so an earlier
    // failure leaves its contents as they were.
    s = vln_spawn_slot(cycle, respawn);
    if (s == VLN_ERROR) {
        return 0;
    }

    n = win32::GetModuleFileNameA(NULL, file, win32::MAX_PATH);

    // A result equal to the buffer size means the path was cut short, and a truncated path must
    // not be executed.
    if (n == 0 || n >= win32::MAX_PATH) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "GetModuleFileName() failed");
        return 0;
    }

    file[n] = '\0';

    vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                  "GetModuleFileName: \"%s\"", file);

    /* a ready signal left over from an earlier start must not pass for
     * this process's */
    if (win32::ResetEvent(vln_master_process_event) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "ResetEvent(\"%s\") failed",
                      vln_master_process_event_name);
    }

    vln_memzero(&ctx, sizeof(vln_exec_ctx_t));

    ctx.path = file;
    ctx.name = (char *) name;
    ctx.args = win32::GetCommandLineA();

    pid = vln_execute(cycle, &ctx);
    if (pid == 0) {
        return 0;
    }

    p = &vln_processes[s];

    // The failure count must outlive the wipe, or a worker that keeps failing would look like a
    // first failure each time. Only the pending mark is dropped, since this start carries the
    // restart out.
    rs = p->respawn;
    vln_memzero(p, sizeof(vln_process_t));
    p->respawn = rs;
    p->respawn.pending = 0;

    p->handle = ctx.child;
    p->pid = pid;
    // Only the pointer is kept, so name must stay valid as long as the slot uses it.
    p->name = name;

    (void) vln_snprintf((u_char *) p->term_event, VLN_PROCESS_EVENT_NAME_LEN,
                        "vln_%s_term_%P%Z", name, pid);
    (void) vln_snprintf((u_char *) p->quit_event, VLN_PROCESS_EVENT_NAME_LEN,
                        "vln_%s_quit_%P%Z", name, pid);
    (void) vln_snprintf((u_char *) p->reopen_event,
                        VLN_PROCESS_EVENT_NAME_LEN, "vln_%s_reopen_%P%Z",
                        name, pid);
    (void) vln_snprintf((u_char *) p->retire_event,
                        VLN_PROCESS_EVENT_NAME_LEN, "vln_%s_retire_%P%Z",
                        name, pid);

    // The event names contain the child's pid, so they can be built only now, and must be in place
    // before the wait opens them.
    if (vln_spawn_wait_ready(cycle, p) != VLN_OK) {
        vln_spawn_fail(p);
        return 0;
    }

    // A restart into a given slot number matches neither mode and keeps the 0 left by the wipe.
    if (respawn == VLN_PROCESS_JUST_RESPAWN) {
        p->just_spawn = 1;

    } else if (respawn == VLN_PROCESS_RESPAWN) {
        p->just_spawn = 0;
    }

    // The table grows only after a successful start. A failed start in a new slot leaves the bound
    // alone, and the next spawn tries the same slot.
    if (s == vln_last_process) {
        vln_last_process++;
    }

    return pid;
}


/* The slot a spawn goes into: the given one, or the first free slot (one
 * waiting for a delayed restart is not free). */

static vln_int_t
vln_spawn_slot(vln_cycle_t *cycle, vln_int_t respawn)
{
    vln_int_t  s;

    if (respawn >= 0) {
        return respawn;
    }

    for (s = 0; s < vln_last_process; s++) {
        if (vln_processes[s].handle == 0
            && !vln_processes[s].respawn.pending)
        {
            break;
        }
    }

    // With no free slot the loop ends at vln_last_process, which is then the new slot: with slots
    // 0 to 2 taken, s is 3. Only a full table of 60 (64 - 4) gets here with s at the maximum.
    if (s == VLN_MAX_PROCESSES) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                      "no more than %d processes can be spawned",
                      (int) VLN_MAX_PROCESSES);
        return VLN_ERROR;
    }

    return s;
}


// Opens an existing event and never creates one, so the child must have made its four events
// before it signals ready.
static vln_int_t
vln_spawn_open_event(vln_cycle_t *cycle, win32::HANDLE *h, char *name)
{
    *h = win32::OpenEventA(win32::EVENT_MODIFY_STATE, 0, name);

    if (*h == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "OpenEvent(\"%s\") failed", name);
        return VLN_ERROR;
    }

    return VLN_OK;
}


/* Waits for the new process to say it is ready, or to end, and opens its
 * order events. */

static vln_int_t
vln_spawn_wait_ready(vln_cycle_t *cycle, vln_process_t *p)
{
    win32::DWORD   rc, code;
    win32::HANDLE  events[2];

    events[0] = vln_master_process_event;
    events[1] = p->handle;

    rc = win32::WaitForMultipleObjects(2, events, 0,
                                       VLN_PROCESS_READY_TIMEOUT);

    // The wait may have blocked for seconds, so the cached time is refreshed before anything is
    // logged.
    vln_time_update();

    vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                  "WaitForMultipleObjects: %ul", rc);

    switch (rc) {

    // When both objects are signaled the lower index is reported, so a child that got ready and
    // then ended still counts as ready here.
    case win32::WAIT_OBJECT_0:

        if (vln_spawn_open_event(cycle, &p->term, p->term_event) != VLN_OK
            || vln_spawn_open_event(cycle, &p->quit, p->quit_event)
               != VLN_OK
            || vln_spawn_open_event(cycle, &p->reopen, p->reopen_event)
               != VLN_OK
            || vln_spawn_open_event(cycle, &p->retire, p->retire_event)
               != VLN_OK)
        {
            return VLN_ERROR;
        }

        // Unlike the reset before the start, a failure here fails the spawn.
        if (win32::ResetEvent(vln_master_process_event) == 0) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "ResetEvent(\"%s\") failed",
                          vln_master_process_event_name);
            return VLN_ERROR;
        }

        return VLN_OK;

    case win32::WAIT_OBJECT_0 + 1:

        if (win32::GetExitCodeProcess(p->handle, &code) == 0) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "GetExitCodeProcess(%P) failed", p->pid);
        }

        vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                      "%s process %P exited with code %Xl",
                      p->name, p->pid, (uint32_t) code);
        return VLN_ERROR;

    case win32::WAIT_TIMEOUT:
        vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                      "the event \"%s\" was not signaled for 5s",
                      vln_master_process_event_name);
        return VLN_ERROR;

    default:
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "WaitForSingleObject(\"%s\") failed",
                      vln_master_process_event_name);
        return VLN_ERROR;
    }
}


static void
vln_spawn_fail(vln_process_t *p)
{
    /* fails harmlessly when the process has already ended */
    (void) win32::TerminateProcess(p->handle, VLN_PROCESS_FAILED_CODE);

    vln_process_close_handles(p);
}


void
vln_process_close_handles(vln_process_t *p)
{
    win32::HANDLE  *h[5];
    vln_uint_t      i;

    // Addresses are collected so that each handle can be zeroed once closed. A second call then
    // does nothing, and events never opened are skipped.
    h[0] = &p->retire;
    h[1] = &p->reopen;
    h[2] = &p->quit;
    h[3] = &p->term;
    h[4] = &p->handle;

    for (i = 0; i < 5; i++) {
        if (*h[i]) {
            vln_close_handle(*h[i]);
            *h[i] = 0;
        }
    }
}


vln_int_t
vln_respawn_policy(vln_respawn_t *rs, win32::DWORD code, vln_msec_t now,
    vln_msec_t *delay)
{
    // Any other exit code, a crash included, ends the run of failures and restarts the worker at
    // once.
    if (code != VLN_PROCESS_FAILED_CODE) {
        vln_respawn_reset(rs);
        *delay = 0;
        return VLN_OK;
    }

    /* a run of failures older than the window starts over */
    if (rs->fails == 0 || now - rs->first > VLN_RESPAWN_WINDOW) {
        rs->first = now;
        rs->fails = 0;
        rs->delay = VLN_RESPAWN_DELAY_MIN;
    }

    rs->fails++;

    // The fifth failure clears the record and leaves *delay unset, so the caller may read it only
    // after VLN_OK.
    if (rs->fails >= VLN_RESPAWN_FAILS_MAX) {
        vln_respawn_reset(rs);
        return VLN_DECLINED;
    }

    *delay = rs->delay;

    // Doubling comes after the current value is handed out: failures one to four wait 1000, 2000,
    // 4000 and 8000 ms.
    rs->delay = vln_min(rs->delay * 2, (vln_msec_t) VLN_RESPAWN_DELAY_MAX);

    return VLN_OK;
}


void
vln_respawn_reset(vln_respawn_t *rs)
{
    vln_memzero(rs, sizeof(vln_respawn_t));
}
