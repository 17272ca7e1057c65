// A plan run's record, whole however the run ends.
#include "station/keeper.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "controller/waiter.h"
#include "log/console.h"
#include "log/log_sink.h"
#include "record/files.h"
#include "station/runner.h"

namespace bthw::tool {

RecordKeeper::RecordKeeper(record::RecordSession& session, const Plan& plan,
                           const RecordContext& context)
    : session_(session), plan_(plan), context_(context) {
  done_.plan_name = plan.name;
  done_.plan_file = plan.file;
  done_.plan_text = plan.text;
  done_.started_utc = record::utc_text(std::time(nullptr));
  const std::lock_guard lock(mutex_);
  write_progress();
}

void RecordKeeper::set_log(int fd) {
  const std::lock_guard lock(mutex_);
  log_fd_ = fd;
  if (fd >= 0) log::set_file(fd);
}

void RecordKeeper::set_context(const RecordContext& context) {
  const std::lock_guard lock(mutex_);
  context_ = context;
  write_progress();
}

void RecordKeeper::progress(const RunRecord& run) {
  const std::lock_guard lock(mutex_);
  if (finished_) return;
  done_ = run;
  current_.reset();
  write_progress();
}

void RecordKeeper::starting(const RunRecord& run, const StepRecord& step) {
  const std::lock_guard lock(mutex_);
  done_ = run;
  current_ = step;
  current_since_ = now();
}

// Called with the lock held.
void RecordKeeper::write_progress() {
  if (finished_) return;
  std::string why;
  if (!session_.progress(record_of(done_, context_), why)) {
    console::err("bt-hw-test: the record: " + why);
  }
}

// Called with the lock held: every line so far in the log file, which is then closed.
void RecordKeeper::close_log() {
  log::set_file(-1);
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
}

bool RecordKeeper::finish(const RunRecord& run, record::Record& written, std::string& error) {
  const std::lock_guard lock(mutex_);
  if (finished_) return true;
  finished_ = true;
  close_log();
  RecordContext context = context_;
  context.ended_utc = record::utc_text(std::time(nullptr));
  written = record_of(run, context);
  return session_.finish(written, error);
}

void RecordKeeper::finish_now(int signal, const std::string& why) {
  const std::lock_guard lock(mutex_);
  if (finished_ || !session_.active()) return;
  finished_ = true;
  close_log();
  RunRecord run = done_;
  const double since = current_since_;
  if (current_) current_->wall_s = now() - since;
  run.wall_s = current_ ? current_->started_s + current_->wall_s : run.wall_s;
  run = cut_short(plan_, std::move(run), current_ ? &*current_ : nullptr, signal,
                  "interrupted: " + why + ", the controller left as it was");
  RecordContext context = context_;
  context.ended_utc = run.ended_utc;
  auto record = record_of(run, context);
  record.error = "the process ended at once: " + why;
  std::string error;
  if (session_.finish(record, error)) {
    console::err("bt-hw-test: record in " + session_.dir());
  } else {
    console::err("bt-hw-test: the record was not written: " + error);
  }
}

}  // namespace bthw::tool
