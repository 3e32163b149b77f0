#pragma once
// Whether the file system takes names that differ only in ASCII case for
// one name: Windows yes (NTFS and FAT, as set up by default), POSIX no, so
// that agent ids stay case-sensitive there.

namespace qel::platform {

#ifdef _WIN32
inline constexpr bool kNamesIgnoreCase = true;
#else
inline constexpr bool kNamesIgnoreCase = false;
#endif

}  // namespace qel::platform
