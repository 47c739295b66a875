#include "server/symbolizer.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace server {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The load address of the main program (0 unless it is position-independent).
uintptr_t MainProgramBias() {
  uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        *static_cast<uintptr_t*>(data) = info->dlpi_addr;
        return 1;  // the first object is the main program
      },
      &bias);
  return bias;
}

// A read-only mapping of a whole file; empty when it cannot be read.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(data);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Whether [offset, offset + length) lies inside a file of `size` bytes.
bool Inside(size_t size, uint64_t offset, uint64_t length) {
  return offset <= size && length <= size - offset;
}

}  // namespace

const Symbolizer& Symbolizer::Get() {
  static const Symbolizer symbolizer;
  return symbolizer;
}

Symbolizer::Symbolizer() {
  const MappedFile file("/proc/self/exe");
  const unsigned char* data = file.data();
  const size_t size = file.size();
  if (data == nullptr || size < sizeof(Elf64_Ehdr)) return;
  Elf64_Ehdr header;
  std::memcpy(&header, data, sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) ||
      !Inside(size, header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr))) {
    return;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!sections.empty()) std::memcpy(sections.data(), data + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));

  // The full symbol table when the executable has one, else the dynamic one.
  const Elf64_Shdr* table = nullptr;
  for (const auto& section : sections) {
    if (section.sh_type == SHT_SYMTAB) table = &section;
  }
  if (table == nullptr) {
    for (const auto& section : sections) {
      if (section.sh_type == SHT_DYNSYM) table = &section;
    }
  }
  if (table == nullptr || table->sh_link >= sections.size()) return;
  const Elf64_Shdr& strings = sections[table->sh_link];
  if (!Inside(size, table->sh_offset, table->sh_size) || !Inside(size, strings.sh_offset, strings.sh_size)) {
    return;
  }
  const char* names = reinterpret_cast<const char*>(data + strings.sh_offset);
  const uintptr_t bias = MainProgramBias();
  const size_t count = table->sh_size / sizeof(Elf64_Sym);
  for (size_t i = 0; i < count; ++i) {
    Elf64_Sym sym;
    std::memcpy(&sym, data + table->sh_offset + i * sizeof(Elf64_Sym), sizeof sym);
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0 ||
        sym.st_name >= strings.sh_size) {
      continue;
    }
    const char* name = names + sym.st_name;
    const size_t length = strnlen(name, strings.sh_size - sym.st_name);
    if (length == 0 || length == strings.sh_size - sym.st_name) continue;  // empty or unterminated
    symbols_.push_back({bias + sym.st_value, sym.st_size, std::string(name, length)});
  }
  std::sort(symbols_.begin(), symbols_.end(), [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
}

std::string Symbolizer::Lookup(uintptr_t pc) const {
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), pc,
                             [](uintptr_t value, const Symbol& s) { return value < s.start; });
  if (it != symbols_.begin()) {
    const Symbol& symbol = *std::prev(it);
    // A symbol without a size covers everything up to the next one.
    if (pc - symbol.start < symbol.size || (symbol.size == 0 && it != symbols_.end())) {
      return Demangle(symbol.name.c_str());
    }
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0) return {};
  if (info.dli_sname != nullptr) return Demangle(info.dli_sname);
  // A function that the library does not export (stripped libraries keep only those): name the
  // library, so that its samples add up in one place instead of one line per address.
  if (info.dli_fname != nullptr && *info.dli_fname != '\0') {
    std::string_view file = info.dli_fname;
    if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    return "[" + std::string(file) + "]";
  }
  return {};
}

}  // namespace server
