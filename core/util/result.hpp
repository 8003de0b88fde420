#pragma once
// The system's "value or error message": errors are texts shown to the user unchanged.
#include <expected>
#include <string>

namespace loam_core {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error text from a function that gives a Result.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace loam_core
