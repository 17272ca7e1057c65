// General inquiry: the command, and BT_Inquiry_Thread, which hands each found address and the
// inquiry's end to the caller's function.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>

#include "bluetooth_hw_test.h"
#include "link/exchange.h"
#include "link/h4.h"
#include "link/log.h"
#include "link/packet_reader.h"
#include "link/reader_thread.h"

extern "C" void* BT_Inquiry_Thread(void* callback);

namespace bthw::testmode {
namespace {

constexpr const char* kInquiryLabel = "BT_Inquiry";
constexpr const char* kInquiryThreadLabel = "BT_Inquiry_Thread";

constexpr std::array<std::uint8_t, 9> kInquiryCommand = {
    0x01,              // command packet
    0x01, 0x04,        // opcode 0x0401 (OGF 0x01 link control, OCF 0x001), low byte first
    0x05,              // 5 parameter bytes
    0x33, 0x8b, 0x9e,  // LAP 0x9e8b33, the General Inquiry Access Code, low byte first
    0x05,              // Inquiry_Length: 5 units of 1.28 s
    0x0a,              // Num_Responses: at most 10
};
// Sent only: the Command Status and every later event are the thread's to read.
constexpr link::Exchange kInquiry = {
    kInquiryLabel, BTHW_NUMBER_LINE(kError, "%s: Send inquiry command fails errno %d\n"), {}};

// Indicator, event code, parameter length and at most 253 parameter bytes.
constexpr std::size_t kEventBufferLength = 256;
constexpr std::size_t kStatusOffset = 3;
// BD_ADDR of an Inquiry Result's single response, least significant byte first.
constexpr std::size_t kAddressOffset = 4;
constexpr std::size_t kAddressLineLength = 30;
constexpr const char* kCompletionLine = "---Inquiry completed---\n";

// What the thread does with an event that it accepts.
enum class OnAccepted { kPassOver, kReportAddress, kComplete };

using LengthLine = void (*)(int length);
using StatusLine = void (*)(unsigned status);

// An event the thread acts on: the one parameter length it accepts, and what then.
struct EventRule {
  std::uint8_t code;
  std::uint8_t parameter_length;
  LengthLine length_failure;  // ERROR line taking the length
  StatusLine status_failure;  // ERROR line taking a non-zero Status; null when not tested
  OnAccepted action;          // what the thread does with an event that passed its checks
};

constexpr std::array kEventRules = {
    // Acknowledges the command; its opcode is not looked at.
    EventRule{h4::kEventCommandStatus, 4,
              [](int length) {
                BTHW_LOG(kError, "%s: Unexpected command status event len %d", kInquiryThreadLabel,
                         length);
              },
              [](unsigned status) {
                BTHW_LOG(kError, "%s: Unexpected command status %02x", kInquiryThreadLabel, status);
              },
              OnAccepted::kPassOver},
    // Exactly one response.
    EventRule{h4::kEventInquiryResult, 15,
              [](int length) {
                BTHW_LOG(kError, "%s: Unexpected inquiry result event len %d", kInquiryThreadLabel,
                         length);
              },
              nullptr, OnAccepted::kReportAddress},
    EventRule{h4::kEventInquiryComplete, 1,
              [](int length) {
                BTHW_LOG(kError, "%s: Unexpected inquiry complete event len %d",
                         kInquiryThreadLabel, length);
              },
              [](unsigned status) {
                BTHW_LOG(kError, "%s: Unexpected inquiry complete status %02x", kInquiryThreadLabel,
                         status);
              },
              OnAccepted::kComplete},
};

void report_address(std::span<const std::uint8_t> event, HW_TEST_BT_InquiryCallback report) {
  const auto address = event.subspan(kAddressOffset, 6);
  std::array<char, kAddressLineLength> line{};
  // Shown most significant byte first.
  std::snprintf(line.data(), line.size(), "    %02x:%02x:%02x:%02x:%02x:%02x\n",
                static_cast<unsigned>(address[5]), static_cast<unsigned>(address[4]),
                static_cast<unsigned>(address[3]), static_cast<unsigned>(address[2]),
                static_cast<unsigned>(address[1]), static_cast<unsigned>(address[0]));
  report(line.data());
}

// True to read the next event; completed is set when the inquiry has ended well.
bool act_on(std::span<const std::uint8_t> event, HW_TEST_BT_InquiryCallback report,
            bool& completed) {
  const std::uint8_t code = event[1];
  const std::uint8_t parameter_length = event[2];
  const EventRule* rule = nullptr;
  for (const EventRule& candidate : kEventRules) {
    if (candidate.code == code) rule = &candidate;
  }
  if (rule == nullptr) {
    BTHW_LOG(kDebug, "%s: Unexpected event %02x\n", kInquiryThreadLabel,
             static_cast<unsigned>(code));
    return true;
  }
  if (parameter_length != rule->parameter_length) {
    rule->length_failure(static_cast<int>(parameter_length));
    return false;
  }
  if (rule->status_failure != nullptr && event[kStatusOffset] != 0) {
    rule->status_failure(static_cast<unsigned>(event[kStatusOffset]));
    return false;
  }
  switch (rule->action) {
    case OnAccepted::kPassOver:
      return true;
    case OnAccepted::kReportAddress:
      report_address(event, report);
      return true;
    case OnAccepted::kComplete:
      completed = true;
      return false;
  }
  return false;
}

}  // namespace
}  // namespace bthw::testmode

using namespace bthw::testmode;

extern "C" void* BT_Inquiry_Thread(void* callback) {
  const auto report = std::bit_cast<HW_TEST_BT_InquiryCallback>(callback);
  bthw::link::begin_reader(bthw::link::bt_inquiry_thread);
  bthw::log::trace_entry(kInquiryThreadLabel);
  std::array<std::uint8_t, kEventBufferLength> event{};
  bool completed = false;
  bthw::link::read_until_stopped(
      bthw::link::bt_inquiry_thread, kInquiryThreadLabel, std::span(&bthw::link::kEventPacket, 1),
      event,
      [&](std::span<const std::uint8_t> packet) { return act_on(packet, report, completed); });
  // Done with the link: a caller woken by the completion line may start the next reader, which
  // joins this thread first.
  bthw::link::end_reading(bthw::link::bt_inquiry_thread);
  if (completed) {
    report(kCompletionLine);
    // Ends a running monitor as well.
    bthw::link::request_stop(true);
  }
  // Only now, with the caller's function returned, has the thread ended: calls from inside the
  // callback are known as its own until here.
  bthw::link::finish_reader(bthw::link::bt_inquiry_thread);
  return nullptr;
}

extern "C" int HW_TEST_BT_Inquiry(HW_TEST_BT_InquiryCallback callback) {
  // Two readers on one link would split each other's packets: a reader still running is not
  // competed with; one that has ended is joined before the next starts. A call from inside the
  // callback is refused the same way, as its thread still runs.
  if (!bthw::link::begin(kInquiryLabel)) return 0;
  if (callback == nullptr) {
    BTHW_LOG(kError, "%s: Inquiry callback is null!\n", kInquiryLabel);
    return 0;
  }
  if (!bthw::link::no_reader_running(kInquiryLabel)) return 0;
  if (!bthw::link::run(kInquiry, kInquiryCommand)) return 0;
  // Without its thread the caller would wait for lines that never come: that is reported.
  return bthw::link::start_reader(kInquiryLabel, bthw::link::bt_inquiry_thread, BT_Inquiry_Thread,
                                  std::bit_cast<void*>(callback))
             ? 1
             : 0;
}
