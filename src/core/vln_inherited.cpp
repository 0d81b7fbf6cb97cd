/*
 * Listening sockets handed over at start in the VELNO variable: a list
 * of socket numbers, each ended by ":" or ";".
 */
#include "vln_core.h"
#include "velno.h"


static u_char *vln_inherited_value(vln_cycle_t *cycle);
static vln_int_t vln_inherited_parse(vln_cycle_t *cycle, u_char *value);


vln_int_t
vln_add_inherited_sockets(vln_cycle_t *cycle)
{
    u_char  *value;

    value = vln_inherited_value(cycle);

    if (value == NULL) {
        return VLN_OK;
    }

    if (value == (u_char *) VLN_ERROR) {
        return VLN_ERROR;
    }

    /* a worker's sockets are its master's, handed over at every start:
     * only sockets an operator passed on are worth a notice */
    if (vln_process == VLN_PROCESS_WORKER) {
        vln_log_debug(VLN_LOG_DEBUG_CORE, cycle->log, 0,
                      "using inherited sockets from \"%s\"", value);

    } else {
        vln_log_error(VLN_LOG_NOTICE, cycle->log, 0,
                      "using inherited sockets from \"%s\"", value);
    }

    if (vln_array_init(&cycle->listening, cycle->pool, 10,
                       sizeof(vln_listening_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    if (vln_inherited_parse(cycle, value) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_inherited = 1;

    return vln_set_inherited_sockets(cycle);
}


/* The variable's value from the cycle's pool, NUL-terminated; null when
 * it is not set, VLN_ERROR as a pointer when memory is refused. */

static u_char *
vln_inherited_value(vln_cycle_t *cycle)
{
    u_char        *value;
    win32::DWORD   n;

    n = win32::GetEnvironmentVariableA(VELNO_VAR, NULL, 0);

    if (n == 0) {
        /* set but empty, or not set at all */
        if (vln_errno == win32::ERROR_ENVVAR_NOT_FOUND) {
            return NULL;
        }

        return (u_char *) "";
    }

    value = (u_char *) vln_pnalloc(cycle->pool, n);
    if (value == NULL) {
        return (u_char *) VLN_ERROR;
    }

    /* a value changed between the two calls is cut, never overrun */
    if (win32::GetEnvironmentVariableA(VELNO_VAR, (char *) value, n) >= n) {
        value[n - 1] = '\0';
    }

    return value;
}


/* Appends an inherited record for each number; a bad number ends the
 * list with a message, as does text after the last separator. */

static vln_int_t
vln_inherited_parse(vln_cycle_t *cycle, u_char *value)
{
    u_char           *p, *v;
    vln_int_t         s;
    vln_listening_t  *ls;

    for (p = value, v = value; *p; p++) {

        if (*p != ':' && *p != ';') {
            continue;
        }

        s = vln_atoi(v, p - v);

        if (s == VLN_ERROR || s > INT_MAX) {
            vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                          "invalid socket number \"%s\" in " VELNO_VAR
                          " environment variable, ignoring the rest"
                          " of the variable", v);
            break;
        }

        v = p + 1;

        ls = (vln_listening_t *) vln_array_push(&cycle->listening);
        if (ls == NULL) {
            return VLN_ERROR;
        }

        vln_memzero(ls, sizeof(vln_listening_t));

        ls->fd = (vln_socket_t) s;
        ls->inherited = 1;
    }

    if (v != p) {
        vln_log_error(VLN_LOG_EMERG, cycle->log, 0,
                      "invalid socket number \"%s\" in " VELNO_VAR
                      " environment variable, ignoring", v);
    }

    return VLN_OK;
}
