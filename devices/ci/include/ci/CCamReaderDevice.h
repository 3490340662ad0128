// One opened camera reader: owns every component a camera reader model can need and chooses
// at Initialize the ones the connected reader uses.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "access/CCamI2C.h"
#include "access/CCamMemoryI2C.h"
#include "access/CCamMemorySPI.h"
#include "access/COakI2C.h"
#include "access/UsbDeviceCommon.h"
#include "chips/CCamAR1335.h"
#include "chips/CCamAR1820HS.h"
#include "chips/CCamMT9F002.h"
#include "chips/CCamMT9J003.h"
#include "chips/CCamMT9P031.h"
#include "chips/CCamMT9T001.h"
#include "chips/CCamOV5640_2.h"
#include "ci/CCamDisplay.h"
#include "ci/CCamFirmware.h"
#include "ci/CCamFirmwareFX3.h"
#include "ci/CCamLight.h"
#include "ci/CCamLightPortDriven.h"
#include "ci/CCamLightZ13.h"
#include "ci/CCamPort.h"
#include "ci/CCamTemperature.h"
#include "ci/CCamVideoChip.h"
#include "ci/IReaderDevice.h"
#include "hostthread/ActionLock.h"
#include "sensors/CCamSensor.h"
#include "sensors/CCamSensorFullVideo.h"
#include "sensors/CCamSensorZ14.h"
#include "sensors/CCamSensorZ15.h"
#include "sensors/CCamSensorZ17.h"
#include "sensors/CamSensorGPIO.h"

// Device parameter 2.
struct HighLevelSettingsRequest {
    void* data;
    std::uint32_t size;
};

// Device parameter 29.
struct ColorCorrectionData {
    double matrix[12];
    double extra[5];
    std::uint8_t flag1;
    std::uint8_t flag2;
};

namespace ci {

// Initialize holds the device lock throughout. UnInitialize, the destructor and the accessors
// take none: sensors and chips may run threads that wait for the device lock, so they are
// stopped without holding it. The chosen-member pointers and state words are written only by
// Initialize; the accessors read them atomically.
class CCamReaderDevice final : public IReaderDevice {
public:
    CCamReaderDevice();
    CCamReaderDevice(const CCamReaderDevice&) = delete;
    CCamReaderDevice& operator=(const CCamReaderDevice&) = delete;
    ~CCamReaderDevice();

    IUsbDevice* GetUsbDevice() override { return &m_usb; }
    IFirmware* GetFirmware() override { return m_firmware; }
    ILight* GetLight(bool force) override;
    ISensor* GetSensor(bool force) override;
    IPort* GetPort() override { return m_portPtr; }
    II2C* GetI2C() override;
    IVideoChip* GetVideoChip() override { return m_chip; }
    IMemory* GetMemory() override { return m_memory; }
    IDisplay* GetDisplay() override;
    int Initialize(int bLight, int bSensor, bool bVideoSensor, bool bOnlyEnumerate,
                   bool bPlainEventName) override;
    int UnInitialize() override;
    int SetLog(int enable) override;
    int ReadDeviceParam(int id, void* data) override;
    int WriteDeviceParam(int id, const void* data) override;
    int IsCamReader(int* isCamReader) override;
    // Calibrates every requested pair; the stored table is replaced only by a complete run.
    int Calibrate(const CalibrateParams* params) override;
    int FastCalibrate(int kind, const std::uint8_t* frame, int width, int height,
                      std::uint32_t* exposureOut, int brightness) override;
    void GetPassportEventFlag(bool* flag) override;
    int CalibrateReaderFocus(bool bSetValues, std::uint8_t count,
                             const FocusEntry* entries) override;
    int Synchronized() override { return 0; }
    int RestoreSettings(int videoMode, int lightMode, int uvGain, std::uint8_t camera) override;

