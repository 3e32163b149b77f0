// Only POSIX code: environment, default home, files and standard error.
#include "common/owlery/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/git/text.hpp"
#include "common/owlery/fatal_error.hpp"

namespace qel::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::optional<NativeString> env_native(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return NativeString(value);
}

std::optional<std::string> env_text(std::string_view name) {
  auto value = env_native(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::expected<void, std::error_code> env_set(std::string_view name, const NativeString& value) {
  if (::setenv(std::string(name).c_str(), value.c_str(), 1) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> env_remove(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::filesystem::path default_home_dir() {
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    std::filesystem::path base(*xdg);
    if (base.is_absolute()) return base / "qel";
  }
  auto home = env_text("HOME");
  if (!home) throw FatalError("XDG_DATA_HOME or HOME must be set", "HOME is not set or not valid UTF-8");
  return std::filesystem::path(*home) / ".local" / "share" / "qel";
}

std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

std::filesystem::path path_from_text(std::string_view value) { return std::filesystem::path(std::string(value)); }

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    const auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
  }
  ::close(fd);
  return content;
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

void write_stderr_line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::string_view rest = whole;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace qel::platform
