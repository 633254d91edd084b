/*
 * Finds, installs, downloads and runs the fpcalc tool, and reads and writes the map of
 * fingerprints kept as JSON. Lookup and status first try "tools/fpcalc" in the application-data
 * directory and fall back to copying the shipped tool there; the download unpacks to that same
 * path, so later lookups find its result. A fingerprint request goes from lookup through path
 * checks and a time-limited run to the exit status and then the JSON answer. Failures travel back
 * as text, or as an empty optional from the lookup functions.
 */
#include "media/fpcalc.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "media/files.hpp"
#include "media/identity.hpp"
#include "text/text.hpp"
#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "platform/json_writer.hpp"
#include "platform/process.hpp"
#include "shell/tools.hpp"

#ifndef SVT_FPCALC_ARCH
// Has to be a string literal, because it is pasted between the two literals of the default
// address.
#define SVT_FPCALC_ARCH "x86_64"
#endif

namespace fs = std::filesystem;

namespace svt::media {
namespace {

// Shared by two refusals in download_fpcalc: no expected digest at all, and a digest that differs.
const char* kChecksumMismatch = "El archivo descargado no coincide con la suma SHA-256 esperada";

// A status that cannot be read for whatever reason counts as absent, not just a missing file.
bool exists_following(const fs::path& p) { return platform::file_status(p).has_value(); }

std::string env_or(const char* name, std::string fallback) {
  return platform::env_text(name).value_or(std::move(fallback));
}

// Tools may print bytes that are not UTF-8, so they are converted before being trimmed and put
// into a message.
std::string decoded_trimmed(const std::string& bytes) { return text::trim_unicode(utf8_lossy(bytes)); }

// A function-local static is initialised once even when several threads arrive together, and it is
// one lock for the process, whichever App they pass.
std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

// Creates the folder on demand; one that already exists is no error, so callers need not check
// first.
tl::expected<fs::path, std::string> tools_dir(shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  fs::path tools = *dir / "tools";
  std::error_code ec;
  fs::create_directories(tools, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  return tools;
}

}  // namespace

std::string fpcalc_archive_url() {
  return env_or("SVT_FPCALC_ARCHIVE_URL",
                "https://github.com/acoustid/chromaprint/releases/download/v1.6.0/chromaprint-fpcalc-1.6.0-linux-" SVT_FPCALC_ARCH
                ".tar.gz");
}

// No digest of the Linux archive is known to this build: without one given, the download
// is refused rather than run unchecked.
std::string fpcalc_archive_sha256() { return env_or("SVT_FPCALC_ARCHIVE_SHA256", ""); }

// Computes the path without creating the folder or checking that the tool is there.
std::optional<fs::path> fpcalc_cache_path(shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "tools" / "fpcalc";
}

std::optional<fs::path> install_bundled_fpcalc(shell::App& app) {
  auto tools = tools_dir(app);
  if (!tools) return std::nullopt;
  fs::path target = *tools / "fpcalc";
  // Whatever already stands under this name is kept and not compared with the shipped copy, so a
  // downloaded tool survives. This first check also spares the usual call the lock.
  if (exists_following(target)) return target;

  std::lock_guard lock(install_mutex());
  if (exists_following(target)) return target;  // another caller installed it meanwhile
  auto shipped = shell::resolve_sidecar_bin(app, "fpcalc");
  if (!shipped) return std::nullopt;
  // Made executable and on the disk under the work name: the tool appears whole and
  // runnable under its own name, or not at all.
  if (!platform::copy_file_replacing(*shipped, target, {.executable = true, .sync = true})) return std::nullopt;
  return target;
}

std::optional<fs::path> find_fpcalc(shell::App& app) {
  if (auto cached = fpcalc_cache_path(app); cached && exists_following(*cached)) return cached;
  return install_bundled_fpcalc(app);
}

// Converting NaN or an out-of-range double to an integer is undefined in C++, so those cases are
// settled before the cast. 187.93 gives 187, -4 gives 0 and 1e12 gives 4294967295.
std::uint32_t saturating_seconds(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return 0;
  if (seconds >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(seconds);
}

bool fpcalc_succeeded(int exit_code, bool exited, const std::string& out) {
  // A child that did not exit by itself, one killed by a signal for instance, has no exit status
  // worth reading.
  if (!exited) return false;
  if (exit_code == 0) return true;
  if (exit_code != 3) return false;
  // The output is parsed here for status 3 alone. With status 0 an incomplete answer passes, and
  // generate_fingerprint then names the field that is absent.
  auto read = parse_json(out);
  if (!read || !read->is_object()) return false;
  const Json& v = *read;
  auto fp = v.find("fingerprint");
  auto d = v.find("duration");
  return fp != v.end() && fp->is_string() && !fp->get_ref<const std::string&>().empty() && d != v.end() &&
         d->is_number();
}

FpcalcStatus get_fpcalc_status(shell::App& app) {
  std::optional<fs::path> path;
  if (auto cached = fpcalc_cache_path(app); cached && exists_following(*cached)) path = cached;
  else path = install_bundled_fpcalc(app);
  // `bundled` goes with `available`: both are false here and both true below, wherever the tool
  // came from.
  if (!path) return FpcalcStatus{false, std::nullopt, false};
  return FpcalcStatus{true, utf8_lossy(path->string()), true};
}

tl::expected<std::string, std::string> download_fpcalc(shell::App& app) {
  auto tools = tools_dir(app);
  if (!tools) return tl::unexpected(tools.error());
  fs::path archive = *tools / "fpcalc.tar.gz";
  fs::path target = *tools / "fpcalc";
  // sha256_file writes lower-case hex, so the expected digest is trimmed and lower-cased to
  // compare equal.
  std::string expected = text::unicode_lower(text::trim_unicode(fpcalc_archive_sha256()));
  // Refused before curl starts, so nothing is fetched.
  if (expected.empty()) return tl::unexpected(std::string(kChecksumMismatch));

  // -L follows redirects. --silent with --show-error drops the progress meter but keeps the error
  // text, which ends up in the message below.
  platform::ProcessSpec curl = command("curl", {"-L", "--silent", "--show-error", "-o", archive.string(), fpcalc_archive_url()});
  auto fetched = platform::run_process(curl);
  if (!fetched) return tl::unexpected("curl: " + fetched.error());
  if (!fetched->success()) return tl::unexpected("Descarga fallida: " + decoded_trimmed(fetched->err));

  auto digest = sha256_file(archive.string());
  if (!digest) return tl::unexpected(digest.error());
  std::error_code ec;
  // Compared before tar reads the archive, so a file with the wrong digest is deleted without
  // being unpacked.
  if (*digest != expected) {
    fs::remove(archive, ec);
    return tl::unexpected(std::string(kChecksumMismatch));
  }

  // Dropping the first path component turns "chromaprint-fpcalc-1.6.0/fpcalc" into "tools/fpcalc".
  // The archive's other files land in the same folder.
  platform::ProcessSpec tar = command("tar", {"xzf", archive.string(), "--strip-components=1", "-C", tools->string()});
  auto extracted = platform::run_process(tar);
  if (!extracted) return tl::unexpected("tar: " + extracted.error());
  // Removed before tar's status is looked at, so a failed extraction leaves no archive either.
  fs::remove(archive, ec);
  if (!extracted->success()) return tl::unexpected("Extracción fallida: " + decoded_trimmed(extracted->err));

  // tar can succeed on an archive that holds no fpcalc.
  if (!exists_following(target)) return tl::unexpected(std::string("fpcalc no apareció tras la extracción"));
  platform::ProcessSpec chmod = command("chmod", {"+x", target.string()});
  if (auto ran = platform::run_process(chmod); !ran) return tl::unexpected(ran.error());
  return utf8_lossy(target.string());
}

tl::expected<AudioFingerprint, std::string> generate_fingerprint(shell::App& app, const std::string& source_path) {
  auto tool = find_fpcalc(app);
  if (!tool) return tl::unexpected(std::string("fpcalc no encontrado. Usa el botón Instalar en la barra lateral."));
  std::string tool_text = utf8_lossy(tool->string());
  // A path with a NUL byte would be cut short as a C string and could name another file, so it is
  // answered as a missing one.
  auto st = platform::has_nul(source_path) ? tl::unexpected(ENOENT) : platform::file_status(source_path);
  if (!st) return tl::unexpected("El archivo no existe: " + source_path + "\n(fpcalc: " + tool_text + ")");
  if (!st->regular()) return tl::unexpected("La ruta no es un archivo: " + source_path);

  platform::ProcessSpec spec = command(tool->string(), {"-json", platform::tool_path_arg(source_path)});
  auto ran = run_tool_within_limit(std::move(spec));
  if (!ran) return tl::unexpected("Error ejecutando fpcalc: " + ran.error());
  if (!fpcalc_succeeded(ran->exit_code, ran->exited, ran->out))
    return tl::unexpected("fpcalc falló: " + decoded_trimmed(ran->err) + "\n(ruta: " + source_path +
                          ", fpcalc: " + tool_text + ")");
  auto read = parse_json(ran->out);
  if (!read) return tl::unexpected("JSON inválido de fpcalc: " + read.error());
  Json v = std::move(*read);
  // Valid JSON need not be an object: for an answer like [1] the lookup is skipped and the
  // fingerprint is reported as absent.
  auto fp = v.is_object() ? v.find("fingerprint") : v.end();
  if (!v.is_object() || fp == v.end() || !fp->is_string()) return tl::unexpected(std::string("fingerprint ausente"));
  auto d = v.find("duration");
  if (d == v.end() || !d->is_number()) return tl::unexpected(std::string("duration ausente"));
  return AudioFingerprint{fp->get<std::string>(), saturating_seconds(d->get<double>())};
}

tl::expected<std::map<std::string, std::string>, std::string> load_fingerprints(shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  fs::path file = *dir / "fingerprints.json";
  // No file yet means no fingerprints saved yet, which is an empty map and not an error.
  if (!exists_following(file)) return std::map<std::string, std::string>{};
  auto bytes = read_whole_file(file);
  if (!bytes) return tl::unexpected(bytes.error());
  // Checked ahead of the parser, so bad bytes give this fixed message.
  if (!is_valid_utf8(*bytes)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  // Keyed by path: read straight into the map, without a value tree or a search per key.
  return from_json_text<std::map<std::string, std::string>>(*bytes);
}

// Replaces the whole file: entries that are not in `map` are gone afterwards, so a caller adding
// one must pass the loaded ones too.
tl::expected<void, std::string> save_fingerprints(shell::App& app, const std::map<std::string, std::string>& map) {
  auto dir = app.app_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return tl::unexpected(io_error_text(ec));
  return platform::write_file_replacing(*dir / "fingerprints.json", write_json(to_json(map)));
}

}  // namespace svt::media
