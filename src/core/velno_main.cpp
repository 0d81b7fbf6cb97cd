/*
 * The program entry: everything else is in the server's library.
 */
#include "vln_core.h"
#include "velno.h"

int
main(int argc, char *const *argv)
{
    return vln_main(argc, argv);
}
