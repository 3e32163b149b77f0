#include "qel_cli/store_lookup.hpp"

#include "common/platform/files.hpp"
#include "qel/home.hpp"
#include "qel/store.hpp"

namespace qel::cli {

FoundStore find_store() {
  FoundStore found;
  found.home = resolved_home_dir();
  found.home_present = platform::exists_following_links(found.home);
  const auto tracked = tracked_dir_in(found.home);
  found.store = seed_dir_in(tracked);
  // Only once the tracked directory exists may the library's own calls
  // (which create it when missing) be asked about the store.
  found.present = platform::exists_following_links(tracked) && tracked_store_present();
  return found;
}

std::string home_text(const FoundStore& found) {
  const std::string path = platform::path_text(found.home);
  return found.home_present ? path : path + " (no such directory; check --home or QEL_HOME)";
}

}  // namespace qel::cli
