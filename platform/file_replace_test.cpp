// Writing a file in place through a work name: a failed step leaves the old file whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/fixture.hpp"

namespace fs = std::filesystem;

namespace svt::platform {
namespace {

// Checks that replacing a file, from bytes or by copying, either succeeds whole or leaves the
// folder as it was. Each writer is run against the planted step failures in a fresh folder: an old
// file is laid down, the replacement fails under the fault, then the same call succeeds without
// it. The helpers look at names and content through the standard library, so the checks do not
// lean on the layer under test.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

void put(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

std::string content_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileReplacing, AFailedStepLeavesTheOldContentAndNoWorkFile) {
  test::TempDir sources;
  const fs::path source = sources.path() / "new.m4a";
  put(source, std::string(100000, 'n'));
  struct Writer {
    const char* name;
    std::function<tl::expected<void, std::string>(const fs::path&)> write;
    // False where the writer is not expected to reach the sync step: a fault planted there would
    // not make it fail, and the test demands a failure.
    bool syncs;
  };
  const Writer writers[] = {
      {"bytes", [](const fs::path& f) { return write_file_replacing(f, std::string(100000, 'n')); }, true},
      {"copy", [&](const fs::path& f) { return copy_file_replacing(source, f); }, false},
  };
  for (const auto& w : writers) {
    for (const auto& c : test::kFileStepFailures) {
      if (c.step == FileStep::sync && !w.syncs) continue;
      SCOPED_TRACE(std::string(w.name) + ", " + c.name);
      test::TempDir tmp;
      const fs::path file = tmp.path() / "fingerprints.json";
      // Laid down before the fault is planted, since this call goes through the same steps and
      // would fail too.
      ASSERT_TRUE(write_file_replacing(file, "{\"old\":1}"));
      {
        test::PlantedFileFault fault(c.step, c.errnum);
        auto wrote = w.write(file);
        ASSERT_FALSE(wrote);
        EXPECT_EQ(wrote.error(), io_error_text(c.errnum));
      }
      EXPECT_EQ(content_of(file), "{\"old\":1}");
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"fingerprints.json"});

      ASSERT_TRUE(w.write(file));
      EXPECT_EQ(content_of(file), std::string(100000, 'n'));
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"fingerprints.json"});
    }
  }
}

// A copy keeps the source's permissions, as the package's audio file always had.
TEST(FileReplacing, ACopyKeepsTheSourcesMode) {
  test::TempDir tmp;
  const fs::path source = tmp.path() / "a.m4a";
  put(source, "audio");
  // Mode 0640 differs from the 0644 that a usual umask of 022 gives a new file, so a match points
  // to the source's mode.
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(copy_file_replacing(source, tmp.path() / "b.m4a"));
  EXPECT_EQ(fs::status(tmp.path() / "b.m4a").permissions(), fs::status(source).permissions());
  EXPECT_EQ(content_of(tmp.path() / "b.m4a"), "audio");
}

}  // namespace
}  // namespace svt::platform
