// Helpers shared by the probe tests.
#pragma once

#include <string>

#include "internal/queue/types.h"

namespace zivudez::monitoring {

inline queue::Printer PrinterAt(const std::string& uri) {
  queue::Printer p;
  p.id = "p1";
  p.name = "Office";
  p.uri = uri;
  return p;
}

}  // namespace zivudez::monitoring
