// Version ordering: compare is a total order (reflexive, antisymmetric, transitive on every
// triple the input gives), and the other version readers never fail on any text.
#include <fuzzer/FuzzedDataProvider.h>

#include <compare>

#include "core/version.hpp"
#include "fuzz/common.hpp"

namespace {

using loam_core::version::compare;

std::strong_ordering flipped(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(64);
  const std::string b = in.ConsumeRandomLengthString(64);
  const std::string c = in.ConsumeRemainingBytesAsString();
  if (compare(a, a) != 0) __builtin_trap();
  const auto ab = compare(a, b);
  const auto bc = compare(b, c);
  const auto ac = compare(a, c);
  if (compare(b, a) != flipped(ab) || compare(c, b) != flipped(bc) || compare(c, a) != flipped(ac)) __builtin_trap();
  if (ab <= 0 && bc <= 0 && !(ac <= 0)) __builtin_trap();
  if (ab >= 0 && bc >= 0 && !(ac >= 0)) __builtin_trap();
  if (ab == 0 && bc == 0 && ac != 0) __builtin_trap();
  if (ab == 0 && bc != ac) __builtin_trap();  // equal versions order alike against any third
  (void)loam_core::version::is_update(a, b, c, std::nullopt);
  (void)loam_core::version::split_release(a, b);
  (void)loam_core::version::major(c);
  return 0;
}
