// The XLSX writer beside libxlsxwriter, and the ZIP reader beside libzip, in one run.
//
// Workbooks: 4,000 rows x 50 columns (KVT_BENCH_SMOKE=1: 40 rows), even columns numbers,
// odd columns texts from a pool of 1,000, written to a file. libxlsxwriter compresses at
// zlib's default level (6); ours runs at 6 for the like-for-like time and at 9 (its own
// default) for the size. Counters: file size, and the peak resident memory a child
// process adds while writing one workbook (measured in a fresh copy of this program).
//
// Archives: 10,000 entries of about 300 bytes (smoke: 100), written by our writer;
// reading the directory (open and list every name) and extracting every entry.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DataSet/Archive/UnitDataXLSX.h"
#include "DataSet/Archive/UnitZip.h"
#include "DataSet/UnitStreams.h"

using namespace kvt;

namespace {

bool Smoke() { return std::getenv("KVT_BENCH_SMOKE") != nullptr; }
int Rows() { return Smoke() ? 40 : 4000; }
constexpr int Columns = 50;
constexpr int PoolSize = 1000;

std::string BenchDir() {
  static const std::string dir = [] {
    const std::string d = std::filesystem::temp_directory_path().string() + "/kvt_bench_xlsx_" + std::to_string(::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

struct TTextPool {
  std::vector<std::u16string> Utf16;
  std::vector<std::string> Utf8;
};

const TTextPool& Pool() {
  static const TTextPool pool = [] {
    TTextPool p;
    for (int i = 0; i < PoolSize; ++i) {
      p.Utf8.push_back("Kasse " + std::to_string(i) + " Stückelung");
      p.Utf16.push_back(Utf8ToUtf16(p.Utf8.back()));
    }
    return p;
  }();
  return pool;
}

double NumberAt(int Row, int Col) { return Row * 0.25 + Col; }
int TextAt(int Row, int Col) { return (Row * 7 + Col) % PoolSize; }

void WriteOurs(const std::string& Path, int Level) {
  const TTextPool& pool = Pool();
  TFileStream file(Path, TFileMode::Create);
  TWriteOnlyBufferStream out(file);
  TExcelFiller xlsx(out);
  xlsx.SetLevel(Level);
  xlsx.AddSheet(u"Data");
  for (int r = 0; r < Rows(); ++r)
    for (int c = 0; c < Columns; ++c)
      if (c % 2 == 0)
        xlsx.SetCell(c, r, NumberAt(r, c));
      else
        xlsx.SetCell(c, r, std::u16string_view(pool.Utf16[std::size_t(TextAt(r, c))]));
  xlsx.Finish();
  out.Close();
}

void WritePeer(const std::string& Path, bool ConstantMemory) {
  const TTextPool& pool = Pool();
  lxw_workbook_options options{};
  options.constant_memory = ConstantMemory ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* book = workbook_new_opt(Path.c_str(), &options);
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Data");
  for (int r = 0; r < Rows(); ++r)
    for (int c = 0; c < Columns; ++c)
      if (c % 2 == 0)
        worksheet_write_number(sheet, lxw_row_t(r), lxw_col_t(c), NumberAt(r, c), nullptr);
      else
        worksheet_write_string(sheet, lxw_row_t(r), lxw_col_t(c), pool.Utf8[std::size_t(TextAt(r, c))].c_str(), nullptr);
  if (workbook_close(book) != LXW_NO_ERROR) std::abort();
}

// A line "Key:  N kB" of /proc/self/status.
long StatusKb(const char* Key) {
  long value = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const std::size_t keyLength = std::strlen(Key);
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, Key, keyLength) == 0) value = std::strtol(line + keyLength, nullptr, 10);
    std::fclose(f);
  }
  return value;
}

// Peak resident memory (KiB) that writing one workbook adds, measured in a fresh copy
// of this program (so no heap left over from earlier runs hides it): the child builds
// its text pool, notes its resident size, writes, and prints its high-water mark minus
// that size.
double PeakAddedKb(const std::string& Job) {
  const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --kvt-peak=" + Job;
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) return -1;
  double added = -1;
  if (std::fscanf(child, "%lf", &added) != 1) added = -1;
  ::pclose(child);
  return added;
}

// The child's side: Job is "ours<level>" or "peer<constant memory 0/1>".
int RunPeakJob(const std::string& Job) {
  Pool();
  const long before = StatusKb("VmRSS:");
  const std::string path = BenchDir() + "/peak.xlsx";
  if (Job.rfind("ours", 0) == 0)
    WriteOurs(path, std::stoi(Job.substr(4)));
  else
    WritePeer(path, Job.substr(4) == "1");
  std::printf("%ld\n", StatusKb("VmHWM:") - before);
  std::filesystem::remove_all(BenchDir());
  return 0;
}

