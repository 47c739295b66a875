/*
 * Supplies the non-template text helpers behind the type attributes: the templates in the header
 * pick a Kind or a typeid, and the functions here turn it into the names that a TypeInfo then
 * keeps.
 */
#include "platform/record.hpp"

#include <boost/core/demangle.hpp>

namespace platform {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Invalid: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
    case Kind::Slice: return "slice";
    case Kind::Map: return "map";
    case Kind::Ptr: return "ptr";
    case Kind::Struct: return "struct";
    case Kind::Interface: return "interface";
    case Kind::Func: return "func";
  }
  // Reached only by a value that matches no enumerator, such as one made by a cast.
  return "invalid";
}

namespace detail {

void QualifiedName(const std::type_info& type, std::string* pkg, std::string* name) {
  const std::string full = boost::core::demangle(type.name());
  // The last "::" outside template arguments and parentheses ends the namespace part.
  int depth = 0;
  size_t last = std::string::npos;
  size_t before = std::string::npos;  // the "::" ahead of `last`
  // Depth keeps separators inside arguments out of the split: "a::Box<b::C>" gives package "a" and
  // name "Box<b::C>".
  for (size_t i = 0; i + 1 < full.size(); ++i) {
    const char c = full[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && c == ':' && full[i + 1] == ':') {
      before = last;
      last = i;
      ++i;
    }
  }
  if (last == std::string::npos) {
    *pkg = "main";
    *name = full;
    return;
  }
  // For "ns::a::Foo", before is 2 and last is 5, so the package is the one character from 4, "a";
  // with a single "::" it starts at 0.
  const size_t start = before == std::string::npos ? 0 : before + 2;
  *pkg = full.substr(start, last - start);
  *name = full.substr(last + 2);
}

// The package stays empty, so str carries no "pkg." prefix; list, map and pointer texts such as
// "[]int64" are built from it.
TypeInfo::Init Predeclared(Kind kind) {
  TypeInfo::Init in;
  in.kind = kind;
  in.name = std::string(KindName(kind));
  in.str = in.name;
  return in;
}

}  // namespace detail
}  // namespace platform
