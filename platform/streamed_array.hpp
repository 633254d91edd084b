#pragma once
// A request line that is still arriving, read as a call whose one array argument comes in
// batches (see ArgStream): a whole library sent in one line is written while the rest of
// the line is still on its way, instead of after the line, its parse and its records.
//
// Only a line of the one form every client writes is streamed:
//   {"id":<integer>,"cmd":"<name>","args":{"<key>":[ ...items... ]}}
// with nothing but white space before or after it, and any white space JSON allows between
// its tokens (a writer that puts a space after each comma and colon is as common as one
// that puts none). Whether the streamed items are the line's is known only
// at its end: the array must close and the line end right after it, and every batch must
// parse. Anything else makes the stream unsound, and the line is then run the ordinary way.
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/ipc.hpp"
#include "platform/json_reader.hpp"

namespace svt::platform {

// What the start of a line says, when it opens the form above.
struct StreamedHead {
  std::string id_text;      // the id as written (digits), as the answer repeats it
  std::string name;         // the command
  std::string key;          // the argument
  std::size_t items_start;  // where the array's first item may begin (just past '[')
};
// The head of a line of that form, read from its first bytes (a few hundred are plenty);
// none when the bytes do not open it.
std::optional<StreamedHead> read_streamed_head(std::string_view line_start);

// The same for a request body that holds the arguments alone, as the page's hosts receive
// them: {"<key>":[ ...items... ]} with nothing but white space before or after it, and
// white space between its tokens as above.
struct StreamedBodyHead {
  std::string key;
  std::size_t items_start;
};
std::optional<StreamedBodyHead> read_streamed_body_head(std::string_view body_start);

// A whole request body of that form, large enough to be worth it, for a command that takes
// that key as a stream: sends the call with the array streamed from the body, so that the
// command writes its items batch by batch instead of after one parse of the whole body
// (which would hold every text of it twice). When the command fails or the body turns out
// not to be of the form, the body is sent again the ordinary way, and that run answers.
// False when the body is not one to stream: it is left as it was.
bool send_streamed_body(const std::string& name, std::string& body, std::function<void(Answer)> reply,
                        const CallSink& calls);

class StreamedArray : public ArgStream {
 public:
  // `tail` is the brackets that must follow the array's closing bracket up to the text's
  // end (white space around them allowed).
  explicit StreamedArray(std::size_t items_start, std::string tail = "}}");
  ~StreamedArray() override;
  StreamedArray(const StreamedArray&) = delete;
  StreamedArray& operator=(const StreamedArray&) = delete;

  // The reader's side. The line's bytes so far are at [data, data + size): they stay there
  // until the next `grew`, or until the reader takes `source_lock` to move them.
  void grew(const char* data, std::size_t size);
  std::unique_lock<std::mutex> source_lock() { return std::unique_lock(source_mutex_); }
  // The same, for bytes the reader moved while it held `source_lock` (it still does).
  void moved(const char* data, std::size_t size) {
    data_ = data;
    size_ = size;
  }
  // The whole line (without its newline), at its end or at the end of the input.
  void ended(std::shared_ptr<const std::string> line);
  // Nobody takes batches any more: the work stops.
  void abandon();
  // The same, and waits until the stream no longer reads the text (not from a taker that
  // the stream could be waiting for).
  void stop();
  // The line given to `ended`.
  std::shared_ptr<const std::string> whole_line();

  const ParsedJson* next(std::chrono::milliseconds patience = std::chrono::milliseconds::max()) override;
  bool sound() const override;

 private:
  struct Slot {
    std::string text;
    ParsedJson doc = ParsedJson::empty();
  };
  void cut();
  bool copy_more(std::string& staging, std::size_t& copied);
  bool emit(std::string_view piece);
  void finish(bool sound);

  // Batches of about this much text, a few of them parsed ahead of the taker.
  static constexpr std::size_t kBatch = 1u << 20;
  static constexpr std::size_t kSlots = 3;
  static constexpr std::size_t kCopyStep = 1u << 20;
  // Deeper items are left to the ordinary reader, which knows its own bound.
  static constexpr int kMaxDepth = 64;

  const std::size_t items_start_;
  const std::string tail_;

  std::mutex source_mutex_;  // guards the source below and the reader's moving of it
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const std::string> line_;
  bool line_ended_ = false;

  mutable std::mutex mutex_;  // guards the slots and the state below
  std::condition_variable changed_;
  Slot slots_[kSlots];
  std::size_t ready_ = 0;  // parsed slots waiting for the taker, from `first_`
  std::size_t first_ = 0;
  bool taken_ = false;  // the taker holds the slot at `first_`
  bool finished_ = false;
  bool sound_ = false;
  bool abandoned_ = false;

  std::condition_variable source_changed_;
  std::mutex stop_mutex_;  // one joiner of the cutter at a time
  std::thread cutter_;
};

}  // namespace svt::platform
