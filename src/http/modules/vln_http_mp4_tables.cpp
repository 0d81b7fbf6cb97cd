/*
 * The sample tables of an MP4 track: their parsing, and their cropping
 * to the samples between the start and the end time.  Sample and chunk
 * numbers are checked against the tables they index, and the sample
 * counts that stsc gives are checked against stsz before its sizes are
 * summed: a hostile file need not keep its tables in step.
 */
#include "vln_http.h"
#include "vln_http_mp4.h"


/* Table atoms as parsed: the header slot of 16 (20 for stsz) bytes over
 * the atom's first bytes and the entries slot over the rest. */
static vln_http_mp4_trak_t *
vln_http_mp4_trak(vln_http_mp4_file_t *mp4)
{
    // The atom being parsed belongs to the track pushed last. At least one track must already be
    // in the array, since nelts of 0 would make the index wrap.
    return &((vln_http_mp4_trak_t *) mp4->trak.elts)[mp4->trak.nelts - 1];
}


// No bytes are copied: b describes the caller's memory, so later edits through its pos change what
// the slot holds. A non-null slot also records that the atom was seen, which the duplicate checks
// and the update functions test.
static void
vln_http_mp4_slot(vln_http_mp4_trak_t *trak, vln_uint_t slot, vln_buf_t *b,
    u_char *pos, u_char *last)
{
    b->temporary = 1;
    b->pos = pos;
    b->last = last;

    trak->out[slot].buf = b;
}


// Returns VLN_ERROR after logging, so that a parser can log and fail in a single return statement.
static vln_int_t
vln_http_mp4_too_small(vln_http_mp4_file_t *mp4, const char *name)
{
    vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                  "\"%s\" mp4 %s atom too small", mp4->file.name.data, name);
    return VLN_ERROR;
}


// Like the function above, hands back VLN_ERROR for the caller to return. The name may cover a
// pair of atoms, as "stco/co64" does.
static vln_int_t
vln_http_mp4_duplicate(vln_http_mp4_file_t *mp4, const char *name)
{
    vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                  "duplicate mp4 %s atom in \"%s\"", name, mp4->file.name.data);
    return VLN_ERROR;
}


/*
 * The common parse of stts, stss, ctts, stsc, stco and co64: a count at
 * data byte 4 and entries of esize bytes from byte 8.
 */
static vln_int_t
vln_http_mp4_read_table(vln_http_mp4_file_t *mp4, uint64_t atom_data_size,
    const char *name, const char *dup, size_t esize, vln_uint_t atom_slot,
    vln_buf_t *atom, vln_buf_t *data, uint32_t *count, vln_uint_t other)
{
    u_char               *atom_header, *atom_table, *atom_end;
    uint32_t              entries;
    vln_http_mp4_trak_t  *trak;

    trak = vln_http_mp4_trak(mp4);
    atom_header = vln_mp4_atom_header(mp4);
    vln_mp4_set_atom_name(atom_header, name[0], name[1], name[2], name[3]);

    // The count occupies data bytes 4 to 7, so 8 bytes must be present before it is read.
    // atom_data_size does not include the 8 bytes of size and name.
    if (atom_data_size < 8) {
        return vln_http_mp4_too_small(mp4, name);
    }

    // Offset 12 is the 8 bytes of size and name plus 4 bytes of version and flags, that is, data
    // byte 4.
    entries = vln_mp4_get_32value(atom_header + 12);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "mp4 %s entries:%uD", name, entries);

    // The product is taken in 64 bits, so a huge count cannot wrap and pass. With esize 12 and 100
    // entries the atom needs at least 1208 data bytes; a longer atom is accepted and its tail is
    // left out of the data slot.
    if ((uint64_t) entries * esize + 8 > atom_data_size) {
        return vln_http_mp4_too_small(mp4, name);
    }

    // The test comes before the count is stored, so a second atom cannot replace the count that
    // goes with the first one's buffers. A nonzero other names the slot of an atom that may not
    // coexist with this one; 0 means there is none.
    if (trak->out[atom_slot].buf
        || (other && trak->out[other].buf))
    {
        return vln_http_mp4_duplicate(mp4, dup);
    }

    // The 16 header bytes end with the entry count, so size and count can later be rewritten in
    // the atom slot without touching the entries.
    atom_table = atom_header + 16;
    atom_end = atom_table + (size_t) entries * esize;

    *count = entries;

    vln_http_mp4_slot(trak, atom_slot, atom, atom_header, atom_table);
    /* stsc has its synthesized start entry between the two */
    vln_http_mp4_slot(trak, atom_slot == VLN_HTTP_MP4_STSC_ATOM
                            ? (vln_uint_t) VLN_HTTP_MP4_STSC_DATA : atom_slot + 1,
                      data, atom_table, atom_end);

    // Moves on by the declared size of the atom rather than to atom_end, so that bytes after the
    // last entry do not upset the parsing of the next atom.
    vln_mp4_atom_next(mp4, atom_data_size);

    return VLN_OK;
}


// An entry is a sample count followed by the duration that those samples share, 4 bytes each.
vln_int_t
vln_http_mp4_read_stts_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    vln_http_mp4_trak_t  *trak = vln_http_mp4_trak(mp4);

    return vln_http_mp4_read_table(mp4, atom_data_size, "stts", "stts", 8,
                                   VLN_HTTP_MP4_STTS_ATOM,
                                   &trak->stts_atom_buf, &trak->stts_data_buf,
                                   &trak->time_to_sample_entries, 0);
}


// An entry is one 4-byte sample number, counted from 1 and expected in ascending order. The table
// is optional: without it the cropping does not look for a key frame.
vln_int_t
vln_http_mp4_read_stss_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    vln_http_mp4_trak_t  *trak = vln_http_mp4_trak(mp4);

    return vln_http_mp4_read_table(mp4, atom_data_size, "stss", "stss", 4,
                                   VLN_HTTP_MP4_STSS_ATOM,
                                   &trak->stss_atom_buf, &trak->stss_data_buf,
                                   &trak->sync_samples_entries, 0);
}


