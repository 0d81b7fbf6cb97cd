// expect: vln_format_argument_mismatch
//
// %d reads 32 bits; a 64-bit argument would be read in half.
#include "vln_core.h"

u_char *
wrong_width(u_char *buf, vln_int_t n)
{
    return vln_sprintf(buf, "pid %d", n);
}
