#include <istream>
#include <ostream>

#include "internal/watermark/protocol.h"
#include "internal/watermark/watermark.h"

namespace zivudez::watermark {

base::Status RunWorker(std::istream& in, std::ostream& out) {
  // One read of at most the order's limit; an order that does not fit is
  // cut short and fails to decode.
  std::string order_text(kMaxWorkOrderBytes, '\0');
  in.read(order_text.data(), static_cast<std::streamsize>(order_text.size()));
  if (in.bad()) return base::Error::New("watermark worker: cannot read the work order");
  order_text.resize(static_cast<size_t>(in.gcount()));

  ZV_ASSIGN(base::Json parsed, base::ReadOneJSON(order_text, kMaxWorkOrderBytes));
  workerInput order;
  if (base::Status st = base::FromJson(parsed, order, /*strict=*/false); !st) {
    return base::Error::Wrap("watermark worker: work order", st.error());
  }

  ZV_ASSIGN(Engine engine, Engine::New(order.directory));
  // The stamped file must outlive this process: its clean-up is the
  // daemon's, which removes the whole job directory.
  base::Result<Prepared> prepared = engine.Prepare(base::Background(), order.input, order.config, order.job);
  workerResult result;
  if (prepared) {
    result.path = prepared->path;
  } else {
    result.error = prepared.error().message();
  }
  out << base::EncodeJSON(base::ToJson(result));
  out.flush();
  if (!out) return base::Error::New("watermark worker: cannot write the result");
  return base::Ok();
}

}  // namespace zivudez::watermark
