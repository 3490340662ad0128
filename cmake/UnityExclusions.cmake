# Sources kept out of the unity batches: they repeat file-local names (constants, helpers, test
# cases in anonymous namespaces) or mix headers that cannot meet in one translation unit. Each
# still compiles on its own. readertool_lib stays per file: its test programs link only the
# commands they use, and one batch would pull in the demo and the library's entry points.
# Pairs of target and path from the top folder; `*` for a whole target.
set(PELLAW_UNITY_EXCLUDED
    devices_ri_sensor_tests tests/devices/ri/sensors/ReaderSensorTest.cpp
    readertool_lib *
    mirbeck_sim_tests tests/mirbeck/SmartcardTest.cpp
    platform platform/src/WideText.cpp
    mirbeck_sim_tests tests/mirbeck/NotificationSearchTest.cpp
    platform platform/src/Volumes.cpp
    platform platform/src/Sync.cpp
    devices_access devices/access/AP1302.cpp
    sim_camreader sim/camreader/SimMt9f002.cpp
    imaging_core_tests tests/imaging/core/HostileHeaderTest.cpp
    platform platform/src/Process.cpp
    devices_access devices/access/CCamMemorySPI.cpp
    sim_camreader sim/camreader/SimMt9t001.cpp
    sim_camreader sim/camreader/SimDisplayController.cpp
    sim_legacy sim/legacy/SimLegacyVideo.cpp
    devices_ri_sensor_tests tests/devices/ri/sensors/SensorZ14Test.cpp
    imaging_core_tests tests/imaging/core/GifCodecTest.cpp
    mirbeck_sim_tests tests/mirbeck/VendorTest.cpp
    pcscd_tests tests/pcscd/IfdHandlerTest.cpp
    platform platform/src/PcscLite.cpp
    imaging imaging/core/ImageFileOperations.cpp
    devices_access devices/access/CCamMemoryI2C.cpp
    vidrasense modules/vidrasense/VideoDetectionThread.cpp
    sim_bench sim/bench/SimBenchOlder.cpp
    sim_camreader sim/camreader/SimMt9j003.cpp
    sim_camreader sim/camreader/SimAr1820hs.cpp
    sim_legacy sim/legacy/SimLegacyDriver.cpp
    readertool_lib tools/readertool/DeviceParams.cpp
    common_logging_tests tests/common/logging/FunctionTraceTest.cpp
    crossing_tests tests/crossing/UpdaterSide.cpp
    devices_access_tests tests/devices/access/RegistryValuesTest.cpp
    devices_access_observer_tests tests/devices/access/observer/ReaderArrivalTest.cpp
    devices_ci_light_tests tests/devices/ci/lights/CCamLightPortDrivenTest.cpp
    devices_ri_sensor_tests tests/devices/ri/sensors/SensorTest.cpp
    devices_ri_window_sensor_tests tests/devices/ri/sensors/WindowSensorTest.cpp
    imaging_core_tests tests/imaging/core/PngCodecTest.cpp
    mirbeck_sim_tests tests/mirbeck/VendorConcurrencyTest.cpp
    pcscd_tests tests/pcscd/PcscClient.cpp
    platform_host_tests tests/platform/HostTest.cpp
)
