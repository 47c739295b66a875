/*
 * Parses the cluster file's JSON into node records, and the command line's node id into a number.
 * ParseClusterFile runs Boost.JSON's event parser, which calls ConfigHandler for each value as it
 * is read, so no document tree is built. The handler keeps a stack of open objects and arrays,
 * whose top entry says where the next value goes. A value of the wrong type stops the parser and
 * leaves a text in typeError, which ParseClusterFile reports in preference to the parser's own
 * error.
 */
#include "cluster/config_file.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "platform/console.hpp"

namespace cluster {
namespace {

namespace json = boost::json;

// Lets keys match in any letter case, so "nodeid" fills NodeID. Bytes outside A to Z must be equal
// as they stand.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Where the next JSON value goes.
enum class Target {
  Config,       // the whole value
  NodeList,     // the NodeList key of the config object
  Node,         // one element of NodeList
  NodeID,
  NodeName,
  ServerAddr,
  ServiceList,
  ClusterNode,
  ListItem,     // one element of ServiceList or ClusterNode
  Skip,         // a key that matches no field, or anything inside one
};

// The kind of an open object or array. Each begin event that is accepted pushes one frame and its
// end event pops it, so the two must stay paired even for skipped content.
enum class Frame { ConfigObject, NodeArray, NodeObject, NameArray, Skip };

struct FieldName {
  std::string_view name;
  Target target;
};
// Used both ways: on_key goes from a key to its target, and FieldPath from a target back to the
// name for error texts.
constexpr FieldName kNodeFields[] = {
    {"NodeID", Target::NodeID},           {"NodeName", Target::NodeName},       {"ServerAddr", Target::ServerAddr},
    {"ServiceList", Target::ServiceList}, {"ClusterNode", Target::ClusterNode},
};

// Fills a node list from parser events, checking each value's JSON type against its field. The
// first type mismatch stops the parse; its text is kept in typeError.
class ConfigHandler {
 public:
  // The parser requires these four limits of its handler. As unsigned values, -1 is the largest
  // size, so none of them restricts the input.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  // In file order. The last element is the node being filled, which is why the handlers write to
  // nodes.back().
  std::vector<CNodeCfg> nodes;
  std::string typeError;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    switch (Next()) {
      case Target::Config:
        // An object's frame starts at Skip; on_key sets the real target before each member's
        // value.
        frames_.push_back({Frame::ConfigObject, Target::Skip});
        return true;
      case Target::Node:
        nodes.emplace_back();
        frames_.push_back({Frame::NodeObject, Target::Skip});
        return true;
      case Target::Skip:
        // Members of a skipped object stay skipped, because on_key looks up names in ConfigObject
        // and NodeObject frames alone.
        frames_.push_back({Frame::Skip, Target::Skip});
        return true;
      default:
        return Mismatch("object", ec);
    }
  }
  bool on_object_end(std::size_t, json::error_code&) { return Pop(); }

  bool on_array_begin(json::error_code& ec) {
    switch (Next()) {
      case Target::NodeList:
        // A repeated NodeList key replaces the earlier list instead of adding to it; the name
        // lists below behave the same way.
        nodes.clear();
        frames_.push_back({Frame::NodeArray, Target::Node});
        return true;
      case Target::ServiceList:
      case Target::ClusterNode:
        // Must come before the push, since CurrentList looks at the top frame's target. The
        // pointer into nodes.back() stays valid while the array is open, because no node is
        // appended until it closes.
        names_ = CurrentList();
        names_->clear();
        frames_.push_back({Frame::NameArray, Target::ListItem});
        return true;
      case Target::Skip:
        frames_.push_back({Frame::Skip, Target::Skip});
        return true;
      default:
        return Mismatch("array", ec);
    }
  }
  bool on_array_end(std::size_t, json::error_code&) { return Pop(); }

