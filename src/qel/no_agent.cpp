#include "qel_cli/no_agent.hpp"

#include <fmt/format.h>

namespace qel::cli {

std::string no_agent_text(std::string_view id) {
  return fmt::format("no agent {} (the agents are listed by: qel status)", id);
}

}  // namespace qel::cli
