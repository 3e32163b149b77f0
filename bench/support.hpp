#pragma once
// What the benchmarks share beyond the test support library (temporary
// directories, environment guards, fake and logging gits): a plain
// posix_spawn runner to compare the library with, and the figures that the
// summary table is built from.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_git.hpp"
#include "support/git_recorder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace qel::bench {

using testing::FakeGit;
using testing::GitRecorder;
using testing::ScopedEnv;
using testing::TempDir;

// What a plain run gives back: the exit status and both outputs.
struct PlainResult {
  bool success = false;
  std::string out;
  std::string err;
};

// plain_run starts argv[0] (searched on PATH) with posix_spawnp, standard
// input on /dev/null and both outputs on pipes, reads them with poll/read to
// their ends and reaps the child with waitpid.  No thread, no time limit:
// the least any runner has to do.
PlainResult plain_run(const std::vector<std::string>& argv);

// write_text replaces a file's content; false on failure.
bool write_text(const std::filesystem::path& path, std::string_view text);

// Interleaving runs the two sides of a comparison one after the other, the
// side that goes first alternating from call to call, so that whatever else
// the machine does weighs on both alike.
class Interleaving {
 public:
  template <class Library, class Plain>
  void run(Library&& library, Plain&& plain) {
    if (library_first_) {
      library();
      plain();
    } else {
      plain();
      library();
    }
    library_first_ = !library_first_;
  }

 private:
  bool library_first_ = true;
};

// Timings in seconds.
double median(std::vector<double> samples);
double seconds_since(std::chrono::steady_clock::time_point start);

// Figures for the summary table, keyed by the line they belong to.
struct Figure {
  bool ratio = false;  // ratios come first in the table
  std::string value;
  std::string target;  // empty when there is none
  std::string note;
};
// Lines of the table in the order they were first set; setting a line again
// replaces its figure.
void set_figure(const std::string& line, Figure figure);
inline void set_ratio(const std::string& line, std::string value, std::string target, std::string note) {
  set_figure(line, Figure{true, std::move(value), std::move(target), std::move(note)});
}
inline void set_absolute(const std::string& line, std::string value, std::string note) {
  set_figure(line, Figure{false, std::move(value), std::string(), std::move(note)});
}
const std::vector<std::pair<std::string, Figure>>& figures();

std::string format_ms(double seconds);
std::string format_ratio(double ratio);

}  // namespace qel::bench
