#pragma once
// The one text for an agent id that names no agent, with the next step.

#include <string>
#include <string_view>

namespace qel::cli {

// no_agent_text("nosuch") == "no agent nosuch (the agents are listed by: qel status)"
[[nodiscard]] std::string no_agent_text(std::string_view id);

}  // namespace qel::cli
