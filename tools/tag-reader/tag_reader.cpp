// tag-reader: the program's long-lived tag reader, on the same libavformat that the
// companion ffprobe is built on. It reads requests on standard input and answers each on
// standard output with what `ffprobe -v quiet -print_format json=string_validation=ignore
// -show_format -show_entries stream_tags -select_streams a:0 <url>` prints for the members
// the program reads: the format's duration and tags and the first audio stream's tags,
// every text passed through as its bytes, each member left out where ffprobe leaves it out.
//
//   request: "<what> <length>\n" and then <length> bytes of URL (the text ffprobe would
//            be given); <what> is "tags" (the answer above) or "kind" (only whether the
//            file is a playlist or stream description)
//   answer:  "tags <length>\n" and then <length> bytes: the JSON text, or "" where ffprobe
//            would print no complete JSON;
//            "stream 0\n" for a file that libavformat would open as a playlist or a live
//            or network source (HLS, concat, SDP and the like), which is then not opened;
//            "local 0\n" for any other file asked about by "kind"
//
// The file is opened as ffprobe opens it (its one default demuxer option, the stream
// information read, every stream's decoder opened), so that both give the same answer,
// except that only local files are ever opened: a playlist or stream would have the reader
// fetch its members or wait for a live source. One file at a time; it ends at the end of
// its input, and with the program.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/json_writer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

namespace {

// Texts go out as their bytes, as ffprobe passes them with string_validation=ignore.
using svt::write_json_string_keeping_bytes;

// Every entry in the dictionary's order, repeated keys included, as ffprobe lists them;
// ffprobe leaves the member out only when there is no dictionary at all.
void put_tags(std::string& out, const AVDictionary* tags, bool first_member) {
  if (tags == nullptr) return;
  if (!first_member) out += ',';
  out += "\"tags\":{";
  const AVDictionaryEntry* e = nullptr;
  bool first = true;
  while ((e = av_dict_get(tags, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    if (!first) out += ',';
    first = false;
    write_json_string_keeping_bytes(out, e->key);
    out += ':';
    write_json_string_keeping_bytes(out, e->value);
  }
  out += '}';
}

// False when a stream's decoder is there but does not open: ffprobe then ends before
// its answer is whole.
bool decoders_open(AVFormatContext* ctx) {
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* st = ctx->streams[i];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) continue;
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    if (dec == nullptr) return false;
    bool ok = avcodec_parameters_to_context(dec, st->codecpar) >= 0;
    dec->pkt_timebase = st->time_base;
    ok = ok && avcodec_open2(dec, codec, nullptr) >= 0;
    avcodec_free_context(&dec);
    if (!ok) return false;
  }
  return true;
}

// Demuxers whose input names other inputs that they open in turn (segments, members,
// network sessions), or that read a live source: reading their "file" means fetching or
// waiting, never a local file's tags.
bool opens_other_inputs(const AVInputFormat* fmt) {
  if (fmt->flags & AVFMT_NOFILE) return true;
  static constexpr std::string_view kinds[] = {"hls", "applehttp", "dash", "concat", "sdp", "rtsp",
                                               "rtp", "sap", "imf", "avisynth", "vapoursynth"};
  std::string_view names = fmt->name != nullptr ? fmt->name : "";
  while (!names.empty()) {  // a comma-separated list, such as "mov,mp4,m4a"
    auto comma = names.find(',');
    std::string_view name = names.substr(0, comma);
    for (std::string_view kind : kinds)
      if (name == kind) return true;
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
  }
  return false;
}

// Only the local file named by the request, and local files it names, are ever opened.
void local_only(AVDictionary** options) { av_dict_set(options, "protocol_whitelist", "file", 0); }

// The demuxer that avformat_open_input would choose for the URL, found the way it finds
// it (a format that takes the name alone, else the file's first bytes), without running it.
bool is_playlist_or_stream(const std::string& url) {
  AVProbeData by_name{};
  by_name.filename = url.c_str();
  int score = AVPROBE_SCORE_RETRY;
  if (const AVInputFormat* fmt = av_probe_input_format2(&by_name, 0, &score)) return opens_other_inputs(fmt);
  AVIOContext* pb = nullptr;
  AVDictionary* options = nullptr;
  local_only(&options);
  int opened = avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return false;  // the open that follows fails the same way
  const AVInputFormat* fmt = nullptr;
  int probed = av_probe_input_buffer2(pb, &fmt, url.c_str(), nullptr, 0, 0);
  avio_closep(&pb);
  return probed >= 0 && fmt != nullptr && opens_other_inputs(fmt);
}

std::string probe(const std::string& url) {
  AVFormatContext* ctx = nullptr;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
  local_only(&options);
  int opened = avformat_open_input(&ctx, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  // ffprobe prints an empty top-level object when the file does not open.
  if (opened < 0) return "{}";
  if (avformat_find_stream_info(ctx, nullptr) < 0) {
    avformat_close_input(&ctx);
    return "{}";
  }
  if (!decoders_open(ctx)) {
    avformat_close_input(&ctx);
    return "";
  }
  // The selected stream shows its tags and nothing else (-show_entries stream_tags).
  std::string out = "{\"streams\":[";
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* st = ctx->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    out += '{';
    put_tags(out, st->metadata, true);
    out += '}';
    break;
  }
  out += "],\"format\":{\"nb_streams\":" + std::to_string(ctx->nb_streams);
  // No value (AV_NOPTS_VALUE) is "N/A", which the JSON writer leaves out; any other value,
  // 0 included, is printed as seconds with six decimals.
  if (ctx->duration != AV_NOPTS_VALUE) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(ctx->duration) * av_q2d(AV_TIME_BASE_Q));
    out += ",\"duration\":";
    write_json_string_keeping_bytes(out, buf);
  }
  put_tags(out, ctx->metadata, false);
  out += "}}";
  avformat_close_input(&ctx);
  return out;
}

bool read_exact(std::string& buf, std::size_t n) {
  buf.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(0, buf.data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

enum class Ask { tags, kind };

bool read_header(Ask& ask, std::size_t& length) {
  std::string line;
  char c;
  while (line.size() < 32) {
    ssize_t r = ::read(0, &c, 1);
    if (r <= 0) return false;
    if (c == '\n') break;
    line += c;
  }
  if (line.rfind("tags ", 0) == 0) ask = Ask::tags;
  else if (line.rfind("kind ", 0) == 0) ask = Ask::kind;
  else return false;
  const char* digits = line.c_str() + 5;
  char* end = nullptr;
  unsigned long long n = std::strtoull(digits, &end, 10);
  if (*digits < '0' || *digits > '9' || *end != '\0' || n > (1u << 20)) return false;
  length = static_cast<std::size_t>(n);
  return true;
}

bool write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(1, bytes.data() + done, bytes.size() - done);
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int main() {
  av_log_set_level(AV_LOG_QUIET);
  Ask ask = Ask::tags;
  std::size_t length = 0;
  std::string url;
  while (read_header(ask, length) && read_exact(url, length)) {
    std::string answer;
    if (is_playlist_or_stream(url)) {
      answer = "stream 0\n";
    } else if (ask == Ask::kind) {
      answer = "local 0\n";
    } else {
      std::string json = probe(url);
      answer = "tags " + std::to_string(json.size()) + "\n" + json;
    }
    if (!write_all(answer)) return 0;
  }
  return 0;
}
