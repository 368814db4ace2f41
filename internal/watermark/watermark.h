// The watermark: when the policy is on, every printed PDF is stamped with a
// text on every page. The daemon never runs the PDF code itself: each job is
// stamped by a child process of the daemon's own executable started in
// worker mode, so a hostile or huge document can crash or exhaust only that
// child.
//
//   daemon                                     worker (--watermark-worker)
//   PrepareIsolated ── work order (stdin) ──▶  RunWorker ─▶ Prepare
//                   ◀── result (stdout) ─────
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/queue/types.h"
#include "internal/watermark/config.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::watermark {

// The sole command-line argument that makes the daemon's executable a
// watermark worker.
inline constexpr std::string_view kWorkerArgument = "--watermark-worker";

// The document to print and what removes the files stamping made for it.
struct Prepared {
  std::string path;
  // Never empty; call it once, when the delivery is done with `path`.
  std::function<void()> cleanup;
};

class Engine {
 public:
  // Creates `directory` with its missing parents (0700) and removes the job
  // directories (".job-*") that a crash left in it.
  static base::Result<Engine> New(std::string directory);

  const std::string& directory() const { return directory_; }

  // The program started in worker mode with the sole argument
  // kWorkerArgument. Empty (the default) means the running executable;
  // tests give a worker of their own.
  void set_worker(std::string executable) { worker_ = std::move(executable); }

  // The daemon side: stamps `document` in a worker process bound to `ctx`
  // (killed when it ends) and accepts the stamped file only from the job
  // directory made for this call. With the policy off, `document` itself
  // comes back. Every failure leaves no job directory behind.
  base::Result<Prepared> PrepareIsolated(const base::Context& ctx, const std::string& document, const Config& config,
                                         const queue::Job& job) const;

  // The stamping itself, into this engine's directory. Runs in the worker
  // process only; calls are serialised within the process.
  base::Result<Prepared> Prepare(const base::Context& ctx, const std::string& document, const Config& config,
                                 const queue::Job& job) const;

 private:
  explicit Engine(std::string directory) : directory_(std::move(directory)) {}

  std::string directory_;
  std::string worker_;
};

// The worker process: reads one work order from `in`, stamps, writes one
// result line to `out`. A failed stamping is an ordinary result; an error
// (unreadable order, unusable job directory, failed write) means the
// process exits with status 1.
base::Status RunWorker(std::istream& in, std::ostream& out);

}  // namespace zivudez::watermark
