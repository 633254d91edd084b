// The package upload over Wi-Fi and over the usbmuxd double, against the phone double.
#include "device/upload.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/expected_print.hpp"

#include "tests/support/fake_phone.hpp"
#include "tests/support/fake_usbmuxd.hpp"
#include "tests/support/fixture.hpp"

namespace svt::device {
namespace {

// Lets a table of cases or an EXPECT_EQ hold a failed result beside plain strings, which convert
// to the success side of the same type.
tl::unexpected<std::string> err(std::string text) { return tl::unexpected(std::move(text)); }

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakePhone;
using test::FakePhoneOptions;
using test::PhoneReply;

// The stream is a temporary, so it is flushed and closed when the statement ends, before an upload
// can list or open the file. Opening truncates a file that exists, which lets a test fill a file
// it made empty earlier without changing its name.
void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The loop variable is unsigned so that bytes from 0x80 up index the digit table correctly: 0xe9
// gives "e9", where a signed char would shift to a negative index.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The member order matters: dir is built from root.path(), and members are initialised in the
// order they are declared. The folder's own name is what the upload sends as the package name.
struct Package {
  test::TempDir root;
  fs::path dir;
  explicit Package(const std::string& name = "pkg_1.svtpkg") : dir(root.path() / name) { fs::create_directories(dir); }
  std::string path() const { return dir.string(); }
};

TEST(UploadRequest, OneFileMakesTheFixedRecord) {
  Package p;
  write(p.dir / "a.m4a", "abc");
  auto r = build_bridge_request(p.path(), "127.0.0.2:7832");
  ASSERT_TRUE(r) << r.error();
  // Both lengths are little-endian, so the low byte comes first: name length 5 is 05000000 in four
  // bytes, data length 3 is 0300000000000000 in eight.
  EXPECT_EQ(hex(r->body), "05000000" + hex("a.m4a") + "0300000000000000" + hex("abc"));
  // 4 bytes of name length, 5 of name, 8 of data length and 3 of data; the Content-Length below
  // has to be this same 20.
  EXPECT_EQ(r->body.size(), 20u);
  EXPECT_EQ(r->package_name, "pkg_1.svtpkg");
  EXPECT_EQ(r->header,
            "POST /import HTTP/1.1\r\nHost: 127.0.0.2:7832\r\nContent-Type: application/octet-stream\r\n"
            "X-Package-Name: pkg_1.svtpkg\r\nX-File-Count: 1\r\nContent-Length: 20\r\nConnection: close\r\n\r\n");
}

TEST(UploadRequest, OnlyRegularFilesAreSent) {
  Package p;
  write(p.dir / "manifest.json", "{}");
  // 70000 is 0x11170, so the data length needs more than its two low bytes; a length cut to 16
  // bits would make the body unreadable here.
  write(p.dir / "t.m4a", std::string(70000, '\x01'));
  fs::create_directories(p.dir / "sub");
  write(p.dir / "sub" / "inner.txt", "no");
  // The link points to a regular file, so a check that follows links would take it for one and
  // send the manifest twice.
  fs::create_symlink(p.dir / "manifest.json", p.dir / "link.json");
  ::mkfifo((p.dir / "pipe").c_str(), 0600);
  auto r = build_bridge_request(p.path(), "localhost:7832");
  ASSERT_TRUE(r) << r.error();
  auto files = test::parse_package_body(r->body);
  ASSERT_TRUE(files);
  // A directory listing has no fixed order, so the records are compared as a map. The count
  // checked below would show a duplicate that the map hides.
  std::map<std::string, std::string> got(files->begin(), files->end());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"manifest.json", "{}"}, {"t.m4a", std::string(70000, '\x01')}}));
  EXPECT_EQ(r->file_count, 2u);
  EXPECT_NE(r->header.find("X-File-Count: 2\r\n"), std::string::npos);
}

