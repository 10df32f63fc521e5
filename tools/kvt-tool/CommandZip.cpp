// kvt-tool zip: look into, unpack and build ZIP archives with the system's own ZIP code
// (the reader that opens downloaded lists, the writer under every XLSX export).
//
//   kvt-tool zip list denominations.dat            entries as a JSON array
//   kvt-tool zip extract denominations.dat out/    every entry below out/ (never outside it)
//   kvt-tool zip extract list.zip out/ a.txt       only the named entries
//   kvt-tool zip create out.zip notes.txt dir/     files and directory trees, deflated at level 9
//                                                  (/abs/a.txt is stored as "abs/a.txt")
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "DataSet/Archive/UnitZip.h"
#include "DataSet/UnitFormat.h"
#include "DataSet/UnitStreams.h"
#include "ToolCommands.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

namespace fs = std::filesystem;

// ISO 8601 without an offset: a ZIP stamp is local time of an unknown zone.
std::string DosStampText(uint16_t Date, uint16_t Time) {
  return Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", 1980 + (Date >> 9), (Date >> 5) & 15, Date & 31, Time >> 11,
                (Time >> 5) & 63, (Time & 31) * 2);
}

nlohmann::ordered_json EntryJson(const TZipRecord& Rec) {
  const char* method = Rec.FMethod == 0 ? "stored" : Rec.FMethod == 8 ? "deflated" : nullptr;
  return {{"name", std::string(Rec.FileName().view())},
          {"size", Rec.FUncompressedSize},
          {"compressed", Rec.FCompressedSize},
          {"method", method ? nlohmann::ordered_json(method) : nlohmann::ordered_json(Rec.FMethod)},
          {"crc32", Format("%.8x", Rec.FCrc32)},
          {"modified", DosStampText(Rec.FDosDate, Rec.FDosTime)},
          {"encrypted", (Rec.FFlags & 1) != 0}};
}

void WriteFileAtomically(const std::string& Path, std::span<const uint8_t> Bytes) {
  TAtomicFileStream file(Path);
  file.WriteBuffer(Bytes);
  file.Commit();
}

int ExtractEntries(const TZipFileReader& Reader, const std::string& Target, const std::vector<std::string>& Names) {
  std::vector<TZipRecord*> chosen;
  if (Names.empty()) {
    for (TMemRecord* r : Reader.Files()->All()) chosen.push_back(static_cast<TZipRecord*>(r));
  } else {
    for (const std::string& name : Names) {
      TZipRecord* rec = Reader.GetZipFileInfo(name);
      if (!rec) throw TUserError(Format("File not found in ZIP content: %s", name));
      chosen.push_back(rec);
    }
  }
  // Every name is checked before the first file is written: a hostile entry at the end
  // must not leave half an extraction behind.
  std::vector<std::string> paths;
  for (TZipRecord* rec : chosen) paths.push_back(ZipExtractPath(Target, rec->FileName().view()));
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const fs::path path(paths[i]);
    if (paths[i].back() == '/') {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(path.parent_path());
    WriteFileAtomically(paths[i], Reader.GetFile(chosen[i]));
    std::cout << chosen[i]->FileName().view() << '\n';
  }
  return exitOk;
}

// Files below each path, with the names they get in the archive. An absolute path is stored
// without its leading "/", as other ZIP tools do, so the entry unpacks below the target
// directory; that is said once on stderr. A name that climbs out ("../a") is refused.
std::vector<std::pair<fs::path, std::string>> CollectFiles(const std::vector<std::string>& Paths) {
  std::vector<std::pair<fs::path, std::string>> files;
  bool rootRemoved = false;
  auto add = [&files, &rootRemoved](const fs::path& file) {
    std::string name = file.lexically_normal().generic_string();
    if (const std::size_t start = name.find_first_not_of('/'); start != 0 && start != std::string::npos) {
      name.erase(0, start);
      if (!rootRemoved) std::cerr << "kvt-tool: removing leading \"/\" from names in the archive\n";
      rootRemoved = true;
    }
    ZipExtractPath("", name);  // an archive we write must extract safely anywhere
    files.emplace_back(file, name);
  };
  for (const std::string& p : Paths) {
    if (fs::is_directory(p)) {
      std::vector<fs::path> below;
      for (const auto& entry : fs::recursive_directory_iterator(p))
        if (entry.is_regular_file()) below.push_back(entry.path());
      std::sort(below.begin(), below.end());
      for (const fs::path& file : below) add(file);
    } else if (fs::is_regular_file(p)) {
      add(p);
    } else {
      throw TUserError(p + ": no such file or directory");
    }
  }
  return files;
}

