// The mail server settings a whole-program test stores in the data
// directory before the daemon starts.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/maildelivery/maildelivery.h"
#include "internal/queue/store.h"
#include "platform/base/context.h"

namespace zivudez::e2e {

// Stores in the SQLite store of `data` a mail server on 127.0.0.1:`port`
// with STARTTLS, sending from zivudez@corp.example to corp.example, up to
// 20 MiB.
inline void StoreMailSettings(const std::string& data, int port) {
  auto store = queue::OpenDatabase(data, "");
  ASSERT_TRUE(store) << store.error().message();
  auto mail = maildelivery::New(data, store->get());
  ASSERT_TRUE(mail) << mail.error().message();
  maildelivery::Config settings;
  settings.enabled = true;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.mode = "starttls";
  settings.from = "zivudez@corp.example";
  settings.domains = std::vector<std::string>{"corp.example"};
  settings.max_mib = 20;
  auto stored = (*mail)->Configure(base::Background(), settings);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_TRUE((*store)->Close());
}

}  // namespace zivudez::e2e
