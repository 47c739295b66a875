#pragma once
// Public. Record declarations and run-time type attributes.
//
// A record that travels in calls is declared once, in its own namespace, after its definition:
//
//   namespace cluster {
//   struct CPing {
//     int64_t TimeStamp = 0;
//   };
//   RECORD(cluster, CPing, (TimeStamp))
//   }  // namespace cluster
//
// The macro declares the record's public fields to Boost.Describe and gives it a package and a type
// name, so that the serialisation, the call server's export rule and the debug page all read the same
// facts. A record without fields is declared with an empty list: RECORD(rpc, EmptyBody, ()).
// Records must not contain themselves (directly or through lists and maps).
//
// platform::TypeOf<T>() gives the attributes of ANY type T (records, built-in kinds, lists, maps,
// pointers, the error type, other classes); see TypeInfo below.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "platform/error.hpp"

namespace platform {

// What kind of type a TypeInfo describes. KindName gives the lower-case texts "bool", "int8", ...,
// "int64", "uint8", ..., "uint64", "float32", "float64", "string", "slice", "map", "ptr", "struct",
// "interface", "func", "invalid".
enum class Kind : uint8_t {
  Invalid,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,
  Slice,      // std::vector<E>; a std::vector<uint8_t> is a slice of uint8 (carried as bytes)
  Map,        // std::map<K, V> and std::unordered_map<K, V>
  Ptr,        // T*
  Struct,     // a record, or any other class
  Interface,  // platform::Error, and abstract classes
  Func,       // functions and pointers to members
};

std::string_view KindName(Kind kind);

class TypeInfo;

// One declared field of a record, in declaration order.
struct FieldInfo {
  std::string name;
  const TypeInfo* type;
};

// The run-time attributes of one C++ type. Immutable, made once per type and kept until exit, so
// two TypeInfo are the same type exactly when their addresses are equal (compare &TypeOf<A>() with
// &TypeOf<B>()). Thread-safe.
//
//   C++ type                        Kind       Name()       PkgPath()   String()
//   bool, int32_t, int64_t, ...     Bool, ...  "bool", ...  ""          "bool", "int32", "int64"
//   uint8_t ... uint64_t            Uint8...   "uint8"...   ""          "uint8" ... "uint64"
//   float, double                   Float32/64 "float32"... ""          "float32", "float64"
//   std::string                     String     "string"     ""          "string"
//   platform::Error                 Interface  "error"      ""          "error"
//   std::vector<std::string>        Slice      ""           ""          "[]string"
//   std::map<std::string, int64_t>  Map        ""           ""          "map[string]int64"
//   RECORD(cluster, CPing, ...)     Struct     "CPing"      "cluster"   "cluster.CPing"
//   cluster::CPing*                 Ptr        ""           ""          "*cluster.CPing"
//   cluster::CPing**                Ptr        ""           ""          "**cluster.CPing"
//   other class ns::a::Foo          Struct     "Foo"        "a"         "a.Foo"
//   other class in the global ns    Struct     "Foo"        "main"      "main.Foo"
//   abstract class ns::IService     Interface  "IService"   "ns"        "ns.IService"
//   enum ns::Color : int            Int32      "Color"      "ns"        "ns.Color"
//
// Integer types are named by size and signedness (int and int32_t are one type, "int32"; long and
// long long are "int64"). TypeOf drops references and const: TypeOf<const T&>() is TypeOf<T>().
// Types other than records, built-in kinds, lists, maps and pointers take their package and name
// from the C++ qualified name: the innermost namespace is the package, "main" for the global one.
// Predeclared types and types without a name (lists, maps, pointers) have an empty package.
class TypeInfo {
 public:
  struct Init {
    platform::Kind kind = platform::Kind::Invalid;
    std::string name;
    std::string pkgPath;
    std::string str;
    const TypeInfo* elem = nullptr;
    const TypeInfo* key = nullptr;
    std::vector<FieldInfo> fields;
    bool record = false;
  };
  explicit TypeInfo(Init init) : init_(std::move(init)) {}
  TypeInfo(const TypeInfo&) = delete;
  TypeInfo& operator=(const TypeInfo&) = delete;

  platform::Kind Kind() const { return init_.kind; }
  // The type's own name; empty for a type without a name (list, map, pointer).
  const std::string& Name() const { return init_.name; }
  // The package of a named type; empty for predeclared types and types without a name.
  const std::string& PkgPath() const { return init_.pkgPath; }
  // The printable name: package, ".", name for a named type; "*" per pointer level; "[]E"; "map[K]V".
  const std::string& String() const { return init_.str; }
  // Ptr: the type pointed to; Slice: the element; Map: the value type. Otherwise nullptr.
  const TypeInfo* Elem() const { return init_.elem; }
  // Map: the key type. Otherwise nullptr.
  const TypeInfo* Key() const { return init_.key; }
  // Record: its declared fields in order. Otherwise empty.
  const std::vector<FieldInfo>& Fields() const { return init_.fields; }
  // Declared with RECORD, so the serialisation can carry it.
  bool IsRecord() const { return init_.record; }
  // How many pointer levels lead to a type that is no pointer (0 for a non-pointer).
  int PointerLevels() const {
    int n = 0;
    for (const TypeInfo* t = this; t->Kind() == platform::Kind::Ptr; t = t->Elem()) ++n;
    return n;
  }

