// The reader model with several cards in the field: who answers a request, who is selected,
// who halts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rfid/SimRfidReader.h"

namespace {

using sim::rfid::Bytes;
using sim::rfid::ReaderAnswer;
using sim::rfid::SimRfidReader;
using IsoCard = SimRfidReader::IsoCard;

// The card's type is left at its default, which the tests use as type A. The default SAK, 0x20,
// marks a card that supports ISO 14443-4 and so can go on to RATS.
IsoCard typeA(Bytes uid, std::array<std::uint8_t, 2> atqa, std::uint8_t sak = 0x20) {
    IsoCard card;
    card.uid = std::move(uid);
    card.atqa = atqa;
    card.sak = sak;
    return card;
}

// The bytes begin with the four-byte PUPI, which decides who answers first, and the reader's
// answer to a request returns them unchanged.
IsoCard typeB(Bytes atqb) {
    IsoCard card;
    card.type = IsoCard::Type::B;
    card.atqb = std::move(atqb);
    return card;
}

// ATQA 04 00 and 44 00 tell in the answer to a request which card was woken first.
const IsoCard kLowUid = typeA({0x01, 0x02, 0x03, 0x04}, {0x04, 0x00});
const IsoCard kHighUid = typeA({0x05, 0x06, 0x07, 0x08}, {0x44, 0x00});
// Its first UID byte, 0x03, puts it ahead of kHighUid at 0x05. The order goes by the UID itself
// and not by the 0x88 that leads its first anticollision answer.
const IsoCard kSevenByteUid = typeA({0x03, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x44, 0x00});
const IsoCard kLowPupi =
    typeB({0x11, 0x22, 0x33, 0x44, 0xA1, 0xA2, 0xA3, 0xA4, 0x00, 0x81, 0x81, 0x00});
const IsoCard kHighPupi =
    typeB({0x55, 0x22, 0x33, 0x44, 0xB1, 0xB2, 0xB3, 0xB4, 0x00, 0x81, 0x81, 0x00});

// Takes the card by value, so the shared constant it is called with stays as it was; garbled()
// does the same.
IsoCard neverHalting(IsoCard card) {
    card.neverHalts = true;
    return card;
}

IsoCard garbled(IsoCard card) {
    card.garbledAnticollision = true;
    return card;
}

// Commands for SimRfidReader::execute: the first byte selects the command, the rest are
// parameters. Switching the field on also picks the card type that can answer, so a type A request
// in a type B field finds nobody.
const Bytes kFieldA = {0x5B, 0x00, 0x00};
const Bytes kFieldB = {0x5C, 0x00, 0x00};
// A plain request reaches idle cards only, while the wake-up below also brings back halted ones.
// kReqb and kWupb differ in the same way.
const Bytes kReqa = {0x26, 0x00};
const Bytes kWupa = {0x3D, 0x00};
// Anticollision and select each handle one level of the UID, so a seven-byte UID needs the pair
// twice before RATS.
const Bytes kAnticollision = {0x60};
const Bytes kSelect = {0x61};
const Bytes kRats = {0x62};
const Bytes kHlta = {0x3A};
// Ends the session opened by RATS and halts the card, much as kHlta does for a card that is merely
// selected.
const Bytes kDeselect = {0x3C};
const Bytes kReqb = {0x50, 0x00, 0x00, 0x00};
const Bytes kWupb = {0x58, 0x00, 0x00, 0x00};
const Bytes kAttrib = {0x51};
const Bytes kHltb = {0x52};
const Bytes kFieldOff = {0x3F};
// Succeeds while a card is active and gives the error frame once that card has been deselected.
const Bytes kPresence = {0x65, 0x00};

struct Step {
    // Runs on the state the previous steps left in the reader, so the order of steps matters.
    Bytes command;
    std::optional<Bytes> answer;  // empty: the "no card" error frame
};

struct FieldCase {
    const char* name;
    std::vector<IsoCard> cards;  // added in this order
    std::vector<Step> steps;
};

// No value at all means that an error is expected. This differs from kOk below, which expects a
// plain answer that merely has no data.
const std::optional<Bytes> kNoCard;
const Bytes kOk = {};

// Field on in type A mode; the card with UID 01 02 03 04 answers first and is selected.
const std::vector<Step> kLowCardSelected = {{kFieldA, kOk},
                                            {kReqa, Bytes{0x04, 0x00}},
                                            {kAnticollision, Bytes{0x01, 0x02, 0x03, 0x04, 0x04}},
                                            {kSelect, Bytes{0x20}}};

// Joins a common opening with the steps of one case. The first list is taken by value, so
// kLowCardSelected is copied and can be used by many cases.
std::vector<Step> steps(std::vector<Step> first, const std::vector<Step>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// Must stay below the constants it uses, since they are initialised in order of definition. The
// fifth anticollision byte is the XOR of the four before it: 0x05 ^ 0x06 ^ 0x07 ^ 0x08 = 0x0C. In
// the cascade case 0x88 stands before the first three UID bytes, and SAK 0x04 says that the UID
// goes on. In ActiveCardDropsOutOfAFreshRequest the dropped card becomes idle, not halted: the
// third plain request finds it again.
const FieldCase kFieldCases[] = {
    {"RequestSelectsTheLowestUidWhateverTheOrder",
     {kHighUid, kLowUid},
     steps(kLowCardSelected, {{kRats, Bytes{0x05, 0x78, 0x80, 0x70, 0x02}}, {kPresence, kOk}})},
    {"HaltedCardStaysQuietAndTheOtherAnswersTheNextRequest",
     {kLowUid, kHighUid},
     steps(kLowCardSelected, {{kHlta, kOk},
                              {kReqa, Bytes{0x44, 0x00}},
                              {kAnticollision, Bytes{0x05, 0x06, 0x07, 0x08, 0x0C}},
                              {kSelect, Bytes{0x20}}})},
    {"DeselectHaltsOnlyTheSelectedCard",
     {kLowUid, kHighUid},
     steps(kLowCardSelected, {{kRats, Bytes{0x05, 0x78, 0x80, 0x70, 0x02}},
                              {kDeselect, kOk},
                              {kPresence, kNoCard},
                              {kReqa, Bytes{0x44, 0x00}},
                              {kAnticollision, Bytes{0x05, 0x06, 0x07, 0x08, 0x0C}}})},
    {"WakeUpBringsTheHaltedCardBackFirst",
     {kLowUid, kHighUid},
     steps(kLowCardSelected, {{kHlta, kOk},
                              {kWupa, Bytes{0x04, 0x00}},
                              {kAnticollision, Bytes{0x01, 0x02, 0x03, 0x04, 0x04}}})},
    {"AllHaltedAnswerOnlyAWakeUp",
     {kLowUid, kHighUid},
     steps(kLowCardSelected, {{kHlta, kOk},
                              {kReqa, Bytes{0x44, 0x00}},
                              {kAnticollision, Bytes{0x05, 0x06, 0x07, 0x08, 0x0C}},
                              {kSelect, Bytes{0x20}},
                              {kHlta, kOk},
                              {kReqa, kNoCard},
                              {kHlta, kNoCard},
                              {kWupa, Bytes{0x04, 0x00}}})},
    {"FieldOffMakesHaltedCardsIdle",
     {kLowUid, kHighUid},
     steps(kLowCardSelected, {{kHlta, kOk},
                              {kFieldOff, Bytes{22, 7, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04}},
                              {kFieldA, kOk},
                              {kReqa, Bytes{0x04, 0x00}}})},
    {"CascadeFollowsTheSelectedCard",
     {kHighUid, kSevenByteUid},
     {{kFieldA, kOk},
      {kReqa, Bytes{0x44, 0x00}},
      {kAnticollision, Bytes{0x88, 0x03, 0x11, 0x22, 0x88 ^ 0x03 ^ 0x11 ^ 0x22}},
      {kSelect, Bytes{0x04}},
      {kAnticollision, Bytes{0x33, 0x44, 0x55, 0x66, 0x33 ^ 0x44 ^ 0x55 ^ 0x66}},
      {kSelect, Bytes{0x20}}}},
    {"ActiveCardDropsOutOfAFreshRequest",
     {kLowUid, kHighUid},
     steps(kLowCardSelected, {{kReqa, Bytes{0x44, 0x00}},
                              {kAnticollision, Bytes{0x05, 0x06, 0x07, 0x08, 0x0C}},
                              {kSelect, Bytes{0x20}},
                              {kReqa, Bytes{0x04, 0x00}}})},
    {"TagThatNeverHaltsAnswersEveryRequest",
     {neverHalting(kLowUid), kHighUid},
     steps(kLowCardSelected, {{kHlta, kOk},
                              {kReqa, Bytes{0x04, 0x00}},
                              {kAnticollision, Bytes{0x01, 0x02, 0x03, 0x04, 0x04}},
                              {kSelect, Bytes{0x20}},
                              {kRats, Bytes{0x05, 0x78, 0x80, 0x70, 0x02}},
                              {kDeselect, kOk},
                              {kReqa, Bytes{0x04, 0x00}}})},
    {"GarbledAnticollisionNeverMatchesItsBcc",
     {garbled(kLowUid), kHighUid},
     {{kFieldA, kOk},
      {kReqa, Bytes{0x04, 0x00}},
      {kAnticollision, Bytes{0x01, 0x02, 0x03, 0x04, 0x04 ^ 0x5A}},
      {kSelect, Bytes{0x20}},
      {kHlta, kOk},
      {kReqa, Bytes{0x44, 0x00}},
      {kAnticollision, Bytes{0x05, 0x06, 0x07, 0x08, 0x0C}}}},
    {"TypeBRequestSelectsTheLowestPupi",
     {kHighPupi, kLowPupi},
     {{kFieldB, kOk},
      {kReqb, Bytes{0x11, 0x22, 0x33, 0x44, 0xA1, 0xA2, 0xA3, 0xA4, 0x00, 0x81, 0x81, 0x00}},
      {kAttrib, Bytes{0x11}},
      {kHltb, kOk},
      {kReqb, Bytes{0x55, 0x22, 0x33, 0x44, 0xB1, 0xB2, 0xB3, 0xB4, 0x00, 0x81, 0x81, 0x00}},
      {kAttrib, Bytes{0x11}},
      {kHltb, kOk},
      {kReqb, kNoCard},
      {kWupb, Bytes{0x11, 0x22, 0x33, 0x44, 0xA1, 0xA2, 0xA3, 0xA4, 0x00, 0x81, 0x81, 0x00}}}},
    {"TypeACardsIgnoreTheTypeBField",
     {kLowUid, kLowPupi},
     {{kFieldB, kOk},
      {kReqa, kNoCard},
      {kReqb, Bytes{0x11, 0x22, 0x33, 0x44, 0xA1, 0xA2, 0xA3, 0xA4, 0x00, 0x81, 0x81, 0x00}},
      {kFieldA, kOk},
      {kReqa, Bytes{0x04, 0x00}}}},
};

class SimRfidFieldTest : public ::testing::TestWithParam<FieldCase> {};

// A single reader lives through all steps of a case. The step number goes into each message
// because many steps share the same answer and could not be told apart otherwise.
TEST_P(SimRfidFieldTest, AnswersEachStepAsTheTableSays) {
    const FieldCase& c = GetParam();
    SimRfidReader reader;
    for (const IsoCard& card : c.cards)
        reader.addCard(card);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const ReaderAnswer answer = reader.execute(c.steps[i].command);
        // Asks whether an answer is expected, not whether it has bytes: an empty kOk still takes
        // this branch.
        if (c.steps[i].answer) {
            EXPECT_EQ(answer.kind, ReaderAnswer::Kind::Plain) << "step " << i;
            EXPECT_EQ(answer.data, *c.steps[i].answer) << "step " << i;
        } else {
            EXPECT_EQ(answer.kind, ReaderAnswer::Kind::Error) << "step " << i;
            EXPECT_EQ(answer.errorCode, 0xFF) << "step " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Field, SimRfidFieldTest, ::testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimRfidReaderTest, RemovedCardNoLongerAnswers) {
    SimRfidReader reader;
    reader.addCard(kLowUid);
    reader.addCard(kHighUid);
    EXPECT_TRUE(reader.removeCardWithUid({0x01, 0x02, 0x03, 0x04}));
    // The card is already gone, so the second removal finds no match and says so.
    EXPECT_FALSE(reader.removeCardWithUid({0x01, 0x02, 0x03, 0x04}));
    reader.execute(kFieldA);
    // ATQA 44 00 belongs to the high card; with the low one still present it would be 04 00.
    EXPECT_EQ(reader.execute(kReqa).data, (Bytes{0x44, 0x00}));
    EXPECT_EQ(reader.execute(kAnticollision).data, (Bytes{0x05, 0x06, 0x07, 0x08, 0x0C}));
}

// A request no card answers counts as a look into an empty field only when no card of its type
// is there: one at rest still is.
TEST(SimRfidReaderTest, UnansweredRequestCountsOnlyWithoutACardOfItsType) {
    SimRfidReader reader;
    reader.addCard(kLowUid);
    reader.execute(kFieldA);
    reader.execute(kReqa);
    reader.execute(kAnticollision);
    reader.execute(kSelect);
    // Taken after the successful selection as a baseline, so the checks below measure only what
    // the unanswered requests add.
    const std::size_t looks = reader.looks();
    // Fatal because the rest depends on the card really being at rest; otherwise the next request
    // would be answered.
    ASSERT_EQ(reader.execute(kHlta).kind, ReaderAnswer::Kind::Plain);
    EXPECT_EQ(reader.execute(kReqa).kind, ReaderAnswer::Kind::Error);
    // The halted card keeps quiet but is still in the field, so this error does not count as an
    // empty one.
    EXPECT_EQ(reader.unansweredRequests(), 0u);
    EXPECT_EQ(reader.looks(), looks);
    // Now the field really is empty, and the same request raises both counters by one.
    reader.removeCard();
    EXPECT_EQ(reader.execute(kReqa).kind, ReaderAnswer::Kind::Error);
    EXPECT_EQ(reader.unansweredRequests(), 1u);
    EXPECT_EQ(reader.looks(), looks + 1);
}

TEST(SimRfidReaderTest, RemovingTheSelectedCardLeavesNoneSelected) {
    SimRfidReader reader;
    reader.addCard(kLowUid);
    reader.addCard(kHighUid);
    reader.execute(kFieldA);
    reader.execute(kReqa);
    reader.execute(kAnticollision);
    reader.execute(kSelect);
    ASSERT_TRUE(reader.removeCardWithUid({0x01, 0x02, 0x03, 0x04}));
    // With the selected card gone, commands meant for it fail instead of passing to the other
    // card, which has not been selected.
    EXPECT_EQ(reader.execute(kRats).kind, ReaderAnswer::Kind::Error);
    EXPECT_EQ(reader.execute(kHlta).kind, ReaderAnswer::Kind::Error);
    // The remaining card was never halted, so a plain request still reaches it.
    EXPECT_EQ(reader.execute(kReqa).data, (Bytes{0x44, 0x00}));
}

TEST(SimRfidReaderTest, InsertCardLeavesOnlyThatCardInTheField) {
    SimRfidReader reader;
    reader.addCard(kLowUid);
    // Replaces the cards already there, whereas addCard puts one beside them. The low card would
    // otherwise answer first.
    reader.insertCard(kHighUid);
    reader.execute(kFieldA);
    EXPECT_EQ(reader.execute(kReqa).data, (Bytes{0x44, 0x00}));
    EXPECT_EQ(reader.execute(kAnticollision).data, (Bytes{0x05, 0x06, 0x07, 0x08, 0x0C}));
    reader.removeCard();
    // A wake-up is used because it would reach a halted card too; an error therefore means that no
    // card is left.
    EXPECT_EQ(reader.execute(kWupa).kind, ReaderAnswer::Kind::Error);
}

TEST(SimRfidReaderTest, ApdusGoToTheSelectedCard) {
    SimRfidReader reader;
    IsoCard low = kLowUid;
    // The first byte of each card's answer, 0x01 or 0x02, tells which of the two was asked.
    low.apdu = [](const Bytes&) { return Bytes{0x01, 0x90, 0x00}; };
    IsoCard high = kHighUid;
    high.apdu = [](const Bytes&) { return Bytes{0x02, 0x90, 0x00}; };
    reader.addCard(low);
    reader.addCard(high);
    // Selects and halts the low card, then selects the high one and opens its session with RATS,
    // so the APDU that follows must reach the high card.
    for (const Bytes& command :
         {kFieldA, kReqa, kAnticollision, kSelect, kHlta, kReqa, kAnticollision, kSelect, kRats})
        reader.execute(command);
    const ReaderAnswer answer = reader.execute({0x41, 0x04, 0x00, 0xA4, 0x04, 0x00});
    // A card's reply to an APDU is marked with its own kind, so callers can tell it from the plain
    // answers of the other commands.
    EXPECT_EQ(answer.kind, ReaderAnswer::Kind::Apdu);
    EXPECT_EQ(answer.data, (Bytes{0x02, 0x90, 0x00}));
}

TEST(SimRfidReaderTest, MifareReadsComeFromTheSelectedCardsMemory) {
    SimRfidReader reader;
    // SAK 0x00 stands for a card without ISO 14443-4, so the memory is read straight after the
    // select, with no RATS.
    IsoCard first = typeA({0x0A, 0x0B, 0x0C, 0x0D}, {0x44, 0x00}, 0x00);
    first.mifare = SimRfidReader::MifareCard{0x0044, Bytes(64, 0x11), {}};
    IsoCard second = typeA({0x1A, 0x1B, 0x1C, 0x1D}, {0x44, 0x00}, 0x00);
    second.mifare = SimRfidReader::MifareCard{0x0044, Bytes(64, 0x22), {}};
    // Added in reverse, so that the order of adding cannot explain why the card with the lower
    // UID, 0x0A, is read first.
    reader.addCard(second);
    reader.addCard(first);
    for (const Bytes& command : {kFieldA, kReqa, kAnticollision, kSelect})
        reader.execute(command);
    // One read returns 16 of the 64 bytes. Each card's memory is filled with a value of its own,
    // so the data shows whose it is.
    EXPECT_EQ(reader.execute({0x34, 0x00}).data, Bytes(16, 0x11));
    // The field is not switched on again here: the first card has to stay halted for the request
    // to reach the second.
    for (const Bytes& command : {kHlta, kReqa, kAnticollision, kSelect})
        reader.execute(command);
    EXPECT_EQ(reader.execute({0x34, 0x00}).data, Bytes(16, 0x22));
}

}  // namespace