void ReportWorkbook(benchmark::State& State, const std::string& Path, const std::string& PeakJob) {
  State.counters["file_bytes"] = double(std::filesystem::file_size(Path));
  State.counters["peak_added_kb"] = PeakAddedKb(PeakJob);
  State.counters["cells_per_s"] =
      benchmark::Counter(double(Rows()) * Columns, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Xlsx_Ours(benchmark::State& State) {
  const int level = int(State.range(0));
  const std::string path = BenchDir() + "/ours" + std::to_string(level) + ".xlsx";
  for (auto _ : State) WriteOurs(path, level);
  ReportWorkbook(State, path, "ours" + std::to_string(level));
}
BENCHMARK(BM_Xlsx_Ours)->Arg(6)->Arg(9)->ArgName("level")->Unit(benchmark::kMillisecond);

void BM_Xlsx_Libxlsxwriter(benchmark::State& State) {
  const bool constantMemory = State.range(0) != 0;
  const std::string path = BenchDir() + "/peer" + std::to_string(constantMemory) + ".xlsx";
  for (auto _ : State) WritePeer(path, constantMemory);
  ReportWorkbook(State, path, "peer" + std::to_string(constantMemory));
}
BENCHMARK(BM_Xlsx_Libxlsxwriter)->Arg(0)->Arg(1)->ArgName("constant_memory")->Unit(benchmark::kMillisecond);

// ---- reading archives ---------------------------------------------------------------------

int Entries() { return Smoke() ? 100 : 10000; }

const std::string& ManyEntryArchive() {
  static const std::string path = [] {
    const std::string p = BenchDir() + "/many.zip";
    TFileStream file(p, TFileMode::Create);
    TWriteOnlyBufferStream out(file);
    TZipFileWriter zip(out);
    for (int i = 0; i < Entries(); ++i) {
      std::string text;
      for (int k = 0; k < 20; ++k) text += "line " + std::to_string(i * 31 + k) + ";";
      zip.AddFromBuffer(text.data(), text.size(), "denominations/table" + std::to_string(i) + ".csv");
    }
    zip.Finish();
    out.Close();
    return p;
  }();
  return path;
}

void BM_ZipDirectory_Ours(benchmark::State& State) {
  const std::string& path = ManyEntryArchive();
  for (auto _ : State) {
    TZipFileReader reader(path);
    std::size_t names = 0;
    for (TMemRecord* r : reader.Files()->All()) names += r->ViewAnsiStringField(0).size();
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_ZipDirectory_Ours)->Unit(benchmark::kMicrosecond);

void BM_ZipDirectory_Libzip(benchmark::State& State) {
  const std::string& path = ManyEntryArchive();
  for (auto _ : State) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive) std::abort();
    std::size_t names = 0;
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) names += std::char_traits<char>::length(zip_get_name(archive, zip_uint64_t(i), 0));
    benchmark::DoNotOptimize(names);
    zip_discard(archive);
  }
}
BENCHMARK(BM_ZipDirectory_Libzip)->Unit(benchmark::kMicrosecond);

void BM_ZipExtractAll_Ours(benchmark::State& State) {
  const std::string& path = ManyEntryArchive();
  for (auto _ : State) {
    TZipFileReader reader(path);
    std::size_t bytes = 0;
    for (TMemRecord* r : reader.Files()->All()) bytes += reader.GetFile(static_cast<TZipRecord*>(r)).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ZipExtractAll_Ours)->Unit(benchmark::kMillisecond);

void BM_ZipExtractAll_Libzip(benchmark::State& State) {
  const std::string& path = ManyEntryArchive();
  std::vector<char> buffer;
  for (auto _ : State) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive) std::abort();
    std::size_t bytes = 0;
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      zip_stat_index(archive, zip_uint64_t(i), 0, &st);
      // A fresh buffer per entry, as GetFile returns one.
      std::vector<char> data(st.size);
      zip_file_t* f = zip_fopen_index(archive, zip_uint64_t(i), 0);
      if (!f || zip_fread(f, data.data(), st.size) != zip_int64_t(st.size)) std::abort();
      zip_fclose(f);
      bytes += data.size();
    }
    benchmark::DoNotOptimize(bytes);
    zip_discard(archive);
  }
}
BENCHMARK(BM_ZipExtractAll_Libzip)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--kvt-peak=", 11) == 0) return RunPeakJob(argv[1] + 11);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(BenchDir());
  return 0;
}
