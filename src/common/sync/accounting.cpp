// Failure accounting of the post-commit sync: outcomes, reasons, back-off.
#include "common/sync/accounting.hpp"

#include <array>
#include <string_view>
#include <limits>

#include "common/owlery/settings.hpp"
#include "common/platform/text.hpp"
#include "common/platform/timestamp.hpp"
#include "common/sync/branch_clash.hpp"

namespace qel::detail {
namespace {

// Counters stop at their largest value instead of wrapping to 0.
std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

}  // namespace

bool agents_own_refusal(const GitRunError& error) {
  // The journal keeps it, and the next sync of that agent meets it again.
  return detail::remote_branch_in_the_way(error).has_value();
}

void record_sync_outcome(const std::expected<std::string, GitRunError>& outcome) {
  record_sync_outcome_at(outcome, platform::now_rfc3339());
}

void record_sync_outcome_at(const std::expected<std::string, GitRunError>& outcome, std::string_view now) {
  if (!outcome && agents_own_refusal(outcome.error())) return;
  // The accounting never fails its caller; an update that cannot be saved is
  // lost, as the record of one step.
  (void)update_sync_settings([&](SyncSettings& settings) { record_in(settings, outcome, now); });
}

void record_in(SyncSettings& settings, const std::expected<std::string, GitRunError>& outcome, std::string_view now) {
  if (!outcome && agents_own_refusal(outcome.error())) return;
  if (outcome) {
    // A success clears the failure fields but leaves the state alone, so a
    // remote once found missing stays Failing.
    settings.consecutive_failures = 0;
    settings.last_failure_reason.reset();
    settings.last_failure_ts.reset();
    settings.next_retry_after_ts.reset();
  } else if (const GitRunError& error = outcome.error();
             error.kind() == GitRunError::Kind::NonZero && looks_like_missing_remote(error.stderr_text())) {
    // Retrying cannot help a missing remote: stop syncing, keep the counters.
    settings.state = SyncState::Failing;
    settings.last_failure_reason = "remote-404";
    settings.last_failure_ts = std::string(now);
  } else {
    settings.consecutive_failures = saturating_increment(settings.consecutive_failures);
    settings.last_failure_ts = std::string(now);
    settings.last_failure_reason = sync_failure_reason(error);
    const std::uint32_t index = settings.consecutive_failures - 1;  // at least 1 after the increment
    settings.next_retry_after_ts =
        platform::rfc3339_plus_seconds(now, static_cast<std::int64_t>(backoff_delay(index)));
  }
}

std::string sync_failure_reason(const GitRunError& error) {
  switch (error.kind()) {
    case GitRunError::Kind::SpawnFailed:
      return "spawn-failed";
    case GitRunError::Kind::Timeout:
      return "timeout";
    case GitRunError::Kind::NonZero:
      return "nonzero: " + std::string(text::trim(error.explanation()));
    case GitRunError::Kind::Io:
      return "io: " + error.io_error().message();
  }
  return "unknown";
}

namespace {

bool touches_404(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '/';
}

// "404" as a number of its own, as in "returned error: 404" or "404 Not
// Found"; not the digits inside an object id, a subject or a path such as
// ".../mirror404/...".
bool has_standalone_404(std::string_view text) {
  for (std::size_t at = text.find("404"); at != std::string_view::npos; at = text.find("404", at + 1)) {
    const bool free_before = at == 0 || !touches_404(text[at - 1]);
    const bool free_after = at + 3 == text.size() || !touches_404(text[at + 3]);
    if (free_before && free_after) return true;
  }
  return false;
}

}  // namespace

bool looks_like_missing_remote(std::string_view stderr_text) {
  return has_standalone_404(stderr_text) || stderr_text.contains("Repository not found") ||
         stderr_text.contains("remote: Repository");
}

std::uint64_t backoff_delay(std::uint32_t index) {
  constexpr std::array<std::uint64_t, 6> kDelays{60, 300, 900, 3600, 21600, 86400};
  return kDelays[index < kDelays.size() ? index : kDelays.size() - 1];
}

void count_aborted_rebase() {
  // As in record_sync_outcome_at: a count that cannot be saved is lost, and
  // the abort it counts stands.
  (void)update_sync_settings(
      [](SyncSettings& settings) { settings.recovered_aborts = saturating_increment(settings.recovered_aborts); });
}

}  // namespace qel::detail
