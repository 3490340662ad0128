// What the identifiers a reader reports (product id, device type, chip id, lights) mean: model
// index, product groups, light code, colour matrix, serial number, model code, camera-bus set-up,
// frame sizes and driver versions. Pure functions, callable from any thread.
#pragma once

#include <platform/win32.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "access/ModelCodes.h"

// The camera-bus set-up the bridge takes as one 15-byte little-endian record.
#pragma pack(push, 1)
struct BusConfiguration {
    std::uint16_t f0;
    std::uint8_t f1;
    std::uint32_t f2;
    std::uint8_t f3;
    std::uint16_t f4;
    std::uint8_t f5;
    std::uint16_t f6;
    std::uint16_t f7;
};
#pragma pack(pop)
static_assert(sizeof(BusConfiguration) == 15);
static_assert(offsetof(BusConfiguration, f1) == 2 && offsetof(BusConfiguration, f2) == 3);
static_assert(offsetof(BusConfiguration, f3) == 7 && offsetof(BusConfiguration, f4) == 8);
static_assert(offsetof(BusConfiguration, f5) == 10 && offsetof(BusConfiguration, f6) == 11);
static_assert(offsetof(BusConfiguration, f7) == 13);
static_assert(std::is_trivially_copyable_v<BusConfiguration>);

// The camera driver's version as it reports it.
struct DriverVersion {
    std::uint16_t major;
    std::uint16_t minor;
    std::uint16_t build;
};

// Three rows of (red, green, blue coefficient, offset).
using ColorMatrix = double[12];

namespace devices::access {
extern const ColorMatrix kColorMatrixM1;
extern const ColorMatrix kColorMatrixM2;
extern const ColorMatrix kColorMatrixM3;
extern const ColorMatrix kColorMatrixM4;
extern const ColorMatrix kColorMatrixM5;  // identity
extern const ColorMatrix kColorMatrixM6;
}  // namespace devices::access

// Model index 1-55, 0 when no model is known.
std::int32_t ModelFromProductId(std::int32_t deviceType, std::uint16_t productId);
// Products whose model follows from the device type stored in the reader.
bool IsTypeCodedProduct(std::uint16_t productId);
bool IsFocusCapableProduct(std::uint16_t productId);
bool HasTenBitMode(std::int32_t deviceType, std::int32_t chipId);
bool UsesRfsLights(std::uint16_t productId);
// The light-capability code of a model with these lights, 0 when none; a null out is ignored.
void ModelLightCode(std::int32_t modelIndex, std::int32_t lightsCode, std::int32_t* out);
// One of the six matrices above, never null.
const double* DefaultColorMatrixFor(std::uint32_t modelCode, std::int32_t installedLights);
// The reader's 32-bit serial number from its identity GUID, manufacture time and chip id; 0 for
// an unknown chip or a missing argument.
std::uint32_t MakeDeviceSerial(const GUID* guid, const SYSTEMTIME* time, std::int32_t chipId);
// The model code of a device type with this sensor chip, 0 when none.
std::uint32_t ModelCodeForSensor(std::int32_t deviceType, std::int32_t chipId);
// Copies set-up 0-6 into out; false for any other index or a null out.
bool GetBusConfiguration(std::int32_t index, BusConfiguration* out);
inline constexpr std::int32_t kBusConfigurationCount = 7;
// Frame size of a video mode at one byte per pixel: 0, -1 for an unknown mode (outputs zeroed),
// -2 for a null output.
std::int32_t VideoModeToFrameSize(std::int32_t videoMode, std::int32_t* width, std::int32_t* height,
                                  std::int32_t* bytes);
// True when the driver's (major, minor, build) is at least the one asked for.
bool VersionAtLeast(std::uint16_t major, std::uint16_t minor, const DriverVersion& driver,
                    std::uint16_t build);
