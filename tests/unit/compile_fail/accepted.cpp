// expect: compiles
//
// The control case: if this stops compiling, the failures of the other
// cases prove nothing.
#include "vln_core.h"

// An enumerator is passed to %d below and must be accepted as an int-width value.
enum colour_e { RED, GREEN };

void
accepted(u_char *buf, vln_str_t *name, const vln_str_t *cname,
    vln_variable_value_t *vv, void *p, float f)
{
    // The lengths for %*s and %*xs must be size_t, hence the cast on 3.
    buf = vln_sprintf(buf, "%V %V %v %s %s %*s %*xs", name, cname, vv,
                      "text", buf, (size_t) 3, buf, name->len, name->data);
    buf = vln_sprintf(buf, "%d %ud %Xd %D %l %A %0muA %P %c", (int32_t) -1,
                      (uint32_t) 1, (int) 2, (uint32_t) 3, (int32_t) 4,
                      (uint32_t) 5, (uint32_t) 6, (vln_pid_t) 7, (int) 'x');
    buf = vln_sprintf(buf, "%i %ui %z %uz %O %T %M %L %xL", (vln_int_t) 1,
                      (vln_uint_t) 2, (ssize_t) 3, (size_t) 4, (vln_off_t) 5,
                      (vln_time_sec_t) 6, (uint64_t) 7, (int64_t) 8,
                      (uint64_t) 9);
    // A null pointer constant suits %p, and %.3f takes a float as well as a double.
    buf = vln_sprintf(buf, "%p %p %p %f %.3f %d", p, (char *) nullptr, nullptr,
                      1.5, f, RED);
    // Nothing here consumes an argument, not even %q or the final percent sign.
    buf = vln_sprintf(buf, "%% %N %Z %q 100%");
    (void) buf;
}
