// The line's figures for the C poller, from the program's own definitions. Constant data
// only: the poller stays a C program without the C++ runtime.
#include "line_figures.h"

#include "link/state/frames.h"
#include "link/state/link_state.h"
#include "link/state/thresholds.h"
#include "port/serial/posix_port.h"

extern "C" {
const unsigned char* const bench_poll_frame = brovik::pollRequest.data();
const size_t bench_poll_frame_size = brovik::pollRequest.size();
const size_t bench_reply_buffer_size = brovik::kReplyBufferSize;
const long bench_poll_period_ms = brovik::kPollInterval.count();
const long bench_read_interval_ms = brovik::kReadInterval.count();
const long bench_read_total_constant_ms = brovik::kReadTotalConstant.count();
const long bench_read_total_per_byte_ms = brovik::kReadTotalPerByte.count();
}
