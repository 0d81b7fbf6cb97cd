// expect: vln_format_argument_mismatch
//
// %c takes an int-width integer; bool is never a number.
#include "vln_core.h"

u_char *
char_width(u_char *buf, bool b)
{
    return vln_sprintf(buf, "%c", b);
}
