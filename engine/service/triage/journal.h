#pragma once
// The triage's journal: one JSON line in tri.jsonl for every settled record, consent request and
// order found by order tracking, each also logged.
#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "engine/core/triage_record.h"

namespace bm::service {

class Journal {
 public:
  explicit Journal(std::filesystem::path dataDir) : file_(std::move(dataDir) / "tri.jsonl") {}

  // Appends the record's line with the caller's `extra` fields at its end, and logs it. A
  // failure of either is ignored.
  void write(const core::TriageRecord& record, const json::object& extra = {});

 private:
  std::filesystem::path file_;
  std::ofstream out_;  // kept open: a backlog writes thousands of lines
};

}  // namespace bm::service
