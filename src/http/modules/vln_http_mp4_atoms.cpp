/*
 * The MP4 atom reader and the handlers of the atoms above the sample
 * tables.  Atoms are read in place: a kept atom is a buffer over the
 * read buffer, rewritten there with an 8-byte header just before its
 * data.  Every atom must lie inside its parent and the file.
 */
#include "vln_http.h"
#include "vln_http_mp4.h"


// Walks an MP4 file as nested atoms and prepares the metadata of a response that begins at a start
// time and may be limited in length. vln_http_mp4_read_file starts vln_http_mp4_read_atom with the
// top-level table; a container handler calls it again with the table of its children. mp4->offset
// and mp4->buffer_pos describe the same place in the file and move together. Handlers enter with
// both at the atom's data, shorten durations, and store buffers in mp4 or the newest track.
// VLN_DECLINED from a track's children drops that track.
static vln_int_t vln_http_mp4_read_ftyp_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_moov_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_mdat_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_mvhd_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_trak_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_cmov_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_tkhd_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_mdia_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_mdhd_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_hdlr_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_minf_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_dinf_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_vmhd_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_smhd_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_stbl_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);
static vln_int_t vln_http_mp4_read_stsd_atom(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size);


// Tables end with a null name. An atom whose name is not listed at its level is skipped and so
// does not appear among the kept atoms.
static vln_http_mp4_atom_handler_t  vln_http_mp4_atoms[] = {
    { "ftyp", vln_http_mp4_read_ftyp_atom },
    { "moov", vln_http_mp4_read_moov_atom },
    { "mdat", vln_http_mp4_read_mdat_atom },
    { NULL, NULL }
};

static vln_http_mp4_atom_handler_t  vln_http_mp4_moov_atoms[] = {
    { "mvhd", vln_http_mp4_read_mvhd_atom },
    { "trak", vln_http_mp4_read_trak_atom },
    { "cmov", vln_http_mp4_read_cmov_atom },
    { NULL, NULL }
};

static vln_http_mp4_atom_handler_t  vln_http_mp4_trak_atoms[] = {
    { "tkhd", vln_http_mp4_read_tkhd_atom },
    { "mdia", vln_http_mp4_read_mdia_atom },
    { NULL, NULL }
};

static vln_http_mp4_atom_handler_t  vln_http_mp4_mdia_atoms[] = {
    { "mdhd", vln_http_mp4_read_mdhd_atom },
    { "hdlr", vln_http_mp4_read_hdlr_atom },
    { "minf", vln_http_mp4_read_minf_atom },
    { NULL, NULL }
};

// vmhd and smhd exclude each other within a track; their handlers check both slots.
static vln_http_mp4_atom_handler_t  vln_http_mp4_minf_atoms[] = {
    { "vmhd", vln_http_mp4_read_vmhd_atom },
    { "smhd", vln_http_mp4_read_smhd_atom },
    { "dinf", vln_http_mp4_read_dinf_atom },
    { "stbl", vln_http_mp4_read_stbl_atom },
    { NULL, NULL }
};

static vln_http_mp4_atom_handler_t  vln_http_mp4_stbl_atoms[] = {
    { "stsd", vln_http_mp4_read_stsd_atom },
    { "stts", vln_http_mp4_read_stts_atom },
    { "stss", vln_http_mp4_read_stss_atom },
    { "ctts", vln_http_mp4_read_ctts_atom },
    { "stsc", vln_http_mp4_read_stsc_atom },
    { "stsz", vln_http_mp4_read_stsz_atom },
    { "stco", vln_http_mp4_read_stco_atom },
    { "co64", vln_http_mp4_read_co64_atom },
    { NULL, NULL }
};


// Converts a milliseconds into units of a timescale b, rounding down: 1500 at a timescale of 90000
// gives 135000. The product of two 64-bit numbers fits in 128 bits, so the one overflow to report
// is a quotient above 64 bits, and then *out is not written.
vln_int_t
vln_http_mp4_scale(uint64_t a, uint64_t b, uint64_t *out)
{
    unsigned __int128  v;

    v = (unsigned __int128) a * b / 1000;

    if (v > (unsigned __int128) UINT64_MAX) {
        return VLN_ERROR;
    }

    *out = (uint64_t) v;
    return VLN_OK;
}


// The whole file is treated as the data of an outer atom, which gives the top level its range.
// VLN_DECLINED can come back from the moov handler when the file needs no change.
vln_int_t
vln_http_mp4_read_file(vln_http_mp4_file_t *mp4)
{
    mp4->offset = 0;
    return vln_http_mp4_read_atom(mp4, vln_http_mp4_atoms,
                                  (uint64_t) mp4->end);
}


