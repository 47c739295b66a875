#pragma once
// Part of the public header rpc/server.hpp, not to be included on its own: the attributes of a
// type that the export rule reads (kind, element type, name, package, printable name) are the
// platform's run-time type attributes.

#include <string_view>

#include "platform/record.hpp"

namespace rpc::detail {

using TypeAttrs = platform::TypeInfo;

template <class T>
const TypeAttrs& AttrsOf() {
  return platform::TypeOf<T>();
}

inline bool IsPointer(const TypeAttrs* t) { return t->Kind() == platform::Kind::Ptr; }

// Whether `name` begins with an upper-case letter (decoded as UTF-8; Unicode category Lu).
bool IsExported(std::string_view name);

}  // namespace rpc::detail