// An entry is a sample count followed by the composition offset that those samples share. It is
// run-length coded like stts, but its runs need not match those of stts.
vln_int_t
vln_http_mp4_read_ctts_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    vln_http_mp4_trak_t  *trak = vln_http_mp4_trak(mp4);

    return vln_http_mp4_read_table(mp4, atom_data_size, "ctts", "ctts", 8,
                                   VLN_HTTP_MP4_CTTS_ATOM,
                                   &trak->ctts_atom_buf, &trak->ctts_data_buf,
                                   &trak->composition_offset_entries, 0);
}


// An entry is the number of the first chunk of a run, counted from 1, then the samples per chunk
// and the sample description id. The run lasts until the first chunk of the next entry.
vln_int_t
vln_http_mp4_read_stsc_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    vln_http_mp4_trak_t  *trak = vln_http_mp4_trak(mp4);

    return vln_http_mp4_read_table(mp4, atom_data_size, "stsc", "stsc", 12,
                                   VLN_HTTP_MP4_STSC_ATOM,
                                   &trak->stsc_atom_buf, &trak->stsc_data_buf,
                                   &trak->sample_to_chunk_entries, 0);
}


// Shares trak->chunks with co64, so each of the two parsers names the other's slot as its rival: a
// track may carry only one chunk offset table.
vln_int_t
vln_http_mp4_read_stco_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    vln_http_mp4_trak_t  *trak = vln_http_mp4_trak(mp4);

    return vln_http_mp4_read_table(mp4, atom_data_size, "stco", "stco/co64",
                                   4, VLN_HTTP_MP4_STCO_ATOM,
                                   &trak->stco_atom_buf, &trak->stco_data_buf,
                                   &trak->chunks, VLN_HTTP_MP4_CO64_ATOM);
}


vln_int_t
vln_http_mp4_read_co64_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    vln_http_mp4_trak_t  *trak = vln_http_mp4_trak(mp4);

    return vln_http_mp4_read_table(mp4, atom_data_size, "co64", "stco/co64",
                                   8, VLN_HTTP_MP4_CO64_ATOM,
                                   &trak->co64_atom_buf, &trak->co64_data_buf,
                                   &trak->chunks, VLN_HTTP_MP4_STCO_ATOM);
}


vln_int_t
vln_http_mp4_read_stsz_atom(vln_http_mp4_file_t *mp4, uint64_t atom_data_size)
{
    u_char               *atom_header, *atom_table, *atom_end;
    size_t                atom_size;
    uint32_t              entries, size;
    vln_http_mp4_trak_t  *trak;

    trak = vln_http_mp4_trak(mp4);
    atom_header = vln_mp4_atom_header(mp4);
    vln_mp4_set_atom_name(atom_header, 's', 't', 's', 'z');

    // Here the fixed part is 12 bytes: version and flags, the uniform size, then the count. Hence
    // the 20-byte header and the count at offset 16.
    if (atom_data_size < 12) {
        return vln_http_mp4_too_small(mp4, "stsz");
    }

    size = vln_mp4_get_32value(atom_header + 12);
    entries = vln_mp4_get_32value(atom_header + 16);

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "sample uniform size:%uD, entries:%uD", size, entries);

    if (trak->out[VLN_HTTP_MP4_STSZ_ATOM].buf) {
        return vln_http_mp4_duplicate(mp4, "stsz");
    }

    trak->sample_sizes_entries = entries;
    atom_table = atom_header + 20;

    // A uniform size of 0 means that one 4-byte size per sample follows, and only then is a data
    // slot filled. The cropping uses that slot to tell the two forms apart.
    if (size == 0) {
        if ((uint64_t) entries * 4 + 12 > atom_data_size) {
            return vln_http_mp4_too_small(mp4, "stsz");
        }

        atom_end = atom_table + (size_t) entries * 4;

        vln_http_mp4_slot(trak, VLN_HTTP_MP4_STSZ_ATOM, &trak->stsz_atom_buf,
                          atom_header, atom_table);
        vln_http_mp4_slot(trak, VLN_HTTP_MP4_STSZ_DATA, &trak->stsz_data_buf,
                          atom_table, atom_end);

    } else {
        /* a uniform size: the atom passes whole and unchanged */
        atom_size = 8 + (size_t) atom_data_size;
        vln_mp4_set_32value(atom_header, atom_size);
        // The size is added to the track here because vln_http_mp4_update_stsz() returns early
        // when there is no data slot and so never counts this atom.
        trak->size += atom_size;

        vln_http_mp4_slot(trak, VLN_HTTP_MP4_STSZ_ATOM, &trak->stsz_atom_buf,
                          atom_header, atom_header + atom_size);
    }

    vln_mp4_atom_next(mp4, atom_data_size);

    return VLN_OK;
}


/* --- cropping ----------------------------------------------------------- */

/* Logs fmt (a literal with one "%s", the file's name) and fails. */
#define vln_http_mp4_fail(mp4, fmt)                                           \
    ([&]() {                                                                  \
        vln_log_error(VLN_LOG_ERR, (mp4)->log, 0, fmt,                        \
                      (mp4)->file.name.data);                                 \
        return (vln_int_t) VLN_ERROR;                                         \
    }())


