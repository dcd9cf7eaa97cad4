#pragma once

#include <QHash>
#include <QString>

#include <string>
#include <string_view>

namespace velok::settings {

// Source text (Russian) to translation.
using Dictionary = QHash<QString, QString>;

// The thirteen built-in dictionaries, identical to the front-end's "i18n/<code>.json".
struct BuiltinDictionary
{
    std::string_view code;
    std::string_view text;
};
const BuiltinDictionary *builtin_dictionaries(std::size_t &count);

// A dictionary text; a text that does not parse gives an empty dictionary.
Dictionary parse_dictionary(std::string_view text);

// The source text in the language: exact lookup; "ru", an unknown code or a missing text give
// the source text back. Each dictionary is parsed once per process, when its language is first
// asked for (from any thread).
QString translate(std::string_view language, const QString &source);
// Parses the language's dictionary now, so that a later first lookup finds it ready.
void prepare_dictionary(std::string_view language);

// A finished message (a source text with its values already in it, such as "Не удалось
// прочитать конфиг: ошибка JSON в строке 3, столбце 5") in the language, as the front-end's
// message lookup does it: the trimmed text exactly, else the first source text whose
// placeholders match it, each matched piece translated in turn; anything else unchanged.
QString translate_message(std::string_view language, const QString &text);

} // namespace velok::settings