// Ensures that size bytes from mp4->offset are in memory at buffer_pos. When they are not, the
// buffer is refilled from the current offset, so pointers taken from buffer_pos earlier must be
// fetched again after a call.
vln_int_t
vln_http_mp4_read(vln_http_mp4_file_t *mp4, size_t size)
{
    ssize_t  n;

    if ((size_t) (mp4->buffer_end - mp4->buffer_pos) >= size) {
        return VLN_OK;
    }

    // Near the end of the file the read is shortened to what remains. With the end at 1000, the
    // offset at 900 and a buffer of 4096, buffer_size becomes 100, and a request for more than
    // that is reported as a truncated file.
    if (mp4->offset + (vln_off_t) mp4->buffer_size > mp4->end) {
        mp4->buffer_size = (size_t) (mp4->end - mp4->offset);
    }

    if (mp4->buffer_size < size) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "\"%s\" mp4 file truncated", mp4->file.name.data);
        return VLN_ERROR;
    }

    // A null buffer asks for a new one. The moov handler clears the pointer to get a larger buffer
    // or to leave the old one to the atoms kept in it.
    if (mp4->buffer == NULL) {
        mp4->buffer = (u_char *) vln_palloc(mp4->pool, mp4->buffer_size);
        if (mp4->buffer == NULL) {
            return VLN_ERROR;
        }

        mp4->buffer_start = mp4->buffer;
    }

    n = vln_read_file(&mp4->file, mp4->buffer_start, mp4->buffer_size,
                      mp4->offset);

    if (n == VLN_ERROR) {
        return VLN_ERROR;
    }

    // The size was already limited to the file's end, so a short read means the file no longer has
    // the expected length.
    if ((size_t) n != mp4->buffer_size) {
        vln_log_error(VLN_LOG_CRIT, mp4->log, 0,
                      "ReadFile() read only %z of %z from \"%s\"",
                      n, mp4->buffer_size, mp4->file.name.data);
        return VLN_ERROR;
    }

    mp4->buffer_pos = mp4->buffer_start;
    mp4->buffer_end = mp4->buffer_start + mp4->buffer_size;

    return VLN_OK;
}


// Handles the atoms of one range, one after another. A listed atom goes to its handler, which must
// itself advance over the data; others are skipped here. A handler result other than VLN_OK ends
// the walk and is returned unchanged, which carries VLN_DECLINED from a nested atom up to its
// track.
vln_int_t
vln_http_mp4_read_atom(vln_http_mp4_file_t *mp4,
    vln_http_mp4_atom_handler_t *atom, uint64_t atom_data_size)
{
    u_char     *atom_header, *atom_name;
    uint64_t    atom_size;
    vln_int_t   rc;
    vln_uint_t  n, header;
    vln_off_t   end;

    /* the range ends within the file: its parent was checked so */
    end = mp4->offset + (vln_off_t) atom_data_size;

    while (mp4->offset < end) {

        // Just the 4-byte size is needed first: a zero size ends the list, and nothing has to
        // follow it.
        if (vln_http_mp4_read(mp4, sizeof(uint32_t)) != VLN_OK) {
            return VLN_ERROR;
        }

        atom_header = mp4->buffer_pos;
        atom_size = vln_mp4_get_32value(atom_header);
        header = 8;

        if (atom_size == 0) {
            vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 atom end");
            return VLN_OK;
        }

        // Sizes below the 8-byte header are impossible, except 1, which says that a 64-bit size
        // follows the name.
        if (atom_size < 8) {

            if (atom_size != 1) {
                vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                              "\"%s\" mp4 atom is too small:%uL",
                              mp4->file.name.data, atom_size);
                return VLN_ERROR;
            }

            if (vln_http_mp4_read(mp4, 16) != VLN_OK) {
                return VLN_ERROR;
            }

            /* 64-bit atom size */
            atom_header = mp4->buffer_pos;
            atom_size = vln_mp4_get_64value(atom_header + 8);
            header = 16;

            // A size smaller than its own header would wrap around when the header is subtracted
            // for the handler.
            if (atom_size < 16) {
                vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                              "\"%s\" mp4 atom is too small:%uL",
                              mp4->file.name.data, atom_size);
                return VLN_ERROR;
            }

        } else if (vln_http_mp4_read(mp4, 8) != VLN_OK) {
            return VLN_ERROR;
        }

        // Fetched again because the reads above may have refilled the buffer and moved buffer_pos.
        atom_header = mp4->buffer_pos;
        atom_name = atom_header + sizeof(uint32_t);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                      "mp4 atom: %*s @%O:%uL",
                      (size_t) 4, atom_name, mp4->offset, atom_size);

        // Compared with the bytes left instead of adding size and offset, which could overflow for
        // a large 64-bit size. With 100 bytes left, a size of 101 is refused.
        if (atom_size > (uint64_t) (end - mp4->offset)) {
            vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                          "\"%s\" mp4 atom too large:%uL",
                          mp4->file.name.data, atom_size);
            return VLN_ERROR;
        }

        for (n = 0; atom[n].name; n++) {

            if (vln_strncmp(atom_name, atom[n].name, 4) == 0) {

                // Steps over 8 or 16 header bytes, so the handler starts at the data. There are
                // then at least 8 bytes before it, enough for the short header that handlers
                // write: a 16-byte header at 100 is followed by data at 116, and the new header
                // starts at 108.
                vln_mp4_atom_next(mp4, header);

                rc = atom[n].handler(mp4, atom_size - header);
                if (rc != VLN_OK) {
                    return rc;
                }

                goto next;
            }
        }

        vln_mp4_atom_next(mp4, atom_size);

    next:
        continue;
    }

    return VLN_OK;
}