// Finds the sample at the start time, moves back to a key frame if asked to, and drops the entries
// before it by advancing data->pos. It leaves start_sample (counted from 0) and prefix (the media
// time from the key frame to the requested sample) for the later steps.
static vln_int_t
vln_http_mp4_crop_stts_start(vln_http_mp4_file_t *mp4,
    vln_http_mp4_trak_t *trak)
{
    u_char      *entry, *end, *first, *key_entry;
    uint32_t     count, duration, s, *sync;
    uint64_t     t, span, rest, key, n;
    vln_buf_t   *data;
    vln_uint_t   i;

    (void) sync;

    data = trak->out[VLN_HTTP_MP4_STTS_DATA].buf;
    first = data->pos;
    end = data->last;

    if (vln_http_mp4_scale(mp4->start, trak->timescale, &t) != VLN_OK) {
        return vln_http_mp4_fail(mp4,
                                 "start time is out mp4 stts samples in \"%s\"");
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "mp4 stts crop start_time:%uL", t);

    n = 0;

    // t is what remains of the start time and n the samples passed so far. With entries of 5
    // samples of 100 and 10 samples of 200, a start of 900 passes the first entry with t = 400 and
    // n = 5.
    for (entry = first; entry < end; entry += 8) {
        count = vln_mp4_get_32value(entry);
        duration = vln_mp4_get_32value(entry + 4);
        span = (uint64_t) count * duration;

        // t below span also proves that span is not 0, so duration can be used as a divisor after
        // the jump. Entries with a zero count or a zero duration never match and are passed over.
        if (t < span) {
            goto found;
        }

        t -= span;
        n += count;
    }

    return vln_http_mp4_fail(mp4, "start time is out mp4 stts samples in \"%s\"");

found:

    // rest is the number of samples to skip inside the found entry. In the example above 400 / 200
    // gives 2, so n becomes 7, the eighth sample of the track.
    rest = t / duration;
    n += rest;

    key = 0;

    if (mp4->start_key_frame && trak->out[VLN_HTTP_MP4_STSS_DATA].buf) {
        u_char  *p, *last;

        p = trak->out[VLN_HTTP_MP4_STSS_DATA].buf->pos;
        last = trak->out[VLN_HTTP_MP4_STSS_DATA].buf->last;

        // The last sync sample not after the start wins. Sync numbers count from 1 and n from 0,
        // so the start is sample n + 1. With n = 7 and sync samples 1, 5 and 12, key ends as 8 - 5
        // = 3 and the loop stops at 12. If the first sync sample lies after the start, key stays
        // 0.
        for ( /* void */ ; p < last; p += 4) {
            s = vln_mp4_get_32value(p);

            // Sample numbers start at 1. A zero would give key = n + 1, and the subtraction from n
            // below would wrap.
            if (s == 0) {
                return vln_http_mp4_fail(mp4, "zero sync sample in \"%s\"");
            }

            if (s > n + 1) {
                break;
            }

            key = n + 1 - s;
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                      "mp4 key frame prefix:%uL", key);
    }

    n -= key;

    /* back over whole entries to the key frame */
    key_entry = entry;

    // The key frame may lie in an earlier entry with another duration, so the prefix is summed
    // entry by entry. With rest = 2 and key = 3, the 2 samples of 200 add 400 and key drops to 1;
    // the previous entry then has rest = 5, which is enough.
    while (rest < key) {
        trak->prefix += rest * duration;
        key -= rest;

        // Keeps key_entry from stepping in front of the table.
        if (key_entry == first) {
            return vln_http_mp4_fail(mp4,
                       "start time is out mp4 stts samples in \"%s\"");
        }

        key_entry -= 8;
        rest = vln_mp4_get_32value(key_entry);
        duration = vln_mp4_get_32value(key_entry + 4);
    }

    // The samples still owed come from the end of key_entry. In the example 1 * 100 brings the
    // prefix to 500, and the media duration grows by as much because those samples are sent too.
    trak->prefix += key * duration;
    trak->duration += trak->prefix;

    count = vln_mp4_get_32value(key_entry);
    // rest - key samples of this entry lie before the new start and are taken off its count. In
    // the example 5 - (5 - 1) leaves 1 sample of the first entry.
    count = (uint32_t) (count - (rest - key));
    vln_mp4_set_32value(key_entry, count);

    // Entries before the key frame are cut off by moving pos; the number of entries is then
    // derived from the pointers, so it cannot drift from the buffer.
    data->pos = key_entry;
    trak->time_to_sample_entries = (uint32_t) ((end - key_entry) / 8);
    trak->start_sample = (vln_uint_t) n;

    (void) i;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "start_sample:%ui, new count:%uD",
                  trak->start_sample, count);

    return VLN_OK;
}


// Must run after the start crop, because it counts from the new data->pos and needs prefix and
// start_sample. It sets end_sample, counted from 0 and exclusive.
static vln_int_t
vln_http_mp4_crop_stts_end(vln_http_mp4_file_t *mp4,
    vln_http_mp4_trak_t *trak)
{
    u_char      *entry, *end;
    uint32_t     count, duration;
    uint64_t     t, span, rest, n;
    vln_buf_t   *data;

    data = trak->out[VLN_HTTP_MP4_STTS_DATA].buf;
    end = data->last;

    // The length is measured from the requested start, but the table now begins at the key frame,
    // so the prefix is added. A length that cannot be scaled or would overflow becomes the
    // maximum, which means up to the end of the track.
    if (vln_http_mp4_scale(mp4->length, trak->timescale, &t) != VLN_OK
        || t > UINT64_MAX - trak->prefix)
    {
        t = UINT64_MAX;

    } else {
        t += trak->prefix;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "mp4 stts crop end_time:%uL", t);

    n = 0;

    for (entry = data->pos; entry < end; entry += 8) {
        count = vln_mp4_get_32value(entry);
        duration = vln_mp4_get_32value(entry + 4);
        span = (uint64_t) count * duration;

        if (t < span) {
            // The division rounds down, so a sample that would run past the end is dropped. After
            // the example start, a length of 1000 gives t = 1500: the entry of 1 sample takes 100,
            // and 1400 / 200 keeps 7 of the next one, 8 samples in total.
            rest = t / duration;
            vln_mp4_set_32value(entry, rest);
            data->last = entry + 8;
            trak->time_to_sample_entries = (uint32_t) ((data->last - data->pos)
                                                       / 8);
            trak->end_sample = trak->start_sample + (vln_uint_t) (n + rest);

            vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                          "end_sample:%ui, new count:%uL",
                          trak->end_sample, rest);
            return VLN_OK;
        }

        t -= span;
        n += count;
    }

    // The length reaches past the last entry: this is no error, and the rest of the track is kept.
    trak->end_sample = trak->start_sample + (vln_uint_t) n;

    return VLN_OK;
}


