// Deep copy and release of result containers.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "modularity/ResultContainer.h"
#include "modularity/ResultRecords.h"

namespace {

// Blocks a test's source containers point into; they outlive the copies.
class Storage {
public:
    // Moves the value into its own heap block and returns a plain pointer that is good for as long
    // as the Storage lives. Later calls may grow the deque, but that does not move the blocks
    // themselves.
    template <typename T>
    T* keep(T value) {
        auto owned = std::make_shared<T>(std::move(value));
        blocks_.push_back(owned);
        return owned.get();
    }
    // The pointer leads into the kept vector's buffer, which has exactly the size given, so
    // reading past it is a real overread.
    BYTE* bytes(std::vector<BYTE> value) { return keep(std::move(value))->data(); }
    // Takes size() + 1 characters so that the closing zero comes along: "ex" takes three bytes.
    char* text(const std::string& value) {
        return keep(std::vector<char>(value.c_str(), value.c_str() + value.size() + 1))->data();
    }

private:
    // A shared_ptr<void> made from a shared_ptr<T> still destroys a T, which lets blocks of
    // different types share one list.
    std::deque<std::shared_ptr<void>> blocks_;
};

// A header block as an image producer makes it: header plus a 256-entry colour table.
BITMAPINFO* makeHeader(Storage& storage, WORD bitCount, LONG width, LONG height, DWORD sizeImage) {
    // The block starts zeroed and measures 1064 bytes: a 40-byte header and 256 colours of 4
    // bytes.
    std::vector<BYTE> block(kRawImageHeaderBytes);
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = bitCount;
    header.biSizeImage = sizeImage;
    std::memcpy(block.data(), &header, sizeof header);
    // Builds a grey ramp. The fourth byte of an entry is not set, so the block's last byte, 1063,
    // is 0, which the image test relies on.
    for (std::size_t i = 0; i < kRawImagePaletteEntries; ++i) {
        BYTE* entry = block.data() + sizeof header + i * sizeof(RGBQUAD);
        entry[0] = entry[1] = entry[2] = static_cast<BYTE>(i);
    }
    return reinterpret_cast<BITMAPINFO*>(storage.bytes(std::move(block)));
}

// The bytes start 1, 8, 15 and go on modulo 256. As 7 is odd, no value comes back within 256
// bytes, so a shifted or shortened copy is noticed.
std::vector<BYTE> pattern(std::size_t size) {
    std::vector<BYTE> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<BYTE>(i * 7 + 1);
    return bytes;
}

// Members not set here start at zero, so a test sets status, flag or the extra buffer where it
// needs them. The length is taken as given and need not fit the payload.
ResultContainer container(std::int32_t type, std::int32_t length, void* payload) {
    ResultContainer c{};
    c.type = type;
    c.light = 6;
    c.length = length;
    c.payload = payload;
    return c;
}

// ---- images -------------------------------------------------------------------------------

struct ImageCase {
    const char* name;
    WORD bitCount;
    LONG width;
    LONG height;
    // 0 leaves the size to be worked out from width, height and bit count; another value is taken
    // as it stands.
    DWORD sizeImage;
    // The size both for the source block and for what rawImagePixelBytes() must return.
    std::size_t pixelBytes;
};

class ImageCopyTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageCopyTest, CopiesHeaderBlockAndPixelRowsIntoFreshMemory) {
    const ImageCase& c = GetParam();
    Storage storage;
    BITMAPINFO* header = makeHeader(storage, c.bitCount, c.width, c.height, c.sizeImage);
    // Exactly the expected size: a longer read would be an overread under the sanitizers.
    BYTE* bits = storage.bytes(pattern(c.pixelBytes));
    RawImageContainer image{header, bits};
    const ResultContainer source = container(KDPM_ResultType_RawImage, 8, &image);

