#pragma once
// Public. The few UTF-8 and Unicode facts that names are judged by.

#include <cstddef>
#include <string_view>

namespace platform {

// Decodes the rune at the front of `s` into `*rune`; returns its length in bytes, or 0 when `s` is
// empty or does not start with a valid UTF-8 sequence (overlong forms, surrogates and values past
// U+10FFFF included).
size_t DecodeRune(std::string_view s, char32_t* rune);

// Whether `rune` is an upper-case letter (Unicode general category Lu).
bool IsUpperLetter(char32_t rune);

}  // namespace platform
