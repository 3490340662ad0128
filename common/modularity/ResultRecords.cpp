// Copy and release of the result types whose payloads are records with owned parts.
#include "modularity/ResultRecords.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "ResultCopy.h"

namespace results::detail {

// Owned parts of each record; records without any list none.

// Each text of a record's fixed array of them.
template <typename Op, std::size_t N>
void textArray(Op& op, char* const (&s)[N], char* (&d)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        op.text(s[i], d[i]);
}

// Items are handled through copyInto and releaseParts, which call parts again for T, so nested
// lists unfold level by level. The calls in those templates find the overloads through the
// namespace of Op, so new ones belong in results::detail.
template <typename Op, typename T>
void parts(Op& op, const CountedArray<T>& s, CountedArray<T>& d) {
    op.array(s.items, s.count, d.items, d.count);
}

// Arrays of integers pass through the same per-item calls as arrays of records, so they need an
// overload too, even an empty one.
template <typename Op>
void parts(Op&, const std::int32_t&, std::int32_t&) {}
// An empty list means the byte copy made by copyInto is the whole copy. A pointer in such a record
// would be shared with the source and not freed on release, so a new owned field must be listed
// here.
template <typename Op>
void parts(Op&, const TextSymbol&, TextSymbol&) {}
template <typename Op>
void parts(Op&, const MrzSymbolQuality&, MrzSymbolQuality&) {}
template <typename Op>
void parts(Op&, const DocumentInfo&, DocumentInfo&) {}
template <typename Op>
void parts(Op&, const SecurityFeatureElement&, SecurityFeatureElement&) {}
template <typename Op>
void parts(Op&, const QualityArea&, QualityArea&) {}
template <typename Op>
void parts(Op&, const TextSource&, TextSource&) {}
template <typename Op>
void parts(Op&, const ImageReference&, ImageReference&) {}
template <typename Op>
void parts(Op&, const LetterScreenArea&, LetterScreenArea&) {}
template <typename Op>
void parts(Op&, const BindItem&, BindItem&) {}
template <typename Op>
void parts(Op&, const TextDocField&, TextDocField&) {}
template <typename Op>
void parts(Op&, const FaceRecord&, FaceRecord&) {}
template <typename Op>
void parts(Op&, const PointerPair&, PointerPair&) {}

template <typename Op>
void parts(Op& op, const TextField& s, TextField& d) {
    // Unlike array, bytes does not adjust the length: a negative bufferLength gives a null buffer
    // while the field keeps its value. symbolCount, in contrast, becomes 0 when no symbols are
    // copied.
    op.bytes(s.buffer, s.bufferLength, d.buffer);
    op.text(s.text, d.text);
    op.array(s.symbols, s.symbolCount, d.symbols, d.symbolCount);
}

template <typename Op>
void parts(Op& op, const BarcodeField& s, BarcodeField& d) {
    op.bytes(s.data, s.dataLength, d.data);
}

template <typename Op>
void parts(Op& op, const GraphicField& s, GraphicField& d) {
    // No length is passed; copyImage works out the pixel size from the header.
    op.image(s.header, s.bits, d.header, d.bits);
}

template <typename Op>
void parts(Op& op, const MrzTestQuality& s, MrzTestQuality& d) {
    op.array(s.symbols, s.symbolCount, d.symbols, d.symbolCount);
}

template <typename Op>
void parts(Op& op, const CandidateInfo& s, CandidateInfo& d) {
    op.text(s.documentName, d.documentName);
    // This list serves a candidate in all its places: as a payload of its own, inside
    // DocumentTypesCandidates and in the bare array of copyDocsList.
    op.array(s.ids, s.idCount, d.ids, d.idCount);
}

template <typename Op>
void parts(Op& op, const DocumentTypesCandidates& s, DocumentTypesCandidates& d) {
    op.array(s.candidates, s.count, d.candidates, d.count);
}

template <typename Op>
void parts(Op& op, const LexicalRecord& s, LexicalRecord& d) {
    textArray(op, s.texts, d.texts);
}

template <typename Op>
void parts(Op& op, const ImagePatternElement& s, ImagePatternElement& d) {
    op.image(s.header, s.bits, d.header, d.bits);
}

template <typename Op>
void parts(Op& op, const TextCheckElement& s, TextCheckElement& d) {
    op.text(s.expected, d.expected);
    op.text(s.found, d.found);
}

template <typename Op>
void parts(Op& op, const AuthenticityCheck& s, AuthenticityCheck& d) {
    // The check type decides what the element pointers refer to. copyInto copies it before parts
    // runs, so a later release takes the same branch as the copy did; changing it in between would
    // free the elements as the wrong type.
    switch (checkElementForm(s.checkType)) {
        case CheckElementForm::SecurityFeature:
            // The record type is spelled out because it appears in none of the parameters of
            // pointers and cannot be deduced.
            op.template pointers<SecurityFeatureElement>(s.elements, s.elementCount, d.elements,
                                                         d.elementCount);
            break;
        case CheckElementForm::ImagePattern:
            op.template pointers<ImagePatternElement>(s.elements, s.elementCount, d.elements,
                                                      d.elementCount);
            break;
        case CheckElementForm::Text:
            op.template pointers<TextCheckElement>(s.elements, s.elementCount, d.elements,
                                                   d.elementCount);
            break;
        case CheckElementForm::None:
            // With no known layout the elements cannot be copied, so the copy gets a null array
            // and a count of 0 instead of pointers into the source.
            op.omit(d.elements, d.elementCount);
            break;
    }
}

template <typename Op>
void parts(Op& op, const AuthenticityCheckList& s, AuthenticityCheckList& d) {
    // Copying a list reaches three levels: the pointer array, each check, and each check's
    // elements. Null entries stay null at their index.
    op.template pointers<AuthenticityCheck>(s.checks, s.count, d.checks, d.count);
}

template <typename Op>
void parts(Op& op, const DatabaseCheck& s, DatabaseCheck& d) {
    textArray(op, s.texts, d.texts);
}

template <typename Op>
void parts(Op& op, const ImageQualityCheck& s, ImageQualityCheck& d) {
    // A single owned record; a null area stays null.
    op.record(s.area, d.area);
}

template <typename Op>
void parts(Op& op, const ImageQualityList& s, ImageQualityList& d) {
    op.template pointers<ImageQualityCheck>(s.checks, s.count, d.checks, d.count);
}

template <typename Op>
void parts(Op& op, const DeviceInfo& s, DeviceInfo& d) {
    // The buffers are copied as NUL-terminated text, so a copy ends at the first zero byte.
    textArray(op, s.buffers, d.buffers);
}

template <typename Op>
void parts(Op& op, const TextValue& s, TextValue& d) {
    op.text(s.name, d.name);
    op.text(s.value, d.value);
}

template <typename Op>
void parts(Op& op, const TextResult& s, TextResult& d) {
    // If copying the sources throws after the fields are done, copyInto releases the target: the
    // fields are freed, and the sources are still null from DetachParts, so the source's own
    // blocks stay untouched.
    op.array(s.fields, s.fieldCount, d.fields, d.fieldCount);
    op.array(s.sources, s.sourceCount, d.sources, d.sourceCount);
}

template <typename Op>
void parts(Op& op, const TextEntry& s, TextEntry& d) {
    op.text(s.text, d.text);
}

template <typename Op>
void parts(Op& op, const ImagesResult& s, ImagesResult& d) {
    op.array(s.images, s.count, d.images, d.count);
    op.array(s.texts, s.textCount, d.texts, d.textCount);
}

template <typename Op>
void parts(Op& op, const LetterScreenResult& s, LetterScreenResult& d) {
    textArray(op, s.buffers, d.buffers);
    op.record(s.area, d.area);
}

template <typename Op>
void parts(Op& op, const RawCalibrateImages& s, RawCalibrateImages& d) {
    // Each of the three buffers has its own length; one that is null or has no positive length
    // becomes null without affecting the others.
    for (int i = 0; i < 3; ++i)
        op.bytes(s.buffers[i].buffer, s.buffers[i].length, d.buffers[i].buffer);
}

template <typename Op>
void parts(Op& op, const BindResult& s, BindResult& d) {
    op.array(s.items, s.count, d.items, d.count);
}

template <typename Op>
void parts(Op& op, const TextDocInfo& s, TextDocInfo& d) {
    op.array(s.fields, s.count, d.fields, d.count);
}

template <typename Op>
void parts(Op& op, const DeviceType& s, DeviceType& d) {
    // The size is a constant and not a field of the record, so a non-null buffer must hold
    // kDeviceTypeBufferBytes bytes.
    op.bytes(s.buffer, kDeviceTypeBufferBytes, d.buffer);
}

template <typename Op>
void parts(Op& op, const FaceDetection& s, FaceDetection& d) {
    op.array(s.faces, s.count, d.faces, d.count);
}

template <typename Op>
void parts(Op& op, const MainDocumentInfo& s, MainDocumentInfo& d) {
    op.array(s.pairs, s.count, d.pairs, d.count);
}

template <typename Op>
void parts(Op& op, const RfidDataRecord& s, RfidDataRecord& d) {
    op.bytes(s.buffer, s.length, d.buffer);
}

template <typename Op>
void parts(Op& op, const RfidGraphic& s, RfidGraphic& d) {
    op.bytes(s.buffer, s.length, d.buffer);
}

namespace {

// ---- payload forms ----

template <typename R>
void* copyPayloadRecord(const ResultContainer& source) {
    // A null payload gives a null copy, which callers must not take for a failure.
    return copyRecord(static_cast<const R*>(source.payload));
}

template <typename R>
void releasePayloadRecord(ResultContainer& container) {
    R* record = static_cast<R*>(container.payload);
    // Clears only the local pointer; container.payload still holds the old address until
    // releasePayload resets it.
    releaseRecord(record);
}

// Only fields that carry an image are kept; the copy's count is their number.
void* copyGraphicFields(const ResultContainer& source) {
    const auto* list = static_cast<const GraphicFieldList*>(source.payload);
    if (list == nullptr)
        return nullptr;
    // These are plain copies that still point at the source's blocks. The vector owns none of
    // them; copyArray below makes the deep copies.
    std::vector<GraphicField> withImages;
    if (list->items != nullptr) {
        for (std::int32_t i = 0; i < list->count; ++i) {
            if (list->items[i].header != nullptr && list->items[i].bits != nullptr)
                withImages.push_back(list->items[i]);
        }
    }
    auto copy = std::make_unique<GraphicFieldList>();
    copy->items = copyArray(withImages.data(), static_cast<std::int32_t>(withImages.size()));
    // Five fields of which two lack a header or bits give a count of 3. When none qualifies, the
    // result is still a list, with null items and a count of 0.
    copy->count = copy->items != nullptr ? static_cast<std::int32_t>(withImages.size()) : 0;
    return copy.release();
}

void* copyLexicalRecords(const ResultContainer& source) {
    // Sorting happens on the finished copy, so the source keeps its order. The records are plain
    // data, and moving them carries their owned text pointers along.
    auto* copy = static_cast<LexicalRecordList*>(copyPayloadRecord<LexicalRecordList>(source));
    if (copy != nullptr && copy->items != nullptr) {
        // Orders by the low 16 bits of the key ascending, then by the high 16 bits descending:
        // 0x00010002, 0x00030002, 0x00050001 become 0x00050001, 0x00030002, 0x00010002. Equal keys
        // keep their source order.
        std::stable_sort(copy->items, copy->items + copy->count,
                         [](const LexicalRecord& a, const LexicalRecord& b) {
                             const std::uint32_t lowA = a.key & 0xFFFF;
                             const std::uint32_t lowB = b.key & 0xFFFF;
                             if (lowA != lowB)
                                 return lowA < lowB;
                             return (a.key >> 16) > (b.key >> 16);
                         });
    }
    return copy;
}

void* copyBindResult(const ResultContainer& source) {
    const auto* result = static_cast<const BindResult*>(source.payload);
    // A result without items, or with a negative count, yields no payload at all, where the
    // general record copy would give an empty record. A count of 0 with a non-null array still
    // gives a record.
    if (result == nullptr || result->items == nullptr || result->count < 0)
        return nullptr;
    return copyRecord(result);
}

// A bare array of candidate records filling the payload length; no count field.
std::int32_t docsListCount(std::int32_t length) {
    // The division drops an incomplete record at the end, so a length of two and a half records
    // gives 2. Testing the sign first keeps a negative length from turning into a huge unsigned
    // number.
    return length > 0
               ? static_cast<std::int32_t>(static_cast<std::size_t>(length) / sizeof(CandidateInfo))
               : 0;
}

void* copyDocsList(const ResultContainer& source) {
    return copyArray(static_cast<const CandidateInfo*>(source.payload),
                     docsListCount(source.length));
}

void releaseDocsList(ResultContainer& container) {
    auto* items = static_cast<CandidateInfo*>(container.payload);
    // The count is worked out again from the length, so container.length must still be what it was
    // when the copy was made; otherwise items would be missed or read past the end.
    releaseArray(items, docsListCount(container.length));
}

// Keeping the two functions together means that choosing a type's copy also chooses the release
// that fits it.
struct NestedForm {
    void* (*copy)(const ResultContainer& source);
    void (*release)(ResultContainer& container);
};

// One constant per record type with static lifetime, so nestedForm can return its address.
template <typename R>
constexpr NestedForm kRecordForm{&copyPayloadRecord<R>, &releasePayloadRecord<R>};

// Only the copy is special for graphics, lexical and bind payloads. The result is an ordinary
// record of its type, so the general release fits.
constexpr NestedForm kGraphicsForm{&copyGraphicFields, &releasePayloadRecord<GraphicFieldList>};
constexpr NestedForm kLexicalForm{&copyLexicalRecords, &releasePayloadRecord<LexicalRecordList>};
constexpr NestedForm kBindForm{&copyBindResult, &releasePayloadRecord<BindResult>};
constexpr NestedForm kDocsListForm{&copyDocsList, &releaseDocsList};

// clang-format off
const NestedForm* nestedForm(std::int32_t type) {
    // Keep these types in step with the Nested ones in payloadForm. One marked there but absent
    // here makes copyPayload throw for a non-null payload, while one found only here is never
    // reached from it.
    switch (type) {
    case 3: case 17: case 18: case 26: case 102: return &kRecordForm<TextFieldList>;
    case 5: return &kRecordForm<BarcodeList>;
    case 6: case 19: case 32: case 35: case 38: case 103: return &kGraphicsForm;
    case 7: return &kRecordForm<MrzTestQuality>;
    case 8: return &kRecordForm<DocumentTypesCandidates>;
    case 9: case 72: return &kRecordForm<CandidateInfo>;
    case 10: return &kRecordForm<DocumentInfoList>;
    case 15: case 22: return &kLexicalForm;
    case 20: case 34: case 39: return &kRecordForm<AuthenticityCheckList>;
    case 28: case 40: return &kRecordForm<DatabaseCheck>;
    case 30: return &kRecordForm<ImageQualityList>;
    case 31: return &kRecordForm<DeviceInfo>;
    case 36: return &kRecordForm<TextResult>;
    case 37: return &kRecordForm<ImagesResult>;
    case 58: return &kRecordForm<LetterScreenResult>;
    case 65: return &kRecordForm<RawCalibrateImages>;
    case 70: return &kBindForm;
    case 77: return &kRecordForm<IntList>;
    case 81: return &kRecordForm<TextDocInfo>;
    case 82: return &kRecordForm<DeviceType>;
    case 89: return &kDocsListForm;
    case 97: return &kRecordForm<FaceDetection>;
    case 98: return &kRecordForm<MainDocumentInfo>;
    case 101: case 104: return &kRecordForm<RfidDataList>;
    case 105: return &kRecordForm<RfidGraphicList>;
    default: return nullptr;
    }
}
// clang-format on

}  // namespace

bool copyNestedPayload(const ResultContainer& source, void*& payloadCopy) {
    // Set first, so the caller sees null when the type has no form or the copy throws.
    payloadCopy = nullptr;
    const NestedForm* form = nestedForm(source.type);
    if (form == nullptr)
        return false;
    payloadCopy = form->copy(source);
    // True means the type has a form, even if the copy is null because there was nothing to copy.
    return true;
}

bool releaseNestedPayload(ResultContainer& container) {
    const NestedForm* form = nestedForm(container.type);
    // Without a form nothing is freed and the container is left as it was.
    if (form == nullptr)
        return false;
    form->release(container);
    return true;
}

}  // namespace results::detail
