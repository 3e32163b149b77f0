/*
 * Writes a shell script that appends its arguments to a log, and reads that log back.
 */
#include "askpass_recorder.hpp"

#include "common/platform/files.hpp"
#include "support/fake_git.hpp"

namespace qel::testing {

AskpassRecorder::AskpassRecorder() : program_(dir_.path() / "askpass"), log_(dir_.path() / "prompts.log") {
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + shell_quote(log_.string()) + "\nexit 1\n";
  (void)platform::write_file(program_, script);
  // git and ssh run the file as a program, so it needs the execute bit.
  std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
}

std::string AskpassRecorder::prompts() const { return platform::read_file(log_).value_or(""); }

}  // namespace qel::testing