// Call once per atom, after its entries are cropped, because it adds the atom to trak->size. head
// is the length of the fixed part, whose last 4 bytes hold the count: offset 12 for a head of 16,
// and 16 for a head of 20.
static void
vln_http_mp4_table_header(vln_http_mp4_trak_t *trak, vln_uint_t slot,
    size_t head, size_t esize, uint32_t entries, vln_uint_t keep_data)
{
    u_char     *h;
    size_t      atom_size;

    atom_size = head + (size_t) entries * esize;
    h = trak->out[slot].buf->pos;

    vln_mp4_set_32value(h, atom_size);
    vln_mp4_set_32value(h + (head - 4), entries);

    // Relies on the data slot directly following the atom slot. That does not hold for stsc, whose
    // next slot is the start entry, so stsc passes keep_data as 1.
    if (!keep_data && entries == 0) {
        trak->out[slot + 1].buf = NULL;
    }

    trak->size += atom_size;
}


// Runs before the other tables, since they are cropped by the sample numbers found here. The start
// is cropped first and the end only when a length was given. This table is mandatory.
static vln_int_t
vln_http_mp4_update_stts(vln_http_mp4_file_t *mp4, vln_http_mp4_trak_t *trak)
{
    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 stts atom update");

    if (trak->out[VLN_HTTP_MP4_STTS_DATA].buf == NULL
        || trak->time_to_sample_entries == 0)
    {
        return vln_http_mp4_fail(mp4, "no mp4 stts atoms were found in \"%s\"");
    }

    if (vln_http_mp4_crop_stts_start(mp4, trak) != VLN_OK) {
        return VLN_ERROR;
    }

    if (mp4->length && vln_http_mp4_crop_stts_end(mp4, trak) != VLN_OK) {
        return VLN_ERROR;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "time-to-sample entries:%uD", trak->time_to_sample_entries);

    vln_http_mp4_table_header(trak, VLN_HTTP_MP4_STTS_ATOM, 16, 8,
                              trak->time_to_sample_entries, 1);

    return VLN_OK;
}


/* The first entry of a table of 4-byte sample numbers at or after the
 * sample numbered 1-based as want. */
static u_char *
vln_http_mp4_find_sync(u_char *p, u_char *last, uint64_t want)
{
    // The scan relies on ascending numbers. If no entry reaches want, last is returned, which
    // gives an empty range to a caller that uses it as the start and leaves the end unchanged
    // otherwise.
    for ( /* void */ ; p < last; p += 4) {
        if (vln_mp4_get_32value(p) >= want) {
            return p;
        }
    }

    return last;
}


