/*
 * MP4 pseudo-streaming: the per-request state of a cropped file, its
 * tracks, and the steps the handler runs (offered to the fuzz target).
 *
 * Every size, count, index and offset read from the file is checked
 * before use in 64-bit arithmetic that cannot wrap: a hostile file ends
 * in a logged error and 500, never in a read or a range outside what it
 * holds.
 */
#ifndef VLN_HTTP_MP4_H
#define VLN_HTTP_MP4_H

#include "vln_http.h"

/* The output slots of a track, in the order they are sent. */
enum {
    VLN_HTTP_MP4_TRAK_ATOM = 0,
    VLN_HTTP_MP4_TKHD_ATOM,
    VLN_HTTP_MP4_EDTS_ATOM,
    VLN_HTTP_MP4_ELST_ATOM,
    VLN_HTTP_MP4_MDIA_ATOM,
    VLN_HTTP_MP4_MDHD_ATOM,
    VLN_HTTP_MP4_HDLR_ATOM,
    VLN_HTTP_MP4_MINF_ATOM,
    VLN_HTTP_MP4_VMHD_ATOM,
    VLN_HTTP_MP4_SMHD_ATOM,
    VLN_HTTP_MP4_DINF_ATOM,
    VLN_HTTP_MP4_STBL_ATOM,
    VLN_HTTP_MP4_STSD_ATOM,
    VLN_HTTP_MP4_STTS_ATOM,
    VLN_HTTP_MP4_STTS_DATA,
    VLN_HTTP_MP4_STSS_ATOM,
    VLN_HTTP_MP4_STSS_DATA,
    VLN_HTTP_MP4_CTTS_ATOM,
    VLN_HTTP_MP4_CTTS_DATA,
    VLN_HTTP_MP4_STSC_ATOM,
    VLN_HTTP_MP4_STSC_START,
    VLN_HTTP_MP4_STSC_DATA,
    VLN_HTTP_MP4_STSC_END,
    VLN_HTTP_MP4_STSZ_ATOM,
    VLN_HTTP_MP4_STSZ_DATA,
    VLN_HTTP_MP4_STCO_ATOM,
    VLN_HTTP_MP4_STCO_DATA,
    VLN_HTTP_MP4_CO64_ATOM,
    VLN_HTTP_MP4_CO64_DATA,

    VLN_HTTP_MP4_LAST_ATOM = VLN_HTTP_MP4_CO64_DATA
};

typedef struct {
    uint32_t           timescale;
    uint32_t           time_to_sample_entries;
    uint32_t           sample_to_chunk_entries;
    uint32_t           sync_samples_entries;
    uint32_t           composition_offset_entries;
    uint32_t           sample_sizes_entries;
    uint32_t           chunks;

    vln_uint_t         start_sample;
    vln_uint_t         end_sample;
    vln_uint_t         start_chunk;
    vln_uint_t         end_chunk;
    vln_uint_t         start_chunk_samples;
    vln_uint_t         end_chunk_samples;

    uint64_t           start_chunk_samples_size;
    uint64_t           end_chunk_samples_size;
    uint64_t           duration;
    uint64_t           prefix;
    uint64_t           movie_duration;

    vln_off_t          start_offset;
    vln_off_t          end_offset;

    size_t             tkhd_size;
    size_t             mdhd_size;
    size_t             hdlr_size;
    size_t             vmhd_size;
    size_t             smhd_size;
    size_t             dinf_size;
    size_t             size;

    vln_chain_t        out[VLN_HTTP_MP4_LAST_ATOM + 1];

    vln_buf_t          trak_atom_buf;
    vln_buf_t          tkhd_atom_buf;
    vln_buf_t          edts_atom_buf;
    vln_buf_t          elst_atom_buf;
    vln_buf_t          mdia_atom_buf;
    vln_buf_t          mdhd_atom_buf;
    vln_buf_t          hdlr_atom_buf;
    vln_buf_t          minf_atom_buf;
    vln_buf_t          vmhd_atom_buf;
    vln_buf_t          smhd_atom_buf;
    vln_buf_t          dinf_atom_buf;
    vln_buf_t          stbl_atom_buf;
    vln_buf_t          stsd_atom_buf;
    vln_buf_t          stts_atom_buf;
    vln_buf_t          stts_data_buf;
    vln_buf_t          stss_atom_buf;
    vln_buf_t          stss_data_buf;
    vln_buf_t          ctts_atom_buf;
    vln_buf_t          ctts_data_buf;
    vln_buf_t          stsc_atom_buf;
    vln_buf_t          stsc_start_chunk_buf;
    vln_buf_t          stsc_end_chunk_buf;
    vln_buf_t          stsc_data_buf;
    vln_buf_t          stsz_atom_buf;
    vln_buf_t          stsz_data_buf;
    vln_buf_t          stco_atom_buf;
    vln_buf_t          stco_data_buf;
    vln_buf_t          co64_atom_buf;
    vln_buf_t          co64_data_buf;

    u_char             stsc_start_chunk_entry[12];
    u_char             stsc_end_chunk_entry[12];
    u_char             edts_atom[8];
    u_char             elst_atom[36];
} vln_http_mp4_trak_t;

