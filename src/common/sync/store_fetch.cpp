/*
 * Runs git fetch in the store and puts its failures into words. Both public fetches go through one
 * helper and differ in their refspec and in pruning. A caller first picks the source, passes it to
 * a fetch, and can hand the resulting error to the two functions at the end, which read its kind
 * and git's text.
 */
#include "common/sync/store_fetch.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/git/runner.hpp"
#include "common/owlery/temp_packs.hpp"
#include "common/platform/files.hpp"
#include "common/platform/shown_text.hpp"
#include "common/platform/text.hpp"
#include "common/sync/wiring.hpp"

namespace qel::detail {

using detail::remove_temp_packs_left_before;
using detail::run_git;

namespace {

std::expected<std::string, GitRunError> fetch(const std::filesystem::path& store, std::string_view source,
                                              std::vector<std::string> options, std::string refspec) {
  // maintenance.auto=false and --no-tags as in the sync's own fetch; "--"
  // keeps a URL that begins with '-' from being taken for an option.
  std::vector<std::string> args{"-C", platform::path_text(store), "-c", "maintenance.auto=false", "fetch", "--no-tags"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"--", std::string(source), std::move(refspec)});
  // One second of slack: file times may be coarser than the clock.
  const auto started = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
  auto fetched = run_git(args, std::nullopt, kStoreFetchLimit);
  // Git stopped at the limit may leave a partly written pack behind, so only a timeout leads to
  // this cleanup. The caller still gets the timeout error.
  if (!fetched && fetched.error().kind() == GitRunError::Kind::Timeout) remove_temp_packs_left_before(store, started);
  return fetched;
}

}  // namespace

std::optional<std::string> store_fetch_source(const std::filesystem::path& store, const SyncSettings& settings) {
  if (names_origin(store)) return "origin";
  return settings.remote_url;
}

std::expected<void, GitRunError> fetch_agent_branch_into_store(const std::filesystem::path& store,
                                                               std::string_view source, std::string_view branch) {
  // For "a-quill" this is "+refs/heads/a-quill:refs/remotes/origin/a-quill". The '+' lets the copy
  // follow a branch whose history was rewritten, and the full destination keeps it under origin
  // even when the source is a URL.
  const auto fetched = fetch(store, source, {}, fmt::format("+refs/heads/{0}:refs/remotes/origin/{0}", branch));
  if (!fetched) return std::unexpected(fetched.error());
  return {};
}

// Unlike a branch fetched by name, a pattern that matches nothing on the remote is no error.
std::expected<std::string, GitRunError> fetch_agent_branches_into_store(const std::filesystem::path& store,
                                                                        std::string_view source) {
  // --prune drops only what the refspec names: origin's a-* copies.
  return fetch(store, source, {"--prune"}, "+refs/heads/a-*:refs/remotes/origin/a-*");
}

// The kind is checked first, so a timeout never passes for a missing branch.
bool remote_lacks_branch(const GitRunError& error) {
  return error.kind() == GitRunError::Kind::NonZero && error.stderr_text().contains("couldn't find remote ref");
}

std::string fetch_failure_text(const GitRunError& error) {
  switch (error.kind()) {
    case GitRunError::Kind::Timeout:
      // Rounded up, so a limit of 1500 ms would read as 2 s, not 1 s.
      return fmt::format("timed out after {} s", std::chrono::ceil<std::chrono::seconds>(kStoreFetchLimit).count());
    case GitRunError::Kind::NonZero: {
      const std::string_view explained = error.explanation();
      // The fallback when no line begins with "fatal:" or "error:".
      std::string_view chosen = text::trim(text::first_line(explained));
      // git's "fatal:" line says what went wrong; what comes before it is
      // progress or hints.
      for (const std::string& line : text::split_fields(explained, '\n')) {
        // The first such line wins. Git may repeat the remote's URL in it, hence the redaction on
        // both returns.
        if (line.starts_with("fatal:") || line.starts_with("error:")) {
          return text::redact_url_passwords(text::trim(line));
        }
      }
      return text::redact_url_passwords(chosen);
    }
    // Listed without a default, so the compiler can warn when a new kind is not handled here.
    case GitRunError::Kind::SpawnFailed:
    case GitRunError::Kind::Io:
      break;
  }
  return error.message();
}

}  // namespace qel::detail