static void
vln_http_mp4_update_stss(vln_http_mp4_file_t *mp4, vln_http_mp4_trak_t *trak)
{
    u_char      *p;
    uint32_t     s;
    vln_buf_t   *data;

    data = trak->out[VLN_HTTP_MP4_STSS_DATA].buf;

    if (data == NULL) {
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 stss atom update");

    // start_sample counts from 0 and the table from 1, hence the + 1. With start_sample 4 and
    // end_sample 12, samples 5 to 12 are kept: the first entry of at least 5 begins the range and
    // the first of at least 13 ends it.
    data->pos = vln_http_mp4_find_sync(data->pos, data->last,
                                       (uint64_t) trak->start_sample + 1);

    if (mp4->length) {
        data->last = vln_http_mp4_find_sync(data->pos, data->last,
                                            (uint64_t) trak->end_sample + 1);
    }

    trak->sync_samples_entries = (uint32_t) ((data->last - data->pos) / 4);

    // Renumbers the entries from the new first sample. With start_sample 4, sync samples 5 and 12
    // become 1 and 8.
    for (p = data->pos; p < data->last; p += 4) {
        s = vln_mp4_get_32value(p);
        s -= (uint32_t) trak->start_sample;
        vln_mp4_set_32value(p, s);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "sync sample entries:%uD", trak->sync_samples_entries);

    // With no sync sample left, the data slot is dropped but the atom stays with a count of 0. In
    // MP4 a missing stss would mean that every sample is a sync sample.
    vln_http_mp4_table_header(trak, VLN_HTTP_MP4_STSS_ATOM, 16, 4,
                              trak->sync_samples_entries, 0);
}


/* Cuts a ctts entry list: from the entry holding position p (1-based)
 * on; start or end.  Returns the entry found, or last. */
static u_char *
vln_http_mp4_crop_ctts(u_char *p, u_char *last, uint64_t pos,
    vln_uint_t start)
{
    uint32_t  count;

    for ( /* void */ ; p < last; p += 8) {
        count = vln_mp4_get_32value(p);

        // pos counts from 1 within the remaining entries. For an entry of 10 and pos 4, a start
        // crop leaves 7 samples (the fourth to the tenth) and an end crop leaves 3 (those before
        // the fourth). As pos is at least 1, entries with a zero count are passed over.
        if (pos <= count) {
            count = start ? (uint32_t) (count - (pos - 1))
                          : (uint32_t) (pos - 1);
            vln_mp4_set_32value(p, count);
            return p;
        }

        pos -= count;
    }

    return last;
}


static void
vln_http_mp4_update_ctts(vln_http_mp4_file_t *mp4, vln_http_mp4_trak_t *trak)
{
    u_char      *p;
    vln_buf_t   *data;

    data = trak->out[VLN_HTTP_MP4_CTTS_DATA].buf;

    if (data == NULL) {
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 ctts atom update");

    data->pos = vln_http_mp4_crop_ctts(data->pos, data->last,
                                       (uint64_t) trak->start_sample + 1, 1);

    // The table was already cut at the start, so the end position is relative to it: the number of
    // kept samples plus 1, the first sample to drop. When the table ends earlier, p equals last
    // and the remaining entries stay.
    if (mp4->length && data->pos < data->last) {
        p = vln_http_mp4_crop_ctts(data->pos, data->last,
                                   (uint64_t) trak->end_sample
                                   - trak->start_sample + 1, 0);
        if (p < data->last) {
            data->last = p + 8;
        }
    }

    trak->composition_offset_entries = (uint32_t) ((data->last - data->pos)
                                                   / 8);

    // The start lies beyond the samples the table covers. Both slots are cleared before the header
    // step, so the atom is neither sent nor counted in trak->size.
    if (trak->composition_offset_entries == 0) {
        trak->out[VLN_HTTP_MP4_CTTS_ATOM].buf = NULL;
        trak->out[VLN_HTTP_MP4_CTTS_DATA].buf = NULL;
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "composition offset entries:%uD",
                  trak->composition_offset_entries);

    vln_http_mp4_table_header(trak, VLN_HTTP_MP4_CTTS_ATOM, 16, 8,
                              trak->composition_offset_entries, 1);
}


/*
 * Finds the chunk of the c-th sample (0-based, counted from the first
 * kept entry) and cuts the sample-to-chunk table there, at the start or
 * at the end of the span.
 */
static vln_int_t
vln_http_mp4_crop_stsc(vln_http_mp4_file_t *mp4, vln_http_mp4_trak_t *trak,
    vln_uint_t start)
{
    u_char      *entry, *last, *found;
    uint32_t     samples, id, prev_samples, ext;
    uint64_t     c, n, chunk, next, target, k;
    vln_buf_t   *data, *buf;

    data = trak->out[VLN_HTTP_MP4_STSC_DATA].buf;

    if (start) {
        c = trak->start_sample;

        vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                      "mp4 stsc crop start_sample:%uL", c);

    } else {
        // The start pass has already made the table begin at start_sample, so the end is the
        // number of kept samples. The start pass must therefore have run first.
        c = trak->end_sample - trak->start_sample;

        if (trak->out[VLN_HTTP_MP4_STSC_START].buf) {
            buf = trak->out[VLN_HTTP_MP4_STSC_START].buf;
            ext = vln_mp4_get_32value(buf->pos + 4);

            // A separate start entry holds samples that are no longer in the main table, so they
            // are taken off c first. If the span ends inside that entry, the entry is shortened
            // and c becomes 0.
            if (ext > c) {
                ext = (uint32_t) c;
                vln_mp4_set_32value(buf->pos + 4, ext);
            }

            c -= ext;

            vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                          "mp4 stsc crop end_sample:%uL, ext_samples:%uD",
                          c, ext);
        }
    }

    entry = data->pos;
    last = data->last;

    if (entry >= last) {
        return vln_http_mp4_fail(mp4,
                   "zero number of entries in stsc atom in \"%s\"");
    }

    chunk = vln_mp4_get_32value(entry);
    samples = vln_mp4_get_32value(entry + 4);
    id = vln_mp4_get_32value(entry + 8);
    prev_samples = 0;

    for (found = entry, entry += 12; entry < last; entry += 12) {

        next = vln_mp4_get_32value(entry);

        // Without this check next - chunk would wrap to a huge number of chunks. Equal numbers are
        // allowed and make an empty run.
        if (next < chunk) {
            return vln_http_mp4_fail(mp4,
                       "unordered mp4 stsc chunks in \"%s\"");
        }

        // The run covers chunks chunk to next - 1. With runs of 4 samples from chunk 1 and 2
        // samples from chunk 3, the first holds (3 - 1) * 4 = 8 samples, so sample 9, counted from
        // 0, leaves c = 1 for the second.
        n = (next - chunk) * samples;

        if (c < n) {
            goto found;
        }

        c -= n;

        // Remembers the samples per chunk of the last run that was not empty. The end pass needs
        // it when the span stops exactly at the start of a run.
        if (next > chunk) {
            prev_samples = samples;
        }

        chunk = next;
        samples = vln_mp4_get_32value(entry + 4);
        id = vln_mp4_get_32value(entry + 8);
        found = entry;
    }

    // The last run has no successor, so it is closed by the chunk after the last one. trak->chunks
    // must still be the count from the parsed offset table here, which is why the chunk offsets
    // are cropped later.
    next = trak->chunks + 1;

    if (next < chunk) {
        return vln_http_mp4_fail(mp4, "unordered mp4 stsc chunks in \"%s\"");
    }

    n = (next - chunk) * samples;

    // c equal to n is let through, as an end may fall exactly after the last sample. A start there
    // yields a start_chunk that vln_http_mp4_update_chunks() rejects.
    if (c > n) {
        vln_log_error(VLN_LOG_ERR, mp4->log, 0,
                      "%s time is out mp4 stsc chunks in \"%s\"",
                      start ? "start" : "end", mp4->file.name.data);
        return VLN_ERROR;
    }

found:

    entry = found;

    // samples is the divisor below, and a chunk number of 0 would make chunk - 1 wrap.
    if (samples == 0) {
        return vln_http_mp4_fail(mp4, "zero number of samples in \"%s\"");
    }

    if (chunk == 0) {
        return vln_http_mp4_fail(mp4, "zero chunk in \"%s\"");
    }

    // target is the chunk counted from 0 and k the samples before the wanted one in it. In the
    // example chunk = 3, samples = 2 and c = 1 give target = 2 and k = 1: the start is the second
    // sample of the third chunk.
    target = chunk - 1 + c / samples;
    k = c % samples;

    if (start) {
        data->pos = entry;
        trak->start_chunk = (vln_uint_t) target;
        trak->start_chunk_samples = (vln_uint_t) k;

        // The number is still that of the uncropped file; vln_http_mp4_update_stsc() subtracts
        // start_chunk once both passes are done.
        vln_mp4_set_32value(entry, target + 1);

        vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                      "start_chunk:%ui, start_chunk_samples:%ui",
                      trak->start_chunk, trak->start_chunk_samples);

        if (k) {
            // next equal to target + 2 means that the start chunk is the last of its run, so its
            // entry can simply be given fewer samples. Otherwise the shorter first chunk needs an
            // entry of its own.
            if (next - target == 2) {
                vln_mp4_set_32value(entry + 4, samples - k);

            } else {
                u_char  *e = trak->stsc_start_chunk_entry;

                // The separate entry is already in final numbering, as chunk 1, because the
                // renumbering covers the data slot only. If the example track has 6 chunks, next =
                // 7: the new entry holds 2 - 1 = 1 sample, and the main entry goes on from chunk
                // 4.
                vln_mp4_set_32value(e, 1);
                vln_mp4_set_32value(e + 4, samples - k);
                vln_mp4_set_32value(e + 8, id);

                vln_http_mp4_slot(trak, VLN_HTTP_MP4_STSC_START,
                                  &trak->stsc_start_chunk_buf, e, e + 12);

                vln_mp4_set_32value(entry, target + 2);
            }
        }

        return VLN_OK;
    }

    // A nonzero c means that part of the found run is kept, so its entry stays. With c = 0 the
    // span stops before this run and the entry is dropped.
    if (c) {
        data->last = entry + 12;
        trak->end_chunk_samples = samples;

    } else {
        data->last = entry;
        trak->end_chunk_samples = prev_samples;
    }

    if (k) {
        // end_chunk is exclusive, so a partly kept chunk adds one to target. end_chunk_samples
        // becomes the number of samples kept in that last chunk, and stsz later sums their sizes.
        trak->end_chunk = (vln_uint_t) target + 1;
        trak->end_chunk_samples = (vln_uint_t) k;

        // Holds when target is chunk - 1, that is, the end chunk is the first of the found run. No
        // full chunk of this run is kept then, so the entry itself can carry the smaller count.
        if (chunk + 1 - target == 2) {
            vln_mp4_set_32value(entry + 4, k);

        } else {
            u_char  *e = trak->stsc_end_chunk_entry;

            // Like the start entry, this one is written in final numbering. Going on with the
            // example and keeping 4 samples, c = 3 gives target = 4 and k = 1, so end_chunk is 5
            // and the entry says chunk 5 - 2 = 3 with 1 sample.
            vln_mp4_set_32value(e, (uint64_t) trak->end_chunk
                                   - trak->start_chunk);
            vln_mp4_set_32value(e + 4, k);
            vln_mp4_set_32value(e + 8, id);

            vln_http_mp4_slot(trak, VLN_HTTP_MP4_STSC_END,
                              &trak->stsc_end_chunk_buf, e, e + 12);
        }

    } else {
        trak->end_chunk = (vln_uint_t) target;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "end_chunk:%ui, end_chunk_samples:%ui",
                  trak->end_chunk, trak->end_chunk_samples);

    return VLN_OK;
}


