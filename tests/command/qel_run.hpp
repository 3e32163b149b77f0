#pragma once
// Running the built `qel` as a subprocess, and reading what it left behind.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::testing {

struct QelRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// run_qel runs the command with `args`, in this process's environment (so
// QEL_HOME, PATH and the git configuration of the test apply), standard
// input closed.  A command that cannot be started fails the current test.
QelRun run_qel(const std::vector<std::string>& args);

// run_qel_with_input is run_qel with `input` on the command's standard
// input, which is then closed.
QelRun run_qel_with_input(const std::vector<std::string>& args, std::string_view input);

// describe gives the run's arguments and outputs for a failure message.
std::string describe(const std::vector<std::string>& args, const QelRun& run);

// json_of parses a run's standard output as one JSON document; a document
// that is not JSON fails the current test and gives null.
nlohmann::ordered_json json_of(const QelRun& run);

// settings_file parses <home>/settings.json (null when missing or not JSON).
nlohmann::ordered_json settings_file(const std::filesystem::path& home);

// line_count counts the line feeds of `text`.
std::size_t line_count(std::string_view text);

}  // namespace qel::testing
