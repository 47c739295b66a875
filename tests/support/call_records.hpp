#pragma once
// The records that travel in the system's calls, declared as the nodes declare them (same packages,
// names and fields), for tests, fuzz targets and benchmarks that sit below the folders owning them.

#include <cstdint>
#include <string>

#include "platform/record.hpp"

namespace callrec {

struct CPing {
  int64_t TimeStamp = 0;
};
RECORD(cluster, CPing, (TimeStamp))

struct CPong {
  int64_t TimeStamp = 0;
};
RECORD(cluster, CPong, (TimeStamp))

struct CTestData {
  int64_t Bbbb = 0;
  int64_t Cccc = 0;
  std::string Ddd;

  friend bool operator==(const CTestData&, const CTestData&) = default;
};
RECORD(main, CTestData, (Bbbb, Cccc, Ddd))

}  // namespace callrec
