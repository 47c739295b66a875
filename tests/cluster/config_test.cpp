/*
 * Exercises how a cluster object reads its node id from the command line, loads a JSON node list
 * and builds its lookup tables from it. A typical test puts JSON text in a temporary file, passes
 * the path and arguments through Options, runs Init with standard output captured, then queries
 * the tables. Init has to succeed before Config() may be dereferenced, which is why success is
 * asserted first. Start is not called here, so no links between nodes are involved.
 */
#include "cluster/cluster.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "cluster/config_file.hpp"
#include "tests/cluster/test_files.hpp"

namespace {

using Ids = std::vector<int64_t>;

// Holds two deliberate duplicates: N1 links to N2 twice, and id 2 belongs to both N2 and N3. The
// first must show up as repeated entries in the link tables, the second as the later node winning
// in the id table.
constexpr const char* kWorkedExample = R"({"NodeList":[
  {"NodeID":1,"NodeName":"N1","ServerAddr":"127.0.0.1:3001","ServiceList":["CTest"],"ClusterNode":["N1","N2","N2"]},
  {"NodeID":2,"NodeName":"N2","ServerAddr":"127.0.0.1:3002","ServiceList":["CTest","WSServerService"],"ClusterNode":["N1"]},
  {"NodeID":2,"NodeName":"N3","ServerAddr":"","ServiceList":[],"ClusterNode":[]}
]})";

// Runs Init of a fresh cluster object on `file` with the command line `args`; returns the error text
// ("<nil>" for none) and what was printed.
struct InitResult {
  std::string error;
  std::string printed;
};
// Takes the object by reference so that the caller can inspect its tables afterwards. The capture
// begins before Init and is ended in the return statement, so it holds just what Init wrote to
// standard output.
InitResult RunInit(cluster::CCluster& c) {
  testing::internal::CaptureStdout();
  const platform::Error err = c.Init();
  return {platform::ToString(err), testing::internal::GetCapturedStdout()};
}

cluster::ClusterOptions Options(std::vector<std::string> args, const std::string& path) {
  cluster::ClusterOptions o;
  o.args = std::move(args);
  o.configPath = path;
  return o;
}

TEST(ClusterInit, AcceptsOnlyTheExactNodeIdArgument) {
  cluster_test::TempFile file(R"({"NodeList":[{"NodeID":1},{"NodeID":7},{"NodeID":-3},{"NodeID":0}]})");
  const std::string kParam = "param error not find NodeId=number";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "<nil>" when Init works
    int64_t current;
  };
  // The number is the text between the first and second equals sign: "NodeId=1=9" gives 1, while
  // "NodeId==5" gives an empty text and a parse error. Only the argument right after the program
  // name counts, so "other" in front of a valid one is refused. The last row is one above the
  // largest int64_t.
  const Case cases[] = {
      {{"prog", "NodeId=1"}, "<nil>", 1},
      {{"prog", "NodeId=1=9"}, "<nil>", 1},
      {{"prog", "NodeId=+7"}, "<nil>", 7},
      {{"prog", "NodeId=007"}, "<nil>", 7},
      {{"prog", "NodeId=-3"}, "<nil>", -3},
      {{"prog", "NodeId=1", "other"}, "<nil>", 1},
      {{"prog", "NodeId=42"}, "<nil>", 0},  // not in the file: no error, current id 0
      {{"prog", "NodeID=1"}, kParam, 0},
      {{"prog", "nodeid=1"}, kParam, 0},
      {{"prog", " NodeId=1"}, kParam, 0},
      {{"prog", "NodeId"}, kParam, 0},
      {{"prog", "=1"}, kParam, 0},
      {{"prog", ""}, kParam, 0},
      {{"prog"}, kParam, 0},
      {{}, kParam, 0},
      {{"prog", "other", "NodeId=1"}, kParam, 0},
      {{"prog", "NodeId="}, R"(ParseInt: parsing "": invalid syntax)", 0},
      {{"prog", "NodeId==5"}, R"(ParseInt: parsing "": invalid syntax)", 0},
      {{"prog", "NodeId= 1"}, R"(ParseInt: parsing " 1": invalid syntax)", 0},
      {{"prog", "NodeId=1.0"}, R"(ParseInt: parsing "1.0": invalid syntax)", 0},
      {{"prog", "NodeId=0x10"}, R"(ParseInt: parsing "0x10": invalid syntax)", 0},
      {{"prog", "NodeId=9223372036854775808"}, R"(ParseInt: parsing "9223372036854775808": value out of range)", 0},
  };
  for (const auto& c : cases) {
    // Two rows have fewer than two arguments, so the size is checked before args[1] is read.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(no argument)");
    cluster::CCluster cl(Options(c.args, file.Path()));
    const InitResult r = RunInit(cl);
    EXPECT_EQ(r.error, c.error);
    if (c.error == "<nil>") {
      ASSERT_NE(cl.Config(), nullptr);
      EXPECT_EQ(cl.GetCurrentNodeId(), c.current);
    } else {
      EXPECT_EQ(cl.Config(), nullptr);
      EXPECT_EQ(r.printed, "");  // the caller prints argument errors
    }
  }
}