static vln_int_t
vln_http_mp4_update_stsc(vln_http_mp4_file_t *mp4, vln_http_mp4_trak_t *trak)
{
    u_char      *p;
    uint32_t     chunk, entries;
    vln_buf_t   *data;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 stsc atom update");

    data = trak->out[VLN_HTTP_MP4_STSC_DATA].buf;

    if (data == NULL) {
        return vln_http_mp4_fail(mp4, "no mp4 stsc atoms were found in \"%s\"");
    }

    if (trak->sample_to_chunk_entries == 0) {
        return vln_http_mp4_fail(mp4,
                   "zero number of entries in stsc atom in \"%s\"");
    }

    if (vln_http_mp4_crop_stsc(mp4, trak, 1) != VLN_OK) {
        return VLN_ERROR;
    }

    if (mp4->length && vln_http_mp4_crop_stsc(mp4, trak, 0) != VLN_OK) {
        return VLN_ERROR;
    }

    // Makes the first kept chunk number 1. With start_chunk 2, the entry that goes on from chunk 4
    // now says 2, right after the separate start entry.
    for (p = data->pos; p < data->last; p += 12) {
        chunk = vln_mp4_get_32value(p);
        chunk -= (uint32_t) trak->start_chunk;
        vln_mp4_set_32value(p, chunk);
    }

    // The start and end entries live in their own slots outside the data buffer, so they are added
    // to the count that the header announces.
    entries = (uint32_t) ((data->last - data->pos) / 12)
              + (trak->out[VLN_HTTP_MP4_STSC_START].buf ? 1 : 0)
              + (trak->out[VLN_HTTP_MP4_STSC_END].buf ? 1 : 0);

    trak->sample_to_chunk_entries = entries;

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "sample-to-chunk entries:%uD", entries);

    vln_http_mp4_table_header(trak, VLN_HTTP_MP4_STSC_ATOM, 16, 12, entries,
                              1);

    return VLN_OK;
}


/* The sizes of the n samples just before the entry at p, where first is
 * the table's first entry.  VLN_ERROR when the table holds fewer. */
static vln_int_t
vln_http_mp4_sum_sizes(u_char *first, u_char *p, vln_uint_t n,
    uint64_t *sum)
{
    uint64_t  s;

    // Compares in entries, not bytes, and before p moves, so the loop below cannot step in front
    // of first.
    if ((uint64_t) (p - first) / 4 < n) {
        return VLN_ERROR;
    }

    for (s = 0; n; n--) {
        p -= 4;
        s += vln_mp4_get_32value(p);
    }

    *sum = s;
    return VLN_OK;
}


