// The NodeId command-line argument: the input is the first argument after the program's name. The
// number parser must agree with a plain reference (optional sign, ASCII digits, signed 64-bit
// range), and the cluster's Init must give exactly the argument error, the parser's error, or
// success, against a fixed cluster file.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/cluster.hpp"
#include "cluster/config_file.hpp"
#include "platform/error.hpp"

namespace {

std::string g_configPath;

// The reference: true and the value when `text` is a decimal integer in the int64 range.
bool Reference(std::string_view text, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  // Accumulate as a negative number, whose range holds INT64_MIN.
  int64_t acc = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const int digit = text[i] - '0';
    if (acc < (INT64_MIN + digit) / 10) return false;
    acc = acc * 10 - digit;
  }
  if (!negative && acc == INT64_MIN) return false;
  value = negative ? acc : -acc;
  return true;
}

bool AllDigitsWithSign(std::string_view text) {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s for input of %zu bytes\n", what, input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_configPath = "/tmp/fuzz_node_id_" + std::to_string(::getpid()) + ".json";
  std::ofstream(g_configPath) << R"({"NodeList":[)"
                                 R"({"NodeID":1,"NodeName":"a","ServerAddr":"127.0.0.1:1","ServiceList":["CTest"],"ClusterNode":["a","b"]},)"
                                 R"({"NodeID":-2,"NodeName":"b","ServerAddr":"127.0.0.1:2","ServiceList":[],"ClusterNode":[]}]})";
  std::atexit([] { ::unlink(g_configPath.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  int64_t want = 0;
  const bool valid = Reference(text, want);
  const auto [got, err] = cluster::ParseNodeId(text);
  if (valid != !err) Fail(valid ? "parser refused a valid number" : "parser took an invalid number", text);
  if (valid && got != want) Fail("parser gave the wrong value", text);
  if (err && (err.Text().find("invalid syntax") != std::string::npos) == AllDigitsWithSign(text)) {
    Fail("parser error names the wrong reason", text);
  }

  cluster::ClusterOptions options;
  options.args = std::vector<std::string>{"clusternode", text};
  options.configPath = g_configPath;
  cluster::CCluster c(std::move(options));
  const platform::Error initErr = c.Init();

  // What Init must say, from the argument split at every "=".
  const size_t eq = text.find('=');
  const bool named = eq != std::string::npos && text.substr(0, eq) == "NodeId";
  const std::string value = named ? text.substr(eq + 1, text.find('=', eq + 1) - eq - 1) : "";
  if (!named) {
    if (!initErr || initErr.Text() != "param error not find NodeId=number") Fail("wrong argument error", text);
    return 0;
  }
  const auto [id, parseErr] = cluster::ParseNodeId(value);
  if (parseErr) {
    if (!initErr || initErr.Text() != parseErr.Text()) Fail("Init did not give the parser's error", text);
    return 0;
  }
  if (initErr) Fail("Init failed on a good argument", text);
  const int64_t current = c.GetCurrentNodeId();
  if (current != ((id == 1 || id == -2) ? id : 0)) Fail("wrong current node", text);
  return 0;
}