TEST(ClusterInit, PrintsFileErrorsWithoutLineBreakAndKeepsNoTables) {
  cluster_test::TempFile bad(R"({"NodeList":[{"NodeID":"1"}]})");
  cluster::CCluster parse(Options({"prog", "NodeId=1"}, bad.Path()));
  InitResult r = RunInit(parse);
  EXPECT_EQ(r.error, "json: cannot unmarshal string into field NodeList[0].NodeID of type int64");
  EXPECT_EQ(r.printed, r.error);
  EXPECT_EQ(parse.Config(), nullptr);

  // Names a file that is not created, in the temporary file's own directory, so opening it must
  // fail.
  const std::string missing = bad.Dir() + "/none.json";
  cluster::CCluster read(Options({"prog", "NodeId=1"}, missing));
  r = RunInit(read);
  EXPECT_EQ(r.error, "open " + missing + ": No such file or directory");
  EXPECT_EQ(r.printed, r.error);
  EXPECT_EQ(read.Config(), nullptr);

  // A file that never ends is refused at the size cap instead of filling memory.
  const std::string endless = bad.Dir() + "/endless.json";
  ASSERT_EQ(::symlink("/dev/zero", endless.c_str()), 0);
  cluster::CCluster zero(Options({"prog", "NodeId=1"}, endless));
  r = RunInit(zero);
  EXPECT_EQ(r.error, "read " + endless + ": file larger than 4194304 bytes");
  EXPECT_EQ(r.printed, r.error);
  EXPECT_EQ(zero.Config(), nullptr);
}

