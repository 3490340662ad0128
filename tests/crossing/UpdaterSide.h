// The updater's side of the escape request, with no Windows types in its signature.
#pragma once

#include <cstdint>
#include <vector>

std::vector<std::uint8_t> updaterEscapeRequest(std::uint8_t command,
                                               const std::vector<std::uint8_t>& data);
