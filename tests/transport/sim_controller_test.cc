// The simulated controller answers each command with the events a controller sends, at the
// simulated time they are due, whatever pieces its input arrives in; hooks and scenarios
// change that per opcode.
#include "sim_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim_scenarios.h"

namespace {

using namespace std::chrono_literals;
using bthw::sim::Controller;
using bthw::sim::LePhy;
using bthw::sim::Micros;
using Bytes = std::vector<std::uint8_t>;
using Packets = std::vector<Bytes>;

// A controller whose output is collected packet by packet.
class Sim {
 public:
  // The result of find_scenario is dereferenced unchecked, and an unknown name yields a null
  // pointer, so a test must pass the name of an existing scenario. The callback captures this,
  // which is why Sim must stay where it was built; a moved or copied one would still append to the
  // old object.
  explicit Sim(std::string_view scenario = "default")
      : controller_(*bthw::sim::find_scenario(scenario), [this](std::span<const std::uint8_t> p) {
          // The bytes are copied into a packet of their own, so a test can compare them after the
          // controller's call has returned.
          out_.emplace_back(p.begin(), p.end());
        }) {}

  Controller& controller() { return controller_; }

  // The packets sent in answer to these bytes.
  Packets write(const Bytes& bytes, Micros now = 0us) {
    // Whatever the controller sends during this call lands in out_ through the callback, so the
    // result holds the immediate answers only. Packets due later need an advance to their time.
    controller_.receive_h4(bytes, now);
    return take();
  }
  // Moves the simulated clock to an absolute time, not by a step, and returns what fell due up to
  // and including it.
  Packets advance(Micros now) {
    controller_.advance(now);
    return take();
  }

 private:
  // The exchange leaves out_ empty, so each result holds only the packets sent since the previous
  // one and no test sees a packet twice.
  Packets take() { return std::exchange(out_, {}); }

