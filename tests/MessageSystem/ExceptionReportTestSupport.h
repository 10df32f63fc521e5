#pragma once

// Test support for the exception reports: a log sink that keeps the reports written while
// it is installed, with reporting switched on for the fixture's lifetime.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "MessageSystem/UnitMessageException.h"
#include "MessageSystem/UnitMessageSystemLog.h"

namespace kvt::test {

// Keeps the text of every error line that is an exception report.
class TReportSink : public ILogSink {
public:
  void Write(TLogCategory Category, TLogLevel Level, std::string_view Text, std::string_view, std::string_view) override {
    if (Category != lcError || Level != llMinimal || !Text.starts_with("Exception Code:")) return;
    std::lock_guard lock(FLock);
    FReports.emplace_back(Text);
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(FLock);
    return FReports;
  }

private:
  std::mutex FLock;
  std::vector<std::string> FReports;
};

// Reports on, going into Sink, while the object lives; everything as before afterwards.
class TReportCapture {
public:
  TReportCapture() : FPreviousSink(GetLogSink()) {
    EXPECT_TRUE(TExceptionHandler::ThrowHookLinked());
    SetLogSink(&Sink);
    TExceptionHandler::Install();
  }
  ~TReportCapture() {
    TExceptionHandler::Uninstall();
    SetLogSink(FPreviousSink);
  }
  TReportCapture(const TReportCapture&) = delete;
  TReportCapture& operator=(const TReportCapture&) = delete;

  TReportSink Sink;

private:
  ILogSink* FPreviousSink;
};

class TExceptionReportTest : public ::testing::Test {
protected:
  TReportCapture Capture;
  TReportSink& Sink = Capture.Sink;
};

// The lines of a report (separated by CR LF).
inline std::vector<std::string> ReportLines(std::string_view Report) {
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = Report.find("\r\n", start);
    lines.emplace_back(Report.substr(start, end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 2;
  }
}

}  // namespace kvt::test
