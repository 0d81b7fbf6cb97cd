/*
 * The handle table: every handle is a file descriptor; objects that need
 * more than the descriptor (events, mutexes, processes, threads, mappings,
 * ports, searches, sockets) keep their state in this side table, keyed by
 * descriptor and protected by one mutex.
 */
#ifndef VLN_WIN32_OBJECT_H
#define VLN_WIN32_OBJECT_H

#include "win32_base.h"

namespace win32 {

enum object_type {
    OBJ_NONE = 0,
    OBJ_FILE,
    OBJ_EVENT,
    OBJ_MUTEX,
    OBJ_PROCESS,
    OBJ_THREAD,
    OBJ_MAPPING,
    OBJ_PORT,
    OBJ_SEARCH,
    OBJ_SOCKET
};

typedef void (*object_destroy_pt)(HANDLE h, void *state);

/* Records the state of handle h.  destroy (may be null) runs when the
 * handle is closed through CloseHandle/closesocket, before the descriptor
 * itself is closed.  Returns false when h is out of range. */
bool object_register(HANDLE h, object_type type, void *state,
                     object_destroy_pt destroy);

/* The type recorded for h, OBJ_NONE for a plain descriptor. */
object_type object_type_of(HANDLE h);

/* The state of h when it is of the given type, else null. */
void *object_state(HANDLE h, object_type type);

/* Removes the record of h without running its destroy handler; returns
 * the state it held (null if none). */
void *object_forget(HANDLE h);

/* Runs the destroy handler of h (if any), drops the record and closes the
 * descriptor.  Returns false with the last error set when h is not open. */
bool object_close(HANDLE h);

} /* namespace win32 */

#endif /* VLN_WIN32_OBJECT_H */
