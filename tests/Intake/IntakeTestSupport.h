#pragma once
// The count intake's tests: a timer the test fires, and a target in front of the real count
// store that can play a database that is away or one that loses the connection right after a
// commit went through.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Intake/UnitCountIntake.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitDatabaseAccess.h"

namespace kvt::test {

class TManualTimer : public IIntakeTimer {
public:
  void Start(std::chrono::milliseconds Delay, std::function<void()> Fire) override {
    Delays.push_back(Delay);
    FFire = std::move(Fire);
  }
  void Stop() override { FFire = nullptr; }
  bool Pending() const { return static_cast<bool>(FFire); }
  void Fire() {
    std::function<void()> fire = std::move(FFire);
    FFire = nullptr;
    if (fire) fire();
  }
  std::vector<std::chrono::milliseconds> Delays;

private:
  std::function<void()> FFire;
};

class TFlakyTarget : public ICountTarget {
public:
  explicit TFlakyTarget(ICountTarget& Inner) : FInner(Inner) {}

  bool Away = false;         // every call fails before it reaches the database
  int LoseAfterCommit = 0;   // so many writes go through and then report a lost connection
  std::function<void()> BeforeStore;

  int32_t StoreCount(const IMemDataSet& Count, std::string_view Source, TCountArrival Arrival) override {
    if (BeforeStore) BeforeStore();
    Refuse();
    const int32_t id = FInner.StoreCount(Count, Source, Arrival);
    LoseConnection();
    return id;
  }
  int32_t FindCount(const IMemDataSet& Count, std::string_view Source) override {
    Refuse();
    return FInner.FindCount(Count, Source);
  }
  int32_t FindSameRows(const IMemDataSet& Count, std::string_view Source) override {
    Refuse();
    return FInner.FindSameRows(Count, Source);
  }
  std::vector<TCountSerial> SerialsOf(int32_t CountID) override {
    Refuse();
    return FInner.SerialsOf(CountID);
  }
  void InsertSerial(int32_t CountID, const TCountSerial& Serial) override {
    Refuse();
    FInner.InsertSerial(CountID, Serial);
    LoseConnection();
  }

private:
  void Refuse() const {
    if (Away) throw EDatabaseError(TDBErrorKind::dekConnection, "Unable to complete network request to host");
  }
  void LoseConnection() {
    if (LoseAfterCommit == 0) return;
    --LoseAfterCommit;
    throw EDatabaseError(TDBErrorKind::dekConnection, "connection lost to database");
  }
  ICountTarget& FInner;
};

// The files of a directory with the extension, sorted.
inline std::vector<std::string> FilesWith(const std::filesystem::path& Directory, std::string_view Extension) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& file : std::filesystem::directory_iterator(Directory, error))
    if (file.path().extension() == Extension) names.push_back(file.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kvt::test
