// Writing a file in place through a work name: a failed step leaves the old file whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "media/files.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "tests/support/fixture.hpp"

namespace fs = std::filesystem;

namespace svt::media {
namespace {

// Bare names, in whatever order the iterator gives them; the comparisons below can ignore order
// because they expect a single entry.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, which
// then fails the comparison.
std::string content_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Plants a failure for one step and clears it however the test ends.
struct PlantedFault {
  platform::FileStep step;
  PlantedFault(platform::FileStep s, int errnum) : step(s) { platform::fail_file_step_for_tests(step, errnum); }
  // Error number 0 clears the step, also when an ASSERT returns from the middle of the block.
  ~PlantedFault() { platform::fail_file_step_for_tests(step, 0); }
};

TEST(FileReplacing, AFailedStepLeavesTheOldContentAndNoWorkFile) {
  struct Case {
    const char* name;
    platform::FileStep step;
    int errnum;
  };
  const Case cases[] = {
      {"open", platform::FileStep::open, EACCES},  {"write", platform::FileStep::write, ENOSPC},
      {"sync", platform::FileStep::sync, EIO},     {"close", platform::FileStep::close, EDQUOT},
      {"rename", platform::FileStep::rename, EXDEV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path file = tmp.path() / "fingerprints.json";
    // Written before the fault is planted, so there is old content to lose.
    ASSERT_TRUE(write_file_replacing(file, "{\"old\":1}"));
    {
      // The inner block ends the fault before the retry further down.
      PlantedFault fault(c.step, c.errnum);
      auto wrote = write_file_replacing(file, std::string(100000, 'n'));
      ASSERT_FALSE(wrote);
      EXPECT_EQ(wrote.error(), io_error_text(c.errnum));
    }
    EXPECT_EQ(content_of(file), "{\"old\":1}");
    // A work file left beside the target would appear here as a second name.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"fingerprints.json"});

    // The same target takes new content at once, so the failed attempt left nothing that blocks
    // the next.
    ASSERT_TRUE(write_file_replacing(file, "{\"new\":2}"));
    EXPECT_EQ(content_of(file), "{\"new\":2}");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"fingerprints.json"});
  }
}

}  // namespace
}  // namespace svt::media
