#pragma once

// <windows.h> for the platform code, without its min and max macros (they break std::min and Qt's qMin).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
