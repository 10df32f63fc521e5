// Parsing 100 MB of delimited text (KVT_BENCH_SMOKE=1: 1 MB) from memory and from a file,
// side by side with libcsv on the same bytes: plain 8-bit fields, quote-heavy fields,
// 10,000 fields per line, and UTF-16 (libcsv parses the UTF-8 equivalent). Both sides
// look at every field's bytes (length summed) without making strings. The file runs
// read through a fixed buffer (ours: the parser's 1 MB; libcsv: 1 MB chunks), so memory
// does not grow with the file.
#include <benchmark/benchmark.h>
#include <csv.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DataSet/Text/UnitCSVParser.h"

namespace {

using namespace kvt;

// Read on each call, so the smoke switch holds for every kind: 1 << 20 is 1 MB and 100 << 20 is
// 100 MB.
std::size_t TargetSize() { return std::getenv("KVT_BENCH_SMOKE") ? (1u << 20) : (100u << 20); }

// kUtf16 has no text generator of its own; Data builds it by re-encoding the plain text.
enum TKind { kPlain, kQuoted, kWide, kUtf16 };

std::string MakeText(TKind kind) {
  std::string text;
  // The extra 100000 bytes give room to the last line, which can carry the text past TargetSize
  // because the size is only checked between whole lines.
  text.reserve(TargetSize() + 100000);
  unsigned seed = 12345;
  // A linear congruential generator with a fixed seed, so every run and both parsers get exactly
  // the same bytes.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  while (text.size() < TargetSize()) {
    const int fields = kind == kWide ? 10000 : 10;
    for (int f = 0; f < fields; ++f) {
      if (f) text.push_back(';');
      // Drops the low 8 bits, which repeat with short periods in a generator whose modulus is a
      // power of two.
      const unsigned r = next() >> 8;
      if (kind == kQuoted) {
        text += "\"text ";
        text += std::to_string(r % 100000);
        // Every quoted field holds a separator inside its quotes, and an odd r also adds doubled
        // quotes; r = 7 gives "text 7 ""quoted""; part".
        text += (r & 1) ? " \"\"quoted\"\"; part\"" : " with; separator\"";
      } else {
        text += std::to_string(r % 1000000);
        // Field 7 gets both suffixes (7 % 3 == 1 and 7 % 5 == 2), giving text such as 42.25abcdef.
        if (f % 3 == 1) text += ".25";
        if (f % 5 == 2) text += "abcdef";
      }
    }
    text += "\r\n";
  }
  return text;
}

std::string ToUtf16(const std::string& text) {
  // A little-endian byte-order mark, then each char followed by a zero byte; this is valid
  // UTF-16LE only because the generated text is all ASCII.
  std::string out = "\xFF\xFE";
  out.reserve(text.size() * 2 + 2);
  for (char c : text) out.push_back(c), out.push_back('\0');
  return out;
}

struct TData {
  std::string Text;   // what we parse
  std::string Peer;   // what libcsv parses (the UTF-8 text for UTF-16 runs)
  std::string File, PeerFile;
};