TEST(ClusterConfig, BuildsTheWorkedExampleTables) {
  cluster_test::TempFile file(kWorkedExample);
  cluster::CCluster c(Options({"prog", "NodeId=1"}, file.Path()));
  const InitResult r = RunInit(c);
  ASSERT_EQ(r.error, "<nil>");
  const cluster::ClusterConfig& cfg = *c.Config();

  // Three list entries but two distinct ids: N3 comes after N2 with the same id 2 and replaces it
  // here. N2 stays reachable by name and through the link tables.
  ASSERT_EQ(cfg.mapIdNode.size(), 2u);
  EXPECT_EQ(cfg.mapIdNode.at(1).NodeName, "N1");
  EXPECT_EQ(*cfg.mapIdNode.at(1).ServiceList, cluster::ServiceSet{"CTest"});
  EXPECT_EQ(cfg.mapIdNode.at(2).NodeName, "N3");
  EXPECT_TRUE(cfg.mapIdNode.at(2).ServiceList->empty());
  EXPECT_EQ(cfg.currentNode.NodeName, "N1");
  EXPECT_EQ(cfg.currentNode.ServerAddr, "127.0.0.1:3001");
  EXPECT_EQ(cfg.mapLocalService, cluster::ServiceSet{"CTest"});
  ASSERT_EQ(cfg.mapClusterNodeService.size(), 2u);
  EXPECT_EQ(cfg.mapClusterNodeService.at("N1").size(), 1u);
  ASSERT_EQ(cfg.mapClusterNodeService.at("N2").size(), 2u);
  EXPECT_EQ(*cfg.mapClusterNodeService.at("N2")[0].ServiceList, (cluster::ServiceSet{"CTest", "WSServerService"}));
  ASSERT_EQ(cfg.mapClusterServiceNode.size(), 2u);
  // One copy from the link to N1 plus two from the double link to N2 make three; duplicates are
  // kept, in link order.
  EXPECT_EQ(cfg.mapClusterServiceNode.at("CTest").size(), 3u);
  // Every copy carries its node's whole service set.
  EXPECT_TRUE(cfg.mapClusterServiceNode.at("CTest")[1].Hosts("WSServerService"));

  EXPECT_EQ(cfg.GetIdByService("CTest"), (Ids{1, 2, 2}));
  EXPECT_EQ(cfg.GetIdByService("WSServerService"), (Ids{2, 2}));
  EXPECT_EQ(cfg.GetIdByService("CPing"), Ids{});
  // Asking for the current node by name yields its id whatever the service, and each linked copy
  // that hosts the service adds another. N1 links to itself, so CTest gives 1 twice, while
  // WSServerService, which N1 does not host, gives it once.
  EXPECT_EQ(c.GetIdByNodeService("N1", "CTest"), (Ids{1, 1}));
  EXPECT_EQ(c.GetIdByNodeService("N1", "WSServerService"), Ids{1});
  EXPECT_EQ(c.GetIdByNodeService("N2", "CTest"), (Ids{2, 2}));
  EXPECT_EQ(c.GetIdByNodeService("N3", "CTest"), Ids{});
  EXPECT_EQ(c.GetIdByNodeService("N3", ""), Ids{});
  EXPECT_TRUE(c.HasLocalService("CTest"));
  EXPECT_FALSE(c.HasLocalService("WSServerService"));
  EXPECT_EQ(c.GetCurrentNodeId(), 1);
  // N3 is found although nothing links to it: lookup by name covers the listed nodes, not just the
  // linked ones.
  EXPECT_EQ(c.GetClusterNode("N3")->ServerAddr, "");
  EXPECT_EQ(c.GetClusterNode("N2")->ClusterNode, std::vector<std::string>{"N1"});
  EXPECT_FALSE(c.GetClusterNode("N4").has_value());

  // The three lines are the tables by id, by linked node name and by service, with keys in sorted
  // order. N3's empty address leaves two spaces in a row.
  EXPECT_EQ(r.printed,
            "map[1:{1 N1 127.0.0.1:3001 map[CTest:true]} 2:{2 N3  map[]}]\n"
            "map[N1:[{1 N1 127.0.0.1:3001 map[CTest:true]}] "
            "N2:[{2 N2 127.0.0.1:3002 map[CTest:true WSServerService:true]} "
            "{2 N2 127.0.0.1:3002 map[CTest:true WSServerService:true]}]]\n"
            "map[CTest:[{1 N1 127.0.0.1:3001 map[CTest:true]} "
            "{2 N2 127.0.0.1:3002 map[CTest:true WSServerService:true]} "
            "{2 N2 127.0.0.1:3002 map[CTest:true WSServerService:true]}] "
            "WSServerService:[{2 N2 127.0.0.1:3002 map[CTest:true WSServerService:true]} "
            "{2 N2 127.0.0.1:3002 map[CTest:true WSServerService:true]}]]\n");
}

// A and C both carry the current id 5. The later one, C, becomes the current node, but local
// services and links are gathered from both.
TEST(ClusterConfig, SharedCurrentIdCollectsServicesAndLinksOfEveryObject) {
  cluster_test::TempFile file(R"({"NodeList":[
    {"NodeID":5,"NodeName":"A","ServiceList":["S1"],"ClusterNode":["B"]},
    {"NodeID":6,"NodeName":"B","ServiceList":["S3"],"ClusterNode":["A"]},
    {"NodeID":5,"NodeName":"C","ServiceList":["S2","S2"],"ClusterNode":["B","Nobody"]}]})");
  cluster::CCluster c(Options({"prog", "NodeId=5"}, file.Path()));
  ASSERT_EQ(RunInit(c).error, "<nil>");
  const auto& cfg = *c.Config();
  EXPECT_EQ(cfg.currentNode.NodeName, "C");
  EXPECT_EQ(*cfg.currentNode.ServiceList, cluster::ServiceSet{"S2"});
  // Compares the pointers themselves, not the contents as the line above does.
  EXPECT_EQ(cfg.mapIdNode.at(5).ServiceList, cfg.currentNode.ServiceList);  // one shared set
  EXPECT_EQ(cfg.mapLocalService, (cluster::ServiceSet{"S1", "S2"}));
  // B lists S3 in the file, yet its entry in the id table has an empty set; S3 is found through
  // the linked copies instead.
  EXPECT_TRUE(cfg.mapIdNode.at(6).ServiceList->empty());
  EXPECT_EQ(cfg.GetIdByService("S3"), (Ids{6, 6}));  // B linked twice
  EXPECT_EQ(cfg.mapClusterNodeService.count("Nobody"), 0u);
  EXPECT_EQ(c.GetIdByNodeService("C", "Anything"), Ids{5});
  EXPECT_EQ(c.GetIdByNodeService("A", "S1"), Ids{});  // A is not linked
}

