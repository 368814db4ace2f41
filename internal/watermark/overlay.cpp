#include "internal/watermark/overlay.h"

#include <fmt/format.h>
// JSON first: other qpdf headers use it while it is still incomplete.
#include <qpdf/JSON.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <vector>

namespace zivudez::watermark {

namespace {

const double kPi = std::acos(-1.0);

struct Box {
  double llx = 0, lly = 0, urx = 0, ury = 0;
  double Width() const { return urx - llx; }
  double Height() const { return ury - lly; }
};

// A rectangle array with its corners in either order; false when the object
// is not four numbers or the box is empty.
bool ReadBox(QPDFObjectHandle obj, Box* out) {
  if (!obj.isArray() || obj.getArrayNItems() != 4) return false;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle item = obj.getArrayItem(i);
    if (!item.isNumber()) return false;
    v[i] = item.getNumericValue();
    if (!std::isfinite(v[i])) return false;
  }
  Box box{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
  if (box.Width() <= 0 || box.Height() <= 0) return false;
  *out = box;
  return true;
}

// The visible area of a page: the crop box clipped to the media box, or the
// media box when there is no usable crop box (US Letter when even the media
// box is unusable, as viewers do).
Box VisibleBox(QPDFPageObjectHelper& page) {
  Box media{0, 0, 612, 792};
  ReadBox(page.getAttribute("/MediaBox", false), &media);
  Box crop;
  if (!ReadBox(page.getAttribute("/CropBox", false), &crop)) return media;
  Box visible{std::max(crop.llx, media.llx), std::max(crop.lly, media.lly), std::min(crop.urx, media.urx),
              std::min(crop.ury, media.ury)};
  if (visible.Width() <= 0 || visible.Height() <= 0) return media;
  return visible;
}

// /Rotate as 0, 90, 180 or 270 degrees clockwise; values that are not a
// multiple of 90 are ignored, as viewers ignore them.
int PageRotation(QPDFPageObjectHelper& page) {
  QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
  if (!rotate.isInteger()) return 0;
  long long r = rotate.getIntValue() % 360;
  if (r < 0) r += 360;
  return r % 90 == 0 ? static_cast<int>(r) : 0;
}

double UserUnit(QPDFPageObjectHelper& page) {
  QPDFObjectHandle unit = page.getObjectHandle().getKey("/UserUnit");
  if (!unit.isNumber()) return 1;
  double u = unit.getNumericValue();
  return std::isfinite(u) && u > 0 ? u : 1;
}

// Follows the graphics-state stack through a page's content: how deep it
// ends, and how far below its starting depth a stray Q takes it.
class StateDepth : public QPDFObjectHandle::TokenFilter {
 public:
  void handleToken(QPDFTokenizer::Token const& token) override {
    if (token.getType() != QPDFTokenizer::tt_word) return;
    if (token.getValue() == "q") {
      ++depth;
    } else if (token.getValue() == "Q") {
      --depth;
      lowest = std::min(lowest, depth);
    }
  }
  long depth = 0;
  long lowest = 0;
};

// A resource sub-dictionary (/XObject, /ExtGState) that this page alone owns,
// so that adding a name to it changes no other page.
QPDFObjectHandle OwnSubdictionary(QPDFObjectHandle resources, const std::string& key) {
  QPDFObjectHandle sub = resources.getKey(key);
  if (!sub.isDictionary()) {
    sub = QPDFObjectHandle::newDictionary();
  } else if (sub.isIndirect()) {
    sub = sub.shallowCopy();
  }
  resources.replaceKey(key, sub);
  return sub;
}

// Places the stamp form centred on the page's visible area. The placement
// matrix maps the form's box centre to the page centre, rotated by the
// configured angle plus the page's own /Rotate (which turns the page
// clockwise when displayed), so the stamp reads at the configured angle as
// the page is shown; 1/UserUnit keeps the font size in points.
void StampPage(QPDF& doc, QPDFPageObjectHelper page, QPDFObjectHandle form, const Box& form_box,
               QPDFObjectHandle graphics_state, double angle) {
  Box visible = VisibleBox(page);
  double cx = (visible.llx + visible.urx) / 2;
  double cy = (visible.lly + visible.ury) / 2;
  double theta = (angle + PageRotation(page)) * kPi / 180;
  double scale = 1 / UserUnit(page);
  double a = scale * std::cos(theta), b = scale * std::sin(theta);
  double c = -b, d = a;
  double fx = (form_box.llx + form_box.urx) / 2, fy = (form_box.lly + form_box.ury) / 2;
  double e = cx - (a * fx + c * fy), f = cy - (b * fx + d * fy);

  QPDFObjectHandle resources = page.getAttribute("/Resources", true);
  if (!resources.isDictionary()) {
    resources = QPDFObjectHandle::newDictionary();
  } else if (resources.isIndirect()) {
    resources = resources.shallowCopy();
  }
  page.getObjectHandle().replaceKey("/Resources", resources);
  QPDFObjectHandle xobjects = OwnSubdictionary(resources, "/XObject");
  QPDFObjectHandle states = OwnSubdictionary(resources, "/ExtGState");
  int name_suffix = 0;
  std::string form_name = resources.getUniqueResourceName("/Wm", name_suffix);
  xobjects.replaceKey(form_name, form);
  std::string state_name = resources.getUniqueResourceName("/Wm", name_suffix);
  states.replaceKey(state_name, graphics_state);

  // The page's own content runs inside q ... Q so that whatever state it
  // leaves behind (an unbalanced q with a cm, a clip) cannot move or hide
  // the stamp. Its own saves and restores are counted: enough q go in front
  // that a stray Q never reaches the state the stamp is drawn in, and enough
  // Q go after it to get back there.
  StateDepth depth;
  page.filterContents(&depth);
  long prefix = 1 - depth.lowest;
  long suffix = prefix + depth.depth;
  std::string open, close;
  for (long i = 0; i < prefix; ++i) open += "q\n";
  for (long i = 0; i < suffix; ++i) close += "Q\n";
  page.addPageContents(QPDFObjectHandle::newStream(&doc, open), true);
  page.addPageContents(
      QPDFObjectHandle::newStream(&doc, fmt::format("\n{}q {} gs {:.6f} {:.6f} {:.6f} {:.6f} {:.4f} {:.4f} cm {} Do Q\n",
                                                    close, state_name, a, b, c, d, e, f, form_name)),
      false);
}

// Turns what prints of each page's annotations and form fields into page
// content, so that the stamp drawn after it lies over it: a printer draws
// annotations after the page's content, and an opaque one would otherwise
// cover the stamp. Fields whose appearances the document asks the reader
// to make get them made first. Whatever annotations remain draw nothing
// by their own appearance (links, ones that do not print, ones without
// one) and are dropped: this copy goes only to the printer, and an
// interpreter that draws a default look for an annotation without an
// appearance must not get to draw it over the stamp either.
void FlattenForPrinting(QPDF& doc) {
  QPDFAcroFormDocumentHelper forms(doc);
  forms.generateAppearancesIfNeeded();
  QPDFPageDocumentHelper pages(doc);
  pages.flattenAnnotations(an_print, an_invisible | an_hidden);
  for (QPDFPageObjectHelper& page : pages.getAllPages()) page.getObjectHandle().removeKey("/Annots");
  doc.getRoot().removeKey("/AcroForm");
}

}  // namespace

std::string OverlayStamp(const std::string& input, const std::string& output, const std::string& stamp_pdf,
                         double angle, double opacity) {
  try {
    // qpdf reports through a logger that writes to standard output and error
    // by default; the worker's standard output carries its result.
    std::shared_ptr<QPDFLogger> logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());

    QPDF doc;
    doc.setLogger(logger);
    doc.setSuppressWarnings(true);
    // An encrypted document opens when its user password is empty; any other
    // password makes this throw.
    doc.processFile(input.c_str());

    QPDF stamp_doc;
    stamp_doc.setLogger(logger);
    stamp_doc.setSuppressWarnings(true);
    stamp_doc.processMemoryFile("stamp", stamp_pdf.data(), stamp_pdf.size());
    std::vector<QPDFPageObjectHelper> stamp_pages = QPDFPageDocumentHelper(stamp_doc).getAllPages();
    if (stamp_pages.size() != 1) return "stamp: expected one page";
    QPDFObjectHandle form = doc.copyForeignObject(stamp_pages[0].getFormXObjectForPage(false));
    Box form_box;
    if (!ReadBox(form.getDict().getKey("/BBox"), &form_box)) return "stamp: form without a box";
    // The form is a transparency group, so the opacity below applies to the
    // stamp as a whole: cairo's own graphics state inside it (which sets
    // alpha 1) cannot override it, and overlapping glyphs do not darken.
    if (!form.getDict().getKey("/Group").isDictionary()) {
      form.getDict().replaceKey("/Group", QPDFObjectHandle::parse("<< /Type /Group /S /Transparency /CS /DeviceRGB >>"));
    }

    QPDFObjectHandle graphics_state = doc.makeIndirectObject(QPDFObjectHandle::parse(
        fmt::format("<< /Type /ExtGState /ca {0:.3f} /CA {0:.3f} >>", opacity)));

    FlattenForPrinting(doc);
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(doc).getAllPages()) {
      StampPage(doc, page, form, form_box, graphics_state, angle);
    }

    QPDFWriter writer(doc, output.c_str());
    // The stamped copy goes only to the printer's filter chain: it is written
    // without the source's encryption (which cannot survive the change
    // anyway, and whose restrictions would stop the chain from reading text),
    // and stream data is copied as it stands, never decoded, so a huge or
    // hostile stream costs only its copy.
    writer.setPreserveEncryption(false);
    writer.setDecodeLevel(qpdf_dl_none);
    // Constant alpha needs PDF 1.4.
    writer.setMinimumPDFVersion("1.4");
    writer.write();
  } catch (const std::exception& e) {
    return fmt::format("pdf: {}", e.what());
  }
  return "";
}

}  // namespace zivudez::watermark
