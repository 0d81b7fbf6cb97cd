// expect: vln_format_argument_mismatch
//
// The length of %*s is an unsigned size; a signed or narrow one is refused.
#include "vln_core.h"

u_char *
star_signed(u_char *buf, int len, u_char *p)
{
    return vln_sprintf(buf, "%*s", len, p);
}
