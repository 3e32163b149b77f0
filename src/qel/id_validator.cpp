/*
 * Wraps the library's id rule in a CLI11 validator, where an empty text means accepted.
 */
#include "qel_cli/id_validator.hpp"

#include <string>

#include "qel/worktree.hpp"

namespace qel::cli {

CLI::Validator agent_id_validator() {
  return CLI::Validator(
      [](std::string& id) -> std::string {
        if (is_valid_id(id)) return {};
        // Length is tested first, so an overlong id gets this message even when it also holds
        // wrong characters.
        if (id.size() > kMaxIdLength) {
          return "not an agent id (at most " + std::to_string(kMaxIdLength) + " characters; this one has " +
                 std::to_string(id.size()) + "): \"" + id + "\"";
        }
        return "not an agent id (letters, digits, '_' and '-' only): \"" + id + "\"";
      },
      "", "agent id");
}

}  // namespace qel::cli