typedef struct {
    vln_file_t         file;

    u_char            *buffer;
    u_char            *buffer_start;
    u_char            *buffer_pos;
    u_char            *buffer_end;
    size_t             buffer_size;

    vln_off_t          offset;
    vln_off_t          end;
    vln_off_t          content_length;
    vln_uint_t         start;          /* milliseconds */
    vln_uint_t         length;         /* milliseconds, 0: to the end */
    uint32_t           timescale;
    vln_uint_t         start_key_frame;
    size_t             max_buffer_size;

    vln_pool_t        *pool;
    vln_log_t         *log;
    vln_uint_t         main;           /* the main request's last buffer */

    size_t             ftyp_size;
    size_t             moov_size;

    vln_array_t        trak;           /* vln_http_mp4_trak_t */
    vln_uint_t         seen_ftyp:1;
    vln_uint_t         seen_moov:1;
    vln_uint_t         seen_mdat:1;
    vln_uint_t         seen_mvhd:1;

    vln_chain_t       *out;
    vln_chain_t        ftyp_atom;
    vln_chain_t        moov_atom;
    vln_chain_t        mvhd_atom;
    vln_chain_t        mdat_atom;
    vln_chain_t        mdat_data;

    vln_buf_t          ftyp_atom_buf;
    vln_buf_t          moov_atom_buf;
    vln_buf_t          mvhd_atom_buf;
    vln_buf_t          mdat_atom_buf;
    vln_buf_t          mdat_data_buf;

    u_char             moov_atom_header[8];
    u_char             mdat_atom_header[16];
} vln_http_mp4_file_t;

typedef vln_int_t (*vln_http_mp4_atom_pt)(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);

typedef struct {
    const char            *name;
    vln_http_mp4_atom_pt   handler;
} vln_http_mp4_atom_handler_t;


/* "12.5" in thousandths with digits fraction digits at most (more are
 * dropped); -1 for an empty text, a second ".", another byte or a value
 * past 2^63 - 1. */
vln_int_t vln_http_mp4_parse_time(u_char *p, size_t len, vln_uint_t digits);

/* n bytes at buffer_pos, reading the file when the buffer holds fewer.
 * VLN_OK or VLN_ERROR after logging. */
vln_int_t vln_http_mp4_read(vln_http_mp4_file_t *mp4, size_t n);

/* The atoms of the range of size bytes from offset, by the table.
 * VLN_OK, VLN_DECLINED (serve the file whole) or VLN_ERROR. */
vln_int_t vln_http_mp4_read_atom(vln_http_mp4_file_t *mp4,
    vln_http_mp4_atom_handler_t *atom, uint64_t atom_data_size);

/* Reads the whole file's atoms (the top table).  VLN_OK, VLN_DECLINED
 * or VLN_ERROR. */
vln_int_t vln_http_mp4_read_file(vln_http_mp4_file_t *mp4);

/*
 * Crops every track and builds mp4->out: ftyp, moov, mdat header and
 * the range of the media data; content_length is the body's size.
 * VLN_OK or VLN_ERROR after logging.
 */
vln_int_t vln_http_mp4_process(vln_http_mp4_file_t *mp4);

/* One track's sample tables cut to the time span (the steps of the
 * cropping, in order).  VLN_OK or VLN_ERROR after logging. */
vln_int_t vln_http_mp4_update_trak(vln_http_mp4_file_t *mp4,
    vln_http_mp4_trak_t *trak);

/* The table atoms' parsers (stbl's table). */
vln_int_t vln_http_mp4_read_stts_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
vln_int_t vln_http_mp4_read_stss_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
vln_int_t vln_http_mp4_read_ctts_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
vln_int_t vln_http_mp4_read_stsc_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
vln_int_t vln_http_mp4_read_stsz_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
vln_int_t vln_http_mp4_read_stco_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
vln_int_t vln_http_mp4_read_co64_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);

/* a × b / 1000 into *out, VLN_ERROR when it passes 64 bits */
vln_int_t vln_http_mp4_scale(uint64_t a, uint64_t b, uint64_t *out);

#define vln_mp4_get_32value(p)                                                \
    ( ((uint32_t) ((u_char *) (p))[0] << 24)                                  \
    + (           ((u_char *) (p))[1] << 16)                                  \
    + (           ((u_char *) (p))[2] << 8)                                   \
    + (           ((u_char *) (p))[3]) )

#define vln_mp4_get_64value(p)                                                \
    ( ((uint64_t) vln_mp4_get_32value(p) << 32)                               \
    + (uint64_t) vln_mp4_get_32value(((u_char *) (p)) + 4) )

#define vln_mp4_set_32value(p, n)                                             \
    ((u_char *) (p))[0] = (u_char) ((n) >> 24);                               \
    ((u_char *) (p))[1] = (u_char) ((n) >> 16);                               \
    ((u_char *) (p))[2] = (u_char) ((n) >> 8);                                \
    ((u_char *) (p))[3] = (u_char)  (n)

#define vln_mp4_set_64value(p, n)                                             \
    vln_mp4_set_32value(p, (uint64_t) (n) >> 32);                             \
    vln_mp4_set_32value(((u_char *) (p) + 4), (n))

#define vln_mp4_set_atom_name(p, n1, n2, n3, n4)                              \
    ((u_char *) (p))[4] = n1;                                                 \
    ((u_char *) (p))[5] = n2;                                                 \
    ((u_char *) (p))[6] = n3;                                                 \
    ((u_char *) (p))[7] = n4

/* 8-byte atom header in the 8 bytes before data */
#define vln_mp4_atom_header(mp4)   ((mp4)->buffer_pos - 8)
#define vln_mp4_atom_data(mp4)     (mp4)->buffer_pos
#define vln_mp4_atom_next(mp4, n)                                             \
    if ((uint64_t) (n) > (uint64_t) ((mp4)->buffer_end - (mp4)->buffer_pos)) {\
        (mp4)->buffer_pos = (mp4)->buffer_end;                                \
    } else {                                                                  \
        (mp4)->buffer_pos += (size_t) (n);                                    \
    }                                                                         \
    (mp4)->offset += (n)

#endif /* VLN_HTTP_MP4_H */
