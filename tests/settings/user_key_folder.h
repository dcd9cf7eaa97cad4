#pragma once

#include <QByteArray>
#include <QString>

namespace velok::test {

// The real per-user wrapping layer, its key file in the configuration folder `config` and no
// session bus (so no keyring answers), for as long as this lives; the environment is put back
// afterwards.
class UserKeyFolder
{
public:
    explicit UserKeyFolder(const QString &config)
    {
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~UserKeyFolder()
    {
        qputenv("XDG_CONFIG_HOME", m_config);
        if (!m_bus.isEmpty())
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus);
    }
    UserKeyFolder(const UserKeyFolder &) = delete;
    UserKeyFolder &operator=(const UserKeyFolder &) = delete;

private:
    QByteArray m_config = qgetenv("XDG_CONFIG_HOME");
    QByteArray m_bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
};

} // namespace velok::test