TEST(UploadRequest, FileNamesThatAreNotUtf8GetTheReplacementCharacter) {
  Package p;
  // 0xe9 opens a three-byte UTF-8 sequence, but the "." after it cannot continue one. That single
  // byte is therefore replaced and the rest of the name is kept.
  write(p.dir / "caf\xe9.m4a", "x");
  auto r = build_bridge_request(p.path(), "h");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(hex(r->body.substr(0, 4)), "0a000000");  // "caf", U+FFFD (3 bytes), ".m4a"
  // The name starts at offset 4, after its length field, and that length counts the bytes after
  // the replacement: 3 + 3 + 4 = 10.
  EXPECT_EQ(r->body.substr(4, 10), "caf\xef\xbf\xbd.m4a");
}

TEST(UploadRequest, NamesAndFolders) {
  test::TempDir root;
  fs::create_directories(root.path() / "good");
  // The package name goes into the X-Package-Name header, where a line feed would end that header
  // and begin another one.
  fs::create_directories(root.path() / std::string("bad\nX-Evil: 1"));
  fs::create_directories(root.path() / std::string("bad\x7f"));
  // A package name that is not UTF-8 is refused, unlike a file name inside the folder, whose bad
  // bytes are replaced.
  fs::create_directories(root.path() / std::string("no\xffutf8"));
  const std::string r = root.path().string();
  // The field name holds either the package name expected or the error text expected, and the loop
  // below branches on which one it is.
  struct Case {
    std::string dir;
    tl::expected<std::string, std::string> name;
  };
  const std::string invalid = "Nombre de paquete inválido";
  // The name is the last real component of the path: a trailing "/" or "/." is passed over and
  // gives "good", while "/", ".." and the empty path have none to offer. A name that passes this
  // check can still fail later, when the folder is read, and then the error carries the path as it
  // was given.
  const std::vector<Case> cases = {
      {r + "/good", "good"},
      {r + "/good/", "good"},
      {r + "/good/.", "good"},
      {"/", err(invalid)},
      {r + "/good/..", err(invalid)},
      {"", err(invalid)},
      {r + "/bad\nX-Evil: 1", err(invalid)},
      {r + "/bad\x7f", err(invalid)},
      {r + "/no\xffutf8", err(invalid)},
      {r + "/missing", err("No se pudo leer " + r + "/missing: No such file or directory (os error 2)")},
  };
  for (const auto& c : cases) {
    auto got = build_bridge_request(c.dir, "h");
    if (c.name) {
      ASSERT_TRUE(got) << c.dir << ": " << got.error();
      EXPECT_EQ(got->package_name, *c.name) << c.dir;
    } else {
      ASSERT_FALSE(got) << c.dir;
      EXPECT_EQ(got.error(), c.name.error()) << c.dir;
    }
  }
}

TEST(UploadWifi, ThePhoneTakesThePackage) {
  FakePhone phone;
  Package p;
  write(p.dir / "a.m4a", "abc");
  write(p.dir / "manifest.json", "{\"v\":1}");
  auto sent = transfer_via_wifi(p.path(), phone.ip());
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, "Staging/pkg_1.svtpkg");
  auto packages = phone.packages();
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].name, "pkg_1.svtpkg");
  // The phone keeps the records in the order they were sent, which is the order of the folder
  // listing, so they are sorted into a map before the comparison.
  std::map<std::string, std::string> files(packages[0].files.begin(), packages[0].files.end());
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"a.m4a", "abc"}, {"manifest.json", "{\"v\":1}"}}));
  auto request = phone.requests().at(0);
  // The caller hands over the bare address; the upload adds the port 7832 to it, both for the
  // connection and for this header.
  EXPECT_EQ(request.header("Host"), "127.0.0.2:7832");
  EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(request.header("Connection"), "close");
}

