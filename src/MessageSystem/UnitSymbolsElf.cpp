// The ELF side of a module's symbols: its build id, the path of its separate debug file,
// and the function names of its symbol table for a module without debug information.

#include "MessageSystem/UnitSymbolsElf.h"

#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "MessageSystem/UnitSymbols.h"

namespace kvt {

namespace {

// An ELF file opened for reading; closed with the object.
class TElfFile {
public:
  explicit TElfFile(const std::string& FileName) noexcept {
    elf_version(EV_CURRENT);
    FFile = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFile >= 0) FElf = elf_begin(FFile, ELF_C_READ_MMAP, nullptr);
  }
  ~TElfFile() {
    if (FElf) elf_end(FElf);
    if (FFile >= 0) ::close(FFile);
  }
  TElfFile(const TElfFile&) = delete;
  TElfFile& operator=(const TElfFile&) = delete;

  Elf* Get() const noexcept { return FElf; }

private:
  int FFile = -1;
  Elf* FElf = nullptr;
};

}  // namespace

std::string ModuleBuildId(const std::string& FileName) noexcept {
  try {
    const TElfFile file(FileName);
    if (!file.Get()) return {};
    const void* bytes = nullptr;
    const ssize_t size = dwelf_elf_gnu_build_id(file.Get(), &bytes);
    if (size <= 0 || !bytes) return {};
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    for (const auto* at = static_cast<const unsigned char*>(bytes); at != static_cast<const unsigned char*>(bytes) + size; ++at) {
      hex += Digits[*at >> 4];
      hex += Digits[*at & 15];
    }
    return hex;
  } catch (...) {
    return {};
  }
}

std::string BuildIdDebugFile(std::string_view BuildId, std::string_view DebugRoot) {
  if (BuildId.size() < 3) return {};
  std::string path(DebugRoot);
  path += "/.build-id/";
  path += BuildId.substr(0, 2);
  path += '/';
  path += BuildId.substr(2);
  path += ".debug";
  return path;
}

bool LoadElfSymbolTable(const std::string& FileName, TDebugInfoFile& Into) noexcept {
  try {
    const TElfFile file(FileName);
    if (!file.Get()) return false;
    TDebugInfoFile read;
    elfsymbols::ForEachFunctionSymbol(file.Get(), [&](const GElf_Sym& Symbol, const char* Name) {
      if (!Symbol.st_size) return;  // of unknown reach: it would name whatever follows it
      read.FFunctions.push_back({Symbol.st_value, SymbolFunctionName(Name)});
      read.FFunctions.push_back({Symbol.st_value + Symbol.st_size, {}});
    });
    if (read.FFunctions.empty()) return false;
    read.Sort();
    Into = std::move(read);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kvt
