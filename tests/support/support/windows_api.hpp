#pragma once
// windows.h for tests that call the Windows API themselves: without the
// min/max macros (std::min and numeric_limits::max stay usable) and without
// the rarely used parts.  Empty elsewhere.

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
