// Build-time converter: reads the translation source (tab-separated text) and writes the
// binary table the program compiles in.
//   kvt-translations <source.txt> <output.dat>
#include <cstdio>
#include <exception>
#include <string>

#include "App/UnitTranslationSource.h"
#include "DataSet/UnitDataSetIO.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kvt-translations <source.txt> <output.dat>\n");
    return 2;
  }
  try {
    const std::vector<uint8_t> source = kvt::ReadFileToBytes(argv[1]);
    const kvt::IMemDataSet table = kvt::ParseTranslationSource(source);
    kvt::SaveDataSetToFile(table, argv[2]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvt-translations: %s: %s\n", argv[1], e.what());
    return 1;
  }
}
