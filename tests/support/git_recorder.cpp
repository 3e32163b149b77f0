#include "support/git_recorder.hpp"

#include "common/platform/files.hpp"

namespace qel::testing {
namespace {

// One record per run: each argument ended by \037, the record by \036, so
// that arguments holding blanks or line feeds come back exactly.
constexpr char kArgumentEnd = '\037';
constexpr char kRunEnd = '\036';

}  // namespace

GitRecorder::GitRecorder(std::string_view before) {
  const std::filesystem::path git = real_git();
  log_ = log_dir_.path() / "calls.log";
  const std::string log = shell_quote(platform::path_text(log_));
  fake_.emplace("printf '%s\\037' \"$@\" >> " + log + "\nprintf '\\036' >> " + log + "\n" + std::string(before) +
                "\nexec " + shell_quote(platform::path_text(git)) + " \"$@\"");
}

std::vector<std::vector<std::string>> GitRecorder::runs() const {
  std::vector<std::vector<std::string>> runs;
  const std::string text = platform::read_file(log_).value_or(std::string());
  std::vector<std::string> run;
  std::string argument;
  for (char c : text) {
    if (c == kArgumentEnd) {
      run.push_back(std::move(argument));
      argument.clear();
    } else if (c == kRunEnd) {
      runs.push_back(std::move(run));
      run.clear();
    } else {
      argument += c;
    }
  }
  return runs;
}

std::vector<std::string> GitRecorder::calls() const {
  std::vector<std::string> lines;
  for (const auto& run : runs()) {
    std::string line;
    for (const auto& argument : run) line += (line.empty() ? "" : " ") + argument;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::size_t GitRecorder::count(std::string_view part) const {
  std::size_t n = 0;
  for (const auto& line : calls()) n += line.contains(part) ? 1 : 0;
  return n;
}

}  // namespace qel::testing
