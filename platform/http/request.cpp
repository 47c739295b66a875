/*
 * Splits and decodes request targets, and looks up header and query values in a request.
 * SplitTarget percent-decodes the path but leaves the query raw. QueryValue therefore decodes keys
 * and values itself, after cutting at '&' and '=', so that an escaped '&' cannot split a value.
 */
#include "platform/http/http.hpp"

#include <boost/beast/core/string.hpp>

#include "platform/http/target.hpp"

namespace platform::http {
namespace internal {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// False on a '%' that two hex digits do not follow; `out` then holds only the part decoded so far.
// "%41" gives 4 * 16 + 1 = 65, the letter 'A'.
bool PercentDecode(std::string_view text, bool plusIsSpace, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

bool SplitTarget(std::string_view target, std::string* path, std::string* query) {
  query->clear();
  std::string_view rest = target;
  // Absolute form: scheme and host are dropped. With "/a?b=1" after the host, that text goes on
  // below; with nothing after it the path is "/"; with "?b=1" the path is "/" and the query "b=1".
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() && boost::beast::iequals(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      const size_t slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (rest.front() == '?') {
        *query = std::string(rest.substr(1));
        path->assign(1, '/');  // not = "/": GCC 12 warns falsely (-Wrestrict) on that form
        return true;
      }
      break;
    }
  }
  // Targets such as "*" or "host:443" are kept whole as the path, neither split nor decoded.
  if (rest.empty() || rest.front() != '/') {
    *path = std::string(rest);
    return true;
  }
  const size_t mark = rest.find('?');
  if (mark != std::string_view::npos) {
    *query = std::string(rest.substr(mark + 1));
    rest = rest.substr(0, mark);
  }
  return PercentDecode(rest, false, path);
}

}  // namespace internal

// The view points into `headers`, so it must not outlive the request or a change to that list.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return {};
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) values.emplace_back(value);
  }
  return values;
}

std::string Request::QueryValue(std::string_view name) const {
  std::string_view rest = query;
  std::string key;
  std::string value;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A pair that does not decode is passed over: for "a", the query "a=%zz&a=2" yields "2".
    if (!internal::PercentDecode(rawKey, true, &key) || key != name) continue;
    if (!internal::PercentDecode(rawValue, true, &value)) continue;
    return value;
  }
  return {};
}

}  // namespace platform::http
