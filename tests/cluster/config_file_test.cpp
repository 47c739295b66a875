/*
 * Feeds literal texts to cluster::ParseClusterFile and cluster::ParseNodeId and compares the
 * returned value and the error text. Most tests walk a local table, one row per input, and
 * SCOPED_TRACE puts the row's label into a failure message. The tests share no state and open no
 * file, so they can run alone or in any order.
 */
#include "cluster/config_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace {

using cluster::CNodeCfg;

// Rows are filled by position, so a new field belongs at the end or every row shifts.
struct GoodCase {
  const char* name;
  std::string text;
  // The whole expected list, in file order. Each node is written as id, name, address, service
  // list, cluster list, and {} stands for a node with every field at its default. An empty list
  // still means the parse succeeds.
  std::vector<CNodeCfg> nodes;
};

TEST(ClusterFile, ReadsNodeListsByTheFieldRules) {
  // Key matching ignores letter case, so "NodeID":1 followed by "nodeid":2 is one repeated key and
  // yields id 2. A null element still counts as a node: the null row gives two nodes, not one. The
  // unknown key "currentNode" holds 9223372036854775808, one above INT64_MAX, and passes because
  // skipped values are not range-checked; the same number as a NodeID is an error in the table of
  // bad texts.
  const GoodCase cases[] = {
      {"all fields",
       R"({"NodeList":[{"NodeID":1,"NodeName":"N1","ServerAddr":"127.0.0.1:3001",
           "ServiceList":["CTest","WSServerService"],"ClusterNode":["N1","N2"]}]})",
       {{1, "N1", "127.0.0.1:3001", {"CTest", "WSServerService"}, {"N1", "N2"}}}},
      {"keys in other letter cases",
       R"({"nodelist":[{"NODEID":2,"nodename":"N2","serveraddr":"h:1","SERVICELIST":["S"],"clusterNODE":["N1"]}]})",
       {{2, "N2", "h:1", {"S"}, {"N1"}}}},
      {"unknown keys skipped whatever their value",
       R"({"mapIdNode":{"1":{"NodeID":"x"}},"NodeList":[{"NodeID":3,"Extra":[1,2.5,{"a":null}],"x":true}],
           "currentNode":9223372036854775808, "port": 1.5})",
       {{3, "", "", {}, {}}}},
      {"null leaves fields zero", R"({"NodeList":[{"NodeID":null,"NodeName":null,"ServiceList":null}, null]})",
       {{0, "", "", {}, {}}, {}}},
      {"null in a name list is an empty name", R"({"NodeList":[{"ServiceList":["a",null]}]})",
       {{0, "", "", {"a", ""}, {}}}},
      {"whole value null", "null", {}},
      {"object without NodeList", R"( {"Other":[]} )", {}},
      {"empty NodeList with white space around", " \r\n\t{\"NodeList\" : [ ] }\n\n", {}},
      {"NodeList null", R"({"NodeList":null})", {}},
      {"extreme ids and minus zero",
       R"({"NodeList":[{"NodeID":9223372036854775807},{"NodeID":-9223372036854775808},{"NodeID":-0}]})",
       {{INT64_MAX, "", "", {}, {}}, {INT64_MIN, "", "", {}, {}}, {0, "", "", {}, {}}}},
      {"escapes and UTF-8 in names", R"({"NodeList":[{"NodeName":"N\u00e9\"1\"","ServiceList":["服务"]}]})",
       {{0, "N\xc3\xa9\"1\"", "", {"服务"}, {}}}},
      {"repeated key, the later value holds", R"({"NodeList":[{"NodeID":1,"nodeid":2}]})", {{2, "", "", {}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [nodes, err] = cluster::ParseClusterFile(c.text);
    // ASSERT leaves the whole test at the first text that fails to parse, so later rows do not
    // run; a mere mismatch of nodes lets the loop go on.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(nodes, c.nodes);
  }
}

struct BadCase {
  const char* name;
  // Built from a C string literal, so a row with an embedded zero byte would be cut short there.
  std::string text;
  // Compared in full, so rewording a parser message means changing its rows here.
  std::string error;
};

TEST(ClusterFile, RejectsBadTextsNamingWhatIsWrong) {
  // Lines and columns count from 1, list indexes in field paths from 0. In the trailing comma row
  // for a list, column 27 is the "]" after the comma; in the truncated row the text has 24
  // characters and the error points one past them, at 25. Numbers are quoted as the file spells
  // them, so 1e2 stays 1e2, and 1.0 is refused although its value is whole.
  const BadCase cases[] = {
      {"empty file", "", "json: unexpected end of JSON input at line 1 column 1"},
      {"white space only", "  \n", "json: unexpected end of JSON input at line 2 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "json: the text begins with a byte-order mark, which is not allowed"},
      {"trailing comma in an object", "{\"NodeList\":[],\n}", "json: syntax error at line 2 column 1"},
      {"trailing comma in a list", R"({"NodeList":[{"NodeID":1},]})", "json: syntax error at line 1 column 27"},
      {"text after the value", "{} x", "json: invalid character \"x\" after top-level value at line 1 column 4"},
      {"second value", "{}{}", "json: invalid character \"{\" after top-level value at line 1 column 3"},
      {"truncated", R"({"NodeList":[{"NodeID":1)", "json: unexpected end of JSON input at line 1 column 25"},
      {"comment", "{/* note */}", "json: syntax error at line 1 column 2"},
      {"invalid UTF-8", "{\"NodeList\":[{\"NodeName\":\"\xff\"}]}", "json: syntax error at line 1 column 27"},
      {"NodeID with a fraction", R"({"NodeList":[{"NodeID":1.5}]})",
       "json: cannot unmarshal number 1.5 into field NodeList[0].NodeID of type int64: a fraction or exponent"},
      {"NodeID 1.0", R"({"NodeList":[{"NodeID":1.0}]})",
       "json: cannot unmarshal number 1.0 into field NodeList[0].NodeID of type int64: a fraction or exponent"},
      {"NodeID with an exponent", R"({"NodeList":[{},{"NodeID":1e2}]})",
       "json: cannot unmarshal number 1e2 into field NodeList[1].NodeID of type int64: a fraction or exponent"},
      {"NodeID as a string", R"({"NodeList":[{"NodeID":"1"}]})",
       "json: cannot unmarshal string into field NodeList[0].NodeID of type int64"},
      {"NodeID above int64", R"({"NodeList":[{"NodeID":9223372036854775808}]})",
       "json: number 9223372036854775808 of field NodeList[0].NodeID is out of the range of int64"},
      {"NodeID below int64", R"({"NodeList":[{"NodeID":-9223372036854775809}]})",
       "json: number -9223372036854775809 of field NodeList[0].NodeID is out of the range of int64"},
      {"NodeID far above uint64", R"({"NodeList":[{"NodeID":123456789012345678901234567890}]})",
       "json: number 123456789012345678901234567890 of field NodeList[0].NodeID is out of the range of int64"},
      {"NodeID bool", R"({"NodeList":[{"NodeID":true}]})",
       "json: cannot unmarshal bool into field NodeList[0].NodeID of type int64"},
      {"object in place of the list", R"({"NodeList":{}})",
       "json: cannot unmarshal object into field NodeList of type array of node objects"},
      {"object in place of a name list", R"({"NodeList":[{"ClusterNode":{}}]})",
       "json: cannot unmarshal object into field NodeList[0].ClusterNode of type array of strings"},
      {"number in a name list", R"({"NodeList":[{"ServiceList":["a",1]}]})",
       "json: cannot unmarshal number 1 into element NodeList[0].ServiceList[1] of type string"},
      {"list in a name list", R"({"NodeList":[{"ClusterNode":[[]]}]})",
       "json: cannot unmarshal array into element NodeList[0].ClusterNode[0] of type string"},
      {"number as a name", R"({"NodeList":[{"NodeName":7}]})",
       "json: cannot unmarshal number 7 into field NodeList[0].NodeName of type string"},
      {"list as an address", R"({"NodeList":[{"ServerAddr":[]}]})",
       "json: cannot unmarshal array into field NodeList[0].ServerAddr of type string"},
      {"number as a node", R"({"NodeList":[{},5]})",
       "json: cannot unmarshal number 5 into element NodeList[1] of type node object"},
      {"whole value a list", "[]", "json: cannot unmarshal array into the cluster file's value of type object"},
      {"whole value a string", "\"x\"", "json: cannot unmarshal string into the cluster file's value of type object"},
      {"whole value a number", "1", "json: cannot unmarshal number 1 into the cluster file's value of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [nodes, err] = cluster::ParseClusterFile(c.text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    // A failure discards nodes already read: in {"NodeList":[{},5]} the first node is good, yet
    // the result is empty.
    EXPECT_TRUE(nodes.empty());
  }
}

TEST(ClusterFile, RejectsNestingBeyondTheParserDepth) {
  // The brackets balance, so nesting depth is the only thing wrong with this text. They sit under
  // an unknown key, which shows that the limit also holds for values that are skipped.
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto [nodes, err] = cluster::ParseClusterFile(deep);
  ASSERT_TRUE(err);
  // Only the prefix is checked, which leaves the wording and position of the depth error free to
  // change.
  EXPECT_NE(err.Text().find("json: "), std::string::npos);
}

TEST(NodeIdArgument, ParsesStrictDecimalsInTheInt64Range) {
  struct Case {
    std::string text;
    int64_t id;
    // Empty means the parse must succeed.
    std::string error;
  };
  // One leading sign is allowed, and leading zeros do not switch to octal: "007" is 7. Spaces,
  // "0x" and "_" are syntax errors, while well-formed digits beyond int64 get the separate range
  // error.
  const Case cases[] = {
      {"1", 1, ""},
      {"+7", 7, ""},
      {"007", 7, ""},
      {"-3", -3, ""},
      {"-0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"", 0, R"(ParseInt: parsing "": invalid syntax)"},
      {"=5", 0, R"(ParseInt: parsing "=5": invalid syntax)"},
      {" 1", 0, R"(ParseInt: parsing " 1": invalid syntax)"},
      {"1 ", 0, R"(ParseInt: parsing "1 ": invalid syntax)"},
      {"1.0", 0, R"(ParseInt: parsing "1.0": invalid syntax)"},
      {"0x10", 0, R"(ParseInt: parsing "0x10": invalid syntax)"},
      {"1_000", 0, R"(ParseInt: parsing "1_000": invalid syntax)"},
      {"+", 0, R"(ParseInt: parsing "+": invalid syntax)"},
      {"+-1", 0, R"(ParseInt: parsing "+-1": invalid syntax)"},
      {"9223372036854775808", 0, R"(ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0, R"(ParseInt: parsing "-9223372036854775809": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [id, err] = cluster::ParseNodeId(c.text);
    // ToString gives "<nil>" for no error, so this one comparison covers both outcomes.
    EXPECT_EQ(platform::ToString(err), c.error.empty() ? "<nil>" : c.error);
    // Checked on failure too: an out-of-range text gives 0, not the nearest limit.
    EXPECT_EQ(id, c.id);
  }
}

}  // namespace
