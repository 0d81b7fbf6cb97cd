// expect: vln_format_argument_mismatch
//
// %V takes a pointer to the counted string, not its bytes.
#include "vln_core.h"

u_char *
string_kind(u_char *buf, vln_str_t *name)
{
    return vln_sprintf(buf, "%V", name->data);
}
