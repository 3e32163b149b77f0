// qel_bench: Google Benchmark's own output, then a summary table of the
// figures the benchmarks set (ratios first), also written as Markdown to
// $QEL_BENCH_TABLE (default /tmp/bench_table.md).
#include <benchmark/benchmark.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "support.hpp"

namespace {

std::string machine_line() {
  // Zeroed first, so that if uname fails the names are empty strings and the line can still be
  // built.
  utsname names{};
  ::uname(&names);
  const auto git = qel::bench::plain_run({"git", "--version"});
  // git ends its output with a newline, which would break the one-line sentence this text is put
  // into.
  std::string version = git.out;
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
  return fmt::format("{} {} {}, {} CPUs online, {}", names.sysname, names.release, names.machine,
                     ::sysconf(_SC_NPROCESSORS_ONLN), version);
}

std::string table() {
  std::string out = "| Measure | Result | Target | Notes |\n|---|---|---|---|\n";
  // Two passes over the same figures, ratios first; each figure matches in exactly one of them.
  for (const bool ratios : {true, false}) {
    for (const auto& [line, figure] : qel::bench::figures()) {
      if (figure.ratio != ratios) continue;
      out += fmt::format("| {} | {} | {} | {} |\n", line, figure.value, figure.target.empty() ? "—" : figure.target,
                         figure.note);
    }
  }
  out += fmt::format("\nAbsolute times are from one run on this machine ({}).\n", machine_line());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken out the flags it knows, so whatever is left is a mistake and ends the run
  // before any benchmark starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Without figures, as when a filter matches no benchmark, an earlier table file is left as it
  // was.
  if (qel::bench::figures().empty()) return 0;
  const std::string text = table();
  std::cout << "\n== summary\n" << text << std::flush;
  const char* target = std::getenv("QEL_BENCH_TABLE");
  // An empty variable counts as unset.
  const std::string path = target != nullptr && *target != '\0' ? target : "/tmp/bench_table.md";
  std::ofstream file(path, std::ios::trunc);
  file << text;
  // A stream that failed to open stays failed through the write, so this test catches a bad path
  // too.
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  std::cout << "table written to " << path << "\n";
  return 0;
}
