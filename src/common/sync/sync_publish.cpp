#include "common/sync/sync_publish.hpp"

#include <fstream>
#include <mutex>
#include <ranges>
#include <string>
#include <vector>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"
#include "qel/home.hpp"

namespace qel {
namespace {

std::mutex& observer_mutex() {
  static std::mutex mutex;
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

std::filesystem::path sync_journal_dir_in(const std::filesystem::path& home) { return home / "journal"; }

std::filesystem::path sync_journal_path(std::string_view id) {
  // Reading a journal must not make a home; appending makes its directory.
  return sync_journal_dir_in(resolved_home_dir()) / (std::string(id) + ".jsonl");
}

bool append_to_journal(const std::filesystem::path& journal, const SyncReport& report) {
  std::error_code error;
  std::filesystem::create_directories(platform::long_path(journal.parent_path()), error);
  if (error) return false;
  const std::string line = sync_report_json(report) + '\n';
  const auto before = platform::read_file(journal);
  const std::string old = before.value_or(std::string());
  const auto lines = whole_lines(old);
  if (lines.size() + 1 > kSyncJournalRuns) {
    // Full: the newest runs go into a new file that replaces the old at once.
    std::string kept;
    for (const std::string_view kept_line : lines | std::views::drop(lines.size() + 1 - kSyncJournalRuns)) {
      kept.append(kept_line);
      kept += '\n';
    }
    return write_atomic(journal, kept + line).has_value();
  }
  std::ofstream out(journal, std::ios::binary | std::ios::app);
  // A torn last line gets its end first, so that it spoils no other line.
  if (!old.empty() && !old.ends_with('\n')) out << '\n';
  out << line;
  out.flush();
  return static_cast<bool>(out);
}

std::vector<SyncReport> read_journal_file(const std::filesystem::path& journal) {
  std::vector<SyncReport> reports;
  const auto text = platform::read_file(journal);
  if (!text) return reports;
  for (const std::string_view line : whole_lines(*text)) {
    if (auto report = sync_report_from_json(line)) reports.push_back(std::move(*report));
  }
  return reports;
}

void publish_sync_report(const SyncReport& report) {
  {
    const std::scoped_lock lock(observer_mutex());
    if (observer_slot()) observer_slot()(report);
  }
  if (report.ran == SyncRan::Off) return;
  (void)append_to_journal(sync_journal_path(report.agent), report);
}

}  // namespace qel