// Keeps ftyp in memory of its own and starts the response length with its size. The data must
// already be in the buffer, and the limit of 1024 bytes bounds the copy.
static vln_int_t
vln_http_mp4_read_ftyp_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    u_char     *ftyp_atom;
    size_t      atom_size;
    vln_buf_t  *atom;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 ftyp atom");

    if (atom_data_size > 1024
        || atom_data_size > (uint64_t) (mp4->buffer_end - mp4->buffer_pos))
    {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "\"%s\" mp4 ftyp atom is too large:%uL",
                      mp4->file.name.data, atom_data_size);
        return VLN_ERROR;
    }

    if (mp4->seen_ftyp) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "duplicate mp4 ftyp atom in \"%s\"",
                      mp4->file.name.data);
        return VLN_ERROR;
    }

    atom_size = 8 + (size_t) atom_data_size;

    ftyp_atom = (u_char *) vln_palloc(mp4->pool, atom_size);
    if (ftyp_atom == NULL) {
        return VLN_ERROR;
    }

    vln_mp4_set_32value(ftyp_atom, atom_size);
    vln_mp4_set_atom_name(ftyp_atom, 'f', 't', 'y', 'p');

    /* the atom is copied: later reads reuse the buffer */
    vln_memcpy(ftyp_atom + 8, vln_mp4_atom_data(mp4), (size_t) atom_data_size);

    atom = &mp4->ftyp_atom_buf;
    atom->temporary = 1;
    atom->pos = ftyp_atom;
    atom->last = ftyp_atom + atom_size;

    mp4->ftyp_atom.buf = atom;
    mp4->ftyp_size = atom_size;
    // An assignment, not an addition: ftyp begins the count of the response.
    mp4->content_length = atom_size;
    mp4->seen_ftyp = 1;

    vln_mp4_atom_next(mp4, atom_data_size);

    return VLN_OK;
}


/*
 * Small excess buffer to process atoms after moov atom, mp4->buffer_start
 * will be set to this buffer part after moov atom processing.
 */
#define VLN_HTTP_MP4_MOOV_BUFFER_EXCESS  (4 * 1024)

