// The long form of a Windows path: which paths get "\\?\" and how the rest
// of the path is written in it.  Pure text, so the rules run everywhere.
#include "common/platform/long_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/platform/command_line.hpp"

namespace qel::platform {
namespace {

// Feeds Windows paths through windows_long_form() as UTF-16 and compares the results as UTF-8, so
// the table can be written in plain strings and run on any platform. deep() builds paths long
// enough to need the long form, and kLongFormFrom is the length at which it begins. u16()
// dereferences the conversion result without a check, so its input must be valid UTF-8.
std::u16string u16(std::string_view utf8) { return *process::to_utf16(utf8); }
std::string u8(std::u16string_view wide) { return process::from_utf16_lossy(wide); }

// A directory name of 40 letters: seven of them make a path past the limit.
const std::string kPart(40, 'd');
// The root brings its own trailing separator, if any, so none is put before the first part. With
// an empty root the result is a relative tail that can be joined to another prefix.
std::string deep(std::string_view root, std::string_view separator, int parts = 7) {
  std::string path(root);
  for (int i = 0; i < parts; ++i) path.append(i == 0 ? "" : separator).append(kPart);
  return path;
}

TEST(LongPath, WindowsLongFormTable) {
  const std::string drive = deep("C:\\", "\\");
  const std::string unc = deep("\\\\server\\share\\", "\\");
  // Three characters of root, seven parts of 40 and six separators make 289. If the limit rose
  // above that, the long cases below would no longer test the conversion.
  ASSERT_GE(drive.size(), kLongFormFrom);
  // The root takes three characters, so this path has kLongFormFrom - 1 of them, and the added "y"
  // brings it exactly to the limit.
  const std::string just_short = "C:\\" + std::string(kLongFormFrom - 4, 'x');
  const std::string at_limit = just_short + "y";
  ASSERT_EQ(at_limit.size(), kLongFormFrom);
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  // Only full drive and UNC paths are rewritten. The long form is not normalised by Windows, so
  // slashes, dots and doubled separators have to be resolved before the prefix goes on. Six parts
  // after one kPart give the same seven as drive, which is why those cases share its result. A
  // path that climbs above its root is left as it was, and a bare share gains a closing backslash.
  const Case cases[] = {
      {"long drive path", drive, "\\\\?\\" + drive},
      {"long UNC path", unc, "\\\\?\\UNC\\server\\share\\" + deep("", "\\")},
      {"forward slashes become backslashes", deep("C:/", "/"), "\\\\?\\" + drive},
      {"repeated separators and dots go", "C:\\\\" + kPart + "\\.\\" + deep("", "\\\\", 6), "\\\\?\\" + drive},
      {"dot-dot is resolved", "C:\\" + kPart + "\\gone\\..\\" + deep("", "\\", 6), "\\\\?\\" + drive},
      {"trailing separator dropped", drive + "\\", "\\\\?\\" + drive},
      {"lower-case drive", deep("d:\\", "\\"), "\\\\?\\d:\\" + deep("", "\\")},
      {"one unit short of the limit", just_short, just_short},
      {"at the limit", at_limit, "\\\\?\\" + at_limit},
      {"short drive path", "C:\\Users\\you\\qel", "C:\\Users\\you\\qel"},
      {"short UNC path", "\\\\server\\share\\qel", "\\\\server\\share\\qel"},
      {"already long form", "\\\\?\\" + drive, "\\\\?\\" + drive},
      {"already long UNC form", "\\\\?\\UNC\\server\\share\\" + deep("", "\\"),
       "\\\\?\\UNC\\server\\share\\" + deep("", "\\")},
      {"device path", "\\\\.\\" + drive, "\\\\.\\" + drive},
      {"NT object path", "\\??\\" + drive, "\\??\\" + drive},
      {"relative", deep("", "\\"), deep("", "\\")},
      {"rooted without a drive", deep("\\", "\\"), deep("\\", "\\")},
      {"drive-relative", deep("C:", "\\"), deep("C:", "\\")},
      {"dot-dot above the root", "C:\\..\\" + deep("", "\\"), "C:\\..\\" + deep("", "\\")},
      {"UNC without a share", "\\\\" + std::string(300, 's'), "\\\\" + std::string(300, 's')},
      {"UNC share alone", "\\\\server\\" + std::string(300, 's'), "\\\\?\\UNC\\server\\" + std::string(300, 's') + "\\"},
      {"non-ASCII kept", deep("C:\\caf\u00e9", "\\"), "\\\\?\\" + deep("C:\\caf\u00e9", "\\")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(u8(windows_long_form(u16(c.path))), c.expected);
  }
}

#ifndef _WIN32
TEST(LongPath, LongPathLeavesPosixPathsAlone) {
  // Nine parts give 369 characters, well past the length at which a Windows path would change, so
  // the result shows that the platform and not the length decides.
  const std::string path = deep("/", "/", 9);
  EXPECT_EQ(long_path(path).native(), path);
}
#endif

}  // namespace
}  // namespace qel::platform
