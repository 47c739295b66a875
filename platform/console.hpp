#pragma once
// Public. Console output, quoting of texts for messages, fatal stops and thread names.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/printf.h>

#include "platform/error.hpp"

namespace platform {

// Writes `text` to standard output in one write (retried only for a partial write), unbuffered,
// so prints from several threads never interleave and are seen at once through a pipe. Thread-safe.
void Print(std::string_view text);

// printf-style formatting (fmt's printf syntax) into one Print. Pass errors through ToString.
template <class... Args>
void Printf(std::string_view format, Args&&... args) {
  Print(fmt::sprintf(format, std::forward<Args>(args)...));
}

// `text` in double quotes, as error texts and log lines show outside input: a backslash before '"'
// and '\\', \a \b \f \n \r \t \v for those controls, \xNN for other control bytes and for bytes
// that are not UTF-8, \uNNNN (or \UNNNNNNNN) for other unprintable characters; the rest as it is.
std::string Quote(std::string_view text);

// A programming error that stops the process: writes `message` and a line feed to standard error,
// then aborts. Never returns.
[[noreturn]] void Panic(std::string_view message);

// Names the calling thread for debuggers, logs and sanitizer reports (cut to the OS limit of 15 bytes).
void SetThreadName(std::string_view name);

}  // namespace platform