// Brings the whole moov atom into memory and parses its tracks there. Its position relative to
// mdat decides how the walk goes on: if mdat was already seen the file is finished, otherwise the
// rest of the buffer is prepared for the atoms that follow.
static vln_int_t
vln_http_mp4_read_moov_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    vln_int_t  rc;
    vln_uint_t  no_mdat;
    vln_buf_t  *atom;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 moov atom");

    no_mdat = (mp4->mdat_atom.buf == NULL);

    // With moov before mdat and neither a start nor a length requested, parsing would change
    // nothing; VLN_DECLINED passes up to the caller of vln_http_mp4_read_file.
    if (no_mdat && mp4->start == 0 && mp4->length == 0) {
        /* the file is already in the form a player wants */
        return VLN_DECLINED;
    }

    if (mp4->seen_moov) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "duplicate mp4 moov atom in \"%s\"",
                      mp4->file.name.data);
        return VLN_ERROR;
    }

    // The buffer is replaced by one that holds the atom at once. Data of 3000000 bytes gets
    // 3000000, plus 4096 when mdat is still to come, as no_mdat is 0 or 1 in the product.
    if (atom_data_size > mp4->buffer_size) {

        if (atom_data_size > mp4->max_buffer_size) {
            vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                          "\"%s\" mp4 moov atom is too large:%uL, "
                          "you may want to increase mp4_max_buffer_size",
                          mp4->file.name.data, atom_data_size);
            return VLN_ERROR;
        }

        vln_pfree(mp4->pool, mp4->buffer);
        // Clearing the three pointers forces the next read to allocate and to load from the
        // current offset, so bytes dropped with the old buffer are read again.
        mp4->buffer = NULL;
        mp4->buffer_pos = NULL;
        mp4->buffer_end = NULL;

        mp4->buffer_size = (size_t) atom_data_size
                           + VLN_HTTP_MP4_MOOV_BUFFER_EXCESS * no_mdat;
    }

    // The handlers below keep pointers into this data and rewrite it, so it has to be in one
    // buffer before the first of them runs.
    if (vln_http_mp4_read(mp4, (size_t) atom_data_size) != VLN_OK) {
        return VLN_ERROR;
    }

    mp4->seen_moov = 1;

    if (vln_array_init(&mp4->trak, mp4->pool, 2, sizeof(vln_http_mp4_trak_t))
        != VLN_OK)
    {
        return VLN_ERROR;
    }

    // The buffer covers just the 8-byte header; the children are separate buffers.
    atom = &mp4->moov_atom_buf;
    atom->temporary = 1;
    atom->pos = mp4->moov_atom_header;
    atom->last = mp4->moov_atom_header + 8;

    mp4->moov_atom.buf = &mp4->moov_atom_buf;

    // The result is held back until the buffer has been arranged for what follows.
    rc = vln_http_mp4_read_atom(mp4, vln_http_mp4_moov_atoms, atom_data_size);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 moov atom done");

    if (no_mdat) {
        /* the rest of the buffer reads the atoms that follow; the moov
         * atoms kept point into its first part */
        mp4->buffer_start = mp4->buffer_pos;
        mp4->buffer_size = VLN_HTTP_MP4_MOOV_BUFFER_EXCESS;

        // Too little is left for the atoms after moov. The old memory is abandoned without being
        // freed, because kept atoms still point into it, and the next read allocates another
        // buffer.
        if (mp4->buffer_start + mp4->buffer_size > mp4->buffer_end) {
            mp4->buffer = NULL;
            mp4->buffer_pos = NULL;
            mp4->buffer_end = NULL;
        }

    } else {
        /* skip atoms after moov atom */
        mp4->offset = mp4->end;
    }

    return rc;
}


// Describes the media data as a range of the file without reading it. Just the end is set here, as
// the atom's data ends at the current offset plus its size.
static vln_int_t
vln_http_mp4_read_mdat_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    vln_buf_t  *data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 mdat atom");

    if (mp4->mdat_atom.buf) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "duplicate mp4 mdat atom in \"%s\"",
                      mp4->file.name.data);
        return VLN_ERROR;
    }

    data = &mp4->mdat_data_buf;
    data->file = &mp4->file;
    data->in_file = 1;
    // Marks the end of the whole response just for a main request; in a subrequest it ends the
    // chain but not the response.
    data->last_buf = mp4->main;
    data->last_in_chain = 1;
    data->file_last = mp4->offset + (vln_off_t) atom_data_size;

    // The chain is header first, then data. A non-null mdat_atom.buf also tells the moov handler
    // that mdat came first.
    mp4->mdat_atom.buf = &mp4->mdat_atom_buf;
    mp4->mdat_atom.next = &mp4->mdat_data;
    mp4->mdat_data.buf = data;

    // Tracks exist once moov was parsed, and then the search is over. Otherwise moov may still
    // follow, so the data is skipped.
    if (mp4->trak.nelts) {
        /* skip atoms after mdat atom */
        mp4->offset = mp4->end;

    } else {
        vln_mp4_atom_next(mp4, atom_data_size);
    }

    return VLN_OK;
}


