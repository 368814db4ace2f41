// Document types told from their bytes, for documents that arrive without
// a type or with one that may be wrong.
//
// What is recognised, from the first bytes (SniffDocument):
//   application/pdf          "%PDF-" at the start
//   application/postscript   "%!" at the start, after an optional Ctrl-D
//                            (0x04) as some drivers send it, or the binary
//                            header of an encapsulated PostScript file
//                            (C5 D0 D3 C6)
//   image/pwg-raster         "RaS2"
//   image/jpeg               FF D8 FF
//   image/png                the eight-byte PNG signature
//   text/plain               nothing but text bytes (PlainTextBytes): UTF-8,
//                            or a legacy 8-bit encoding (KOI8-R, CP1251,
//                            ISO 8859-x and the like), as no byte with the
//                            high bit set is refused
// Anything else, a PJL or PCL stream among them, is not recognised. Text
// is told from its first bytes only: a caller that takes a document as text
// checks the rest with PlainTextBytes as it reads it.
#pragma once

#include <cstddef>
#include <string_view>

namespace zivudez::mime {

// How many first bytes SniffDocument looks at; more are ignored.
inline constexpr size_t kSniffBytes = 4096;

inline constexpr std::string_view kPlainText = "text/plain";

struct Sniffed {
  std::string_view type;  // one of the types above; empty when none
  bool utf8 = false;      // text/plain only: the bytes seen are UTF-8
};

// The type of a document from its first bytes. `whole` says that `head`
// is the whole document; otherwise a UTF-8 sequence cut at its end is no
// fault.
Sniffed SniffDocument(std::string_view head, bool whole);

// Whether every byte may appear in plain text: printable ASCII, tab, line
// feed, vertical tab, form feed, carriage return, backspace, and every
// byte from 0x80. NUL and the other control bytes (ESC among them, which
// begins printer command languages) are not text.
bool PlainTextBytes(std::string_view bytes);

}  // namespace zivudez::mime
