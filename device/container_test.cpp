// The devicectl and Simulator ways against the xcrun stand-in over local folders.
#include "device/container.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "tests/support/expected_print.hpp"

#include "platform/io_error.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/fixture.hpp"

namespace svt::device {
namespace {

// Wraps a text as the error side, so it can be compared directly with a returned expected.
tl::unexpected<std::string> err(std::string text) { return tl::unexpected(std::move(text)); }

namespace fs = std::filesystem;
using test::FakeXcrun;
using test::ToolRule;

// The stream is a temporary and closes at the end of the statement, so the bytes are on the file
// before the next line runs.
void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Spells out the whole list, bundle id included, without using the code under test, so a change to
// the arguments there shows up as a mismatch.
std::vector<std::string> copy_to(const std::string& device, const std::string& source, const std::string& destination) {
  return {"devicectl", "device", "copy", "to", "--device", device, "--source", source, "--destination", destination,
          "--domain-type", "appDataContainer", "--domain-identifier", "com.sorvanta.app"};
}

struct Tools : ::testing::Test {
  FakeXcrun xcrun;
  test::TempDir root;
  // Built from root, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  fs::path pkg = root.path() / "pkg_9.svtpkg";
  void SetUp() override {
    xcrun.set_env();
    fs::create_directories(pkg);
  }
};

TEST_F(Tools, DevicectlCopiesEveryEntryOneRunEach) {
  fs::path phone = xcrun.add_device("UDID-1", "iPhone de Ana");
  write(pkg / "a.m4a", "aaa");
  write(pkg / "manifest.json", "{}");
  fs::create_directories(pkg / "covers");
  write(pkg / "covers" / "c.jpg", "jpg");
  auto got = transfer_via_devicectl(pkg.string(), "UDID-1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "Documents/pkg_9.svtpkg");
  EXPECT_EQ(read(phone / "Documents/pkg_9.svtpkg/a.m4a"), "aaa");
  EXPECT_EQ(read(phone / "Documents/pkg_9.svtpkg/manifest.json"), "{}");
  auto runs = xcrun.runs();
  ASSERT_EQ(runs.size(), 3u);
  // A set, because a directory listing comes in no fixed order.
  std::set<std::vector<std::string>> args;
  for (const auto& r : runs) args.insert(r.args);
  // The sub-folder goes to the tool like a file.
  for (std::string entry : {"a.m4a", "manifest.json", "covers"}) {
    EXPECT_TRUE(args.count(copy_to("UDID-1", (pkg / entry).string(), "Documents/pkg_9.svtpkg/" + entry))) << entry;
  }
}

// Checks that a failed run ends the transfer at once and that entries sent before it are not taken
// back.
TEST_F(Tools, DevicectlStopsAtTheFirstFailedRun) {
  fs::path phone = xcrun.add_device("UDID-1", "iPhone");
  write(pkg / "a.m4a", "aaa");
  write(pkg / "b.m4a", "bbb");
  // The second run fails, whichever file the listing gives second.
  xcrun.add_rule(ToolRule{{"copy", "to"}, 2, std::nullopt, 1, "", "  ERROR: Device disconnected.\n"});
  auto got = transfer_via_devicectl(pkg.string(), "UDID-1");
  auto runs = xcrun.runs();
  ASSERT_EQ(runs.size(), 2u);
  // Index 7 is the value after --source, so the order in which the files went out is read from the
  // recorded runs and not assumed.
  std::string first = fs::path(runs[0].args[7]).filename(), second = fs::path(runs[1].args[7]).filename();
  ASSERT_FALSE(got);
  // The error output was scripted with leading spaces and a line break; both are gone from the
  // text.
  EXPECT_EQ(got.error(), "devicectl copy falló para " + second + ": ERROR: Device disconnected.");
  EXPECT_TRUE(fs::exists(phone / "Documents/pkg_9.svtpkg" / first));  // stays on the phone
  EXPECT_FALSE(fs::exists(phone / "Documents/pkg_9.svtpkg" / second));
}

TEST_F(Tools, DevicectlFailures) {
  xcrun.add_device("UDID-1", "iPhone");
  write(pkg / "a.m4a", "aaa");
  auto unknown = transfer_via_devicectl(pkg.string(), "NOPE");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "devicectl copy falló para a.m4a: ERROR: The specified device was not found. (com.apple.dt.CoreDeviceError "
            "error 1000 (0x3E8))");
  // Listing the folder fails before a run is started, and the text carries the folder's path.
  auto missing = transfer_via_devicectl((root.path() / "none").string(), "UDID-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "No se pudo leer directorio " + (root.path() / "none").string() + ": No such file or directory (os error 2)");
  ::setenv("SVT_XCRUN", "/nonexistent/xcrun", 1);
  // The program cannot be started, so the system's text comes back without the "devicectl copy"
  // wording.
  EXPECT_EQ(transfer_via_devicectl(pkg.string(), "UDID-1"), err(std::string("No such file or directory (os error 2)")));
  // An empty folder copies nothing and still answers.
  fs::create_directories(root.path() / "empty");
  // SVT_XCRUN still names the missing program at this point, so the success also shows that no run
  // was started.
  EXPECT_EQ(transfer_via_devicectl((root.path() / "empty").string(), "UDID-1"), "Documents/empty");
}

TEST_F(Tools, DevicectlNamesAPackageWithoutAUsableNameUnknown) {
  fs::path phone = xcrun.add_device("UDID-1", "iPhone");
  write(pkg / "a.m4a", "a");
  write(pkg / "b\xfe.m4a", "skipped: not UTF-8");
  // A path ending in ".." has no name of its own, and lists the folder above.
  EXPECT_EQ(transfer_via_devicectl((pkg / "..").string(), "UDID-1"), "Documents/unknown.svtpkg");
  auto runs = xcrun.runs();
  // The folder above holds just the package folder, hence one run.
  ASSERT_EQ(runs.size(), 1u);
  // Index 9 is the destination: the fallback name takes the package's place and the listed entry
  // keeps its own.
  EXPECT_EQ(runs[0].args[9], "Documents/unknown.svtpkg/pkg_9.svtpkg");
  runs.clear();
  xcrun.clear_runs();
  EXPECT_EQ(transfer_via_devicectl(pkg.string(), "UDID-1"), "Documents/pkg_9.svtpkg");
  // Two files lie in the folder, but the one whose name is not UTF-8 is skipped.
  EXPECT_EQ(xcrun.runs().size(), 1u);
  EXPECT_EQ(read(phone / "Documents/pkg_9.svtpkg/a.m4a"), "a");
}

TEST_F(Tools, SimulatorCopyIsRecursiveAndReplaces) {
  auto container = xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-18-1", "SIM-1", "iPhone 16");
  ASSERT_TRUE(container);
  write(pkg / "a.m4a", "one");
  write(pkg / "old.txt", "old");
  fs::create_directories(pkg / "covers");
  write(pkg / "covers" / "c.jpg", "jpg");
  ::chmod((pkg / "a.m4a").c_str(), 0640);
  auto got = do_transfer_to_simulator(pkg.string(), "SIM-1");
  ASSERT_TRUE(got) << got.error();
  fs::path dest = *container / "Documents" / "pkg_9.svtpkg";
  EXPECT_EQ(*got, dest.string());
  EXPECT_EQ(read(dest / "covers" / "c.jpg"), "jpg");
  // A new file usually gets 0644, so finding 0640 shows that the bits came from the source.
  EXPECT_EQ(fs::status(dest / "a.m4a").permissions() & fs::perms::mask, fs::perms(0640));

  // Removed from the source before the second transfer, to tell a copy laid over the old folder
  // from one that replaces the folder.
  fs::remove(pkg / "old.txt");
  write(pkg / "a.m4a", "two");
  ASSERT_TRUE(do_transfer_to_simulator(pkg.string(), "SIM-1"));
  EXPECT_EQ(read(dest / "a.m4a"), "two");
  EXPECT_EQ(read(dest / "old.txt"), "old");  // what only the earlier copy had remains
  EXPECT_EQ(xcrun.runs().at(0).args,
            (std::vector<std::string>{"simctl", "get_app_container", "SIM-1", "com.sorvanta.app", "data"}));
}

// A package entry that holds no file: a named pipe without a writer (an open would wait on
// it for ever) and a device (through a link, which the copy follows) end the copy at once
// with the copy's own text; a folder is copied as a folder.
TEST_F(Tools, SimulatorCopyOfAnEntryThatIsNotAFile) {
  auto container = xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-18-1", "SIM-1", "iPhone 16");
  ASSERT_TRUE(container);
  const std::string not_a_file = "the source path is neither a regular file nor a symlink to a regular file";
  // The entry is made by a function because each kind needs another system call; want is the
  // complete result, error or path.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    tl::expected<std::string, std::string> want;
  };
  const fs::path dest = *container / "Documents" / "pkg_9.svtpkg";
  const Case cases[] = {
      {"named pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, err(not_a_file)},
      {"device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, err(not_a_file)},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }, dest.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each round with an empty package, since the entry of the round before has the same
    // name.
    fs::remove_all(pkg);
    fs::create_directories(pkg);
    c.make(pkg / "b.m4a");
    // The two refusals come before the destination is written, so no b.m4a stands in the way when
    // the last round creates a folder of that name.
    EXPECT_EQ(do_transfer_to_simulator(pkg.string(), "SIM-1"), c.want);
  }
}

// A copy into the simulator that fails at a step of its write leaves the earlier copy of
// the file whole and no work file beside it.
TEST_F(Tools, SimulatorCopyCutShortLeavesTheOldCopyWhole) {
  auto container = xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-18-1", "SIM-1", "iPhone 16");
  ASSERT_TRUE(container);
  const fs::path dest = *container / "Documents" / "pkg_9.svtpkg";
  write(pkg / "a.m4a", "old");
  ASSERT_TRUE(do_transfer_to_simulator(pkg.string(), "SIM-1"));
  // Longer and different content, so a partly written or replaced destination could not pass for
  // the old one.
  write(pkg / "a.m4a", std::string(100000, 'n'));
  // Goes through the failures a file write can meet, one step at a time, with the same package and
  // the same earlier copy.
  for (const auto& c : test::kFileStepFailures) {
    if (c.step == platform::FileStep::sync) continue;  // a copy does not wait for the disk
    SCOPED_TRACE(c.name);
    {
      // Lives in a block of its own, so the fault is lifted before the checks below open and list
      // files themselves.
      test::PlantedFileFault fault(c.step, c.errnum);
      EXPECT_EQ(do_transfer_to_simulator(pkg.string(), "SIM-1"), err(io_error_text(c.errnum)));
    }
    EXPECT_EQ(read(dest / "a.m4a"), "old");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
    // The complete listing must be the one old file; a work file left beside it would appear here
    // as a second name.
    EXPECT_EQ(names, std::vector<std::string>{"a.m4a"});
  }
  // With no fault planted the same transfer goes through, so the failed attempts have left nothing
  // that blocks a later one.
  ASSERT_TRUE(do_transfer_to_simulator(pkg.string(), "SIM-1"));
  EXPECT_EQ(read(dest / "a.m4a"), std::string(100000, 'n'));
}

TEST_F(Tools, SimulatorFailures) {
  // This simulator is booted but lacks the app, so the tool exits with an error instead of
  // printing a container path.
  xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-18-1", "SIM-1", "iPhone 16", "Booted", false);
  auto container = xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-18-1", "SIM-2", "iPhone 15");
  auto missing_app = do_transfer_to_simulator(pkg.string(), "SIM-1");
  ASSERT_FALSE(missing_app);
  EXPECT_EQ(missing_app.error(),
            "App no instalada en el simulador: An error was encountered processing the command "
            "(domain=NSPOSIXErrorDomain, code=2):\nFailed to get the data container of com.sorvanta.app\nNo such file "
            "or directory");
  // The last byte makes the name invalid UTF-8, which the simulator route rejects, where the
  // device route would use its fallback name.
  fs::path odd = root.path() / "x\xff";
  fs::create_directories(odd);
  EXPECT_EQ(do_transfer_to_simulator(odd.string(), "SIM-2"), err(std::string("Nombre de paquete invalido")));
  EXPECT_TRUE(fs::is_directory(*container / "Documents"));  // made before the name was looked at
  ::setenv("SVT_XCRUN", "/nonexistent/xcrun", 1);
  // Even the container path needs a run, so a program that cannot be started fails before a folder
  // is touched.
  EXPECT_EQ(do_transfer_to_simulator(pkg.string(), "SIM-2"), err(std::string("No such file or directory (os error 2)")));
}

TEST_F(Tools, CopyDirFollowsLinksToFilesAndStopsAtTheFirstFailure) {
  write(root.path() / "target.txt", "linked");
  fs::create_symlink(root.path() / "target.txt", pkg / "link.txt");
  fs::path dest = root.path() / "out";
  ASSERT_TRUE(copy_dir(pkg, dest));
  // The link was followed: the destination holds a regular file with the target's content.
  EXPECT_FALSE(fs::is_symlink(dest / "link.txt"));
  EXPECT_EQ(read(dest / "link.txt"), "linked");

  fs::create_directories(root.path() / "dir");
  // A link to a folder passes the folder test but is a link as well, so copy_dir hands it to the
  // file copy, which rejects it.
  fs::create_symlink(root.path() / "dir", pkg / "dirlink");
  auto linked_dir = copy_dir(pkg, root.path() / "out2");
  ASSERT_FALSE(linked_dir);
  EXPECT_EQ(linked_dir.error(), "the source path is neither a regular file nor a symlink to a regular file");
  EXPECT_EQ(copy_dir(root.path() / "none", dest), err(std::string("No such file or directory (os error 2)")));
  write(root.path() / "file", "x");
  // The parent in the destination is a regular file, so creating the folder fails before the
  // source is listed.
  EXPECT_EQ(copy_dir(pkg, root.path() / "file" / "sub"), err(std::string("Not a directory (os error 20)")));
}

TEST_F(Tools, ReadFromASimulator) {
  // A simulator without the app, used below for the error that comes from the tool itself.
  xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-18-1", "SIM-0", "iPhone 15", "Booted", false);
  auto container = xcrun.add_simulator("com.apple.CoreSimulator.SimRuntime.iOS-18-1", "SIM-1", "iPhone 16");
  write(*container / "Documents" / "library_index.json", R"({"trackIds":["a"]})");
  EXPECT_EQ(read_file_from_ios_documents("library_index.json", "SIM-1", "simulator"), R"({"trackIds":["a"]})");
  // The container was found and the file was not, so this text has the prefix with the file's
  // name, unlike failures of the tool.
  EXPECT_EQ(read_file_from_ios_documents("missing.json", "SIM-1", "simulator"),
            err(std::string("No se pudo leer missing.json: No such file or directory (os error 2)")));
  // The tool's own words alone.
  EXPECT_EQ(read_file_from_ios_documents("library_index.json", "SIM-0", "simulator"),
            err(std::string("An error was encountered processing the command (domain=NSPOSIXErrorDomain, "
                                       "code=2):\nFailed to get the data container of com.sorvanta.app\nNo such file or "
                                       "directory")));
  EXPECT_EQ(read_file_from_ios_documents("library_index.json", "NOPE", "simulator"),
            err(std::string("Invalid device: NOPE")));
}

TEST_F(Tools, ReadFromADeviceGoesThroughATemporaryFile) {
  fs::path phone = xcrun.add_device("UDID-1", "iPhone");
  write(phone / "Documents" / "library_index.json", R"({"trackIds":[],"bridgeIp":"192.168.1.9"})");
  // Any kind but "simulator" is a device, even one spelled in capitals.
  for (std::string kind : {"device", "physical", "Simulator"}) {
    EXPECT_EQ(read_file_from_ios_documents("library_index.json", "UDID-1", kind), R"({"trackIds":[],"bridgeIp":"192.168.1.9"})")
        << kind;
  }
  auto runs = xcrun.runs();
  // One run for each of the three kinds, which proves that "Simulator" with a capital took the
  // device route too.
  ASSERT_EQ(runs.size(), 3u);
  std::set<std::string> temps;
  for (const auto& r : runs) {
    ASSERT_EQ(r.args.size(), 14u);
    // Compares the nine arguments before the temporary path. The path at index 9 differs on each
    // run and is checked on its own below.
    EXPECT_EQ(std::vector<std::string>(r.args.begin(), r.args.begin() + 9),
              (std::vector<std::string>{"devicectl", "device", "copy", "from", "--device", "UDID-1", "--source",
                                        "Documents/library_index.json", "--destination"}));
    fs::path temp = r.args[9];
    // An rfind from position 0 that gives 0 means the name starts with this text; the part after
    // it is unique to the call.
    EXPECT_EQ(temp.filename().string().rfind("svt_read_library_index.json", 0), 0u) << temp;
    EXPECT_FALSE(fs::exists(temp)) << "left behind: " << temp;
    temps.insert(temp.string());
  }
  // A set drops repeats, so three entries mean that no two reads used the same temporary name.
  EXPECT_EQ(temps.size(), 3u);
}

TEST_F(Tools, DeviceReadFailures) {
  fs::path phone = xcrun.add_device("UDID-1", "iPhone");
  // The tool started and failed, so its own words come back without a prefix.
  EXPECT_EQ(read_file_from_ios_documents("library_index.json", "UDID-1", "device"),
            err(std::string(
                "ERROR: The file “library_index.json” couldn’t be opened because there is no such file.")));
  xcrun.add_rule(ToolRule{{"copy", "from"}, std::nullopt, std::nullopt, 1, "", ""});
  // Exit code 1 with nothing on the error output still counts as a failure; the exit code decides,
  // and the text is just empty.
  EXPECT_EQ(read_file_from_ios_documents("library_index.json", "UDID-1", "device"), err(std::string("")));
  ::setenv("SVT_XCRUN", "/nonexistent/xcrun", 1);
  EXPECT_EQ(read_file_from_ios_documents("library_index.json", "UDID-1", "device"),
            err(std::string("No such file or directory (os error 2)")));
}

// The reads share a process id and may share a clock value, so the counter is what keeps their
// names apart. With a common name, one read could remove the file another was about to open.
TEST_F(Tools, ConcurrentDeviceReadsDoNotShareATemporaryFile) {
  fs::path phone = xcrun.add_device("UDID-1", "iPhone");
  write(phone / "Documents" / "library_index.json", R"({"trackIds":["x"]})");
  std::vector<std::future<tl::expected<std::string, std::string>>> reads;
  for (int i = 0; i < 8; ++i) {
    // The async policy puts each read on its own thread; a deferred one would wait for get and the
    // reads would run one after another.
    reads.push_back(std::async(std::launch::async, [] {
      return read_file_from_ios_documents("library_index.json", "UDID-1", "device");
    }));
  }
  // Waits for each read in turn, and would pass on an exception thrown in its thread.
  for (auto& r : reads) EXPECT_EQ(r.get(), R"({"trackIds":["x"]})");
}

}  // namespace
}  // namespace svt::device
