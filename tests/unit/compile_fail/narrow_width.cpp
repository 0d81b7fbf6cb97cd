// expect: vln_format_argument_mismatch
//
// %uz reads 64 bits; a 32-bit argument leaves half of it undefined.
#include "vln_core.h"

u_char *
narrow_width(u_char *buf, uint32_t n)
{
    return vln_sprintf(buf, "%uz bytes", n);
}
