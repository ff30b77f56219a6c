#pragma once

#include <gtest/gtest.h>

#include "common/fakes.h"
#include "link/cycle/handlers.h"
#include "link/cycle/monitor.h"
#include "link/ops/port_ops.h"

namespace brovik::testing {

// The window's handlers without the window, on the six fakes: the link state, a scripted
// port, recording boxes, a recording view, a clock that stands still and a recording log.
// `handlers` is the set the window holds (behind its closing gate); `ops` and `monitor`
// are the port operations and the poll cycle on the same fakes without the gate, for the
// tests of those two alone. A test drives one or the other. The window on fakes is
// WindowOnFakes (test_windows.h).
struct OnFakes {
  LinkState state;
  FakePort port;
  FakeBoxes boxes{state};
  FakeView view;
  FakeClock clock;
  RecordingLog log;
  PortOperations ops{state, port, boxes, view};
  LinkMonitor monitor{state, ops, view, log, clock};
  LinkHandlers handlers{state, port, boxes, view, log, clock};
};

// A test on a fresh OnFakes, its parts under the fixtures' names. Base is ::testing::Test
// or a ::testing::TestWithParam<>.
template <class Base = ::testing::Test>
class OnFakesTest : public Base {
 protected:
  OnFakes fakes_;
  LinkState& state_ = fakes_.state;
  FakePort& port_ = fakes_.port;
  FakeBoxes& boxes_ = fakes_.boxes;
  FakeView& view_ = fakes_.view;
  FakeClock& clock_ = fakes_.clock;
  RecordingLog& log_ = fakes_.log;
  PortOperations& ops_ = fakes_.ops;
  LinkMonitor& monitor_ = fakes_.monitor;
  LinkHandlers& handlers_ = fakes_.handlers;
};

}  // namespace brovik::testing
