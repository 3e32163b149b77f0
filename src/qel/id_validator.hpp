#pragma once
// The command-line check for agent ids: the library's own rule, so that an
// id that is not one is a usage error (exit status 2).

#include <CLI/CLI.hpp>

namespace qel::cli {

[[nodiscard]] CLI::Validator agent_id_validator();

}  // namespace qel::cli
