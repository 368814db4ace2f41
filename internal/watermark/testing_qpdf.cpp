/*
 * Edits existing PDFs and builds large ones as qpdf objects, reporting failure as the exception's
 * text and success as an empty string. Both entry points work on one QPDF in memory: pages are
 * changed or added first, and a QPDFWriter then puts the result on disk. Handles refer to shared
 * objects, so a change made through one shows in the document.
 */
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

namespace {

// An annotation over the whole media box, flagged to print, whose normal
// appearance fills it with opaque blue.
void AddCover(QPDF& pdf, QPDFPageObjectHelper& page, const std::string& subtype) {
  // Looks through the parent page nodes too, as a media box may be inherited.
  QPDFObjectHandle box = page.getAttribute("/MediaBox", false);
  QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
  // The form starts at its own origin and has the size of the media box, so fitting its box to
  // /Rect only moves it. A media box of [100 100 400 500] gives a fill of 0 0 300 400.
  QPDFObjectHandle appearance = QPDFObjectHandle::newStream(
      &pdf, fmt::format("0 0 1 rg 0 0 {} {} re f\n", r.urx - r.llx, r.ury - r.lly));
  appearance.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  appearance.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  appearance.getDict().replaceKey("/BBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, r.urx - r.llx, r.ury - r.lly)));
  QPDFObjectHandle annot = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      fmt::format("<< /Type /Annot /Subtype {} /F 4 /Rect [{} {} {} {}] /AP << >> >>", subtype, r.llx, r.lly,
                  r.urx, r.ury)));
  annot.getKey("/AP").replaceKey("/N", appearance);
  annot.replaceKey("/P", page.getObjectHandle());
  if (subtype == "/Widget") {
    annot.replaceKey("/FT", QPDFObjectHandle::newName("/Tx"));
    // The object number keeps the names apart when several pages are covered; fields of one name
    // would count as one field.
    annot.replaceKey("/T", QPDFObjectHandle::newUnicodeString(fmt::format("cover{}", annot.getObjectID())));
    annot.replaceKey("/V", QPDFObjectHandle::newUnicodeString("x"));
    annot.replaceKey("/DA", QPDFObjectHandle::newString("0 g /Helv 12 Tf"));
    QPDFObjectHandle root = pdf.getRoot();
    if (!root.getKey("/AcroForm").isDictionary()) {
      root.replaceKey("/AcroForm", pdf.makeIndirectObject(QPDFObjectHandle::parse(
                                       "<< /Fields [] /NeedAppearances true /DR << /Font << /Helv << /Type /Font "
                                       "/Subtype /Type1 /BaseFont /Helvetica >> >> >> /DA (0 g /Helv 12 Tf) >>")));
    }
    root.getKey("/AcroForm").getKey("/Fields").appendItem(annot);
  }
  QPDFObjectHandle annots = page.getObjectHandle().getKey("/Annots");
  if (!annots.isArray()) {
    annots = QPDFObjectHandle::newArray();
    page.getObjectHandle().replaceKey("/Annots", annots);
  }
  annots.appendItem(annot);
}

}  // namespace

std::string RewritePDF(const std::string& input, const std::string& output, const Rewrite& rewrite) {
  try {
    QPDF pdf;
    pdf.processFile(input.c_str());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    for (size_t i = 0; i < pages.size(); ++i) {
      QPDFObjectHandle dict = pages[i].getObjectHandle();
      // A list shorter than the document leaves the remaining pages as they were.
      if (i < rewrite.rotate.size()) dict.replaceKey("/Rotate", QPDFObjectHandle::newInteger(rewrite.rotate[i]));
      if (!rewrite.append_content.empty()) {
        pages[i].addPageContents(QPDFObjectHandle::newStream(&pdf, rewrite.append_content), false);
      }
      // An all-zero entry skips its page, so a later page can be cropped without touching earlier
      // ones.
      if (i < rewrite.crop.size() && rewrite.crop[i] != std::array<double, 4>{}) {
        const auto& c = rewrite.crop[i];
        dict.replaceKey("/CropBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(c[0], c[1], c[2], c[3])));
      }
      if (!rewrite.cover.empty()) AddCover(pdf, pages[i], rewrite.cover);
    }
    // qpdf still reads stream data from the input while writing, so input and output must be
    // different files.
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
    // The largest square that fits: 10 bytes give a side of 3 and 9 bytes of data, and 0 bytes
    // still give a side of 1.
    size_t side = 1;
    while ((side + 1) * (side + 1) <= image_bytes) ++side;
    // Xorshift never leaves zero, so the start must be nonzero. The state carries over between
    // pages, so their noise differs, while the fixed start makes it repeatable.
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
      // Scales the unit square of the image to 400 points and centres it: (842 - 400) / 2 is 221,
      // and 97 is 97.5 rounded down.
      page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, "q 400 0 0 400 97 221 cm /Im0 Do Q\n"));
      helper.addPage(QPDFPageObjectHelper(page), false);
    }
    QPDFWriter writer(pdf, path.c_str());
    // Keeps the image data at full length, so 10 pages of 1,000,000 bytes make a file of about 10
    // MB.
    writer.setCompressStreams(false);
    writer.write();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace zivudez::watermark::testing::qpdf_fixtures
