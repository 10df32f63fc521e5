// The port list over the platform's sysfs fixture tree (a CDC-ACM scale, an FTDI and a
// Prolific adapter, a real UART) and declared-port files.
#include <gtest/gtest.h>

#include "Device/SerialTestSupport.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

// Anchored at KVT_SOURCE_DIR, so the fixture tree is found whatever the test's working directory
// is.
const fs::path Fixture = fs::path(KVT_SOURCE_DIR) / "tests/Platform/fixtures/sysfs";

// One listed port flattened to plain values, so whole lists compare with the defaulted == and a
// failed comparison prints each port through the operator<< below.
struct TListed {
  int32_t com;
  std::string file, name, manufacturer, hardwareId, vid, pid;
  bool operator==(const TListed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TListed& p) {
  return out << p.com << " " << p.file << " [" << p.name << "] [" << p.manufacturer << "] " << p.hardwareId << " "
             << p.vid << ":" << p.pid;
}

// Reads every record in the dataset's own order, treating each as a TComportRecord, so the
// comparison also checks order and numbering.
std::vector<TListed> Listed(const IMemDataSet& Ports) {
  std::vector<TListed> listed;
  for (TMemRecord* r : Ports->All()) {
    auto* p = static_cast<TComportRecord*>(r);
    listed.push_back({p->COMPort(), p->Filename(), p->PortName(), p->Manufacturer(), p->HardwareID(), p->VID(), p->PID()});
  }
  return listed;
}

TEST(SerialPortList, SysfsPortsThenDeclaredPortsWithTheirNumbers) {
  TCapture log;
  TTempDir declared;
  DeclarePort(declared.Path() / "scale.port",
              "path=/dev/pts/31\nvid=04d8\npid=000b\nmanufacturer=Vardane\nname=Scale simulator\n");
  DeclarePort(declared.Path() / "bridge.port", "path=/dev/ttyNET0\n");
  // Has no path, so it is left out of the list and takes no number; the end of the test looks for
  // its log line.
  DeclarePort(declared.Path() / "broken.port", "vid=04D8\npid=000A\n");

  platform::TPortNumbers numbers;
  platform::TEnumerationOptions options;
  options.root = Fixture;
  options.declaredDir = declared.Path();
  options.numbers = &numbers;
  const IMemDataSet ports = EnumerateComPorts(options);

  EXPECT_EQ(ports->GetName(), "COMPorts");
  // Sysfs ports come first, numbered from 1, then the declared ones; a port with no USB identity
  // is named after its device file.
  const std::vector<TListed> expected = {
      {1, "/dev/ttyACM0", "Money Scale 4720", "Vardane", "USB\\VID_04D8&PID_000A", "04D8", "000A"},
      {2, "/dev/ttyS4", "ttyS4", "", "", "", ""},
      {3, "/dev/ttyUSB0", "FT232R USB UART", "FTDI", "USB\\VID_0403&PID_6001", "0403", "6001"},
      {4, "/dev/ttyUSB1", "USB-Serial Controller", "Prolific Technology Inc.", "USB\\VID_067B&PID_2303", "067B",
       "2303"},
      {5, "/dev/ttyNET0", "ttyNET0", "", "", "", ""},
      {6, "/dev/pts/31", "Scale simulator", "Vardane", "USB\\VID_04D8&PID_000B", "04D8", "000B"},
  };
  EXPECT_EQ(Listed(ports), expected);
  // Found by number, as the scale handler finds its port.
  const int com = ports->GetIndexByFieldName("COM");
  ASSERT_GE(com, 0);
  // Asserted first, so the cast and dereference below never touch a null record.
  ASSERT_NE(ports->ByInteger(com, 6), nullptr);
  EXPECT_EQ(static_cast<TComportRecord*>(ports->ByInteger(com, 6))->Filename(), "/dev/pts/31");

  bool brokenLogged = false;
  for (const std::string& line : log.Log()) brokenLogged |= line.find("broken.port") != std::string::npos;
  EXPECT_TRUE(brokenLogged) << "a declaration without a path is logged";
}

TEST(SerialPortList, EmptyWithoutPorts) {
  TTempDir empty;
  platform::TPortNumbers numbers;
  platform::TEnumerationOptions options;
  options.root = empty.Path();
  // This subdirectory is never created, so a missing declared directory gives an empty list rather
  // than an error.
  options.declaredDir = empty.Path() / "ports.d";
  options.numbers = &numbers;
  const IMemDataSet ports = EnumerateComPorts(options);
  EXPECT_EQ(ports->GetRecordCount(), 0);
  // The five fields are there even when no port is.
  EXPECT_EQ(ports->GetFieldCount(), 5);
}

}  // namespace
}  // namespace kvt::test