    EXPECT_EQ(rawImagePixelBytes(header->bmiHeader), c.pixelBytes);
    ResultContainer copy{};
    ASSERT_EQ(copyResultContainer(&source, &copy), &copy);
    auto* copied = static_cast<RawImageContainer*>(copy.payload);
    // These are assertions because the lines below read through the pointers. The comparisons with
    // the source rule out a copy that merely shares memory.
    ASSERT_NE(copied, nullptr);
    ASSERT_NE(copied, &image);
    ASSERT_NE(copied->header, header);
    ASSERT_NE(copied->bits, bits);
    EXPECT_EQ(std::memcmp(copied->header, header, 1064), 0);
    EXPECT_EQ(std::memcmp(copied->bits, bits, c.pixelBytes), 0);

    // Changes the source after copying: the first pixel byte goes from 1 to 254 and the last
    // header byte from 0 to 255. The copy must keep 1 and 0.
    bits[0] ^= 0xFF;
    reinterpret_cast<BYTE*>(header)[1063] ^= 0xFF;
    EXPECT_EQ(copied->bits[0], 1);
    EXPECT_EQ(reinterpret_cast<BYTE*>(copied->header)[1063], 0);
    freeResultContainer(&copy);
    EXPECT_EQ(copy.payload, nullptr);
}

// Rows are rounded up to whole bytes and then to a multiple of 4. Ten pixels of 8 bits take 12
// bytes, so three rows make 36; 33 pixels of 1 bit take 5 bytes, rounded to 8, so two rows make
// 16. The height of -3 counts as three rows of 32 bytes, 96 in all. In the last case the 50 in the
// header wins over the computed 36.
const ImageCase kImageCases[] = {
    {"Grey8Width10", 8, 10, 3, 0, 36},
    {"Mono1Width10", 1, 10, 3, 0, 12},
    {"Mono1Width33", 1, 33, 2, 0, 16},
    {"Nibble4Width10", 4, 10, 3, 0, 24},
    {"Rgb16Width3", 16, 3, 2, 0, 16},
    {"Bgr24TopDown", 24, 10, -3, 0, 96},
    {"Bgra32", 32, 5, 2, 0, 40},
    {"SizeFromHeader", 8, 10, 3, 50, 50},
};

INSTANTIATE_TEST_SUITE_P(ResultContainerTest, ImageCopyTest, ::testing::ValuesIn(kImageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResultContainerTest, ImageWithoutHeaderCopiesTwoNullPointers) {
    BYTE pixels[4] = {1, 2, 3, 4};
    // Without a header the size of the pixel block is unknown, so the pixels are not copied
    // although they are there. The copy still gets its own, empty, image structure.
    RawImageContainer image{nullptr, pixels};
    const ResultContainer source = container(KDPM_ResultType_EOSImage, 8, &image);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    auto* copied = static_cast<RawImageContainer*>(copy.payload);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->header, nullptr);
    EXPECT_EQ(copied->bits, nullptr);
    freeResultContainer(&copy);
}

TEST(ResultContainerTest, ImageWithoutPixelsCopiesTheHeaderAlone) {
    Storage storage;
    // The opposite case: the header is copied in full and the missing pixels stay null.
    RawImageContainer image{makeHeader(storage, 8, 4, 4, 0), nullptr};
    const ResultContainer source = container(KDPM_ResultType_Bayer, 8, &image);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    auto* copied = static_cast<RawImageContainer*>(copy.payload);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->header->bmiHeader.biWidth, 4);
    EXPECT_EQ(copied->bits, nullptr);
    freeResultContainer(&copy);
}

// A null payload gives a null payload, not an empty image structure as when just the header is
// missing.
TEST(ResultContainerTest, ImageTypeWithNullPayloadCopiesNull) {
    const ResultContainer source = container(KDPM_ResultType_RawUncroppedImage, 8, nullptr);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(copy.payload, nullptr);
    freeResultContainer(&copy);
}

// ---- byte arrays --------------------------------------------------------------------------

