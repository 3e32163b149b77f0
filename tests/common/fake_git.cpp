#include "common/fake_git.hpp"

#include <fstream>

#include "common/owlery/platform.hpp"

namespace qel::testing {
namespace {

std::string current_path_variable() { return platform::env_text("PATH").value_or("/usr/bin:/bin"); }

}  // namespace

FakeGit::FakeGit(std::string_view body) : dir_("qel-fake-git") {
  const auto script = dir_.path() / "git";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n" << body << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  path_guard_.emplace("PATH", platform::path_text(dir_.path()) + ":" + current_path_variable());
}

NoGitOnPath::NoGitOnPath() : empty_("qel-no-git") {
  // Keep /bin for the tools git itself would need; only git must be missing.
  path_guard_.emplace("PATH", platform::path_text(empty_.path()));
}

}  // namespace qel::testing
