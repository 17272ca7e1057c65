// Every transport call of every operation, made to fail in turn: the operation logs exactly one
// ERROR line, returns 0, makes no further transport call, and the next operation works.
#include <cerrno>
#include <functional>
#include <string>

#include "library.h"

namespace {

using testing_support::Bytes;
using testing_support::LibraryTest;

const Bytes kConnectionComplete = {0x04, 0x03, 0x0b, 0x00, 0x01, 0x00, 0x56,
                                   0x34, 0x12, 0xef, 0xcd, 0xab, 0x01, 0x00};

Bytes command_complete(std::uint8_t low, std::uint8_t high) {
  return {0x04, 0x0e, 0x04, 0x01, low, high, 0x00};
}

// An operation with the well-formed replies that make it succeed.
struct Operation {
  const char* name;
  std::vector<Bytes> replies;
  std::function<int()> call;
};

unsigned int report_0, report_2;
float report_1, report_3;
unsigned short packets;

const Operation kOperations[] = {
    {"Reset", {command_complete(0x03, 0x0c)}, [] { return HW_TEST_BT_reset(); }},
    {"TxOnlyStart",
     {kConnectionComplete, command_complete(0x0d, 0xfc)},
     [] { return HW_TEST_BT_TxOnlyTest_start(0x04, 1, 2, 3, 4); }},
    {"TxOnlyStartType10",
     {command_complete(0x0d, 0xfc)},
     [] { return HW_TEST_BT_TxOnlyTest_start(0x0a, 1, 2, 3, 4); }},
    {"NonSignalRxStart",
     {kConnectionComplete, command_complete(0x0d, 0xfc)},
     [] { return HW_TEST_BT_NonSignalRx_start(1, 2, 3, 4); }},
    {"NonSignalRxEnd",
     {{0x04, 0x0e, 0x14, 0x01, 0x0d, 0xfc, 0x00, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}},
     [] { return HW_TEST_BT_NonSignalRx_end(&report_0, &report_1, &report_2, &report_3); }},
    {"LeTxStart", {command_complete(0x1e, 0x20)}, [] { return HW_TEST_BT_LE_Tx_start(0, 0); }},
    {"LeRxStart", {command_complete(0x1d, 0x20)}, [] { return HW_TEST_BT_LE_Rx_start(0); }},
    {"LeTxEnd",
     {{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x00, 0x00}},
     [] { return HW_TEST_BT_LE_Tx_end(); }},
    {"LeRxEnd",
     {{0x04, 0x0e, 0x06, 0x01, 0x1f, 0x20, 0x00, 0x10, 0x00}},
     [] { return HW_TEST_BT_LE_Rx_end(&packets); }},
};

void queue(const Operation& operation) {
  for (const Bytes& reply : operation.replies) fake::push(reply);
}

std::size_t io_calls() { return fake::traffic().size(); }

class FaultInjection : public LibraryTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(FaultInjection, EachFailedCallEndsTheOperationWithOneErrorLine) {
  const Operation& operation = GetParam();
  queue(operation);
  ASSERT_EQ(operation.call(), 1);
  const std::size_t calls = io_calls();
  ASSERT_EQ(calls, 1 + operation.replies.size());

  for (std::size_t failing = 0; failing < calls; ++failing) {
    SCOPED_TRACE("failing call " + std::to_string(failing));
    forget();
    queue(operation);
    fake::fail_call(failing, EIO);
    EXPECT_EQ(operation.call(), 0);
    const auto errors = logcap::errors();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].find(" errno 5\n"), std::string::npos) << errors[0];
    EXPECT_EQ(io_calls(), failing + 1);

    // What the controller would still have said is gone with the link's state; the next
    // operation starts clean and works.
    forget();
    fake::push(command_complete(0x03, 0x0c));
    EXPECT_EQ(HW_TEST_BT_reset(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultInjection, ::testing::ValuesIn(kOperations),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
