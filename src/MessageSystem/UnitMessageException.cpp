#include "MessageSystem/UnitMessageException.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "MessageSystem/UnitMessageExceptionFaults.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "MessageSystem/UnitSymbols.h"
#include "MessageSystem/UnitThrowHook.h"

// Defined by the throw hook when the executable carries it; null otherwise.
extern "C" std::atomic<TKvtThrowObserver> KvtThrowObserver __attribute__((weak));

namespace kvt {

namespace {

constexpr int MaxFrames = 63;
constexpr uint64_t UnsizedSymbolReach = 16384;    // how far past a symbol of unknown size an address may lie
constexpr std::streamsize MaxSymbolFileSize = 256 << 20;
constexpr std::size_t MaxCachedTexts = 8192;  // symbol texts kept for the next report

// Set while the thread builds a report or loads symbols: a throw then is not reported,
// so neither can recurse nor take the symbol lock twice.
thread_local bool GReporting = false;

class TReportingScope {
public:
  TReportingScope() noexcept : FOuter(GReporting) { GReporting = true; }
  ~TReportingScope() { GReporting = FOuter; }
  TReportingScope(const TReportingScope&) = delete;
  TReportingScope& operator=(const TReportingScope&) = delete;

private:
  bool FOuter;
};

// ---- modules ---------------------------------------------------------------------------

struct TCodeModule {
  uintptr_t Start = 0;  // where its image is mapped
  uintptr_t Bias = 0;   // run-time address minus the address the linker gave
  std::string Path;
};

bool FindModule(uintptr_t Address, TCodeModule& Module) {
  dl_find_object found{};
  if (_dl_find_object(reinterpret_cast<void*>(Address), &found) != 0 || !found.dlfo_link_map) return false;
  Module.Start = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
  Module.Bias = found.dlfo_link_map->l_addr;
  const char* name = found.dlfo_link_map->l_name;
  static const std::string executable = ExecutablePath();
  Module.Path = name && *name ? std::string(name) : executable;
  return true;
}

uintptr_t ModuleStart(uintptr_t Address) {
  dl_find_object found{};
  return _dl_find_object(reinterpret_cast<void*>(Address), &found) == 0
             ? reinterpret_cast<uintptr_t>(found.dlfo_map_start)
             : 0;
}

std::string FileNameOf(std::string_view Path) {
  const auto slash = Path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? Path : Path.substr(slash + 1));
}

// "UnitDataSet.cpp" belongs to the unit "UnitDataSet" (letter case ignored).
bool FileOfUnit(std::string_view File, std::string_view Unit) {
  const std::string_view stem = File.substr(0, File.find_last_of('.'));
  return !Unit.empty() && stem.size() == Unit.size() &&
         std::equal(stem.begin(), stem.end(), Unit.begin(),
                    [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); });
}

// "/usr/bin/kvt" -> "/usr/bin/kvt.cmf", "/lib/libx.so.1" -> "/lib/libx.so.cmf"
std::string SymbolFileName(const std::string& ModulePath) {
  const auto slash = ModulePath.find_last_of('/');
  const auto dot = ModulePath.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ModulePath + ".cmf";
  return ModulePath.substr(0, dot) + ".cmf";
}

// ---- the symbol tables of the modules -------------------------------------------------

struct TModuleSymbols {
  TDebugInfoFile Tables;
  std::unique_ptr<TDwarfSymbols> Dwarf;  // fills Tables on demand
};

struct TExceptionHandlerState {
  std::mutex FCritSection;  // guards FDebugInfoFiles
  std::unordered_map<std::string, TModuleSymbols> FDebugInfoFiles;  // by lower-case module path
  std::mutex FTextLock;  // guards FTexts
  std::unordered_map<uintptr_t, std::string> FTexts;  // address -> symbol text
  std::mutex FIgnoreLock;
  std::vector<const std::type_info*> FIgnoreExceptionTypes;
  std::atomic<bool> FInstalled{false};
  uintptr_t FOwnModule = 0;      // where this code lives
  uintptr_t FRuntimeModule = 0;  // where the C++ runtime's throw lives

