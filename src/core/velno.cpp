/*
 * Start-up, the command line and the core module.
 */
#include "vln_core.h"
#include "velno.h"

int
vln_main(int argc, char *const *argv)
{
    (void) argc; (void) argv;
    return 0;
}