// Shortens the movie duration to the requested part and keeps the timescale for the tkhd atoms of
// the tracks. A start equal to the duration is accepted and gives 0, while a start beyond it is an
// error for the whole file.
static vln_int_t
vln_http_mp4_read_mvhd_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    u_char      *atom_header, *p;
    size_t       atom_size;
    uint32_t     timescale;
    uint64_t     duration, start_time, length_time;
    vln_buf_t   *atom;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 mvhd atom");

    if (mp4->seen_mvhd) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "duplicate mp4 mvhd atom in \"%s\"",
                      mp4->file.name.data);
        return VLN_ERROR;
    }

    atom_header = vln_mp4_atom_header(mp4);
    p = vln_mp4_atom_data(mp4);

    // The first byte is the version; version 1 has wider fields and so a larger minimum. The size
    // is tested first, so the byte is read just when it exists.
    if (atom_data_size < 100 || (p[0] != 0 && atom_data_size < 112)) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "\"%s\" mp4 mvhd atom too small", mp4->file.name.data);
        return VLN_ERROR;
    }

    if (p[0] == 0) {
        /* version 0: 32-bit duration */
        timescale = vln_mp4_get_32value(p + 12);
        duration = vln_mp4_get_32value(p + 16);

    } else {
        /* version 1: 64-bit duration */
        timescale = vln_mp4_get_32value(p + 20);
        duration = vln_mp4_get_64value(p + 24);
    }

    mp4->timescale = timescale;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "mvhd timescale:%uD, duration:%uL, time:%.3fs",
                  timescale, duration, (double) duration / (timescale ? timescale : 1));

    if (vln_http_mp4_scale(mp4->start, timescale, &start_time) != VLN_OK
        || duration < start_time)
    {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "\"%s\" mp4 start time exceeds file duration",
                      mp4->file.name.data);
        return VLN_ERROR;
    }

    duration -= start_time;

    // Zero length means up to the end. With a timescale of 1000 and a duration of 60000, a start
    // of 10000 ms leaves 50000, and a length of 20000 ms cuts that to 20000. If the length
    // overflows when scaled, the duration is not cut.
    if (mp4->length) {
        if (vln_http_mp4_scale(mp4->length, timescale, &length_time)
            == VLN_OK
            && duration > length_time)
        {
            duration = length_time;
        }
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "mvhd new duration:%uL, time:%.3fs",
                  duration, (double) duration / (timescale ? timescale : 1));

    // The header is written again in the short form, as the original one may have had a 64-bit
    // size.
    atom_size = 8 + (size_t) atom_data_size;
    vln_mp4_set_32value(atom_header, atom_size);
    vln_mp4_set_atom_name(atom_header, 'm', 'v', 'h', 'd');

    // The new value is not larger than the old one, so it fits the field it was read from.
    if (p[0] == 0) {
        vln_mp4_set_32value(p + 16, duration);

    } else {
        vln_mp4_set_64value(p + 24, duration);
    }

    atom = &mp4->mvhd_atom_buf;
    atom->temporary = 1;
    atom->pos = atom_header;
    atom->last = atom_header + atom_size;

    mp4->mvhd_atom.buf = atom;
    mp4->seen_mvhd = 1;

    vln_mp4_atom_next(mp4, atom_data_size);

    return VLN_OK;
}


/* A header slot of trak, mdia, minf or stbl: its size is set later. */
static void
vln_http_mp4_header_slot(vln_http_mp4_trak_t *trak, vln_uint_t slot,
    vln_buf_t *atom, u_char *header)
{
    // Just the 8 header bytes belong to this buffer. Children are sent from their own slots, and
    // the size in the header depends on which of them are kept.
    atom->temporary = 1;
    atom->pos = header;
    atom->last = header + 8;

    trak->out[slot].buf = atom;
}


// Adds a track and fills it from its children. The track is pushed before they are read because
// their handlers work on the last one in the array.
static vln_int_t
vln_http_mp4_read_trak_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    u_char               *atom_header, *atom_end;
    vln_off_t             atom_file_end;
    vln_int_t             rc;
    vln_http_mp4_trak_t  *trak;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 trak atom");

    trak = (vln_http_mp4_trak_t *) vln_array_push(&mp4->trak);
    if (trak == NULL) {
        return VLN_ERROR;
    }

    // Null slots mean that an atom was not seen yet, which the duplicate checks of the children
    // rely on.
    vln_memzero(trak, sizeof(vln_http_mp4_trak_t));

    atom_header = vln_mp4_atom_header(mp4);
    vln_mp4_set_atom_name(atom_header, 't', 'r', 'a', 'k');

    vln_http_mp4_header_slot(trak, VLN_HTTP_MP4_TRAK_ATOM,
                             &trak->trak_atom_buf, atom_header);

    // The end is noted beforehand: a declined track stops at some child, and from there the
    // remaining distance is unknown.
    atom_end = mp4->buffer_pos + (size_t) atom_data_size;
    atom_file_end = mp4->offset + (vln_off_t) atom_data_size;

    rc = vln_http_mp4_read_atom(mp4, vln_http_mp4_trak_atoms, atom_data_size);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "mp4 trak atom: %i", rc);

    if (rc == VLN_DECLINED) {
        /* the track ends before the start time: left out */
        vln_memzero(trak, sizeof(vln_http_mp4_trak_t));
        // The slot is free for the next trak atom, and VLN_OK lets the walk through moov go on
        // with the other tracks.
        mp4->trak.nelts--;
        mp4->buffer_pos = atom_end;
        mp4->offset = atom_file_end;
        return VLN_OK;
    }

    return rc;
}


