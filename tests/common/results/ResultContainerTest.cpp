// Deep copy and release of result containers.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "modularity/ResultContainer.h"
#include "modularity/ResultRecords.h"

namespace {

using namespace results;

// Blocks a test's source containers point into; they outlive the copies.
class Storage {
public:
    // Checks that copying a result container gives a copy independent of its source, and that
    // releasing it frees what the copy allocated and leaves shared payloads alone. Storage owns
    // the source blocks until the test ends, so source and copy can be compared while both are
    // alive. The usual path is to build a source, copy it into a zeroed container, inspect the
    // copy and release it. Tables drive that path for images, plain payloads, nested records and
    // failing copies. Leaks, double frees and overreads are not visible to the expectations and
    // show up under the sanitizers.
    template <typename T>
    T* keep(T value) {
        auto owned = std::make_shared<T>(std::move(value));
        blocks_.push_back(owned);
        return owned.get();
    }
    // The bytes live inside the kept vector, which is never resized, so the pointer stays valid as
    // long as the Storage does.
    BYTE* bytes(std::vector<BYTE> value) { return keep(std::move(value))->data(); }
    template <typename T>
    T* array(std::vector<T> items) {
        // Callers name T, as in array<TextSymbol>({...}), because a bare braced list gives the
        // compiler nothing to deduce it from.
        return keep(std::move(items))->data();
    }
    char* text(const std::string& value) {
        // The + 1 takes the terminating zero along, so "ex" becomes a block of three bytes.
        return keep(std::vector<char>(value.c_str(), value.c_str() + value.size() + 1))->data();
    }

private:
    // A shared_ptr<void> made from a shared_ptr<T> still carries the deleter for T, so vectors,
    // records and Json::Value objects are all destroyed properly through this one list.
    std::deque<std::shared_ptr<void>> blocks_;
};

// A header block as an image producer makes it: header plus a 256-entry colour table.
BITMAPINFO* makeHeader(Storage& storage, WORD bitCount, LONG width, LONG height, DWORD sizeImage) {
    // The block starts zeroed, so bytes that are not set below stay 0. The image test relies on
    // that for byte 1063.
    std::vector<BYTE> block(kRawImageHeaderBytes);
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = bitCount;
    header.biSizeImage = sizeImage;
    std::memcpy(block.data(), &header, sizeof header);
    for (std::size_t i = 0; i < kRawImagePaletteEntries; ++i) {
        // Entry i starts at 40 + i * 4, behind the 40-byte header, so entry 255 takes bytes 1060
        // to 1063. Three of its bytes get the value i, which makes a grey ramp, and the fourth
        // stays 0.
        BYTE* entry = block.data() + sizeof header + i * sizeof(RGBQUAD);
        entry[0] = entry[1] = entry[2] = static_cast<BYTE>(i);
    }
    // BITMAPINFO declares room for a single colour, so the block is sized in bytes and only viewed
    // through that type. Copying sizeof(BITMAPINFO) bytes would lose 255 of the 256 colours.
    return reinterpret_cast<BITMAPINFO*>(storage.bytes(std::move(block)));
}

// Byte i is i * 7 + 1 cut to eight bits: 1, 8, 15 and so on. As 7 is odd, no value repeats within
// 256 bytes, so a shifted or shortened copy differs from its source.
std::vector<BYTE> pattern(std::size_t size) {
    std::vector<BYTE> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<BYTE>(i * 7 + 1);
    return bytes;
}

// Words not set here stay zero, among them flag, status and the extra buffer, so a test sets just
// those it is about. The container borrows its payload and is never passed to freeResultContainer
// as a source.
ResultContainer container(std::int32_t type, std::int32_t length, void* payload) {
    ResultContainer c{};
    c.type = type;
    c.light = 6;
    c.length = length;
    c.payload = payload;
    return c;
}

// ---- images -------------------------------------------------------------------------------

// Test cases print as their name, which keeps the registered test names readable.
struct ImageCase {
    const char* name;
    WORD bitCount;
    LONG width;
    // Negative for a top-down image; the size calculation uses the absolute value.
    LONG height;
    // A non-zero value is taken as the pixel size as it stands; 0 means that the size is computed
    // from the dimensions.
    DWORD sizeImage;
    // The expected size. Rows are padded to 4 bytes: (width * bitCount + 31) / 32 * 4, times the
    // number of rows. For Mono1Width33 that is 64 / 32 * 4 = 8 bytes a row and 16 for two rows.
    std::size_t pixelBytes;
};
void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}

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
    ASSERT_NE(copied, nullptr);
    // These checks are fatal on purpose: if a pointer were shared, the release further down would
    // free memory that belongs to the Storage or the stack.
    ASSERT_NE(copied, &image);
    ASSERT_NE(copied->header, header);
    ASSERT_NE(copied->bits, bits);
    // 1064 is the 40-byte header plus 256 colours of 4 bytes. The whole block is expected whatever
    // the bit count, so the 16, 24 and 32 bit rows must bring their table along too.
    EXPECT_EQ(std::memcmp(copied->header, header, 1064), 0);
    EXPECT_EQ(std::memcmp(copied->bits, bits, c.pixelBytes), 0);

    // Changing the source now shows that the copy is independent. The first pixel byte was 0 * 7 +
    // 1 = 1, and byte 1063 is the unset fourth byte of the last colour, hence 0.
    bits[0] ^= 0xFF;
    reinterpret_cast<BYTE*>(header)[1063] ^= 0xFF;
    EXPECT_EQ(copied->bits[0], 1);
    EXPECT_EQ(reinterpret_cast<BYTE*>(copied->header)[1063], 0);
    freeResultContainer(&copy);
    EXPECT_EQ(copy.payload, nullptr);
}