  // The parser may deliver one key, string or number in several pieces. The part handlers collect
  // them in text_, and the final handler appends the last piece and empties text_ for the next
  // token.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    auto& top = frames_.back();
    // Reset first, so that an unknown key does not inherit the target of the key before it.
    top.next = Target::Skip;
    if (top.kind == Frame::ConfigObject) {
      if (EqualFoldAscii(text_, "NodeList")) top.next = Target::NodeList;
    } else if (top.kind == Frame::NodeObject) {
      for (const auto& f : kNodeFields) {
        if (EqualFoldAscii(text_, f.name)) top.next = f.target;
      }
    }
    text_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    text_.append(s.data(), s.size());
    std::string value = std::move(text_);
    // A moved-from string has unspecified content, so it is cleared explicitly before the next
    // token is appended.
    text_.clear();
    switch (Next()) {
      case Target::NodeName:
        nodes.back().NodeName = std::move(value);
        return true;
      case Target::ServerAddr:
        nodes.back().ServerAddr = std::move(value);
        return true;
      case Target::ListItem:
        names_->push_back(std::move(value));
        return true;
      case Target::Skip:
        return true;
      default:
        return Mismatch("string", ec);
    }
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t value, json::string_view s, json::error_code& ec) {
    text_.append(s.data(), s.size());
    return Number(value, ec);
  }
  // The parser uses this event for integers above the int64 maximum, so there is no usable value
  // to pass on.
  bool on_uint64(uint64_t, json::string_view s, json::error_code& ec) {
    text_.append(s.data(), s.size());
    return Number(std::nullopt, ec);
  }
  // Covers fractions and exponents but also integers too large for uint64, so Number has to tell
  // them apart by the literal.
  bool on_double(double, json::string_view s, json::error_code& ec) {
    text_.append(s.data(), s.size());
    return Number(std::nullopt, ec);
  }

  bool on_bool(bool, json::error_code& ec) {
    if (Next() == Target::Skip) return true;
    return Mismatch("bool", ec);
  }

  bool on_null(json::error_code&) {
    // null leaves a text or a number as it is; a list becomes empty, a list element zero.
    switch (Next()) {
      case Target::NodeList:
        nodes.clear();
        break;
      case Target::Node:
        nodes.emplace_back();
        break;
      case Target::ServiceList:
      case Target::ClusterNode:
        CurrentList()->clear();
        break;
      case Target::ListItem:
        names_->emplace_back();
        break;
      // A file that holds just null ends here too and yields an empty node list without an error.
      default:
        break;
    }
    return true;
  }

  // Comments are off in the default parse options, so these two serve to complete the handler
  // interface.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Level {
    Frame kind;
    Target next;  // the target of the next value: the last key's field, or the element kind
  };

  // With no frame open, the next value is the document itself.
  Target Next() const { return frames_.empty() ? Target::Config : frames_.back().next; }

  bool Pop() {
    frames_.pop_back();
    return true;
  }

  // Valid only while the next target is one of the two name lists; any other target would be taken
  // for ClusterNode.
  std::vector<std::string>* CurrentList() {
    return Next() == Target::ServiceList ? &nodes.back().ServiceList : &nodes.back().ClusterNode;
  }

  // The field that the next value fills, for error texts.
  std::string FieldPath() const {
    const Target t = Next();
    if (t == Target::Config) return "the cluster file's value";
    if (t == Target::NodeList) return "field NodeList";
    const std::string node = fmt::format("NodeList[{}]", nodes.empty() ? 0 : nodes.size() - 1);
    switch (t) {
      case Target::Node:
        // The offending element has not been appended, so the current size is its index: after two
        // nodes, a bare 5 is reported as element NodeList[2].
        return fmt::format("element NodeList[{}]", nodes.size());
      case Target::ListItem: {
        // The name array's own frame is on top; the node object that holds it is below.
        const char* owner = frames_[frames_.size() - 2].next == Target::ServiceList ? "ServiceList" : "ClusterNode";
        return fmt::format("element {}.{}[{}]", node, owner, names_->size());
      }
      default:
        for (const auto& f : kNodeFields) {
          if (f.target == t) return fmt::format("field {}.{}", node, f.name);
        }
        return "value";
    }
  }

  static const char* Expected(Target t) {
    switch (t) {
      case Target::Config:
        return "object";
      case Target::NodeList:
        return "array of node objects";
      case Target::Node:
        return "node object";
      case Target::NodeID:
        return "int64";
      case Target::ServiceList:
      case Target::ClusterNode:
        return "array of strings";
      default:
        return "string";
    }
  }

  // Returning false stops the parser, and ec must be set along with it. For
  // {"NodeList":[{"NodeID":"7"}]} the text is "json: cannot unmarshal string into field
  // NodeList[0].NodeID of type int64".
  bool Mismatch(std::string_view found, json::error_code& ec) {
    typeError = fmt::format("json: cannot unmarshal {} into {} of type {}", found, FieldPath(), Expected(Next()));
    ec = json::error::syntax;  // any code: the handler's own text is what is reported
    return false;
  }

  // `value` is the number when it is an integer in the int64 range.
  bool Number(std::optional<int64_t> value, json::error_code& ec) {
    std::string literal = std::move(text_);
    text_.clear();
    const Target t = Next();
    // Tested before the value, so a number under an unknown key may be a fraction or of any size.
    if (t == Target::Skip) return true;
    if (t != Target::NodeID) return Mismatch("number " + literal, ec);
    if (!value) {
      // 1.5 and 1e3 take this branch, the second although its value is whole; 9223372036854775808
      // takes the range branch.
      if (literal.find_first_of(".eE") != std::string::npos) {
        typeError = fmt::format("json: cannot unmarshal number {} into {} of type int64: a fraction or exponent",
                                literal, FieldPath());
      } else {
        typeError = fmt::format("json: number {} of {} is out of the range of int64", literal, FieldPath());
      }
      ec = json::error::syntax;
      return false;
    }
    nodes.back().NodeID = *value;
    return true;
  }

  // One entry per open object or array, outermost first; empty before and after the top-level
  // value.
  std::vector<Level> frames_;
  std::string text_;                          // the key, string or number being read
  std::vector<std::string>* names_ = nullptr;  // the list that the open name array fills
};