// A compressed moov fails the request instead of being skipped, since its tracks could not be
// read.
static vln_int_t
vln_http_mp4_read_cmov_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    (void) atom_data_size;

    vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                  "\"%s\" mp4 compressed moov atom (cmov) is not supported",
                  mp4->file.name.data);

    return VLN_ERROR;
}


// Needs at least one track. That holds for the handlers here, as their tables are reached through
// vln_http_mp4_read_trak_atom, which pushes one first.
static vln_http_mp4_trak_t *
vln_http_mp4_last_trak(vln_http_mp4_file_t *mp4)
{
    return &((vln_http_mp4_trak_t *) mp4->trak.elts)[mp4->trak.nelts - 1];
}


// Shortens the track's duration, which is counted in the movie timescale from mvhd. A track that
// ends at or before the start time is declined, and the whole track is then left out.
static vln_int_t
vln_http_mp4_read_tkhd_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    u_char               *atom_header, *p;
    size_t                atom_size;
    uint64_t              duration, start_time, length_time;
    vln_buf_t            *atom;
    vln_http_mp4_trak_t  *trak;

    atom_header = vln_mp4_atom_header(mp4);
    p = vln_mp4_atom_data(mp4);

    vln_mp4_set_atom_name(atom_header, 't', 'k', 'h', 'd');

    if (atom_data_size < 84 || (p[0] != 0 && atom_data_size < 96)) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "\"%s\" mp4 tkhd atom too small", mp4->file.name.data);
        return VLN_ERROR;
    }

    if (p[0] == 0) {
        duration = vln_mp4_get_32value(p + 20);

    } else {
        duration = vln_mp4_get_64value(p + 28);
    }

    // With a timescale of 1000 and a start of 10000 ms, a track of 8000 units is declined. A start
    // too large to scale is treated in the same way.
    if (vln_http_mp4_scale(mp4->start, mp4->timescale, &start_time) != VLN_OK
        || start_time >= duration)
    {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                      "tkhd duration is less than start time");
        return VLN_DECLINED;
    }

    duration -= start_time;

    if (mp4->length
        && vln_http_mp4_scale(mp4->length, mp4->timescale, &length_time)
           == VLN_OK
        && duration > length_time)
    {
        duration = length_time;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "tkhd new duration:%uL", duration);

    atom_size = 8 + (size_t) atom_data_size;

    if (p[0] == 0) {
        vln_mp4_set_32value(p + 20, duration);

    } else {
        vln_mp4_set_64value(p + 28, duration);
    }

    trak = vln_http_mp4_last_trak(mp4);

    if (trak->out[VLN_HTTP_MP4_TKHD_ATOM].buf) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "duplicate mp4 tkhd atom in \"%s\"",
                      mp4->file.name.data);
        return VLN_ERROR;
    }

    // Size and duration are kept in the track apart from the buffer, for use after parsing.
    trak->tkhd_size = atom_size;
    trak->movie_duration = duration;

    vln_mp4_set_32value(atom_header, atom_size);

    atom = &trak->tkhd_atom_buf;
    atom->temporary = 1;
    atom->pos = atom_header;
    atom->last = atom_header + atom_size;

    trak->out[VLN_HTTP_MP4_TKHD_ATOM].buf = atom;

    vln_mp4_atom_next(mp4, atom_data_size);

    return VLN_OK;
}


/* A container atom of a track: its header slot, then its children. */
static vln_int_t
vln_http_mp4_read_container(vln_http_mp4_file_t *mp4,
    uint64_t atom_data_size, vln_uint_t slot, size_t buf_offset,
    const char *name, vln_http_mp4_atom_handler_t *children)
{
    u_char               *atom_header;
    vln_http_mp4_trak_t  *trak;

    trak = vln_http_mp4_last_trak(mp4);

    // A filled slot means that the container was already met in this track; a second one would
    // overwrite the first buffer.
    if (trak->out[slot].buf) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "duplicate mp4 %s atom in \"%s\"",
                      name, mp4->file.name.data);
        return VLN_ERROR;
    }

    // Just the name is written now. It goes into the 8 bytes before the data, also when the atom
    // had a 16-byte header.
    atom_header = vln_mp4_atom_header(mp4);
    vln_mp4_set_atom_name(atom_header, name[0], name[1], name[2], name[3]);

    // The offset selects the buffer field inside the track, so one function serves the mdia, minf
    // and stbl atoms.
    vln_http_mp4_header_slot(trak, slot,
                             (vln_buf_t *) ((u_char *) trak + buf_offset),
                             atom_header);

    // A declined mdhd comes back through here and reaches the trak handler.
    return vln_http_mp4_read_atom(mp4, children, atom_data_size);
}