  ~TExceptionHandlerState() {
    if (&KvtThrowObserver) KvtThrowObserver.store(nullptr);
  }
};

TExceptionHandlerState& State() {
  static TExceptionHandlerState state;
  return state;
}

// Never throws and is tried once per module: a missing or malformed symbol file is
// remembered as such (the module then uses its debug information, or has no symbols).
TModuleSymbols LoadModuleSymbols(const std::string& Path, std::string& Warning) noexcept {
  TModuleSymbols symbols;
  try {
    const std::string cmf = SymbolFileName(Path);
    std::ifstream file(cmf, std::ios::binary);
    if (file) {
      file.seekg(0, std::ios::end);
      const std::streamsize size = file.tellg();
      file.seekg(0);
      std::vector<uint8_t> bytes(size > 0 && size <= MaxSymbolFileSize ? size_t(size) : 0);
      if (!bytes.empty() && file.read(reinterpret_cast<char*>(bytes.data()), size) &&
          LoadSymbolFile(bytes, symbols.Tables))
        return symbols;
      Warning = "Symbol file [" + cmf + "] is not valid and was ignored";
    }
    symbols.Dwarf = TDwarfSymbols::Open(Path);
    if (!symbols.Dwarf) LoadElfSymbolTable(Path, symbols.Tables);
  } catch (...) {
  }
  return symbols;
}

TSymbolFound LookupSymbol(const TCodeModule& Module, uint64_t Offset) {
  TExceptionHandlerState& state = State();
  TReportingScope reporting;
  std::string warning;
  TSymbolFound found;
  {
    std::string key = Module.Path;
    std::transform(key.begin(), key.end(), key.begin(), [](char c) { return char(std::tolower(uint8_t(c))); });
    std::lock_guard lock(state.FCritSection);
    auto entry = state.FDebugInfoFiles.find(key);
    if (entry == state.FDebugInfoFiles.end())
      entry = state.FDebugInfoFiles.emplace(key, LoadModuleSymbols(Module.Path, warning)).first;
    TModuleSymbols& symbols = entry->second;
    if (symbols.Dwarf) symbols.Dwarf->Fill(Offset, symbols.Tables);
    found = symbols.Tables.Lookup(Offset);
  }
  if (!warning.empty()) TLogging::Warning(warning);
  return found;
}

std::string HexAddress(uintptr_t Address) {
  char text[24];
  std::snprintf(text, sizeof text, "$%016" PRIXPTR, Address);
  return text;
}

std::string Hex(uint64_t Value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIx64, Value);
  return text;
}

// The symbol text of an address without the module's symbol tables: the dynamic symbol
// that holds it, if any.
std::string DynamicSymbolText(uintptr_t Address) {
  Dl_info info{};
  ElfW(Sym)* symbol = nullptr;
  if (!dladdr1(reinterpret_cast<void*>(Address), &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) ||
      !info.dli_sname || !info.dli_saddr)
    return {};
  const uint64_t displacement = Address - reinterpret_cast<uintptr_t>(info.dli_saddr);
  const uint64_t reach = symbol && symbol->st_size ? symbol->st_size : UnsizedSymbolReach;
  if (displacement >= reach) return {};
  return SymbolFunctionName(info.dli_sname) + "\t + $" + Hex(displacement);
}

std::string ResolveSymbolText(uintptr_t Address) {
  std::string text = HexAddress(Address) + "\t";
  TCodeModule module;
  if (!FindModule(Address, module)) return text + "\t";
  text += FileNameOf(module.Path) + "\t";
  const TSymbolFound found = LookupSymbol(module, Address - module.Bias);
  if (found.Function.empty()) return text + DynamicSymbolText(Address);
  text += found.Unit.empty() ? found.Function : found.Unit + "." + found.Function;
  if (found.Line > 0 && FileOfUnit(found.Filename, found.Unit))
    text += " in " + found.Filename + ":" + std::to_string(found.Line);
  if (found.Displacement) text += " (+$" + Hex(found.Displacement) + ")";
  return text;
}

