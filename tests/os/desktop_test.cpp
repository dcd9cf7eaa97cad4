// The Secret Service probe and the opener against a private session bus started for this test
// (a real dbus-daemon on a socket of its own).
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>
#include <mutex>

#include "os/data_protection.h"
#include "os/opener.h"
#include "os/secret_service.h"
#include "support/temp_folder.h"

using namespace velok;
using velok::test::TempFolder;
using velok::test::wait_until;

namespace {

// A file manager's common interface: records the items it was asked to show.
class FileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QStringList shown() const
    {
        std::lock_guard g(m_mutex);
        return m_shown;
    }

public slots:
    void ShowItems(const QStringList &uris, const QString &)
    {
        std::lock_guard g(m_mutex);
        m_shown << uris;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_shown;
};

// One bus for the whole program: Qt and GLib keep their first session bus.
struct Desktop : ::testing::Environment
{
    QProcess bus;

    void SetUp() override
    {
        bus.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"),
                QStringLiteral("--print-address") });
        ASSERT_TRUE(bus.waitForStarted(5000));
        ASSERT_TRUE(wait_until([&] { return bus.canReadLine(); }, 5000));
        const QByteArray address = bus.readLine().trimmed();
        ASSERT_TRUE(address.startsWith("unix:")) << address.toStdString();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }
    void TearDown() override
    {
        bus.terminate();
        bus.waitForFinished(3000);
    }
};

[[maybe_unused]] const auto *g_desktop = ::testing::AddGlobalTestEnvironment(new Desktop);

} // namespace

// A bus that answers but has no keyring: the key counts as unavailable (not missing), so none is
// made, and wrapping falls back to the user's key file. Without a bus, the same.
TEST(SecretService, NoKeyringMeansUnavailableAndNoKeyIsMade)
{
    TempFolder t;
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", t.file("config").toUtf8());
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    for (bool with_bus : { true, false }) {
        if (!with_bus)
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        EXPECT_EQ(os::keyring_key_state(), os::KeyringKey::unavailable) << with_bus;
        EXPECT_FALSE(os::keyring_wrapping_key(true)) << with_bus;
        EXPECT_FALSE(os::keyring_wrapping_key(false)) << with_bus;

        os::UserKeyProtection layer;
        const auto blob = layer.protect("secret");
        ASSERT_TRUE(blob) << with_bus;
        EXPECT_EQ(blob->at(5), 'F') << "the key file holds the wrapping key";
        EXPECT_EQ(layer.unprotect(*blob), QByteArray("secret"));
        // A blob wrapped by the keyring cannot be opened while no keyring answers, and says so.
        QByteArray keyring_blob = *blob;
        keyring_blob[5] = 'K';
        EXPECT_FALSE(layer.unprotect(keyring_blob));
        EXPECT_EQ(layer.key_access(keyring_blob), os::DataProtection::KeyAccess::unavailable);
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    qputenv("XDG_CONFIG_HOME", config);
}

// Revealing asks the file manager to select the file. With no file manager on the bus it opens
// the folder instead, which under the offscreen platform (no desktop to open with) fails and
// says which folder; opening a file fails the same way rather than pretending.
TEST(Opener, RevealSelectsTheFileElseOpensItsFolder)
{
    TempFolder t;
    const QString file = t.write("dl/report 1.pdf", "%PDF");

    auto revealed = os::opener().reveal(file);
    ASSERT_FALSE(revealed.ok());
    EXPECT_EQ(revealed.error(), "Не удалось открыть " + t.file("dl").toStdString());
    auto opened = os::opener().open(file);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "Не удалось открыть " + file.toStdString());

    // A file manager on its own connection and thread, since the opener's call blocks.
    QThread thread;
    thread.start();
    FileManager manager;
    manager.moveToThread(&thread);
    QDBusConnection own = QDBusConnection::connectToBus(
        QString::fromUtf8(qgetenv("DBUS_SESSION_BUS_ADDRESS")), QStringLiteral("file-manager"));
    ASSERT_TRUE(own.isConnected());
    ASSERT_TRUE(own.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
        QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(own.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    revealed = os::opener().reveal(file);
    EXPECT_TRUE(revealed.ok()) << revealed.error();
    EXPECT_EQ(manager.shown(), QStringList { QUrl::fromLocalFile(file).toString() });
    own.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    own.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
    thread.quit();
    thread.wait();
}

#include "desktop_test.moc"
