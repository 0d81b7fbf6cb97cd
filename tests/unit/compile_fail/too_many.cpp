// expect: vln_format_too_many_arguments
#include "vln_core.h"

u_char *
too_many(u_char *buf, int32_t a, int32_t b)
{
    // %d uses a, and nothing is left to consume b.
    return vln_sprintf(buf, "%d", a, b);
}
