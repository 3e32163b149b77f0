#include "common/owlery/home_fit.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/owlery/home_lookup.hpp"
#include "common/platform/command_line.hpp"
#include "common/platform/files.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;

// A directory's length in the unit of its limit: git measures $GIT_DIR with
// strlen, Windows a working directory in UTF-16 units.
std::size_t length_of(const fs::path& dir, bool git_dir) {
  const std::string text = platform::path_text(dir);
  if (git_dir) return text.size();
  const auto wide = process::to_utf16(text);
  return wide ? wide->size() : text.size();
}

struct Check {
  fs::path dir;
  std::string what;
  bool git_dir;
  bool holds_id;
};

std::vector<Check> checks_under(const fs::path& home, std::optional<std::string_view> id) {
  const fs::path tracked = tracked_dir_in(home);
  const fs::path store = seed_dir_in(tracked);
  std::vector<Check> checks{{store, "the store's git directory", true, false}, {store, "the store", false, false}};
  if (id) {
    const fs::path name = platform::path_from_text(*id);
    // git names a worktree's git directory after the worktree's own name.
    checks.push_back({store / "worktrees" / name, "its git directory", true, true});
    checks.push_back({tracked / "agents" / name, "its worktree", false, true});
  }
  return checks;
}

// What is left of `limit` once `used` is taken, never below zero.
std::size_t room(std::size_t limit, std::size_t used) { return limit > used ? limit - used : 0; }

}  // namespace

std::optional<HomeMisfit> home_misfit(const fs::path& home, std::optional<std::string_view> id,
                                      const platform::GitPathLimits& limits) {
  std::optional<HomeMisfit> misfit;
  std::size_t longest_home = SIZE_MAX;
  std::size_t longest_id = SIZE_MAX;
  for (const Check& check : checks_under(home, id)) {
    const std::size_t limit = check.git_dir ? limits.git_dir_bytes : limits.working_dir_units;
    const std::size_t length = length_of(check.dir, check.git_dir);
    // The part the home does not control, measured the same way.
    const std::size_t beyond_home = length - std::min(length, length_of(home, check.git_dir));
    longest_home = std::min(longest_home, room(limit, beyond_home));
    if (check.holds_id) longest_id = std::min(longest_id, room(limit, length - std::min(length, id->size())));
    if (length > limit && !misfit) {
      misfit.emplace();
      misfit->dir = check.dir;
      misfit->what = check.what;
      misfit->git_dir = check.git_dir;
      misfit->length = length;
      misfit->limit = limit;
    }
  }
  if (!misfit) return std::nullopt;
  misfit->longest_home = longest_home;
  if (id) misfit->longest_id = longest_id;
  return misfit;
}

std::string home_misfit_sentence(const fs::path& home, std::optional<std::string_view> id, const HomeMisfit& misfit) {
  const std::string home_text = platform::path_text(home);
  const bool ascii = std::ranges::all_of(home_text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string limit = misfit.git_dir
                                ? fmt::format("Git for Windows takes at most {} for $GIT_DIR", misfit.limit)
                                : fmt::format("git can work in a directory of at most {} (MAX_PATH)", misfit.limit);
  const std::string with_agent = id ? fmt::format(" with agent {}", *id) : std::string();
  std::string sentence = fmt::format("the home {} is too long for git{}: {} {} would be {} characters{}, and {}; ",
                                     home_text, with_agent, misfit.what, platform::path_text(misfit.dir), misfit.length,
                                     ascii || !misfit.git_dir ? "" : " (in UTF-8 bytes)", limit);
  const std::string for_id = id ? " for this id" : "";
  const std::size_t longest_id = misfit.longest_id.value_or(0);
  if (misfit.longest_home == 0) {
    sentence += longest_id > 0 ? fmt::format("no home is short enough for this id: use an id of at most {} characters",
                                             longest_id)
                               : std::string("no home is short enough");
    return sentence;
  }
  sentence += fmt::format("use a home of at most {} characters{} (QEL_HOME or --home)", misfit.longest_home, for_id);
  if (longest_id > 0) sentence += fmt::format(", or an id of at most {} characters", longest_id);
  return sentence;
}

std::optional<std::string> home_too_long_for_git(const fs::path& home, std::optional<std::string_view> id) {
  if (!platform::kGitPathLimits) return std::nullopt;
  const auto misfit = home_misfit(home, id, *platform::kGitPathLimits);
  if (!misfit) return std::nullopt;
  return home_misfit_sentence(home, id, *misfit);
}

}  // namespace qel
