// Records carried by the result types whose payloads have owned parts.
//
// Every pointer below is owned by its record, except where a comment says it is shared.
// Texts are NUL-terminated char blocks; counted arrays hold their items inline. The records
// are plain data with pointers, so their sizes follow the pointer width: use sizeof.
#pragma once

#include <platform/win32.h>

#include <cstdint>

namespace results {

// {count, pointer to count items}: the payload of the list result types.
template <typename T>
struct CountedArray {
    std::int32_t count;
    T* items;
};

// ---- text fields (3, 17, 18, 26, 102) ----

struct TextSymbol {
    std::int32_t code;
    std::int32_t probability;
    std::int32_t rectIndex;
};

struct TextField {
    std::int32_t fieldType;
    std::int32_t lcid;
    std::int32_t bufferLength;
    BYTE* buffer;
    char* text;
    std::int32_t values[64];
    std::int32_t symbolCount;
    TextSymbol* symbols;
};
using TextFieldList = CountedArray<TextField>;

// ---- bar codes (5) ----

struct BarcodeField {
    std::int32_t barcodeType;
    std::int32_t status;
    std::int32_t pageIndex;
    std::int32_t corners[8];
    std::int32_t dataLength;
    BYTE* data;
};
using BarcodeList = CountedArray<BarcodeField>;

// ---- graphic fields (6, 19, 32, 35, 38, 103) ----

// The image is a header block and pixel rows as in RawImageContainer.
struct GraphicField {
    std::int32_t fieldType;
    std::int32_t area[4];
    char name[256];
    BITMAPINFO* header;
    BYTE* bits;
};
using GraphicFieldList = CountedArray<GraphicField>;

// ---- MRZ test quality (7) ----

struct MrzSymbolQuality {
    std::int32_t code;
    std::int32_t quality;
    std::int32_t rect[4];
};

struct MrzTestQuality {
    std::int32_t docFormat;
    std::int32_t overallResult;
    std::int32_t checkResults[32];
    std::int32_t symbolCount;
    MrzSymbolQuality* symbols;
};

// ---- document type candidates (8, 9, 72, 89) ----

// Type 89's payload is a bare array of CandidateInfo: length / sizeof(CandidateInfo) items.
struct CandidateInfo {
    char* documentName;
    std::int32_t documentId;
    std::int32_t probability;
    std::int32_t format;
    std::int32_t idCount;
    std::int32_t* ids;
};

struct DocumentTypesCandidates {
    std::int32_t result;
    std::int32_t count;
    CandidateInfo* candidates;
};

// ---- documents info list (10) ----

struct DocumentInfo {
    std::int32_t values[8];
    char name[256];
    char description[256];
};
using DocumentInfoList = CountedArray<DocumentInfo>;

// ---- lexical analysis (15, 22) ----

// Copies come out sorted by the low 16 bits of key ascending, then the high 16 bits descending.
struct LexicalRecord {
    std::uint32_t key;
    char* texts[4];
    BYTE flags[10];
};
using LexicalRecordList = CountedArray<LexicalRecord>;

// ---- authenticity checks (20, 34, 39) ----

struct SecurityFeatureElement {
    std::int32_t elementType;
    std::int32_t result;
    std::int32_t diagnose;
    std::int32_t area[4];
};

struct ImagePatternElement {
    std::int32_t elementType;
    std::int32_t result;
    std::int32_t diagnose;
    std::int32_t light;
    BITMAPINFO* header;
    BYTE* bits;
};

struct TextCheckElement {
    std::int32_t elementType;
    std::int32_t result;
    char* expected;
    char* found;
};

enum class CheckElementForm : std::uint8_t { None, SecurityFeature, ImagePattern, Text };

struct CheckElementFormEntry {
    std::uint32_t checkType;
    CheckElementForm form;
};

// Element record form of each check type whose elements this library copies; a check of any
// other type is copied without its elements.
inline constexpr CheckElementFormEntry kCheckElementForms[] = {
    {0x000001, CheckElementForm::SecurityFeature},
    {0x000002, CheckElementForm::ImagePattern},
    {0x000004, CheckElementForm::SecurityFeature},
    {0x000008, CheckElementForm::ImagePattern},
    {0x000010, CheckElementForm::Text},
    {0x000100, CheckElementForm::SecurityFeature},
    {0x001000, CheckElementForm::Text},
};

constexpr CheckElementForm checkElementForm(std::uint32_t checkType) {
    for (const CheckElementFormEntry& entry : kCheckElementForms) {
        if (entry.checkType == checkType)
            return entry.form;
    }
    return CheckElementForm::None;
}

// elements points to elementCount pointers to records of the form the check type names.
struct AuthenticityCheck {
    std::uint32_t checkType;  // a single bit, 0x1 to 0x800000
    std::int32_t result;
    std::int32_t elementCount;
    void** elements;
};

// A null entry stands for a check that was not made.
struct AuthenticityCheckList {
    std::int32_t count;
    AuthenticityCheck** checks;
};

// ---- database checks (28, 40) ----

struct DatabaseCheck {
    std::int32_t result;
    char* texts[3];
};

// ---- input image quality (30) ----

struct QualityArea {
    std::int32_t rect[4];
    std::int32_t count;
};

struct ImageQualityCheck {
    std::int32_t checkType;
    std::int32_t result;
    std::int32_t featureType;
    std::int32_t probability;
    std::int32_t mean;
    QualityArea* area;
};

struct ImageQualityList {
    std::int32_t count;
    std::int32_t result;
    ImageQualityCheck** checks;
};

// ---- device info (31) ----

struct DeviceInfo {
    std::int32_t values[20];
    char* buffers[4];
};

// ---- text result (36) ----

struct TextValue {
    std::int32_t fieldType;
    std::int32_t lcid;
    std::int32_t status;
    char* name;
    char* value;
};

struct TextSource {
    std::int32_t source;
    std::int32_t status;
};

struct TextResult {
    std::int32_t status;
    std::int32_t validity;
    std::int32_t fieldCount;
    TextValue* fields;
    std::int32_t sourceCount;
    TextSource* sources;
};

// ---- images (37) ----

struct ImageReference {
    std::int32_t values[4];
};

struct TextEntry {
    char* text;
    std::int32_t length;
};

struct ImagesResult {
    std::int32_t count;
    ImageReference* images;
    std::int32_t textCount;
    TextEntry* texts;
};

// ---- letter screen result (58) ----

struct LetterScreenArea {
    std::int32_t rect[4];
};

struct LetterScreenResult {
    std::int32_t values[7];
    char* buffers[4];
    LetterScreenArea* area;
};

// ---- raw calibration images (65) ----

struct SizedBuffer {
    std::int32_t length;
    BYTE* buffer;
};

struct RawCalibrateImages {
    std::int32_t id;
    SizedBuffer buffers[3];
};

// ---- bind result (70) ----

struct BindItem {
    std::int32_t values[6];
};

struct BindResult {
    std::int32_t count;
    BindItem* items;
    std::int32_t result;
};

// ---- required OCR fields (77) ----

using IntList = CountedArray<std::int32_t>;

// ---- text document info (81) ----

struct TextDocField {
    std::int32_t fieldType;
    std::int32_t area[4];
    char name[256];
    char mask[1024];
};

struct TextDocInfo {
    char name[256];
    std::int32_t id;
    char description[256];
    std::int32_t values[8];
    std::int32_t count;  // the ninth word
    TextDocField* fields;
};

// ---- device type (82) ----

inline constexpr std::int32_t kDeviceTypeBufferBytes = 48;

struct DeviceType {
    std::int32_t values[10];
    BYTE* buffer;  // kDeviceTypeBufferBytes bytes
};

// ---- face detection (97) ----

struct FaceRecord {
    std::int32_t values[23];
};

struct FaceDetection {
    std::int32_t count;
    FaceRecord* faces;
    std::int32_t values[3];
};

// ---- main document info (98) ----

// Both pointers are shared by every copy; only the pair array belongs to the record.
struct PointerPair {
    void* first;
    void* second;
};

struct MainDocumentInfo {
    std::int32_t value;
    std::int32_t count;
    PointerPair* pairs;
};

// ---- RFID data (101, 104, 105) ----

struct RfidDataRecord {
    std::int32_t dataType;
    BYTE data[256];
    std::int32_t length;
    BYTE* buffer;
};
using RfidDataList = CountedArray<RfidDataRecord>;

struct RfidGraphic {
    std::int32_t values[6];
    std::int32_t length;
    BYTE* buffer;
};
using RfidGraphicList = CountedArray<RfidGraphic>;

}  // namespace results
