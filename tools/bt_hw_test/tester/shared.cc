// flock(2) around each call or each hold: the lock goes with the open file, so a tool that ends
// for any reason lets the next fixture's have the tester.
#include "tester/shared.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace bthw::tool::tester {

namespace {

constexpr int kLockPollMs = 20;
// stop() never fails: it waits this long for the tester at most, then goes on without the lock.
constexpr int kStopWaitMs = 5000;

class Shared final : public Tester {
 public:
  Shared(std::unique_ptr<Tester> inner, int fd, StopAsked stop)
      : inner_(std::move(inner)), fd_(fd), stop_(std::move(stop)) {}
  ~Shared() override { ::close(fd_); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const char* kind() const override { return inner_->kind(); }
  bool identify(std::string& identity, std::string& error) override {
    return locked(error, [&] { return inner_->identify(identity, error); });
  }
  bool reset(std::string& error) override {
    return locked(error, [&] { return inner_->reset(error); });
  }
  bool measure_tx(const TxFacts& facts, Measurements& measured, std::string& error) override {
    return locked(error, [&] { return inner_->measure_tx(facts, measured, error); });
  }
  bool send_packets(const SendOrder& order, std::uint64_t& sent, std::string& error) override {
    return locked(error, [&] { return inner_->send_packets(order, sent, error); });
  }
  void stop() override {
    const bool held = held_ || take(kStopWaitMs, false);
    inner_->stop();
    if (held) ::flock(fd_, LOCK_UN);
    held_ = false;
  }
  bool hold(std::string& error) override {
    if (held_) return true;
    held_ = take_or_say(error);
    return held_;
  }
  void release() override {
    if (held_) ::flock(fd_, LOCK_UN);
    held_ = false;
  }

 private:
  // Polls for the lock, so that a stop is seen while another fixture holds it.
  bool take(int most_ms, bool stoppable) {
    for (int waited = 0; most_ms < 0 || waited < most_ms; waited += kLockPollMs) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      if (stoppable && stop_ && stop_()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
    }
    return false;
  }

  bool take_or_say(std::string& error) {
    if (take(-1, true)) return true;
    error = std::string("the tester this station's fixtures share: ") +
            (stop_ && stop_() ? "stopped while another fixture had it"
                              : std::string("cannot lock it: ") + std::strerror(errno));
    return false;
  }

  // A call inside a hold is the hold's; one outside takes the lock for itself.
  template <typename Call>
  bool locked(std::string& error, Call call) {
    if (held_) return call();
    if (!take_or_say(error)) return false;
    const bool ok = call();
    ::flock(fd_, LOCK_UN);
    return ok;
  }

  std::unique_ptr<Tester> inner_;
  int fd_;
  StopAsked stop_;
  bool held_ = false;
};

}  // namespace

std::unique_ptr<Tester> shared_by_fixtures(std::unique_ptr<Tester> tester,
                                           const std::string& lock_path, StopAsked stop,
                                           std::string& error) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "the tester this station's fixtures share: cannot open its lock " + lock_path + ": " +
            std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<Shared>(std::move(tester), fd, std::move(stop));
}

}  // namespace bthw::tool::tester
