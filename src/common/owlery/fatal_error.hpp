#pragma once
// FatalError: the set-up stops (a home, owlery or tracked directory that
// cannot be created, no usable home variable).  The library never catches it.

#include <stdexcept>
#include <string>
#include <string_view>

namespace qel {

class FatalError : public std::runtime_error {
 public:
  // what() == "<message>: <detail>"
  FatalError(std::string_view message, std::string_view detail)
      : std::runtime_error(std::string(message) + ": " + std::string(detail)) {}
};

}  // namespace qel
