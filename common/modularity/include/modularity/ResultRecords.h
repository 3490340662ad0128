// Records carried by the result types whose payloads have owned parts.
#pragma once

#include <cstdint>

#include <platform/win32.h>

namespace results {}
