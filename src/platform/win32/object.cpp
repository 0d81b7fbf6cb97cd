/*
 * The handle table.
 */
#include "win32.h"
#include "win32_object.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace win32 {

namespace {

struct object_rec {
    object_type        type;
    void              *state;
    object_destroy_pt  destroy;
};

/* Descriptors are small integers: a flat table indexed by descriptor. */
const int MAX_HANDLES = 1 << 20;

std::mutex   table_lock;
object_rec  *table;

bool
ensure_table()
{
    if (table == nullptr) {
        table = (object_rec *) calloc(MAX_HANDLES, sizeof(object_rec));
    }
    return table != nullptr;
}

} /* namespace */

bool
object_register(HANDLE h, object_type type, void *state,
                object_destroy_pt destroy)
{
    std::lock_guard<std::mutex> g(table_lock);

    if (h < 0 || h >= MAX_HANDLES || !ensure_table()) {
        return false;
    }
    table[h] = { type, state, destroy };
    return true;
}

object_type
object_type_of(HANDLE h)
{
    std::lock_guard<std::mutex> g(table_lock);

    if (h < 0 || h >= MAX_HANDLES || table == nullptr) {
        return OBJ_NONE;
    }
    return table[h].type;
}

void *
object_state(HANDLE h, object_type type)
{
    std::lock_guard<std::mutex> g(table_lock);

    if (h < 0 || h >= MAX_HANDLES || table == nullptr
        || table[h].type != type)
    {
        return nullptr;
    }
    return table[h].state;
}

void *
object_forget(HANDLE h)
{
    std::lock_guard<std::mutex> g(table_lock);

    if (h < 0 || h >= MAX_HANDLES || table == nullptr) {
        return nullptr;
    }
    void *state = table[h].state;
    table[h] = { OBJ_NONE, nullptr, nullptr };
    return state;
}

bool
object_close(HANDLE h)
{
    object_rec  rec = { OBJ_NONE, nullptr, nullptr };

    {
        std::lock_guard<std::mutex> g(table_lock);

        if (h >= 0 && h < MAX_HANDLES && table != nullptr) {
            rec = table[h];
            table[h] = { OBJ_NONE, nullptr, nullptr };
        }
    }

    if (rec.destroy) {
        rec.destroy(h, rec.state);
    }

    if (close(h) == -1) {
        SetLastError(errno == EBADF ? ERROR_INVALID_HANDLE
                                    : map_file_errno(errno, nullptr, false));
        return false;
    }
    return true;
}

} /* namespace win32 */
