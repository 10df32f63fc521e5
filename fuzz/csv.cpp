// Fuzz target for the delimited-text parser: whatever the bytes, parsing them in place
// and through a stream that hands out one byte per read into the smallest buffer (so
// every look-ahead crosses a refill) gives the same lines and fields, or the same error.
// The first byte picks the options: quotes, UTF-16 by default, extra separators.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DataSet/Text/UnitCSVParser.h"

namespace {

using namespace kvt;

class TOneByteStream : public TStream {
public:
  TOneByteStream(const uint8_t* Data, std::size_t Size) : FData(Data), FSize(Size) {}
  std::size_t Read(void* Buffer, std::size_t Count) override {
    if (Count == 0 || FPos == FSize) return 0;
    static_cast<uint8_t*>(Buffer)[0] = FData[FPos++];
    return 1;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(FPos); }
  void SetSize(int64_t) override {}

private:
  const uint8_t* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

struct TResult {
  std::vector<std::u16string> Items;  // fields, then LastLine, per line
  std::string Error;
};

TResult Parse(TCSVParser& p) {
  TResult r;
  try {
    p.Open();
    while (!p.ReadLine()) {
      for (int i = 0; i < p.FieldCount(); ++i) {
        r.Items.push_back(p.GetFieldU(i).str());
        (void)p.GetFieldA(i);
      }
      r.Items.push_back(p.LastLine().str());
      r.Items.push_back(u"\n");
    }
  } catch (const ECSVParserException& e) {
    r.Error = e.what();
  }
  p.Close();
  return r;
}

void Configure(TCSVParser& p, uint8_t options) {
  p.SetQuotes(TCSVCharSet::Of(options & 1 ? "\"'" : ""));
  p.SetDefaultToUnicode((options & 2) != 0);
  if (options & 4) p.SetFieldSeparator(TCSVCharSet::Of(",;\t"));
  if (options & 8) p.SetLineSeparator(TCSVCharSet::Of("\n"));
  p.SetBufferSize(TCSVParser::MinimumBufferSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
  if (Size == 0) return 0;
  const uint8_t options = Data[0];
  ++Data;
  --Size;
  const std::vector<uint8_t> copy(Data, Data + Size);

  TCSVParser inPlace;
  Configure(inPlace, options);
  inPlace.SetMemory(Data, Size);
  const TResult a = Parse(inPlace);

  TOneByteStream stream(Data, Size);
  TCSVParser streamed;
  Configure(streamed, options);
  streamed.SetStream(&stream);
  const TResult b = Parse(streamed);

  if (std::memcmp(copy.data(), Data, Size) != 0) std::abort();  // the source was written to
  // A line longer than the buffer is refused only by the buffered source.
  if (b.Error.find("Line too long") != std::string::npos) return 0;
  if (a.Error != b.Error || a.Items != b.Items) std::abort();
  return 0;
}
