// Which steps of a sync run failed, and so whether the run succeeded.
#include <optional>
#include <string_view>
#include <vector>

#include "qel/sync_report.hpp"

namespace qel {
namespace {

// git's words when the remote has no such branch yet.
bool remote_lacks_branch(const SyncStep& fetch) { return fetch.git_text.contains("couldn't find remote ref"); }

}  // namespace

std::vector<FailedSyncStep> failed_sync_steps(const SyncReport& report) {
  std::vector<FailedSyncStep> failed;
  const bool pushed = report.push && report.push->ok;
  const auto add = [&failed](std::string_view name, const std::optional<SyncStep>& step) {
    if (step && !step->ok) failed.push_back({name, &*step});
  };
  add("stash", report.stash);
  if (!(pushed && report.fetch && remote_lacks_branch(*report.fetch))) add("fetch", report.fetch);
  add("rebase", report.rebase);
  add("push", report.push);
  return failed;
}

bool SyncReport::succeeded() const {
  const bool pushed_or_in_sync = push ? push->ok : in_sync;
  return ran == SyncRan::Ran && pushed_or_in_sync && failed_sync_steps(*this).empty();
}

}  // namespace qel
