/*
 * The completion-port method.  Every socket of the worker is associated
 * with one port per process; AcceptEx operations stay posted on the
 * listening sockets, and receives and sends post zero-byte waits when
 * the socket would block (vln_iocp_io).  A wait takes completions from
 * the port and calls the completed event's handler directly.
 */
#include "vln_core.h"
#include "velno.h"
#include "vln_process_cycle.h"
#include "win32_iocp.h"


/* Completions handled in one pass at most, beyond the one waited for:
 * the pass then goes on to its timers and posted events. */
#define VLN_IOCP_BATCH  64


static void *vln_iocp_create_conf(vln_cycle_t *cycle);
static char *vln_iocp_init_conf(vln_cycle_t *cycle, void *conf);
static vln_int_t vln_iocp_init(vln_cycle_t *cycle, vln_msec_t timer);
static void vln_iocp_done(vln_cycle_t *cycle);
static vln_int_t vln_iocp_add_event(vln_event_t *ev, vln_int_t event,
    vln_uint_t key);
static vln_int_t vln_iocp_del_connection(vln_connection_t *c,
    vln_uint_t flags);
static vln_int_t vln_iocp_process_events(vln_cycle_t *cycle,
    vln_msec_t timer, vln_uint_t flags);
static vln_thread_value_t vln_iocp_timer(void *data);


/* Per process, kept across cycles. */
static win32::HANDLE  iocp;
static vln_thread_t   timer_thread;
static vln_msec_t     msec;


static vln_str_t  iocp_name = vln_string("iocp");


static vln_command_t  vln_iocp_commands[] = {

    { vln_string("iocp_threads"),
      VLN_EVENT_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      0,
      offsetof(vln_iocp_conf_t, threads),
      NULL },

    { vln_string("post_acceptex"),
      VLN_EVENT_CONF|VLN_CONF_TAKE1,
      vln_conf_set_num_slot,
      0,
      offsetof(vln_iocp_conf_t, post_acceptex),
      NULL },

    { vln_string("acceptex_read"),
      VLN_EVENT_CONF|VLN_CONF_FLAG,
      vln_conf_set_flag_slot,
      0,
      offsetof(vln_iocp_conf_t, acceptex_read),
      NULL },

    vln_null_command
};


static vln_event_module_t  vln_iocp_module_ctx = {
    &iocp_name,
    vln_iocp_create_conf,                  /* create configuration */
    vln_iocp_init_conf,                    /* init configuration */

    {
        vln_iocp_add_event,                /* add an event */
        NULL,                              /* delete an event */
        NULL,                              /* enable an event */
        NULL,                              /* disable an event */
        NULL,                              /* add an connection */
        vln_iocp_del_connection,           /* delete an connection */
        NULL,                              /* trigger a notify */
        vln_iocp_process_events,           /* process the events */
        vln_iocp_init,                     /* init the events */
        vln_iocp_done                      /* done the events */
    }
};

vln_module_t  vln_iocp_module = {
    VLN_MODULE_V1,
    &vln_iocp_module_ctx,                  /* module context */
    vln_iocp_commands,                     /* module directives */
    VLN_EVENT_MODULE,                      /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


vln_iocp_conf_t *
vln_iocp_get_conf(vln_cycle_t *cycle)
{
    if (vln_get_conf(cycle->conf_ctx, vln_events_module) == NULL) {
        return NULL;
    }

    return (vln_iocp_conf_t *) vln_event_get_conf(cycle->conf_ctx,
                                                  vln_iocp_module);
}


static vln_int_t
vln_iocp_init(vln_cycle_t *cycle, vln_msec_t timer)
{
    vln_err_t         err;
    vln_iocp_conf_t  *cf;

    cf = vln_iocp_get_conf(cycle);

    if (iocp == 0) {
        iocp = win32::CreateIoCompletionPort(win32::INVALID_HANDLE_VALUE, 0,
                                             0, (win32::DWORD) cf->threads);
        if (iocp == 0) {
            vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                          "CreateIoCompletionPort() failed");
            return VLN_ERROR;
        }
    }

    vln_io = vln_iocp_io;

    vln_event_actions = vln_iocp_module_ctx.actions;

    vln_event_flags = VLN_USE_IOCP_EVENT;

    if (timer == 0) {
        return VLN_OK;
    }

    if (timer_thread == 0) {
        msec = timer;

        err = vln_create_thread(&timer_thread, vln_iocp_timer, &msec,
                                cycle->log);
        if (err != 0) {
            return VLN_ERROR;
        }
    }

    vln_event_flags |= VLN_USE_TIMER_EVENT;

    return VLN_OK;
}


