// A driver object with a service key and one device context, without the framework device.
#pragma once

#include <kernel/Ntddk.h>

#include <memory>
#include <string>

#include "mirbeck/Driver.h"

namespace mirbeck::test {

inline constexpr const char* kServicePath =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Mirbeck";

// Owns the driver object, the device object and its context; resets the registry and the
// framework objects on both ends so every test starts clean.
class DriverWithContext {
public:
    explicit DriverWithContext(bool withRegistryPath = true) {
        platform::kernel::registry::reset();
        platform::kernel::registry::createKey(kServicePath);
        path_ = std::u16string(kServicePath,
                               kServicePath + std::char_traits<char>::length(kServicePath));
        UNICODE_STRING registryPath{};
        if (withRegistryPath) {
            registryPath.Buffer = path_.data();
            registryPath.Length = static_cast<USHORT>(path_.size() * sizeof(WCHAR));
            registryPath.MaximumLength = registryPath.Length;
        }
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, nullptr);
        WdfDriverCreate(&driverObject_, &registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
        extension_ = std::make_unique<DEVICE_EXTENSION>();
        InitializeDeviceExtension(extension_.get());
        deviceObject_.DeviceExtension = extension_.get();
        deviceObject_.DriverObject = &driverObject_;
    }
    ~DriverWithContext() {
        platform::kernel::wdf::unloadDriver();
        platform::kernel::registry::reset();
    }
    DriverWithContext(const DriverWithContext&) = delete;
    DriverWithContext& operator=(const DriverWithContext&) = delete;

    PDEVICE_OBJECT device() { return &deviceObject_; }
    DEVICE_EXTENSION& extension() { return *extension_; }

private:
    std::u16string path_;
    DRIVER_OBJECT driverObject_{};
    DEVICE_OBJECT deviceObject_{};
    std::unique_ptr<DEVICE_EXTENSION> extension_;
};

}  // namespace mirbeck::test
