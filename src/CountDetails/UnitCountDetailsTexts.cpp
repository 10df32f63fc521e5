/*
 * Holds the fixed list of text keys with their English wording and, per instance, one display text
 * for each key in list order. Both constructors walk the list once, so a text's position in FTexts
 * equals its key's position in Texts. Lookups find that position by a linear search of the keys.
 */
#include "CountDetails/UnitCountDetailsTexts.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kvt {

namespace {

// The array's size has to be raised with each key added; keys are compared exactly, case included.
constexpr std::array<TCountDetailsText, 30> Texts = {{
    {"Counting_Result", "Counting result"},
    // Block titles.
    {"Coins", "Coins"},
    {"Banknotes", "Banknotes"},
    {"Coin_packages", "Coin packages"},
    {"Banknote_packages", "Banknote packages"},
    {"Payment_cards", "Payment cards"},
    {"Cheques", "Cheques"},
    {"Vouchers", "Vouchers"},
    {"Tokens", "Tokens"},
    {"Coin_containers", "Coin containers"},
    // Column captions.
    {"Denomination", "Denomination"},
    {"Package", "Package"},
    {"ID", "ID"},
    {"Quantity", "Quantity"},
    {"Value", "Value"},
    {"Serial", "Serial"},
    {"Totals", "Totals"},
    // Totals.
    {"Ref", "Ref"},
    {"Bank", "Bank"},
    {"Cash", "Cash"},
    {"Non_Cash", "Non cash"},
    {"Total", "Total"},
    // The report's header, sections and serial block.
    {"Currency", "Currency"},
    {"User", "User"},
    {"When", "When"},
    {"Reference", "Reference"},
    {"Comment", "Comment"},
    {"Summary", "Summary"},
    {"Serial_Numbers", "Serial numbers"},
    {"Serials", "Serial numbers"},
}};

std::size_t IndexOf(std::string_view Key) {
  const auto it = std::find_if(Texts.begin(), Texts.end(), [&](const TCountDetailsText& t) { return t.Key == Key; });
  // An unknown key is an error, not an empty text.
  if (it == Texts.end()) throw std::out_of_range("Count details: no text \"" + std::string(Key) + "\"");
  return static_cast<std::size_t>(it - Texts.begin());
}

}  // namespace

TCountDetailsTexts::TCountDetailsTexts() {
  for (const TCountDetailsText& text : Texts) FTexts.emplace_back(text.English);
}

TCountDetailsTexts::TCountDetailsTexts(const std::function<std::string(std::string_view Key)>& Translate) {
  // Translate is called once per key, in list order, and its result is stored as returned.
  for (const TCountDetailsText& text : Texts) FTexts.push_back(Translate(text.Key));
}

const std::string& TCountDetailsTexts::operator[](std::string_view Key) const { return FTexts[IndexOf(Key)]; }

std::span<const TCountDetailsText> TCountDetailsTexts::Keys() { return Texts; }

}  // namespace kvt
