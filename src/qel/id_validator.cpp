/*
 * Wraps the library's is_valid_id as a CLI11 validator: an empty result accepts the id, other text
 * rejects it.
 */
#include "qel/id_validator.hpp"

#include <string>

#include "qel/worktree.hpp"

namespace qel::cli {

CLI::Validator agent_id_validator() {
  return CLI::Validator(
      [](std::string& id) -> std::string {
        if (is_valid_id(id)) return {};
        return "not an agent id (letters, digits, '_' and '-' only): \"" + id + "\"";
      },
      "", "agent id");
}

}  // namespace qel::cli
