// Result types of the SDK: the value in a result container's type field selects its payload.
#pragma once

#include <cstdint>

// The names and values, in value order; 0 has two names. Values 4, 11-14, 41-45, 48-50 and
// 106 upward carry no name. One list feeds the enumeration and the load-time name table.
// clang-format off
#define SDK_RESULT_TYPES(X) \
    X(KDPM_ResultType_Empty,                           0) \
    X(RFID_ResultType_Empty,                           0) \
    X(KDPM_ResultType_RawImage,                        1) \
    X(KDPM_ResultType_FileImage,                       2) \
    X(KDPM_ResultType_MRZ_OCR_Extended,                3) \
    X(KDPM_ResultType_BarCodes,                        5) \
    X(KDPM_ResultType_Graphics,                        6) \
    X(KDPM_ResultType_MRZ_TestQuality,                 7) \
    X(KDPM_ResultType_DocumentTypesCandidates,         8) \
    X(KDPM_ResultType_ChosenDocumentTypeCandidate,     9) \
    X(KDPM_ResultType_DocumentsInfoList,               10) \
    X(KDPM_ResultType_OCRLexicalAnalyze,               15) \
    X(KDPM_ResultType_RawUncroppedImage,               16) \
    X(KDPM_ResultType_Visual_OCR_Extended,             17) \
    X(KDPM_ResultType_BarCodes_TextData,               18) \
    X(KDPM_ResultType_BarCodes_ImageData,              19) \
    X(KDPM_ResultType_Authenticity,                    20) \
    X(KDPM_ResultType_ExpertAnalyze,                   21) \
    X(KDPM_ResultType_OCRLexicalAnalyzeEx,             22) \
    X(KDPM_ResultType_EOSImage,                        23) \
    X(KDPM_ResultType_Bayer,                           24) \
    X(KDPM_ResultType_MagneticStripe,                  25) \
    X(KDPM_ResultType_MagneticStripe_TextData,         26) \
    X(KDPM_ResultType_FieldFileImage,                  27) \
    X(KDPM_ResultType_DatabaseCheck,                   28) \
    X(KDPM_ResultType_FingerprintTemplateISO,          29) \
    X(KDPM_ResultType_InputImageQuality,               30) \
    X(KDPM_ResultType_DeviceInfo,                      31) \
    X(KDPM_ResultType_LivePortrait,                    32) \
    X(KDPM_ResultType_Status,                          33) \
    X(KDPM_ResultType_Portrait_Comparison,             34) \
    X(KDPM_ResultType_ExtPortrait,                     35) \
    X(KDPM_ResultType_Text,                            36) \
    X(KDPM_ResultType_Images,                          37) \
    X(KDPM_ResultType_FingerPrints,                    38) \
    X(KDPM_ResultType_FingerPrint_Comparison,          39) \
    X(KDPM_ResultType_FaceDatabaseCheck,               40) \
    X(KDPM_ResultType_Internal_PDFImagesTextJson,      46) \
    X(KDPM_ResultType_Internal_ProcessParamsString,    47) \
    X(KDPM_ResultType_Internal_ProcessParams,          51) \
    X(KDPM_ResultType_Internal_FieldsSplitInfo,        52) \
    X(KDPM_ResultType_Internal_TextColor,              53) \
    X(KDPM_ResultType_Internal_RectF,                  54) \
    X(KDPM_ResultType_Internal_TransformPoint,         55) \
    X(KDPM_ResultType_Internal_IsPageProcessed,        56) \
    X(KDPM_ResultType_Internal_LetterScreenMRZ,        57) \
    X(KDPM_ResultType_Internal_LetterScreenResult,     58) \
    X(KDPM_ResultType_Internal_LetterScreenParams,     59) \
    X(KDPM_ResultType_Internal_Point,                  60) \
    X(KDPM_ResultType_Internal_MrzPosition,            61) \
    X(KDPM_ResultType_Internal_BarcodePosition,        62) \
    X(KDPM_ResultType_Internal_DocumentJSON,           63) \
    X(KDPM_ResultType_Internal_ByteArray,              64) \
    X(KDPM_ResultType_Internal_RawCalibrateImages,     65) \
    X(KDPM_ResultType_Internal_MrzImage,               66) \
    X(KDPM_ResultType_Internal_Bind_LayersListDesc,    67) \
    X(KDPM_ResultType_Internal_DocumentJsonDesc,       68) \
    X(KDPM_ResultType_Internal_SaveDebugInfo,          69) \
    X(KDPM_ResultType_Internal_BindResult,             70) \
    X(KDPM_ResultType_Internal_SamplePath,             71) \
    X(KDPM_ResultType_Internal_CandidateInfo,          72) \
    X(KDPM_ResultType_BSI_XML_v2,                      73) \
    X(KDPM_ResultType_Internal_BoundsLocationParams,   74) \
    X(KDPM_ResultType_Internal_OriginalResolutionPPM,  75) \
    X(KDPM_ResultType_Internal_LexAnalysisDepth,       76) \
    X(KDPM_ResultType_Internal_RequiredOcrFields,      77) \
    X(KDPM_ResultType_Internal_SourceImagesInfo,       78) \
    X(KDPM_ResultType_Internal_BarcodeDocInfo,         79) \
    X(KDPM_ResultType_Internal_GraphicsDocInfo,        80) \
    X(KDPM_ResultType_Internal_TextDocInfo,            81) \
    X(KDPM_ResultType_Internal_DeviceType,             82) \
    X(KDPM_ResultType_Internal_PreOrientation,         83) \
    X(KDPM_ResultType_Internal_Orientation,            84) \
    X(KDPM_ResultType_DocumentPosition,                85) \
    X(KDPM_ResultType_Internal_DocumentPositionVD,     86) \
    X(KDPM_ResultType_Internal_MrzDetector,            87) \
    X(KDPM_ResultType_Internal_VisaBounds,             88) \
    X(KDPM_ResultType_Internal_DocsList,               89) \
    X(KDPM_ResultType_Internal_DistCalibrationInfo,    90) \
    X(KDPM_ResultType_Internal_ColorCalibrationInfo,   91) \
    X(KDPM_ResultType_BSI_XML,                         92) \
    X(KDPM_ResultType_Internal_DocPreOrientationFace,  93) \
    X(KDPM_ResultType_Internal_DocFormatRotated,       94) \
    X(KDPM_ResultType_Internal_DocFormat,              95) \
    X(KDPM_ResultType_Internal_L1StyleResults,         96) \
    X(KDPM_ResultType_Internal_FaceDetection,          97) \
    X(KDPM_ResultType_Internal_MainDocumentInfo,       98) \
    X(KDPM_ResultType_Internal_PhotoPosition,          99) \
    X(KDPM_ResultType_Custom,                          100) \
    X(RFID_ResultType_RFID_RawData,                    101) \
    X(RFID_ResultType_RFID_TextData,                   102) \
    X(RFID_ResultType_RFID_ImageData,                  103) \
    X(RFID_ResultType_RFID_BinaryData,                 104) \
    X(RFID_ResultType_RFID_OriginalGraphics,           105)
// clang-format on

// Plain enumeration: producers and callers across the SDK store and compare these as int.
enum KDPM_ResultType : std::int32_t {
// Each X(name, value) entry of the list becomes one enumerator: X(KDPM_ResultType_RawImage, 1)
// turns into KDPM_ResultType_RawImage = 1, with the comma included. A trailing comma after the
// last entry is legal in an enumeration. Since every value is written out, a new entry cannot
// renumber those below it. The macro is undefined again after its single use so that it does not
// leak into files that include this header.
#define SDK_RESULT_TYPE_ENUMERATOR(name, value) name = value,
    // Two enumerators may share a value, so a value entered twice by mistake still compiles; only
    // a switch naming both as cases is rejected, as with the two names of 0. The fixed underlying
    // type lets a variable hold any 32-bit value, including unnamed ones such as 4 or 106, so a
    // switch over data from elsewhere needs a default branch. The enumeration is unscoped: its
    // names land in the surrounding namespace and convert to int without a cast. In the list, each
    // entry but the last needs its closing backslash, or the macro ends early.
    SDK_RESULT_TYPES(SDK_RESULT_TYPE_ENUMERATOR)
#undef SDK_RESULT_TYPE_ENUMERATOR
};
