/*
 * Supplies the two scripts for saved logins in a page: one sets the translated menu texts, the
 * other is the page script read from the library's resources.
 */
#include "settings/password_page.h"

#include <QFile>

#include "core/json.h"
#include "settings/i18n.h"

// The script is a resource of this static library; without a reference the linker drops it.
static void init_settings_resources()
{
    // Stands outside the namespace because the macro declares a global function, which would
    // otherwise be looked up inside velok::settings.
    Q_INIT_RESOURCE(settings);
}

namespace velok::settings {

QString password_texts_script(std::string_view language)
{
    auto text = [&](const char *source) {
        return translate(language, QString::fromUtf8(source)).toStdString();
    };
    // Going through JSON quotes and escapes the translations, so a quotation mark in one cannot
    // end the script's string early.
    const json texts
        = { { "noName", text("(без имени)") }, { "saved", text("Сохранённые пароли") } };
    return QStringLiteral("window.__velokText = ") + QString::fromStdString(texts.dump())
        + QStringLiteral(";");
}

QString password_page_script()
{
    // Read once per process; a failed open is remembered too, as an empty script.
    static const QString page = [] {
        init_settings_resources();
        QFile f(QStringLiteral(":/velok/settings/password_page.js"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }();
    return page;
}

} // namespace velok::settings
