#pragma once

#include <QString>

#include <string_view>

namespace velok::settings {

// "window.__velokText = {…};": the two texts of the saved-login menu in the language.
QString password_texts_script(std::string_view language);

// The filling and reporting script of saved logins in a tab's page. It belongs in the command
// bridge's script world of the main frame, after the menu texts.
QString password_page_script();

} // namespace velok::settings
