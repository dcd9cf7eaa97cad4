#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QList>
#include <QPair>
#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <algorithm>

namespace velok::test {

// A zip archive made in memory from (name, content) pairs, in the given order; then, when
// `large_name` is given, a member that inflates to `large_size` bytes of one letter, written
// piecewise so that the test never holds it whole.
inline QByteArray make_zip(const QList<QPair<QString, QByteArray>> &members,
    const QString &large_name = {}, qint64 large_size = 0)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    {
        QuaZip zip(&buffer);
        zip.open(QuaZip::mdCreate);
        for (const auto &[name, content] : members) {
            QuaZipFile file(&zip);
            file.open(QIODevice::WriteOnly, QuaZipNewInfo(name));
            file.write(content);
            file.close();
        }
        if (!large_name.isEmpty()) {
            QuaZipFile file(&zip);
            file.open(QIODevice::WriteOnly, QuaZipNewInfo(large_name), nullptr, 0, Z_DEFLATED, 9);
            const QByteArray block(1 << 20, 'a');
            for (qint64 written = 0; written < large_size; written += block.size())
                file.write(block.left(int(std::min<qint64>(block.size(), large_size - written))));
            file.close();
        }
        zip.close();
    }
    return buffer.data();
}

} // namespace velok::test