// Reports of one program pass the same frames again and again: their texts are kept (a
// bounded number, all dropped when full) so that a report resolves each frame once.
std::string SymbolText(uintptr_t Address) {
  TExceptionHandlerState& state = State();
  {
    std::lock_guard lock(state.FTextLock);
    if (auto known = state.FTexts.find(Address); known != state.FTexts.end()) return known->second;
  }
  std::string text = ResolveSymbolText(Address);
  std::lock_guard lock(state.FTextLock);
  if (state.FTexts.size() >= MaxCachedTexts) state.FTexts.clear();
  state.FTexts.emplace(Address, text);
  return text;
}

// ---- language exceptions -----------------------------------------------------------------

// The thrown object seen as a Class object, or null when it is not one.
void* ObjectAs(const std::type_info& Class, void* Object, const std::type_info* Type) {
  void* adjusted = Object;
  return Class.__do_catch(Type, &adjusted, 1) ? adjusted : nullptr;
}

bool Ignored(void* Object, const std::type_info* Type) {
  TExceptionHandlerState& state = State();
  std::lock_guard lock(state.FIgnoreLock);
  return std::any_of(state.FIgnoreExceptionTypes.begin(), state.FIgnoreExceptionTypes.end(),
                     [&](const std::type_info* ignored) { return ObjectAs(*ignored, Object, Type) != nullptr; });
}

// "EConvertError <- std::runtime_error <- std::exception": the class and its ancestors
// along the first public base, up to the standard exception base.
std::string ClassChain(const std::type_info* Type) {
  std::string chain;
  for (int depth = 0; Type && depth < 32; ++depth) {
    if (!chain.empty()) chain += " <- ";
    chain += TypeName(*Type);
    if (*Type == typeid(std::exception)) break;
    const std::type_info* base = nullptr;
    if (auto* single = dynamic_cast<const abi::__si_class_type_info*>(Type)) {
      base = single->__base_type;
    } else if (auto* multiple = dynamic_cast<const abi::__vmi_class_type_info*>(Type)) {
      for (unsigned i = 0; i < multiple->__base_count && !base; ++i)
        if (multiple->__base_info[i].__offset_flags & abi::__base_class_type_info::__public_mask)
          base = multiple->__base_info[i].__base_type;
    }
    Type = base;
  }
  return chain;
}

bool OnLoggerThread() {
  char name[17] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return std::string_view(name) == "LOGGING";
}

// Only exceptions our own code throws are reported: the first frame from the raise on
// that lies outside the C++ runtime must be in this program. Exceptions the database
// engine throws and catches inside its own libraries stay out.
bool ThrownByOurCode(const TExceptionHandlerState& State, std::span<void* const> Frames, void* RaiseAddress) {
  const uintptr_t raise = ModuleStart(reinterpret_cast<uintptr_t>(RaiseAddress));
  if (raise != State.FRuntimeModule) return raise == State.FOwnModule;
  auto at = std::find(Frames.begin(), Frames.end(), RaiseAddress);
  if (at == Frames.end()) return false;
  for (++at; at != Frames.end(); ++at) {
    const uintptr_t module = ModuleStart(reinterpret_cast<uintptr_t>(*at));
    if (module != State.FRuntimeModule) return module == State.FOwnModule;
  }
  return false;
}

