#include "link/ops/closing_gate.h"

#include <cerrno>

#include "link/state/link_state.h"

namespace brovik {
namespace {

// Behind the closed gate: every call fails as on a handle that is not open (EBADF) and
// tells nothing, close does nothing.
class ShutPort final : public PortLayer {
 public:
  int open(const std::string&, PortError& error) override {
    error = PortError::fromErrno(EBADF);
    return kNoPortHandle;
  }
  bool applyTimeouts(int, PortError& error) override { return refuse(error); }
  bool applyLineSettings(int, PortError& error) override { return refuse(error); }
  bool write(int, const std::uint8_t*, std::size_t, std::uint32_t& moved,
             PortError& error) override {
    moved = 0;
    return refuse(error);
  }
  bool read(int, std::uint8_t*, std::size_t, std::uint32_t& moved, PortError& error) override {
    moved = 0;
    return refuse(error);
  }
  bool waiting(int, std::size_t& count, PortError& error) override {
    count = 0;
    return refuse(error);
  }
  std::optional<std::chrono::steady_clock::time_point> lastByteTime() const override {
    return std::nullopt;
  }
  bool timedLine(int) const override { return false; }
  void close(int) override {}
  std::string describe(const PortError&) override { return {}; }
  std::optional<LineDevice> lineDevice(const std::string&, int) override { return std::nullopt; }

 private:
  static bool refuse(PortError& error) {
    error = PortError::fromErrno(EBADF);
    return false;
  }
};

}  // namespace

PortLayer& ClosingGate::Port::target() const {
  static ShutPort shut;
  return gate_.closed() ? shut : ForwardingPortLayer::target();
}

void ClosingGate::Boxes::showErrorBox(BoxOwner owner, const std::string& text,
                                      const std::string& caption) {
  if (!gate_.closed()) inner_.showErrorBox(owner, text, caption);
}

void ClosingGate::Log::WriteLogRecord(LogEvent event, const LocalStamp& stamp, std::int16_t port) {
  if (!gate_.closed()) inner_.WriteLogRecord(event, stamp, port);
}

}  // namespace brovik
