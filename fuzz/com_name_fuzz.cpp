// Fuzz target: the port name parser over any text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "port/map/port_map.h"

// A nonzero number must lie in range and turn back into exactly the input, so only one spelling
// per port is accepted; zero must mean that no port has that name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const int number = brovik::comNumber(name);

  FUZZ_CHECK(number == 0 ||
             (number >= brovik::kFirstComNumber && number <= brovik::kLastComNumber));
  if (number != 0) {
    FUZZ_CHECK(brovik::comName(number) == name);
    return 0;
  }
  // Tries every valid number, so a wrongly refused name is caught.
  for (int n = brovik::kFirstComNumber; n <= brovik::kLastComNumber; ++n) {
    FUZZ_CHECK(brovik::comName(n) != name);
  }
  return 0;
}