static vln_int_t
vln_http_mp4_read_mdia_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return vln_http_mp4_read_container(mp4, atom_data_size,
               VLN_HTTP_MP4_MDIA_ATOM,
               offsetof(vln_http_mp4_trak_t, mdia_atom_buf), "mdia",
               vln_http_mp4_mdia_atoms);
}


static vln_int_t
vln_http_mp4_read_minf_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return vln_http_mp4_read_container(mp4, atom_data_size,
               VLN_HTTP_MP4_MINF_ATOM,
               offsetof(vln_http_mp4_trak_t, minf_atom_buf), "minf",
               vln_http_mp4_minf_atoms);
}


static vln_int_t
vln_http_mp4_read_stbl_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    return vln_http_mp4_read_container(mp4, atom_data_size,
               VLN_HTTP_MP4_STBL_ATOM,
               offsetof(vln_http_mp4_trak_t, stbl_atom_buf), "stbl",
               vln_http_mp4_stbl_atoms);
}


// Does for the media what tkhd does for the track, but in the timescale of mdhd itself. The same
// start can therefore be a different number here: 10000 ms is 10000 at 1000 units a second and
// 480000 at 48000.
static vln_int_t
vln_http_mp4_read_mdhd_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    u_char               *atom_header, *p;
    size_t                atom_size;
    uint32_t              timescale;
    uint64_t              duration, start_time, length_time;
    vln_buf_t            *atom;
    vln_http_mp4_trak_t  *trak;

    atom_header = vln_mp4_atom_header(mp4);
    p = vln_mp4_atom_data(mp4);

    vln_mp4_set_atom_name(atom_header, 'm', 'd', 'h', 'd');

    if (atom_data_size < 24 || (p[0] != 0 && atom_data_size < 36)) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "\"%s\" mp4 mdhd atom too small", mp4->file.name.data);
        return VLN_ERROR;
    }

    if (p[0] == 0) {
        timescale = vln_mp4_get_32value(p + 12);
        duration = vln_mp4_get_32value(p + 16);

    } else {
        timescale = vln_mp4_get_32value(p + 20);
        duration = vln_mp4_get_64value(p + 24);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "mdhd timescale:%uD, duration:%uL", timescale, duration);

    // No media is left after the start time, so the track is declined before any of its fields are
    // changed by this atom.
    if (vln_http_mp4_scale(mp4->start, timescale, &start_time) != VLN_OK
        || start_time >= duration)
    {
        vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                      "mdhd duration is less than start time");
        return VLN_DECLINED;
    }

    duration -= start_time;

    if (mp4->length
        && vln_http_mp4_scale(mp4->length, timescale, &length_time) == VLN_OK
        && duration > length_time)
    {
        duration = length_time;
    }

    trak = vln_http_mp4_last_trak(mp4);

    if (trak->out[VLN_HTTP_MP4_MDHD_ATOM].buf) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "duplicate mp4 mdhd atom in \"%s\"",
                      mp4->file.name.data);
        return VLN_ERROR;
    }

    atom_size = 8 + (size_t) atom_data_size;

    // The track's own timescale and shortened duration are recorded beside the atom, since later
    // work on its samples needs this unit and not that of the movie.
    trak->mdhd_size = atom_size;
    trak->timescale = timescale;
    trak->duration = duration;

    vln_mp4_set_32value(atom_header, atom_size);

    atom = &trak->mdhd_atom_buf;
    atom->temporary = 1;
    atom->pos = atom_header;
    atom->last = atom_header + atom_size;

    trak->out[VLN_HTTP_MP4_MDHD_ATOM].buf = atom;

    vln_mp4_atom_next(mp4, atom_data_size);

    return VLN_OK;
}


