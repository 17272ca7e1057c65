// Open-file-description locks (fcntl F_OFD_*) on two bytes of the lock file: byte 0, held
// exclusively by the tool that has the tester; byte 1, held shared by each tool waiting for it.
// The locks go with the open file, so a tool that ends for any reason lets the next fixture's
// have the tester. A tool that had the tester and wants it again while others wait lets one of
// them have it first, so that a fixture whose steps follow one another closely does not keep it
// for its unit's whole run.
#include "tester/shared.h"

#include <fcntl.h>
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
// The longest a tool that had the tester waits for a waiting one to take it.
constexpr int kMostYieldMs = 1000;
constexpr off_t kTesterByte = 0;
constexpr off_t kWaitingByte = 1;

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
    if (held) let_go();
    held_ = false;
  }
  bool hold(std::string& error) override {
    if (held_) return true;
    held_ = take_or_say(error);
    return held_;
  }
  void release() override {
    if (held_) let_go();
    held_ = false;
  }

 private:
  static struct flock one_byte(off_t byte, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
  }
  // The byte locked as `type` (F_WRLCK, F_RDLCK, F_UNLCK); false when another holds it.
  bool set(off_t byte, short type) {
    struct flock lock = one_byte(byte, type);
    return ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  // Whether another tool holds the byte, as `type` would conflict with.
  bool others_on(off_t byte, short type) {
    struct flock lock = one_byte(byte, type);
    return ::fcntl(fd_, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  }

  void let_go() {
    set(kTesterByte, F_UNLCK);
    had_it_last_ = true;
  }

  // Polls for the lock, so that a stop is seen while another fixture holds it.
  bool take(int most_ms, bool stoppable) {
    int waited = 0;
    const auto pause = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
      waited += kLockPollMs;
    };
    const auto stopped = [&] { return stoppable && stop_ && stop_(); };
    // A waiting tool's turn first: until one has taken the tester, or none waits any more.
    if (had_it_last_) {
      while (others_on(kWaitingByte, F_WRLCK) && !others_on(kTesterByte, F_WRLCK) &&
             waited < kMostYieldMs && !stopped()) {
        pause();
      }
    }
    had_it_last_ = false;
    set(kWaitingByte, F_RDLCK);
    bool got = false;
    // A stop ends the wait even as the tester comes free: the step it was for is not begun.
    while (!got && (most_ms < 0 || waited < most_ms) && !stopped()) {
      got = set(kTesterByte, F_WRLCK);
      if (got || (errno != EAGAIN && errno != EACCES && errno != EINTR)) break;
      pause();
    }
    const int why = errno;
    set(kWaitingByte, F_UNLCK);
    errno = why;
    return got;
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
    let_go();
    return ok;
  }

  std::unique_ptr<Tester> inner_;
  int fd_;
  StopAsked stop_;
  bool held_ = false;
  bool had_it_last_ = false;  // this tool let the tester go last and has not asked since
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