// Line and column (both from 1) of byte `offset` of `text`.
std::string Position(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

}  // namespace

std::pair<std::vector<CNodeCfg>, platform::Error> ParseClusterFile(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return {{}, platform::Error::New("json: the text begins with a byte-order mark, which is not allowed")};
  }
  json::basic_parser<ConfigHandler> parser{json::parse_options{}};
  json::error_code ec;
  // The false says that no more input follows, so a cut-off text fails as incomplete instead of
  // waiting for the rest. Text after the first complete value is not an error here, hence the
  // check of used below.
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    // Comes first because after a type mismatch ec carries just a placeholder code.
    if (!parser.handler().typeError.empty()) return {{}, platform::Error::New(parser.handler().typeError)};
    if (ec == json::error::incomplete) {
      return {{}, platform::Error::New("json: unexpected end of JSON input at " + Position(text, used))};
    }
    return {{}, platform::Error::New(fmt::format("json: {} at {}", ec.message(), Position(text, used)))};
  }
  if (used < text.size()) {
    return {{}, platform::Error::New(fmt::format("json: invalid character {} after top-level value at {}",
                                                 platform::Quote(text.substr(used, 1)), Position(text, used)))};
  }
  // An object without a NodeList key is accepted and gives an empty list.
  return {std::move(parser.handler().nodes), {}};
}

// Accepts decimal digits with one optional sign, so "+7" gives 7 and "-7" gives -7, while "", " 7"
// and "0x7" are syntax errors. The number in the result is 0 whenever an error is returned.
std::pair<int64_t, platform::Error> ParseNodeId(std::string_view text) {
  auto syntax = [&] {
    return std::pair<int64_t, platform::Error>{
        0, platform::Error::New(fmt::format("ParseInt: parsing {}: invalid syntax", platform::Quote(text)))};
  };
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Without this check "+-7" would pass: the plus is dropped below and from_chars would read "-7".
  // It also ensures that text is not empty before text[0] is read.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return syntax();
  }
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = text[0] == '+' ? digits : text;
  int64_t value = 0;
  const auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The minus sign is part of what from_chars reads, so -9223372036854775808 fits while
  // 9223372036854775808 is out of range.
  if (err == std::errc::result_out_of_range) {
    return {0, platform::Error::New(fmt::format("ParseInt: parsing {}: value out of range", platform::Quote(text)))};
  }
  if (err != std::errc() || end != number.data() + number.size()) return syntax();
  return {value, {}};
}

}  // namespace cluster
