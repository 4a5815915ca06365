#pragma once
// PendingRecords: the requests of a task's run that wait on the user, kept so that a
// page opened (or reloaded) while they wait can show them again: the approval the run
// waits on and the typed input a command waits for. Both records are pushed once and
// never stored, so without this a reload loses them and the run cannot be answered.
//
// The bot feeds it every record its inputs and manual commands publish (Observe); a
// request ends with the record that answers or ends it, or with the input's last record.
//
// Lock: mu_ guards both fields and is held for copies only.
#include <mutex>
#include <optional>
#include <string>

#include "core/records.h"

namespace qmt {

class PendingRecords {
 public:
  void Observe(const TaskMessageRecord& record);
  // The typed line for this waiting command was taken: the command is running again.
  void Answered(const std::string& interactiveId);

  std::optional<TaskMessageRecord> Approval() const;
  std::optional<TaskMessageRecord> Waiting() const;

 private:
  mutable std::mutex mu_;
  std::optional<TaskMessageRecord> approval_;  // guarded by mu_
  std::optional<TaskMessageRecord> waiting_;   // guarded by mu_
};

}  // namespace qmt