// SizeFromHeader has the dimensions of Grey8Width10, which compute to 36, but its header states 50
// and that wins. Bgr24TopDown has rows of 240 bits padded to 32 bytes, and its height of -3 counts
// as 3 rows, giving 96.
const ImageCase kImageCases[] = {
    {"Grey8Width10", 8, 10, 3, 0, 36}, {"Mono1Width10", 1, 10, 3, 0, 12},
    {"Mono1Width33", 1, 33, 2, 0, 16}, {"Nibble4Width10", 4, 10, 3, 0, 24},
    {"Rgb16Width3", 16, 3, 2, 0, 16},  {"Bgr24TopDown", 24, 10, -3, 0, 96},
    {"Bgra32", 32, 5, 2, 0, 40},       {"SizeFromHeader", 8, 10, 3, 50, 50},
};

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique
// within one instantiation.
INSTANTIATE_TEST_SUITE_P(ResultContainerTest, ImageCopyTest, ::testing::ValuesIn(kImageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The pixel size is worked out from the header, so without one the pixels can be neither measured
// nor copied. They are not shared either: the copy gets its own RawImageContainer with both
// pointers null.
TEST(ResultContainerTest, ImageWithoutHeaderCopiesTwoNullPointers) {
    BYTE pixels[4] = {1, 2, 3, 4};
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

// The reverse case: the header block does not depend on the pixels and is still copied.
TEST(ResultContainerTest, ImageWithoutPixelsCopiesTheHeaderAlone) {
    Storage storage;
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

// Here not even an empty RawImageContainer is made, unlike the case of an image record whose
// header is missing.
TEST(ResultContainerTest, ImageTypeWithNullPayloadCopiesNull) {
    const ResultContainer source = container(KDPM_ResultType_RawUncroppedImage, 8, nullptr);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(copy.payload, nullptr);
    freeResultContainer(&copy);
}

// ---- byte arrays --------------------------------------------------------------------------

TEST(ResultContainerTest, EmptyFileImageSharesItsPointerAndReleasesNothing) {
    // With length 0 the copy takes over this very pointer and allocates nothing, so the release
    // may only clear it.
    auto* payload = new BYTE[4]{9, 8, 7, 6};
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
    EXPECT_EQ(
        std::vector<BYTE>(static_cast<BYTE*>(copy.payload), static_cast<BYTE*>(copy.payload) + 5),
        (std::vector<BYTE>{1, 2, 3, 4, 5}));
    freeResultContainer(&copy);
}

// The source block ends right after 'c', so the zero that the string comparison needs can only
// come from the copy, which has to allocate 3 + 1 bytes.
TEST(ResultContainerTest, TextLikeByteArrayGainsATerminatingZero) {
    const char text[3] = {'a', 'b', 'c'};  // not terminated in the source
    const ResultContainer source =
        container(KDPM_ResultType_Internal_ProcessParamsString, 3, const_cast<char*>(text));
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    ASSERT_NE(copy.payload, text);
    EXPECT_STREQ(static_cast<const char*>(copy.payload), "abc");
    freeResultContainer(&copy);
}

// The length stays 12 with nothing behind it. A length alone therefore does not say whether a
// payload can be read or freed; the pointer has to be looked at as well.
TEST(ResultContainerTest, ByteArrayWithLengthButNoPayloadReleasesNothing) {
    const ResultContainer source = container(KDPM_ResultType_Internal_ByteArray, 12, nullptr);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(copy.payload, nullptr);
    EXPECT_EQ(copy.length, 12);
    freeResultContainer(&copy);
}

// The payload is still null after the throw, so the destination can be released. Turned into an
// unsigned size, -2 would ask for nearly the whole address space.
TEST(ResultContainerTest, NegativeByteArrayLengthIsRejected) {
    BYTE bytes[2] = {1, 2};
    const ResultContainer source = container(KDPM_ResultType_FileImage, -2, bytes);
    ResultContainer copy{};
    EXPECT_THROW(copyResultContainer(&source, &copy), std::length_error);
    EXPECT_EQ(copy.payload, nullptr);
    freeResultContainer(&copy);
}

// ---- JSON ---------------------------------------------------------------------------------

TEST(ResultContainerTest, JsonValueIsCopiedAsANewValue) {
    Json::Value value;
    value["name"] = "page";
    value["count"] = 3;
    // For this type the payload points to a live Json::Value and not to its text, so the length of
    // 1 is no byte count.
    const ResultContainer source = container(KDPM_ResultType_Internal_ProcessParams, 1, &value);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    auto* copied = static_cast<Json::Value*>(copy.payload);
    ASSERT_NE(copied, nullptr);
    ASSERT_NE(copied, &value);
    // The source now says 4 while the copy must still say 3, which a shared value would fail.
    value["count"] = 4;
    EXPECT_EQ((*copied)["name"].asString(), "page");
    EXPECT_EQ((*copied)["count"].asInt(), 3);
    freeResultContainer(&copy);
}

// The length of 7 suggests a value that is not there. Both JSON types must get through the copy
// and the release on the null pointer alone.
TEST(ResultContainerTest, JsonWithLengthButNoValueReleasesWithoutCrashing) {
    for (std::int32_t type :
         {KDPM_ResultType_Internal_ProcessParams, KDPM_ResultType_Internal_DocumentJSON}) {
        const ResultContainer source = container(type, 7, nullptr);
        ResultContainer copy{};
        copyResultContainer(&source, &copy);
        EXPECT_EQ(copy.payload, nullptr);
        EXPECT_EQ(freeResultContainer(&copy), &copy);
    }
}

// The value lives on the stack, so a release that deleted the shared pointer would be an invalid
// free. Reading the string afterwards shows that the value is still intact.
TEST(ResultContainerTest, JsonWithZeroLengthIsSharedAndNotFreed) {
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
    // The full exception text. The type is printed as a signed number, so -1 reads "-1".
    const char* message;
};
void PrintTo(const UnknownCase& c, std::ostream* os) {
    *os << c.name;
}

class UnknownTypeTest : public ::testing::TestWithParam<UnknownCase> {};

// The fixed words are copied before the throw, so the destination already holds the type and
// status 5 while its payload is null, and it can be released in that state. The same type without
// a payload copies without an error.
TEST_P(UnknownTypeTest, ThrowsWithAPayloadAndCopiesNullWithout) {
    const UnknownCase& c = GetParam();
    int marker = 0;
    ResultContainer source = container(c.type, 4, &marker);
    source.status = 5;
    ResultContainer copy{};
    // Caught by hand because the message is compared too; the failure after the call covers a copy
    // that does not throw.
    try {
        copyResultContainer(&source, &copy);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_EQ(copy.type, c.type);
    EXPECT_EQ(copy.status, 5);
    EXPECT_EQ(copy.payload, nullptr);
    freeResultContainer(&copy);

    source.payload = nullptr;
    ResultContainer empty{};
    copyResultContainer(&source, &empty);
    EXPECT_EQ(empty.type, c.type);
    EXPECT_EQ(empty.payload, nullptr);
    freeResultContainer(&empty);
}

// None of these numbers appears in the round-trip tables further down. A type that the copy learns
// to handle has to move from this list to one of those.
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
    // Either 255 or 0, because no other value is passed on.
    std::int32_t copied;
};
void PrintTo(const FlagCase& c, std::ostream* os) {
    *os << c.name;
}

class FlagCopyTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagCopyTest, KeepsOnly255) {
    ResultContainer source = container(KDPM_ResultType_Empty, 0, nullptr);
    source.flag = GetParam().flag;
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(copy.flag, GetParam().copied);
}

// 256 shows that large values are not clamped to 255. The low byte of -1 is 255, so that row shows
// that the whole word is compared and not just its low byte.
const FlagCase kFlagCases[] = {
    {"Seven", 7, 0},      {"Kept255", 255, 255}, {"Zero", 0, 0},
    {"Above255", 256, 0}, {"Negative", -1, 0},
};

INSTANTIATE_TEST_SUITE_P(ResultContainerTest, FlagCopyTest, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResultContainerTest, CopiesTheScalarWordsAndATerminatedExtraBuffer) {
    // Four characters, no terminator and a stated length of 3: the copy has to stop after 'z' and
    // add its own zero. Taking one character too many would show as "xyzw".
    const char extra[4] = {'x', 'y', 'z', 'w'};
    // An Empty container has no payload to measure, yet its length of 17 is carried over as it
    // stands.
    ResultContainer source = container(KDPM_ResultType_Empty, 17, nullptr);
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

// The flag of 9 is a value that copying never produces, since it turns all but 255 into 0. Finding
// it afterwards shows that not even the fixed words were written.
TEST(ResultContainerTest, NullSourceLeavesTheDestinationUntouched) {
    ResultContainer copy = container(KDPM_ResultType_Status, 3, nullptr);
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
    source.light = 24;
    source.status = 4;
    // 255 is the one flag that survives the copy. With another value the flag would be 0 before
    // the release, and the last check would prove nothing.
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

// The first release leaves null pointers and a zero type, so the second finds nothing to free. The
// length of 7 counts the six characters of the text and its terminator.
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
    // Builds the source inside the given Storage. Its type and extra buffer are overwritten by the
    // test, so builders need not set them.
    std::function<ResultContainer(Storage&)> build;
    // May be null, as for Empty. A failed ASSERT inside it returns from the callable alone, so the
    // test body still goes on to release the copy.
    std::function<void(const ResultContainer& source, const ResultContainer& copy)> check;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, CopyThenReleaseLeavesNothingBehind) {
    Storage storage;
    ResultContainer source = GetParam().build(storage);
    // The builders pass 0 as the type and the table's value is put in here, which lets one helper
    // serve many types.
    source.type = GetParam().type;
    source.extraLength = 2;
    source.extraBuffer = storage.text("ex");
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(copy.type, GetParam().type);
    if (GetParam().check)
        GetParam().check(source, copy);
    freeResultContainer(&copy);
    // The pointer is cleared for shared payloads as well, although their block stays with the
    // source.
    EXPECT_EQ(copy.payload, nullptr);
    // A second copy from the untouched source must be as good as the first.
    copyResultContainer(&source, &copy);
    // This round also shows that a released container can be filled again. Had the first release
    // freed a block of the source, the second copy would touch it and the sanitizers would report
    // it.
    freeResultContainer(&copy);
}

ResultContainer noPayload(Storage&) {
    return container(0, 0, nullptr);
}

// With zeroed set, the copy must hold one byte more than its length: index 4, just behind the four
// bytes of "data", has to be 0. The two file image types get no such byte, so index 4 is not read
// for them.
RoundTripCase bytesCase(const char* name, std::int32_t type, bool zeroed) {
    return {name, type,
            [](Storage& s) {
                return container(0, 4, s.bytes({'d', 'a', 't', 'a'}));
            },
            [zeroed](const ResultContainer& source, const ResultContainer& copy) {
                ASSERT_NE(copy.payload, source.payload);
                EXPECT_EQ(std::memcmp(copy.payload, "data", 4), 0);
                if (zeroed) {
                    EXPECT_EQ(static_cast<const BYTE*>(copy.payload)[4], 0);
                }
            }};
}

// These types are known, but their payload is not carried over: the copy gets null and no
// exception is thrown. An unknown type with a payload throws instead.
RoundTripCase foreignCase(const char* name, std::int32_t type) {
    return {name, type,
            [](Storage& s) {
                return container(0, 4, s.bytes({1, 2, 3, 4}));
            },
            [](const ResultContainer&, const ResultContainer& copy) {
                EXPECT_EQ(copy.payload, nullptr);
            }};
}

// For these types the copy holds the source's own pointer, so the source must outlive it. A
// release that freed the block would clash with the Storage, which still owns it.
RoundTripCase borrowedCase(const char* name, std::int32_t type) {
    return {name, type,
            [](Storage& s) {
                return container(0, 4, s.bytes({1, 2, 3, 4}));
            },
            [](const ResultContainer& source, const ResultContainer& copy) {
                EXPECT_EQ(copy.payload, source.payload);
            }};
}

RoundTripCase imageCase(const char* name, std::int32_t type) {
    return {name, type,
            [](Storage& s) {
                // A row of 10 pixels at 8 bits is padded to 12 bytes, and 3 rows make the 36 bytes
                // of the pattern. The last one, at index 35, is 35 * 7 + 1 = 246.
                auto* image =
                    s.keep(RawImageContainer{makeHeader(s, 8, 10, 3, 0), s.bytes(pattern(36))});
                return container(0, 8, image);
            },
            [](const ResultContainer& source, const ResultContainer& copy) {
                auto* copied = static_cast<const RawImageContainer*>(copy.payload);
                ASSERT_NE(copied, nullptr);
                ASSERT_NE(copied, source.payload);
                EXPECT_EQ(copied->bits[35], static_cast<BYTE>(35 * 7 + 1));
            }};
}

// The record's byte count serves as both the container length and the size of the source block, so
// copying even one byte more would read past the block. The records are filled and compared as raw
// bytes, without using their members.
RoundTripCase recordCase(const char* name, std::int32_t type, std::size_t size) {
    return {name, type,
            [size](Storage& s) {
                return container(0, static_cast<std::int32_t>(size), s.bytes(pattern(size)));
            },
            [size](const ResultContainer& source, const ResultContainer& copy) {
                ASSERT_NE(copy.payload, source.payload);
                EXPECT_EQ(std::memcmp(copy.payload, source.payload, size), 0);
            }};
}

// The length of 9 counts the characters of the text without its terminator, so the string
// comparison also checks that the copy ends in a zero.
RoundTripCase textCase(const char* name, std::int32_t type) {
    return {name, type, [](Storage& s) { return container(0, 9, s.text("<report/>")); },
            [](const ResultContainer& source, const ResultContainer& copy) {
                ASSERT_NE(copy.payload, source.payload);
                EXPECT_STREQ(static_cast<const char*>(copy.payload), "<report/>");
            }};
}

RoundTripCase jsonCase(const char* name, std::int32_t type) {
    return {name, type,
            [](Storage& s) {
                Json::Value value;
                value["pages"][0] = "front";
                // The length only has to be non-zero. With 0 a DocumentJSON value would be shared,
                // and the pointer check below would fail.
                return container(0, 1, s.keep(std::move(value)));
            },
            [](const ResultContainer& source, const ResultContainer& copy) {
                ASSERT_NE(copy.payload, source.payload);
                EXPECT_EQ((*static_cast<const Json::Value*>(copy.payload))["pages"][0].asString(),
                          "front");
            }};
}

std::vector<RoundTripCase> coreCases() {
    // The helper chosen for a type states who owns its payload after a copy: foreignCase gives
    // null, borrowedCase a shared pointer, and the others a fresh block that the release must
    // free. Moving a type to another helper changes that contract. The last argument of recordCase
    // is the record size in bytes.
    std::vector<RoundTripCase> cases = {
        {"Empty", 0, noPayload, nullptr},
        foreignCase("ExpertAnalyze", 21),
        foreignCase("IsPageProcessed", 56),
        foreignCase("LayersListDesc", 67),
        foreignCase("BoundsLocationParams", 74),
        foreignCase("BarcodeDocInfo", 79),
        foreignCase("GraphicsDocInfo", 80),
        foreignCase("L1StyleResults", 96),
        foreignCase("Custom", 100),
        imageCase("RawImage", 1),
        imageCase("RawUncroppedImage", 16),
        imageCase("EOSImage", 23),
        imageCase("Bayer", 24),
        imageCase("MrzImage", 66),
        bytesCase("FileImage", 2, false),
        bytesCase("FieldFileImage", 27, false),
        bytesCase("MagneticStripe", 25, true),
        bytesCase("FingerprintTemplateISO", 29, true),
        bytesCase("PDFImagesTextJson", 46, true),
        bytesCase("ProcessParamsString", 47, true),
        bytesCase("Unnamed48", 48, true),
        bytesCase("Unnamed49", 49, true),
        bytesCase("Unnamed50", 50, true),
        bytesCase("FieldsSplitInfo", 52, true),
        bytesCase("TextColor", 53, true),
        bytesCase("LetterScreenMRZ", 57, true),
        bytesCase("ByteArray", 64, true),
        bytesCase("DocumentJsonDesc", 68, true),
        bytesCase("SaveDebugInfo", 69, true),
        bytesCase("SamplePath", 71, true),
        bytesCase("DistCalibrationInfo", 90, true),
        bytesCase("ColorCalibrationInfo", 91, true),
        bytesCase("Unnamed110", 110, true),
        borrowedCase("OriginalResolutionPPM", 75),
        borrowedCase("LexAnalysisDepth", 76),
        borrowedCase("PreOrientation", 83),
        borrowedCase("Orientation", 84),
        borrowedCase("DocPreOrientationFace", 93),
        borrowedCase("DocFormatRotated", 94),
        borrowedCase("DocFormat", 95),
        textCase("BSI_XML_v2", 73),
        textCase("BSI_XML", 92),
        jsonCase("ProcessParams", 51),
        jsonCase("DocumentJSON", 63),
        recordCase("Status", 33, 84),
        recordCase("RectF", 54, 16),
        recordCase("TransformPoint", 55, 24),
        recordCase("LetterScreenParams", 59, 16),
        recordCase("Point", 60, 8),
        recordCase("SourceImagesInfo", 78, 8),
        recordCase("DocumentPositionVD", 86, 48),
        recordCase("MrzDetector", 87, 8500),
        recordCase("VisaBounds", 88, 16),
        recordCase("MrzPosition", 61, 76),
        recordCase("BarcodePosition", 62, 76),
        recordCase("DocumentPosition", 85, 76),
        recordCase("PhotoPosition", 99, 92),
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Core, RoundTripTest, ::testing::ValuesIn(coreCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- nested records -----------------------------------------------------------------------

template <typename T>
const T& payloadAs(const ResultContainer& c) {
    // The cast is unchecked: T has to match the container's type, and the payload must not be
    // null. In the nested cases the null check has already been made by nestedCase.
    return *static_cast<const T*>(c.payload);
}

// Each pointer set here gets a block of its own, so a member that is copied as a bare pointer can
// be told from one that is duplicated. The raw buffer goes by its stated length of 3, while the
// text goes by its terminator.
TextField textField(Storage& s, const char* text) {
    TextField f{};
    f.fieldType = 51;
    f.bufferLength = 3;
    f.buffer = s.bytes({0xA1, 0xA2, 0xA3});
    f.text = s.text(text);
    f.values[63] = 64;
    f.symbolCount = 2;
    f.symbols = s.array<TextSymbol>({{'P', 99, 0}, {'<', 97, 1}});
    return f;
}

// The ids count up from id, so a candidate built with 40 holds 40, 41 and 42, and a check can work
// out the value expected at an index.
CandidateInfo candidate(Storage& s, const char* name, std::int32_t id) {
    CandidateInfo c{};
    c.documentName = s.text(name);
    c.documentId = id;
    c.probability = 87;
    c.idCount = 3;
    c.ids = s.array<std::int32_t>({id, id + 1, id + 2});
    return c;
}

// Without an image both pointers stay null, and the copy leaves such a field out of its list. With
// one, a row of two 24-bit pixels is 6 bytes padded to 8, so two rows need the 16 pattern bytes.
GraphicField graphicField(Storage& s, std::int32_t fieldType, bool withImage) {
    GraphicField g{};
    g.fieldType = fieldType;
    std::strcpy(g.name, "Portrait");
    if (withImage) {
        g.header = makeHeader(s, 24, 2, 2, 0);
        g.bits = s.bytes(pattern(16));
    }
    return g;
}

// Only for containers that hold a GraphicFieldList with at least one item.
BITMAPINFO* copiedHeaderOf(const ResultContainer& c) {
    return payloadAs<GraphicFieldList>(c).items[0].header;
}

// Five slots take five paths: a feature check with a gap among its elements, an empty slot, an
// image check, a text check and a check of unknown type. The elements are untyped, so the check
// type decides how they are read, and each block must have the form that belongs to its type. Keep
// the order: later tests go by these indexes, and one of them casts the first element of slot 2 to
// ImagePatternElement.
void* checkList(Storage& s) {
    SecurityFeatureElement feature{7, 1, 0, {1, 2, 3, 4}};
    ImagePatternElement pattern8{8, 1, 0, 6, makeHeader(s, 8, 4, 1, 0), s.bytes(pattern(4))};
    TextCheckElement text{9, 0, s.text("ABC"), s.text("ABD")};
    auto* features = s.array<void*>({s.keep(feature), nullptr});
    auto* images = s.array<void*>({s.keep(pattern8)});
    auto* texts = s.array<void*>({s.keep(text)});
    // A well-formed element behind check type 0x400000, whose element form the copy does not know,
    // so the copy is expected to leave the element out.
    auto* unknownElements = s.array<void*>({s.keep(feature)});
    auto* checks = s.array<AuthenticityCheck*>({
        s.keep(AuthenticityCheck{0x000001, 1, 2, features}),
        nullptr,
        s.keep(AuthenticityCheck{0x000002, 1, 1, images}),
        s.keep(AuthenticityCheck{0x000010, 0, 1, texts}),
        s.keep(AuthenticityCheck{0x400000, 1, 1, unknownElements}),
    });
    return s.keep(AuthenticityCheckList{5, checks});
}

// Wraps a payload builder and a check into a round-trip case. The container length is 4 for
// records of any size, so these copies have to go by the counts inside the records. A type whose
// length matters, such as DocsList, cannot use this helper.
RoundTripCase nestedCase(
    const char* name, std::int32_t type, std::function<void*(Storage&)> payload,
    std::function<void(const ResultContainer&, const ResultContainer&)> check) {
    return {name, type, [payload](Storage& s) { return container(0, 4, payload(s)); },
            [check](const ResultContainer& source, const ResultContainer& copy) {
                // Both checks are fatal because the callable after them reads through the payload
                // without looking.
                ASSERT_NE(copy.payload, nullptr);
                ASSERT_NE(copy.payload, source.payload);
                check(source, copy);
            }};
}

void* textFields(Storage& s) {
    return s.keep(
        TextFieldList{2, s.array<TextField>({textField(s, "SMITH"), textField(s, "JOHN")})});
}

// The text is checked in the second record, where a wrong stride or a loop that duplicates only
// the first record's blocks would show. Contents and pointers are both compared, since a shallow
// copy would have the right contents.
void checkTextFields(const ResultContainer& source, const ResultContainer& copy) {
    const TextFieldList& c = payloadAs<TextFieldList>(copy);
    ASSERT_EQ(c.count, 2);
    ASSERT_NE(c.items, payloadAs<TextFieldList>(source).items);
    EXPECT_STREQ(c.items[1].text, "JOHN");
    EXPECT_NE(c.items[1].text, payloadAs<TextFieldList>(source).items[1].text);
    EXPECT_EQ(c.items[0].buffer[2], 0xA3);
    EXPECT_EQ(c.items[0].values[63], 64);
    EXPECT_EQ(c.items[0].symbols[1].code, '<');
}

void* graphicFields(Storage& s) {
    return s.keep(GraphicFieldList{
        2, s.array<GraphicField>({graphicField(s, 201, true), graphicField(s, 202, true)})});
}

// Index 15 is the last of the 16 pixel bytes, 15 * 7 + 1 = 106, so the row padding must have been
// copied too.
void checkGraphicFields(const ResultContainer& source, const ResultContainer& copy) {
    const GraphicFieldList& c = payloadAs<GraphicFieldList>(copy);
    ASSERT_EQ(c.count, 2);
    EXPECT_EQ(c.items[1].fieldType, 202);
    EXPECT_NE(copiedHeaderOf(copy), payloadAs<GraphicFieldList>(source).items[0].header);
    EXPECT_EQ(c.items[1].bits[15], static_cast<BYTE>(15 * 7 + 1));
}

// The record mixes two kinds of storage: data is an array inside it and comes along by value,
// while buffer is a separate block of length bytes that has to be duplicated.
void* rfidData(Storage& s) {
    RfidDataRecord r{};
    r.dataType = 3;
    r.data[255] = 0x55;
    r.length = 2;
    r.buffer = s.bytes({0x61, 0x0B});
    return s.keep(RfidDataList{1, s.array<RfidDataRecord>({r})});
}

void checkRfidData(const ResultContainer& source, const ResultContainer& copy) {
    const RfidDataRecord& r = payloadAs<RfidDataList>(copy).items[0];
    EXPECT_NE(r.buffer, payloadAs<RfidDataList>(source).items[0].buffer);
    EXPECT_EQ(r.buffer[1], 0x0B);
    EXPECT_EQ(r.data[255], 0x55);
}

std::vector<RoundTripCase> nestedCases() {
    std::vector<RoundTripCase> cases;
    // Only the first entry spells out std::pair; the braced ones after it take the type deduced
    // from it. The names are string literals, so the cases can keep the bare pointers.
    for (auto [name, type] : {std::pair{"MRZ_OCR_Extended", 3},
                              {"Visual_OCR_Extended", 17},
                              {"BarCodes_TextData", 18},
                              {"MagneticStripe_TextData", 26},
                              {"RFID_TextData", 102}})
        cases.push_back(nestedCase(name, type, textFields, checkTextFields));
    for (auto [name, type] : {std::pair{"Graphics", 6},
                              {"BarCodes_ImageData", 19},
                              {"LivePortrait", 32},
                              {"ExtPortrait", 35},
                              {"FingerPrints", 38},
                              {"RFID_ImageData", 103}})
        cases.push_back(nestedCase(name, type, graphicFields, checkGraphicFields));
    for (auto [name, type] : {std::pair{"RFID_RawData", 101}, {"RFID_BinaryData", 104}})
        cases.push_back(nestedCase(name, type, rfidData, checkRfidData));
    for (auto [name, type] : {std::pair{"Authenticity", 20},
                              {"Portrait_Comparison", 34},
                              {"FingerPrint_Comparison", 39}})
        cases.push_back(nestedCase(name, type, checkList,
                                   [](const ResultContainer&, const ResultContainer& copy) {
                                       // The count includes the empty slot. The elements behind
                                       // each check are examined in a test of their own further
                                       // down.
                                       EXPECT_EQ(payloadAs<AuthenticityCheckList>(copy).count, 5);
                                   }));
    for (auto [name, type] : {std::pair{"ChosenDocumentTypeCandidate", 9}, {"CandidateInfo", 72}})
        cases.push_back(nestedCase(
            name, type, [](Storage& s) { return s.keep(candidate(s, "Passport", 40)); },
            [](const ResultContainer& source, const ResultContainer& copy) {
                const CandidateInfo& c = payloadAs<CandidateInfo>(copy);
                EXPECT_STREQ(c.documentName, "Passport");
                EXPECT_NE(c.ids, payloadAs<CandidateInfo>(source).ids);
                // The ids start at 40, so index 2 holds 42.
                EXPECT_EQ(c.ids[2], 42);
            }));
    for (auto [name, type] : {std::pair{"DatabaseCheck", 28}, {"FaceDatabaseCheck", 40}})
        cases.push_back(nestedCase(
            name, type,
            [](Storage& s) {
                // The middle text is missing. The copy has to keep the gap, so that "c" stays at
                // index 2 and does not move up.
                return s.keep(DatabaseCheck{1, {s.text("a"), nullptr, s.text("c")}});
            },
            [](const ResultContainer&, const ResultContainer& copy) {
                const DatabaseCheck& c = payloadAs<DatabaseCheck>(copy);
                EXPECT_STREQ(c.texts[0], "a");
                EXPECT_EQ(c.texts[1], nullptr);
                EXPECT_STREQ(c.texts[2], "c");
            }));
    for (auto [name, type] : {std::pair{"OCRLexicalAnalyze", 15}, {"OCRLexicalAnalyzeEx", 22}})
        cases.push_back(nestedCase(
            name, type,
            [](Storage& s) {
                // The copy sorts records by the low half of the key first. Here a has low half 2
                // and b has 1, so b comes first in the copy, and the check finds 0x00020001 and
                // the text "D" at index 0.
                LexicalRecord a{0x00010002, {s.text("A"), s.text("B"), nullptr, nullptr}, {}};
                LexicalRecord b{0x00020001, {s.text("C"), nullptr, nullptr, s.text("D")}, {}};
                return s.keep(LexicalRecordList{2, s.array<LexicalRecord>({a, b})});
            },
            [](const ResultContainer&, const ResultContainer& copy) {
                const LexicalRecordList& c = payloadAs<LexicalRecordList>(copy);
                EXPECT_EQ(c.items[0].key, 0x00020001u);
                EXPECT_STREQ(c.items[0].texts[3], "D");
            }));

    cases.push_back(nestedCase(
        "BarCodes", 5,
        [](Storage& s) {
            BarcodeField b{};
            b.barcodeType = 3;
            b.dataLength = 4;
            // Four bytes without a terminator, so the check compares single bytes and not strings.
            b.data = s.bytes({'P', 'D', 'F', '7'});
            return s.keep(BarcodeList{1, s.array<BarcodeField>({b})});
        },
        [](const ResultContainer& source, const ResultContainer& copy) {
            const BarcodeField& b = payloadAs<BarcodeList>(copy).items[0];
            EXPECT_NE(b.data, payloadAs<BarcodeList>(source).items[0].data);
            EXPECT_EQ(b.data[3], '7');
        }));
    cases.push_back(nestedCase(
        "MRZ_TestQuality", 7,
        [](Storage& s) {
            MrzTestQuality q{};
            q.checkResults[31] = 2;
            q.symbolCount = 1;
            q.symbols = s.array<MrzSymbolQuality>({{'M', 95, {1, 2, 3, 4}}});
            return s.keep(q);
        },
        [](const ResultContainer&, const ResultContainer& copy) {
            const MrzTestQuality& q = payloadAs<MrzTestQuality>(copy);
            EXPECT_EQ(q.checkResults[31], 2);
            EXPECT_EQ(q.symbols[0].rect[3], 4);
        }));
    cases.push_back(nestedCase(
        "DocumentTypesCandidates", 8,
        [](Storage& s) {
            // The second member is the number of candidates. Each candidate brings a name and an
            // id array, so the copy goes two levels deep.
            return s.keep(DocumentTypesCandidates{
                1, 2,
                s.array<CandidateInfo>({candidate(s, "Visa", 10), candidate(s, "Card", 20)})});
        },
        [](const ResultContainer&, const ResultContainer& copy) {
            const DocumentTypesCandidates& c = payloadAs<DocumentTypesCandidates>(copy);
            ASSERT_EQ(c.count, 2);
            EXPECT_STREQ(c.candidates[1].documentName, "Card");
            EXPECT_EQ(c.candidates[1].ids[0], 20);
        }));
    cases.push_back(nestedCase(
        "DocumentsInfoList", 10,
        [](Storage& s) {
            DocumentInfo d{};
            std::strcpy(d.name, "Identity card");
            return s.keep(DocumentInfoList{1, s.array<DocumentInfo>({d})});
        },
        [](const ResultContainer&, const ResultContainer& copy) {
            EXPECT_STREQ(payloadAs<DocumentInfoList>(copy).items[0].name, "Identity card");
        }));
    cases.push_back(nestedCase(
        "InputImageQuality", 30,
        [](Storage& s) {
            // There are two kinds of gap: the array has an empty slot at index 1, and the focus
            // check has no area. Both must stay null in place, with the count still at 3.
            ImageQualityCheck glare{1, 0, 2, 90, 40, s.keep(QualityArea{{1, 2, 3, 4}, 1})};
            ImageQualityCheck focus{2, 1, 0, 80, 10, nullptr};
            auto* checks = s.array<ImageQualityCheck*>({s.keep(glare), nullptr, s.keep(focus)});
            return s.keep(ImageQualityList{3, 1, checks});
        },
        [](const ResultContainer& source, const ResultContainer& copy) {
            const ImageQualityList& c = payloadAs<ImageQualityList>(copy);
            ASSERT_EQ(c.count, 3);
            EXPECT_EQ(c.checks[1], nullptr);
            EXPECT_NE(c.checks[0]->area, payloadAs<ImageQualityList>(source).checks[0]->area);
            EXPECT_EQ(c.checks[0]->area->rect[3], 4);
            EXPECT_EQ(c.checks[2]->area, nullptr);
        }));
    cases.push_back(nestedCase(
        "DeviceInfo", 31,
        [](Storage& s) {
            DeviceInfo d{};
            // Buffers 1 and 2 stay null, so a copy that stopped at the first empty one would miss
            // the text in buffer 3.
            d.buffers[0] = s.text("Reader");
            d.buffers[3] = s.text("2.1");
            return s.keep(d);
        },
        [](const ResultContainer&, const ResultContainer& copy) {
            EXPECT_STREQ(payloadAs<DeviceInfo>(copy).buffers[3], "2.1");
        }));
    cases.push_back(nestedCase(
        "Text", 36,
        [](Storage& s) {
            TextResult t{};
            // The record holds two arrays with separate counts, 1 and 2, so using one count for
            // both would drop a source or read past the fields.
            t.fieldCount = 1;
            t.fields = s.array<TextValue>({{25, 0, 1, s.text("Surname"), s.text("SMITH")}});
            t.sourceCount = 2;
            t.sources = s.array<TextSource>({{1, 1}, {3, 0}});
            return s.keep(t);
        },
        [](const ResultContainer&, const ResultContainer& copy) {
            const TextResult& t = payloadAs<TextResult>(copy);
            EXPECT_STREQ(t.fields[0].value, "SMITH");
            EXPECT_EQ(t.sources[1].source, 3);
        }));
    cases.push_back(nestedCase(
        "Images", 37,
        [](Storage& s) {
            return s.keep(
                ImagesResult{1, s.array<ImageReference>({{{1, 2, 3, 4}}}), 2,
                             s.array<TextEntry>({{s.text("front"), 5}, {s.text("back"), 4}})});
        },
        [](const ResultContainer&, const ResultContainer& copy) {
            const ImagesResult& r = payloadAs<ImagesResult>(copy);
            EXPECT_EQ(r.images[0].values[2], 3);
            EXPECT_STREQ(r.texts[1].text, "back");
        }));
    cases.push_back(nestedCase(
        "LetterScreenResult", 58,
        [](Storage& s) {
            LetterScreenResult r{};
            // Buffer 0 stays null ahead of this one, and the area is a further block reached
            // through a pointer of its own.
            r.buffers[1] = s.text("<<<");
            r.area = s.keep(LetterScreenArea{{5, 6, 7, 8}});
            return s.keep(r);
        },
        [](const ResultContainer&, const ResultContainer& copy) {
            const LetterScreenResult& r = payloadAs<LetterScreenResult>(copy);
            EXPECT_STREQ(r.buffers[1], "<<<");
            EXPECT_EQ(r.area->rect[0], 5);
        }));
    cases.push_back(nestedCase(
        "RawCalibrateImages", 65,
        [](Storage& s) {
            // Each buffer comes with its own length, 2, 0 and 3 bytes, and the empty one in the
            // middle must not end the copy.
            return s.keep(RawCalibrateImages{
                4, {{2, s.bytes({1, 2})}, {0, nullptr}, {3, s.bytes({7, 8, 9})}}});
        },
        [](const ResultContainer&, const ResultContainer& copy) {
            const RawCalibrateImages& r = payloadAs<RawCalibrateImages>(copy);
            EXPECT_EQ(r.buffers[1].buffer, nullptr);
            EXPECT_EQ(r.buffers[2].buffer[2], 9);
        }));
    cases.push_back(nestedCase(
        "BindResult", 70,
        [](Storage& s) {
            // The result of 9 lies behind the array pointer, which checks that the members after
            // the array are copied as well.
            return s.keep(BindResult{1, s.array<BindItem>({{{1, 2, 3, 4, 5, 6}}}), 9});
        },
        [](const ResultContainer&, const ResultContainer& copy) {
            EXPECT_EQ(payloadAs<BindResult>(copy).items[0].values[5], 6);
            EXPECT_EQ(payloadAs<BindResult>(copy).result, 9);
        }));
    cases.push_back(nestedCase(
        "RequiredOcrFields", 77,
        [](Storage& s) {
            return s.keep(IntList{3, s.array<std::int32_t>({25, 8, 3})});
        },
        [](const ResultContainer&, const ResultContainer& copy) {
            EXPECT_EQ(payloadAs<IntList>(copy).items[2], 3);
        }));
    cases.push_back(nestedCase(
        "TextDocInfo", 81,
        [](Storage& s) {
            TextDocInfo t{};
            std::strcpy(t.name, "Template");
            TextDocField field{};
            std::strcpy(field.mask, "AAA");
            t.count = 1;
            t.fields = s.array<TextDocField>({field});
            return s.keep(t);
        },
        [](const ResultContainer&, const ResultContainer& copy) {
            EXPECT_STREQ(payloadAs<TextDocInfo>(copy).name, "Template");
            EXPECT_STREQ(payloadAs<TextDocInfo>(copy).fields[0].mask, "AAA");
        }));
    cases.push_back(nestedCase(
        "DeviceType", 82,
        [](Storage& s) {
            return s.keep(DeviceType{{4}, s.bytes(pattern(48))});
        },
        [](const ResultContainer&, const ResultContainer& copy) {
            // Index 47 is the last of the 48 source bytes: 47 * 7 + 1 = 330, which is 74 in eight
            // bits.
            EXPECT_EQ(payloadAs<DeviceType>(copy).buffer[47], static_cast<BYTE>(47 * 7 + 1));
        }));
    // The payload is a bare array of candidates with no count of its own. The number comes from
    // the container length divided by the record size, so the length is 2 * sizeof(CandidateInfo),
    // and the case is built without nestedCase and its fixed length of 4.
    cases.push_back(
        {"DocsList", 89,
         [](Storage& s) {
             auto* items = s.array<CandidateInfo>({candidate(s, "A", 1), candidate(s, "B", 2)});
             return container(0, static_cast<std::int32_t>(2 * sizeof(CandidateInfo)), items);
         },
         [](const ResultContainer& source, const ResultContainer& copy) {
             auto* items = static_cast<const CandidateInfo*>(copy.payload);
             ASSERT_NE(items, nullptr);
             ASSERT_NE(copy.payload, source.payload);
             EXPECT_STREQ(items[1].documentName, "B");
             EXPECT_EQ(items[1].ids[1], 3);
         }});
    cases.push_back(nestedCase(
        "FaceDetection", 97,
        [](Storage& s) {
            FaceRecord face{};
            face.values[22] = 7;
            return s.keep(FaceDetection{1, s.array<FaceRecord>({face}), {1, 2, 3}});
        },
        [](const ResultContainer&, const ResultContainer& copy) {
            EXPECT_EQ(payloadAs<FaceDetection>(copy).faces[0].values[22], 7);
        }));
    cases.push_back(nestedCase(
        "MainDocumentInfo", 98,
        [](Storage& s) {
            return s.keep(MainDocumentInfo{
                1, 1, s.array<PointerPair>({{s.text("first"), s.text("second")}})});
        },
        [](const ResultContainer& source, const ResultContainer& copy) {
            const MainDocumentInfo& c = payloadAs<MainDocumentInfo>(copy);
            EXPECT_NE(c.pairs, payloadAs<MainDocumentInfo>(source).pairs);
            // Only the array of pairs is new; the strings are still the source's. They have to
            // outlive the copy, and the release must free the array without them.
            EXPECT_EQ(c.pairs[0].second, payloadAs<MainDocumentInfo>(source).pairs[0].second);
        }));
    cases.push_back(nestedCase(
        "RFID_OriginalGraphics", 105,
        [](Storage& s) {
            return s.keep(RfidGraphicList{
                1, s.array<RfidGraphic>({{{1, 2, 3, 4, 5, 6}, 3, s.bytes({0xFF, 0xD8, 0xFF})}})});
        },
        [](const ResultContainer& source, const ResultContainer& copy) {
            const RfidGraphic& g = payloadAs<RfidGraphicList>(copy).items[0];
            EXPECT_NE(g.buffer, payloadAs<RfidGraphicList>(source).items[0].buffer);
            EXPECT_EQ(g.buffer[1], 0xD8);
        }));
    return cases;
}

// This uses the same test body as the Core table under another prefix, so a name has to be unique
// only within its own table.
INSTANTIATE_TEST_SUITE_P(Nested, RoundTripTest, ::testing::ValuesIn(nestedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResultContainerTest, GraphicFieldsWithoutAnImageAreDropped) {
    Storage s;
    auto* items = s.array<GraphicField>(
        {graphicField(s, 1, true), graphicField(s, 2, false), graphicField(s, 3, true)});
    // Fields 2 and 3 both end up with a header and no pixels. These edits must come before the
    // records are gathered into one array below, because that copies their pointers as they stand.
    items[2].bits = nullptr;
    items[1].header = makeHeader(s, 8, 1, 1, 0);  // header alone is not an image
    auto* fourth = s.array<GraphicField>({graphicField(s, 4, true)});
    GraphicFieldList list{4, nullptr};
    std::vector<GraphicField>& all =
        *s.keep(std::vector<GraphicField>{items[0], items[1], items[2], fourth[0]});
    list.items = all.data();
    const ResultContainer source = container(KDPM_ResultType_Graphics, 4, &list);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    const GraphicFieldList& c = payloadAs<GraphicFieldList>(copy);
    // The kept fields close up: 1 and 4 now sit at indexes 0 and 1, and the count says 2, not the
    // 4 of the source.
    ASSERT_EQ(c.count, 2);
    EXPECT_EQ(c.items[0].fieldType, 1);
    EXPECT_EQ(c.items[1].fieldType, 4);
    freeResultContainer(&copy);
}

// The low 16 bits of the key sort upwards and, where they are equal, the high 16 bits sort
// downwards. k2, k3 and k4 share low half 1 and have high halves 2, 0x8000 and 1, which gives k3,
// k2, k4, followed by k1 with low half 2 and k5 with 3. k3 leads only if the high half is compared
// unsigned; as a signed 16-bit value it would be negative and come last of the three.
TEST(ResultContainerTest, LexicalRecordsAreSortedByLowHalfThenHighHalfDescending) {
    Storage s;
    auto* items = s.array<LexicalRecord>({
        {0x00010002, {s.text("k1"), nullptr, nullptr, nullptr}, {}},
        {0x00020001, {s.text("k2"), nullptr, nullptr, nullptr}, {}},
        {0x80000001, {s.text("k3"), nullptr, nullptr, nullptr}, {}},
        {0x00010001, {s.text("k4"), nullptr, nullptr, nullptr}, {}},
        {0x00000003, {s.text("k5"), nullptr, nullptr, nullptr}, {}},
    });
    LexicalRecordList list{5, items};
    const ResultContainer source = container(KDPM_ResultType_OCRLexicalAnalyze, 4, &list);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    const LexicalRecordList& c = payloadAs<LexicalRecordList>(copy);
    ASSERT_EQ(c.count, 5);
    const char* expected[] = {"k3", "k2", "k4", "k1", "k5"};
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(c.items[i].texts[0], expected[i]) << i;
    EXPECT_EQ(list.items[0].key, 0x00010002u);  // the source keeps its order
    freeResultContainer(&copy);
}

TEST(ResultContainerTest, AuthenticityChecksCopyKnownElementFormsAndKeepGaps) {
    Storage s;
    const ResultContainer source = container(KDPM_ResultType_Authenticity, 4, checkList(s));
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    const AuthenticityCheckList& c = payloadAs<AuthenticityCheckList>(copy);
    ASSERT_EQ(c.count, 5);
    EXPECT_EQ(c.checks[1], nullptr);

    const AuthenticityCheck& features = *c.checks[0];
    // Null elements count too, so the gap keeps its place at index 1.
    ASSERT_EQ(features.elementCount, 2);
    EXPECT_EQ(static_cast<SecurityFeatureElement*>(features.elements[0])->area[3], 4);
    EXPECT_EQ(features.elements[1], nullptr);

    // The image check is still at index 2, because an empty slot is not closed up here as it is in
    // a list of graphic fields.
    const auto* image = static_cast<ImagePatternElement*>(c.checks[2]->elements[0]);
    EXPECT_EQ(image->header->bmiHeader.biWidth, 4);
    EXPECT_EQ(image->bits[3], static_cast<BYTE>(3 * 7 + 1));

    const auto* text = static_cast<TextCheckElement*>(c.checks[3]->elements[0]);
    EXPECT_STREQ(text->found, "ABD");

    // The check itself survives with its type, but its one element is gone. The count drops to 0
    // with it, so a loop over the elements never reaches the null array.
    const AuthenticityCheck& unknown = *c.checks[4];
    EXPECT_EQ(unknown.checkType, 0x400000u);
    EXPECT_EQ(unknown.elementCount, 0);
    EXPECT_EQ(unknown.elements, nullptr);
    freeResultContainer(&copy);
}

// Either condition is enough on its own: the first record has a count but no items, the second a
// valid item but a count of -1. The whole payload becomes null, where a text field list without
// items is copied as an empty list.
TEST(ResultContainerTest, BindResultWithoutItemsOrWithNegativeCountCopiesNull) {
    BindItem item{};
    for (BindResult result : {BindResult{1, nullptr, 0}, BindResult{-1, &item, 0}}) {
        const ResultContainer source = container(KDPM_ResultType_Internal_BindResult, 4, &result);
        ResultContainer copy{};
        copyResultContainer(&source, &copy);
        EXPECT_EQ(copy.payload, nullptr);
        freeResultContainer(&copy);
    }
}

// The length is the only source for the number of entries, so 0 means none although the pointer is
// valid. The pointer is not shared either, unlike that of a file image of length 0.
TEST(ResultContainerTest, DocsListWithZeroLengthCopiesNull) {
    Storage s;
    const ResultContainer source = container(KDPM_ResultType_Internal_DocsList, 0,
                                             s.array<CandidateInfo>({candidate(s, "A", 1)}));
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(copy.payload, nullptr);
    freeResultContainer(&copy);
}

// The count of 3 is corrected to 0 in the copy, so that code looping over the count does not
// follow the null pointer.
TEST(ResultContainerTest, CountedArrayWithCountButNoItemsCopiesAnEmptyList) {
    TextFieldList list{3, nullptr};
    const ResultContainer source = container(KDPM_ResultType_MRZ_OCR_Extended, 4, &list);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(payloadAs<TextFieldList>(copy).count, 0);
    EXPECT_EQ(payloadAs<TextFieldList>(copy).items, nullptr);
    freeResultContainer(&copy);
}

TEST(ResultContainerTest, NestedTypeWithNullPayloadCopiesNull) {
    const ResultContainer source = container(KDPM_ResultType_Text, 4, nullptr);
    ResultContainer copy{};
    copyResultContainer(&source, &copy);
    EXPECT_EQ(copy.payload, nullptr);
    freeResultContainer(&copy);
}

// A failure half-way through a deep copy must release every block the copy already made:
// the sanitizers report anything left behind. An image whose computed size cannot exist in
// memory makes the copy fail at a chosen point.
BITMAPINFO* impossibleHeader(Storage& s) {
    // 65535 bits times 0x7FFFFFFF pixels make a row of about 1.8e13 bytes, and as many rows bring
    // the total to about 3.8e22. That is beyond the 1.8e19 a 64-bit size can hold, so the
    // calculation has to notice the overflow and not wrap to a small number.
    return makeHeader(s, 0xFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0);
}

// The payload builder places the failing image, and with it how much of the copy is already
// allocated when the exception comes.
struct FailedCopyCase {
    const char* name;
    std::int32_t type;
    std::function<void*(Storage&)> payload;
};
void PrintTo(const FailedCopyCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedCopyTest : public ::testing::TestWithParam<FailedCopyCase> {};

TEST_P(FailedCopyTest, ThrowsAndLeavesAReleasableNullPayload) {
    Storage s;
    const ResultContainer source = container(GetParam().type, 4, GetParam().payload(s));
    ResultContainer copy{};
    // A length_error, not a bad_alloc, is expected: the size has to be refused by arithmetic and
    // not by a failed allocation.
    EXPECT_THROW(copyResultContainer(&source, &copy), std::length_error);
    EXPECT_EQ(copy.payload, nullptr);
    freeResultContainer(&copy);
}

const FailedCopyCase kFailedCopyCases[] = {
    {"RawImage", KDPM_ResultType_RawImage,
     [](Storage& s) -> void* {
         // One pixel byte is enough, since the size must be refused before any pixel is read.
         return s.keep(RawImageContainer{impossibleHeader(s), s.bytes({0})});
     }},
    {"SecondGraphicField", KDPM_ResultType_Graphics,
     [](Storage& s) -> void* {
         // The bad field sits between two good ones, so a copy that works through them in order
         // has a finished field to give back and one that it never reaches.
         GraphicField bad = graphicField(s, 2, true);
         bad.header = impossibleHeader(s);
         return s.keep(GraphicFieldList{
             3, s.array<GraphicField>({graphicField(s, 1, true), bad, graphicField(s, 3, true)})});
     }},
    {"LaterAuthenticityCheck", KDPM_ResultType_Authenticity,
     [](Storage& s) -> void* {
         auto* list = static_cast<AuthenticityCheckList*>(checkList(s));
         // Slot 2 is the image check. The checks in front of it are sound, so their blocks, nested
         // elements included, may already exist when this one fails.
         auto* bad = static_cast<ImagePatternElement*>(list->checks[2]->elements[0]);
         bad->header = impossibleHeader(s);
         return list;
     }},
};

INSTANTIATE_TEST_SUITE_P(ResultContainerTest, FailedCopyTest, ::testing::ValuesIn(kFailedCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
