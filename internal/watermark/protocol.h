// What passes between the daemon and a watermark worker: the work order on
// the worker's standard input and the result on its standard output. Keys
// are capitalised, as both sides have always written them.
#pragma once

#include <cstddef>
#include <string>

#include "internal/queue/types.h"
#include "internal/watermark/config.h"
#include "platform/base/json.h"

namespace zivudez::watermark {

// The work order is small (the policy, the job record, two paths): the
// document itself passes by path, never through the pipe.
inline constexpr size_t kMaxWorkOrderBytes = 16384;
// The daemon keeps at most this much of the worker's standard output; a
// worker that writes more is killed and its result refused.
inline constexpr size_t kMaxResultBytes = 65536;

struct workerInput {
  std::string directory;  // the job directory
  Config config;
  queue::Job job;
  std::string input;  // the document to stamp

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Directory", self.directory);
    v("Config", self.config);
    v("Job", self.job);
    v("Input", self.input);
  }
};

struct workerResult {
  std::string path;   // the stamped file; empty on failure
  std::string error;  // the failure's text; empty on success

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Path", self.path);
    v("Error", self.error);
  }
};

}  // namespace zivudez::watermark
