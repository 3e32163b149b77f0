#include "common/tracked/store_upkeep.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "common/git/limits.hpp"
#include "common/owlery/git_locks.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/console.hpp"
#include "common/platform/directory.hpp"
#include "common/platform/file_lock.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/tracked/store.hpp"

namespace qel::detail {
namespace {

using namespace std::chrono_literals;

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key) {
  for (const std::string& field : text::split_fields(text, '\n')) {
    const std::string_view line = text::trim(field);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    const std::string_view value = text::trim(line.substr(key.size() + 1));
    std::uint64_t number = 0;
    const auto [end_of_number, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc{} || end_of_number != value.data() + value.size()) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

// The store's own word on automatic maintenance: maintenance.auto=false or
// gc.auto=0 (as `git maintenance start` or a user sets) turns it off.
bool store_allows_upkeep(const WorktreeGit& git) {
  const auto settings = git.run({"config", "--get-regexp", "^(maintenance\\.auto|gc\\.auto)$"}, limits::kLocalStep);
  // Exit 1: neither is set.
  if (!settings) return true;
  for (const std::string& field : text::split_fields(*settings, '\n')) {
    const std::string_view line = text::trim(field);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, blank);
    const std::string value = text::to_lower_ascii(text::trim(line.substr(blank + 1)));
    if (key == "maintenance.auto" && (value == "false" || value == "no" || value == "off" || value == "0")) return false;
    if (key == "gc.auto" && value == "0") return false;
  }
  return true;
}

std::string mebibytes(std::uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

void count_files_below(const std::filesystem::path& dir, std::uint64_t& count) {
  const auto entries = platform::list_directory(dir);
  if (!entries) return;
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.kind == platform::EntryKind::directory) {
      count_files_below(entry.path, count);
    } else if (entry.kind == platform::EntryKind::regular && entry.path.extension() != ".lock") {
      ++count;
    }
  }
}

// The estimate may fall below git's count (file sizes, where git counts
// disk blocks on POSIX): git is asked from half a threshold on.
bool threshold_near(const ObjectCounts& estimate) {
  return 2 * estimate.loose_bytes >= kLooseBytesLimit || 2 * estimate.loose_objects >= kLooseObjectsLimit ||
         estimate.packs >= kPacksLimit;
}

// The objects' part of the upkeep, under the locks; whether a gc ran (it
// packs the refs as well).
bool pack_objects(const WorktreeGit& git, const ObjectCounts& counts) {
  // git reads and compresses every byte it packs: the limit grows with them
  // as a payload's does (a second per MiB past the first 30 s).
  const bool overgrown = counts.loose_bytes >= kOvergrownFactor * kLooseBytesLimit ||
                         counts.loose_objects >= kOvergrownFactor * kLooseObjectsLimit;
  std::optional<ObjectCounts> after = counts;
  if (upkeep_for(counts) == Upkeep::RollUp) {
    const auto rolled = git.run({"repack", "-d", "-l", "-q", "--geometric=2"},
                                limits::for_payload(limits::kRemoteStep, counts.loose_bytes));
    if (!rolled) return false;
    const auto recounted = git.run({"count-objects", "-v"}, limits::kLocalStep);
    after = recounted ? parse_object_counts(*recounted) : std::nullopt;
    if (!after) return false;
  }
  bool whole = false;
  if (after->packs >= kPacksLimit) {
    // gc: every object into one pack with deltas across them, refs packed,
    // unreachable objects pruned once git's grace period is over.
    whole = git.run({"gc", "--quiet"},
                    limits::for_payload(limits::kRemoteStep, after->loose_bytes + after->pack_bytes))
                .has_value();
    if (!whole) return false;
  }
  if (overgrown) {
    platform::write_diagnostic_line(DiagnosticKind::Repair, fmt::format("tracked: packed the store at {}: {} loose objects ({}) went into packs",
                                                git_path_text(seed_dir()), counts.loose_objects,
                                                mebibytes(counts.loose_bytes)));
  }
  return whole;
}

}  // namespace

std::optional<ObjectCounts> parse_object_counts(std::string_view text) {
  const auto count = number_after(text, "count");
  const auto size = number_after(text, "size");
  const auto packs = number_after(text, "packs");
  const auto size_pack = number_after(text, "size-pack");
  if (!count || !size || !packs || !size_pack) return std::nullopt;
  return ObjectCounts{*count, *size * 1024, *packs, *size_pack * 1024};
}

Upkeep upkeep_for(const ObjectCounts& counts) {
  if (counts.loose_bytes >= kLooseBytesLimit || counts.loose_objects >= kLooseObjectsLimit) {
    // Rolled up first; what the roll-up leaves decides whether a whole
    // pack follows (keep_store_packed asks again).
    return Upkeep::RollUp;
  }
  if (counts.packs >= kPacksLimit) return Upkeep::Whole;
  return Upkeep::None;
}

ObjectCounts estimate_object_counts(const std::filesystem::path& store) {
  ObjectCounts counts;
  const auto entries = platform::list_directory(store / "objects");
  if (!entries) return counts;
  const auto is_fan_out = [](const std::string& name) {
    return name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) != 0 &&
           std::isxdigit(static_cast<unsigned char>(name[1])) != 0;
  };
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.kind != platform::EntryKind::directory) continue;
    const std::string name = platform::path_text(entry.path.filename());
    if (is_fan_out(name)) {
      const platform::FileTally tally = platform::tally_under(entry.path);
      counts.loose_objects += tally.files;
      counts.loose_bytes += tally.bytes;
    } else if (name == "pack") {
      const auto packs = platform::list_directory(entry.path);
      if (!packs) continue;
      counts.packs += static_cast<std::uint64_t>(std::ranges::count_if(*packs, [](const platform::DirectoryEntry& pack) {
        return pack.kind == platform::EntryKind::regular && pack.path.extension() == ".pack";
      }));
    }
  }
  return counts;
}

std::uint64_t count_loose_refs(const std::filesystem::path& store) {
  std::uint64_t count = 0;
  count_files_below(store / "refs", count);
  return count;
}

void keep_store_packed(const WorktreeGit& git) {
  // Listings of the objects and refs directories: no git run while no
  // threshold is near.
  const bool refs = count_loose_refs(seed_dir()) >= kLooseRefsLimit;
  const bool near = threshold_near(estimate_object_counts(seed_dir()));
  if (!near && !refs) return;
  std::optional<ObjectCounts> counts;
  if (near) {
    const auto counted = git.run({"count-objects", "-v"}, limits::kLocalStep);
    if (counted) counts = parse_object_counts(*counted);
  }
  const bool objects = counts && upkeep_for(*counts) != Upkeep::None;
  if (!objects && !refs) return;
  if (!store_allows_upkeep(git)) return;
  // One repack at a time: another process packing the store now has this
  // commit's objects covered by its next run, or by ours after the next commit.
  const auto lock = platform::FileLock::acquire(upkeep_lock_path(), 0ms);
  if (!lock) return;
  // gc and pack-refs write packed-refs: under the store lock (shared),
  // after a packed-refs lock that a killed one left is gone.  Commits of
  // other agents go on meanwhile: pack-refs deletes a loose ref only while
  // it still holds the value packed, under that ref's lock, which a commit
  // waits for (core.filesRefLockTimeout).
  git_locks::clear_if_stale(seed_dir(), git_locks::Kind::PackedRefs);
  const auto store = lock_store_shared();
  if (!store) return;
  const bool refs_packed = objects && pack_objects(git, *counts);
  if (refs && !refs_packed) (void)git.run({"pack-refs", "--all"}, limits::kRemoteStep);
}

}  // namespace qel::detail
