// The record of a plan run, kept whole whatever ends the process: record.json from the start
// (not complete, no exit status), again after each step, and the whole record (the capture and
// the log in place, junit.xml, report.html) exactly once: when the run ends, or from the signal
// thread when a second signal or a call that does not return ends the process at once.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "plan/of_run.h"
#include "plan/plan.h"
#include "plan/run.h"
#include "station/directory.h"

namespace bthw::tool {

class RecordKeeper {
 public:
  // Writes the first record.json; `plan` must outlive the keeper.
  RecordKeeper(record::RecordSession& session, const Plan& plan, const RecordContext& context);
  RecordKeeper(const RecordKeeper&) = delete;
  RecordKeeper& operator=(const RecordKeeper&) = delete;

  // The library's log goes to `fd` until the record is finished, which closes it.
  void set_log(int fd);
  // What the station found out (its transport, the controller); record.json again.
  void set_context(const RecordContext& context);
  // record.json of the run so far, its finished steps only.
  void progress(const RunRecord& run);
  // The step about to run: should the process end during it, the record says it was aborted.
  void starting(const RunRecord& run, const StepRecord& step);
  // The whole record of the ended run, also into `written`; false with `error` when it could not
  // be written. Nothing is written (and true returned) when the signal thread has written it
  // already.
  bool finish(const RunRecord& run, record::Record& written, std::string& error);
  // From the signal thread, the process about to end at once: the whole record of the run so
  // far, the step running aborted for `why`, the rest not reached.
  void finish_now(int signal, const std::string& why);

 private:
  void write_progress();
  void close_log();

  std::mutex mutex_;
  record::RecordSession& session_;
  const Plan& plan_;
  RecordContext context_;
  RunRecord done_;                     // the finished steps
  std::optional<StepRecord> current_;  // the step running
  double current_since_ = 0;
  bool finished_ = false;
  int log_fd_ = -1;
};

}  // namespace bthw::tool