TEST(ResultContainerTest, EmptyFileImageSharesItsPointerAndReleasesNothing) {
    auto* payload = new BYTE[4]{9, 8, 7, 6};
    // With length 0 there is nothing to copy, so the pointer is taken over as it is. Releasing the
    // copy clears its pointer and must leave the block to its owner.
    const ResultContainer source = container(KDPM_ResultType_FileImage, 0, payload);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(copy.payload, payload);
    freeResultContainer(&copy);
    EXPECT_EQ(copy.payload, nullptr);
    // Still ours: a release that freed it would make this a double free under ASan.
    EXPECT_EQ(payload[0], 9);
    delete[] payload;
}

TEST(ResultContainerTest, FileImageCopiesExactlyItsLength) {
    std::vector<BYTE> bytes{1, 2, 3, 4, 5};
    const ResultContainer source = container(KDPM_ResultType_FieldFileImage, 5, bytes.data());
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    ASSERT_NE(copy.payload, bytes.data());
    // Reads back exactly five bytes, since no closing zero is promised for this type.
    EXPECT_EQ(std::vector<BYTE>(static_cast<BYTE*>(copy.payload), static_cast<BYTE*>(copy.payload) + 5),
              (std::vector<BYTE>{1, 2, 3, 4, 5}));
    freeResultContainer(&copy);
}

TEST(ResultContainerTest, TextLikeByteArrayGainsATerminatingZero) {
    const char text[3] = {'a', 'b', 'c'};  // not terminated in the source
    // The length of 3 counts the letters alone. The copy needs one byte more, or the string
    // comparison would read beyond it.
    const ResultContainer source =
        container(KDPM_ResultType_Internal_ProcessParamsString, 3, const_cast<char*>(text));
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    ASSERT_NE(copy.payload, text);
    EXPECT_STREQ(static_cast<const char*>(copy.payload), "abc");
    freeResultContainer(&copy);
}

TEST(ResultContainerTest, ByteArrayWithLengthButNoPayloadReleasesNothing) {
    // The length is copied although there is no payload, so a copy can hold length 12 and a null
    // pointer. Release has to cope with that pair.
    const ResultContainer source = container(KDPM_ResultType_Internal_ByteArray, 12, nullptr);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(copy.payload, nullptr);
    EXPECT_EQ(copy.length, 12);
    freeResultContainer(&copy);
}

TEST(ResultContainerTest, NegativeByteArrayLengthIsRejected) {
    BYTE bytes[2] = {1, 2};
    const ResultContainer source = container(KDPM_ResultType_FileImage, -2, bytes);
    ResultContainer copy{};
    // The length is refused before a payload is set, so the copy stays in a state that can be
    // released.
    EXPECT_THROW(copyResultContainer(&source, &copy), std::length_error);
    EXPECT_EQ(copy.payload, nullptr);
    freeResultContainer(&copy);
}

// ---- JSON ---------------------------------------------------------------------------------

TEST(ResultContainerTest, JsonValueIsCopiedAsANewValue) {
    Json::Value value;
    value["name"] = "page";
    value["count"] = 3;
    const ResultContainer source = container(KDPM_ResultType_Internal_ProcessParams, 1, &value);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    auto* copied = static_cast<Json::Value*>(copy.payload);
    ASSERT_NE(copied, nullptr);
    ASSERT_NE(copied, &value);
    // Changing the source afterwards shows that the copy has its own value: it still holds 3.
    value["count"] = 4;
    EXPECT_EQ((*copied)["name"].asString(), "page");
    EXPECT_EQ((*copied)["count"].asInt(), 3);
    freeResultContainer(&copy);
}

