#pragma once
// Helpers of the stream and dataset-stream tests: a temporary directory, byte strings
// written as hex, and streams that misbehave on purpose.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DataSet/DataSetTestUtil.h"
#include "DataSet/UnitStreams.h"

namespace kvt::test {

using TBytes = std::vector<uint8_t>;

// "C0 E0 80" -> bytes (blanks and semicolons are ignored).
inline TBytes Hex(std::string_view text) {
  TBytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(const TBytes& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A directory of its own for one test, removed afterwards.
class TTempDir {
public:
  TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvt-dsio-XXXXXX").string();
    FPath = ::mkdtemp(pattern.data());
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  std::string operator/(std::string_view name) const { return FPath + "/" + std::string(name); }
  const std::string& Path() const { return FPath; }
  // Names of the files in the directory (to see that no temporary file is left).
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FPath)) names.push_back(entry.path().filename());
    return names;
  }

private:
  std::string FPath;
};

inline TBytes FileBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& name, const TBytes& bytes) {
  std::ofstream out(name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A memory stream that cannot peek, cannot tell its size and records the size of each
// read and write it is given (a stand-in for pipes and sockets).
class TPlainStream : public TStream {
public:
  explicit TPlainStream(TBytes Data = {}, bool KnowsSize = false) : FData(std::move(Data)), FKnowsSize(KnowsSize) {}

  std::size_t Read(void* Buffer, std::size_t Count) override {
    Reads.push_back(Count);
    const std::size_t n = std::min(Count, FData.size() - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, n);
    FPosition += n;
    return n;
  }
  std::size_t Write(const void* Buffer, std::size_t Count) override {
    if (FailWrites) throw EWriteError("Stream write error: No space left on device");
    Writes.push_back(Count);
    const auto* p = static_cast<const uint8_t*>(Buffer);
    FData.insert(FData.end(), p, p + Count);
    FPosition = FData.size();
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soCurrent && Offset == 0) return static_cast<int64_t>(FPosition);
    if (Origin == soBeginning && Offset >= 0 && static_cast<std::size_t>(Offset) <= FData.size()) {
      FPosition = static_cast<std::size_t>(Offset);
      return Offset;
    }
    throw EStreamError("TPlainStream cannot seek");
  }
  int64_t GetSize() override { return FKnowsSize ? static_cast<int64_t>(FData.size()) : -1; }
  void SetSize(int64_t) override { throw EStreamError("TPlainStream cannot resize"); }

  const TBytes& Data() const { return FData; }
  std::size_t Position() const { return FPosition; }
  std::vector<std::size_t> Reads, Writes;
  bool FailWrites = false;

private:
  TBytes FData;
  std::size_t FPosition = 0;
  bool FKnowsSize;
};

}  // namespace kvt::test