std::string WriteTemp(const std::string& bytes, const std::string& name) {
  const std::string path = "/tmp/kvt-bench-csv-" + name + "-" + std::to_string(::getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

// Built on first use of each kind and kept for the whole process, so text generation and the
// temp-file writes stay outside the timed loops. The UTF-16 entry parses the re-encoded text,
// while its peer keeps the plain text.
const TData& Data(TKind kind) {
  static TData data[4];
  TData& d = data[kind];
  if (d.Text.empty()) {
    const std::string plain = MakeText(kind == kUtf16 ? kPlain : kind);
    d.Text = kind == kUtf16 ? ToUtf16(plain) : plain;
    d.Peer = plain;
    d.File = WriteTemp(d.Text, std::to_string(kind));
    d.PeerFile = WriteTemp(d.Peer, std::to_string(kind) + "-peer");
  }
  return d;
}

// Removes the temp files at exit by rebuilding the names WriteTemp gives them, so a change to one
// naming scheme must also be made in the other.
struct TCleanup {
  ~TCleanup() {
    for (int k = 0; k < 4; ++k) {
      std::remove(("/tmp/kvt-bench-csv-" + std::to_string(k) + "-" + std::to_string(::getpid())).c_str());
      std::remove(("/tmp/kvt-bench-csv-" + std::to_string(k) + "-peer-" + std::to_string(::getpid())).c_str());
    }
  }
} cleanup;

std::size_t ParseOurs(TCSVParser& p) {
  std::size_t total = 0;
  std::string scratch;
  std::u16string scratchU;
  p.SetFieldSeparator(TCSVCharSet::Of(";"));
  p.SetQuotes(TCSVCharSet::Of("\""));
  // Set above the 10,000 fields of a wide line.
  p.SetMaxFieldCount(20000);
  p.Open();
  // The loop runs while ReadLine returns false. The scratch strings are reused for every field, so
  // reading a field view does not build a new string each time.
  while (!p.ReadLine())
    for (int i = 0; i < p.FieldCount(); ++i)
      total += p.Unicode() ? p.GetFieldViewU(i, scratchU).size() : p.GetFieldView(i, scratch).size();
  p.Close();
  return total;
}

void Ours(benchmark::State& state, TKind kind, bool fromFile) {
  const TData& d = Data(kind);
  for (auto _ : state) {
    TCSVParser p;
    if (fromFile)
      p.SetFilename(d.File);
    else
      p.SetMemory(d.Text.data(), d.Text.size());
    benchmark::DoNotOptimize(ParseOurs(p));
  }
  // Counted from the peer text on both sides, so UTF-16 runs report on the same byte basis as
  // libcsv even though ours reads twice as many bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.Peer.size()));
}

struct TPeerCount {
  std::size_t Total = 0;
};

void PeerField(void*, std::size_t len, void* data) { static_cast<TPeerCount*>(data)->Total += len; }
void PeerRow(int, void*) {}

void Peer(benchmark::State& state, TKind kind, bool fromFile) {
  const TData& d = Data(kind);
  // One 1 MB buffer shared by every iteration, matching the size of the parser's own file buffer.
  std::vector<char> chunk(1 << 20);
  for (auto _ : state) {
    csv_parser p;
    csv_init(&p, CSV_STRICT);
    csv_set_delim(&p, ';');
    TPeerCount count;
    if (fromFile) {
      FILE* f = std::fopen(d.PeerFile.c_str(), "rb");
      while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f)) csv_parse(&p, chunk.data(), n, PeerField, PeerRow, &count);
      std::fclose(f);
    } else {
      csv_parse(&p, d.Peer.data(), d.Peer.size(), PeerField, PeerRow, &count);
    }
    // csv_fini delivers any field still pending at the end of input; csv_free then releases the
    // parser's buffers.
    csv_fini(&p, PeerField, PeerRow, &count);
    csv_free(&p);
    benchmark::DoNotOptimize(count.Total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.Peer.size()));
}

// Four runs per kind: from memory and from a file, each for ours and for libcsv. Real time is
// measured so that the file runs include time spent waiting on reads.
#define KVT_CSV_BENCH(kind, name)                                                                           \
  BENCHMARK_CAPTURE(Ours, name##_memory, kind, false)->Unit(benchmark::kMillisecond)->UseRealTime();         \
  BENCHMARK_CAPTURE(Peer, name##_memory_libcsv, kind, false)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(Ours, name##_file, kind, true)->Unit(benchmark::kMillisecond)->UseRealTime();           \
  BENCHMARK_CAPTURE(Peer, name##_file_libcsv, kind, true)->Unit(benchmark::kMillisecond)->UseRealTime();

KVT_CSV_BENCH(kPlain, plain)
KVT_CSV_BENCH(kQuoted, quoted)
KVT_CSV_BENCH(kWide, wide)
KVT_CSV_BENCH(kUtf16, utf16)

}  // namespace

BENCHMARK_MAIN();
