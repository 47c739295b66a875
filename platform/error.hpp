#pragma once
// Public. The one error currency between folders.

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// An error result: empty for no error, else a shared, immutable text. Copies of one error compare
// equal (identity, as a process-wide value such as EOF is compared); two errors made apart never do,
// even with the same text. A value type; thread-safe to copy and read.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with `text`, distinct from every other.
  static Error New(std::string text);
  // A new error that a serving side sent back as its answer (a call's ServerError).
  static Error Server(std::string text);

  explicit operator bool() const { return rep_ != nullptr; }
  bool IsNil() const { return rep_ == nullptr; }
  // The text; empty for no error.
  const std::string& Text() const;
  // Whether the error is a text that a serving side sent back.
  bool IsServerError() const;

  // Identity: true only for copies of one error (or both none).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    bool server;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// The end of a stream before the next message began: text "EOF".
const Error& ErrEOF();
// The end of a stream inside a message: text "unexpected EOF".
const Error& ErrUnexpectedEOF();

// The text of the exception being handled, for a log line or an error: "out of memory" for
// std::bad_alloc, else its what(), or "unknown exception". Call only inside a catch block.
std::string CurrentExceptionText();

// An error as the console and the logs print it: its text, or "<nil>" for none.
std::string ToString(const Error& err);

}  // namespace platform
