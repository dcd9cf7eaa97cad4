/*
 * Opens a path with the desktop's default handler, or asks a file manager over the session bus to
 * show it selected. Both ways can end in the same URL call, and only its failure is reported to
 * the caller. One instance, created on first use, is shared.
 */
#include "os/opener.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace velok::os {

namespace {

core::Result<void> open_url(const QUrl &url)
{
    if (!QDesktopServices::openUrl(url))
        return core::fail("Не удалось открыть " + url.toLocalFile().toStdString());
    return {};
}

class DesktopOpener final : public Opener
{
public:
    core::Result<void> open(const QString &path) override
    {
        return open_url(QUrl::fromLocalFile(path));
    }

    core::Result<void> reveal(const QString &path) override
    {
        // The file managers' common interface selects the file; without one, the folder opens.
        QDBusMessage call
            = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                QStringLiteral("/org/freedesktop/FileManager1"),
                QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList { QUrl::fromLocalFile(path).toString() } << QString();
        // Blocks the calling thread for up to 3000 ms. An error reply or a timeout is not a
        // ReplyMessage, so both fall through to opening the folder.
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return {};
        return open_url(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
    }
};

} // namespace

Opener &opener()
{
    static DesktopOpener desktop;
    return desktop;
}

} // namespace velok::os