int CreateArchive(const std::string& Archive, const std::vector<std::string>& Paths, int Level, bool Store) {
  const auto files = CollectFiles(Paths);
  TAtomicFileStream file(Archive);
  {
    TWriteOnlyBufferStream out(file);
    TZipFileWriter zip(out);
    zip.SetLevel(Level);
    for (const auto& [path, name] : files) {
      TMemStream content;
      content.LoadFromFile(path.string());
      const auto modified = fs::last_write_time(path);
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::file_clock::to_sys(modified).time_since_epoch());
      zip.AddFromBuffer(content.Bytes(), name, Store ? zmStored : zmDeflated,
                        UtcUnixToLocalDateTime(static_cast<std::time_t>(seconds.count())));
    }
    zip.Finish();
    out.Close();
  }
  file.Commit();
  return exitOk;
}

// Archive errors become user errors naming the archive.
template <class F>
int WithArchive(const std::string& Archive, F Action) {
  try {
    return Action();
  } catch (const EZipException& e) {
    throw TUserError(Archive + ": " + e.what());
  } catch (const EStreamError& e) {
    throw TUserError(Archive + ": " + e.what());
  } catch (const fs::filesystem_error& e) {
    throw TUserError(Archive + ": " + e.what());
  }
}

}  // namespace

void RegisterZipCommands(CLI::App& app) {
  CLI::App* zip = app.add_subcommand("zip", "ZIP archives (downloaded lists, XLSX workbooks)");
  zip->require_subcommand(1);

  CLI::App* list = zip->add_subcommand("list", "Print the entries of ARCHIVE as JSON");
  auto listArchive = std::make_shared<std::string>();
  list->add_option("ARCHIVE", *listArchive)->required();
  SetAction(list, [listArchive] {
    return WithArchive(*listArchive, [&] {
      const TZipFileReader reader(*listArchive);
      nlohmann::ordered_json entries = nlohmann::ordered_json::array();
      for (TMemRecord* r : reader.Files()->All()) entries.push_back(EntryJson(*static_cast<TZipRecord*>(r)));
      PrintJson(entries);
      return int(exitOk);
    });
  });

  CLI::App* extract = zip->add_subcommand("extract", "Unpack ARCHIVE below DIR (names that would leave DIR are refused)");
  auto exArchive = std::make_shared<std::string>(), exDir = std::make_shared<std::string>();
  auto exNames = std::make_shared<std::vector<std::string>>();
  extract->add_option("ARCHIVE", *exArchive)->required();
  extract->add_option("DIR", *exDir)->required();
  extract->add_option("NAMES", *exNames, "Only these entries");
  SetAction(extract, [exArchive, exDir, exNames] {
    return WithArchive(*exArchive, [&] { return ExtractEntries(TZipFileReader(*exArchive), *exDir, *exNames); });
  });

  CLI::App* create = zip->add_subcommand("create", "Write ARCHIVE from files and directory trees (replaced whole)");
  auto crArchive = std::make_shared<std::string>();
  auto crPaths = std::make_shared<std::vector<std::string>>();
  auto level = std::make_shared<int>(9);
  auto store = std::make_shared<bool>(false);
  create->add_option("ARCHIVE", *crArchive)->required();
  create->add_option("PATHS", *crPaths)->required();
  create->add_option("--level", *level, "Deflate level 1 (fast) to 9 (small)")->check(CLI::Range(1, 9));
  create->add_flag("--store", *store, "Store without compression");
  SetAction(create, [crArchive, crPaths, level, store] {
    return WithArchive(*crArchive, [&] { return CreateArchive(*crArchive, *crPaths, *level, *store); });
  });
}

}  // namespace kvt::tool