TEST(ResultContainerTest, JsonWithLengthButNoValueReleasesWithoutCrashing) {
    // Both JSON types must accept a null value with a nonzero length, in the copy and in the
    // release.
    for (std::int32_t type : {KDPM_ResultType_Internal_ProcessParams, KDPM_ResultType_Internal_DocumentJSON}) {
        const ResultContainer source = container(type, 7, nullptr);
        ResultContainer copy{};
        copyResultContainer(&source, &copy);
        EXPECT_EQ(copy.payload, nullptr);
        EXPECT_EQ(freeResultContainer(&copy), &copy);
    }
}

TEST(ResultContainerTest, JsonWithZeroLengthIsSharedAndNotFreed) {
    // The value lives on the stack, so a release that deleted it would be an error. Reading it
    // afterwards shows that it is still intact.
    Json::Value value("kept");
    const ResultContainer source = container(KDPM_ResultType_Internal_DocumentJSON, 0, &value);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(copy.payload, &value);
    freeResultContainer(&copy);
    EXPECT_EQ(value.asString(), "kept");
}

// ---- unknown types and the fixed words ----------------------------------------------------

struct UnknownCase {
    const char* name;
    std::int32_t type;
    // The full text of the exception, with the type number in decimal and its sign.
    const char* message;
};

class UnknownTypeTest : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownTypeTest, ThrowsWithAPayloadAndCopiesNullWithout) {
    const UnknownCase& c = GetParam();
    int marker = 0;
    ResultContainer source = container(c.type, 4, &marker);
    source.status = 5;
    ResultContainer copy{};
    try {
        copyResultContainer(&source, &copy);
        // Reached if nothing was thrown; it records a failure and lets the test go on.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), c.message);
    }
    // Type and status are already copied when the exception leaves, while the payload is still
    // null. The half-filled copy can therefore be passed to release.
    EXPECT_EQ(copy.type, c.type);
    EXPECT_EQ(copy.status, 5);
    EXPECT_EQ(copy.payload, nullptr);
    freeResultContainer(&copy);

    // It is the payload that makes an unknown type an error; with null the same type is copied
    // without an exception.
    source.payload = nullptr;
    ResultContainer empty{};
    copyResultContainer(&source, &empty);
    EXPECT_EQ(empty.type, c.type);
    EXPECT_EQ(empty.payload, nullptr);
    freeResultContainer(&empty);
}

// Numbers that lie between or outside the handled types: 109 and 111 are refused, while their
// neighbour 110 is copied as a byte array.
const UnknownCase kUnknownCases[] = {
    {"Four", 4, "Unknown container type: 4"},
    {"Eleven", 11, "Unknown container type: 11"},
    {"FortyFive", 45, "Unknown container type: 45"},
    {"OneHundredSix", 106, "Unknown container type: 106"},
    {"OneHundredNine", 109, "Unknown container type: 109"},
    {"OneHundredEleven", 111, "Unknown container type: 111"},
    {"Negative", -1, "Unknown container type: -1"},
};

