// tag-reader: the program's long-lived tag reader, on the same libavformat that the
// companion ffprobe is built on. It reads requests on standard input and answers each on
// standard output with what `ffprobe -v quiet -print_format json=string_validation=ignore
// -show_format -show_entries stream_tags -select_streams a:0 <url>` prints for the members
// the program reads: the format's duration and tags and the first audio stream's tags,
// every text passed through as its bytes, each member left out where ffprobe leaves it out.
//
//   request: "<length>\n" and then <length> bytes of URL (the text ffprobe would be given)
//   answer:  "<length>\n" and then <length> bytes: the JSON text, or "" where ffprobe
//            would print no complete JSON
//
// The file is opened as ffprobe opens it (its one default demuxer option, the stream
// information read, every stream's decoder opened), so that both give the same answer.
// One file at a time; it ends at the end of its input, and with the program.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/json_writer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

namespace {

using svt::write_json_string;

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
    write_json_string(out, e->key);
    out += ':';
    write_json_string(out, e->value);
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

std::string probe(const std::string& url) {
  AVFormatContext* ctx = nullptr;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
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
    write_json_string(out, buf);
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

bool read_header(std::size_t& length) {
  std::string line;
  char c;
  while (line.size() < 24) {
    ssize_t r = ::read(0, &c, 1);
    if (r <= 0) return false;
    if (c == '\n') break;
    line += c;
  }
  char* end = nullptr;
  unsigned long long n = std::strtoull(line.c_str(), &end, 10);
  if (line.empty() || *end != '\0' || n > (1u << 20)) return false;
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
  std::size_t length = 0;
  std::string url;
  while (read_header(length) && read_exact(url, length)) {
    std::string answer = probe(url);
    if (!write_all(std::to_string(answer.size()) + "\n" + answer)) return 0;
  }
  return 0;
}
