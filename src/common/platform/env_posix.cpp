// Only POSIX code: environment variables and the XDG default home.
#include "common/platform/env.hpp"

#include <cerrno>
#include <cstdlib>

#include "common/platform/text.hpp"

namespace qel::platform {

std::optional<NativeString> env_native(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later setenv or unsetenv may overwrite or free what getenv points
  // to.
  return NativeString(value);
}

std::optional<std::string> env_text(std::string_view name) {
  auto value = env_native(name);
  // A POSIX value can hold any bytes, so the encoding is checked before it is passed on as text.
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::expected<void, std::error_code> env_set(std::string_view name, const NativeString& value) {
  // The final 1 replaces an existing value; with 0 setenv would keep the old one and still report
  // success.
  if (::setenv(std::string(name).c_str(), value.c_str(), 1) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

std::expected<void, std::error_code> env_remove(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

std::expected<std::filesystem::path, NoHomeVariable> default_home_dir() {
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    std::filesystem::path base(*xdg);
    // A relative value is passed over: with XDG_DATA_HOME=data and HOME=/home/u the result is
    // /home/u/.local/share/qel.
    if (base.is_absolute()) return base / "qel";
  }
  auto home = env_text("HOME");
  if (!home) return std::unexpected(NoHomeVariable{"XDG_DATA_HOME or HOME must be set", "HOME is not set or not valid UTF-8"});
  return std::filesystem::path(*home) / ".local" / "share" / "qel";
}

}  // namespace qel::platform
