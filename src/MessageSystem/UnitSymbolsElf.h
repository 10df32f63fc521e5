#pragma once
// The ELF side of the symbol tables, shared by the DWARF reader and the symbol-table
// fallback: the function symbols of a file's ".symtab".

#include <gelf.h>

#include <cstddef>

namespace kvt::elfsymbols {

// Calls Visit(const GElf_Sym&, const char* Name) for every defined function symbol with a
// name; the name lives in the file's string table, mapped while the file is open.
template <class F>
void ForEachFunctionSymbol(Elf* File, F&& Visit) {
  for (Elf_Scn* section = nullptr; (section = elf_nextscn(File, section));) {
    GElf_Shdr header;
    if (!gelf_getshdr(section, &header) || header.sh_type != SHT_SYMTAB || !header.sh_entsize) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    const std::size_t count = data ? header.sh_size / header.sh_entsize : 0;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym symbol;
      if (!gelf_getsym(data, int(i), &symbol) || GELF_ST_TYPE(symbol.st_info) != STT_FUNC || !symbol.st_value) continue;
      if (const char* name = elf_strptr(File, header.sh_link, symbol.st_name); name && *name) Visit(symbol, name);
    }
  }
}

}  // namespace kvt::elfsymbols
