#include "qel_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "common/platform/files.hpp"
#include "common/platform/process.hpp"

namespace qel::testing {

namespace {

QelRun run_with(const std::vector<std::string>& args, std::optional<std::string_view> input) {
  const auto finished = process::capture({.program = QEL_COMMAND_PATH,
                                          .args = args,
                                          .stdin_mode = input ? process::Input::Pipe : process::Input::Null,
                                          .stdout_mode = process::Output::Pipe,
                                          .stderr_mode = process::Output::Pipe},
                                         input.value_or(std::string_view{}));
  if (!finished) {
    ADD_FAILURE() << "cannot start " << QEL_COMMAND_PATH << ": " << finished.error().message();
    return {};
  }
  return {finished->exit_code, finished->stdout_bytes, finished->stderr_bytes};
}

}  // namespace

QelRun run_qel(const std::vector<std::string>& args) { return run_with(args, std::nullopt); }

QelRun run_qel_with_input(const std::vector<std::string>& args, std::string_view input) {
  return run_with(args, input);
}

std::string describe(const std::vector<std::string>& args, const QelRun& run) {
  std::string line = "qel";
  for (const auto& arg : args) line += " " + arg;
  return line + "\n  exit " + std::to_string(run.exit_code) + "\n  stdout: " + run.out + "\n  stderr: " + run.err;
}

nlohmann::ordered_json json_of(const QelRun& run) {
  auto parsed = nlohmann::ordered_json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "not one JSON document: " << run.out;
    return nullptr;
  }
  return parsed;
}

nlohmann::ordered_json settings_file(const std::filesystem::path& home) {
  const auto text = platform::read_file(home / "settings.json");
  if (!text) return nullptr;
  auto parsed = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? nlohmann::ordered_json(nullptr) : parsed;
}

std::size_t line_count(std::string_view text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); }

}  // namespace qel::testing
