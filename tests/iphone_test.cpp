// The fake iPhone against the real libimobiledevice: Debian's tools and the library's own
// calls reach it through the usbmuxd double exactly as they reach a phone on the cable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "device/usbmux.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "tests/support/connection_server.hpp"
#include "tests/support/fake_iphone.hpp"
#include "tests/support/fake_usbmuxd.hpp"
#include "tests/support/media_fixtures.hpp"

namespace svt::test {
namespace {

using namespace std::chrono_literals;

// One of Debian's libimobiledevice tools pointed at the double.
platform::ProcessResult run_tool(const FakeUsbmuxd& mux, const std::string& tool, std::vector<std::string> args) {
  // The tool runs as a process of its own and finds the double only through this environment
  // variable. The deadline of 20 s ends a tool that waits for an answer that never comes.
  platform::ProcessSpec spec{tool, std::move(args)};
  spec.env = {{"USBMUXD_SOCKET_ADDRESS", mux.address()}};
  spec.deadline = 20s;
  auto r = platform::run_process(spec);
  EXPECT_TRUE(r.has_value()) << tool << ": " << (r ? "" : r.error());
  // A tool that could not be run has already failed the expectation above. The empty result lets
  // the caller go on to its own checks without testing for it.
  return r ? *r : platform::ProcessResult{};
}

// The double is declared before the phone, which is built on it, so the phone is destroyed first.
// The comparison covers the whole output: a second device or any extra line would fail it.
TEST(FakeIphone, DebianIdeviceIdListsItThroughTheDouble) {
  FakeUsbmuxd mux;
  FakeIphone phone(mux);
  auto r = run_tool(mux, "idevice_id", {"-l"});
  EXPECT_TRUE(r.success()) << r.err;
  EXPECT_EQ(r.out, phone.options().udid + "\n");
}

// The session's TLS is whatever the library and the phone agree on: the newest both
// have, or TLS 1.2 with a phone that speaks no newer.
TEST(FakeIphone, DebianIdeviceinfoReadsItsNameOverATlsSession) {
  // With 0 the phone sets no ceiling and the newest version is agreed on. The second pair caps it,
  // and the library has to step down.
  for (auto [max_version, negotiated] : {std::pair{0, "TLSv1.3"}, std::pair{TLS1_2_VERSION, "TLSv1.2"}}) {
    SCOPED_TRACE(negotiated);
    FakeUsbmuxd mux;
    FakeIphoneOptions options;
    options.name = "iPhone de Ána";
    options.tls_max_version = max_version;
    FakeIphone phone(mux, options);
    auto r = run_tool(mux, "ideviceinfo", {"-u", options.udid, "-k", "DeviceName"});
    EXPECT_TRUE(r.success()) << r.err;
    EXPECT_EQ(r.out, "iPhone de Ána\n");
    // The whole list is compared in order. The first GetValue comes before StartSession and
    // travels in the clear; the one that reads the name comes after the TLS entry, inside the
    // session.
    EXPECT_EQ(phone.requests(), (std::vector<std::string>{"lockdownd QueryType", "lockdownd GetValue", "lockdownd StartSession",
                                                          std::string("lockdownd TLS ") + negotiated, "lockdownd GetValue",
                                                          "lockdownd StopSession"}));
  }
}

// lockdownd's framing on the wire: a 4-byte big-endian length, then the property list, which
// may come binary; the answer is XML.
TEST(FakeIphone, LockdowndTakesABinaryRequestAndAnswersXml) {
  FakeUsbmuxd mux;
  FakeIphone phone(mux);
  // Speaks to the double over a bare socket, without the library, so that the test decides every
  // byte of the request.
  auto tunnel = platform::connect_unix(mux.socket_path().string());
  ASSERT_TRUE(tunnel.has_value());
  // Port 62078 (0xF27E) travels with its bytes swapped.
  ASSERT_TRUE(tunnel->write_all(device::usbmux_frame(device::usbmux_connect_plist(phone.options().device_id, 0x7EF2), 2)));
  auto connected = device::usbmux_recv_plist(*tunnel);
  ASSERT_TRUE(connected.has_value());
  // Once Connect is answered with 0, this same socket stops carrying usbmuxd messages and becomes
  // the stream to lockdownd.
  ASSERT_EQ(device::plist_int(*connected, "Number"), 0u) << *connected;

  plist_t request = plist_new_dict();
  plist_dict_set_item(request, "Label", plist_new_string("svt-test"));
  plist_dict_set_item(request, "Request", plist_new_string("QueryType"));
  char* bin = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(request, &bin, &length);
  plist_free(request);
  // The highest byte goes first: a length of 300 is 0x012C and is sent as 00 00 01 2C.
  std::string message{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                      static_cast<char>(length)};
  message.append(bin, length);
  // The library allocated this buffer. It can go now because append has copied its bytes.
  plist_to_bin_free(bin);
  // Checks the request itself, behind its four length bytes: if it were not binary, the test would
  // prove nothing about binary input.
  ASSERT_EQ(message.substr(4, 8), "bplist00");
  ASSERT_TRUE(tunnel->write_all(message));

  auto head = tunnel->read_exact(4);
  ASSERT_TRUE(head.has_value());
  std::size_t n = 0;
  // Puts the length together from its four bytes, highest first: 00 00 01 2C gives 300. Taking
  // each byte as unsigned keeps one above 127 from turning negative and spoiling the sum.
  for (unsigned char c : *head) n = n << 8 | c;
  auto body = tunnel->read_exact(n);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->rfind("<?xml", 0), 0u) << *body;
  EXPECT_NE(body->find("<key>Type</key>\n\t<string>com.apple.mobile.lockdown</string>"), std::string::npos) << *body;
}

// A client that starts its session without the handshake: the library, which has not read
// the phone's ProductVersion, offers TLS 1.0 alone, and the phone takes it.
TEST(FakeIphone, ASessionWithoutTheHandshakeGetsTls10) {
  FakeUsbmuxd mux;
  // The library calls below run in this process and do not get the environment that run_tool hands
  // to a tool, so it has to be set here before the device is looked up.
  mux.set_env();
  FakeIphone phone(mux);
  idevice_t device = nullptr;
  ASSERT_EQ(idevice_new_with_options(&device, phone.options().udid.c_str(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
  lockdownd_client_t client = nullptr;
  // This variant skips the opening exchange that lockdownd_client_new_with_handshake makes, so the
  // session is started by hand on the next line.
  ASSERT_EQ(lockdownd_client_new(device, &client, "svt-test"), LOCKDOWN_E_SUCCESS);
  EXPECT_EQ(lockdownd_start_session(client, phone.host_id().c_str(), nullptr, nullptr), LOCKDOWN_E_SUCCESS);
  plist_t name = nullptr;
  EXPECT_EQ(lockdownd_get_value(client, nullptr, "DeviceName", &name), LOCKDOWN_E_SUCCESS);
  char* text = nullptr;
  // When the value could not be read, text stays null. EXPECT_STREQ then reports a mismatch
  // instead of reading through a bad pointer, and free accepts the null.
  if (name) plist_get_string_val(name, &text);
  EXPECT_STREQ(text, "iPhone de Prueba");
  std::free(text);
  plist_free(name);
  // Freeing the client is what sends StopSession, so it has to happen before the phone's list of
  // requests is compared.
  lockdownd_client_free(client);
  idevice_free(device);
  EXPECT_EQ(phone.requests(), (std::vector<std::string>{"lockdownd StartSession", "lockdownd TLS TLSv1", "lockdownd GetValue",
                                                        "lockdownd StopSession"}));
}

// Debian's tools, each in its own process, as a user would run them. A pairing made by
// `idevicepair pair` goes back to the double (SavePairRecord) and is the one the next
// session uses, with the library's own certificates.
TEST(FakeIphone, DebianToolsAnswerAsForAPhone) {
  struct Run {
    bool paired;
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // a part of standard output and error
  };
  const std::string udid = FakeIphoneOptions{}.udid;
  const Run runs[] = {
      {true, {"ideviceinfo"}, 0, "DeviceClass: iPhone\n"},
      {true, {"ideviceinfo"}, 0, "UniqueDeviceID: " + udid + "\n"},
      {true, {"idevicename"}, 0, "iPhone de Prueba\n"},
      {true, {"idevicepair", "validate"}, 0, "SUCCESS: Validated pairing with device " + udid},
      {true, {"idevicepair", "pair"}, 0, "SUCCESS: Paired with device " + udid},
      {false, {"ideviceinfo", "-k", "DeviceName"}, 255, "Pairing dialog response pending (-19)"},
      {false, {"idevicepair", "pair"}, 1, "Please accept the trust dialog on the screen of device " + udid},
  };
  // Every run gets a fresh double and phone, so a pairing made or refused in one cannot change the
  // next.
  for (const auto& run : runs) {
    SCOPED_TRACE(run.args[0] + (run.args.size() > 1 ? " " + run.args[1] : "") + (run.paired ? "" : " (unpaired)"));
    FakeUsbmuxd mux;
    FakeIphoneOptions options;
    options.paired = run.paired;
    FakeIphone phone(mux, options);
    // The first element names the tool and the rest are its arguments.
    auto r = run_tool(mux, run.args[0], {run.args.begin() + 1, run.args.end()});
    EXPECT_EQ(r.exit_code, run.exit_code);
    // Both streams are searched together, because a tool may print a refusal on either of them.
    EXPECT_NE((r.out + r.err).find(run.out), std::string::npos) << r.out << r.err;
    // Only a pairing that succeeded goes on. The record now held by the double differs from the
    // one the phone came with, and both tools below must get through with the new one.
    if (run.args == std::vector<std::string>{"idevicepair", "pair"} && run.paired) {
      EXPECT_NE(mux.pair_record(udid), phone.pair_record());
      auto validated = run_tool(mux, "idevicepair", {"validate"});
      EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
      auto named = run_tool(mux, "ideviceinfo", {"-k", "DeviceName"});
      EXPECT_EQ(named.out, "iPhone de Prueba\n") << named.err;
    }
  }
}

// A phone on the network: listed as such, and reached at its own address, never
// through the double.
TEST(FakeIphone, DebianToolsReachAPhoneOnTheNetworkAtItsAddress) {
  FakeUsbmuxd mux;
  FakeIphoneOptions options;
  options.network = true;
  FakeIphone phone(mux, options);
  // The phone's own address is also on loopback, so nothing leaves the machine.
  EXPECT_EQ(phone.network_ip().rfind("127.", 0), 0u) << phone.network_ip();
  // Without -n the tool lists USB devices only, so the same phone is absent here and present on
  // the next line.
  EXPECT_EQ(run_tool(mux, "idevice_id", {"-l"}).out, "");
  EXPECT_EQ(run_tool(mux, "idevice_id", {"-n", "-l"}).out, options.udid + " (Network)\n");
  auto r = run_tool(mux, "ideviceinfo", {"-n", "-u", options.udid, "-k", "DeviceName"});
  EXPECT_TRUE(r.success()) << r.err;
  EXPECT_EQ(r.out, "iPhone de Prueba\n");
  // Checked after all three tools have run. A single Connect in the double's record would mean
  // that the phone had been reached through it.
  for (const auto& m : mux.messages()) EXPECT_EQ(m.payload.find("<string>Connect</string>"), std::string::npos) << m.payload;
}

// The calls a copy makes, through libimobiledevice in this process; the first step that
// fails is remembered as "<step> <code or error text>".
struct PhoneCall {
  // A handle stays null until its step succeeds, and the destructor relies on that. Callers look
  // at failure first, because write, read and info need an afc that was really opened.
  idevice_t device = nullptr;
  lockdownd_client_t lockdown = nullptr;
  house_arrest_client_t house_arrest = nullptr;
  afc_client_t afc = nullptr;
  std::string failure;

  // Each step needs the handle of the one before: device, lockdownd, service, house_arrest,
  // container, AFC. The constructor returns at the first failure and does not throw, so the
  // destructor still runs and frees the handles obtained so far.
  PhoneCall(const std::string& udid, const char* vend = "VendContainer") {
    if (idevice_new_with_options(&device, udid.c_str(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS) {
      failure = "device";
      return;
    }
    if (auto rc = lockdownd_client_new_with_handshake(device, &lockdown, "svt-test"); rc != LOCKDOWN_E_SUCCESS) {
      failure = "lockdownd " + std::to_string(rc);
      return;
    }
    lockdownd_service_descriptor_t service = nullptr;
    auto rc = lockdownd_start_service(lockdown, "com.apple.mobile.house_arrest", &service);
    if (rc != LOCKDOWN_E_SUCCESS) {
      failure = "service " + std::to_string(rc);
      return;
    }
    auto ha = house_arrest_client_new(device, service, &house_arrest);
    // The descriptor is needed only to open the client. Freeing it before the result is examined
    // covers both outcomes.
    lockdownd_service_descriptor_free(service);
    if (ha != HOUSE_ARREST_E_SUCCESS) {
      failure = "house_arrest " + std::to_string(ha);
      return;
    }
    plist_t result = nullptr;
    if (house_arrest_send_command(house_arrest, vend, "com.sorvanta.app") != HOUSE_ARREST_E_SUCCESS ||
        house_arrest_get_result(house_arrest, &result) != HOUSE_ARREST_E_SUCCESS) {
      failure = "vend";
      return;
    }
    // A refused container is not an error code of the call: the reply arrives normally and holds
    // an "Error" text. This gives failures such as "vend InstallationLookupFailed".
    plist_t error = plist_dict_get_item(result, "Error");
    if (error) {
      char* text = nullptr;
      plist_get_string_val(error, &text);
      failure = std::string("vend ") + (text ? text : "");
      std::free(text);
    }
    plist_free(result);
    if (!failure.empty()) return;
    // AFC takes over the connection that house_arrest was using, so that client must stay alive as
    // long as this one and can send no more commands of its own.
    if (auto a = afc_client_new_from_house_arrest_client(house_arrest, &afc); a != AFC_E_SUCCESS) {
      failure = "afc " + std::to_string(a);
    }
  }
  // Freed in the reverse of the order in which they were made: AFC runs over the connection of
  // house_arrest, and every client depends on the device.
  ~PhoneCall() {
    if (afc) afc_client_free(afc);
    if (house_arrest) house_arrest_client_free(house_arrest);
    if (lockdown) lockdownd_client_free(lockdown);
    if (device) idevice_free(device);
  }

  // A whole file written under `path`; "" or "<step> <code>".
  std::string write(const std::string& path, const std::string& bytes) {
    std::uint64_t handle = 0;
    if (auto rc = afc_file_open(afc, path.c_str(), AFC_FOPEN_WRONLY, &handle); rc != AFC_E_SUCCESS) {
      return "open " + std::to_string(rc);
    }
    std::uint32_t written = 0;
    auto rc = afc_file_write(afc, handle, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
    // The file is closed even after a failed write, so that no handle stays open on the phone. The
    // error of the write is still the one reported first.
    auto closed = afc_file_close(afc, handle);
    if (rc != AFC_E_SUCCESS) return "write " + std::to_string(rc);
    if (closed != AFC_E_SUCCESS) return "close " + std::to_string(closed);
    return written == bytes.size() ? "" : "short write";
  }

  std::optional<std::string> read(const std::string& path) {
    std::uint64_t handle = 0;
    if (afc_file_open(afc, path.c_str(), AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS) return std::nullopt;
    std::string out;
    // A file of 10000 bytes needs at least four reads at 3000 bytes each, so the test also covers
    // continuing from where the last read stopped.
    char buf[3000];  // several reads for the files below
    for (;;) {
      std::uint32_t got = 0;
      if (afc_file_read(afc, handle, buf, sizeof buf, &got) != AFC_E_SUCCESS) {
        afc_file_close(afc, handle);
        return std::nullopt;
      }
      // A successful read of zero bytes marks the end of the file.
      if (got == 0) break;
      out.append(buf, got);
    }
    afc_file_close(afc, handle);
    return out;
  }

  // One key of afc_get_file_info, or "" when the file is not there.
  std::string info(const std::string& path, const std::string& key) {
    char** list = nullptr;
    if (afc_get_file_info(afc, path.c_str(), &list) != AFC_E_SUCCESS || !list) return "";
    std::string out;
    // The list alternates keys and values and ends with a null, as in "st_size", "10000". Both
    // entries are tested before use, and the last match wins.
    for (char** p = list; p[0] && p[1]; p += 2) {
      if (key == p[0]) out = p[1];
    }
    afc_dictionary_free(list);
    return out;
  }
};

TEST(FakeIphone, AfcOverTheVendedContainerWritesRenamesReadsAndRemoves) {
  for (const char* vend : {"VendContainer", "VendDocuments"}) {
    SCOPED_TRACE(vend);
    FakeUsbmuxd mux;
    mux.set_env();
    FakeIphoneOptions options;
    // The phone allows exactly the kind of container that this round asks for, so both kinds must
    // pass the same steps.
    options.documents_only = std::string(vend) == "VendDocuments";
    FakeIphone phone(mux, options);
    PhoneCall call(options.udid, vend);
    ASSERT_EQ(call.failure, "");

    std::string bytes;
    // Because 7 is odd, the low byte runs through all 256 values before it repeats. Zero bytes,
    // line ends and bytes above 127 are therefore all in the file, and any treatment of it as text
    // would show.
    for (int i = 0; i < 10000; ++i) bytes.push_back(static_cast<char>(i * 7));
    // One call makes both folders: the write below goes into Pack.svtpkg, which nothing else
    // creates.
    ASSERT_EQ(afc_make_directory(call.afc, "Documents/Pack.svtpkg/sub"), AFC_E_SUCCESS);
    EXPECT_EQ(call.write("Documents/Pack.svtpkg/.track.tmp", bytes), "");
    ASSERT_EQ(afc_rename_path(call.afc, "Documents/Pack.svtpkg/.track.tmp", "Documents/Pack.svtpkg/track.m4a"), AFC_E_SUCCESS);
    // Reads the file straight from the folder behind the phone, so the copy is checked once
    // without AFC. The next line reads it back through AFC.
    EXPECT_EQ(read_text(phone.container() / "Documents/Pack.svtpkg/track.m4a"), bytes);
    EXPECT_EQ(call.read("Documents/Pack.svtpkg/track.m4a"), bytes);
    EXPECT_EQ(call.info("Documents/Pack.svtpkg/track.m4a", "st_size"), "10000");
    EXPECT_EQ(call.info("Documents/Pack.svtpkg/track.m4a", "st_ifmt"), "S_IFREG");
    EXPECT_EQ(call.info("Documents/Pack.svtpkg/sub", "st_ifmt"), "S_IFDIR");
    // The temporary name must be gone: a rename moves the file and leaves no second copy.
    EXPECT_EQ(call.info("Documents/Pack.svtpkg/.track.tmp", "st_size"), "");

    char** names = nullptr;
    ASSERT_EQ(afc_read_directory(call.afc, "Documents/Pack.svtpkg", &names), AFC_E_SUCCESS);
    std::vector<std::string> listed;
    for (char** p = names; *p; ++p) listed.emplace_back(*p);
    afc_dictionary_free(names);
    // A directory listing comes in no promised order, so it is sorted before it is compared.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "sub", "track.m4a"}));

    // The folder still holds the track and "sub", so removal must be refused and delete neither.
    // The track is then removed twice to tell a success from a path that is no longer there.
    EXPECT_EQ(afc_remove_path(call.afc, "Documents/Pack.svtpkg"), AFC_E_DIR_NOT_EMPTY);
    EXPECT_EQ(afc_remove_path(call.afc, "Documents/Pack.svtpkg/track.m4a"), AFC_E_SUCCESS);
    EXPECT_EQ(afc_remove_path(call.afc, "Documents/Pack.svtpkg/track.m4a"), AFC_E_OBJECT_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(phone.container() / "Documents/Pack.svtpkg/track.m4a"));
    // Nothing outside the container, and under VendDocuments nothing outside Documents.
    EXPECT_EQ(call.write("../escaped", "x"), "open " + std::to_string(AFC_E_PERM_DENIED));
    // The same path gives both outcomes: it lies inside the whole container, but above Documents.
    EXPECT_EQ(call.write("top.txt", "x"),
              options.documents_only ? "open " + std::to_string(AFC_E_PERM_DENIED) : "");
  }
}

// The phone's refusals as libimobiledevice reports them: the step that fails and its code.
TEST(FakeIphone, ProtocolErrorsReachTheLibraryAsTheirCodes) {
  struct Case {
    const char* name;
    FakeIphoneOptions options;
    FakeIphoneFaults faults;
    const char* vend;
    std::string failure;  // of opening the session, or of writing a file once open
  };
  // Each variant changes one setting from the defaults, so a failure can be traced to that setting
  // alone.
  auto unpaired = FakeIphoneOptions{};
  unpaired.paired = false;
  auto no_app = FakeIphoneOptions{};
  no_app.app_installed = false;
  auto documents_only = FakeIphoneOptions{};
  documents_only.documents_only = true;
  auto refuse = FakeIphoneFaults{};
  refuse.refuse_start_session = true;
  auto closed = FakeIphoneFaults{};
  closed.close_lockdown = true;
  auto no_space = FakeIphoneFaults{};
  no_space.afc_error = AFC_E_NO_SPACE_LEFT;
  const Case cases[] = {
      {"refused StartSession", {}, refuse, "VendContainer", "lockdownd " + std::to_string(LOCKDOWN_E_INVALID_HOST_ID)},
      {"unpaired phone", unpaired, {}, "VendContainer",
       "lockdownd " + std::to_string(LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING)},
      {"lockdownd closes", {}, closed, "VendContainer", "lockdownd " + std::to_string(LOCKDOWN_E_UNKNOWN_ERROR)},
      {"app not installed", no_app, {}, "VendContainer", "vend ApplicationLookupFailed"},
      {"app not installed, documents", no_app, {}, "VendDocuments", "vend ApplicationLookupFailed"},
      {"documents only", documents_only, {}, "VendContainer", "vend InstallationLookupFailed"},
      {"AFC error code", {}, no_space, "VendContainer", "open " + std::to_string(AFC_E_NO_SPACE_LEFT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUsbmuxd mux;
    mux.set_env();
    FakeIphone phone(mux, c.options);
    // The faults are set before the session is opened, because some of them strike during its
    // first steps.
    phone.set_faults(c.faults);
    PhoneCall call(phone.options().udid, c.vend);
    // A fault in AFC shows only once a file is touched, so a session that opened well goes on to a
    // write. After a failed opening there is no AFC client to write with.
    std::string failure = call.failure.empty() ? call.write("Documents/playlists.json", "[]") : call.failure;
    EXPECT_EQ(failure, c.failure);
    // In every case the refusal must come before anything is created in the container.
    EXPECT_FALSE(std::filesystem::exists(phone.container() / "Documents/playlists.json"));
  }
}

TEST(FakeIphone, APhoneThatVanishesMidCopyKeepsWhatArrivedAndLeavesTheList) {
  FakeUsbmuxd mux;
  mux.set_env();
  FakeIphone phone(mux);
  FakeIphoneFaults faults;
  // The limit falls in the middle of the second file: the first takes 1000 bytes and leaves 500
  // for the next.
  faults.vanish_after_bytes = 1500;
  phone.set_faults(faults);
  PhoneCall call(phone.options().udid);
  ASSERT_EQ(call.failure, "");
  EXPECT_EQ(call.write("Documents/a.bin", std::string(1000, 'a')), "");
  // Only a failure of some kind is required, because the step that notices the lost connection may
  // vary.
  EXPECT_NE(call.write("Documents/b.bin", std::string(1000, 'b')), "");
  // The part that arrived stays on the phone, 1500 - 1000 = 500 bytes, and is not rolled back.
  EXPECT_EQ(std::filesystem::file_size(phone.container() / "Documents/b.bin"), 500u);
  EXPECT_EQ(run_tool(mux, "idevice_id", {"-l"}).out, "");
  // The phone has left the list, so a new attempt fails at the lookup, its very first step.
  PhoneCall again(phone.options().udid);
  EXPECT_EQ(again.failure, "device");
}

TEST(FakeIphone, AStalledAfcAnswersNothingUntilThePhoneIsUnplugged) {
  FakeUsbmuxd mux;
  mux.set_env();
  FakeIphone phone(mux);
  // The session is opened before the stall is set, so that the write below is what stalls and not
  // the opening.
  PhoneCall call(phone.options().udid);
  ASSERT_EQ(call.failure, "");
  FakeIphoneFaults faults;
  faults.stall_afc = true;
  phone.set_faults(faults);
  // Counts the requests in the phone's record that begin with "afc ". The record is the only sign
  // that a request arrived, since a stalled phone gives no answer.
  auto afc_requests = [&] {
    auto r = phone.requests();
    return std::ranges::count_if(r, [](const std::string& q) { return q.rfind("afc ", 0) == 0; });
  };
  const auto before = afc_requests();
  // The write blocks, so it needs a thread of its own. With a deferred launch it would not start
  // until get(), and the waits below would never report a time-out or a result.
  auto answered = std::async(std::launch::async, [&] { return call.write("Documents/x", "x"); });
  // Once the phone has taken a request while stalled, no answer can come.
  for (int i = 0; i < 1000 && afc_requests() == before; ++i) std::this_thread::sleep_for(10ms);
  // The loop above also ends after 1000 rounds of 10 ms. This tells a request that arrived from a
  // wait that simply ran out.
  ASSERT_GT(afc_requests(), before);
  EXPECT_EQ(answered.wait_for(50ms), std::future_status::timeout);
  phone.unplug();
  // Unplugging has to break the blocked call within 10 s. What it returns must then be an error
  // and not a late success.
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  EXPECT_NE(answered.get(), "");
}

// Debian's usbmuxd daemon, started in a mount namespace of its own whose /var/run is a
// folder of the test: its socket is <folder>/usbmuxd, never the system's. Its pair-record
// folder (/var/lib/lockdown) is a folder of the test as well.
class RealUsbmuxd {
 public:
  RealUsbmuxd() {
    auto base = platform::private_temp_dir();
    if (!base) throw std::runtime_error(base.error());
    std::string pattern = (*base / "svt_real_usbmuxd_XXXXXX").string();
    // mkdtemp replaces the six X in place, so the string has to be writable and afterwards holds
    // the folder's real name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::filesystem::create_directories(folder_ / "run");
    std::filesystem::create_directories(folder_ / "lib");
  }
  // The daemon is stopped and waited for before its folder is removed, so it cannot write there
  // during the removal. A pid of -1 means that there is no process left to signal.
  ~RealUsbmuxd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::filesystem::path socket() const { return folder_ / "run" / "usbmuxd"; }

  // "" once it listens, else why it could not be started here.
  std::string start() {
    std::string program;
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin"}) {
      // The search goes on after a hit, so the last folder in the list that has the program
      // decides.
      if (::access((std::string(dir) + "/usbmuxd").c_str(), X_OK) == 0) program = std::string(dir) + "/usbmuxd";
    }
    if (program.empty()) return "usbmuxd is not installed";
    // These strings are built before the fork. Building them in the child would allocate memory,
    // which can block forever if another thread held the allocator's lock at that moment.
    std::string run = (folder_ / "run").string(), lib = (folder_ / "lib").string(), log = (folder_ / "usbmuxd.log").string();
    pid_ = ::fork();
    if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid_ == 0) {
      // Only system calls between fork and exec: the test has threads.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // Reports through plain write calls, with the digits of errno set by hand: an errno of 1
      // gives " (errno 001)". The value is saved before the first write, which could change it.
      // The text goes to descriptor 2, the log that start() reads back, provided the log could be
      // opened.
      auto fail = [](const char* what) {
        char number[] = " (errno 000)";
        int e = errno;
        number[8] = static_cast<char>('0' + e / 100 % 10);
        number[9] = static_cast<char>('0' + e / 10 % 10);
        number[10] = static_cast<char>('0' + e % 10);
        (void)!::write(2, what, std::strlen(what));
        (void)!::write(2, number, sizeof number - 1);
        ::_exit(111);
      };
      if (::unshare(CLONE_NEWNS) != 0) fail("no mount namespace of its own");
      // A new mount namespace may still share mount events with the one it came from. Making
      // everything private first keeps the two bind mounts below out of the system's own view.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount namespace not private");
      if (::mount(run.c_str(), "/var/run", nullptr, MS_BIND, nullptr) != 0) fail("bind mount on /var/run");
      if (::mount(lib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0) fail("bind mount on /var/lib");
      ::execl(program.c_str(), "usbmuxd", "-f", "-n", static_cast<char*>(nullptr));
      fail("exec usbmuxd");
    }
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      // An ended daemon is noticed at once instead of after the full 20 s, which is 400 rounds of
      // 50 ms. This call also collects the process, so the pid is cleared to keep the destructor
      // from signalling a number that may since belong to another.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "usbmuxd ended at its start: " + read_text(folder_ / "usbmuxd.log");
      }
      // Only a connection that succeeds proves that the daemon listens: the socket's file can
      // exist before that.
      if (platform::connect_unix(socket().string())) return "";
      std::this_thread::sleep_for(50ms);
    }
    return "usbmuxd did not listen within 20 s: " + read_text(folder_ / "usbmuxd.log");
  }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

// A usbmuxd in front of the real one that lists one USB device of its own and passes
// every other message on to the real daemon unchanged: the real daemon answers our
// client's Connect for a device it does not have.
class ListingFront {
 public:
  ListingFront(std::filesystem::path folder, std::filesystem::path real) : real_(std::move(real)) {
    socket_ = folder / "front";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and at most its size less one is copied, so the path always ends
    // in a zero byte.
    std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0) {
      throw std::runtime_error(std::string("front: ") + std::strerror(errno));
    }
    // The handler keeps a pointer to this object, so the object must stay where it was built for
    // as long as the server runs.
    server_ = std::make_unique<ConnectionServer>(listener, [this](int fd, const platform::SocketAddress&) { serve(fd); });
  }
  const std::filesystem::path& socket() const { return socket_; }

 private:
  // Handles one connection: reads the client's first message whole, then either answers it here or
  // joins the client to the real daemon.
  void serve(int fd) {
    char head[16];
    if (!recv_exact(fd, head, sizeof head)) return;
    // The first four bytes give the length, lowest byte first, and it counts the 16-byte header as
    // well.
    std::uint32_t length = static_cast<unsigned char>(head[0]) | (static_cast<unsigned char>(head[1]) << 8) |
                           (static_cast<unsigned char>(head[2]) << 16) | (static_cast<std::uint32_t>(static_cast<unsigned char>(head[3])) << 24);
    std::string message(head, sizeof head);
    // A length of 300 leaves 284 bytes to read. A smaller number than 16 is raised to 16, because
    // otherwise the subtraction below would wrap round to a huge count.
    message.resize(std::max<std::uint32_t>(length, 16));
    if (!recv_exact(fd, message.data() + 16, message.size() - 16)) return;
    if (message.find("<string>ListDevices</string>") != std::string::npos) {
      // Device 77 exists only in this reply. The real daemon is never asked for the list, so it
      // knows nothing of the device that the client then tries to reach.
      send_all(fd, usbmux_reply_frame(
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>DeviceList</key><array>"
                       "<dict><key>DeviceID</key><integer>77</integer><key>MessageType</key><string>Attached</string>"
                       "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string><key>DeviceID</key>"
                       "<integer>77</integer><key>SerialNumber</key><string>00008110-0000000000000077</string></dict></dict>"
                       "</array></dict></plist>",
                       1));
      return;
    }
    auto real = platform::connect_unix(real_.string());
    if (!real) return;
    // Takes the descriptor away from its owner, so from here on it must be closed by hand:
    // directly when the server will not track it, and through the server after the relay.
    int real_fd = real->release();
    if (!server_->track(real_fd)) {
      ::close(real_fd);
      return;
    }
    // The message has already been taken off the client's socket, so it is handed over for the
    // real daemon to receive.
    relay(fd, real_fd, message);
    server_->close(real_fd);
  }

  std::filesystem::path real_, socket_;
  // Declared last and so destroyed first, while the paths used by serve are still there.
  std::unique_ptr<ConnectionServer> server_;
};

TEST(RealUsbmuxd, OurClientAgainstDebiansDaemonWithNoDevice) {
  RealUsbmuxd daemon;
  // A machine without the daemon, or without the right to make a mount namespace, skips the test
  // and shows the reason.
  if (std::string why = daemon.start(); !why.empty()) GTEST_SKIP() << "Debian's usbmuxd cannot run here: " << why;
  ::setenv("USBMUXD_SOCKET_ADDRESS", daemon.socket().c_str(), 1);

  auto tunnel = device::usbmux_open_tunnel(7832);
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_EQ(tunnel.error(), "No hay dispositivo iOS conectado por USB");

  // The daemon's own answers, read by our reader: an empty list, and a refused Connect.
  auto listing = platform::connect_unix(daemon.socket().string());
  ASSERT_TRUE(listing.has_value());
  ASSERT_TRUE(listing->write_all(device::usbmux_frame(device::usbmux_list_devices_plist(), 1)));
  auto list = device::usbmux_recv_plist(*listing);
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_NE(list->find("<key>DeviceList</key>"), std::string::npos) << *list;
  // The search starts at the DeviceList key because the reply itself is a dictionary with a <dict>
  // of its own before it. None after the key means that the list is empty.
  EXPECT_EQ(list->find("<dict>", list->find("<key>DeviceList</key>")), std::string::npos) << *list;

  // The daemon's socket is <folder>/run/usbmuxd, so two steps up lead to the test's folder, and
  // the front listens at <folder>/front, outside the folder mounted as /var/run.
  ListingFront front(daemon.socket().parent_path().parent_path(), daemon.socket());
  ::setenv("USBMUXD_SOCKET_ADDRESS", front.socket().c_str(), 1);
  tunnel = device::usbmux_open_tunnel(7832);
  ASSERT_FALSE(tunnel.has_value());
  // The client found device 77 in the front's list and asked to connect. The code 2 comes from the
  // real daemon, which has no such device, so the client's message must carry the daemon's own
  // number.
  EXPECT_EQ(tunnel.error(), "usbmuxd connect falló (code 2) — ViridaZariru corriendo en iPhone?");
}

}  // namespace
}  // namespace svt::test