TEST(ClusterConfig, FileWithoutNodesGivesEmptyTables) {
  for (const char* text : {"{}", "null", R"({"NodeList":[]})", R"({"nodeLIST":null,"mapIdNode":{"1":2}})"}) {
    SCOPED_TRACE(text);
    cluster_test::TempFile file(text);
    cluster::CCluster c(Options({"prog", "NodeId=1"}, file.Path()));
    const InitResult r = RunInit(c);
    ASSERT_EQ(r.error, "<nil>");
    EXPECT_EQ(r.printed, "map[]\nmap[]\nmap[]\n");
    EXPECT_EQ(c.GetCurrentNodeId(), 0);
    EXPECT_EQ(c.Config()->GetIdByService("CTest"), Ids{});
    EXPECT_FALSE(c.HasLocalService("CTest"));
    // With no matching node the current node keeps id 0 and an empty name, so an empty name
    // matches it and returns 0.
    EXPECT_EQ(c.GetIdByNodeService("", "CTest"), Ids{0});
    EXPECT_EQ(c.GetIdByNodeService("N1", "CTest"), Ids{});
  }
}

TEST(ClusterConfig, LinksManyNamesByIndex) {
  // 40,000 nodes; the current node links to every one of them, and to N7 twice.
  constexpr int kNodes = 40000;
  // Leaves the link array open after the first N7. The loop below appends N0 to N39999, N7 among
  // them, giving 40,001 links.
  std::string text = R"({"NodeList":[{"NodeID":0,"NodeName":"N0","ServiceList":["S"],"ClusterNode":["N7")";
  for (int i = 0; i < kNodes; ++i) text += ",\"N" + std::to_string(i) + "\"";
  text += "]}";
  // Starts at 1 because node 0 is already written above. The whole text comes to roughly 2.6
  // million bytes, so a much larger kNodes would run into the 4194304-byte file cap.
  for (int i = 1; i < kNodes; ++i) {
    text += ",{\"NodeID\":" + std::to_string(i) + ",\"NodeName\":\"N" + std::to_string(i) + "\",\"ServiceList\":[\"S\"]}";
  }
  text += "]}";
  cluster_test::TempFile file(text);
  cluster::CCluster c(Options({"prog", "NodeId=0"}, file.Path()));
  testing::internal::CaptureStdout();
  ASSERT_FALSE(c.Init());
  (void)testing::internal::GetCapturedStdout();
  const cluster::ClusterConfig& cfg = *c.Config();
  // The two N7 links share one key, so there are 40,000 keys for 40,001 links.
  EXPECT_EQ(cfg.mapClusterNodeService.size(), size_t{kNodes});
  EXPECT_EQ(cfg.mapClusterNodeService.at("N7").size(), 2u);
  const Ids s = cfg.GetIdByService("S");
  ASSERT_EQ(s.size(), size_t{kNodes} + 1);
  // Ids follow link order: the extra N7 comes first, then N0, and N39999 is last.
  EXPECT_EQ(s[0], 7);
  EXPECT_EQ(s[1], 0);
  EXPECT_EQ(s.back(), kNodes - 1);
  EXPECT_EQ(c.GetIdByNodeService("N39999", "S"), Ids{39999});
}

TEST(ClusterConfig, ProcessWideObjectIsMadeOnce) {
  // Compares addresses, so a second object with equal contents would fail.
  EXPECT_EQ(&cluster::InstanceClusterMgr(), &cluster::InstanceClusterMgr());
}

}  // namespace
