/* bench_c_poller: the line's floor. The poll cycle and nothing else, in plain C: opens
 * the device, sets it raw at 4800 8E2, and every poll period, to an absolute deadline,
 * writes the poll frame and reads the answer with the read rule of the port layer (up to
 * the reply buffer's size; a read ends at the first gap longer than the interval once a
 * byte has come, or when the total time is up). The bench measures its period, CPU and
 * memory beside the program's.
 *
 * Usage: bench_c_poller DEVICE POLLS, or --figures for the figures it polls by.
 * Prints at the end: the number of polls and of answered ones, and how long after the
 * last byte of an answer its read returned (median and 95th percentile).
 * Exit status: 0 done, 1 the device failed, 2 bad usage. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "line_figures.h"

enum { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

static const int64_t kNsPerMs = 1000000;

static int64_t nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static struct timespec toTimespec(int64_t ns) {
  struct timespec t;
  if (ns < 0) ns = 0;
  t.tv_sec = (time_t)(ns / 1000000000);
  t.tv_nsec = (long)(ns % 1000000000);
  return t;
}

/* Reads up to count bytes by the read rule. Returns the bytes read; *lastByte is when the
 * read that brought the last of them returned. */
static size_t readByRule(int fd, unsigned char* buffer, size_t count, int64_t* lastByte) {
  const int64_t deadline =
      nowNs() +
      (bench_read_total_constant_ms + (int64_t)count * bench_read_total_per_byte_ms) * kNsPerMs;
  size_t got = 0;
  while (got < count) {
    const int64_t now = nowNs();
    int64_t until = deadline;
    if (got > 0 && *lastByte + bench_read_interval_ms * kNsPerMs < until) {
      until = *lastByte + bench_read_interval_ms * kNsPerMs;
    }
    if (now >= until) break;
    struct pollfd p = {fd, POLLIN, 0};
    const struct timespec wait = toTimespec(until - now);
    const int r = ppoll(&p, 1, &wait, NULL);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = read(fd, buffer + got, count - got);
    if (n > 0) {
      got += (size_t)n;
      *lastByte = nowNs();
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  return got;
}

static int compareDoubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    puts(
        "Usage: bench_c_poller DEVICE POLLS\n"
        "       bench_c_poller --figures   (the line's figures it polls by)");
    return kExitOk;
  }
  if (argc == 2 && strcmp(argv[1], "--figures") == 0) {
    printf(
        "poll period %ld ms; poll frame of %zu bytes; read: up to %zu bytes, ending at a gap "
        "of more than %ld ms after a byte or after %ld ms + %ld ms a byte\n",
        bench_poll_period_ms, bench_poll_frame_size, bench_reply_buffer_size,
        bench_read_interval_ms, bench_read_total_constant_ms, bench_read_total_per_byte_ms);
    return kExitOk;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("bench_c_poller (brovik) %s\n", BROVIK_VERSION);
    return kExitOk;
  }
  char* end = NULL;
  const long polls = argc == 3 ? strtol(argv[2], &end, 10) : 0;
  if (argc != 3 || *end != '\0' || polls < 1 || polls > 1000000) {
    fputs("usage: bench_c_poller DEVICE POLLS\n", stderr);
    return kExitUsage;
  }

  const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct termios t;
  if (fd < 0 || tcgetattr(fd, &t) != 0) {
    fprintf(stderr, "bench_c_poller: %s: %s\n", argv[1], strerror(errno));
    return kExitFailed;
  }
  cfmakeraw(&t);
  cfsetispeed(&t, B4800);
  cfsetospeed(&t, B4800);
  t.c_cflag &= ~(tcflag_t)(CSIZE | PARODD);
  t.c_cflag |= CS8 | PARENB | CSTOPB | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  /* A pseudo-terminal drops the parity bits and the C library then reports EINVAL. */
  if (tcsetattr(fd, TCSANOW, &t) != 0 && errno != EINVAL) {
    fprintf(stderr, "bench_c_poller: cannot set 4800 8E2 on %s: %s\n", argv[1], strerror(errno));
    return kExitFailed;
  }

  unsigned char* buffer = malloc(bench_reply_buffer_size);
  double* returns = malloc((size_t)polls * sizeof *returns);
  if (buffer == NULL || returns == NULL) return kExitFailed;
  long answered = 0;
  int64_t due = nowNs();
  for (long i = 0; i < polls; ++i) {
    if (i > 0) {
      due += bench_poll_period_ms * kNsPerMs;
      const struct timespec at = toTimespec(due);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR) {
      }
    }
    if (write(fd, bench_poll_frame, bench_poll_frame_size) != (ssize_t)bench_poll_frame_size) {
      fprintf(stderr, "bench_c_poller: write: %s\n", strerror(errno));
      return kExitFailed;
    }
    int64_t lastByte = 0;
    const size_t got = readByRule(fd, buffer, bench_reply_buffer_size, &lastByte);
    const int64_t returned = nowNs();
    if (got > 0) returns[answered++] = (double)(returned - lastByte) / (double)kNsPerMs;
  }
  printf("polls %ld, answered %ld\n", polls, answered);
  if (answered > 0) {
    qsort(returns, (size_t)answered, sizeof *returns, compareDoubles);
    /* The median of an even count is the mean of the middle two; p95 is the nearest rank. */
    const double median = (returns[(answered - 1) / 2] + returns[answered / 2]) / 2;
    printf("read return after the last byte: median %.3f ms, p95 %.3f ms\n", median,
           returns[(answered * 95 + 99) / 100 - 1]);
  }
  free(returns);
  free(buffer);
  close(fd);
  return kExitOk;
}
