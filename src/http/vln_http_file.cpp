/*
 * The open request and the failure statuses shared by the handlers that
 * serve files (static, gzip_static, index and those to come).
 */
#include "vln_http_file.h"


// Prepares file opens from a location's settings and turns failed opens into HTTP statuses. A
// handler fills the structure here, tries the open, and on failure gives the same structure to
// vln_http_open_file_status, which reads its err and failed fields. Directory opens use
// vln_http_open_dir_status, which takes the platform's current error instead and does not consult
// log_not_found. vln_http_add_content_handler belongs to configuration time and links such
// handlers into the content phase.
void
vln_http_open_file_info_init(vln_http_core_loc_conf_t *clcf,
    vln_open_file_info_t *of)
{
    vln_memzero(of, sizeof(vln_open_file_info_t));

    of->fd = VLN_INVALID_FILE;
    of->read_ahead = clcf->read_ahead;
    of->directio = clcf->directio;
    of->valid = clcf->open_file_cache_valid;
    of->min_uses = clcf->open_file_cache_min_uses;
    of->errors = clcf->open_file_cache_errors ? 1 : 0;
    of->events = clcf->open_file_cache_events ? 1 : 0;
}


// of->err itself is left alone, so the log can still show the original code.
vln_err_t
vln_http_open_file_err(vln_open_file_info_t *of)
{
    if (of->err == win32::ERROR_NO_UNICODE_TRANSLATION) {
        return win32::ERROR_BAD_PATHNAME;
    }

    return of->err;
}


vln_int_t
vln_http_open_file_status(vln_http_request_t *r,
    vln_http_core_loc_conf_t *clcf, vln_open_file_info_t *of, u_char *path)
{
    vln_err_t   err;
    vln_int_t   status;
    vln_uint_t  level;

    err = vln_http_open_file_err(of);

    switch (err) {

    // No platform error was recorded, so there is nothing to report in the log.
    case 0:
        return VLN_HTTP_INTERNAL_SERVER_ERROR;

    case win32::ERROR_FILE_NOT_FOUND:
    case win32::ERROR_PATH_NOT_FOUND:
    case win32::ERROR_BAD_PATHNAME:
        level = VLN_LOG_ERR;
        status = VLN_HTTP_NOT_FOUND;
        break;

    case win32::ERROR_ACCESS_DENIED:
        level = VLN_LOG_ERR;
        status = VLN_HTTP_FORBIDDEN;
        break;

    default:
        level = VLN_LOG_CRIT;
        status = VLN_HTTP_INTERNAL_SERVER_ERROR;
        break;
    }

    // log_not_found silences 404 only; a 403 or 500 is logged regardless.
    if (status != VLN_HTTP_NOT_FOUND || clcf->log_not_found) {
        vln_log_error(level, r->connection->log, of->err,
                      "%s \"%s\" failed", of->failed, path);
    }

    return status;
}


vln_int_t
vln_http_open_dir_status(vln_http_request_t *r, vln_str_t *path)
{
    vln_err_t   err;
    vln_int_t   rc;
    vln_uint_t  level;

    // Read before anything else, since a later call could replace the error.
    err = vln_errno;

    if (err == win32::ERROR_NO_UNICODE_TRANSLATION) {
        err = win32::ERROR_BAD_PATHNAME;
    }

    if (err == win32::ERROR_FILE_NOT_FOUND
        || err == win32::ERROR_PATH_NOT_FOUND
        || err == win32::ERROR_BAD_PATHNAME)
    {
        level = VLN_LOG_ERR;
        rc = VLN_HTTP_NOT_FOUND;

    } else if (err == win32::ERROR_ACCESS_DENIED) {
        level = VLN_LOG_ERR;
        rc = VLN_HTTP_FORBIDDEN;

    } else {
        level = VLN_LOG_CRIT;
        rc = VLN_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Logs the mapped error, unlike the file variant: 1113 appears here as 161.
    vln_log_error(level, r->connection->log, err,
                  vln_open_dir_n " \"%s\" failed", path->data);

    return rc;
}


vln_int_t
vln_http_add_content_handler(vln_conf_t *cf, vln_http_handler_t handler)
{
    vln_http_handler_t         *h;
    vln_http_core_main_conf_t  *cmcf;

    cmcf = (vln_http_core_main_conf_t *)
               vln_http_conf_get_module_main_conf(cf, vln_http_core_module);

    h = (vln_http_handler_t *)
            vln_array_push(&cmcf->phases[VLN_HTTP_CONTENT_PHASE].handlers);
    if (h == NULL) {
        return VLN_ERROR;
    }

    *h = handler;

    return VLN_OK;
}