    // Device-memory records and identity.
    int GetGUIDAndTime(GUID* guid, SYSTEMTIME* time);
    int SetGUIDAndTime(const GUID* guid, const SYSTEMTIME* time);
    int GetDeviceType(int* type);
    int SetDeviceType(int type);
    int GDA(std::uint32_t* abilities);
    int SetDeviceAbilities(std::uint32_t abilities);
    int RUD(std::uint8_t* out);
    int WriteUserData(const std::uint8_t* data);
    int GetInstalledLights(int* lights);
    int SetInstalledLights(int lights);
    int Read2(std::uint8_t* out);
    int Write2(const std::uint8_t* data);
    int Read1(std::uint32_t* value);
    int Write1(const std::uint32_t* value);
    int ReadDeviceSerial(std::uint8_t* out);
    int WriteDeviceSerial(const std::uint8_t* data);
    int ReadDeviceSerialNew(char* out);
    int WriteDeviceSerialNew(const char* text);
    int ReadDeviceDisplayType(std::uint16_t* type);
    int WriteDeviceDisplayType(const std::uint16_t* type);
    int ReadTouchCalibrationData(std::uint8_t* out);
    int WriteTouchCalibrationData(const std::uint8_t* data);
    int ReadInstalledLightsRFS(std::uint32_t* value);
    int WriteInstalledLightsRFS(std::uint32_t value);
    int ReadMagneticData(std::uint32_t* value);
    int WriteMagneticData(std::uint32_t value);
    int WriteHighLevelSettings(const void* data, std::uint32_t size);
    int ReadHighLevelSettings(void* data, std::uint32_t* size);
    int ReadHighLevelSettingsStatus(SYSTEMTIME* time);
    int ClearHighLevelSettingsStatus();
    int Set10Bits(std::uint8_t mode);
    int Get10Bits(std::uint8_t* mode);

    // Image-correction records, the two-camera start-up and the product id.
    int ReadSpecificData(std::uint8_t* out);
    int WriteSpecificData(const std::uint8_t* data);
    int ReadColorCorrectionMat(ColorCorrectionData* out);
    int WriteColorCorrectionMat(const ColorCorrectionData* data);
    int ReadLSCStatus(std::uint32_t* status);
    int WriteLSCStatus(const std::uint32_t* status);
    int ReadLSCData(std::uint8_t* out);
    int WriteLSCData(const std::uint8_t* data);
    int InitializeZ15();
    std::uint16_t GetDevicePID();

    // The members by value, for the owner's inspection.
    CCamVideoChip& genericChip() { return m_genericChip; }
    CCamAR1335& ar1335() { return m_ar1335; }
    CCamAR1820HS& ar1820hs() { return m_ar1820hs; }
    CCamMT9T001& mt9t001() { return m_mt9t001; }
    // Puts a chip the caller initialised and keeps alive in place of the chosen one.
    void useVideoChip(IVideoChip* chip) { m_chip = chip; }
    CCamMT9P031& mt9p031() { return m_mt9p031; }
    CCamMT9J003& mt9j003() { return m_mt9j003; }
    CCamMT9F002& mt9f002() { return m_mt9f002; }
    CCamOV5640_2& ov5640() { return m_ov5640; }
    CCamLight& light() { return m_light; }
    CCamLightZ11& lightZ11() { return m_lightZ11; }
    CCamLightZ14& lightZ14() { return m_lightZ14; }
    CCamLightZ13& lightZ13() { return m_lightZ13; }
    CCamLightCombo& lightCombo() { return m_lightCombo; }
    CCamSensor& sensor() { return m_sensor; }
    CCamSensorFullVideo& sensorFullVideo() { return m_sensorFullVideo; }
    CCamSensorZ14& sensorZ14() { return m_sensorZ14; }
    CCamSensorZ17& sensorZ17() { return m_sensorZ17; }
    CCamSensorZ15& sensorZ15() { return m_sensorZ15; }
    CamSensorGPIO& sensorGpio() { return m_sensorGpio; }
    CCamDisplay& display() { return m_display; }
    CCamFirmware& firmwareFx2() { return m_firmwareFx2; }
    CCamFirmwareFX3& firmwareFx3() { return m_firmwareFx3; }
    hwdevicetvk::CCamI2C& bridgeI2C() { return m_i2c; }
    hwdevicetvk::CCamMemorySPI& memorySpi() { return m_memorySpi; }
    hwdevicetvk::CCamMemoryI2C& memoryI2c() { return m_memoryI2c; }
    COakI2C& hidBridge() { return m_oak; }
    int deviceType() const { return m_deviceType; }
    int chipId() const { return m_chipId; }