 private:
  const Init init_;
};

// What RECORD attaches to a record type (found by argument-dependent lookup).
struct RecordName {
  const char* package;
  const char* name;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class P>
struct MemberType;
template <class C, class M>
struct MemberType<M C::*> {
  using type = M;
};

// Integer types by size and signedness, so that int and int32_t share one TypeInfo.
template <class T>
struct Canonical {
  using type = T;
};
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Canonical<T> {
  using type = std::conditional_t<
      std::is_signed_v<T>,
      std::conditional_t<sizeof(T) == 1, int8_t,
                         std::conditional_t<sizeof(T) == 2, int16_t, std::conditional_t<sizeof(T) == 4, int32_t, int64_t>>>,
      std::conditional_t<sizeof(T) == 1, uint8_t,
                         std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>>;
};

template <class T>
concept DeclaredRecord = boost::describe::has_describe_members<T>::value && requires(T* p) {
  { platform_record_name(p) } -> std::same_as<RecordName>;
};

// The demangled C++ name of `type` split into package (innermost namespace, "main" for none) and name.
void QualifiedName(const std::type_info& type, std::string* pkg, std::string* name);
// A TypeInfo for a predeclared kind.
TypeInfo::Init Predeclared(Kind kind);

template <class T>
const TypeInfo& Info();

template <class T>
TypeInfo::Init Build() {
  TypeInfo::Init in;
  if constexpr (std::is_same_v<T, bool>) {
    in = Predeclared(Kind::Bool);
  } else if constexpr (std::is_integral_v<T>) {
    constexpr int size = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    in = Predeclared(static_cast<Kind>((std::is_signed_v<T> ? static_cast<int>(Kind::Int8) : static_cast<int>(Kind::Uint8)) + size));
  } else if constexpr (std::is_same_v<T, float>) {
    in = Predeclared(Kind::Float32);
  } else if constexpr (std::is_same_v<T, double>) {
    in = Predeclared(Kind::Float64);
  } else if constexpr (std::is_same_v<T, std::string>) {
    in = Predeclared(Kind::String);
  } else if constexpr (std::is_same_v<T, Error>) {
    in.kind = Kind::Interface;
    in.name = "error";
    in.str = "error";
  } else if constexpr (IsVector<T>::value) {
    in.kind = Kind::Slice;
    in.elem = &Info<typename T::value_type>();
    in.str = "[]" + in.elem->String();
  } else if constexpr (IsMap<T>::value) {
    in.kind = Kind::Map;
    in.key = &Info<typename T::key_type>();
    in.elem = &Info<typename T::mapped_type>();
    in.str = "map[" + in.key->String() + "]" + in.elem->String();
  } else if constexpr (std::is_pointer_v<T>) {
    in.kind = Kind::Ptr;
    in.elem = &Info<std::remove_pointer_t<T>>();
    in.str = "*" + in.elem->String();
  } else if constexpr (DeclaredRecord<T>) {
    const RecordName rn = platform_record_name(static_cast<T*>(nullptr));
    in.kind = Kind::Struct;
    in.record = true;
    in.name = rn.name;
    in.pkgPath = rn.package;
    in.str = in.pkgPath + "." + in.name;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
      using M = typename MemberType<std::remove_cv_t<decltype(d.pointer)>>::type;
      in.fields.push_back(FieldInfo{d.name, &Info<M>()});
    });
  } else if constexpr (std::is_function_v<T> || std::is_member_pointer_v<T>) {
    in.kind = Kind::Func;
    std::string pkg;
    QualifiedName(typeid(T), &pkg, &in.str);
  } else if constexpr (std::is_enum_v<T> || std::is_class_v<T> || std::is_union_v<T>) {
    if constexpr (std::is_enum_v<T>) {
      in.kind = Build<typename Canonical<std::underlying_type_t<T>>::type>().kind;
    } else {
      in.kind = std::is_abstract_v<T> ? Kind::Interface : Kind::Struct;
    }
    QualifiedName(typeid(T), &in.pkgPath, &in.name);
    in.str = in.pkgPath + "." + in.name;
  } else {
    in.kind = Kind::Invalid;
    std::string pkg;
    QualifiedName(typeid(T), &pkg, &in.str);
  }
  return in;
}

template <class T>
const TypeInfo& Info() {
  using U = typename Canonical<std::remove_cv_t<std::remove_reference_t<T>>>::type;
  if constexpr (!std::is_same_v<U, T>) {
    return Info<U>();
  } else {
    static const TypeInfo* const info = new TypeInfo(Build<T>());  // kept until exit, never destroyed
    return *info;
  }
}

}  // namespace detail

// The attributes of T. Thread-safe; the first call for a type builds them.
template <class T>
const TypeInfo& TypeOf() {
  return detail::Info<T>();
}

}  // namespace platform

// Declares record `Type` of `package` with the public fields listed in `Fields`, e.g.
// RECORD(main, CTestData, (Bbbb, Cccc, Ddd)). Use at namespace scope, in the namespace of Type.
#define RECORD(package, Type, Fields)                                       \
  BOOST_DESCRIBE_STRUCT(Type, (), Fields)                                   \
  [[maybe_unused]] inline constexpr ::platform::RecordName platform_record_name(Type*) { \
    return ::platform::RecordName{#package, #Type};                         \
  }
