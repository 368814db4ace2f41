#include "internal/watermark/testing_qpdf.h"

#include <fmt/format.h>
// JSON first: other qpdf headers use it while it is still incomplete.
#include <qpdf/JSON.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdint>
#include <exception>

namespace zivudez::watermark::testing::qpdf_fixtures {

std::string RewritePDF(const std::string& input, const std::string& output, const Rewrite& rewrite) {
  try {
    QPDF pdf;
    pdf.processFile(input.c_str());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    for (size_t i = 0; i < pages.size(); ++i) {
      QPDFObjectHandle dict = pages[i].getObjectHandle();
      if (i < rewrite.rotate.size()) dict.replaceKey("/Rotate", QPDFObjectHandle::newInteger(rewrite.rotate[i]));
      if (!rewrite.append_content.empty()) {
        pages[i].addPageContents(QPDFObjectHandle::newStream(&pdf, rewrite.append_content), false);
      }
      if (i < rewrite.crop.size() && rewrite.crop[i] != std::array<double, 4>{}) {
        const auto& c = rewrite.crop[i];
        dict.replaceKey("/CropBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(c[0], c[1], c[2], c[3])));
      }
    }
    QPDFWriter writer(pdf, output.c_str());
    if (rewrite.encrypt) {
      writer.setR6EncryptionParameters("", "owner-secret", false, false, false, false, false, false,
                                       qpdf_r3p_full, true);
    }
    writer.write();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::string WriteLargePDF(const std::string& path, int pages, size_t image_bytes) {
  try {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper helper(pdf);
    size_t side = 1;
    while ((side + 1) * (side + 1) <= image_bytes) ++side;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int p = 0; p < pages; ++p) {
      std::string data(side * side, '\0');
      for (char& c : data) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
      }
      QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf, data);
      image.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
      image.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
      image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(static_cast<long long>(side)));
      image.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(static_cast<long long>(side)));
      image.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
      image.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
      QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
          "<< /Type /Page /MediaBox [0 0 595 842] /Resources << /XObject << >> >> >>"));
      page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", image);
      page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, "q 400 0 0 400 97 221 cm /Im0 Do Q\n"));
      helper.addPage(QPDFPageObjectHelper(page), false);
    }
    QPDFWriter writer(pdf, path.c_str());
    writer.setCompressStreams(false);
    writer.write();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace zivudez::watermark::testing::qpdf_fixtures
