// Only Windows code: environment variables through the wide (UTF-16) API,
// and the %LOCALAPPDATA% default home.
#include "common/platform/env.hpp"

#include "common/platform/win32.hpp"

namespace qel::platform {

using win32::as_utf16;
using win32::last_error;
using win32::to_wide;

std::optional<NativeString> env_native(std::string_view name) {
  const auto wide_name = to_wide(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(128, L'\0');
  for (;;) {
    // An empty value and a missing one both give 0; only the error tells.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return NativeString();
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // too small: `length` counts the terminator
  }
}

std::optional<std::string> env_text(std::string_view name) {
  const auto value = env_native(name);
  if (!value) return std::nullopt;
  // Unpaired surrogates are not Unicode: such a value counts as absent.
  auto text = process::from_utf16(as_utf16(*value));
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<void, std::error_code> env_set(std::string_view name, const NativeString& value) {
  const auto wide_name = to_wide(name);
  if (!wide_name) return std::unexpected(wide_name.error());
  if (!::SetEnvironmentVariableW(wide_name->c_str(), value.c_str())) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> env_remove(std::string_view name) {
  const auto wide_name = to_wide(name);
  if (!wide_name) return std::unexpected(wide_name.error());
  // Removing a variable that is not there is no error, as with unsetenv.
  if (!::SetEnvironmentVariableW(wide_name->c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::filesystem::path, NoHomeVariable> default_home_dir() {
  // Both values are used as the OS gave them; the UTF-8 form only checks
  // that they are Unicode.
  if (auto local = env_native("LOCALAPPDATA"); local && !local->empty() && env_text("LOCALAPPDATA")) {
    return std::filesystem::path(*local) / L"qel";
  }
  auto profile = env_native("USERPROFILE");
  if (!profile || !env_text("USERPROFILE")) {
    return std::unexpected(NoHomeVariable{"LOCALAPPDATA or USERPROFILE must be set on Windows",
                                          "LOCALAPPDATA is not usable and USERPROFILE is not set or not valid Unicode"});
  }
  // An empty profile is taken as it is: the result is the relative
  // AppData\Local\qel.
  return std::filesystem::path(*profile) / L"AppData" / L"Local" / L"qel";
}

}  // namespace qel::platform
