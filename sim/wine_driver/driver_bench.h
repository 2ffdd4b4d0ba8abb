/* The simulated bench behind the Wine kernel driver's shell: plain C
 * functions, since the shell is C (the DDK headers are not C++). */
#ifndef GPBSIM_DRIVER_BENCH_H
#define GPBSIM_DRIVER_BENCH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the bench from the bench file named (null: none named), else from
 * the file beside the driver when it exists (null: no such place), else the
 * default bench. Returns 0, or -1 when the named file cannot be read or a
 * bench is wrong. message says which bench it is, or why it failed
 * (NUL-terminated, at most size bytes). */
int GpbsimBenchStart(const char* named, const char* beside, char* message, unsigned size);
/* One buffered device request; nonzero when it succeeded. in and out never
 * overlap. */
int GpbsimBenchRequest(unsigned code, const void* in, unsigned in_size, void* out, unsigned out_size,
                       unsigned* returned);
void GpbsimBenchStop(void);

#ifdef __cplusplus
}
#endif

#endif
