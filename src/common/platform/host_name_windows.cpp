// Only Windows code: the machine's name from GetComputerNameExW.
#include "common/platform/host_name.hpp"

#include "common/platform/command_line.hpp"
#include "common/platform/win32.hpp"

namespace qel::platform {

std::string host_name() {
  DWORD length = 0;
  // The first call gives the length the name needs, terminator included.
  (void)::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &length);
  if (length == 0) return {};
  std::wstring name(length, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &length)) return {};
  name.resize(length);
  return process::from_utf16_lossy(win32::as_utf16(name));
}

}  // namespace qel::platform
