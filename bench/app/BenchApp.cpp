// Translation lookups against a plain QHash<QString, QString> holding the same texts (the
// least any table could cost), and the start-up work of the icons: every icon the program
// uses drawn in the three colours of the command buttons, from a cold icon cache.
#include <benchmark/benchmark.h>

#include <QHash>
#include <QStringList>

#include "App/UnitImages.h"
#include "App/UnitTranslate.h"

namespace {

constexpr int KeyCount = 400;

QStringList BenchKeys() {
  QStringList keys;
  for (int i = 0; i < KeyCount; ++i) keys << QStringLiteral("Frame_Caption_%1").arg(i);
  return keys;
}

void UseBenchTable(const QStringList& Keys) {
  kvt::IMemDataSet table = kvt::CreateMemDataSet("Translations", "Key:str#enEN:str;deDE:str");
  for (const QString& key : Keys) {
    kvt::TMemRecord* rec = table->AddRecord();
    rec->SetUtf8FieldC(0, key.toStdString());
    rec->SetUtf8FieldC(1, (QStringLiteral("Text of ") + key).toStdString());
    rec->SetUtf8FieldC(2, (QStringLiteral("Text von ") + key).toStdString());
  }
  kvt::UseTranslationTable(table);
  kvt::SetTranslationLanguage(QStringLiteral("deDE"));
}

void BM_Translate(benchmark::State& State) {
  const QStringList keys = BenchKeys();
  UseBenchTable(keys);
  int i = 0;
  for (auto _ : State) {
    benchmark::DoNotOptimize(kvt::Translate(keys[i]));
    i = (i + 1) % KeyCount;
  }
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_Translate);

// Looks the keys up in turn in a hash of the same texts the table holds; OwnKeyCopies
// decides whether the hash's keys are the very strings looked up.
void RunQHashLookup(benchmark::State& State, bool OwnKeyCopies) {
  const QStringList keys = BenchKeys();
  QHash<QString, QString> texts;
  for (const QString& key : keys)
    texts.insert(OwnKeyCopies ? QString(key.constData(), key.size()) : key, QStringLiteral("Text von ") + key);
  int i = 0;
  for (auto _ : State) {
    benchmark::DoNotOptimize(texts.value(keys[i]));
    i = (i + 1) % KeyCount;
  }
  State.SetItemsProcessed(State.iterations());
}

// Each hit compares a string with itself: the least a lookup could cost.
void BM_QHashLookup(benchmark::State& State) { RunQHashLookup(State, false); }
BENCHMARK(BM_QHashLookup);

// The hash holds its own copies of the keys, as a loaded table does and as callers'
// captions always are: each hit compares the characters of two different strings.
void BM_QHashLookupOwnKeys(benchmark::State& State) { RunQHashLookup(State, true); }
BENCHMARK(BM_QHashLookupOwnKeys);

// Goal: under 100 ms for all of them.
void BM_AllIconsThreeColoursCold(benchmark::State& State) {
  constexpr int Pages[] = {1, 2, 3, 5, 6, 7, 8, 9, 11, 13, 14, 15, 17, 18, 19, 21, 27};
  const QColor colours[] = {QColor(87, 87, 87), QColor(179, 179, 179), QColor(Qt::white)};
  for (auto _ : State) {
    kvt::ClearIconCache();
    for (int page : Pages)
      for (const QColor& colour : colours) benchmark::DoNotOptimize(kvt::CreateIcon(page, colour, 50));
  }
}
BENCHMARK(BM_AllIconsThreeColoursCold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
