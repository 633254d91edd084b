#pragma once
// Failures planted in the steps of the file layer, for tests of what a writer leaves.
#include <cerrno>

#include "platform/file.hpp"

namespace svt::test {

// One step failing for one scope: every open, write, sync, close or rename of the process
// fails with the error number until the scope ends.
struct PlantedFileFault {
  platform::FileStep step;
  PlantedFileFault(platform::FileStep s, int errnum) : step(s) { platform::fail_file_step_for_tests(step, errnum); }
  ~PlantedFileFault() { platform::fail_file_step_for_tests(step, 0); }
  PlantedFileFault(const PlantedFileFault&) = delete;
  PlantedFileFault& operator=(const PlantedFileFault&) = delete;
};

// Each step with an error it meets on a real disk.
struct FileStepFailure {
  const char* name;
  platform::FileStep step;
  int errnum;
};
inline constexpr FileStepFailure kFileStepFailures[] = {
    {"open", platform::FileStep::open, EACCES},  {"write", platform::FileStep::write, ENOSPC},
    {"sync", platform::FileStep::sync, EIO},     {"close", platform::FileStep::close, EDQUOT},
    {"rename", platform::FileStep::rename, EXDEV},
};

}  // namespace svt::test
