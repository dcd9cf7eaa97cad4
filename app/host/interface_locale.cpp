#include "host/interface_locale.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <array>
#include <memory>

#include "host/log.h"

namespace velok::host {

namespace {

// Qt's catalogues for the widgets and dialogs, and for the engine's menu and dialogs.
constexpr std::array<const char *, 2> k_catalogues { "qtbase", "qtwebengine" };

std::array<std::unique_ptr<QTranslator>, k_catalogues.size()> &installed()
{
    static std::array<std::unique_ptr<QTranslator>, k_catalogues.size()> translators;
    return translators;
}

} // namespace

QString shortcut_key_name(const char *key)
{
    // Qt names the keys of its shortcuts in this context.
    return QCoreApplication::translate("QShortcut", key);
}

QString interface_locale_name(const QString &code)
{
    return QLocale(code).name();
}

void use_interface_language(const QString &code)
{
    const QLocale locale(interface_locale_name(code));
    QLocale::setDefault(locale);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto &translators = installed();
    for (std::size_t i = 0; i < k_catalogues.size(); ++i) {
        if (translators[i]) {
            QCoreApplication::removeTranslator(translators[i].get());
            translators[i].reset();
        }
        auto translator = std::make_unique<QTranslator>();
        // English is Qt's own source language.
        if (locale.language() == QLocale::English
            || !translator->load(
                locale, QLatin1String(k_catalogues[i]), QStringLiteral("_"), folder))
            continue;
        QCoreApplication::installTranslator(translator.get());
        translators[i] = std::move(translator);
    }
    qCInfo(lcHost).noquote() << "interface locale" << locale.name();
}

} // namespace velok::host
