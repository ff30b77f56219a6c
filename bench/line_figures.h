/* The figures of the gateway line that the C poller shares with the program: taken from
 * the program's own definitions (line_figures.cpp), for a poller written in C. */
#ifndef BROVIK_BENCH_LINE_FIGURES_H
#define BROVIK_BENCH_LINE_FIGURES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const unsigned char* const bench_poll_frame;
extern const size_t bench_poll_frame_size;
extern const size_t bench_reply_buffer_size;
extern const long bench_poll_period_ms;
extern const long bench_read_interval_ms;
extern const long bench_read_total_constant_ms;
extern const long bench_read_total_per_byte_ms;

#ifdef __cplusplus
}
#endif

#endif