std::string BuildReport(std::string_view Code, std::string_view Information, const std::string* Message,
                        void* RaiseAddress, std::span<void* const> Frames) {
  std::string text = "Exception Code:        [" + std::string(Code) + "]\r\nException Information: [" +
                     std::string(Information) + "]";
  if (Message) text += "\r\nException message:     [" + *Message + "]";
  text += "\r\n" + SymbolText(reinterpret_cast<uintptr_t>(RaiseAddress) - 1);
  // The stack goes on after the raise; a raise address not on it starts at the top.
  auto start = std::find(Frames.begin(), Frames.end(), RaiseAddress);
  start = start == Frames.end() ? Frames.begin() : std::next(start);
  for (auto frame = start; frame != Frames.end(); ++frame) {
    std::string line = SymbolText(reinterpret_cast<uintptr_t>(*frame) - 1);
    if (!line.ends_with('\t')) text += "\r\n" + line;
  }
  return text;
}

void ObserveThrow(void* Object, const std::type_info* Type, void* RaiseAddress) noexcept {
  detail::ReportThrow(Object, Type, RaiseAddress);
}

}  // namespace

namespace detail {

void ReportThrow(void* Object, const std::type_info* Type, void* RaiseAddress) noexcept {
  if (GReporting) return;  // the report of the exception raised first is still being built
  TReportingScope reporting;
  try {
    TExceptionHandlerState& state = State();
    if (!state.FInstalled.load(std::memory_order_acquire)) return;
    void* frames[MaxFrames];
    const int count = backtrace(frames, MaxFrames);
    const std::span<void* const> stack(frames, count > 0 ? size_t(count) : 0);
    if (!ThrownByOurCode(state, stack, RaiseAddress) || OnLoggerThread() || Ignored(Object, Type)) return;
    std::string message;
    if (auto* standard = static_cast<std::exception*>(ObjectAs(typeid(std::exception), Object, Type)))
      message = standard->what();
    TLogging::Error(BuildReport(ReportLanguageException, ClassChain(Type), &message, RaiseAddress, stack));
  } catch (...) {
    // A report that cannot be built is left out; the exception itself goes on.
  }
}

}  // namespace detail

void TExceptionHandler::Install() {
  TExceptionHandlerState& state = State();
  void* warmUp[4];
  backtrace(warmUp, 4);  // loads the unwinder now, not inside the first report
  state.FOwnModule = ModuleStart(reinterpret_cast<uintptr_t>(&ObserveThrow));
  state.FRuntimeModule = ModuleStart(reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "__cxa_allocate_exception")));
  PrepareThread();
  detail::InstallFaultHandlers();
  state.FInstalled.store(true, std::memory_order_release);
  if (&KvtThrowObserver) KvtThrowObserver.store(&ObserveThrow, std::memory_order_release);
}

void TExceptionHandler::Uninstall() {
  if (&KvtThrowObserver) KvtThrowObserver.store(nullptr, std::memory_order_release);
  State().FInstalled.store(false, std::memory_order_release);
  detail::UninstallFaultHandlers();
}

bool TExceptionHandler::Installed() noexcept { return State().FInstalled.load(std::memory_order_acquire); }

bool TExceptionHandler::ThrowHookLinked() noexcept { return &KvtThrowObserver != nullptr; }

void TExceptionHandler::SetFaultLogFile(std::string_view BaseName, std::string_view Extension) {
  detail::SetFaultLogFile(BaseName, Extension);
}

void TExceptionHandler::PrepareThread() { detail::PrepareFaultStack(); }

void IgnoreExceptionClass(const std::type_info& Class) {
  TExceptionHandlerState& state = State();
  std::lock_guard lock(state.FIgnoreLock);
  if (std::none_of(state.FIgnoreExceptionTypes.begin(), state.FIgnoreExceptionTypes.end(),
                   [&](const std::type_info* known) { return *known == Class; }))
    state.FIgnoreExceptionTypes.push_back(&Class);
}

std::string GetSymbol(uintptr_t Address) { return SymbolText(Address); }

bool GetAddress(uintptr_t Address, std::string& Unit, std::string& Function) {
  TCodeModule module;
  if (!FindModule(Address, module)) return false;
  TSymbolFound found = LookupSymbol(module, Address - module.Bias);
  if (found.Function.empty()) return false;
  Unit = std::move(found.Unit);
  Function = std::move(found.Function);
  return true;
}

}  // namespace kvt