TEST(UploadWifi, AThousandFilesGoUnderADescriptorLimitOf256) {
  FakePhone phone;
  Package p;
  for (int i = 0; i < 1000; ++i) write(p.dir / ("f" + std::to_string(i)), std::to_string(i));
  write(p.dir / "big.m4a", std::string(200000, 'x'));  // a large file goes on its own
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The hard limit is kept in the copy and just the soft one is lowered, because a process without
  // privileges can raise the soft limit again up to the hard one. With 256 descriptors, an upload
  // that held its 1001 files open together would fail.
  rlimit limited = before;
  limited.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
  auto sent = transfer_via_wifi(p.path(), phone.ip());
  ::setrlimit(RLIMIT_NOFILE, &before);
  // The old limit is already back at this point. A failed ASSERT returns from the test at once, so
  // checking before the restore could leave later tests in this process with 256 descriptors.
  ASSERT_TRUE(sent) << sent.error();
  auto packages = phone.packages();
  ASSERT_EQ(packages.size(), 1u);
  // The 1000 small files and big.m4a.
  ASSERT_EQ(packages[0].files.size(), 1001u);
  std::map<std::string, std::string> files(packages[0].files.begin(), packages[0].files.end());
  EXPECT_EQ(files["f999"], "999");
  EXPECT_EQ(files["big.m4a"].size(), 200000u);
}

TEST(UploadWifi, AnEmptyFolderStillSendsTheRequest) {
  FakePhone phone;
  Package p;
  // An expected compares equal to a plain string when it holds a value and that value matches, so
  // this also checks that the upload succeeded.
  ASSERT_EQ(transfer_via_wifi(p.path(), phone.ip()), "Staging/pkg_1.svtpkg");
  auto request = phone.requests().at(0);
  EXPECT_EQ(request.header("X-File-Count"), "0");
  EXPECT_EQ(request.header("Content-Length"), "0");
  EXPECT_EQ(request.body_size, 0u);
}

TEST(UploadWifi, AnswersOfThePhone) {
  struct Case {
    std::string name;
    PhoneReply reply;
    tl::expected<std::string, std::string> want;
  };
  // Makes the phone answer with exactly these bytes, so a case can leave out line ends or headers.
  auto raw = [](std::string bytes) {
    PhoneReply r;
    r.raw = std::move(bytes);
    return r;
  };
  PhoneReply closed;
  closed.close_without_answer = true;
  // Success is decided by the start of the answer, "HTTP/1.1 200": the reason, the line end and
  // whatever follows do not matter, so even "HTTP/1.1 2000" passes. Other answers come back as the
  // status line without its line end, which is empty when the phone closes without a byte. The
  // last case starts like a success but still fails, so the UTF-8 check comes before the status
  // check.
  const std::vector<Case> cases = {
      {"200 with a reason", raw("HTTP/1.1 200 OK\r\n\r\n"), "Staging/pkg_1.svtpkg"},
      {"200 without one", raw("HTTP/1.1 200\r\n"), "Staging/pkg_1.svtpkg"},
      {"only the status, no line end", raw("HTTP/1.1 2000"), "Staging/pkg_1.svtpkg"},
      {"201", raw("HTTP/1.1 201 Created\r\n\r\n"), err("Sorvanta respondió con error: HTTP/1.1 201 Created")},
      {"HTTP/1.0", raw("HTTP/1.0 200 OK\r\n\r\n"), err("Sorvanta respondió con error: HTTP/1.0 200 OK")},
      {"500", raw("HTTP/1.1 500 Internal Server Error\r\n\r\n"),
       err("Sorvanta respondió con error: HTTP/1.1 500 Internal Server Error")},
      {"closed without answer", closed, err("Sorvanta respondió con error: ")},
      {"not UTF-8", raw("HTTP/1.1 200 \xff\r\n"), err("stream did not contain valid UTF-8")},
  };
  FakePhone phone;
  Package p;
  write(p.dir / "a.m4a", "abc");
  for (const auto& c : cases) {
    // One phone serves the whole table, so the script of the case before is cleared before the
    // next one is set.
    phone.clear_scripts();
    phone.script("POST", "/import", c.reply);
    EXPECT_EQ(transfer_via_wifi(p.path(), phone.ip()), c.want) << c.name;
  }
}

