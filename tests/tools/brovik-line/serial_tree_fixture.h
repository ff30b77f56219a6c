#pragma once

// A fake sysfs and /dev tree under a temporary home, for the tests of what brovik-line
// reads of the serial devices and the port map.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_home.h"
#include "fake_serial_tree.h"
#include "serial_tree.h"

namespace brovik::line {

class SerialTree : public ::testing::Test {
 protected:
  SerialTree() : tree_(home_.root() / "fake") { roots_ = {tree_.sysRoot(), tree_.devRoot()}; }

  const SerialDevice& device(const std::vector<SerialDevice>& devices, const std::string& name) {
    for (const SerialDevice& d : devices) {
      if (d.name == name) return d;
    }
    ADD_FAILURE() << "no " << name;
    static const SerialDevice none;
    return none;
  }

  testing::TempHome home_;
  testing::FakeSerialTree tree_;
  FsRoots roots_;
};

}  // namespace brovik::line
