/*
 * Threads: starting one, and the id of the calling thread (vln_thread_tid,
 * declared with the process identity in vln_os.h).
 */
#ifndef VLN_THREAD_H
#define VLN_THREAD_H

/* A thread's handle: signalled once the thread has ended. */
typedef win32::HANDLE  vln_thread_t;

/* What a thread function returns: its exit code. */
typedef win32::DWORD   vln_thread_value_t;

typedef vln_thread_value_t (*vln_thread_func_pt)(void *arg);

/*
 * Starts func(arg) in a new thread with the default stack and stores its
 * handle in *tid; logs "create thread %ud" with the thread's id at notice.
 * Returns 0, or the system error after an alert (*tid is then 0).
 */
vln_err_t vln_create_thread(vln_thread_t *tid, vln_thread_func_pt func,
    void *arg, vln_log_t *log);

#endif /* VLN_THREAD_H */
