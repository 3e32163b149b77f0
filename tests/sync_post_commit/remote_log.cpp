#include "sync_post_commit/remote_log.hpp"

#include "common/platform/text.hpp"
#include "common/sync_fixtures.hpp"

namespace qel::testing {

std::string remote_log(const std::filesystem::path& remote, std::string_view branch) {
  // The branch stands before the option, as git allows.
  const process::Finished finished = git_output(remote, {"log", std::string(branch), "--oneline"});
  if (!finished.success) return {};
  return text::utf8_lossy(finished.stdout_bytes);
}

}  // namespace qel::testing