TEST(UploadWifi, AddressesAndConnections) {
  FakePhone phone;
  Package p;
  struct Case {
    std::string ip;
    std::string want;
  };
  // The address must be a bare IPv4 address or an IPv6 one in brackets: spaces, host names and a
  // port of its own are refused as syntax, before a connection is tried. "::1" needs the brackets
  // because a port follows it, as the text "[::1]:7832" shows. The addresses that pass the syntax
  // have nothing listening on them, or lie outside the loopback.
  const std::vector<Case> cases = {
      {" 127.0.0.2", "IP inválida ' 127.0.0.2': invalid socket address syntax"},
      {"localhost", "IP inválida 'localhost': invalid socket address syntax"},
      {"127.0.0.2:7832", "IP inválida '127.0.0.2:7832': invalid socket address syntax"},
      {"::1", "IP inválida '::1': invalid socket address syntax"},
      {"127.0.0.60", "No se pudo conectar a Sorvanta en 127.0.0.60:7832 (Connection refused (os error 111))"},
      {"[::1]", "No se pudo conectar a Sorvanta en [::1]:7832 (Connection refused (os error 111))"},
      {"10.0.0.1",
       "No se pudo conectar a Sorvanta en 10.0.0.1:7832 (SVT_LOOPBACK_ONLY: refused to reach 10.0.0.1 (not a loopback "
       "address))"},
  };
  ::setenv("SVT_LOOPBACK_ONLY", "1", 1);
  for (const auto& c : cases) {
    auto got = transfer_via_wifi(p.path(), c.ip);
    ASSERT_FALSE(got) << c.ip;
    EXPECT_EQ(got.error(), c.want) << c.ip;
  }
  EXPECT_EQ(phone.connections(), 0u);
}

// Pins the order of the steps in the Wi-Fi upload: it connects first and looks at the package name
// afterwards, so the phone sees a connection but no request.
TEST(UploadWifi, ABadNameClosesTheOpenConnectionUnused) {
  FakePhone phone;
  auto got = transfer_via_wifi("/", phone.ip());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Nombre de paquete inválido");
  // The phone takes connections on its own time, so the test waits up to two seconds for the count
  // instead of reading it at once.
  EXPECT_TRUE(phone.wait_for_connections(1, 2s));
  EXPECT_EQ(phone.requests().size(), 0u);
}

TEST(UploadWifi, APhoneThatClosesMidUploadIsAnErrorNotACrash) {
  FakePhone phone;
  Package p;
  // 32 MiB is more than the sockets on the way can buffer, so the upload is still writing when the
  // phone drops the connection.
  write(p.dir / "big.m4a", std::string(32 << 20, 'z'));
  PhoneReply gone;
  gone.abort = true;
  phone.script("POST", "/import", gone);
  auto got = transfer_via_wifi(p.path(), phone.ip());
  // Writing to a connection the peer has closed raises SIGPIPE by default, which would end the
  // whole test process. Getting this far means the upload received an error it could return.
  ASSERT_FALSE(got);
  // Which of the two the system reports depends on when the reset arrives.
  EXPECT_TRUE(got.error() == "Broken pipe (os error 32)" || got.error() == "Connection reset by peer (os error 104)")
      << got.error();
}

TEST(UploadUsb, ThroughTheTunnel) {
  FakePhone phone;
  test::FakeUsbmuxd usbmuxd;
  // The socket path is read from the environment on each call, so this has to come before the
  // first upload.
  usbmuxd.set_env();
  Package p;
  write(p.dir / "a.m4a", "abc");
  // No device yet: the tunnel's text comes back unchanged.
  EXPECT_EQ(transfer_via_usb(p.path()), err(std::string("No hay dispositivo iOS conectado por USB")));
  usbmuxd.set_devices({test::UsbmuxDevice{5, "USB"}});
  // A Connect to port 7832 of device 5 is led to the phone double's own listening address.
  usbmuxd.route(5, 7832, *platform::parse_socket_address(phone.host()));
  EXPECT_EQ(transfer_via_usb(p.path()), "Staging/pkg_1.svtpkg");
  // The upload tried without a device never reached the phone, so the first request recorded
  // belongs to the second one.
  auto request = phone.requests().at(0);
  // Through the tunnel the Host header is localhost, not the address of the phone double behind
  // it.
  EXPECT_EQ(request.header("Host"), "localhost:7832");
  ASSERT_EQ(phone.packages().size(), 1u);
  EXPECT_EQ(phone.packages()[0].files.at(0), (std::pair<std::string, std::string>{"a.m4a", "abc"}));
}

