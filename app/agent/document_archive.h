#pragma once

#include <QByteArray>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

class QBuffer;
class QuaZip;

namespace velok::agent {

// A zip archive over a file's bytes whose members are read with a bound on what they inflate
// to: a small archive cannot make the reader hold gigabytes. Declared sizes are not trusted;
// the inflated bytes are counted as they come.
class DocumentArchive
{
public:
    // Per member and for all members read from one archive together.
    static constexpr qint64 k_member_limit = 64LL << 20;
    static constexpr qint64 k_archive_limit = 256LL << 20;

    enum class ReadError { missing, unreadable, too_large };

    // Fails with the zip reader's text.
    static core::Result<std::unique_ptr<DocumentArchive>> open(const QByteArray &bytes);
    ~DocumentArchive();

    // Member names in the archive's order.
    const QStringList &names() const { return m_names; }
    // The member's content when it is valid UTF-8 and within the bounds.
    std::optional<std::string> read_zip_text(const QString &name, ReadError *why = nullptr);

private:
    DocumentArchive() = default;

    std::unique_ptr<QBuffer> m_buffer;
    std::unique_ptr<QuaZip> m_zip;
    QStringList m_names;
    qint64 m_inflated = 0;
};

} // namespace velok::agent
