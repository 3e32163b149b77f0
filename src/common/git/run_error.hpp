#pragma once
// GitRunError (declared with the public errors) and its debug helper.

#include <string>
#include <system_error>

#include "qel/errors.hpp"

namespace qel::detail {

// debug_error_code renders an error code for debug output:
// Os(2, "No such file or directory").
[[nodiscard]] std::string debug_error_code(std::error_code error);

}  // namespace qel::detail
