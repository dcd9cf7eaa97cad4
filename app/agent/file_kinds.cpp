/*
 * Decides how a file is to be read and turns its bytes into a JSON record: text, a JPEG data URL,
 * or a note saying why there is neither. extract_attachment picks a handler by extension, or by
 * the leading bytes when the name has none, and each handler ends in a record instead of an error.
 * Document texts pass through text_finish, which trims them and applies the length limit. The PDF
 * reader is a separate library, loaded at the first PDF and kept.
 */
#include "agent/file_kinds.h"

#include <QString>

#include <string>

#include "agent/document_archive.h"
#include "agent/log.h"
#include "agent/office_text.h"
#include "agent/pdf_module.h"
#include "agent/picture.h"
#include "agent/text_decode.h"
#include "core/shared_library.h"
#include "core/text.h"
#include "core/utf8.h"

namespace velok::agent {

namespace {

enum class Handler { picture, pdf, docx, odf, xlsx, pptx, binary, text };

// Expects a lower-case key without its dot. An unknown or empty key counts as text, and whether
// the bytes really are text is settled later by decode_plain_text.
Handler handler_for(const std::string &key)
{
    static const std::pair<const char *, Handler> table[] = {
        { "png", Handler::picture },
        { "jpg", Handler::picture },
        { "jpeg", Handler::picture },
        { "gif", Handler::picture },
        { "bmp", Handler::picture },
        { "webp", Handler::picture },
        { "pdf", Handler::pdf },
        { "docx", Handler::docx },
        { "docm", Handler::docx },
        { "dotx", Handler::docx },
        { "odt", Handler::odf },
        { "odp", Handler::odf },
        { "ods", Handler::odf },
        { "odg", Handler::odf },
        { "xlsx", Handler::xlsx },
        { "xlsm", Handler::xlsx },
        { "pptx", Handler::pptx },
    };
    static const char *binary[] = { "doc", "xls", "ppt", "zip", "rar", "7z", "exe", "dll", "mp3",
        "mp4", "mov", "avi", "wav", "ogg", "webm", "iso" };
    for (const auto &[ext, handler] : table)
        if (key == ext)
            return handler;
    for (const char *ext : binary)
        if (key == ext)
            return Handler::binary;
    return Handler::text;
}

bool starts_with(const QByteArray &bytes, std::string_view prefix)
{
    // The length is tested first, so a short or empty file is never read past its end. A prefix
    // given as a literal must hold no zero byte, since its length is taken up to the first one.
    return size_t(bytes.size()) >= prefix.size()
        && std::string_view(bytes.constData(), prefix.size()) == prefix;
}

std::optional<std::string> picture_kind(const QByteArray &b)
{
    if (starts_with(b, "\x89PNG\r\n\x1A\n"))
        return "png";
    if (starts_with(b, "\xFF\xD8\xFF"))
        return "jpg";
    if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a"))
        return "gif";
    // Bytes 4 to 7 of a RIFF file are its length, so the format's name is looked for at offset 8;
    // twelve bytes must be there.
    if (b.size() >= 12 && starts_with(b, "RIFF")
        && std::string_view(b.constData() + 8, 4) == "WEBP")
        return "webp";
    return std::nullopt;
}

std::optional<std::string> archive_kind(const QByteArray &bytes)
{
    auto archive = DocumentArchive::open(bytes);
    if (!archive)
        return std::nullopt;
    static const std::pair<const char *, const char *> passes[] = {
        { "word/", "docx" },
        { "xl/", "xlsx" },
        { "ppt/", "pptx" },
        { "content.xml", "odt" },
    };
    const QStringList &names = (*archive)->names();
    // The order of `passes` decides, not the order of the members: an archive with both "word/"
    // and "xl/" entries is a "docx". With no match it is a plain "zip", which the handler table
    // treats as binary.
    for (const auto &[prefix, kind] : passes) {
        for (const QString &name : names)
            if (name.startsWith(QLatin1String(prefix)))
                return kind;
    }
    return "zip";
}

json text_finish(const std::string &name, std::uint64_t size, std::string_view text)
{
    // White space is trimmed before the limit is applied, so leading blank lines use up none of
    // it.
    const std::string_view trimmed = core::trim_white_space(text);
    if (trimmed.empty())
        return unreadable_attachment(name, size, k_no_text_note);
    // The cut falls between code points, never inside one. A text of 60001 letters keeps 60000 and
    // is marked truncated; one of exactly 60000 has cut equal to its size and is not.
    const size_t cut = core::code_points_prefix(trimmed, k_text_limit);
    return json { { "name", name }, { "size", size }, { "kind", "text" },
        { "text", std::string(trimmed.substr(0, cut)) }, { "truncated", cut < trimmed.size() } };
}

json from_text(const std::string &name, std::uint64_t size, const core::Result<std::string> &text)
{
    if (!text)
        return unreadable_attachment(name, size, text.error());
    return text_finish(name, size, *text);
}

json picture_attachment(const std::string &name, std::uint64_t size, const QByteArray &bytes)
{
    // The picture is converted whatever its format was, so the data URL can name JPEG for PNG or
    // GIF input as well. `size` remains that of the file as given.
    auto jpeg = picture_to_jpeg(bytes);
    if (!jpeg)
        return unreadable_attachment(name, size, "picture not readable: " + jpeg.error());
    return json { { "name", name }, { "size", size }, { "kind", "image" },
        { "data", "data:image/jpeg;base64," + jpeg->toBase64().toStdString() } };
}

// Poppler's own complaints about damaged files go to the debug log, not to standard error.
void note_pdf_message(const std::string &text)
{
    qCDebug(lcAgent).noquote() << "pdf:" << QString::fromStdString(text);
}

// The module's entry, opened once (from any thread) from the program's run path, or the reason
// it could not be.
core::Result<PdfTextEntry> pdf_module()
{
    // Initialisation of a local static runs once even when several threads arrive together. A
    // failure is kept as well: later PDFs get the same error without another attempt to load.
    static const core::Result<PdfTextEntry> entry = []() -> core::Result<PdfTextEntry> {
        std::string why;
        void *library = core::open_shared_library(k_pdf_module_file, &why);
        if (!library)
            return core::fail("the PDF reader cannot be loaded: " + why);
        // The library is not closed after a successful lookup, because the returned function
        // pointer leads into its code.
        PdfTextEntry found = nullptr;
        if (!core::bind_shared_symbol(library, found, k_pdf_module_entry))
            return core::fail(std::string("the PDF reader has no ") + k_pdf_module_entry);
        return found;
    }();
    return entry;
}

} // namespace

std::optional<std::string> detect_file_kind(const QByteArray &bytes)
{
    if (starts_with(bytes, "%PDF"))
        return "pdf";
    // Zip-based documents share these four bytes, so the member names have to tell them apart. An
    // archive that cannot be opened falls through to the picture test, which does not match, and
    // the kind stays unknown.
    if (starts_with(bytes, "PK\x03\x04")) {
        if (auto kind = archive_kind(bytes))
            return kind;
    }
    return picture_kind(bytes);
}

json unreadable_attachment(const std::string &name, std::uint64_t size, const std::string &note)
{
    return json { { "name", name }, { "size", size }, { "kind", "file" }, { "note", note } };
}

std::string file_extension(std::string_view name)
{
    const size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // "Report.PDF" gives "pdf", "a.tar.gz" gives "gz", and both ".profile" and "notes." give
    // nothing. Only the part after the last slash counts, so a dot in a folder's name is ignored.
    const size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || last == "..")
        return {};
    const std::string_view ext = last.substr(dot + 1);
    return QString::fromUtf8(ext.data(), qsizetype(ext.size())).toLower().toStdString();
}

