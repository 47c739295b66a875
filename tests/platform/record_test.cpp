/*
 * Checks the run-time type descriptions that TypeOf returns for C++ types. The sample types below
 * each stand for one case: a registered record, an abstract class, an unregistered struct, an enum
 * and a type outside any namespace. One test goes through a table of kinds and names, the other
 * checks object identity, element links, fields and pointer depth.
 */
#include "platform/record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cluster {
struct CPing {
  int64_t TimeStamp = 0;
};
// Lists the fields for TypeOf; this is what makes IsRecord true and fills Fields.
RECORD(cluster, CPing, (TimeStamp))

class IService {
 public:
  // The pure virtual Run below makes the class abstract, and abstract classes are reported as
  // Interface rather than Struct.
  virtual ~IService() = default;
  virtual void Run() = 0;
};
// Has no RECORD line: it still gets a name, a package and the kind Struct, but does not count as a
// record.
struct lowerCase {};
// An enum keeps its own name but takes the kind of its underlying type, here Uint8.
enum class Color : uint8_t { Red };
}  // namespace cluster

// Types in the global namespace are reported under the package "main".
struct GlobalThing {};

namespace {

// Holds the type by reference, which works because TypeOf returns a lasting object rather than a
// temporary.
struct Row {
  const char* name;
  const platform::TypeInfo& type;
  platform::Kind kind;
  std::string typeName;
  std::string pkg;
  std::string str;
};

TEST(TypeOf, GivesKindNamePackageAndPrintableName) {
  using platform::Kind;
  using platform::TypeOf;
  // Columns are label, type, kind, name, package and printed form. Lists, maps and pointers have
  // no name or package of their own, only a printed form built from their parts, such as
  // "map[string]int64". The int64_t and long long rows are separate because these can be distinct
  // C++ types of the same size. The last row shows that const and reference are dropped.
  const Row rows[] = {
      {"bool", TypeOf<bool>(), Kind::Bool, "bool", "", "bool"},
      {"int", TypeOf<int>(), Kind::Int32, "int32", "", "int32"},
      {"int64", TypeOf<int64_t>(), Kind::Int64, "int64", "", "int64"},
      {"long long", TypeOf<long long>(), Kind::Int64, "int64", "", "int64"},
      {"uint8", TypeOf<uint8_t>(), Kind::Uint8, "uint8", "", "uint8"},
      {"uint64", TypeOf<uint64_t>(), Kind::Uint64, "uint64", "", "uint64"},
      {"double", TypeOf<double>(), Kind::Float64, "float64", "", "float64"},
      {"string", TypeOf<std::string>(), Kind::String, "string", "", "string"},
      {"error", TypeOf<platform::Error>(), Kind::Interface, "error", "", "error"},
      {"list", TypeOf<std::vector<std::string>>(), Kind::Slice, "", "", "[]string"},
      {"bytes", TypeOf<std::vector<uint8_t>>(), Kind::Slice, "", "", "[]uint8"},
      {"map", TypeOf<std::map<std::string, int64_t>>(), Kind::Map, "", "", "map[string]int64"},
      {"record", TypeOf<cluster::CPing>(), Kind::Struct, "CPing", "cluster", "cluster.CPing"},
      {"pointer", TypeOf<cluster::CPing*>(), Kind::Ptr, "", "", "*cluster.CPing"},
      {"pointer to pointer", TypeOf<cluster::CPing**>(), Kind::Ptr, "", "", "**cluster.CPing"},
      {"list of records", TypeOf<std::vector<cluster::CPing>>(), Kind::Slice, "", "", "[]cluster.CPing"},
      {"abstract class", TypeOf<cluster::IService>(), Kind::Interface, "IService", "cluster", "cluster.IService"},
      {"pointer to abstract", TypeOf<cluster::IService*>(), Kind::Ptr, "", "", "*cluster.IService"},
      {"lower-case class", TypeOf<cluster::lowerCase>(), Kind::Struct, "lowerCase", "cluster", "cluster.lowerCase"},
      {"global class", TypeOf<GlobalThing>(), Kind::Struct, "GlobalThing", "main", "main.GlobalThing"},
      {"enum", TypeOf<cluster::Color>(), Kind::Uint8, "Color", "cluster", "cluster.Color"},
      {"const reference", TypeOf<const cluster::CPing&>(), Kind::Struct, "CPing", "cluster", "cluster.CPing"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.type.Kind(), r.kind);
    EXPECT_EQ(r.type.Name(), r.typeName);
    EXPECT_EQ(r.type.PkgPath(), r.pkg);
    EXPECT_EQ(r.type.String(), r.str);
  }
}

// Comparing addresses rather than contents proves that equal types share one object, so callers
// can compare types by pointer.
TEST(TypeOf, GivesOneInstancePerTypeWithElementsFieldsAndPointerLevels) {
  using platform::TypeOf;
  EXPECT_EQ(&TypeOf<int>(), &TypeOf<int32_t>());
  // Elem returns a pointer; [0] dereferences it so that the address of the element type can be
  // compared.
  EXPECT_EQ(&TypeOf<cluster::CPing*>().Elem()[0], &TypeOf<cluster::CPing>());
  EXPECT_NE(&TypeOf<cluster::CPing>(), &TypeOf<cluster::CPing*>());
  EXPECT_EQ(TypeOf<cluster::CPing**>().PointerLevels(), 2);
  EXPECT_EQ(TypeOf<cluster::CPing>().PointerLevels(), 0);
  EXPECT_TRUE(TypeOf<cluster::CPing>().IsRecord());
  EXPECT_FALSE(TypeOf<cluster::lowerCase>().IsRecord());
  ASSERT_EQ(TypeOf<cluster::CPing>().Fields().size(), 1u);
  EXPECT_EQ(TypeOf<cluster::CPing>().Fields()[0].name, "TimeStamp");
  EXPECT_EQ(TypeOf<cluster::CPing>().Fields()[0].type, &TypeOf<int64_t>());
  using IntToBool = std::map<int32_t, bool>;
  EXPECT_EQ(TypeOf<IntToBool>().Key(), &TypeOf<int32_t>());
  EXPECT_EQ(TypeOf<IntToBool>().Elem(), &TypeOf<bool>());
  EXPECT_EQ(platform::KindName(TypeOf<cluster::CPing*>().Kind()), "ptr");
  // A class template instance with no special treatment falls back to the kind "struct".
  EXPECT_EQ(platform::KindName(TypeOf<std::function<void()>>().Kind()), "struct");
}

}  // namespace
