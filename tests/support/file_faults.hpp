#pragma once
// A failure planted in one step of the file layer for one scope: every open, write, sync,
// close or rename of the process fails with the error number until the scope ends.
#include "platform/file.hpp"

namespace svt::test {

struct PlantedFileFault {
  platform::FileStep step;
  PlantedFileFault(platform::FileStep s, int errnum) : step(s) { platform::fail_file_step_for_tests(step, errnum); }
  ~PlantedFileFault() { platform::fail_file_step_for_tests(step, 0); }
  PlantedFileFault(const PlantedFileFault&) = delete;
  PlantedFileFault& operator=(const PlantedFileFault&) = delete;
};

}  // namespace svt::test
