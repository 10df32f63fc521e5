// The port list: the ports of the machine as a "COMPorts" dataset.
#include "Device/Serial/UnitSerialHandler.h"

#include "Device/Serial/UnitSerialHandlerInternal.h"

namespace kvt {

namespace {

// Field indices in the order of ComPortsSpecification (COM, FILE, PortName, Manufacturer,
// HardwareID); they must stay in step with it.
enum TComPortsField { cpfCOM, cpfFile, cpfPortName, cpfManufacturer, cpfHardwareID };

// ASCII letters only; every other byte, including UTF-8 sequences, is left as it is, with no
// locale involved.
std::string UpperCase(std::string Text) {
  for (char& c : Text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return Text;
}

}  // namespace

// The first occurrence of Marker is used, and the search is case-sensitive. The part has up to
// four characters, fewer if the id ends sooner: "USB\VID_04D8&PID_000A" with "PID_" gives "000A".
std::string HardwareIDPart(std::string_view HardwareID, std::string_view Marker) {
  const std::size_t at = HardwareID.find(Marker);
  if (at == std::string_view::npos) return {};
  return std::string(HardwareID.substr(at + Marker.size(), 4));
}

int32_t TComportRecord::COMPort() const { return GetIntField(cpfCOM); }
std::string TComportRecord::Filename() const { return GetUtf8FieldC(cpfFile); }
std::string TComportRecord::PortName() const { return GetUtf8FieldC(cpfPortName); }
std::string TComportRecord::Manufacturer() const { return GetUtf8FieldC(cpfManufacturer); }
std::string TComportRecord::HardwareID() const { return GetUtf8FieldC(cpfHardwareID); }
std::string TComportRecord::VID() const { return HardwareIDPart(HardwareID(), "VID_"); }
std::string TComportRecord::PID() const { return HardwareIDPart(HardwareID(), "PID_"); }

IMemDataSet EnumerateComPorts(const platform::TEnumerationOptions& Options) {
  IMemDataSet ports = CreateMemDataSet("COMPorts", ComPortsSpecification, MemRecordClass<TComportRecord>());
  // Working on a copy lets a default diagnostics callback be added without touching the caller's
  // options; a callback the caller set is kept.
  platform::TEnumerationOptions options = Options;
  if (!options.diagnostics)
    options.diagnostics = [](const std::string& Text) { serial::Log(llMinimal, lcWarning, "Port list: " + Text); };
  for (const platform::TPortInfo& port : platform::EnumeratePorts(options)) {
    TMemRecord* record = ports->AddRecord();
    record->SetIntField(cpfCOM, port.number);
    record->SetUtf8FieldC(cpfFile, port.path);
    record->SetUtf8FieldC(cpfPortName, port.name);
    record->SetUtf8FieldC(cpfManufacturer, port.manufacturer);
    // Stored upper-cased so that VID and PID, whose markers are matched case-sensitively, find
    // "VID_" and "PID_".
    record->SetUtf8FieldC(cpfHardwareID, UpperCase(port.hardwareId));
  }
  return ports;
}

}  // namespace kvt
