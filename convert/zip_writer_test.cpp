#include "convert/zip_writer.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include <zlib.h>

#include "platform/json.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/test_bytes.hpp"

namespace svt::convert {
namespace {

namespace fs = std::filesystem;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

using test::sha256_hex;

// Python's zipfile reading of the archive (tests/support/zip_listing.py).
Json python_listing(const fs::path& archive) {
  const fs::path script = fs::path(std::getenv("SVT_TEST_SUPPORT_DIR")) / "zip_listing.py";
  auto run = test::run_tool("python3", {script.string(), archive.string()});
  if (!run || !run->success()) {
    ADD_FAILURE() << "zipfile could not read " << archive << ": " << (run ? run->err : run.error());
    return Json::object();
  }
  return Json::parse(run->out);
}

struct Entry {
  std::string name;
  std::string data;
};

void write_archive(const fs::path& path, const std::vector<Entry>& entries, ZipWriter::Options options = {}) {
  auto zip = ZipWriter::create(path, options);
  ASSERT_TRUE(zip) << zip.error();
  for (const auto& e : entries) {
    ASSERT_TRUE(zip->start_entry(e.name));
    // In uneven pieces, as a reader hands them over.
    for (std::size_t at = 0; at < e.data.size(); at += 70001) {
      auto w = zip->write(e.data.data() + at, std::min<std::size_t>(70001, e.data.size() - at));
      ASSERT_TRUE(w) << w.error();
    }
  }
  auto done = zip->finish();
  ASSERT_TRUE(done) << done.error();
}

// Every entry as the export fixes them, checked by Python's reader and by unzip.
void expect_entries(const fs::path& archive, const std::vector<Entry>& entries, bool zip64) {
  Json listing = python_listing(archive);
  ASSERT_TRUE(listing.contains("entries"));
  EXPECT_TRUE(listing["bad"].is_null());
  EXPECT_EQ(listing["zip64"], zip64);
  ASSERT_EQ(listing["entries"].size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& e = listing["entries"][i];
    const bool ascii = std::all_of(entries[i].name.begin(), entries[i].name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    EXPECT_EQ(e["name"], entries[i].name);
    EXPECT_EQ(e["method"], 8) << entries[i].name;  // Deflate
    EXPECT_EQ(e["date"], Json::array({1980, 1, 1, 0, 0, 0})) << entries[i].name;
    EXPECT_EQ(e["mode"], 0100644) << entries[i].name;
    EXPECT_EQ(e["system"], 3) << entries[i].name;  // Unix, so readers apply the mode
    EXPECT_EQ(e["flags"], ascii ? 0 : 0x800) << entries[i].name;
    EXPECT_EQ(e["size"], entries[i].data.size()) << entries[i].name;
    EXPECT_EQ(e["sha256"], sha256_hex(entries[i].data)) << entries[i].name;
  }
  auto test = test::run_tool("unzip", {"-tq", archive.string()});
  ASSERT_TRUE(test);
  EXPECT_EQ(test->exit_code, 0) << test->out << test->err;
  auto info = test::run_tool("zipinfo", {archive.string()});
  ASSERT_TRUE(info);
  std::size_t listed = 0;
  for (std::size_t at = 0; (at = info->out.find("-rw-r--r--", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, entries.size()) << info->out;
  EXPECT_NE(info->out.find("80-Jan-01 00:00"), std::string::npos) << info->out;
}

TEST(ZipWriter, EntriesInOrderWithFixedOptions) {
  test::TempDir dir;
  const std::vector<Entry> entries = {
      {"manifest.json", "{\n  \"a\": 1\n}"},
      {"tracks/t1_song.m4a", random_bytes(300000, 1)},
      {"tracks/t2_caf\xC3\xA9 \xE6\x97\xA5.mp3", random_bytes(1000, 2)},
      {"tracks/empty", ""},
      {"tracks/zeros", std::string(2000000, '\0')},
  };
  write_archive(dir.path() / "a.zip", entries);
  expect_entries(dir.path() / "a.zip", entries, false);
}

TEST(ZipWriter, DuplicateNameFailsAndKeepsWhatWasWritten) {
  test::TempDir dir;
  auto zip = ZipWriter::create(dir.path() / "d.zip");
  ASSERT_TRUE(zip);
  ASSERT_TRUE(zip->start_entry("tracks/x"));
  ASSERT_TRUE(zip->write("abc", 3));
  EXPECT_EQ(zip->start_entry("tracks/x").error(), "invalid Zip archive: Duplicate filename");
  // Spent: nothing more is written, not even at the end.
  EXPECT_FALSE(zip->finish());
  const auto size = fs::file_size(dir.path() / "d.zip");
  *zip = std::move(*ZipWriter::create(dir.path() / "other.zip"));
  EXPECT_EQ(fs::file_size(dir.path() / "d.zip"), size);
  EXPECT_GT(size, 30u);  // the first entry's header and data
}

TEST(ZipWriter, CreateFailsWithTheIoText) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "sub");
  EXPECT_EQ(ZipWriter::create(dir.path() / "sub").error(), "Is a directory (os error 21)");
  EXPECT_EQ(ZipWriter::create(dir.path() / "missing" / "a.zip").error(), "No such file or directory (os error 2)");
}

// A file-size limit makes the file system refuse bytes past a point: where the failure
// falls decides the text. Bytes are written out behind the calls, so the failure may be
// answered by a later call than the one that gave the bytes; the first failure answered
// is the one met, and every call after it fails.
TEST(ZipWriter, WriteFailuresGiveTheirTexts) {
  signal(SIGXFSZ, SIG_IGN);
  const std::string x = "x";
  struct Case {
    const char* what;
    rlim_t limit;
    std::string entry_data;
    std::string text;
    std::uint64_t file_size;  // what the file holds afterwards
  } cases[] = {
      {"the local header does not fit", 10, "", "i/o error: File too large (os error 27)", 10},
      {"the deflated data does not fit", 100000, random_bytes(400000, 3), "File too large (os error 27)", 100000},
      {"the entry fits, the central directory does not", 100, x, "i/o error: File too large (os error 27)", 100},
      {"past more than one piece", 1500000, random_bytes(3 * ZipWriter::kPieceBytes, 6), "File too large (os error 27)",
       1500000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path path = dir.path() / "f.zip";
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    lim.rlim_cur = c.limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    auto zip = ZipWriter::create(path);
    ASSERT_TRUE(zip);
    std::vector<tl::expected<void, std::string>> calls;
    calls.push_back(zip->start_entry("manifest.json"));
    for (std::size_t at = 0; at < c.entry_data.size(); at += 65536)
      calls.push_back(zip->write(c.entry_data.data() + at, std::min<std::size_t>(65536, c.entry_data.size() - at)));
    calls.push_back(zip->finish());
    setrlimit(RLIMIT_FSIZE, &old);
    auto first = std::find_if(calls.begin(), calls.end(), [](const auto& r) { return !r; });
    ASSERT_NE(first, calls.end());
    EXPECT_EQ(first->error(), c.text);
    EXPECT_TRUE(std::all_of(first, calls.end(), [](const auto& r) { return !r; }));
    EXPECT_EQ(fs::file_size(path), c.file_size);
  }
  // The entry was whole before the directory failed: its header holds its CRC.
  test::TempDir dir;
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit lim = old;
  lim.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  {
    auto zip = ZipWriter::create(dir.path() / "c.zip");
    ASSERT_TRUE(zip && zip->start_entry("manifest.json") && zip->write(x.data(), 1));
    EXPECT_FALSE(zip->finish());
  }
  setrlimit(RLIMIT_FSIZE, &old);
  const std::string bytes = test::read_text(dir.path() / "c.zip");
  ASSERT_GE(bytes.size(), 18u);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(x.data()), 1);
  EXPECT_EQ(bytes.substr(14, 4), std::string({static_cast<char>(crc), static_cast<char>(crc >> 8),
                                              static_cast<char>(crc >> 16), static_cast<char>(crc >> 24)}));
}

// The entry's bytes in one raw deflate stream at level 6, as zlib's ZIP layer makes them.
std::string one_stream(const std::string& data) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Entries are deflated in pieces on several cores; each still reads back whole, a piece
// starts from the one before it (a period longer than nothing but shorter than the window
// deflates as well as in one stream), and an entry of one piece is byte for byte what one
// stream gives.
TEST(ZipWriter, EntriesDeflatedInPiecesReadBackWhole) {
  const std::size_t piece = ZipWriter::kPieceBytes;
  auto text = [](std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i)
      s += "{\"id\": \"track_" + std::to_string(i) + "\", \"title\": \"Song " + std::to_string(i * 7919 % 10007) + "\"},\n";
    s.resize(n);
    return s;
  };
  auto periodic = [](std::size_t n) {
    const std::string period = random_bytes(20000, 9);
    std::string s;
    while (s.size() < n) s += period;
    s.resize(n);
    return s;
  };
  struct Kind {
    const char* name;
    std::function<std::string(std::size_t)> make;
    bool text;
  } kinds[] = {
      {"random", [](std::size_t n) { return random_bytes(n, static_cast<unsigned>(n)); }, false},
      {"zeros", [](std::size_t n) { return std::string(n, '\0'); }, false},
      {"text", text, true},
      {"periodic", periodic, false},
  };
  const std::size_t sizes[] = {0, 1000, piece, piece + 1, 3 * piece + 12345};
  std::vector<Entry> entries;
  for (const auto& k : kinds)
    for (std::size_t n : sizes) entries.push_back({std::string(k.name) + "/" + std::to_string(n), k.make(n)});
  test::TempDir dir;
  write_archive(dir.path() / "p.zip", entries);
  expect_entries(dir.path() / "p.zip", entries, false);
  Json listing = python_listing(dir.path() / "p.zip");
  ASSERT_EQ(listing["entries"].size(), entries.size());
  std::size_t i = 0;
  for (const auto& k : kinds) {
    for (std::size_t n : sizes) {
      const Json& e = listing["entries"][i];
      const std::string reference = one_stream(entries[i].data);
      SCOPED_TRACE(entries[i].name);
      EXPECT_EQ(e["text"], k.text && n > 0 ? 1 : 0);
      if (n <= piece) {
        EXPECT_EQ(e["storedSha256"], sha256_hex(reference));
      } else {
        const std::size_t pieces = (n + piece - 1) / piece;
        EXPECT_LE(e["storedSize"].get<std::size_t>(), reference.size() + 64 * pieces);
      }
      ++i;
    }
  }
}

// The archive's bytes as they have been written (the phone and other readers take these),
// for entries of one piece, of a piece and a byte and of several, on their own and one
// after another in one archive.
TEST(ZipWriter, TheSameBytesAsBefore) {
  const std::size_t piece = ZipWriter::kPieceBytes;
  auto entry = [](const std::string& name, std::size_t n) {
    return Entry{name, test::mixed_bytes(n, static_cast<unsigned>(n))};
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* sha256;  // of the archive
  };
  const Case cases[] = {
      {"three bytes", {entry("a", 3)},
       "f7c6df38fb496ba2502c567c4a1ebe9b2b28eca090e0178f60dc7bf5c292ec9c"},
      {"one piece", {entry("a", piece)},
       "77c588cf2a3322d1f73de5763f39390f566b94fafacbc46d150642d1c79468ab"},
      {"one piece and a byte", {entry("a", piece + 1)},
       "cd21939a43265f275cf5052c23879b506b89e231a8be4adf72d584182d3d2770"},
      {"a few pieces", {entry("a", 3 * piece + 12345)},
       "35d02a7ba91a367df8e35891e105a7ce917b9b904f39767a2e9226cee4a33214"},
      {"one after another",
       {entry("manifest.json", 3), entry("tracks/t1", piece + 1), Entry{"tracks/empty", ""},
        entry("tracks/t2_caf\xC3\xA9", 9 * piece + 7), entry("tracks/t3", piece)},
       "1fd22697bfc71e24d673a14d3879de03e76e422331ec8f6bc561749182e9542d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path archive = dir.path() / "p.zip";
    write_archive(archive, c.entries);
    EXPECT_EQ(sha256_hex(test::read_text(archive)), c.sha256);
    expect_entries(archive, c.entries, false);
  }
}

// An archive that passes 4 GiB gets ZIP64 offsets and end records. The hole in front
// of the first record stands for 4 GiB of earlier entries without writing them.
TEST(ZipWriter, ArchivesPastFourGibUseZip64Records) {
  const std::vector<Entry> entries = {
      {"manifest.json", "{}"},
      {"tracks/a", random_bytes(200000, 4)},
      {"tracks/\xC3\xA9", random_bytes(5000, 5)},
  };
  // Wholly past the limit, and straddling it (the first entry below, the rest above).
  for (std::uint64_t hole : {std::uint64_t{0x100000000} + 7, std::uint64_t{0xFFFFFFFF} - 100}) {
    test::TempDir dir;
    write_archive(dir.path() / "big.zip", entries, {.leading_hole = hole});
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "big.zip").c_str(), &st), 0);
    ASSERT_LT(st.st_blocks * 512, 8 << 20) << "the hole should stay sparse";
    expect_entries(dir.path() / "big.zip", entries, true);
    Json listing = python_listing(dir.path() / "big.zip");
    EXPECT_EQ(listing["entries"][0]["offset"], hole);
    EXPECT_GT(listing["entries"][2]["offset"].get<std::uint64_t>(), 0xFFFFFFFFu);
  }
}

// More than 4 GiB into one entry is refused, at the write that passes the limit.
TEST(ZipWriter, OneEntryStaysUnderFourGib) {
  test::TempDir dir;
  auto zip = ZipWriter::create(dir.path() / "l.zip");
  ASSERT_TRUE(zip);
  ASSERT_TRUE(zip->start_entry("tracks/big"));
  const std::string chunk(std::size_t{16} << 20, '\0');
  std::uint64_t written = 0;
  tl::expected<void, std::string> w;
  while ((w = zip->write(chunk.data(), chunk.size()))) written += chunk.size();
  EXPECT_EQ(w.error(), "Large file option has not been set");
  EXPECT_EQ(written, 0x100000000u - chunk.size());
  EXPECT_FALSE(zip->write("x", 1));
}

}  // namespace
}  // namespace svt::convert
