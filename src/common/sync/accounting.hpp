#pragma once
// Failure accounting and back-off of the post-commit sync.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/git/run_error.hpp"
#include "common/owlery/settings.hpp"

namespace qel::detail {

// record_sync_outcome loads the settings, records one step's outcome and
// saves them (the save's result is ignored); an agent's own refusal
// (agents_own_refusal) is not written.
void record_sync_outcome(const std::expected<std::string, GitRunError>& outcome);

// record_sync_outcome_at does the same with `now` as the time of the
// outcome; record_sync_outcome passes now_rfc3339().
void record_sync_outcome_at(const std::expected<std::string, GitRunError>& outcome, std::string_view now);

// record_in changes `settings` as recording one step's outcome at `now`
// does, without touching the file.
void record_in(SyncSettings& settings, const std::expected<std::string, GitRunError>& outcome, std::string_view now);

// agents_own_refusal: a refusal that one agent's branch brings on itself
// (the remote holds a branch under its name, "a-vic/x" under "a-vic"),
// which retrying does not help and no other agent shares.  Recording it
// leaves the settings as they are: it counts no failure and starts no
// back-off.
[[nodiscard]] bool agents_own_refusal(const GitRunError& error);

// "spawn-failed", "timeout", "nonzero: <stderr trimmed>", "io: <message>".
[[nodiscard]] std::string sync_failure_reason(const GitRunError& error);

// True when the text holds "404" as a number of its own (not touching a
// letter, a digit or '/'), "Repository not found" or "remote: Repository".
[[nodiscard]] bool looks_like_missing_remote(std::string_view stderr_text);

// Seconds to wait after failure number index+1: 60, 300, 900, 3600, 21600, then 86400.
[[nodiscard]] std::uint64_t backoff_delay(std::uint32_t index);

// count_aborted_rebase adds one to recovered_aborts in the stored settings.
void count_aborted_rebase();

}  // namespace qel::detail
