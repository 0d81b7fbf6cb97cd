/*
 * Regular expressions over PCRE2.
 */
#include "vln_core.h"

void
vln_regex_init(void)
{
    /* PCRE2 needs no process-wide set-up: its contexts are made on first
     * use */
}
