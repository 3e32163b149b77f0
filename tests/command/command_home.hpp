#pragma once
// A private home for the command's tests, with a local bare remote and
// helpers that set the scene through the library itself.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/owlery/settings.hpp"
#include "common/tracked_home.hpp"
#include "qel_run.hpp"

namespace qel::testing {

class CommandHome : public TrackedHomeTest {
 protected:
  void SetUp() override;

  [[nodiscard]] const std::filesystem::path& remote() const { return remote_; }

  // write_settings stores `settings` through the library.
  void write_settings(const SyncSettings& settings);
  // enabled gives settings that sync to remote().
  [[nodiscard]] SyncSettings enabled() const;

  // commit_payload writes `name` in the agent's worktree (made when missing)
  // and commits it through the library (with its sync, when enabled).
  void commit_payload(std::string_view id, std::string_view name, std::string_view content,
                      std::string_view message);

  // write_in_worktree writes a file in the agent's worktree, no commit.
  void write_in_worktree(std::string_view id, std::string_view name, std::string_view content);

 private:
  std::filesystem::path remote_;
};

}  // namespace qel::testing
