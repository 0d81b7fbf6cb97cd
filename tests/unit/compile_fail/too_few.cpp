// expect: vln_format_too_few_arguments
#include "vln_core.h"

u_char *
too_few(u_char *buf, vln_str_t *name)
{
    // Three conversions, %V, %s and %ud, share a single argument.
    return vln_sprintf(buf, "\"%V\" in %s:%ud", name);
}