static vln_thread_value_t
vln_iocp_timer(void *data)
{
    vln_msec_t  timer;

    timer = *(vln_msec_t *) data;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, vln_cycle->log, 0, "THREAD %p %p",
                  (void *) &msec, data);

    for ( ;; ) {
        win32::Sleep((win32::DWORD) timer);

        vln_time_update();

        vln_log_debug(VLN_LOG_DEBUG_EVENT, vln_cycle->log, 0, "timer");
    }

    return 0;
}


static void
vln_iocp_done(vln_cycle_t *cycle)
{
    if (iocp && win32::CloseHandle(iocp) == 0) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, vln_errno,
                      "iocp CloseHandle() failed");
    }

    iocp = 0;
}


/*
 * Associates the socket of ev's connection with the port under key
 * (an association made before is kept).  Kind read or write also posts
 * a wait for that direction, so callers that register interest, as
 * under the readiness methods, are woken when the socket is ready; kind
 * 0 only associates.
 */
static vln_int_t
vln_iocp_add_event(vln_event_t *ev, vln_int_t event, vln_uint_t key)
{
    vln_err_t          err;
    vln_event_t       *e;
    vln_connection_t  *c;

    c = (vln_connection_t *) ev->data;

    c->read->ovlp.event = c->read;
    c->write->ovlp.event = c->write;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, ev->log, 0, "iocp add: fd:%d k:%ui ov:%p",
                  (int) c->fd, key, (void *) &ev->ovlp);

    if (win32::CreateIoCompletionPort(c->fd, iocp, key, 0) == 0) {
        err = vln_errno;

        if (err != win32::ERROR_INVALID_PARAMETER) {
            vln_log_error(VLN_LOG_ALERT, ev->log, err,
                          "CreateIoCompletionPort() failed");
            return VLN_ERROR;
        }
    }

    if (event != VLN_READ_EVENT && event != VLN_WRITE_EVENT) {
        return VLN_OK;
    }

    e = (event == VLN_READ_EVENT) ? c->read : c->write;

    if (e->active) {
        return VLN_OK;
    }

    return (vln_iocp_post_wait(e) == VLN_ERROR) ? VLN_ERROR : VLN_OK;
}


/* Closing the socket ends its association and drops what is posted. */
static vln_int_t
vln_iocp_del_connection(vln_connection_t *c, vln_uint_t flags)
{
    (void) flags;

    c->read->active = 0;
    c->write->active = 0;

    return VLN_OK;
}


/* Sets the state of ev from one completion and calls its handler. */
static void
vln_iocp_complete(vln_cycle_t *cycle, win32::LPOVERLAPPED ov,
    win32::DWORD bytes, win32::ULONG_PTR key, vln_err_t err)
{
    vln_event_t       *ev;
    vln_event_ovlp_t  *ovlp;

    ovlp = (vln_event_ovlp_t *) ov;
    ev = ovlp->event;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0, "iocp event:%p",
                  (void *) ev);

    ovlp->error = (int32_t) err;

    ev->active = 0;

    if (key == VLN_IOCP_ACCEPT) {
        /* an I/O function reports the errors of the other keys itself;
         * an AcceptEx cancelled by the worker itself (it held more than
         * its share) is no fault */
        if (err && err != win32::ERROR_OPERATION_ABORTED) {
            vln_log_error(VLN_LOG_ALERT, ev->log, err,
                          "GetQueuedCompletionStatus() "
                          "returned operation error");
        }

        ev->ready = (bytes > 0);
        ev->complete = (bytes > 0);
        ev->available = (int32_t) bytes;

    } else {
        ev->ready = 1;
        ev->complete = 1;

        /* a wait: how much there is is the next call's to find */
        ev->available = (ov->Internal == win32::PORT_STATUS_READINESS)
                        ? -1 : (int32_t) bytes;
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                  "iocp event handler: %p", (void *) ev->handler);

    ev->handler(ev);
}


