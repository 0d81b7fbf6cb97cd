/*
 * empty_gif: the location answers with a built-in 1x1 transparent GIF,
 * the usual tracking pixel or placeholder.  The image carries a fixed
 * modification time so caches and conditional requests treat it as the
 * unchanging file it is.
 */
#include "vln_http.h"


static char *vln_http_empty_gif(vln_conf_t *cf, vln_command_t *cmd,
    void *conf);


static vln_command_t  vln_http_empty_gif_commands[] = {

    { vln_string("empty_gif"),
      VLN_HTTP_LOC_CONF|VLN_CONF_NOARGS,
      vln_http_empty_gif,
      0,
      0,
      NULL },

    vln_null_command
};


/* GIF89a, 1x1, two colours, colour 1 transparent, one pixel of it. */
static u_char  vln_empty_gif[] = {

    'G', 'I', 'F', '8', '9', 'a',  /* header                                 */

                                   /* logical screen descriptor              */
    0x01, 0x00,                    /* logical screen width                   */
    0x01, 0x00,                    /* logical screen height                  */
    0x80,                          /* global 1-bit color table               */
    0x01,                          /* background color #1                    */
    0x00,                          /* no aspect ratio                        */

                                   /* global color table                     */
    0x00, 0x00, 0x00,              /* #0: black                              */
    0xff, 0xff, 0xff,              /* #1: white                              */

                                   /* graphic control extension              */
    0x21,                          /* extension introducer                   */
    0xf9,                          /* graphic control label                  */
    0x04,                          /* block size                             */
    0x01,                          /* transparent color is given,            */
                                   /*     no disposal specified,             */
                                   /*     user input is not expected         */
    0x00, 0x00,                    /* delay time                             */
    0x01,                          /* transparent color #1                   */
    0x00,                          /* block terminator                       */

                                   /* image descriptor                       */
    0x2c,                          /* image separator                        */
    0x00, 0x00,                    /* image left position                    */
    0x00, 0x00,                    /* image top position                     */
    0x01, 0x00,                    /* image width                            */
    0x01, 0x00,                    /* image height                           */
    0x00,                          /* no local color table, no interlaced    */

                                   /* table based image data                 */
    0x02,                          /* LZW minimum code size,                 */
                                   /*     must be at least 2-bit             */
    0x02,                          /* block size                             */
    0x4c, 0x01,                    /* compressed bytes 01_001_100, 0000000_1 */
                                   /* 100: clear code                        */
                                   /* 001: 1                                 */
                                   /* 101: end of information code           */
    0x00,                          /* block terminator                       */

    0x3B                           /* trailer                                */
};


/* Mon, 28 Sep 1970 06:00:00 GMT */
#define VLN_HTTP_EMPTY_GIF_MTIME  23349600


static vln_http_module_t  vln_http_empty_gif_module_ctx = {
    NULL,                                  /* preconfiguration */
    NULL,                                  /* postconfiguration */

    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    NULL,                                  /* create location configuration */
    NULL                                   /* merge location configuration */
};


vln_module_t  vln_http_empty_gif_module = {
    VLN_MODULE_V1,
    &vln_http_empty_gif_module_ctx,        /* module context */
    vln_http_empty_gif_commands,           /* module directives */
    VLN_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    VLN_MODULE_V1_PADDING
};


static vln_int_t
vln_http_empty_gif_handler(vln_http_request_t *r)
{
    vln_http_complex_value_t  cv;
    static vln_str_t          type = vln_string("image/gif");

    if (!(r->method & (VLN_HTTP_GET|VLN_HTTP_HEAD))) {
        return VLN_HTTP_NOT_ALLOWED;
    }

    vln_memzero(&cv, sizeof(vln_http_complex_value_t));

    cv.value.len = sizeof(vln_empty_gif);
    cv.value.data = vln_empty_gif;
    r->headers_out.last_modified_time = VLN_HTTP_EMPTY_GIF_MTIME;

    return vln_http_send_response(r, VLN_HTTP_OK, &type, &cv);
}


static char *
vln_http_empty_gif(vln_conf_t *cf, vln_command_t *cmd, void *conf)
{
    vln_http_core_loc_conf_t  *clcf;

    (void) cmd;
    (void) conf;

    clcf = (vln_http_core_loc_conf_t *)
               vln_http_conf_get_module_loc_conf(cf, vln_http_core_module);
    clcf->handler = vln_http_empty_gif_handler;

    return VLN_CONF_OK;
}