core::Result<std::string> pdf_text(const QByteArray &bytes)
{
    const auto entry = pdf_module();
    if (!entry)
        return core::fail(entry.error());
    std::string text;
    std::string error;
    // The entry reports through its two strings: `text` is used on success, `error` on failure.
    // Invalid UTF-8 in the text is replaced before it is returned.
    if (!(*entry)(bytes.constData(), int(bytes.size()), note_pdf_message, text, error))
        return core::fail(error);
    return core::lossy_utf8(text);
}

json extract_attachment(const std::string &name, const QByteArray &bytes)
{
    const auto size = std::uint64_t(bytes.size());
    // The extension outranks the content: PNG bytes named "a.txt" go to the text decoder. The
    // bytes are examined only when there is no extension, and an unknown kind leaves the key
    // empty, which means text.
    std::string key = file_extension(name);
    if (key.empty())
        key = detect_file_kind(bytes).value_or("");
    switch (handler_for(key)) {
    case Handler::picture:
        return picture_attachment(name, size, bytes);
    case Handler::pdf: {
        auto text = pdf_text(bytes);
        if (!text)
            return unreadable_attachment(name, size, "PDF not readable: " + text.error());
        return text_finish(name, size, *text);
    }
    case Handler::docx:
        return from_text(name, size, document_xml_text(bytes, "word/document.xml", "</w:p>", {}));
    case Handler::odf:
        return from_text(name, size,
            document_xml_text(bytes, "content.xml", "</text:p>", { "</table:table-cell>" }));
    case Handler::xlsx:
        return from_text(name, size, xlsx_text(bytes));
    case Handler::pptx:
        return from_text(name, size, pptx_text(bytes));
    case Handler::binary:
        return unreadable_attachment(name, size, k_binary_note);
    case Handler::text:
        break;
    }
    // Source code, logs and names with unknown extensions end up here. Bytes the decoder does not
    // accept as text get the same note as a known binary format.
    const auto text = decode_plain_text(std::string_view(bytes.constData(), size_t(bytes.size())));
    if (!text)
        return unreadable_attachment(name, size, k_binary_note);
    return text_finish(name, size, *text);
}

} // namespace velok::agent
