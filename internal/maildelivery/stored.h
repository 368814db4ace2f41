// The record under the settings key "smtp": the settings without their
// password, and the sealed password in base64 (null until one was given).
#pragma once

#include <optional>
#include <string>

#include "internal/maildelivery/maildelivery.h"

namespace zivudez::maildelivery {

struct StoredJSON {
  maildelivery::Config config;
  std::optional<std::string> ciphertext;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("config", self.config);
    v("ciphertext", self.ciphertext);
  }
};

// The record as the service uses it: the ciphertext as bytes.
struct Service::Stored {
  maildelivery::Config config;
  std::string ciphertext;
};

}  // namespace zivudez::maildelivery
