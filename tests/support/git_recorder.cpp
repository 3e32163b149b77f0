/*
 * Turns a list of rules into the program of a recording git and reads its log back. The
 * constructor finds the real git, writes both paths and the rules into a shell script or step
 * list, and installs that through FakeGit; each run then appends one record to the log before any
 * rule acts. runs parses the log afresh at each call, and calls and count build on it, so their
 * results grow as git is run.
 */
#include "support/git_recorder.hpp"

#include <fmt/format.h>

#include "common/platform/files.hpp"

namespace qel::testing {
namespace {

// One record per run: each argument ended by \037, the record by \036, so
// that arguments holding blanks or line feeds come back exactly.
constexpr char kArgumentEnd = '\037';
constexpr char kRunEnd = '\036';

#ifdef _WIN32
// The stand-in's steps: log the run, follow the first matching rule (a
// `when` block ends the run), else run the real git.
std::string recorder_program(const std::filesystem::path& log, const std::filesystem::path& git,
                             const std::vector<GitRule>& rules) {
  // step_value keeps each value on one line, so a line feed in a rule's text cannot start a new
  // step.
  const std::string git_step = "git " + step_value(platform::path_text(git)) + "\n";
  std::string steps = "log " + step_value(platform::path_text(log)) + "\n";
  for (const GitRule& rule : rules) {
    steps += "when " + step_value(rule.pattern()) + "\n";
    for (const GitRule::Step& step : rule.steps()) {
      switch (step.kind) {
        case GitRule::Step::Kind::WriteStdout: steps += "stdout " + step_value(step.text) + "\n"; break;
        case GitRule::Step::Kind::WriteStderr: steps += "stderr " + step_value(step.text) + "\n"; break;
        case GitRule::Step::Kind::RunGit: steps += git_step; break;
        case GitRule::Step::Kind::Sleep: steps += fmt::format("sleep {}\n", step.number); break;
        case GitRule::Step::Kind::Touch: steps += "touch " + step_value(step.text) + "\n"; break;
        case GitRule::Step::Kind::Exit: steps += fmt::format("exit {}\n", step.number); break;
        case GitRule::Step::Kind::Die: steps += "die\n"; break;
      }
    }
    steps += "end\n";
  }
  return steps + git_step;
}
#else
// A rule's pattern as a `case` pattern: the text between the stars quoted.
std::string case_pattern(std::string_view pattern) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t star = pattern.find('*', start);
    const std::string_view literal = pattern.substr(start, star - start);
    if (!literal.empty()) out += shell_quote(literal);
    if (star == std::string_view::npos) break;
    out += '*';
    start = star + 1;
  }
  return out.empty() ? "''" : out;
}

// The script logs, tries the rules in order through a single case, and falls through to the real
// git when none matches. Each branch ends in an exit, so a matched run never reaches the final
// exec.
std::string recorder_program(const std::filesystem::path& log_path, const std::filesystem::path& git_path,
                             const std::vector<GitRule>& rules) {
  const std::string log = shell_quote(platform::path_text(log_path));
  const std::string git = shell_quote(platform::path_text(git_path));
  // The record is written in one go: runs side by side must not mix theirs.
  std::string script = "record=$(printf '%s\\037' \"$@\"; printf '\\036')\nprintf '%s' \"$record\" >> " + log + "\n";
  if (!rules.empty()) {
    script += "case \"$*\" in\n";
    for (const GitRule& rule : rules) {
      // status stays 0 unless a RunGit step replaces it; the exit that closes the branch returns
      // it.
      script += case_pattern(rule.pattern()) + ")\n  status=0\n";
      for (const GitRule::Step& step : rule.steps()) {
        switch (step.kind) {
          case GitRule::Step::Kind::WriteStdout: script += "  printf '%s' " + shell_quote(step.text) + "\n"; break;
          case GitRule::Step::Kind::WriteStderr: script += "  printf '%s' " + shell_quote(step.text) + " >&2\n"; break;
          case GitRule::Step::Kind::RunGit: script += "  " + git + " \"$@\"; status=$?\n"; break;
          case GitRule::Step::Kind::Sleep:
            // Milliseconds become a decimal fraction: 2050 gives 2.050, where without the zero
            // padding it would read 2.50.
            script += fmt::format("  sleep {}.{:03}\n", step.number / 1000, step.number % 1000);
            break;
          case GitRule::Step::Kind::Touch: script += "  : > " + shell_quote(step.text) + "\n"; break;
          case GitRule::Step::Kind::Exit: script += fmt::format("  exit {}\n", step.number); break;
          case GitRule::Step::Kind::Die: script += "  kill -9 $$\n"; break;
        }
      }
      script += "  exit $status;;\n";
    }
    script += "esac\n";
  }
  return script + "exec " + git + " \"$@\"";
}
#endif

}  // namespace

GitRule& GitRule::touch(const std::filesystem::path& file) {
  return add({Step::Kind::Touch, platform::path_text(file)});
}

GitRecorder::GitRecorder(const std::vector<GitRule>& rules) {
  // Must come before fake_ is set up: afterwards PATH leads to the recorder, which would then call
  // itself without end.
  const std::filesystem::path git = real_git();
  log_ = log_dir_.path() / "calls.log";
  fake_.emplace(recorder_program(log_, git, rules));
}

std::vector<std::vector<std::string>> GitRecorder::runs() const {
  std::vector<std::vector<std::string>> runs;
  // A log that cannot be read, as before the first run, counts as no runs.
  const std::string text = platform::read_file(log_).value_or(std::string());
  std::vector<std::string> run;
  std::string argument;
  // Characters gather into an argument until \037, and arguments into a run until \036; an
  // unfinished record after the last \036 is left out.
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
  // A run counts once, however often `part` occurs in it.
  for (const auto& line : calls()) n += line.contains(part) ? 1 : 0;
  return n;
}

}  // namespace qel::testing