static vln_int_t
vln_http_mp4_update_stsz(vln_http_mp4_file_t *mp4, vln_http_mp4_trak_t *trak)
{
    u_char      *first;
    uint64_t     span;
    vln_buf_t   *data;

    data = trak->out[VLN_HTTP_MP4_STSZ_DATA].buf;

    // There is no table of sizes to crop. For a uniform size the parser has already written the
    // atom and counted it in trak->size.
    if (data == NULL) {
        return VLN_OK;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 stsz atom update");

    // Keeps the uncropped beginning: the samples that precede the start sample in its chunk are
    // summed backwards from the new pos, so they lie before it.
    first = data->pos;

    // Also bounds the advance of pos below, so that it stays within the table.
    if (trak->start_sample >= trak->sample_sizes_entries) {
        return vln_http_mp4_fail(mp4,
                   "start time is out mp4 stsz samples in \"%s\"");
    }

    data->pos += trak->start_sample * 4;

    /* the count comes from stsc: it must lie within stsz too */
    if (vln_http_mp4_sum_sizes(first, data->pos, trak->start_chunk_samples,
                               &trak->start_chunk_samples_size)
        != VLN_OK
        || trak->start_chunk_samples_size > (uint64_t) mp4->end)
    {
        return vln_http_mp4_fail(mp4,
                   "too large mp4 start samples size in \"%s\"");
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "chunk samples sizes:%uL", trak->start_chunk_samples_size);

    // Without a length, the sizes are kept up to the end of the table and no end size is needed.
    if (mp4->length) {
        span = trak->end_sample - trak->start_sample;

        // The end comes from stts, whose sample total may be larger than that of stsz, so it is
        // checked before last is moved. The span is measured in entries.
        if (span > (uint64_t) (data->last - data->pos) / 4) {
            return vln_http_mp4_fail(mp4,
                       "end time is out mp4 stsz samples in \"%s\"");
        }

        data->last = data->pos + span * 4;

        if (vln_http_mp4_sum_sizes(first, data->last, trak->end_chunk_samples,
                                   &trak->end_chunk_samples_size)
            != VLN_OK
            || trak->end_chunk_samples_size > (uint64_t) mp4->end)
        {
            return vln_http_mp4_fail(mp4,
                       "too large mp4 end samples size in \"%s\"");
        }

        vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                      "mp4 stsz end_chunk_samples_size:%uL",
                      trak->end_chunk_samples_size);
    }

    trak->sample_sizes_entries = (uint32_t) ((data->last - data->pos) / 4);

    /* the count sits at byte 16 of the 20-byte header */
    vln_http_mp4_table_header(trak, VLN_HTTP_MP4_STSZ_ATOM, 20, 4,
                              trak->sample_sizes_entries, 1);

    return VLN_OK;
}


/* An offset of the chunk table (4 or 8 bytes an entry). */
static uint64_t
vln_http_mp4_chunk_offset(u_char *p, size_t esize)
{
    return esize == 8 ? vln_mp4_get_64value(p) : vln_mp4_get_32value(p);
}


// Runs last of the tables: it needs the chunk numbers from stsc and the byte sizes from stsz.
// Besides cropping the offsets, it derives start_offset and end_offset, the file range that the
// track uses.
static vln_int_t
vln_http_mp4_update_chunks(vln_http_mp4_file_t *mp4,
    vln_http_mp4_trak_t *trak)
{
    u_char      *p;
    size_t       esize;
    uint64_t     o, kept, limit;
    vln_uint_t   slot, co64;
    vln_buf_t   *data;

    co64 = trak->out[VLN_HTTP_MP4_CO64_DATA].buf != NULL;

    if (co64) {
        slot = VLN_HTTP_MP4_CO64_ATOM;
        esize = 8;
        limit = UINT64_MAX;
        vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 co64 atom update");

    } else {
        slot = VLN_HTTP_MP4_STCO_ATOM;
        esize = 4;
        // The stco entries are 4 bytes wide, so a moved offset must still fit in 32 bits.
        limit = 0xffffffff;
        vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0, "mp4 stco atom update");

        if (trak->out[VLN_HTTP_MP4_STCO_DATA].buf == NULL) {
            return vln_http_mp4_fail(mp4,
                       "no mp4 stco atoms were found in \"%s\"");
        }
    }

    data = trak->out[slot + 1].buf;

    // Also covers an empty table, as start_chunk is then at least chunks, and keeps the read of
    // the first kept offset inside the data.
    if (trak->start_chunk >= trak->chunks) {
        if (co64) {
            return vln_http_mp4_fail(mp4,
                       "start time is out mp4 co64 chunks in \"%s\"");
        }

        return vln_http_mp4_fail(mp4,
                   "start time is out mp4 stco chunks in \"%s\"");
    }

    data->pos += trak->start_chunk * esize;

    o = vln_http_mp4_chunk_offset(data->pos, esize);

    // vln_http_mp4_update_stsz() rejects sizes above mp4->end, so for sizes it has summed the
    // subtraction does not wrap. The first test bounds the sum by mp4->end, so the addition in the
    // second one does not overflow.
    if (o > (uint64_t) mp4->end - trak->start_chunk_samples_size
        || o + trak->start_chunk_samples_size > limit)
    {
        return vln_http_mp4_fail(mp4, "too large chunk offset in \"%s\"");
    }

    // The first kept chunk now begins at the start sample. With a chunk at 5000 and 300 bytes of
    // samples before the start, the entry becomes 5300.
    o += trak->start_chunk_samples_size;
    trak->start_offset = (vln_off_t) o;

    if (co64) {
        vln_mp4_set_64value(data->pos, o);
    } else {
        vln_mp4_set_32value(data->pos, o);
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "start chunk offset:%O", trak->start_offset);

    if (mp4->length) {

        // end_chunk is exclusive, so it may equal the number of chunks.
        if (trak->end_chunk > trak->chunks) {
            if (co64) {
                return vln_http_mp4_fail(mp4,
                           "end time is out mp4 co64 chunks in \"%s\"");
            }

            return vln_http_mp4_fail(mp4,
                       "end time is out mp4 stco chunks in \"%s\"");
        }

        kept = trak->end_chunk > trak->start_chunk
               ? trak->end_chunk - trak->start_chunk : 0;

        data->last = data->pos + kept * esize;

        // With no chunk left, start_offset is put at the end and end_offset at 0: an empty range
        // that leaves a minimum of starts and a maximum of ends unmoved.
        if (kept == 0) {
            trak->start_offset = mp4->end;
            trak->end_offset = 0;

        } else {
            // If only one chunk is kept, p is the entry rewritten above, so o already counts from
            // the first kept sample. This is why the start has to be stored before the end is
            // computed.
            p = data->last - esize;
            o = vln_http_mp4_chunk_offset(p, esize);

            if (o > (uint64_t) mp4->end - trak->end_chunk_samples_size
                || o + trak->end_chunk_samples_size > limit)
            {
                return vln_http_mp4_fail(mp4,
                           "too large chunk offset in \"%s\"");
            }

            trak->end_offset = (vln_off_t) (o + trak->end_chunk_samples_size);

            vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                          "end chunk offset:%O", trak->end_offset);
        }

    } else {
        // No length was given, so the track may use the media data up to its end.
        trak->end_offset = mp4->mdat_data.buf->file_last;
    }

    trak->chunks = (uint32_t) ((data->last - data->pos) / esize);

    vln_http_mp4_table_header(trak, slot, 16, esize, trak->chunks, 1);

    return VLN_OK;
}


