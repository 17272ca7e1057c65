// The embedded simulated controller behind a descriptor: its clock runs from the open,
// scaled, and a read waits for the controller's next packets until its deadline, which is the
// timeout in simulated time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "link.h"
#include "sim_controller.h"

namespace bthw::transport {
namespace {

class SimLink;

// The simulated controller opened last, for the RF tester's functions.
struct Latest {
  std::mutex mutex;
  SimLink* link = nullptr;
};
Latest& latest() {
  static Latest instance;
  return instance;
}

class SimLink final : public Link {
 public:
  explicit SimLink(const Settings& settings)
      : wait_(real_wait(settings)),
        time_scale_(settings.time_scale),
        origin_(Clock::now()),
        controller_(*settings.scenario, [this](std::span<const std::uint8_t> packet) {
          // Called with mutex_ held.
          tap_.pass(Direction::kReceived, packet);
          output_.insert(output_.end(), packet.begin(), packet.end());
        }) {
    for (const auto& [channel, fraction] : settings.le_rx_loss) {
      controller_.set_le_rx_loss(channel, fraction);
    }
    std::lock_guard lock(latest().mutex);
    latest().link = this;
  }
  ~SimLink() override {
    std::lock_guard lock(latest().mutex);
    if (latest().link == this) latest().link = nullptr;
  }

  // The RF tester's view, at the controller's present time.
  std::optional<sim::Transmission> transmission() {
    std::lock_guard lock(mutex_);
    controller_.advance(simulated(Clock::now()));
    return controller_.transmission();
  }
  bool tester_sends(std::uint64_t packets, double level_dbm) {
    std::lock_guard lock(mutex_);
    controller_.advance(simulated(Clock::now()));
    return controller_.tester_sends(packets, level_dbm);
  }

  std::int32_t send(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    if (closed_) return fail(EBADF);
    tap_.pass(Direction::kSent, bytes);
    controller_.receive_h4(bytes, simulated(Clock::now()));
    record_state();
    arrived_.notify_all();
    return static_cast<std::int32_t>(bytes.size());
  }

  std::int32_t receive(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mutex_);
    std::size_t got = 0;
    const Deadline give_up(wait_);
    while (got < buffer.size()) {
      if (closed_) return failed_receive(EBADF);
      const Clock::time_point now = Clock::now();
      controller_.advance(simulated(now));
      if (!output_.empty()) {
        while (got < buffer.size() && !output_.empty()) {
          buffer[got++] = output_.front();
          output_.pop_front();
        }
        continue;
      }
      if (now >= give_up.at()) return failed_receive(ETIMEDOUT);
      Clock::time_point wake = give_up.at();
      if (const auto due = controller_.next_deadline(); due) wake = std::min(wake, real(*due));
      arrived_.wait_until(lock, wake);
    }
    return static_cast<std::int32_t>(buffer.size());
  }

  void shut_down() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    arrived_.notify_all();
  }

 private:
  // For tests of what a program leaves the controller in: BTHW_SIM_STATE names a file that
  // holds the controller's state line after every write to it.
  void record_state() {
    if (state_path_ == nullptr || *state_path_ == '\0') return;
    const std::string line = controller_.state_line() + "\n";
    const int fd = open(state_path_, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const ssize_t written = write(fd, line.data(), line.size());
    static_cast<void>(written);
    close(fd);
  }

  static std::int32_t fail(int error) {
    errno = error;
    return -1;
  }

  std::int32_t failed_receive(int error) {
    tap_.drop(Direction::kReceived);
    return fail(error);
  }

  // The timeout is simulated time, so that a faster clock also shortens an idle read; never
  // below a millisecond of real time, so that an idle reader does not spin.
  static Clock::duration real_wait(const Settings& settings) {
    const std::chrono::duration<double, std::milli> scaled = settings.timeout * settings.time_scale;
    return std::max<Clock::duration>(std::chrono::ceil<Clock::duration>(scaled),
                                     std::chrono::milliseconds(1));
  }

  sim::Micros simulated(Clock::time_point at) const {
    const std::chrono::duration<double, std::micro> elapsed = at - origin_;
    return std::chrono::floor<sim::Micros>(elapsed / time_scale_);
  }
  // The first real instant at which the simulated clock shows at least this time.
  Clock::time_point real(sim::Micros simulated_time) const {
    const std::chrono::duration<double, std::micro> scaled = simulated_time * time_scale_;
    return origin_ + std::chrono::ceil<Clock::duration>(scaled) + std::chrono::microseconds(1);
  }

  const Clock::duration wait_;
  const double time_scale_;
  const Clock::time_point origin_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::uint8_t> output_;
  bool closed_ = false;
  const char* state_path_ = std::getenv("BTHW_SIM_STATE");
  sim::Controller controller_;
};

}  // namespace

std::unique_ptr<Link> open_sim(const Settings& settings) {
  return std::make_unique<SimLink>(settings);
}

std::optional<sim::Transmission> sim_transmission() {
  std::lock_guard lock(latest().mutex);
  if (latest().link == nullptr) return std::nullopt;
  return latest().link->transmission();
}

bool sim_tester_sends(std::uint64_t packets, double level_dbm) {
  std::lock_guard lock(latest().mutex);
  return latest().link != nullptr && latest().link->tester_sends(packets, level_dbm);
}

}  // namespace bthw::transport
