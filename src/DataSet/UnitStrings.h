#pragma once
// Immutable strings shared by an atomic reference count: TAnsiString (8-bit, in the
// system code page) and TUnicodeString (UTF-16). A handle is one pointer wide; the
// null handle is the empty string, so a zero-filled slot holds a valid empty string.
// Copying a handle copies no text, and handles may be released on any thread.
//
// The system 8-bit code page is UTF-8. Decoding 8-bit text that is not valid UTF-8
// takes each invalid byte as Windows-1252, so text written by older Windows
// programs survives the conversion.

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kvt {

namespace detail {
// Heap block of a shared string: header, then Length characters and a terminating 0.
struct TStringRep {
  std::atomic<int32_t> RefCount;
  uint32_t Length;
};
void* AllocStringRep(std::size_t length, std::size_t charSize);
void FreeStringRep(TStringRep* rep) noexcept;
}  // namespace detail

template <class CharT>
class TSharedString {
public:
  using value_type = CharT;
  using view_type = std::basic_string_view<CharT>;

  TSharedString() noexcept = default;
  explicit TSharedString(view_type text);
  explicit TSharedString(const CharT* text) : TSharedString(view_type(text)) {}
  TSharedString(const TSharedString& other) noexcept : FRep(other.FRep) { AddRefRaw(FRep); }
  TSharedString(TSharedString&& other) noexcept : FRep(other.FRep) { other.FRep = nullptr; }
  ~TSharedString() { ReleaseRaw(FRep); }
  TSharedString& operator=(const TSharedString& other) noexcept {
    AddRefRaw(other.FRep);
    ReleaseRaw(FRep);
    FRep = other.FRep;
    return *this;
  }
  TSharedString& operator=(TSharedString&& other) noexcept {
    if (this != &other) {
      ReleaseRaw(FRep);
      FRep = other.FRep;
      other.FRep = nullptr;
    }
    return *this;
  }

  view_type view() const noexcept { return FRep ? view_type(chars(FRep), FRep->Length) : view_type(); }
  operator view_type() const noexcept { return view(); }
  const CharT* data() const noexcept { return FRep ? chars(FRep) : EmptyText(); }
  // Always terminated by a 0 character.
  const CharT* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept { return FRep ? FRep->Length : 0; }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return FRep == nullptr; }
  CharT operator[](std::size_t i) const noexcept { return chars(FRep)[i]; }
  std::basic_string<CharT> str() const { return std::basic_string<CharT>(view()); }

  friend bool operator==(const TSharedString& a, const TSharedString& b) noexcept {
    return a.FRep == b.FRep || a.view() == b.view();
  }
  friend bool operator==(const TSharedString& a, view_type b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const TSharedString& a, const TSharedString& b) noexcept {
    return Order(a.view(), b.view());
  }
  friend std::strong_ordering operator<=>(const TSharedString& a, view_type b) noexcept {
    return Order(a.view(), b);
  }

  // Raw access for containers that keep the handle as one pointer (dataset records).
  void* Raw() const noexcept { return FRep; }
  static TSharedString FromRaw(void* raw) noexcept {  // adds a reference
    TSharedString s;
    s.FRep = static_cast<detail::TStringRep*>(raw);
    AddRefRaw(s.FRep);
    return s;
  }
  static TSharedString Adopt(void* raw) noexcept {  // takes over a reference
    TSharedString s;
    s.FRep = static_cast<detail::TStringRep*>(raw);
    return s;
  }
  [[nodiscard]] void* Detach() noexcept {
    void* r = FRep;
    FRep = nullptr;
    return r;
  }
  static view_type ViewRaw(const void* raw) noexcept {
    auto* rep = static_cast<const detail::TStringRep*>(raw);
    return rep ? view_type(chars(rep), rep->Length) : view_type();
  }
  static void AddRefRaw(void* raw) noexcept {
    if (raw) static_cast<detail::TStringRep*>(raw)->RefCount.fetch_add(1, std::memory_order_relaxed);
  }
  static void ReleaseRaw(void* raw) noexcept {
    auto* rep = static_cast<detail::TStringRep*>(raw);
    if (rep && rep->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) detail::FreeStringRep(rep);
  }

private:
  static const CharT* chars(const detail::TStringRep* rep) noexcept {
    return reinterpret_cast<const CharT*>(rep + 1);
  }
  static const CharT* EmptyText() noexcept {
    static constexpr CharT empty[1] = {};
    return empty;
  }
  // Ordinal order of the code units, taken as unsigned.
  static std::strong_ordering Order(view_type a, view_type b) noexcept {
    int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }

  detail::TStringRep* FRep = nullptr;
};

using TAnsiString = TSharedString<char>;
using TUnicodeString = TSharedString<char16_t>;

extern template class TSharedString<char>;
extern template class TSharedString<char16_t>;

// UTF-8 <-> UTF-16. Invalid UTF-8 bytes decode as Windows-1252; unpaired surrogates
// encode as U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Conversions through the system 8-bit code page (UTF-8, see above).
TUnicodeString AnsiToUnicode(std::string_view text);
TAnsiString UnicodeToAnsi(std::u16string_view text);

// Windows-1252 <-> Unicode for single characters (undefined 1252 codes map to themselves).
char16_t Windows1252ToUnicode(uint8_t c) noexcept;

}  // namespace kvt

template <class CharT>
struct std::hash<kvt::TSharedString<CharT>> {
  std::size_t operator()(const kvt::TSharedString<CharT>& s) const noexcept {
    return std::hash<std::basic_string_view<CharT>>{}(s.view());
  }
};
