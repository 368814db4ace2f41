// The end of a Create-Job's wait for its document.
#include "internal/queue/store.h"
#include "internal/queue/store_internal.h"

namespace zivudez::queue {

Status Store::AbortIPP(const Context& ctx, std::string_view job_id, std::string_view detail) {
  return transition(ctx, job_id, kHeld, kFailed, detail, "");
}

}  // namespace zivudez::queue
