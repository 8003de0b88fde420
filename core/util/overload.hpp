#pragma once
// One visitor from several lambdas, for std::visit over a variant's alternatives.

namespace loam_core::util {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace loam_core::util