/* Writes size into the 8-byte header of a slot. */
static void
vln_http_mp4_set_size(vln_http_mp4_trak_t *trak, vln_uint_t slot,
    size_t size)
{
    vln_mp4_set_32value(trak->out[slot].buf->pos, size);
}


// The samples from the key frame to the requested start have to be sent for decoding but not
// shown. An edit list whose media time is the prefix makes the player begin after them; without a
// prefix none is written.
static void
vln_http_mp4_update_edts(vln_http_mp4_file_t *mp4, vln_http_mp4_trak_t *trak)
{
    u_char  *edts, *elst;

    if (trak->prefix == 0) {
        return;
    }

    vln_log_debug(VLN_LOG_DEBUG_HTTP, mp4->log, 0,
                  "mp4 edts atom update prefix:%uL", trak->prefix);

    edts = trak->edts_atom;
    // 44 is the 8-byte edts header plus the 36 bytes of elst inside it. The same 44 is added to
    // the track size at the end.
    vln_mp4_set_32value(edts, 44);
    vln_mp4_set_atom_name(edts, 'e', 'd', 't', 's');

    elst = trak->elst_atom;
    vln_mp4_set_32value(elst, 36);
    vln_mp4_set_atom_name(elst, 'e', 'l', 's', 't');
    // Version 1 has 8-byte duration and media time fields, which place them at offsets 16 and 24
    // and the rate at 32.
    elst[8] = 1;                               /* version 1 */
    elst[9] = 0; elst[10] = 0; elst[11] = 0;   /* flags */
    vln_mp4_set_32value(elst + 12, 1);         /* entries */
    vln_mp4_set_64value(elst + 16, trak->movie_duration);
    vln_mp4_set_64value(elst + 24, trak->prefix);
    elst[32] = 0; elst[33] = 1;                /* media rate 1.0 */
    elst[34] = 0; elst[35] = 0;

    vln_http_mp4_slot(trak, VLN_HTTP_MP4_EDTS_ATOM, &trak->edts_atom_buf,
                      edts, edts + 8);
    vln_http_mp4_slot(trak, VLN_HTTP_MP4_ELST_ATOM, &trak->elst_atom_buf,
                      elst, elst + 36);

    trak->size += 44;
}


// The order of calls matters: stts yields the sample range, stsc turns it into chunks, stsz turns
// the partial chunks into byte sizes, and the offsets need both. Meanwhile trak->size grows from
// the innermost atom outwards, so a container's size is written only once its contents are
// counted.
vln_int_t
vln_http_mp4_update_trak(vln_http_mp4_file_t *mp4, vln_http_mp4_trak_t *trak)
{
    u_char  *p;

    // These slots are written or read below without further checks, so their absence has to end
    // the update here.
    if (trak->out[VLN_HTTP_MP4_TKHD_ATOM].buf == NULL
        || trak->out[VLN_HTTP_MP4_MDIA_ATOM].buf == NULL
        || trak->out[VLN_HTTP_MP4_MDHD_ATOM].buf == NULL
        || trak->out[VLN_HTTP_MP4_MINF_ATOM].buf == NULL
        || trak->out[VLN_HTTP_MP4_STBL_ATOM].buf == NULL)
    {
        return vln_http_mp4_fail(mp4, "no mp4 stbl atoms were found in \"%s\"");
    }

    if (vln_http_mp4_update_stts(mp4, trak) != VLN_OK) {
        return VLN_ERROR;
    }

    // Both tables are optional and cannot fail, hence no result to check. They need only the
    // sample range that stts has just set.
    vln_http_mp4_update_stss(mp4, trak);
    vln_http_mp4_update_ctts(mp4, trak);

    if (vln_http_mp4_update_stsc(mp4, trak) != VLN_OK
        || vln_http_mp4_update_stsz(mp4, trak) != VLN_OK
        || vln_http_mp4_update_chunks(mp4, trak) != VLN_OK)
    {
        return VLN_ERROR;
    }

    // The 8 bytes are the container's own size and name. The same step is repeated for minf, mdia
    // and trak, each adding its other children first.
    trak->size += 8;
    vln_http_mp4_set_size(trak, VLN_HTTP_MP4_STBL_ATOM, trak->size);

    trak->size += trak->vmhd_size + trak->smhd_size + trak->dinf_size + 8;
    vln_http_mp4_set_size(trak, VLN_HTTP_MP4_MINF_ATOM, trak->size);

    /* the cropped media duration, the key-frame prefix included */
    p = trak->out[VLN_HTTP_MP4_MDHD_ATOM].buf->pos + 8;

    // The first byte is the version. In version 0 the duration follows 4 bytes of version and
    // flags and three 4-byte fields, at 16; in version 1 the two times take 8 bytes each, which
    // puts it at 24 and makes it 8 bytes wide.
    if (p[0] == 0) {
        vln_mp4_set_32value(p + 16, trak->duration);

    } else {
        vln_mp4_set_64value(p + 24, trak->duration);
    }

    trak->size += trak->mdhd_size;
    trak->size += trak->hdlr_size + 8;
    vln_http_mp4_set_size(trak, VLN_HTTP_MP4_MDIA_ATOM, trak->size);

    trak->size += trak->tkhd_size;

    // Has to come before the size of trak is written, since edts is a child of trak and may add
    // its 44 bytes.
    vln_http_mp4_update_edts(mp4, trak);

    trak->size += 8;
    vln_http_mp4_set_size(trak, VLN_HTTP_MP4_TRAK_ATOM, trak->size);

    return VLN_OK;
}
