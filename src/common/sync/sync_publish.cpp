#include "common/sync/sync_publish.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <ranges>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/owlery/layout.hpp"
#include "common/platform/console.hpp"
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"
#include "qel/home.hpp"

namespace qel {
namespace {

// Recursive: an observer that calls into the library on its own thread (a
// commit of the same agent, whose sync reports too, or set_sync_observer)
// comes here again while its call is still running.
std::recursive_mutex& observer_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

SyncObserver& observer_slot() {
  static SyncObserver observer;
  return observer;
}

// The journal's complete lines; a last line without its newline (a write
// cut short) is not one.
std::vector<std::string_view> whole_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    if (end > 0) lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

SyncObserver set_sync_observer(SyncObserver observer) {
  const std::scoped_lock lock(observer_mutex());
  SyncObserver previous = std::move(observer_slot());
  observer_slot() = std::move(observer);
  return previous;
}

}  // namespace qel

namespace qel::detail {

std::filesystem::path sync_journal_dir_in(const std::filesystem::path& home) { return home / "journal"; }

std::filesystem::path sync_journal_path(std::string_view id) {
  // Reading a journal must not make a home; appending makes its directory.
  return sync_journal_dir_in(resolved_home_dir()) / (std::string(id) + ".jsonl");
}

namespace {

// The whole lines of a journal's last bytes: when those are not all of it,
// the text before the first newline may be the end of a longer line.
std::vector<std::string_view> tail_lines(const platform::FileTail& tail) {
  std::string_view text = tail.bytes;
  if (!tail.whole) {
    const std::size_t first_end = text.find('\n');
    text = first_end == std::string_view::npos ? std::string_view{} : text.substr(first_end + 1);
  }
  return whole_lines(text);
}

bool is_link_refusal(const std::error_code& error) {
  return error == std::errc::too_many_symbolic_link_levels;
}

// The journal's name is the one file written: a link found there is
// replaced by a journal of its own, and the file it led to is left alone.
std::expected<void, std::error_code> replace_journal(const std::filesystem::path& journal, std::string_view bytes) {
  std::string name = "journal";
  if (auto shown = platform::unicode_path_text(journal.filename())) name = std::move(*shown);
  return platform::replace_entry_no_follow(journal, name + ".tmp", bytes);
}

std::expected<void, std::error_code> replace_link(const std::filesystem::path& journal, std::string_view line) {
  platform::write_diagnostic_line(DiagnosticKind::Warning,
      fmt::format("WARNING: the sync journal {} is a link; it is replaced by a journal of its own, and the file it "
                  "led to is left as it was",
                  git_path_text(journal)));
  return replace_journal(journal, line);
}

// A last word when recording the run threw (out of memory, say): that
// word may fail as well, and is then left out.
void warn_unrecorded(std::string_view agent, const char* why) noexcept {
  try {
    platform::write_diagnostic_line(DiagnosticKind::Warning, fmt::format(
        "WARNING: cannot record the sync of {} in its journal: {}; the sync's own outcome stands, and qel sync log "
        "leaves this run out",
        agent, why));
  } catch (...) {
    // Nothing is left to tell it with.
  }
}

}  // namespace

std::expected<void, std::error_code> append_to_journal(const std::filesystem::path& journal, const SyncReport& report,
                                                       std::size_t tail_limit) {
  std::error_code error;
  std::filesystem::create_directories(platform::long_path(journal.parent_path()), error);
  if (error) return std::unexpected(error);
  const std::string line = sync_report_json(report) + '\n';
  auto tail = platform::read_tail_no_follow(journal, tail_limit);
  if (!tail) {
    if (is_link_refusal(tail.error())) return replace_link(journal, line);
    if (tail.error() != std::errc::no_such_file_or_directory) return std::unexpected(tail.error());
    tail = platform::FileTail{};
  }
  const auto lines = tail_lines(*tail);
  if (!tail->whole || lines.size() + 1 > kSyncJournalRuns) {
    // Full, or longer than is ever read: the newest runs go into a new file
    // that replaces the old at once.
    const std::size_t keep = std::min(lines.size(), kSyncJournalRuns - 1);
    std::string kept;
    for (const std::string_view kept_line : lines | std::views::drop(lines.size() - keep)) {
      kept.append(kept_line);
      kept += '\n';
    }
    return replace_journal(journal, kept + line);
  }
  // A torn last line gets its end first, so that it spoils no other line.
  const bool torn = !tail->bytes.empty() && !tail->bytes.ends_with('\n');
  auto appended = platform::append_no_follow(journal, torn ? '\n' + line : line);
  // A link put there since the read is replaced all the same.
  if (!appended && is_link_refusal(appended.error())) return replace_link(journal, line);
  return appended;
}

std::vector<SyncReport> read_journal_file(const std::filesystem::path& journal, std::size_t tail_limit) {
  std::vector<SyncReport> reports;
  const auto tail = platform::read_tail_no_follow(journal, tail_limit);
  if (!tail) return reports;
  for (const std::string_view line : tail_lines(*tail)) {
    if (auto report = sync_report_from_json(line)) reports.push_back(std::move(*report));
  }
  return reports;
}

void publish_sync_report(const SyncReport& report) {
  // Nothing may escape from here: the commit before the sync has landed,
  // and its caller must be told so whatever the journal does.
  try {
    {
      const std::scoped_lock lock(observer_mutex());
      // A copy: the observer may replace itself while it runs.
      if (const SyncObserver observer = observer_slot()) observer(report);
    }
    if (report.ran == SyncRan::Off) return;
    const auto journal = sync_journal_path(report.agent);
    if (auto written = append_to_journal(journal, report); !written) {
      platform::write_diagnostic_line(DiagnosticKind::Warning, fmt::format(
          "WARNING: cannot write the sync journal {}: {}; this run is not kept there (qel sync log leaves it out); "
          "free disk space or fix the journal's permissions",
          git_path_text(journal), written.error().message()));
    }
  } catch (const std::exception& stopped) {
    warn_unrecorded(report.agent, stopped.what());
  }
}

}  // namespace qel::detail
