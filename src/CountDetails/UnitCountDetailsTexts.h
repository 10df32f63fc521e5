#pragma once
// The texts of a count's details (block titles, column captions, labels of the header and
// the summary, the report's title) by their translation keys. The application fills them
// through its translation table, kvt-tool keeps the English ones:
//
//   TCountDetailsTexts texts([](std::string_view key) { return Translate(key); });
//   texts["Coins"];                       // "Münzen" under a German table
//
// The keys are the ones the translation table holds ("Counting_Result", "Non_Cash").

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvt {

struct TCountDetailsText {
  std::string_view Key;
  std::string_view English;
};

class TCountDetailsTexts {
public:
  // English.
  TCountDetailsTexts();
  // Every key through Translate.
  explicit TCountDetailsTexts(const std::function<std::string(std::string_view Key)>& Translate);

  // The text of a key; std::out_of_range for a key this module does not use.
  const std::string& operator[](std::string_view Key) const;

  // Every key the details use, with its English text.
  static std::span<const TCountDetailsText> Keys();

private:
  std::vector<std::string> FTexts;  // in the order of Keys()
};

}  // namespace kvt
