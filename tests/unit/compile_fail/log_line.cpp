// expect: vln_format_argument_mismatch
//
// The error log's wrappers are checked the same way.
#include "vln_core.h"

void
log_line(vln_log_t *log, size_t size)
{
    vln_log_error(VLN_LOG_ERR, log, 0, "size %d", size);
}
