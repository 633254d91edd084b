// Deflating in pieces: the window's gzip of large answers, byte for byte as it has been
// written (the page and its tests read these bytes), and a whole gzip stream.
#include "platform/deflate.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/process.hpp"
#include "tests/support/test_bytes.hpp"

namespace svt::platform {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A run that fails to start is recorded as a test failure and yields a default result, so the
// caller's remaining checks still run.
ProcessResult run_gzip(std::vector<std::string> args, std::string input) {
  ProcessSpec spec;
  spec.program = "gzip";
  spec.args = std::move(args);
  spec.input = std::move(input);
  spec.deadline = std::chrono::seconds(60);
  auto ran = run_process(spec);
  EXPECT_TRUE(ran) << ran.error();
  return ran ? *ran : ProcessResult{};
}

TEST(GzipInPieces, TheSameBytesAsBeforeAndOneWholeStream) {
  struct Case {
    const char* name;
    std::size_t size;
    const char* sha256;  // of the gzip stream
  };
  // Sizes sit around the piece bound of 1 MiB: nothing still makes one empty last piece, exactly 1
  // MiB makes one, a byte more makes two, and 13 MiB + 7 makes 14, which passes the queue's bound
  // of twice the threads on a pool of up to six.
  const Case cases[] = {
      {"nothing", 0,
       "d1111b245f685176180e6f1631e6dc49badf6672368e9ce260c71355165effdf"},
      {"three bytes", 3,
       "1a2b8420c40fed7e3e38690473b9e4050029e628e5dc7f282046be3d531339fa"},
      {"one piece", kMiB,
       "f3cdf2b07252a2978ca1f62f77950413dc380394a4d8e4ce5b04f8bbc970d499"},
      {"one piece and a byte", kMiB + 1,
       "b112d0ef75b826d7b2d0654af22df4ad715c1a9c0260ea7063b0afc57a9c96ee"},
      {"a few pieces", 3 * kMiB + 12345,
       "965aecbe672f9b0b24c42cd615615efc9e4e7ff9b7ac4c0a85572a9e50352893"},
      {"pieces for every core and more", 13 * kMiB + 7,
       "70cf196153a72c7e32a50a2734312cd46892afc9cc344b50d8b7ef05561c4cf1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The digests hold only while this text comes out the same for a given size.
    const std::string text = test::mixed_bytes(c.size, static_cast<unsigned>(c.size));
    auto gz = gzip_in_pieces(std::vector<std::uint8_t>(text.begin(), text.end()));
    // Ends the whole test, not just this case, as the lines below dereference the result.
    ASSERT_TRUE(gz);
    const std::string bytes(gz->begin(), gz->end());
    // Pins the exact bytes, header included; the gzip runs below check separately that the stream
    // is valid and gives the text back.
    EXPECT_EQ(test::sha256_hex(bytes), c.sha256);
    auto checked = run_gzip({"-t"}, bytes);
    EXPECT_TRUE(checked.success()) << checked.err;
    auto inflated = run_gzip({"-dc"}, bytes);
    EXPECT_TRUE(inflated.success()) << inflated.err;
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes rather than megabytes of
    // text.
    EXPECT_TRUE(inflated.out == text) << "inflates to " << inflated.out.size() << " bytes, not the text's " << text.size();
  }
}

}  // namespace
}  // namespace svt::platform