// The upload streams the files (the large ones on their own, by sendfile into the tunnel and
// through one buffer into TCP; the small ones gathered with the bytes around them): whatever
// the mix, the phone gets exactly the bytes of the request built in memory, over either way.
TEST(UploadStream, TheBytesAreThoseOfTheBuiltRequest) {
  FakePhone phone;
  test::FakeUsbmuxd usbmuxd;
  usbmuxd.set_env();
  usbmuxd.set_devices({test::UsbmuxDevice{5, "USB"}});
  usbmuxd.route(5, 7832, *platform::parse_socket_address(phone.host()));
  // The pattern repeats after 251 bytes, a prime, so it does not line up with buffers sized in
  // powers of two. With seed 1 it runs 1, 132, 12; the byte at 4 MiB is 16, not 1, so a buffer
  // sent twice, skipped or shifted changes the body. The seed gives each file of a case different
  // bytes, which shows files that change places.
  auto pattern = [](std::size_t n, int seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 251);
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::size_t>> files;
  };
  // The sizes sit around the limits of the upload. 9 MiB + 3 takes two full buffers of
  // kUploadBuffer (4 MiB) and a partial one; 65536 and 65537 lie on both sides of 64 KiB; the four
  // files of "many small" are each below 64 KiB but add up to 159000 bytes; the odd bytes at the
  // end of the big files keep their ends off buffer boundaries.
  const std::vector<Case> cases = {
      {"one large file, more than a buffer", {{"song.m4a", (9 << 20) + 3}}},
      {"large, then small and empty", {{"song.m4a", 700000}, {"manifest.json", 20}, {"empty", 0}}},
      {"small ones around two large", {{"a", 10}, {"b.m4a", 65536}, {"c.m4a", 65537}, {"d", 1}, {"e.m4a", 2 << 20}}},
      {"many small", {{"1", 5000}, {"2", 60000}, {"3", 64000}, {"4", 30000}}},
      // Over TCP the first pieces of 8 MiB go both ways in turns, across files and file ends.
      {"large ones past the timed pieces", {{"a.m4a", (16 << 20) + 5}, {"b", 7}, {"c.m4a", (24 << 20) + 9}, {"d.m4a", 5 << 20}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a folder of its own, so no file of an earlier case can slip into the body.
    Package p("pkg_" + std::to_string(++n) + ".svtpkg");
    int seed = 0;
    for (const auto& [name, size] : c.files) write(p.dir / name, pattern(size, ++seed));
    for (bool usb : {false, true}) {
      // Drops what the phone recorded for the other way, so that exactly one request is expected
      // below.
      phone.clear_records();
      auto sent = usb ? transfer_via_usb(p.path()) : transfer_via_wifi(p.path(), phone.ip());
      ASSERT_TRUE(sent) << c.name << ": " << sent.error();
      // Built from the same unchanged folder, so the listing gives the files in the same order as
      // during the upload. The Host value is the one part of the request that differs between the
      // two ways.
      auto built = build_bridge_request(p.path(), usb ? "localhost:7832" : "127.0.0.2:7832");
      ASSERT_TRUE(built) << built.error();
      auto requests = phone.requests();
      ASSERT_EQ(requests.size(), 1u) << c.name;
      EXPECT_EQ(requests[0].head, built->header) << c.name << (usb ? " over the cable" : " over Wi-Fi");
      // The comparison is made outside the macro: EXPECT_EQ would print both bodies on a mismatch,
      // and the largest are about 45 MiB.
      EXPECT_TRUE(requests[0].body == built->body) << c.name << (usb ? " over the cable" : " over Wi-Fi");
    }
  }
}

// Names in the folder in the order a listing gives them.
std::vector<std::string> listed(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Puts a name that holds no file where a package file was.
enum class NotAFile { pipe, device, folder };
// Returns whether the new entry was made. On failure errno still tells why, which the caller
// prints.
bool put_in_place(NotAFile kind, const fs::path& at) {
  // mkfifo and mknod fail on a name that exists, so the old file goes first. Removing a missing
  // name is not an error, which the trial with "probe" relies on.
  fs::remove(at);
  switch (kind) {
    case NotAFile::pipe: return ::mkfifo(at.c_str(), 0600) == 0;
    case NotAFile::device: return ::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;  // what /dev/zero is
    case NotAFile::folder: return fs::create_directory(at);
  }
  // Reached just for a value outside the enumeration.
  return false;
}

// A package file swapped, while the upload runs, for a named pipe with no writer (which an
// open would wait on for ever), a device (whose reads never end: /dev/zero would send
// zeros as the file) or a folder: the upload ends at once with the file's read error, on
// both ways and whichever way the file's bytes would go. The swap is made while the phone
// holds off reading the first file, which is larger than what the sockets on the way
// buffer, so it lands between the listing and the opening of the second file.
TEST(UploadStream, AFileSwappedForOneThatIsNotAFileEndsTheUploadAtOnce) {
  FakePhone phone;
  test::FakeUsbmuxd usbmuxd;
  usbmuxd.set_env();
  usbmuxd.set_devices({test::UsbmuxDevice{5, "USB"}});
  usbmuxd.route(5, 7832, *platform::parse_socket_address(phone.host()));
  Package p;
  // Used both for the first file, which keeps the upload busy, and for the large victim.
  const std::string big(32 << 20, 'b');
  struct Case {
    const char* what;
    NotAFile kind;
    std::string error;  // after "Error leyendo <name>: "
  };
  const Case cases[] = {
      {"named pipe", NotAFile::pipe, "Invalid argument (os error 22)"},
      {"device", NotAFile::device, "Invalid argument (os error 22)"},
      {"folder", NotAFile::folder, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    for (std::size_t victim_size : {std::size_t{3}, big.size()}) {  // read inline, sent on its own
      for (bool usb : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (victim_size == 3 ? ", small" : ", large") +
                     (usb ? ", over the cable" : ", over Wi-Fi"));
        // The round before left a pipe, a device or a folder under the victim's name, so the
        // folder is made anew.
        fs::remove_all(p.dir);
        fs::create_directories(p.dir);
        // Making a device node needs a privilege the test may not have. It is tried beside the
        // package folder, not inside it, so that the probe is never part of the upload; without
        // the privilege this combination is passed over.
        if (c.kind == NotAFile::device && !put_in_place(c.kind, p.root.path() / "probe")) {
          SUCCEED() << "no device node can be made here (" << std::strerror(errno) << ")";
          continue;
        }
        // The test cannot choose the listing order, so it makes both names empty first and reads
        // the order back. The name listed first then gets the 32 MiB that hold the upload up, and
        // the last one becomes the victim.
        write(p.dir / "a.m4a", "");
        write(p.dir / "b.m4a", "");
        const std::vector<std::string> order = listed(p.dir);
        const std::string victim = order.back();
        write(p.dir / order.front(), big);
        write(p.dir / victim, std::string(victim_size, 'v'));
        // Filling the files must not have changed the order; otherwise the victim could be sent
        // before the swap.
        ASSERT_EQ(listed(p.dir), order);
        bool swapped = false;
        // Runs once the phone has the request's head. The head carries the file count and the body
        // length, so the folder has been listed by then and the upload still counts on a regular
        // file.
        phone.on_head([&](const test::PhoneRequest&) { swapped = put_in_place(c.kind, p.dir / victim); });
        auto sent = usb ? transfer_via_usb(p.path()) : transfer_via_wifi(p.path(), phone.ip());
        // The callback refers to locals of this round, so it is taken away before they go out of
        // scope.
        phone.on_head(nullptr);
        // Without the swap, the error checked next would say nothing about the case.
        ASSERT_TRUE(swapped);
        EXPECT_EQ(sent, err("Error leyendo " + victim + ": " + c.error));
      }
    }
  }
}

// The real time-outs of both ways, one test each.
struct Stalled : ::testing::Test {
  FakePhone phone;
  Package p;
  // Taken when the fixture is built, so waited() also counts the writing of the test's own files.
  // The upper bounds below leave room for that.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited() const { return std::chrono::steady_clock::now() - start; }
  // Made by usb() and left empty in the Wi-Fi tests. Being the last member it is destroyed first,
  // before the phone it routes to.
  std::optional<test::FakeUsbmuxd> usbmuxd;
  // Has to be called before transfer_via_usb, which finds the double through the environment.
  void usb() {
    usbmuxd.emplace();
    usbmuxd->set_env();
    usbmuxd->set_devices({test::UsbmuxDevice{5, "USB"}});
    usbmuxd->route(5, 7832, *platform::parse_socket_address(phone.host()));
  }
};

TEST_F(Stalled, WifiConnectWaitsTwoSeconds) {
  // An address where the connection is neither accepted nor refused, so just the connect time-out
  // can end the attempt.
  test::SilentPort asleep("127.0.0.61");
  auto got = transfer_via_wifi(p.path(), "127.0.0.61");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "No se pudo conectar a Sorvanta en 127.0.0.61:7832 (Connection timed out (os error 110))");
  // The lower bound sits a little under the two seconds to allow for timer rounding; the upper one
  // shows that the attempt is not repeated.
  EXPECT_GE(waited(), 1900ms);
  EXPECT_LT(waited(), 4000ms);
}

TEST_F(Stalled, WifiAnswerWaitsSixtySeconds) {
  phone.script("POST", "/import", PhoneReply{.stall = true});
  auto got = transfer_via_wifi(p.path(), phone.ip());
  ASSERT_FALSE(got);
  // A read that runs into the socket's time-out reports EAGAIN, hence this text and not the
  // "Connection timed out" of a failed connect.
  EXPECT_EQ(got.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_GE(waited(), 59s);
}

TEST_F(Stalled, WifiWriteWaitsSixtySeconds) {
  // 64 MiB cannot fit in the socket buffers, so the upload blocks in a write once the phone stops
  // reading.
  write(p.dir / "big.m4a", std::string(64 << 20, 'w'));
  phone.script("POST", "/import", PhoneReply{.stop_reading = true});
  auto got = transfer_via_wifi(p.path(), phone.ip());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Resource temporarily unavailable (os error 11)");
  // Counted from the last byte the phone took, not once per partial write.
  EXPECT_GE(waited(), 59s);
  EXPECT_LT(waited(), 90s);
}

// Here the answer is awaited for five seconds, not the sixty of Wi-Fi, because the socket keeps
// the read time-out usbmux_open_tunnel gave it.
TEST_F(Stalled, TunnelAnswerWaitsFiveSeconds) {
  usb();
  phone.script("POST", "/import", PhoneReply{.stall = true});
  auto got = transfer_via_usb(p.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_GE(waited(), 4900ms);
  EXPECT_LT(waited(), 9000ms);
}

// The tunnel's write time-out is separate from its read one: a stalled write lasts sixty seconds
// although an answer is awaited for five.
TEST_F(Stalled, TunnelWriteWaitsSixtySeconds) {
  usb();
  write(p.dir / "big.m4a", std::string(64 << 20, 'w'));
  phone.script("POST", "/import", PhoneReply{.stop_reading = true});
  auto got = transfer_via_usb(p.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_GE(waited(), 59s);
  EXPECT_LT(waited(), 90s);
}

}  // namespace
}  // namespace svt::device