INSTANTIATE_TEST_SUITE_P(ResultContainerTest, UnknownTypeTest, ::testing::ValuesIn(kUnknownCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FlagCase {
    const char* name;
    std::int32_t flag;
    // The flag expected in the copy: 255 or 0.
    std::int32_t copied;
};

class FlagCopyTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagCopyTest, KeepsOnly255) {
    ResultContainer source = container(KDPM_ResultType_Empty, 0, nullptr);
    source.flag = GetParam().flag;
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(copy.flag, GetParam().copied);
}

// The flag is compared as a whole, not masked: 7 becomes 0 where a mask with 255 would keep 7, and
// -1 becomes 0 where the mask would give 255.
const FlagCase kFlagCases[] = {
    {"Seven", 7, 0}, {"Kept255", 255, 255}, {"Zero", 0, 0}, {"Above255", 256, 0}, {"Negative", -1, 0},
};

INSTANTIATE_TEST_SUITE_P(ResultContainerTest, FlagCopyTest, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResultContainerTest, CopiesTheScalarWordsAndATerminatedExtraBuffer) {
    // Has no closing zero, and its fourth letter lies beyond extraLength. The copy must stop after
    // three and add the zero itself, giving "xyz".
    const char extra[4] = {'x', 'y', 'z', 'w'};
    ResultContainer source = container(KDPM_ResultType_Empty, 17, nullptr);
    // Has a high bit set next to the low ones, so a copy that kept just the low part would be
    // noticed.
    source.light = 0x40000006;
    source.status = 2;
    source.extraLength = 3;
    source.extraBuffer = const_cast<char*>(extra);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(copy.type, 0);
    EXPECT_EQ(copy.light, 0x40000006);
    EXPECT_EQ(copy.length, 17);
    EXPECT_EQ(copy.status, 2);
    EXPECT_EQ(copy.extraLength, 3);
    ASSERT_NE(copy.extraBuffer, extra);
    EXPECT_STREQ(copy.extraBuffer, "xyz");
    freeResultContainer(&copy);
}

TEST(ResultContainerTest, NullSourceLeavesTheDestinationUntouched) {
    ResultContainer copy = container(KDPM_ResultType_Status, 3, nullptr);
    // Together with the type and the length this gives the destination nonzero words, which a copy
    // of cleared or default values would overwrite.
    copy.flag = 9;
    EXPECT_EQ(copyResultContainer(nullptr, &copy), &copy);
    EXPECT_EQ(copy.type, KDPM_ResultType_Status);
    EXPECT_EQ(copy.length, 3);
    EXPECT_EQ(copy.flag, 9);
}

// ---- release ------------------------------------------------------------------------------

TEST(ResultContainerTest, ReleaseKeepsLightAndZeroesTheRest) {
    const char extra[] = "note";
    BYTE bytes[3] = {1, 2, 3};
    ResultContainer source = container(KDPM_ResultType_FileImage, 3, bytes);
    // The words of the source are all nonzero, so a zero after the release must have been written
    // by it. The exception is light, which keeps its 24.
    source.light = 24;
    source.status = 4;
    source.flag = 255;
    source.extraLength = 4;
    source.extraBuffer = const_cast<char*>(extra);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);

    EXPECT_EQ(freeResultContainer(&copy), &copy);
    EXPECT_EQ(copy.type, 0);
    EXPECT_EQ(copy.light, 24);
    EXPECT_EQ(copy.length, 0);
    EXPECT_EQ(copy.payload, nullptr);
    EXPECT_EQ(copy.extraLength, 0);
    EXPECT_EQ(copy.extraBuffer, nullptr);
    EXPECT_EQ(copy.status, 0);
    EXPECT_EQ(copy.flag, 0);
}

TEST(ResultContainerTest, ReleaseOfNullGivesNull) {
    EXPECT_EQ(freeResultContainer(nullptr), nullptr);
}

// The first release leaves null pointers behind, so the second finds nothing to free and still
// returns its argument.
TEST(ResultContainerTest, ReleasingTwiceIsHarmless) {
    const char text[] = "<xml/>";
    const ResultContainer source = container(KDPM_ResultType_BSI_XML, 7, const_cast<char*>(text));
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    freeResultContainer(&copy);
    EXPECT_EQ(freeResultContainer(&copy), &copy);
}

// ---- round trip over every type ------------------------------------------------------------

// One source payload per result type; check looks at the copy before it is released.
struct RoundTripCase {
    const char* name;
    std::int32_t type;
    // Makes the source in the given storage, which owns its blocks. The type may be left at 0, as
    // the test fills it in.
    std::function<ResultContainer(Storage&)> build;
    // May be empty when there is no payload worth looking at.
    std::function<void(const ResultContainer& source, const ResultContainer& copy)> check;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, CopyThenReleaseLeavesNothingBehind) {
    Storage storage;
    ResultContainer source = GetParam().build(storage);
    // Set here so that the build functions can be shared between types.
    source.type = GetParam().type;
    // An extra buffer goes with each case, so its copy and release are tested also for types whose
    // payload is shared or dropped.
    source.extraLength = 2;
    source.extraBuffer = storage.text("ex");
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(copy.type, GetParam().type);
    // An assertion that fails inside check leaves that function alone, so the release below still
    // runs.
    if (GetParam().check)
        GetParam().check(source, copy);
    freeResultContainer(&copy);
    EXPECT_EQ(copy.payload, nullptr);
    // A second copy from the untouched source must be as good as the first.
    copyResultContainer(&source, &copy);
    freeResultContainer(&copy);
}

