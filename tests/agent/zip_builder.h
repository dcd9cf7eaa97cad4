#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QList>
#include <QPair>
#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <functional>

namespace velok::test {

// A zip archive made in memory from (name, content) pairs, in the given order.
inline QByteArray make_zip(const QList<QPair<QString, QByteArray>> &members)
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
        zip.close();
    }
    return buffer.data();
}

// A member that inflates to `size` bytes of `fill`, written piecewise so the test never holds it.
inline QByteArray make_zip_with_large_member(
    const QString &name, qint64 size, const QList<QPair<QString, QByteArray>> &others = {})
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    {
        QuaZip zip(&buffer);
        zip.open(QuaZip::mdCreate);
        for (const auto &[other, content] : others) {
            QuaZipFile file(&zip);
            file.open(QIODevice::WriteOnly, QuaZipNewInfo(other));
            file.write(content);
            file.close();
        }
        QuaZipFile file(&zip);
        file.open(QIODevice::WriteOnly, QuaZipNewInfo(name), nullptr, 0, Z_DEFLATED, 9);
        const QByteArray block(1 << 20, 'a');
        for (qint64 written = 0; written < size; written += block.size())
            file.write(block.left(int(std::min<qint64>(block.size(), size - written))));
        file.close();
        zip.close();
    }
    return buffer.data();
}

} // namespace velok::test