/*
 * Takes one completion from the port within ms.  VLN_OK when one was
 * handled, VLN_AGAIN on time-out, VLN_ERROR for a failing port.
 */
static vln_int_t
vln_iocp_dequeue(vln_cycle_t *cycle, vln_msec_t ms, vln_uint_t flags)
{
    int                   rc;
    vln_err_t             err;
    win32::DWORD          bytes;
    win32::ULONG_PTR      key;
    win32::LPOVERLAPPED   ov;

    bytes = 0;
    key = 0;
    ov = NULL;

    rc = win32::GetQueuedCompletionStatus(iocp, &bytes, &key, &ov,
                                          (win32::DWORD) ms);

    err = (rc == 0) ? vln_errno : 0;

    if (flags & VLN_UPDATE_TIME) {
        vln_time_update();
    }

    vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0,
                  "iocp: %d b:%d k:%d ov:%p",
                  rc, (int) bytes, (int) key, (void *) ov);

    if (err && ov == NULL) {
        if (err == win32::ERROR_WAIT_TIMEOUT) {
            return VLN_AGAIN;
        }

        vln_log_error(VLN_LOG_ALERT, cycle->log, err,
                      "GetQueuedCompletionStatus() failed");
        return VLN_ERROR;
    }

    if (ov == NULL) {
        vln_log_error(VLN_LOG_ALERT, cycle->log, 0,
                      "GetQueuedCompletionStatus() returned no operation");
        return VLN_ERROR;
    }

    /*
     * Sockets closed here never yield a completion, so every error
     * belongs to a live operation: a reset reaches the handler, which
     * logs it by the connection's rules.
     */

    vln_iocp_complete(cycle, ov, bytes, key, err);

    return VLN_OK;
}


static vln_int_t
vln_iocp_process_events(vln_cycle_t *cycle, vln_msec_t timer,
    vln_uint_t flags)
{
    vln_int_t   rc;
    vln_uint_t  n;
    vln_msec_t  ms;

    ms = (timer == VLN_TIMER_INFINITE) ? (vln_msec_t) win32::INFINITE : timer;

    vln_log_debug(VLN_LOG_DEBUG_EVENT, cycle->log, 0, "iocp timer: %M", ms);

    rc = vln_iocp_dequeue(cycle, ms, flags);

    if (rc != VLN_OK) {
        return (rc == VLN_AGAIN) ? VLN_OK : VLN_ERROR;
    }

    /* what else is queued already is taken in the same pass */
    for (n = 0; n < VLN_IOCP_BATCH && !vln_terminate; n++) {
        rc = vln_iocp_dequeue(cycle, 0, 0);

        if (rc != VLN_OK) {
            return (rc == VLN_AGAIN) ? VLN_OK : VLN_ERROR;
        }
    }

    return VLN_OK;
}


vln_uint_t
vln_iocp_drain(vln_cycle_t *cycle, vln_uint_t limit)
{
    vln_uint_t  n;

    if (iocp == 0) {
        return 0;
    }

    for (n = 0; n < limit && !vln_terminate; n++) {
        if (vln_iocp_dequeue(cycle, 0, 0) != VLN_OK) {
            break;
        }
    }

    return n;
}


static void *
vln_iocp_create_conf(vln_cycle_t *cycle)
{
    vln_iocp_conf_t  *cf;

    cf = (vln_iocp_conf_t *) vln_palloc(cycle->pool, sizeof(vln_iocp_conf_t));
    if (cf == NULL) {
        return NULL;
    }

    cf->threads = VLN_CONF_UNSET;
    cf->post_acceptex = VLN_CONF_UNSET;
    cf->acceptex_read = VLN_CONF_UNSET;

    return cf;
}


static char *
vln_iocp_init_conf(vln_cycle_t *cycle, void *conf)
{
    vln_iocp_conf_t  *cf = (vln_iocp_conf_t *) conf;

    (void) cycle;

    vln_conf_init_value(cf->threads, 0);
    vln_conf_init_value(cf->post_acceptex, VLN_IOCP_DEFAULT_POST_ACCEPTEX);
    vln_conf_init_value(cf->acceptex_read, 1);

    return VLN_CONF_OK;
}