ResultContainer noPayload(Storage&) { return container(0, 0, nullptr); }

// For types copied by length. With zeroed set, the copy must carry a closing zero behind its four
// bytes; without it byte 4 is not read, because it may lie outside the block.
RoundTripCase bytesCase(const char* name, std::int32_t type, bool zeroed) {
    return {name, type,
            [](Storage& s) { return container(0, 4, s.bytes({'d', 'a', 't', 'a'})); },
            [zeroed](const ResultContainer& source, const ResultContainer& copy) {
                ASSERT_NE(copy.payload, source.payload);
                EXPECT_EQ(std::memcmp(copy.payload, "data", 4), 0);
                if (zeroed) {
                    EXPECT_EQ(static_cast<const BYTE*>(copy.payload)[4], 0);
                }
            }};
}

// For types that are recognised but whose payload is not copied: the result is null and, unlike
// for an unknown type, no exception.
RoundTripCase foreignCase(const char* name, std::int32_t type) {
    return {name, type, [](Storage& s) { return container(0, 4, s.bytes({1, 2, 3, 4})); },
            [](const ResultContainer&, const ResultContainer& copy) { EXPECT_EQ(copy.payload, nullptr); }};
}

// For types whose pointer is handed on unchanged. The storage still owns the block, so a release
// that freed it would lead to a second free.
RoundTripCase borrowedCase(const char* name, std::int32_t type) {
    return {name, type, [](Storage& s) { return container(0, 4, s.bytes({1, 2, 3, 4})); },
            [](const ResultContainer& source, const ResultContainer& copy) {
                EXPECT_EQ(copy.payload, source.payload);
            }};
}

// An 8-bit image of 10 by 3 takes 36 bytes with its padded rows. Looking at index 35, expected to
// be 246, checks that the copy reaches the last byte. The container's length of 8 has no part in
// that size.
RoundTripCase imageCase(const char* name, std::int32_t type) {
    return {name, type,
            [](Storage& s) {
                auto* image = s.keep(RawImageContainer{makeHeader(s, 8, 10, 3, 0), s.bytes(pattern(36))});
                return container(0, 8, image);
            },
            [](const ResultContainer& source, const ResultContainer& copy) {
                auto* copied = static_cast<const RawImageContainer*>(copy.payload);
                ASSERT_NE(copied, nullptr);
                ASSERT_NE(copied, source.payload);
                EXPECT_EQ(copied->bits[35], static_cast<BYTE>(35 * 7 + 1));
            }};
}

// For records of a fixed size, given in bytes. The source block is exactly that large, so a copy
// that assumed a bigger record would read past its end.
RoundTripCase recordCase(const char* name, std::int32_t type, std::size_t size) {
    return {name, type, [size](Storage& s) { return container(0, static_cast<std::int32_t>(size), s.bytes(pattern(size))); },
            [size](const ResultContainer& source, const ResultContainer& copy) {
                ASSERT_NE(copy.payload, source.payload);
                EXPECT_EQ(std::memcmp(copy.payload, source.payload, size), 0);
            }};
}

// The length of 9 counts the characters without the closing zero, which is present in the source
// and must be there in the copy.
RoundTripCase textCase(const char* name, std::int32_t type) {
    return {name, type, [](Storage& s) { return container(0, 9, s.text("<report/>")); },
            [](const ResultContainer& source, const ResultContainer& copy) {
                ASSERT_NE(copy.payload, source.payload);
                EXPECT_STREQ(static_cast<const char*>(copy.payload), "<report/>");
            }};
}

