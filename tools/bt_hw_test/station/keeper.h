// The record of a plan run, kept whole whatever ends the process: record.json from the start
// (not complete, no exit status), again after each step, and the whole record (the capture and
// the log in place, junit.xml, report.html) exactly once: when the run ends, or from the signal
// thread when a second signal or a call that does not return ends the process at once.
#pragma once

#include <mutex>
#include <string>

#include "plan/plan.h"
#include "record/record.h"
#include "station/directory.h"

namespace bthw::tool {

class RecordKeeper {
 public:
  // Writes the first record.json of `run`, the record as it begins; `plan` must outlive the
  // keeper.
  RecordKeeper(record::RecordSession& session, const Plan& plan, const record::Record& run);
  RecordKeeper(const RecordKeeper&) = delete;
  RecordKeeper& operator=(const RecordKeeper&) = delete;

  // The library's log goes to `fd` until the record is finished, which closes it.
  void set_log(int fd);
  // record.json of the run so far, every step of it ended: what the station found out (its
  // library, the controller, the tester) or the steps run.
  void progress(const record::Record& run);
  // The run as its last step is about to run: should the process end during it, the record says
  // that step was aborted.
  void starting(const record::Record& run);
  // The whole record of the ended run, also into `written`; false with `error` when it could not
  // be written. Nothing is written (and true returned) when the signal thread has written it
  // already.
  bool finish(const record::Record& run, record::Record& written, std::string& error);
  // From the signal thread, the process about to end at once: the whole record of the run so
  // far, the step running aborted for `why`, the rest not reached.
  void finish_now(int signal, const std::string& why);

 private:
  void write_progress();
  void close_log();

  std::mutex mutex_;
  record::RecordSession& session_;
  const Plan& plan_;
  record::Record run_;
  bool running_ = false;  // the last of run_'s steps is running
  double running_since_ = 0;
  bool finished_ = false;
  int log_fd_ = -1;
};

}  // namespace bthw::tool
