/*
 * Opens a zip archive held in memory and hands out its members as UTF-8 text. open() reads the
 * member list once; read_zip_text() then looks names up in it, inflates piece by piece and stops
 * when a bound is passed. All reads share the archive's current position and one running total of
 * inflated bytes.
 */
#include "agent/document_archive.h"

#include <QBuffer>
#include <quazip.h>
#include <quazipfile.h>

#include "core/utf8.h"

namespace velok::agent {

namespace {

std::string zip_error_text(int code)
{
    switch (code) {
    case UNZ_BADZIPFILE:
        return "not a zip archive, or a damaged one";
    case UNZ_ERRNO:
        return "cannot read the archive";
    case UNZ_CRCERROR:
        return "a member fails its checksum";
    case UNZ_INTERNALERROR:
        return "internal error of the zip reader";
    default:
        return "zip error " + std::to_string(code);
    }
}

} // namespace

DocumentArchive::~DocumentArchive()
{
    if (m_zip)
        m_zip->close();
}

core::Result<std::unique_ptr<DocumentArchive>> DocumentArchive::open(const QByteArray &bytes)
{
    // The constructor is private, so make_unique cannot be used. The zip reader works on the
    // buffer through a bare pointer, so both live in this object.
    std::unique_ptr<DocumentArchive> archive(new DocumentArchive);
    archive->m_buffer = std::make_unique<QBuffer>();
    archive->m_buffer->setData(bytes);
    archive->m_zip = std::make_unique<QuaZip>(archive->m_buffer.get());
    if (!archive->m_zip->open(QuaZip::mdUnzip))
        return core::fail(zip_error_text(archive->m_zip->getZipError()));
    archive->m_names = archive->m_zip->getFileNameList();
    return archive;
}

std::optional<std::string> DocumentArchive::read_zip_text(const QString &name, ReadError *why)
{
    auto failed = [why](ReadError e) -> std::optional<std::string> {
        if (why)
            *why = e;
        return std::nullopt;
    };
    if (!m_names.contains(name) || !m_zip->setCurrentFile(name, QuaZip::csSensitive))
        return failed(ReadError::missing);
    QuaZipFile file(m_zip.get());
    if (!file.open(QIODevice::ReadOnly))
        return failed(ReadError::unreadable);
    std::string content;
    char chunk[64 * 1024];
    while (true) {
        const qint64 n = file.read(chunk, sizeof chunk);
        if (n < 0) {
            file.close();
            return failed(ReadError::unreadable);
        }
        if (n == 0)
            break;
        // The total is never reset, and a member read twice counts twice. Four members of 60 MiB
        // make 240 and pass; a fifth would make 300 and fails on the way, past 256.
        m_inflated += n;
        if (qint64(content.size()) + n > k_member_limit || m_inflated > k_archive_limit) {
            file.close();
            return failed(ReadError::too_large);
        }
        content.append(chunk, size_t(n));
    }
    file.close();
    // A checksum mismatch shows only when the member is closed, so the error is asked for after
    // close().
    if (file.getZipError() != UNZ_OK)
        return failed(ReadError::unreadable);
    if (core::valid_utf8_prefix(content) != content.size())
        return failed(ReadError::unreadable);
    return content;
}

} // namespace velok::agent