// The value is nested, so the check reaches through an object and an array to show that the copy
// goes all the way down.
RoundTripCase jsonCase(const char* name, std::int32_t type) {
    return {name, type,
            [](Storage& s) {
                Json::Value value;
                value["pages"][0] = "front";
                return container(0, 1, s.keep(std::move(value)));
            },
            [](const ResultContainer& source, const ResultContainer& copy) {
                ASSERT_NE(copy.payload, source.payload);
                EXPECT_EQ((*static_cast<const Json::Value*>(copy.payload))["pages"][0].asString(), "front");
            }};
}

std::vector<RoundTripCase> coreCases() {
    // The helper chosen for a type states how its payload is treated: copied, shared or dropped. A
    // change to a type's treatment in the copy or release code therefore needs its line here moved
    // to another helper. FileImage and FieldFileImage are the byte arrays for which no closing
    // zero is checked.
    std::vector<RoundTripCase> cases = {
        {"Empty", 0, noPayload, nullptr},
        foreignCase("ExpertAnalyze", 21), foreignCase("IsPageProcessed", 56),
        foreignCase("LayersListDesc", 67), foreignCase("BoundsLocationParams", 74),
        foreignCase("BarcodeDocInfo", 79), foreignCase("GraphicsDocInfo", 80),
        foreignCase("L1StyleResults", 96), foreignCase("Custom", 100),
        imageCase("RawImage", 1), imageCase("RawUncroppedImage", 16), imageCase("EOSImage", 23),
        imageCase("Bayer", 24), imageCase("MrzImage", 66),
        bytesCase("FileImage", 2, false), bytesCase("FieldFileImage", 27, false),
        bytesCase("MagneticStripe", 25, true), bytesCase("FingerprintTemplateISO", 29, true),
        bytesCase("PDFImagesTextJson", 46, true), bytesCase("ProcessParamsString", 47, true),
        bytesCase("Unnamed48", 48, true), bytesCase("Unnamed49", 49, true),
        bytesCase("Unnamed50", 50, true), bytesCase("FieldsSplitInfo", 52, true),
        bytesCase("TextColor", 53, true), bytesCase("LetterScreenMRZ", 57, true),
        bytesCase("ByteArray", 64, true), bytesCase("DocumentJsonDesc", 68, true),
        bytesCase("SaveDebugInfo", 69, true), bytesCase("SamplePath", 71, true),
        bytesCase("DistCalibrationInfo", 90, true), bytesCase("ColorCalibrationInfo", 91, true),
        bytesCase("Unnamed110", 110, true),
        borrowedCase("OriginalResolutionPPM", 75), borrowedCase("LexAnalysisDepth", 76),
        borrowedCase("PreOrientation", 83), borrowedCase("Orientation", 84),
        borrowedCase("DocPreOrientationFace", 93), borrowedCase("DocFormatRotated", 94),
        borrowedCase("DocFormat", 95),
        textCase("BSI_XML_v2", 73), textCase("BSI_XML", 92),
        jsonCase("ProcessParams", 51), jsonCase("DocumentJSON", 63),
        recordCase("Status", 33, 84), recordCase("RectF", 54, 16), recordCase("TransformPoint", 55, 24),
        recordCase("LetterScreenParams", 59, 16), recordCase("Point", 60, 8),
        recordCase("SourceImagesInfo", 78, 8), recordCase("DocumentPositionVD", 86, 48),
        recordCase("MrzDetector", 87, 8500), recordCase("VisaBounds", 88, 16),
        recordCase("MrzPosition", 61, 76), recordCase("BarcodePosition", 62, 76),
        recordCase("DocumentPosition", 85, 76), recordCase("PhotoPosition", 99, 92),
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Core, RoundTripTest, ::testing::ValuesIn(coreCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
