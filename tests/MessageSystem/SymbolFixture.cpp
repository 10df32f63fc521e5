// A small program whose symbols TestSymbolsDebugFile looks up after stripping it: one
// function of our own, kept out of line so it has an address and a line.
#include <cstdio>

namespace kvt::fixture {

__attribute__((noinline)) int SumOfSquares(int Count) {
  int sum = 0;
  for (int i = 1; i <= Count; ++i) sum += i * i;
  return sum;
}

}  // namespace kvt::fixture

int main(int argc, char**) { std::printf("%d\n", kvt::fixture::SumOfSquares(argc + 2)); }
