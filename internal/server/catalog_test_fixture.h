// A front end whose driver catalogue holds PPDs imported from a vendor
// archive, for the tests of what the server reads from a printer's PPD.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "internal/drivers/catalog.h"
#include "internal/server/front_test_fixture.h"
#include "platform/archive/reader.h"
#include "platform/archive/testing.h"

namespace zivudez::server {

class CatalogFrontEndTest : public FrontEndTest {
 protected:
  // Opens the catalogue under the test's directory, imports a gzipped tar
  // of `ppds` into it and gives it to the server. Call it under
  // ASSERT_NO_FATAL_FAILURE.
  void ImportPPDs(const std::vector<archive::testing::File>& ppds) {
    auto catalog = drivers::Open(dir_ + "/ppds");
    ASSERT_TRUE(catalog) << catalog.error().message();
    catalog_ = std::move(*catalog);
    const std::string bytes = archive::testing::Gzip(archive::testing::Tar(ppds));
    archive::MemoryReader archive(bytes);
    auto imported = catalog_->Import(archive);
    ASSERT_TRUE(imported) << imported.error().message();
    server_.Catalog = catalog_.get();
  }

  std::unique_ptr<drivers::Catalog> catalog_;
};

}  // namespace zivudez::server
