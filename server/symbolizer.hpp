#pragma once
// Internal to server. Maps code addresses of this process to function names, for the remote
// symbol lookup of the profiling pages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace server {

// The function symbols of the running executable (read from its own symbol table once, on first
// use), with the dynamic linker's lookup as the fallback for shared libraries. Immutable once
// made; thread-safe.
class Symbolizer {
 public:
  static const Symbolizer& Get();

  // How many symbols can be told; at least 1, since shared libraries can always be asked.
  size_t Count() const { return symbols_.empty() ? 1 : symbols_.size(); }
  // The demangled name of the function holding `pc`; "[libname.so]" for a function that a shared
  // library does not export; empty when unknown.
  std::string Lookup(uintptr_t pc) const;

 private:
  struct Symbol {
    uintptr_t start;
    uintptr_t size;
    std::string name;  // mangled
  };
  Symbolizer();

  std::vector<Symbol> symbols_;  // sorted by start
};

}  // namespace server
