// A plan run's record, whole however the run ends.
#include "station/keeper.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "controller/waiter.h"
#include "log/console.h"
#include "log/log_sink.h"
#include "record/files.h"
#include "station/runner.h"

namespace bthw::tool {

RecordKeeper::RecordKeeper(record::RecordSession& session, const Plan& plan,
                           const record::Record& run)
    : session_(session), plan_(plan), run_(run) {
  const std::lock_guard lock(mutex_);
  write_progress();
}

void RecordKeeper::set_log(int fd) {
  const std::lock_guard lock(mutex_);
  log_fd_ = fd;
  // A negative descriptor is only remembered: the log sink stays as it was and close_log() has
  // nothing to close.
  if (fd >= 0) log::set_file(fd);
}

void RecordKeeper::progress(const record::Record& run) {
  const std::lock_guard lock(mutex_);
  // A progress write after the finish would put a record marked not complete over the whole one.
  if (finished_) return;
  run_ = run;
  running_ = false;
  write_progress();
}

// Nothing is written here; the copy and the start time are kept for finish_now(). An empty step
// list leaves running_ false, so that finish_now() never takes back() of no steps.
void RecordKeeper::starting(const record::Record& run) {
  const std::lock_guard lock(mutex_);
  run_ = run;
  running_ = !run.steps.empty();
  running_since_ = now();
}

// Called with the lock held.
void RecordKeeper::write_progress() {
  if (finished_) return;
  std::string why;
  if (!session_.progress(run_, why)) {
    console::err("bt-hw-test: the record: " + why);
  }
}

// Called with the lock held: every line so far in the log file, which is then closed.
void RecordKeeper::close_log() {
  // The sink lets go of the descriptor before it is closed, so no line goes to a closed one.
  log::set_file(-1);
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
}

bool RecordKeeper::finish(const record::Record& run, record::Record& written, std::string& error) {
  const std::lock_guard lock(mutex_);
  if (finished_) return true;
  // Set before the write, so a write that fails is not tried again by either path.
  finished_ = true;
  close_log();
  written = run;
  return session_.finish(written, error);
}

void RecordKeeper::finish_now(int signal, const std::string& why) {
  const std::lock_guard lock(mutex_);
  if (finished_ || !session_.active()) return;
  finished_ = true;
  close_log();
  record::Record run = run_;
  std::optional<record::Step> current;
  if (running_) {
    // cut_short() appends its own aborted copy, so the step comes off the list first; left on, it
    // would stand there twice and hide one planned step as not reached. Started at 12 s and
    // running for 3 s, it gives a run of 15 s.
    current = std::move(run.steps.back());
    run.steps.pop_back();
    current->duration_s = now() - running_since_;
    run.duration_s = current->started_s + current->duration_s;
  }
  run = cut_short(plan_, std::move(run), current ? &*current : nullptr, signal,
                  "interrupted: " + why + ", the controller left as it was");
  run.error = "the process ended at once: " + why;
  std::string error;
  if (session_.finish(run, error)) {
    console::err("bt-hw-test: record in " + session_.dir());
  } else {
    console::err("bt-hw-test: the record was not written: " + error);
  }
}

}  // namespace bthw::tool
