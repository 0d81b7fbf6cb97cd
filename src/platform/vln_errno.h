/*
 * System error texts.
 */
#ifndef VLN_ERRNO_H
#define VLN_ERRNO_H

/*
 * Writes the system's message for err into errstr, at most size bytes,
 * without a NUL and without the trailing line end and full stop the
 * system adds.  Returns one past the last byte written; a size of 0
 * returns errstr unchanged.  When the system has no text for err, writes
 * "FormatMessage() error:(%d)" with the lookup's own error instead.
 */
u_char *vln_strerror(vln_err_t err, u_char *errstr, size_t size);

/* Nothing to prepare on this platform; always VLN_OK. */
vln_int_t vln_strerror_init(void);

#endif /* VLN_ERRNO_H */
