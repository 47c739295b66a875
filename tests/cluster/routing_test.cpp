#include "cluster/cluster.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/cluster/test_files.hpp"

namespace {

using Ids = std::vector<int64_t>;

// Node 1 (N1) hosts CTest and Self and links to N2, N3 and twice to N4, not to itself.
constexpr const char* kRoutingFile = R"({"NodeList":[
  {"NodeID":1,"NodeName":"N1","ServiceList":["CTest","Self"],"ClusterNode":["N2","N3","N4","N4"]},
  {"NodeID":2,"NodeName":"N2","ServiceList":["CTest","Echo"]},
  {"NodeID":3,"NodeName":"N3","ServiceList":["Echo"]},
  {"NodeID":4,"NodeName":"N4","ServiceList":["Twice"]}]})";

// Node 1 links to itself and to N2; both host CTest, only N1 hosts Mine.
constexpr const char* kSelfLinkedFile = R"({"NodeList":[
  {"NodeID":1,"NodeName":"N1","ServiceList":["CTest","Mine"],"ClusterNode":["N1","N2"]},
  {"NodeID":2,"NodeName":"N2","ServiceList":["CTest"]}]})";

std::unique_ptr<cluster::CCluster> MakeCluster(const cluster_test::TempFile& file, const std::string& arg) {
  cluster::ClusterOptions o;
  o.args = std::vector<std::string>{"prog", arg};
  o.configPath = file.Path();
  auto c = std::make_unique<cluster::CCluster>(o);
  testing::internal::CaptureStdout();
  const platform::Error err = c->Init();
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err.Text();
  return c;
}

struct RouteCase {
  std::string address;
  Ids ids;
  std::string name;  // "(unset)" when nothing is stored
};

void CheckRoutes(const cluster::CCluster& c, const std::vector<RouteCase>& cases) {
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.address);
    std::string name = "(unset)";
    EXPECT_EQ(c.GetNodeList(rc.address, &name), rc.ids);
    EXPECT_EQ(name, rc.name);
  }
}

TEST(CallRouting, RoutesEveryAddressForm) {
  cluster_test::TempFile file(kRoutingFile);
  auto c = MakeCluster(file, "NodeId=1");
  CheckRoutes(*c, {
                      // Service.Method: the linked nodes that host the service, never the unlinked self.
                      {"CTest.RPC_LogTicker2", {2}, "CTest.RPC_LogTicker2"},
                      {"Echo.M", {2, 3}, "Echo.M"},
                      {"Twice.M", {4, 4}, "Twice.M"},
                      {"Self.M", {}, "Self.M"},
                      {"None.M", {}, "None.M"},
                      {"CTest.", {2}, "CTest."},
                      {"ctest.M", {}, "ctest.M"},
                      // _Service.Method: the current node, whatever it hosts; one "_" removed.
                      {"_CTest.RPC_LogTicker2", {1}, "CTest.RPC_LogTicker2"},
                      {"_Nothing.M", {1}, "Nothing.M"},
                      {"__CTest.M", {1}, "_CTest.M"},
                      {"_.M", {1}, ".M"},
                      // An empty service part is looked up as an empty name.
                      {".M", {}, ".M"},
                      {"..M", {}, ".M"},
                      // Three parts with an empty node part route like two.
                      {".CTest.M", {2}, "CTest.M"},
                      {"._CTest.M", {1}, "CTest.M"},
                      {".Echo.M", {2, 3}, "Echo.M"},
                      // Node.Service.Method.
                      {"N2.CTest.M", {2}, "CTest.M"},
                      {"N3.Echo.M", {3}, "Echo.M"},
                      {"N3.CTest.M", {}, "CTest.M"},
                      {"N4.Twice.M", {4, 4}, "Twice.M"},
                      {"N1.Anything.M", {1}, "Anything.M"},
                      {"N1._CTest.M", {1}, "_CTest.M"},
                      {"N2._CTest.M", {}, "_CTest.M"},
                      {"N9.CTest.M", {}, "CTest.M"},
                      {"n2.CTest.M", {}, "CTest.M"},
                      // Any other part count names no node and stores nothing.
                      {"NoDot", {}, "(unset)"},
                      {"", {}, "(unset)"},
                      {"N2.CTest.M.x", {}, "(unset)"},
                      {"...", {}, "(unset)"},
                  });
}

TEST(CallRouting, SelfLinkedNodeFindsItselfByService) {
  cluster_test::TempFile file(kSelfLinkedFile);
  auto c = MakeCluster(file, "NodeId=1");
  CheckRoutes(*c, {
                      {"Mine.M", {1}, "Mine.M"},
                      {"CTest.M", {1, 2}, "CTest.M"},
                      {"N1.Mine.M", {1, 1}, "Mine.M"},
                      {"N1.Other.M", {1}, "Other.M"},
                      {"N2.CTest.M", {2}, "CTest.M"},
                  });
}

TEST(CallRouting, UnlistedNodeIsIdZeroWithAnEmptyName) {
  cluster_test::TempFile file(kRoutingFile);
  auto c = MakeCluster(file, "NodeId=77");
  CheckRoutes(*c, {
                      {"CTest.M", {}, "CTest.M"},
                      {"_CTest.M", {0}, "CTest.M"},
                      {"N2.CTest.M", {}, "CTest.M"},
                  });
}

}  // namespace
