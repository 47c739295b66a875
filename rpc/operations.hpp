#pragma once
// Part of the public header rpc/server.hpp, not to be included on its own: the operation tables
// that registration builds from a class's Boost.Describe declaration, and the type attributes that
// the export rule reads.
//
// A class whose operations can be called declares every public member function with
// BOOST_DESCRIBE_CLASS (or BOOST_DESCRIBE_STRUCT); a class deriving from a described base lists
// the base, and the base's operations are inherited. Registered through a pointer, a class offers
// all of them; registered as a value (a copy that the server keeps), only its const member
// functions, the ones that can be invoked on a value.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include "platform/error.hpp"
#include "rpc/type_attrs.hpp"
#include "rpc/value.hpp"

namespace rpc::detail {

// A run-time value made for one request (an argument or a reply), owned by its holder.
using ValuePtr = std::unique_ptr<void, void (*)(void*)>;

// How to make one stored type's fresh values and hand them to the codec.
struct FreshOps {
  ValuePtr (*make)();           // a new zero value (an empty list or map for those kinds)
  Value (*body)(void* value);   // the value as a body the codec reads into or writes from
};

template <class S>
inline constexpr FreshOps kFreshOps = {
    [] { return ValuePtr(new S{}, [](void* p) { delete static_cast<S*>(p); }); },
    [](void* p) { return Value(static_cast<S*>(p)); },
};

// The function type of an operation as the export rule sees it: inputs (the receiver first) and
// results.
struct FuncType {
  std::vector<const TypeAttrs*> in;
  std::vector<const TypeAttrs*> out;
};

// Invokes an operation whose shape is (argument, reply pointer) -> Error on a receiver, a fresh
// argument value and a fresh reply value (the pointee of the reply pointer).
using Invoker = platform::Error (*)(void* rcvr, void* arg, void* reply);

// The run-time record of one operation of a type's table.
struct Method {
  std::string name;
  std::string pkgPath;  // empty for an exported operation
  FuncType type;
  Invoker invoke = nullptr;        // set only for the (argument, reply pointer) -> Error shape
  const FreshOps* arg = nullptr;   // what a fresh argument is stored as (the pointee of a pointer)
  const FreshOps* reply = nullptr; // what a fresh reply is stored as (the pointee of the pointer)
  int index = 0;                   // place in the table, which is sorted by name
};

// A type's operation table: the operations that can be invoked on a value of the type.
struct MethodTable {
  std::vector<Method> methods;
};

template <class F>
struct MemFn;

#define RPC_DETAIL_MEMFN(CV, NOEXCEPT, IS_CONST)                      \
  template <class C, class R, class... A>                            \
  struct MemFn<R (C::*)(A...) CV NOEXCEPT> {                         \
    using Class = C;                                                 \
    using Ret = R;                                                   \
    using Args = boost::mp11::mp_list<A...>;                         \
    static constexpr bool kConst = IS_CONST;                         \
  };
RPC_DETAIL_MEMFN(, , false)
RPC_DETAIL_MEMFN(const, , true)
RPC_DETAIL_MEMFN(, noexcept, false)
RPC_DETAIL_MEMFN(const, noexcept, true)
RPC_DETAIL_MEMFN(&, , false)
RPC_DETAIL_MEMFN(const&, , true)
#undef RPC_DETAIL_MEMFN

// An input as the rule sees it: a reference counts as the type it refers to, so `R& reply` is no
// pointer and `const A& arg` is a value argument.
template <class A>
using InputType = std::remove_cvref_t<A>;

template <class R>
struct Results {
  static std::vector<const TypeAttrs*> Get() { return {&AttrsOf<std::remove_cvref_t<R>>()}; }
};
template <>
struct Results<void> {
  static std::vector<const TypeAttrs*> Get() { return {}; }
};
template <class... X>
struct Results<std::tuple<X...>> {
  static std::vector<const TypeAttrs*> Get() { return {&AttrsOf<std::remove_cvref_t<X>>()...}; }
};

// The stored form of an input: a pointer's pointee, or the value itself.
template <class P>
using Stored = std::remove_pointer_t<P>;

template <auto Fn, class Obj>
platform::Error InvokeShape(void* rcvr, void* arg, void* reply) {
  using Traits = MemFn<decltype(Fn)>;
  using A1 = boost::mp11::mp_at_c<typename Traits::Args, 0>;
  using A2 = boost::mp11::mp_at_c<typename Traits::Args, 1>;
  using P1 = InputType<A1>;
  auto* r = static_cast<Obj*>(rcvr);
  auto* a = static_cast<Stored<P1>*>(arg);
  auto* out = static_cast<Stored<A2>*>(reply);
  if constexpr (std::is_pointer_v<P1>) {
    return (r->*Fn)(a, out);
  } else {
    return (r->*Fn)(*a, out);  // a value parameter gets a copy of the decoded value
  }
}

// Whether the operation has the one shape that serving can invoke. The export rule still decides
// test by test from the attributes; this only says whether an invoker can be made.
template <class Traits>
constexpr bool InvocableShape() {
  if constexpr (boost::mp11::mp_size<typename Traits::Args>::value != 2) {
    return false;
  } else {
    using A1 = boost::mp11::mp_at_c<typename Traits::Args, 0>;
    using A2 = boost::mp11::mp_at_c<typename Traits::Args, 1>;
    using P1 = InputType<A1>;
    return std::is_same_v<typename Traits::Ret, platform::Error> && std::is_pointer_v<A2> &&
           !std::is_pointer_v<std::remove_pointer_t<A2>> && !std::is_pointer_v<Stored<P1>> &&
           wire::detail::Encodable<std::remove_cv_t<Stored<P1>>>() &&
           wire::detail::Encodable<std::remove_pointer_t<A2>>();
  }
}

// One operation of the table of `Rcvr` (T* or T), invoked on an `Obj` (T, or const T for a value).
template <class D, class Rcvr, class Obj>
Method MakeMethod() {
  using Traits = MemFn<std::remove_cv_t<decltype(D::pointer)>>;
  Method m;
  m.name = D::name;
  m.pkgPath = IsExported(m.name) ? std::string() : AttrsOf<std::remove_cv_t<Obj>>().PkgPath();
  m.type.in.push_back(&AttrsOf<Rcvr>());
  boost::mp11::mp_for_each<boost::mp11::mp_transform<boost::mp11::mp_identity, typename Traits::Args>>(
      [&](auto id) { m.type.in.push_back(&AttrsOf<InputType<typename decltype(id)::type>>()); });
  m.type.out = Results<typename Traits::Ret>::Get();
  if constexpr (InvocableShape<Traits>()) {
    using A1 = boost::mp11::mp_at_c<typename Traits::Args, 0>;
    using A2 = boost::mp11::mp_at_c<typename Traits::Args, 1>;
    m.invoke = &InvokeShape<D::pointer, Obj>;
    m.arg = &kFreshOps<Stored<InputType<A1>>>;
    m.reply = &kFreshOps<std::remove_pointer_t<A2>>;
  }
  return m;
}

// The operation table of T when a value of it is held as `Rcvr` (T for a registered value, whose
// table has only the const member functions; T* for a registered pointer, which has all).
template <class T, bool kPointer>
MethodTable BuildTable() {
  MethodTable table;
  if constexpr (boost::describe::has_describe_members<T>::value) {
    using Fns = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_function |
                                                         boost::describe::mod_inherited>;
    boost::mp11::mp_for_each<Fns>([&](auto d) {
      using D = decltype(d);
      using Traits = MemFn<std::remove_cv_t<decltype(D::pointer)>>;
      if constexpr (kPointer) {
        table.methods.push_back(MakeMethod<D, T*, T>());
      } else if constexpr (Traits::kConst) {
        table.methods.push_back(MakeMethod<D, T, const T>());
      }
    });
  }
  std::stable_sort(table.methods.begin(), table.methods.end(),
                   [](const Method& a, const Method& b) { return a.name < b.name; });
  for (size_t i = 0; i < table.methods.size(); ++i) table.methods[i].index = static_cast<int>(i);
  return table;
}

}  // namespace rpc::detail
