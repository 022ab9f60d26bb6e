// The library's version, for programs that check at compile time which
// library they are built against (the build reads its version from here).
#pragma once

#define SKEWREG_VERSION_MAJOR 1
#define SKEWREG_VERSION_MINOR 0
#define SKEWREG_VERSION_PATCH 0
// "MAJOR.MINOR.PATCH"
#define SKEWREG_VERSION_STRING "1.0.0"
// MAJOR * 10000 + MINOR * 100 + PATCH, for comparisons in #if.
#define SKEWREG_VERSION_NUMBER \
  (SKEWREG_VERSION_MAJOR * 10000 + SKEWREG_VERSION_MINOR * 100 + SKEWREG_VERSION_PATCH)
