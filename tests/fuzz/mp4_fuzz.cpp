/*
 * libFuzzer target for the MP4 cropper.  The first five bytes choose the
 * span (start and end in hundredths of a second, 16 bits each) and the
 * key-frame option; the rest is the file, read through the platform
 * layer from a memory file.  The atom reader, the track updates and the
 * assembly run as for a request; what they build is checked: every file
 * range sent lies inside the file and the pieces add up to the content
 * length.
 */
#include "vln_core.h"
#include "vln_http.h"
#include "vln_http_mp4.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void
discard(vln_log_t *, vln_uint_t, u_char *, size_t)
{
}

vln_log_t  fuzz_log;
int        fd = -1;

void
check(vln_http_mp4_file_t *mp4)
{
    vln_off_t     total = 0;
    vln_chain_t  *cl;

    for (cl = mp4->out; cl; cl = cl->next) {
        vln_buf_t  *b = cl->buf;

        if (b->in_file) {
            if (b->file_pos < 0 || b->file_pos > b->file_last
                || b->file_last > mp4->end)
            {
                abort();
            }

            total += b->file_last - b->file_pos;

        } else {
            if (b->last < b->pos) {
                abort();
            }

            total += b->last - b->pos;
        }
    }

    if (total != mp4->content_length) {
        abort();
    }
}

} // namespace


extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    vln_time_init();

    fuzz_log.log_level = VLN_LOG_EMERG;
    fuzz_log.writer = discard;
    vln_use_stderr = 0;

    fd = memfd_create("mp4", 0);
    if (fd == -1) {
        abort();
    }

    return 0;
}


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vln_int_t             rc;
    vln_pool_t           *pool;
    vln_http_mp4_file_t  *mp4;

    if (size < 5) {
        return 0;
    }

    if (ftruncate(fd, 0) != 0
        || pwrite(fd, data + 5, size - 5, 0) != (ssize_t) (size - 5))
    {
        abort();
    }

    pool = vln_create_pool(4096, &fuzz_log);
    if (pool == NULL) {
        abort();
    }

    mp4 = (vln_http_mp4_file_t *) vln_pcalloc(pool,
                                              sizeof(vln_http_mp4_file_t));

    mp4->file.fd = fd;
    mp4->file.name.data = (u_char *) "fuzz.mp4";
    mp4->file.name.len = 8;
    mp4->file.log = &fuzz_log;
    mp4->end = (vln_off_t) (size - 5);
    mp4->start = (vln_uint_t) (data[0] | (data[1] << 8)) * 10;
    mp4->length = (vln_uint_t) (data[2] | (data[3] << 8)) * 10;
    mp4->start_key_frame = data[4] & 1;
    mp4->buffer_size = (data[4] & 2) ? 64 : 512 * 1024;
    mp4->max_buffer_size = 1024 * 1024;
    mp4->pool = pool;
    mp4->log = &fuzz_log;
    mp4->main = 1;

    rc = vln_http_mp4_read_file(mp4);

    if (rc == VLN_OK && vln_http_mp4_process(mp4) == VLN_OK) {
        check(mp4);
    }

    vln_destroy_pool(pool);

    return 0;
}
