#pragma once

#include <string>

namespace velok::agent {

// PDF text extraction lives in a module beside the program that carries poppler, opened on the
// first PDF the program reads: poppler and the libraries it brings (TIFF, NSS, ...) take the
// dynamic loader longer than any other library the program's start would otherwise load.
inline constexpr const char *k_pdf_module_file = "velok-pdf.so";
inline constexpr const char *k_pdf_module_entry = "velok_pdf_text";

// Where the module sends poppler's own complaints about damaged files.
using PdfNote = void (*)(const std::string &text);

// The module's one entry: the document's text, its pages one a line apart, into `text`; false
// with the reason in `error` when it is no PDF document, a damaged one or a locked one.
using PdfTextEntry
    = bool (*)(const char *data, int size, PdfNote note, std::string &text, std::string &error);

} // namespace velok::agent