    // The last reference let go on one of its sensors' threads (from the host's callback): the
    // reader goes on that thread once the thread is over with its sensor and no host action runs
    // in the reader; true then. False elsewhere: the caller deletes it.
    bool handOverRelease();

private:
    // On the thread the release was handed to: deletes the reader once the host actions running
    // in it are over, or keeps it (logged) when one still runs past the bound.
    void deleteAfterHostActions();
    class CalibrationRun;
    int setLight(int lightMode, int mask);
    int calibratePairs(const CalibrateParams& params, IVideoChip* chip);
    int loadFocus(FocusEntry* table);
    // Fills the slots it measured; `failed` gets the first failed search's result.
    int measureFocus(FocusEntry* table, int* failed);
    int mergeFocus(std::uint8_t count, const FocusEntry* entries, FocusEntry* table);
    // Everything up to the lights; the sensor follows without the device lock, then the display.
    int initializeLocked(int bLight, int bSensor, bool bVideoSensor, bool bOnlyEnumerate,
                         bool bPlainEventName);
    void initializeDisplayLocked(bool bOnlyEnumerate);
    // Stops what an earlier Initialize started and UnInitialize did not; no device lock held.
    void stopStarted();
    int chooseLightAndSensor(bool bVideoSensor);
    bool isVideoCapableChip() const;
    int readRecord(const char* name, int record, std::uint8_t* buffer, int length);
    int writeRecord(const char* name, int record, const std::uint8_t* data, int length);
    int lscLength(const char* name, int* length);
    int checkSettingsSize(std::uint32_t size);

    std::recursive_mutex* m_deviceMutex = nullptr;
    // The host's own reader actions still running (Initialize, UnInitialize), which a
    // handed-over release waits for as for the sensors' actions.
    hostthread::OwnerActions m_hostActions;
    hwdevicetvk::UsbDeviceCommon m_usb;
    // The buses, memories and port come before every component that talks through them, so
    // that they are destroyed after them.
    hwdevicetvk::CCamI2C m_i2c;
    COakI2C m_oak;
    hwdevicetvk::CCamMemoryI2C m_memoryI2c;
    hwdevicetvk::CCamMemorySPI m_memorySpi;
    std::atomic<IMemory*> m_memory{&m_memoryI2c};
    CCamPort m_port;
    IPort* const m_portPtr = &m_port;
    std::atomic<IFirmware*> m_firmware{nullptr};
    CCamFirmware m_firmwareFx2;
    CCamFirmwareFX3 m_firmwareFx3;
    CCamVideoChip m_genericChip;
    CCamAR1335 m_ar1335;
    CCamAR1820HS m_ar1820hs;
    CCamMT9T001 m_mt9t001;
    CCamMT9P031 m_mt9p031;
    CCamMT9J003 m_mt9j003;
    CCamMT9F002 m_mt9f002;
    CCamOV5640_2 m_ov5640;
    std::atomic<IVideoChip*> m_chip{&m_genericChip};
    CCamLight m_light;
    CCamLightZ11 m_lightZ11;
    CCamLightZ14 m_lightZ14;
    CCamLightZ13 m_lightZ13;
    CCamLightCombo m_lightCombo;
    std::atomic<ILight*> m_chosenLight{&m_light};
    CCamSensor m_sensor;
    CCamSensorFullVideo m_sensorFullVideo;
    CCamSensorZ14 m_sensorZ14;
    CCamSensorZ17 m_sensorZ17;
    CCamSensorZ15 m_sensorZ15;
    CamSensorGPIO m_sensorGpio;
    std::atomic<ISensor*> m_chosenSensor{&m_sensor};
    CCamTemperature m_temperature;
    CCamDisplay m_display;
    std::atomic<std::int32_t> m_lightsInitialized{0};
    std::atomic<std::int32_t> m_sensorInitialized{0};
    std::atomic<std::int32_t> m_displayInitialized{0};
    std::atomic<std::int32_t> m_fullInitialization{0};
    std::atomic<std::int32_t> m_deviceType{0};
    std::atomic<std::int32_t> m_chipId{0};
    std::atomic<std::int32_t> m_secondChipId{0};
    std::atomic<std::uint32_t> m_abilities{0};
    std::atomic<std::uint8_t> m_tenBitMode{0};
    std::atomic<std::uint8_t> m_continuousOutput{0};
    std::atomic<bool> m_isFx3{false};
    std::atomic<bool> m_identityCached{false};
    std::atomic<bool> m_plainEventName{false};
    std::atomic<bool> m_hidBridge{false};
    std::uint8_t m_identity[32] = {};  // guarded by the device lock
    std::atomic<std::uint32_t> m_displayType{0};
    std::atomic<unsigned> m_started{0};  // components to stop before the next start
};

// The family's factory: builds the reader, whose release from its own sensor's callback is handed
// to that thread, and opens nothing.
std::shared_ptr<IReaderDevice> MakeCamReaderDevice();

}  // namespace ci
