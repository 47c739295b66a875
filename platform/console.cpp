/*
 * Print and Panic both go through WriteAll straight to the descriptor, with no user-space buffer
 * left to flush, so Panic's text is handed over before the abort. Quote walks its input one
 * decoded character at a time and asks IsPrintRune which ones may stand unescaped. No state is
 * kept between calls.
 */
#include "platform/console.hpp"

#include "platform/utf8.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace platform {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing sensible to do when the console is gone
    }
    // A write may take only part of the text: if 4 of 10 bytes went out, the next round sends the
    // other 6.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The characters that Quote leaves as they are: letters, marks, numbers, punctuation, symbols and
// the blank. Controls, format characters, separators other than the blank, private use and
// noncharacters are escaped; unassigned code points count as printable.
bool IsPrintRune(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrint[] = {
      {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask ignores bit 0 and the plane number, so 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // noncharacters
  for (const Range& range : kNotPrint) {
    // Relies on kNotPrint being sorted: once a range starts above r, no later one can hold it. 'A'
    // (0x41) passes 0x00-0x1F, then stops at 0x7F.
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

}  // namespace

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    char32_t r;
    const size_t len = DecodeRune(text, &r);
    // Length 0 means no character could be decoded. Dropping a single byte keeps the loop
    // advancing and lets decoding resume at the very next one.
    if (len == 0) {
      const auto b = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      text.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintRune(r)) {
          out.append(text.substr(0, len));
        } else if (r < 0x20 || r == 0x7F) {
          // r is at most 0x7F here, so two digits suffice: 0x1B gives \x1b.
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 0xF]);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
        }
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

void Panic(std::string_view message) {
  std::string line(message);
  // Joined first, so that message and line feed go out in one write call.
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
  std::abort();
}

void SetThreadName(std::string_view name) {
  char buf[16];
  // Leaves room for the terminator; pthread_setname_np rejects longer names instead of cutting
  // them.
  const size_t n = name.size() < 15 ? name.size() : 15;
  name.copy(buf, n);
  buf[n] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace platform
