// The IPP printer endpoint's pieces that work on attribute groups: the
// lookups of request attributes, the options a job's attributes select, the
// printer's media, sides and colour attributes, and a job's attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/capabilities.h"
#include "internal/queue/types.h"
#include "internal/server/server.h"
#include "platform/base/result.h"
#include "platform/ipp/ipp.h"

namespace zivudez::server {

// The value of the first attribute called `name` that holds exactly one
// value; nullptr when there is none.
const ipp::Value* attribute(const ipp::AttributeList& group, std::string_view name);
// That value when it is a plain string (text, name, keyword, uri, charset,
// naturalLanguage, mimeMediaType); else "".
std::string strAttr(const ipp::AttributeList& group, std::string_view name);
// That value when it is an integer or an enum; else 0.
int32_t intAttr(const ipp::AttributeList& group, std::string_view name);
// Appends one attribute holding `value` with `tag`.
void add(ipp::AttributeList& group, std::string name, ipp::ValueTag tag, std::string value);
// Appends one attribute holding `values` in order, each with `tag`.
void multi(ipp::AttributeList& group, std::string name, ipp::ValueTag tag, const std::vector<std::string>& values);

// The options of a new job: the job attributes of a request on top of the
// defaults, checked against the printer's choices. An attribute whose value
// the printer cannot honour, or whose name it does not know, is left to the
// defaults and appended to `substituted`; without `substituted` it fails
// with "unsupported print option". The choices together may still fail the
// printer's offer (a saved preference it no longer has). A `copies` outside
// 1 to queue::kMaxCopies fails even with `substituted` (still appended to
// it): a job is never taken to print fewer copies than it asked for.
base::Result<queue::PrintOptions> selected(const printDefaults& defaults, const ipp::AttributeList& job,
                                           std::vector<const ipp::Attribute*>* substituted = nullptr);
// Whether `selected` has a rule for a job attribute of this name. The
// endpoint leaves the others out of a job unless the client asks for
// fidelity.
bool knownJobAttribute(std::string_view name);
// The media, sides and colour attributes of the printer group.
std::vector<ipp::Attribute> attributes(const printDefaults& defaults);
// A media-col value: media-size with x-dimension and y-dimension.
ipp::Collection mediaCollection(const drivers::Media& media);

// Whether the endpoint takes documents of this format for the printer: one
// it accepts, raster only where the filter chain can take it.
bool offersFormat(const queue::Printer& printer, std::string_view format);
// The document-format-default of a printer: PDF where it takes PDF, else
// the first format it offers (PDF alone while the watermark is on).
std::string documentFormatDefault(const queue::Printer& printer, bool watermark);

// The IPP form of a base URL: ipp:// for http://, ipps:// for https://,
// with the port the HTTP scheme implies written out, as the IPP schemes
// imply another.
std::string ippBaseURI(std::string_view base);

// When a job was made, began printing and ended, and the time now, in
// seconds of the Unix clock, which the printer's up time counts too.
struct JobTimes {
  int64_t created = 0;
  std::optional<int64_t> processing;  // none before the job was first sent
  std::optional<int64_t> completed;   // none before it ended
  int64_t now = 0;
};

// The job group of one job; with `times`, time-at-creation,
// time-at-processing and time-at-completed (no-value where there is none)
// and job-printer-up-time after the rest.
std::vector<ipp::Attribute> ippJob(int64_t number, const std::string& printer_uri, const queue::Job& job,
                                   const JobTimes* times = nullptr);

// Caps of the endpoint: the attribute part of a request, and the whole
// body, one byte more than the attributes and the largest document
// together, so that a document one byte too large is still read far enough
// to be refused as too large.
inline constexpr size_t kMaxIPPHeaderBytes = 1 << 20;
inline constexpr uint64_t kMaxIPPBodyBytes = kMaxIPPHeaderBytes + queue::kMaxDocumentBytes + 1;

}  // namespace zivudez::server