/* An atom kept whole in its slot, its size recorded. */
static vln_int_t
vln_http_mp4_keep(vln_http_mp4_file_t *mp4, uint64_t atom_data_size,
    vln_uint_t slot, size_t buf_offset, size_t *size, const char *name,
    vln_uint_t other)
{
    u_char               *atom_header;
    size_t                atom_size;
    vln_buf_t            *atom;
    vln_http_mp4_trak_t  *trak;

    trak = vln_http_mp4_last_trak(mp4);

    // A nonzero other names a second slot that must also be empty; zero means there is none.
    if (trak->out[slot].buf || (other && trak->out[other].buf)) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "duplicate mp4 %s atom in \"%s\"",
                      name, mp4->file.name.data);
        return VLN_ERROR;
    }

    atom_header = vln_mp4_atom_header(mp4);
    atom_size = 8 + (size_t) atom_data_size;

    // Writes the size alone, so the caller has to put the name into the header before the call.
    vln_mp4_set_32value(atom_header, atom_size);

    atom = (vln_buf_t *) ((u_char *) trak + buf_offset);
    atom->temporary = 1;
    atom->pos = atom_header;
    atom->last = atom_header + atom_size;

    // A null pointer is allowed for callers that account for the size themselves.
    if (size) {
        *size = atom_size;
    }

    trak->out[slot].buf = atom;

    // Goes past the data without looking into it, so any atoms nested inside are kept as they are.
    vln_mp4_atom_next(mp4, atom_data_size);

    return VLN_OK;
}


static vln_int_t
vln_http_mp4_read_hdlr_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    vln_http_mp4_trak_t  *trak = vln_http_mp4_last_trak(mp4);

    vln_mp4_set_atom_name(vln_mp4_atom_header(mp4), 'h', 'd', 'l', 'r');

    return vln_http_mp4_keep(mp4, atom_data_size, VLN_HTTP_MP4_HDLR_ATOM,
                             offsetof(vln_http_mp4_trak_t, hdlr_atom_buf),
                             &trak->hdlr_size, "hdlr", 0);
}


// Treated as a plain atom although it can contain others: its contents do not depend on the start
// time.
static vln_int_t
vln_http_mp4_read_dinf_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    vln_http_mp4_trak_t  *trak = vln_http_mp4_last_trak(mp4);

    vln_mp4_set_atom_name(vln_mp4_atom_header(mp4), 'd', 'i', 'n', 'f');

    return vln_http_mp4_keep(mp4, atom_data_size, VLN_HTTP_MP4_DINF_ATOM,
                             offsetof(vln_http_mp4_trak_t, dinf_atom_buf),
                             &trak->dinf_size, "dinf", 0);
}


// Passes the smhd slot as the other one, so a track with a sound header refuses a video header as
// well; the smhd handler does the reverse.
static vln_int_t
vln_http_mp4_read_vmhd_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    vln_http_mp4_trak_t  *trak = vln_http_mp4_last_trak(mp4);

    vln_mp4_set_atom_name(vln_mp4_atom_header(mp4), 'v', 'm', 'h', 'd');

    return vln_http_mp4_keep(mp4, atom_data_size, VLN_HTTP_MP4_VMHD_ATOM,
                             offsetof(vln_http_mp4_trak_t, vmhd_atom_buf),
                             &trak->vmhd_size, "vmhd/smhd",
                             VLN_HTTP_MP4_SMHD_ATOM);
}


static vln_int_t
vln_http_mp4_read_smhd_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    vln_http_mp4_trak_t  *trak = vln_http_mp4_last_trak(mp4);

    vln_mp4_set_atom_name(vln_mp4_atom_header(mp4), 's', 'm', 'h', 'd');

    return vln_http_mp4_keep(mp4, atom_data_size, VLN_HTTP_MP4_SMHD_ATOM,
                             offsetof(vln_http_mp4_trak_t, smhd_atom_buf),
                             &trak->smhd_size, "vmhd/smhd",
                             VLN_HTTP_MP4_VMHD_ATOM);
}


// Keeps the sample descriptions unchanged. Unlike the other kept atoms, its size goes into the
// track's running total.
static vln_int_t
vln_http_mp4_read_stsd_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    u_char               *p;
    vln_int_t             rc;
    vln_http_mp4_trak_t  *trak = vln_http_mp4_last_trak(mp4);

    p = vln_mp4_atom_data(mp4);

    vln_mp4_set_atom_name(vln_mp4_atom_header(mp4), 's', 't', 's', 'd');

    // The log line below reads a count at byte 4 and a 4-character name at byte 12, which needs 16
    // bytes.
    if (atom_data_size < 16) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "\"%s\" mp4 stsd atom too small", mp4->file.name.data);
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "stsd entries:%uD, media:%*s",
                  vln_mp4_get_32value(p + 4), (size_t) 4, p + 12);

    rc = vln_http_mp4_keep(mp4, atom_data_size, VLN_HTTP_MP4_STSD_ATOM,
                           offsetof(vln_http_mp4_trak_t, stsd_atom_buf),
                           NULL, "stsd", 0);

    // Added just once the atom is stored, so a refused duplicate does not count.
    if (rc == VLN_OK) {
        trak->size += 8 + (size_t) atom_data_size;
    }

    return rc;
}
