// The fake iPhone against the real libimobiledevice: Debian's tools and the library's own
// calls reach it through the usbmuxd double exactly as they reach a phone on the cable.
#include <gtest/gtest.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/fake_iphone.hpp"
#include "tests/support/fake_usbmuxd.hpp"

namespace svt::test {
namespace {

using namespace std::chrono_literals;

// One of Debian's libimobiledevice tools pointed at the double.
platform::ProcessResult run_tool(const FakeUsbmuxd& mux, const std::string& tool, std::vector<std::string> args) {
  platform::ProcessSpec spec{tool, std::move(args)};
  spec.env = {{"USBMUXD_SOCKET_ADDRESS", mux.address()}};
  spec.deadline = 20s;
  auto r = platform::run_process(spec);
  EXPECT_TRUE(r.has_value()) << tool << ": " << (r ? "" : r.error());
  return r ? *r : platform::ProcessResult{};
}

TEST(FakeIphone, DebianIdeviceIdListsItThroughTheDouble) {
  FakeUsbmuxd mux;
  FakeIphone phone(mux);
  auto r = run_tool(mux, "idevice_id", {"-l"});
  EXPECT_TRUE(r.success()) << r.err;
  EXPECT_EQ(r.out, phone.options().udid + "\n");
}

TEST(FakeIphone, DebianIdeviceinfoReadsItsNameOverATlsSession) {
  FakeUsbmuxd mux;
  FakeIphoneOptions options;
  options.name = "iPhone de Ána";
  FakeIphone phone(mux, options);
  auto r = run_tool(mux, "ideviceinfo", {"-u", options.udid, "-k", "DeviceName"});
  EXPECT_TRUE(r.success()) << r.err;
  EXPECT_EQ(r.out, "iPhone de Ána\n");
  auto requests = phone.requests();
  auto tls = std::find_if(requests.begin(), requests.end(), [](const std::string& s) { return s.rfind("lockdownd TLS ", 0) == 0; });
  EXPECT_NE(tls, requests.end()) << "no TLS session was started";
}

}  // namespace
}  // namespace svt::test
