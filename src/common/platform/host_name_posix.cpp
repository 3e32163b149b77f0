// Only POSIX code: the machine's name from gethostname.
#include "common/platform/host_name.hpp"

#include <unistd.h>

#include <array>
#include <climits>

#include "common/platform/text.hpp"

namespace qel::platform {

std::string host_name() {
#ifdef HOST_NAME_MAX
  std::array<char, HOST_NAME_MAX + 1> name{};
#else
  std::array<char, 256> name{};
#endif
  // A name that fills the buffer may come without its terminator: the last
  // byte stays 0.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return text::utf8_lossy(name.data());
}

}  // namespace qel::platform
