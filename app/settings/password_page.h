#pragma once

#include <QStringList>

#include <string_view>

namespace velok::settings {

// "window.__velokText = {…};": the two texts of the saved-login menu in the language.
QString password_texts_script(std::string_view language);

// The scripts of a tab's page for saved logins, in order: the menu texts, then the filling and
// reporting script. They belong in the command bridge's script world of the main frame.
QStringList password_page_scripts(std::string_view language);

} // namespace velok::settings
