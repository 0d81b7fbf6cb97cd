/*
 * Sizes, file offsets and times written in configuration values: "16k",
 * "1g", "1h 30m", "500ms".  Every parser returns -1 for any error, so no
 * valid value is negative.
 */
#ifndef VLN_PARSE_H
#define VLN_PARSE_H

/*
 * Bytes: decimal digits with an optional last "k"/"K" (x 1024) or
 * "m"/"M" (x 1048576).  -1 for an empty text, a bad digit, or a value
 * that would overflow once scaled.
 */
ssize_t vln_parse_size(vln_str_t *line);

/* As vln_parse_size, with "g"/"G" (x 1073741824) as well. */
vln_off_t vln_parse_offset(vln_str_t *line);

/*
 * A sequence of numbers with units in the order y M w d h m s ms, each
 * at most once; a number without a unit counts as seconds.  is_sec 1
 * gives seconds (no "ms"), 0 milliseconds (no "y" or "M").  -1 for any
 * error, including overflow.
 */
vln_int_t vln_parse_time(vln_str_t *line, vln_uint_t is_sec);

#endif /* VLN_PARSE_H */