  // Declared before controller_ so that it exists before the controller can call back into it, and
  // is destroyed after it.
  Packets out_;
  Controller controller_;
};

// The vendor RF test command with this test type, other bytes as the test library sends them.
Bytes rf_test(std::uint8_t type) {
  // The opcode 0xfc0d goes low byte first, then the length 0x17 = 23, which makes 4 + 23 = 27
  // bytes in all. The type is the third parameter byte; 0xff there ends a running test instead of
  // starting one.
  Bytes command = {0x01, 0x0d, 0xfc, 0x17, 0x00, 0x00, type, 0x00, 0x00,
                   0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  return command;
}

// A command is the packet type 0x01, the opcode low byte first, the parameter length and the
// parameters. Here that is opcode 0x0c03 with none.
const Bytes kReset = {0x01, 0x03, 0x0c, 0x00};
// The parameters are the general inquiry access code, low byte first, then a length of 5 units of
// 1.28 s and at most 10 responses. Ten is more than the three default neighbours, so this inquiry
// ends by its length of 6.4 s.
const Bytes kInquiry = {0x01, 0x01, 0x04, 0x05, 0x33, 0x8b, 0x9e, 0x05, 0x0a};
// A Command Status puts the status before the packet count and the opcode, whereas a Command
// Complete puts it after them. The refusals further down differ in the same way.
const Bytes kInquiryStatus = {0x04, 0x0f, 0x04, 0x00, 0x01, 0x01, 0x04};
const Bytes kInquiryComplete = {0x04, 0x01, 0x01, 0x00};
// Event 0x0e with 4 bytes: one command packet allowed, opcode 0xfc0d, status 0. It answers the
// start of a test only; the end of a test returns a longer event with counters.
const Bytes kRfStartComplete = {0x04, 0x0e, 0x04, 0x01, 0x0d, 0xfc, 0x00};
// Status 0, handle 0x0001, the tester 00:5e:10:57:7e:01, ACL, no encryption.
const Bytes kRfConnectionComplete = {0x04, 0x03, 0x0b, 0x00, 0x01, 0x00, 0x01,
                                     0x7e, 0x57, 0x10, 0x5e, 0x00, 0x01, 0x00};
// The default neighbours' Inquiry Results: one response, address, R1, reserved, class, clock.
const Bytes kPhoneResult = {0x04, 0x02, 0x0f, 0x01, 0x01, 0x00, 0x00, 0x10, 0x5e,
                            0x00, 0x01, 0x00, 0x00, 0x0c, 0x02, 0x5a, 0x34, 0x12};
// Addresses travel low byte first: 02 00 00 10 5e 00 is 00:5e:10:00:00:02. The clock offset at the
// end is 0x2a5f in the same order.
const Bytes kHeadsetResult = {0x04, 0x02, 0x0f, 0x01, 0x02, 0x00, 0x00, 0x10, 0x5e,
                              0x00, 0x01, 0x00, 0x00, 0x04, 0x04, 0x24, 0x5f, 0x2a};
const Bytes kKeyboardResult = {0x04, 0x02, 0x0f, 0x01, 0x03, 0x00, 0x00, 0x10, 0x5e,
                               0x00, 0x01, 0x00, 0x00, 0x40, 0x25, 0x00, 0x77, 0x07};

// One command and the whole list of packets it must cause. An empty list states that nothing is
// sent, as for ACL data from the host.
struct CommandCase {
  const char* name;
  Bytes command;
  Packets reply;
};

class Commands : public ::testing::TestWithParam<CommandCase> {};

// Each case has a fresh controller at time 0, so no earlier command can influence the status. The
// clock is not advanced, so an answer that was merely scheduled would be missed and fail the case.
TEST_P(Commands, AreAnsweredAtOnceWithTheirEvents) {
  Sim sim;
  EXPECT_EQ(sim.write(GetParam().command), GetParam().reply);
}

// The status byte carries the point of most rows: 0x00 accepted, 0x01 unknown command, 0x0c not
// allowed in this state, 0x12 invalid parameters. Out-of-range rows sit just past the limit where
// they can, such as channel 0x28 = 40 when 39 is the last. The order within a reply counts too: an
// RF test that connects sends its Connection Complete before the Command Complete.
INSTANTIATE_TEST_SUITE_P(
    Sim, Commands,
    ::testing::Values(
        CommandCase{"Reset", kReset, {{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00}}},
        CommandCase{"ResetWithAParameter",
                    {0x01, 0x03, 0x0c, 0x01, 0x00},
                    {{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x12}}},
        CommandCase{"EnableDeviceUnderTestMode",
                    {0x01, 0x03, 0x18, 0x00},
                    {{0x04, 0x0e, 0x04, 0x01, 0x03, 0x18, 0x00}}},
        CommandCase{"WriteScanEnable",
                    {0x01, 0x1a, 0x0c, 0x01, 0x03},
                    {{0x04, 0x0e, 0x04, 0x01, 0x1a, 0x0c, 0x00}}},
        CommandCase{"WriteScanEnableOutOfRange",
                    {0x01, 0x1a, 0x0c, 0x01, 0x04},
                    {{0x04, 0x0e, 0x04, 0x01, 0x1a, 0x0c, 0x12}}},
        CommandCase{"SetEventFilterAutoAccept",
                    {0x01, 0x05, 0x0c, 0x03, 0x02, 0x00, 0x02},
                    {{0x04, 0x0e, 0x04, 0x01, 0x05, 0x0c, 0x00}}},
        CommandCase{"SetEventFilterWithoutParameters",
                    {0x01, 0x05, 0x0c, 0x00},
                    {{0x04, 0x0e, 0x04, 0x01, 0x05, 0x0c, 0x12}}},
        CommandCase{"VendorSetTxPower",
                    {0x01, 0x79, 0xfc, 0x06, 0x07, 0x80, 0x00, 0x06, 0x05, 0x07},
                    {{0x04, 0x0e, 0x04, 0x01, 0x79, 0xfc, 0x00}}},
        CommandCase{"VendorSetTxPowerAboveSeven",
                    {0x01, 0x79, 0xfc, 0x06, 0x08, 0x80, 0x00, 0x06, 0x05, 0x08},
                    {{0x04, 0x0e, 0x04, 0x01, 0x79, 0xfc, 0x12}}},
        CommandCase{"RfTxTestStart", rf_test(0x00), {kRfConnectionComplete, kRfStartComplete}},
        CommandCase{"RfTxTestType10StartsWithoutConnection", rf_test(0x0a), {kRfStartComplete}},
        CommandCase{"RfNonSignalRxStart", rf_test(0x0b), {kRfConnectionComplete, kRfStartComplete}},
        CommandCase{"RfTestEndWithoutTest",
                    rf_test(0xff),
                    {{0x04, 0x0e, 0x14, 0x01, 0x0d, 0xfc, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}},
        CommandCase{"LeTransmitterTest",
                    {0x01, 0x1e, 0x20, 0x03, 0x13, 0x25, 0x02},
                    {{0x04, 0x0e, 0x04, 0x01, 0x1e, 0x20, 0x00}}},
        CommandCase{"LeTransmitterTestChannelAbove39",
                    {0x01, 0x1e, 0x20, 0x03, 0x28, 0x25, 0x02},
                    {{0x04, 0x0e, 0x04, 0x01, 0x1e, 0x20, 0x12}}},
        CommandCase{"LeTransmitterTestUnknownPayload",
                    {0x01, 0x1e, 0x20, 0x03, 0x13, 0x25, 0x08},
                    {{0x04, 0x0e, 0x04, 0x01, 0x1e, 0x20, 0x12}}},
        CommandCase{"LeReceiverTest",
                    {0x01, 0x1d, 0x20, 0x01, 0x27},
                    {{0x04, 0x0e, 0x04, 0x01, 0x1d, 0x20, 0x00}}},
        CommandCase{"LeReceiverTestChannelAbove39",
                    {0x01, 0x1d, 0x20, 0x01, 0x28},
                    {{0x04, 0x0e, 0x04, 0x01, 0x1d, 0x20, 0x12}}},
        CommandCase{"LeEnhancedReceiverTest2MStable",
                    {0x01, 0x33, 0x20, 0x03, 0x27, 0x02, 0x01},
                    {{0x04, 0x0e, 0x04, 0x01, 0x33, 0x20, 0x00}}},
        CommandCase{"LeEnhancedReceiverTestCoded",
                    {0x01, 0x33, 0x20, 0x03, 0x00, 0x03, 0x00},
                    {{0x04, 0x0e, 0x04, 0x01, 0x33, 0x20, 0x00}}},
        // S=2 is a transmitter's choice; a receiver on LE Coded takes both.
        CommandCase{"LeEnhancedReceiverTestPhy4",
                    {0x01, 0x33, 0x20, 0x03, 0x00, 0x04, 0x00},
                    {{0x04, 0x0e, 0x04, 0x01, 0x33, 0x20, 0x12}}},
        CommandCase{"LeEnhancedReceiverTestPhy0",
                    {0x01, 0x33, 0x20, 0x03, 0x00, 0x00, 0x00},
                    {{0x04, 0x0e, 0x04, 0x01, 0x33, 0x20, 0x12}}},
        CommandCase{"LeEnhancedReceiverTestModulationIndex2",
                    {0x01, 0x33, 0x20, 0x03, 0x00, 0x01, 0x02},
                    {{0x04, 0x0e, 0x04, 0x01, 0x33, 0x20, 0x12}}},
        CommandCase{"LeEnhancedReceiverTestChannelAbove39",
                    {0x01, 0x33, 0x20, 0x03, 0x28, 0x01, 0x00},
                    {{0x04, 0x0e, 0x04, 0x01, 0x33, 0x20, 0x12}}},
        CommandCase{"LeEnhancedReceiverTestWithoutModulationIndex",
                    {0x01, 0x33, 0x20, 0x02, 0x00, 0x01},
                    {{0x04, 0x0e, 0x04, 0x01, 0x33, 0x20, 0x12}}},
        CommandCase{"LeEnhancedTransmitterTestCodedS2Longest",
                    {0x01, 0x34, 0x20, 0x04, 0x13, 0xff, 0x07, 0x04},
                    {{0x04, 0x0e, 0x04, 0x01, 0x34, 0x20, 0x00}}},
        CommandCase{"LeEnhancedTransmitterTest1MEmpty",
                    {0x01, 0x34, 0x20, 0x04, 0x00, 0x00, 0x00, 0x01},
                    {{0x04, 0x0e, 0x04, 0x01, 0x34, 0x20, 0x00}}},
        CommandCase{"LeEnhancedTransmitterTestPhy5",
                    {0x01, 0x34, 0x20, 0x04, 0x13, 0x25, 0x00, 0x05},
                    {{0x04, 0x0e, 0x04, 0x01, 0x34, 0x20, 0x12}}},
        CommandCase{"LeEnhancedTransmitterTestUnknownPayload",
                    {0x01, 0x34, 0x20, 0x04, 0x13, 0x25, 0x08, 0x02},
                    {{0x04, 0x0e, 0x04, 0x01, 0x34, 0x20, 0x12}}},
        CommandCase{"LeEnhancedTransmitterTestChannelAbove39",
                    {0x01, 0x34, 0x20, 0x04, 0x28, 0x25, 0x00, 0x02},
                    {{0x04, 0x0e, 0x04, 0x01, 0x34, 0x20, 0x12}}},
        CommandCase{"LeTestEndWithoutTest",
                    {0x01, 0x1f, 0x20, 0x00},
                    {{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x0c, 0x00, 0x00}}},
        CommandCase{"Inquiry", kInquiry, {kInquiryStatus}},
        CommandCase{"InquiryOfLengthZero",
                    {0x01, 0x01, 0x04, 0x05, 0x33, 0x8b, 0x9e, 0x00, 0x0a},
                    {{0x04, 0x0f, 0x04, 0x12, 0x01, 0x01, 0x04}}},
        CommandCase{"UnknownCommandGetsCommandStatus",
                    {0x01, 0x05, 0x10, 0x00},
                    {{0x04, 0x0f, 0x04, 0x01, 0x01, 0x05, 0x10}}},
        // Its identity: address 00:5e:10:00:00:00, Bluetooth 5.3, manufacturer 0xffff.
        CommandCase{
            "ReadBdAddr",
            {0x01, 0x09, 0x10, 0x00},
            {{0x04, 0x0e, 0x0a, 0x01, 0x09, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10, 0x5e, 0x00}}},
        CommandCase{"ReadLocalVersionInformation",
                    {0x01, 0x01, 0x10, 0x00},
                    {{0x04, 0x0e, 0x0c, 0x01, 0x01, 0x10, 0x00, 0x0c, 0x01, 0x00, 0x0c, 0xff, 0xff,
                      0x01, 0x00}}},
        CommandCase{"AclDataFromTheHostIsDropped", {0x02, 0x01, 0x00, 0x02, 0x00, 0xaa, 0xbb}, {}},
        CommandCase{"StrayByteIsAHardwareError", {0x00}, {{0x04, 0x10, 0x01, 0x00}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The cuts fall inside headers and across commands. The third write ends Reset with its zero
// length byte and already holds three bytes of the next command, which must be kept. The fourth
// supplies that command's length and parameter and a whole further command, so it yields two
// answers, in order.
TEST(SimInput, IsFramedWhateverThePiecesItArrivesIn) {
  Sim sim;
  EXPECT_EQ(sim.write({0x01}), Packets{});
  EXPECT_EQ(sim.write({0x03, 0x0c}), Packets{});
  EXPECT_EQ(sim.write({0x00, 0x01, 0x1a, 0x0c}),
            (Packets{{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00}}));
  EXPECT_EQ(sim.write({0x01, 0x03, 0x01, 0x03, 0x18, 0x00}),
            (Packets{{0x04, 0x0e, 0x04, 0x01, 0x1a, 0x0c, 0x00},
                     {0x04, 0x0e, 0x04, 0x01, 0x03, 0x18, 0x00}}));
}

TEST(SimRfTest, ReportFollowsTheTimeTheNonSignalRxTestRan) {
  Sim sim;
  // Starting at 10 s rather than 0 shows that the report uses the time since the start: 11.25 s -
  // 10 s = 1.25 s, one packet per 1250 us. The report's four fields are 32 bits wide, low byte
  // first: packets received, packets lost per million, bit errors, bit errors per million.
  sim.write(rf_test(0x0b), 10s);
  // 1.25 s: 1000 packets of 27 bytes, 2 of them lost (998 = 0x3e6 received, 2000 per
  // million lost), 215568 bits with 21 errors (97 per million).
  EXPECT_EQ(sim.write(rf_test(0xff), 11250ms),
            (Packets{{0x04, 0x0e, 0x14, 0x01, 0x0d, 0xfc, 0x00, 0xe6, 0x03, 0x00, 0x00, 0xd0,
                      0x07, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x61, 0x00, 0x00, 0x00}}));
  // The test has ended: a second end reports nothing received.
  EXPECT_EQ(sim.write(rf_test(0xff), 12s),
            (Packets{{0x04, 0x0e, 0x14, 0x01, 0x0d, 0xfc, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}));
}

// Five seconds would be thousands of packets for the receiving type 0x0b. With the transmitting
// type 0x04 the end still succeeds, but all sixteen counter bytes stay zero.
TEST(SimRfTest, TxTestReportsNothingReceived) {
  Sim sim;
  sim.write(rf_test(0x04), 0s);
  EXPECT_EQ(sim.write(rf_test(0xff), 5s),
            (Packets{{0x04, 0x0e, 0x14, 0x01, 0x0d, 0xfc, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}));
}

// The first-generation receiver test on channel 0x13 = 19, which has no PHY parameter. The next
// two are its transmitter counterpart, with 0x25 = 37 bytes of payload, and the command that ends
// either.
const Bytes kLeRx = {0x01, 0x1d, 0x20, 0x01, 0x13};
const Bytes kLeTx = {0x01, 0x1e, 0x20, 0x03, 0x13, 0x25, 0x00};
const Bytes kLeEnd = {0x01, 0x1f, 0x20, 0x00};

// The expected count is given as the two bytes of the reply, low byte first, so that a swapped
// order in the controller fails the test.
struct LeCountCase {
  const char* name;
  Micros elapsed;
  std::uint8_t low;
  std::uint8_t high;
};

class SimLeReceiverCount : public ::testing::TestWithParam<LeCountCase> {};

// The test starts at 3 s, so a count taken from the absolute time would be wrong. The expected
// value is elapsed / 625 us, rounded down, modulo 65536: 1 s gives 1600 = 0x0640, sent as 40 06.
TEST_P(SimLeReceiverCount, IsOnePacketPer625usInASixteenBitField) {
  Sim sim;
  sim.write(kLeRx, 3s);
  EXPECT_EQ(sim.write(kLeEnd, 3s + GetParam().elapsed),
            (Packets{{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, GetParam().low, GetParam().high}}));
}

// The last case goes two packets past 65535, not one: 65537 modulo 65536 is 1, which can be told
// apart from a counter that stops at its maximum and from one that was cleared.
INSTANTIATE_TEST_SUITE_P(
    Sim, SimLeReceiverCount,
    ::testing::Values(LeCountCase{"AtOnce", 0us, 0x00, 0x00},
                      LeCountCase{"JustBeforeTheFirstPacket", 624us, 0x00, 0x00},
                      LeCountCase{"OneSecond", 1s, 0x40, 0x06},  // 1600
                      LeCountCase{"LastCountBeforeTheWrap", 65535 * 625us, 0xff, 0xff},
                      LeCountCase{"WrapsAfter65535", 65537 * 625us, 0x01, 0x00}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The packet interval, worked by hand from each PHY's packet format (air time L in us) and
// I(L) = ceil((L + 249) / 625) * 625 us, at the lengths where it changes.
struct LeIntervalCase {
  const char* name;
  LePhy phy;
  std::uint8_t length;
  // Time on air and interval are both given by hand, so an error in the air time cannot hide
  // behind the rounding to multiples of 625 us.
  Micros air_time;
  Micros interval;
};

// The pairs next to each other straddle a step: 38 bytes on LE 1M take 384 us, 384 + 249 = 633
// exceeds 625, so the interval becomes 1250 us. On LE 2M a byte takes half as long, so the same
// step comes between 83 and 84 bytes.
const LeIntervalCase kLeIntervals[] = {
    {"1MEmpty", LePhy::k1M, 0, 80us, 625us},
    {"1M37", LePhy::k1M, 37, 376us, 625us},  // L + 249 is exactly 625
    {"1M38", LePhy::k1M, 38, 384us, 1250us},
    {"1M255", LePhy::k1M, 255, 2120us, 2500us},
    {"2M37", LePhy::k2M, 37, 192us, 625us},
    {"2M83", LePhy::k2M, 83, 376us, 625us},
    {"2M84", LePhy::k2M, 84, 380us, 1250us},
    {"2M255", LePhy::k2M, 255, 1064us, 1875us},
    {"CodedS8Empty", LePhy::kCodedS8, 0, 720us, 1250us},
    {"CodedS837", LePhy::kCodedS8, 37, 3088us, 3750us},
    {"CodedS8255", LePhy::kCodedS8, 255, 17040us, 17500us},
    {"CodedS2Empty", LePhy::kCodedS2, 0, 462us, 1250us},
    {"CodedS237", LePhy::kCodedS2, 37, 1054us, 1875us},
    {"CodedS2255", LePhy::kCodedS2, 255, 4542us, 5000us},
};

class SimLeInterval : public ::testing::TestWithParam<LeIntervalCase> {};

// Checks the two timing functions directly, without a controller. The receiver test on the same
// table then shows that the controller counts by these intervals.
TEST_P(SimLeInterval, FollowsTheAirTimeOfThePhyAndLength) {
  const LeIntervalCase& c = GetParam();
  EXPECT_EQ(bthw::sim::le_test_packet_air_time(c.phy, c.length), c.air_time);
  EXPECT_EQ(bthw::sim::le_test_packet_interval(c.phy, c.length), c.interval);
}

// A receiver test counts the tester's packets at their interval: none before the first, then
// one per interval, up to the end of a window of 1000 intervals.
TEST_P(SimLeInterval, ReceiverCountsOnePacketPerInterval) {
  const LeIntervalCase& c = GetParam();
  // The enhanced receiver command has one value, 0x03, for both codings and refuses 0x04. Which
  // coding is on the air is therefore set on the tester instead, and both coded rows send the same
  // command.
  const bool coded = c.phy == LePhy::kCodedS8 || c.phy == LePhy::kCodedS2;
  const std::uint8_t phy = coded ? 0x03 : static_cast<std::uint8_t>(c.phy);
  Sim sim;
  // Must come before the test starts counting. On the uncoded PHYs the coding has no effect, so
  // S=8 merely fills the field.
  sim.controller().set_le_tester({.length = c.length, .coded = coded ? c.phy : LePhy::kCodedS8});
  const Bytes start = {0x01, 0x33, 0x20, 0x03, 0x13, phy, 0x00};
  const Bytes end = {0x01, 0x1f, 0x20, 0x00};
  const auto count = [](std::uint16_t n) {
    return Packets{{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, static_cast<std::uint8_t>(n & 0xff),
                    static_cast<std::uint8_t>(n >> 8)}};
  };
  // Each edge is checked from both sides. With a 625 us interval the steps are 624 us for none,
  // 625 us for one, 624999 us for 999 and 625000 us for 1000, so an early, late or drifting count
  // shows.
  for (const auto& [elapsed, packets] :
       {std::pair{c.interval - 1us, 0}, std::pair{c.interval, 1},
        std::pair{1000 * c.interval - 1us, 999}, std::pair{1000 * c.interval, 1000}}) {
    // The same controller is used for every step, and the clock goes back to 1 s each time, so the
    // count has to begin afresh at each start. A refused start would make the count below
    // meaningless, hence the assert.
    ASSERT_EQ(sim.write(start, 1s), (Packets{{0x04, 0x0e, 0x04, 0x01, 0x33, 0x20, 0x00}}));
    EXPECT_EQ(sim.write(end, 1s + elapsed), count(static_cast<std::uint16_t>(packets)))
        << elapsed.count() << " us";
  }
}

INSTANTIATE_TEST_SUITE_P(Sim, SimLeInterval, ::testing::ValuesIn(kLeIntervals),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SimLeTest, EnhancedReceiverCountsTheDefaultTestersPacketsPerPhy) {
  // 37-byte payloads, on LE Coded at S=8: 625 us on LE 1M and LE 2M, 3750 us on LE Coded.
  for (const auto& [phy, interval] :
       {std::pair<std::uint8_t, Micros>{0x01, 625us}, std::pair<std::uint8_t, Micros>{0x02, 625us},
        std::pair<std::uint8_t, Micros>{0x03, 3750us}}) {
    Sim sim;
    sim.write({0x01, 0x33, 0x20, 0x03, 0x00, phy, 0x01}, 0s);
    // Dividing two durations gives a plain number: 48000 packets at 625 us and 8000 at 3750 us.
    // Both fit the 16-bit field, so wrapping plays no part here.
    const auto n = static_cast<std::uint16_t>(30s / interval);
    EXPECT_EQ(sim.write(kLeEnd, 30s),
              (Packets{{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00,
                        static_cast<std::uint8_t>(n & 0xff), static_cast<std::uint8_t>(n >> 8)}}))
        << "PHY " << int{phy};
  }
}

// The refused receiver start at 1 s must leave the transmitter test running: the end at 2 s still
// succeeds, with a count of zero. Had no test been running, its status would be 0x0c.
TEST(SimLeTest, EnhancedTransmitterCountsNothingAndEndsLikeTheFirstGeneration) {
  Sim sim;
  sim.write({0x01, 0x34, 0x20, 0x04, 0x13, 0xff, 0x00, 0x03}, 0s);
  EXPECT_EQ(sim.write({0x01, 0x33, 0x20, 0x03, 0x13, 0x01, 0x00}, 1s),
            (Packets{{0x04, 0x0e, 0x04, 0x01, 0x33, 0x20, 0x0c}}));
  EXPECT_EQ(sim.write(kLeEnd, 2s),
            (Packets{{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x00, 0x00}}));
  // The first-generation receiver after an enhanced one counts at 625 us again.
  sim.write({0x01, 0x33, 0x20, 0x03, 0x13, 0x03, 0x00}, 3s);
  // Ends a test on LE Coded, whose interval is 3750 us. Were that interval kept, the next second
  // would count 266 packets instead of 1600 = 0x0640.
  sim.write(kLeEnd, 4s);
  sim.write(kLeRx, 5s);
  EXPECT_EQ(sim.write(kLeEnd, 6s),
            (Packets{{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x40, 0x06}}));
}

// A receiver start during a transmitter test gets status 0x0c and does not replace it. The first
// end succeeds and clears the test, so the second is refused with the same 0x0c, still carrying a
// two-byte count of zero.
TEST(SimLeTest, TransmitterCountsNothingAndOneTestRunsAtATime) {
  Sim sim;
  sim.write(kLeTx, 0s);
  EXPECT_EQ(sim.write(kLeRx, 1s), (Packets{{0x04, 0x0e, 0x04, 0x01, 0x1d, 0x20, 0x0c}}));
  EXPECT_EQ(sim.write(kLeEnd, 2s),
            (Packets{{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x00, 0x00}}));
  EXPECT_EQ(sim.write(kLeEnd, 3s),
            (Packets{{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x0c, 0x00, 0x00}}));
}

// The LE Test End reply with this count.
Packets le_count(std::uint16_t count) {
  // Status 0 is built in, so comparing with this also checks that a test was running. The count
  // goes low byte first: 1200 = 0x04b0 becomes b0 04.
  return {{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, static_cast<std::uint8_t>(count & 0xff),
           static_cast<std::uint8_t>(count >> 8)}};
}

Bytes le_rx_on(std::uint8_t channel) { return {0x01, 0x1d, 0x20, 0x01, channel}; }

// One second is 1600 packets without loss; a quarter lost leaves 1200 and a loss of 1.0 leaves
// none. All losses are set before the first test, so channel 7 with its full count shows that they
// neither spread to other channels nor carry over between tests.
TEST(SimLeTest, ALossPerChannelShortensOnlyThatChannelsCount) {
  Sim sim;
  sim.controller().set_le_rx_loss(5, 0.25);
  sim.controller().set_le_rx_loss(6, 1.0);
  sim.write(le_rx_on(5), 0s);
  EXPECT_EQ(sim.write(kLeEnd, 1s), le_count(1200));
  sim.write(le_rx_on(6), 1s);
  EXPECT_EQ(sim.write(kLeEnd, 2s), le_count(0));
  sim.write(le_rx_on(7), 2s);
  EXPECT_EQ(sim.write(kLeEnd, 3s), le_count(1600));
}

// 1600 packets in a second become 800 on channel 17. The next channel down keeps the full count,
// so the loss is bound to the one channel.
TEST(SimScenarios, WeakLosesHalfThePacketsOnChannelSeventeen) {
  Sim sim("weak");
  sim.write(le_rx_on(17), 0s);
  EXPECT_EQ(sim.write(kLeEnd, 1s), le_count(800));
  sim.write(le_rx_on(16), 1s);
  EXPECT_EQ(sim.write(kLeEnd, 2s), le_count(1600));
}

// 1600 is 0x0640; with the high byte gone 0x40 = 64 remains. Channels 37 and 39 are the ends of
// the affected range and 36 is the last one outside it.
TEST(SimScenarios, ShortKeepsEightBitsOfTheCountOnTheTopThreeChannels) {
  Sim sim("short");
  sim.write(le_rx_on(37), 0s);
  EXPECT_EQ(sim.write(kLeEnd, 1s), le_count(1600 % 256));
  sim.write(le_rx_on(39), 1s);
  EXPECT_EQ(sim.write(kLeEnd, 2s), le_count(1600 % 256));
  sim.write(le_rx_on(36), 2s);
  EXPECT_EQ(sim.write(kLeEnd, 3s), le_count(1600));
}

// ---------------------------------------------------------------------------------------------
// What an RF tester measures of the transmitter, and the packets it sends to the receiver.

Bytes le_tx_on(std::uint8_t channel, std::uint8_t phy) {
  // The enhanced transmitter command takes channel, payload length, payload type and PHY in that
  // order. The length is fixed at 0x25 = 37 bytes, which the scenarios without long packets accept
  // as well.
  return {0x01, 0x34, 0x20, 0x04, channel, 0x25, 0x00, phy};
}

// Worked for channel 0: 4 - 19 * 0.02 = 3.62 dBm and 8 - 19 / 4 = 3.25 kHz. For channel 39 on LE
// 2M: 4 - 0.5 + (19 - 39) * 0.02 = 3.1 dBm. Channels 29 and 30 of weak-tx lie on either side of
// its drop, and the frequency there follows the usual slope.
TEST(SimRfTester, MeasuresTheTransmitterByChannelPhyAndScenario) {
  struct Case {
    const char* scenario;
    std::uint8_t channel, phy;
    double power_dbm, offset_khz, delta_f1_khz;
  };
  // +4 dBm at level 7, 0.5 dB less on LE 2M and 1 dB on LE Coded, 0.02 dB per channel from 19;
  // 8 kHz high at channel 19 and a quarter kHz per channel; weak-tx 25 dB down from channel 30,
  // off-frequency 180 kHz high.
  for (const Case c :
       {Case{"default", 19, 0x01, 4.0, 8.0, 250}, Case{"default", 0, 0x01, 3.62, 3.25, 250},
        Case{"default", 39, 0x02, 3.1, 13.0, 500}, Case{"default", 19, 0x03, 3.0, 8.0, 250},
        Case{"weak-tx", 29, 0x01, 3.8, 10.5, 250}, Case{"weak-tx", 30, 0x01, -21.22, 10.75, 250},
        Case{"off-frequency", 19, 0x01, 4.0, 188.0, 250}}) {
    Sim sim(c.scenario);
    // There is something to measure only while a transmitter test runs: the result is empty before
    // the start and again after the end.
    EXPECT_FALSE(sim.controller().transmission());
    sim.write(le_tx_on(c.channel, c.phy), 0s);
    const auto sent = sim.controller().transmission();
    // The optional is dereferenced below, so a missing transmission has to stop the test here.
    ASSERT_TRUE(sent) << c.scenario;
    EXPECT_EQ(sent->channel, c.channel);
    EXPECT_EQ(sent->phy, c.phy);
    // Power and offset are sums of decimal fractions that binary floating point cannot hold
    // exactly, hence a tolerance.
    EXPECT_NEAR(sent->tx_power_dbm, c.power_dbm, 1e-9) << c.scenario << " ch " << int{c.channel};
    EXPECT_NEAR(sent->frequency_offset_khz, c.offset_khz, 1e-9) << c.scenario;
    EXPECT_EQ(sent->delta_f1_avg_khz, c.delta_f1_khz);
    EXPECT_GE(sent->modulation_ratio, 0.8);
    sim.write(kLeEnd, 1s);
    EXPECT_FALSE(sim.controller().transmission());
  }
  // Test mode transmits at the level the vendor's Set_Tx_Power gave, 3 dB a level.
  Sim sim;
  // Level 4 is three levels below 7, so 4 - 3 * 3 = -5 dBm. The level is set before test mode is
  // enabled, which must pick it up.
  sim.write({0x01, 0x79, 0xfc, 0x06, 0x04, 0x80, 0x00, 0x06, 0x05, 0x04}, 0s);
  sim.write({0x01, 0x03, 0x18, 0x00}, 0s);
  ASSERT_TRUE(sim.controller().transmission());
  EXPECT_EQ(sim.controller().transmission()->tx_power_dbm, -5.0);
  // Test mode reports -1 here, so code that uses the channel as an index has to check it first.
  EXPECT_EQ(sim.controller().transmission()->channel, -1);
}

// At -96 dBm 30.8 % of 1500 packets are lost, which leaves 1500 * 0.692 = 1038. On channel 17 of
// weak the signal is strong, yet half are lost, so 750 remain.
TEST(SimRfTester, TheReceiverCountsTheTestersPacketsLosingThemBelowItsSensitivity) {
  struct Case {
    const char* scenario;
    std::uint8_t channel;
    double level_dbm;
    std::uint16_t counted;
  };
  // LE 1M: -96 dBm sensitivity, where 30.8 % are lost; none well above it, all well below it;
  // weak loses half on channel 17 whatever the level.
  for (const Case c :
       {Case{"default", 3, -70, 1500}, Case{"default", 3, -96, 1038}, Case{"default", 3, -105, 0},
        Case{"weak", 17, -70, 750}, Case{"weak", 16, -70, 1500}}) {
    Sim sim(c.scenario);
    // Packets sent while no receiver test runs are refused and must not be credited to the test
    // started afterwards. If they were, the strong-signal case would count 3000.
    EXPECT_FALSE(sim.controller().tester_sends(1500, c.level_dbm));
    sim.write(le_rx_on(c.channel), 0s);
    EXPECT_TRUE(sim.controller().tester_sends(1500, c.level_dbm));
    // However long the test ran, it counts the tester's packets only.
    EXPECT_EQ(sim.write(kLeEnd, 5s), le_count(c.counted)) << c.scenario << " " << c.level_dbm;
  }
}

// The inquiry starts at 100 s to show that deadlines are absolute times. Each is tried a
// millisecond early, when nothing may be sent, and then exactly on time. The jump to 5 s passes
// two neighbours at once, and both results come from the one call.
TEST(SimInquiry, NeighboursAnswerAtTheirTimesAndTheInquiryCompletesAfterItsLength) {
  Sim sim;
  const Micros start = 100s;
  EXPECT_EQ(sim.write(kInquiry, start), Packets{kInquiryStatus});
  EXPECT_EQ(sim.controller().next_deadline(), start + 450ms);
  EXPECT_EQ(sim.advance(start + 449ms), Packets{});
  EXPECT_EQ(sim.advance(start + 450ms), Packets{kPhoneResult});
  EXPECT_EQ(sim.advance(start + 5s), (Packets{kHeadsetResult, kKeyboardResult}));
  // 5 units of 1.28 s.
  EXPECT_EQ(sim.controller().next_deadline(), start + 6400ms);
  EXPECT_EQ(sim.advance(start + 6399ms), Packets{});
  EXPECT_EQ(sim.advance(start + 6400ms), Packets{kInquiryComplete});
  // With the inquiry complete nothing is scheduled, so a caller that sleeps until the next
  // deadline has none to wait for.
  EXPECT_EQ(sim.controller().next_deadline(), std::nullopt);
}

// A single advance far past the end must still send every step, ordered by due time, with the
// completion last. A caller that wakes late loses no result.
TEST(SimInquiry, LateStepsAreAllSentInTimeOrder) {
  Sim sim;
  sim.write(kInquiry, 0s);
  EXPECT_EQ(sim.advance(1h),
            (Packets{kPhoneResult, kHeadsetResult, kKeyboardResult, kInquiryComplete}));
}

// The last two parameter bytes are the length and the response limit. A limit of 2 keeps the third
// neighbour out, although the length of 6.4 s would have let it answer.
TEST(SimInquiry, StopsAtNumResponsesAndAtItsLength) {
  Sim limited;
  limited.write({0x01, 0x01, 0x04, 0x05, 0x33, 0x8b, 0x9e, 0x05, 0x02}, 0s);
  EXPECT_EQ(limited.advance(10s), (Packets{kPhoneResult, kHeadsetResult, kInquiryComplete}));

  // One unit, 1.28 s: only the neighbour that answers after 0.45 s is found.
  Sim short_one;
  // A response limit of 0 means no limit, so the length of one unit alone cuts this inquiry short.
  short_one.write({0x01, 0x01, 0x04, 0x05, 0x33, 0x8b, 0x9e, 0x01, 0x00}, 0s);
  EXPECT_EQ(short_one.advance(1279ms), Packets{kPhoneResult});
  EXPECT_EQ(short_one.advance(1280ms), Packets{kInquiryComplete});
}

// The refusal comes as a Command Status with 0x0c, since Inquiry is answered by that event. Reset
// drops the scheduled results and the completion too: an hour later still nothing has been sent.
TEST(SimInquiry, ASecondInquiryIsDisallowedAndResetCancelsTheFirst) {
  Sim sim;
  sim.write(kInquiry, 0s);
  EXPECT_EQ(sim.write(kInquiry, 400ms), (Packets{{0x04, 0x0f, 0x04, 0x0c, 0x01, 0x01, 0x04}}));
  sim.write(kReset, 400ms);
  EXPECT_EQ(sim.controller().next_deadline(), std::nullopt);
  EXPECT_EQ(sim.advance(1h), Packets{});
}

// Status 0, handle 0x0002, the tester 00:5e:10:57:7e:02, ACL, no encryption.
const Bytes kTesterConnected = {0x04, 0x03, 0x0b, 0x00, 0x02, 0x00, 0x02,
                                0x7e, 0x57, 0x10, 0x5e, 0x00, 0x01, 0x00};

// Builds the ACL packet the host receives from the tester, with the payload's start value as its
// only variable. The bytes 02 20 hold the handle in the low twelve bits and the packet boundary
// flag above them, and 0x11 is the length 17.
Bytes tester_acl(std::uint8_t first) {
  // Handle 0x0002, packet boundary "first, flushable", 17 bytes counting up from first.
  Bytes packet = {0x02, 0x02, 0x20, 0x11, 0x00};
  // The sum is an int, so it is cast back to a byte. The highest start used, 136, ends at 152 and
  // does not wrap.
  for (std::uint8_t i = 0; i < 17; ++i) packet.push_back(static_cast<std::uint8_t>(first + i));
  return packet;
}

// The tester needs three things: test mode, page scan and a filter that accepts connections by
// itself. With all at 0 s it connects at 200 ms and sends its first packet by 300 ms. Each packet
// starts 17 higher than the one before, from 17 to 136, which makes eight; seven of them and the
// disconnection are left for the last advance.
TEST(SimDeviceUnderTest, TesterConnectsLoopsBackAclDataAndLeaves) {
  Sim sim;
  sim.write({0x01, 0x03, 0x18, 0x00}, 0s);
  sim.write({0x01, 0x1a, 0x0c, 0x01, 0x03}, 0s);
  sim.write({0x01, 0x05, 0x0c, 0x03, 0x02, 0x00, 0x02}, 0s);
  EXPECT_EQ(sim.advance(199ms), Packets{});
  EXPECT_EQ(sim.advance(200ms), Packets{kTesterConnected});
  EXPECT_EQ(sim.advance(300ms), Packets{tester_acl(17)});
  Packets rest = sim.advance(10s);
  ASSERT_EQ(rest.size(), 8U);
  EXPECT_EQ(rest[0], tester_acl(34));
  EXPECT_EQ(rest[6], tester_acl(136));
  // Disconnection Complete: status 0, handle 0x0002, remote user terminated.
  EXPECT_EQ(rest[7], (Bytes{0x04, 0x05, 0x04, 0x00, 0x02, 0x00, 0x13}));
  EXPECT_EQ(sim.controller().next_deadline(), std::nullopt);
}

// A call at 200 ms would precede the filter here. The write at 250 ms returns only the filter's
// own answer, and the connection comes at 250 + 200 = 450 ms, not at once.
TEST(SimDeviceUnderTest, TesterCallsOnlyAfterTheEventFilterIsAnswered) {
  Sim sim;
  sim.write({0x01, 0x03, 0x18, 0x00}, 0s);
  sim.write({0x01, 0x1a, 0x0c, 0x01, 0x03}, 0s);
  // The filter comes after the tester's call was due: the tester waited for it, and calls the
  // usual delay after it.
  EXPECT_EQ(sim.write({0x01, 0x05, 0x0c, 0x03, 0x02, 0x00, 0x02}, 250ms),
            (Packets{{0x04, 0x0e, 0x04, 0x01, 0x05, 0x0c, 0x00}}));
  EXPECT_EQ(sim.advance(449ms), Packets{});
  EXPECT_EQ(sim.advance(450ms), Packets{kTesterConnected});
}

// Scan enable 0x02 is page scan alone, which is enough for the tester to call. With no filter set,
// the request goes to the host and nothing follows it, even after an hour, because no one accepts.
TEST(SimDeviceUnderTest, WithoutAutoAcceptTheTesterOnlyAsksToConnect) {
  Sim sim;
  sim.write({0x01, 0x03, 0x18, 0x00}, 0s);
  sim.write({0x01, 0x1a, 0x0c, 0x01, 0x02}, 0s);
  // Connection Request: the tester's address, its class of device, ACL.
  EXPECT_EQ(
      sim.advance(1h),
      (Packets{{0x04, 0x04, 0x0a, 0x02, 0x7e, 0x57, 0x10, 0x5e, 0x00, 0x00, 0x1f, 0x00, 0x01}}));
}

// Scan enable 0x01 is inquiry scan only: the device could be found but not called. In the second
// half everything but the filter is in place, and Reset at 100 ms comes before the call that was
// due at 200 ms.
TEST(SimDeviceUnderTest, NoTesterWithoutPageScanOrAfterReset) {
  Sim inquiry_scan_only;
  inquiry_scan_only.write({0x01, 0x03, 0x18, 0x00}, 0s);
  inquiry_scan_only.write({0x01, 0x1a, 0x0c, 0x01, 0x01}, 0s);
  EXPECT_EQ(inquiry_scan_only.advance(1h), Packets{});

  Sim reset;
  reset.write({0x01, 0x03, 0x18, 0x00}, 0s);
  reset.write({0x01, 0x1a, 0x0c, 0x01, 0x03}, 0s);
  reset.write(kReset, 100ms);
  EXPECT_EQ(reset.advance(1h), Packets{});
}

// A hook that returns true passes the command on to the next one; false ends the handling there.
// The second hook sends its own answer and returns false, so neither the third hook nor the
// built-in answer runs, and one packet with status 0x03 comes out.
TEST(SimHooks, AnswerOrDropTheirOpcodeInTheOrderAdded) {
  Sim sim;
  std::vector<std::string> seen;
  sim.controller().add_hook(0x0c03,
                            [&](Controller&, std::uint16_t, std::span<const std::uint8_t>, Micros) {
                              seen.push_back("first");
                              return true;
                            });
  sim.controller().add_hook(
      0x0c03, [&](Controller& c, std::uint16_t op, std::span<const std::uint8_t>, Micros) {
        seen.push_back("second");
        const std::uint8_t status = 0x03;  // hardware failure
        c.send_command_complete(op, std::span(&status, 1));
        return false;
      });
  sim.controller().add_hook(0x0c03,
                            [&](Controller&, std::uint16_t, std::span<const std::uint8_t>, Micros) {
                              seen.push_back("third");
                              return true;
                            });
  EXPECT_EQ(sim.write(kReset), (Packets{{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x03}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  // Other opcodes are untouched.
  EXPECT_EQ(sim.write({0x01, 0x03, 0x18, 0x00}),
            (Packets{{0x04, 0x0e, 0x04, 0x01, 0x03, 0x18, 0x00}}));
}

// A hook added without an opcode sees each command, here two from a single write. Returning false
// suppresses the built-in answers, so the write yields no packets.
TEST(SimHooks, SeeTheParametersOfEveryCommandWhenAddedForAll) {
  Sim sim;
  std::vector<Bytes> seen;
  sim.controller().add_hook(std::nullopt, [&](Controller&, std::uint16_t op,
                                              std::span<const std::uint8_t> parameters, Micros) {
    // The opcode is put back in wire order, low byte first, so that an entry reads like the
    // command without its type and length.
    Bytes entry = {static_cast<std::uint8_t>(op & 0xff), static_cast<std::uint8_t>(op >> 8)};
    entry.insert(entry.end(), parameters.begin(), parameters.end());
    seen.push_back(entry);
    return false;
  });
  EXPECT_EQ(sim.write({0x01, 0x1a, 0x0c, 0x01, 0x03, 0x01, 0x03, 0x0c, 0x00}), Packets{});
  EXPECT_EQ(seen, (std::vector<Bytes>{{0x1a, 0x0c, 0x03}, {0x03, 0x0c}}));
}

// Every row of the command table in every scenario that answers: a command of a wrong
// parameter length is refused in the row's answer (Inquiry's a Command Status, the others' a
// Command Complete), one the scenario takes away is unknown, and Read_Local_Supported_Commands
// lists exactly the bits of the rows left.
TEST(SimCommandTable, RefusesWrongLengthsAndListsExactlyTheCommandsLeft) {
  for (const bthw::sim::Scenario& scenario : bthw::sim::scenarios()) {
    // This scenario answers nothing, so there would be no refusal to compare.
    if (scenario.name == "silent") continue;
    SCOPED_TRACE(std::string(scenario.name));
    // One controller serves the whole table. This works because each command sent in the loop is
    // meant to be refused, so none starts a test or an inquiry that would change a later answer.
    Sim sim(scenario.name);
    // Starts as 64 zero bytes, the size of the supported commands bitmap, and collects the bits of
    // the commands that turn out to be known.
    Bytes listed(64);
    int taken_away = 0;
    for (const Controller::Command& command : Controller::commands()) {
      const auto op_low = static_cast<std::uint8_t>(command.opcode & 0xff);
      const auto op_high = static_cast<std::uint8_t>(command.opcode >> 8);
      const bool status = command.answer == Controller::Answer::kStatus;
      EXPECT_EQ(status, command.opcode == bthw::sim::kOpInquiry);
      const Packets unknown = {{0x04, 0x0f, 0x04, 0x01, 0x01, op_low, op_high}};
      const Packets refused = {status ? Bytes{0x04, 0x0f, 0x04, 0x12, 0x01, op_low, op_high}
                                      : Bytes{0x04, 0x0e, 0x04, 0x01, op_low, op_high, 0x12}};
      // One byte too many and one too few; no bytes for the command that checks its own.
      std::vector<std::size_t> lengths = {command.parameter_length + 1};
      // kAnyLength is a marker, not a length, so one more than it means nothing. The list is
      // replaced by the single length 0, which the command's own check has to refuse.
      if (command.parameter_length == Controller::kAnyLength) lengths = {0};
      // A command without parameters has no shorter form, and subtracting from zero would wrap
      // around.
      if (command.parameter_length > 0 && command.parameter_length != Controller::kAnyLength) {
        lengths.push_back(command.parameter_length - 1);
      }
      bool known = true;
      for (const std::size_t length : lengths) {
        Bytes bytes = {0x01, op_low, op_high, static_cast<std::uint8_t>(length)};
        // The header states the same wrong length that the packet really has. If the two differed,
        // the input would be framed wrongly and the following commands with it.
        bytes.resize(4 + length);
        const Packets reply = sim.write(bytes);
        // Whether a command was taken away is learned from the reply, not from the scenario's
        // data, so the bitmap is checked against what the controller really does.
        if (reply == unknown) {
          known = false;
        } else {
          EXPECT_EQ(reply, refused) << "opcode " << command.opcode << ", length " << length;
        }
      }
      if (!known) ++taken_away;
      if (known && command.supported) {
        // A command's place in the bitmap is an octet and a bit within it; bit 3, for example,
        // adds 0x08 to that octet.
        listed[command.supported->octet] |= static_cast<std::uint8_t>(1U << command.supported->bit);
      }
    }
    // Checks both directions: the foreign scenario must lack at least one command, and the other
    // scenarios may lack none.
    EXPECT_EQ(taken_away > 0, scenario.name == "foreign");
    // The event length 0x44 = 68 is the packet count, the opcode and the status, 4 bytes, plus the
    // 64 of the bitmap.
    Bytes answer = {0x04, 0x0e, 0x44, 0x01, 0x02, 0x10, 0x00};
    answer.insert(answer.end(), listed.begin(), listed.end());
    EXPECT_EQ(sim.write({0x01, 0x02, 0x10, 0x00}), Packets{answer});
  }
}

// Comparing addresses shows that the lookup returns the entry of the list itself, not a copy, and
// that no two scenarios share a name, since the second would find the first.
TEST(SimScenarios, AreFoundByNameWithDefaultFirst) {
  ASSERT_FALSE(bthw::sim::scenarios().empty());
  EXPECT_EQ(bthw::sim::scenarios()[0].name, "default");
  for (const auto& scenario : bthw::sim::scenarios()) {
    EXPECT_EQ(bthw::sim::find_scenario(scenario.name), &scenario);
    EXPECT_FALSE(scenario.summary.empty());
  }
  EXPECT_EQ(bthw::sim::find_scenario("nonexistent"), nullptr);
  EXPECT_EQ(bthw::sim::find_scenario(""), nullptr);
}

// Neither the immediate answers nor the delayed steps of an inquiry may appear, so a host facing
// this scenario depends on its own timeout.
TEST(SimScenarios, SilentAnswersNothing) {
  Sim sim("silent");
  EXPECT_EQ(sim.write(kReset), Packets{});
  EXPECT_EQ(sim.write(kInquiry), Packets{});
  EXPECT_EQ(sim.advance(1h), Packets{});
}

// The inquiry still runs and completes; only the results between status and completion are absent.
TEST(SimScenarios, AloneFindsNobody) {
  Sim sim("alone");
  EXPECT_EQ(sim.write(kInquiry, 0s), Packets{kInquiryStatus});
  EXPECT_EQ(sim.advance(1h), Packets{kInquiryComplete});
}

// The refusal is a Command Status with 0x01, even for commands normally answered by a Command
// Complete, so a host must accept either event. Reset at the end shows that the standard commands
// remain.
TEST(SimScenarios, ForeignKnowsNoVendorOrLeTestCommand) {
  Sim sim("foreign");
  EXPECT_EQ(sim.write(rf_test(0x00)), (Packets{{0x04, 0x0f, 0x04, 0x01, 0x01, 0x0d, 0xfc}}));
  EXPECT_EQ(sim.write({0x01, 0x79, 0xfc, 0x06, 0x07, 0x80, 0x00, 0x06, 0x05, 0x07}),
            (Packets{{0x04, 0x0f, 0x04, 0x01, 0x01, 0x79, 0xfc}}));
  EXPECT_EQ(sim.write(kLeTx), (Packets{{0x04, 0x0f, 0x04, 0x01, 0x01, 0x1e, 0x20}}));
  EXPECT_EQ(sim.write(kLeRx), (Packets{{0x04, 0x0f, 0x04, 0x01, 0x01, 0x1d, 0x20}}));
  EXPECT_EQ(sim.write(kLeEnd), (Packets{{0x04, 0x0f, 0x04, 0x01, 0x01, 0x1f, 0x20}}));
  EXPECT_EQ(sim.write({0x01, 0x33, 0x20, 0x03, 0x13, 0x01, 0x00}),
            (Packets{{0x04, 0x0f, 0x04, 0x01, 0x01, 0x33, 0x20}}));
  EXPECT_EQ(sim.write({0x01, 0x34, 0x20, 0x04, 0x13, 0x25, 0x00, 0x01}),
            (Packets{{0x04, 0x0f, 0x04, 0x01, 0x01, 0x34, 0x20}}));
  EXPECT_EQ(sim.write(kReset), (Packets{{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00}}));
}

// What the controller lacks is unsupported (0x11), unlike a value outside a field's range
// (0x12); what it has still works.
TEST(SimScenarios, LeNoCodedRefusesWhatItLacks) {
  Sim sim("le-no-coded");
  const auto answer = [&](const Bytes& command) {
    const Packets reply = sim.write(command);
    // A Command Complete with only a status is 7 bytes long and has it at index 6. A Command
    // Status is as long but has the opcode's high byte there, 0x20 for these commands, which
    // matches no expected value; -1 stands for any other shape.
    if (reply.size() != 1 || reply[0].size() != 7) return -1;
    // A test that was accepted has to be ended, or the next start would get 0x0c instead of the
    // status being checked.
    if (reply[0][6] == 0x00) sim.write(kLeEnd);
    return int{reply[0][6]};
  };
  EXPECT_EQ(answer({0x01, 0x33, 0x20, 0x03, 0x13, 0x03, 0x00}), 0x11);  // Rx on LE Coded
  EXPECT_EQ(answer({0x01, 0x33, 0x20, 0x03, 0x13, 0x02, 0x01}), 0x11);  // stable index
  // PHY 0x04 is outside the receiver's range whatever the controller supports, so the range check
  // decides, although LE Coded is lacking too. For the transmitter 0x04 is a valid value and gets
  // 0x11.
  EXPECT_EQ(answer({0x01, 0x33, 0x20, 0x03, 0x13, 0x04, 0x00}), 0x12);
  EXPECT_EQ(answer({0x01, 0x34, 0x20, 0x04, 0x13, 0x25, 0x00, 0x03}), 0x11);  // Tx S=8
  EXPECT_EQ(answer({0x01, 0x34, 0x20, 0x04, 0x13, 0x25, 0x00, 0x04}), 0x11);  // Tx S=2
  EXPECT_EQ(answer({0x01, 0x34, 0x20, 0x04, 0x13, 0x26, 0x00, 0x01}), 0x11);  // 38 bytes
  EXPECT_EQ(answer({0x01, 0x34, 0x20, 0x04, 0x13, 0x25, 0x00, 0x05}), 0x12);
  // The accepted commands stay within what is left: LE 2M with the standard modulation index, and
  // a payload of 37 bytes, one below the refused 38.
  EXPECT_EQ(answer({0x01, 0x33, 0x20, 0x03, 0x13, 0x02, 0x00}), 0x00);
  EXPECT_EQ(answer({0x01, 0x34, 0x20, 0x04, 0x13, 0x25, 0x07, 0x02}), 0x00);
  EXPECT_EQ(answer(kLeRx), 0x00);
}

TEST(SimScenarios, LeLongPacketsTesterSendsTheLongestPayloads) {
  Sim sim("le-long-packets");
  // The air time is 1064 us, and 1064 + 249 = 1313 needs three slots of 625 us. The count 16000 is
  // 0x3e80, sent as 80 3e.
  sim.write({0x01, 0x33, 0x20, 0x03, 0x13, 0x02, 0x00}, 0s);
  // 255 bytes on LE 2M: one packet per 1875 us, 16000 in 30 s.
  EXPECT_EQ(sim.write(kLeEnd, 30s),
            (Packets{{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x80, 0x3e}}));
  // The first-generation receiver test stays at 625 us.
  sim.write(kLeRx, 40s);
  EXPECT_EQ(sim.write(kLeEnd, 41s),
            (Packets{{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x40, 0x06}}));
}

}  // namespace
