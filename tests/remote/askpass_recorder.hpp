#pragma once
// An askpass program (for GIT_ASKPASS and SSH_ASKPASS) that notes each time
// it runs, with the prompt it was given, and then fails as a dialog the user
// cancelled would.  A program that ran means git or ssh tried to ask.

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace qel::testing {

class AskpassRecorder {
 public:
  AskpassRecorder();
  [[nodiscard]] const std::filesystem::path& program() const { return program_; }
  // The prompts it was run with, one a line; empty when it never ran.
  [[nodiscard]] std::string prompts() const;

 private:
  TempDir dir_{"qel-askpass"};
  std::filesystem::path program_;
  std::filesystem::path log_;
};

}  // namespace qel::testing
