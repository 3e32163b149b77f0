// Which steps of a sync run failed, and so whether the run succeeded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/sync_report.hpp"

#include "common/platform/text.hpp"

namespace qel {
namespace {

// git's words when the remote has no such branch yet.
bool remote_lacks_branch(const SyncStep& fetch) { return fetch.git_text.contains("couldn't find remote ref"); }

// A path as git prints it: plain, or in double quotes with C escapes (a
// quote, a backslash, a control character, a byte outside ASCII as \ooo).
std::string unquoted_path(std::string_view shown) {
  if (shown.size() < 2 || !shown.starts_with('"') || !shown.ends_with('"')) return std::string(shown);
  shown = shown.substr(1, shown.size() - 2);
  std::string path;
  for (std::size_t at = 0; at < shown.size(); ++at) {
    if (shown[at] != '\\' || at + 1 == shown.size()) {
      path += shown[at];
      continue;
    }
    const char next = shown[++at];
    if (next >= '0' && next <= '7' && at + 2 < shown.size()) {
      path += static_cast<char>(((next - '0') << 6) | ((shown[at + 1] - '0') << 3) | (shown[at + 2] - '0'));
      at += 2;
      continue;
    }
    constexpr std::string_view kNamed = "abtnvfr";
    constexpr std::string_view kMeant = "\a\b\t\n\v\f\r";
    const std::size_t named = kNamed.find(next);
    path += named == std::string_view::npos ? next : kMeant[named];
  }
  return path;
}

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

std::vector<std::string> stash_blocked_by(const SyncReport& report) {
  std::vector<std::string> paths;
  if (!report.stash || report.stash->ok) return paths;
  // git clean's warning, one line per file: "warning: failed to remove <path>: <reason>".
  constexpr std::string_view kFailed = "failed to remove ";
  for (const std::string& whole : text::split_fields(report.stash->git_text, '\n')) {
    std::string_view line = whole;
    const std::size_t at = line.find(kFailed);
    if (at == std::string_view::npos) continue;
    line.remove_prefix(at + kFailed.size());
    const std::size_t reason = line.rfind(": ");
    if (reason == 0 || reason == std::string_view::npos) continue;
    paths.push_back(unquoted_path(line.substr(0, reason)));
  }
  return paths;
}

bool SyncReport::succeeded() const {
  const bool pushed_or_in_sync = push ? push->ok : in_sync;
  return ran == SyncRan::Ran && pushed_or_in_sync && failed_sync_steps(*this).empty();
}

}  // namespace qel
