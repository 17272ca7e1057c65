// A reader left inside a read by a close, against the device-node transport
// (fake/node_transport.h): one byte queue for every descriptor, a hand-back that wakes no read
// already waiting, and no lock shared between the hand-back and the reads, so that the thread
// sanitizer sees only the library's own ordering between the stranded reader and the next
// open. The library is loaded at run time by its path, as a calling tool loads it, so that it
// can also be unloaded under such a reader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bluetooth_hw_test.h"
#include "completion_hold.h"
#include "log_capture.h"
#include "node_transport.h"
#include "process.h"

namespace {

namespace completion_hold = testing_support::completion_hold;
using Bytes = std::vector<std::uint8_t>;

const Bytes kResetComplete = {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00};
const Bytes kInquiryComplete = {0x04, 0x01, 0x01, 0x00};

// The library's operations, from its loaded copy.
struct Library {
  void* handle = nullptr;
  int (*init)() = nullptr;
  void (*deinit)() = nullptr;
  int (*reset)() = nullptr;
  int (*inquiry)(HW_TEST_BT_InquiryCallback) = nullptr;
  int (*enter)(unsigned) = nullptr;
};

template <typename Function>
void bind(void* handle, Function& target, const char* name) {
  target = reinterpret_cast<Function>(dlsym(handle, name));
  ASSERT_NE(target, nullptr) << name;
}

void load(Library& library) {
  library.handle = dlopen(BTHW_LIBRARY_PATH, RTLD_NOW);
  ASSERT_NE(library.handle, nullptr) << dlerror();
  bind(library.handle, library.init, "HW_TEST_BT_init");
  bind(library.handle, library.deinit, "HW_TEST_BT_deinit");
  bind(library.handle, library.reset, "HW_TEST_BT_reset");
  bind(library.handle, library.inquiry, "HW_TEST_BT_Inquiry");
  bind(library.handle, library.enter, "HW_TEST_BT_TestMode_enter");
}

bool mapped() {
  void* handle = dlopen(BTHW_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// The lines logged under the label, its entry trace included.
std::vector<std::string> lines_of(const std::string& label) {
  std::vector<std::string> out;
  for (const logcap::Line& line : logcap::lines()) {
    if (line.text.rfind(label + ": ", 0) == 0 || line.text.rfind(label + " #", 0) == 0) {
      out.push_back(line.text);
    }
  }
  return out;
}

void ignore_line(const char*) {}

// A reader started on the open controller, waiting in a read once started.
struct Reader {
  const char* name;
  std::string label;
  std::function<void(Library&)> start;
};
void PrintTo(const Reader& r, std::ostream* out) { *out << r.name; }

const Reader kReaders[] = {
    {"Monitor", "BT_Rx_Thread",
     [](Library& library) {
       node::push({0x04, 0x0e, 0x04, 0x01, 0x79, 0xfc, 0x00});
       node::push({0x04, 0x0e, 0x04, 0x01, 0x03, 0x18, 0x00});
       node::push({0x04, 0x0e, 0x04, 0x01, 0x1a, 0x0c, 0x00});
       node::push({0x04, 0x0e, 0x04, 0x01, 0x05, 0x0c, 0x00});
       ASSERT_EQ(library.enter(3), 1);
     }},
    {"Inquiry", "BT_Inquiry_Thread",
     [](Library& library) { ASSERT_EQ(library.inquiry(ignore_line), 1); }},
};

class Stranded : public ::testing::TestWithParam<Reader> {
 protected:
  void SetUp() override {
    load(library);
    node::reset();
    logcap::clear();
    ASSERT_EQ(library.init(), 1);
  }
  // A reader a failed test left stranded is let go and joined.
  void TearDown() override {
    if (library.handle == nullptr) return;
    node::release_waiting_reads();
    library.init();
    library.deinit();
    dlclose(library.handle);
  }
  Library library;
};

// init, a reader, deinit, init, HW_TEST_BT_reset. The open beside the stranded read is refused
// with one line, and nothing is sent or opened. The stranded read then takes the first byte of
// an event that the old link brings: the reader names it but reads nothing more from any link
// and ends, so that the next open works and its reset gets its whole reply.
TEST_P(Stranded, TheNextControllerLosesNoByteToIt) {
  const Reader& reader = GetParam();
  reader.start(library);
  ASSERT_TRUE(node::wait_for_waiting_reads(1));
  const std::int32_t first = node::opened().back();
  logcap::clear();
  library.deinit();
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{"HW_TEST_BT_deinit: " + reader.label +
                                                       " is still running!\n"});
  EXPECT_EQ(node::restored(), std::vector<std::int32_t>{first});

  logcap::clear();
  const std::size_t sends = node::sends();
  EXPECT_EQ(library.init(), 0);
  EXPECT_EQ(logcap::errors(),
            std::vector<std::string>{"HW_TEST_BT_init: " + reader.label + " is still running!\n"});
  EXPECT_EQ(node::opened().size(), 1U);
  EXPECT_EQ(library.reset(), 0);
  EXPECT_EQ(node::sends(), sends);

  const std::size_t before = node::reads().size();
  logcap::clear();
  node::push({0x04});
  ASSERT_TRUE(node::wait_for_reads(before + 1));
  ASSERT_EQ(library.init(), 1);
  const std::int32_t second = node::opened().back();
  EXPECT_NE(second, first);
  node::push(kResetComplete);
  EXPECT_EQ(library.reset(), 1);
  EXPECT_TRUE(logcap::errors().empty());

  // The stranded read, then the reset's, whole, on the new descriptor; nothing else read.
  const std::vector<node::Read> reads = node::reads();
  ASSERT_EQ(reads.size(), before + 2);
  EXPECT_EQ(reads[before].fd, first);
  EXPECT_EQ(reads[before].bytes, Bytes{0x04});
  EXPECT_EQ(reads[before + 1].fd, second);
  EXPECT_EQ(reads[before + 1].result, 7);
  EXPECT_EQ(reads[before + 1].bytes, kResetComplete);
  EXPECT_EQ(lines_of(reader.label),
            std::vector<std::string>{reader.label + ": Receive HCI event\n"});
  library.deinit();
  EXPECT_TRUE(logcap::errors().empty());
}

// The stranded read fails at last: the reader ends, and the next open joins it and works.
TEST_P(Stranded, ANextOpenAfterTheReadFailedWorksAsUsual) {
  const Reader& reader = GetParam();
  reader.start(library);
  ASSERT_TRUE(node::wait_for_waiting_reads(1));
  library.deinit();
  const std::size_t before = node::reads().size();
  logcap::clear();
  node::release_waiting_reads();
  ASSERT_TRUE(node::wait_for_reads(before + 1));
  ASSERT_EQ(library.init(), 1);
  EXPECT_EQ(logcap::errors(), std::vector<std::string>{reader.label + ": Zero byte read\n"});
  node::push(kResetComplete);
  EXPECT_EQ(library.reset(), 1);
  // A reader starts again.
  reader.start(library);
  EXPECT_TRUE(node::wait_for_waiting_reads(1));
}

INSTANTIATE_TEST_SUITE_P(Readers, Stranded, ::testing::ValuesIn(kReaders),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A reader thread that runs on in the library after deinit: stranded in a read, or in the
// inquiry's callback at the completion line.
struct RunningOn {
  const char* name;
  std::function<void(Library&)> start;
  std::vector<std::string> deinit_errors;
  std::function<void()> let_go;
  std::string last_line;  // the thread's last line, logged after the unload
};
void PrintTo(const RunningOn& r, std::ostream* out) { *out << r.name; }

const RunningOn kRunningOn[] = {
    {"StrandedRead",
     [](Library& library) {
       ASSERT_EQ(library.inquiry(ignore_line), 1);
       ASSERT_TRUE(node::wait_for_waiting_reads(1));
     },
     {"HW_TEST_BT_deinit: BT_Inquiry_Thread is still running!\n"},
     node::release_waiting_reads,
     "BT_Inquiry_Thread: Zero byte read\n"},
    {"CallbackAtCompletion",
     [](Library& library) {
       node::push(kInquiryComplete);
       ASSERT_EQ(library.inquiry(completion_hold::callback), 1);
       ASSERT_TRUE(completion_hold::wait_until_held());
     },
     {},
     completion_hold::let_go,
     ""},
};

class UnloadedUnder : public ::testing::TestWithParam<RunningOn> {};

// The caller unloads the library after such a deinit. The library stays mapped under the
// thread, which goes on in its code and ends; loaded again, the library joins it.
TEST_P(UnloadedUnder, AReaderThatRunsOnEndsInTheLibraryStillMapped) {
  const RunningOn& c = GetParam();
  completion_hold::arm();
  Library library;
  load(library);
  node::reset();
  logcap::clear();
  ASSERT_EQ(library.init(), 1);
  const process::Figures before = process::Figures::now();
  c.start(library);
  logcap::clear();
  library.deinit();
  EXPECT_EQ(logcap::errors(), c.deinit_errors);
  // Not waited for past deinit's bound.
  EXPECT_FALSE(completion_hold::returned());
  ASSERT_EQ(dlclose(library.handle), 0);
  EXPECT_TRUE(mapped());

  c.let_go();
  const process::Figures after = process::Figures::settled(before);
  EXPECT_LE(after.threads, before.threads) << before.compared_with(after);
  if (!c.last_line.empty()) {
    const std::vector<std::string> errors = logcap::errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), c.last_line);
  }

  // Loaded again, it is the same library, which joins the thread and works.
  Library again;
  load(again);
  logcap::clear();
  EXPECT_EQ(again.init(), 1);
  again.deinit();
  EXPECT_TRUE(logcap::errors().empty());
  dlclose(again.handle);
}

INSTANTIATE_TEST_SUITE_P(Threads, UnloadedUnder, ::testing::ValuesIn(kRunningOn),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
