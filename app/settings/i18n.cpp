#include "settings/i18n.h"

#include <map>
#include <mutex>

#include "core/json_strict.h"

namespace velok::settings {

namespace {

const std::map<std::string, Dictionary, std::less<>> &dictionaries()
{
    static const auto map = [] {
        std::map<std::string, Dictionary, std::less<>> m;
        std::size_t count = 0;
        const BuiltinDictionary *table = builtin_dictionaries(count);
        for (std::size_t i = 0; i < count; ++i)
            m.emplace(std::string(table[i].code), parse_dictionary(table[i].text));
        return m;
    }();
    return map;
}

} // namespace

Dictionary parse_dictionary(std::string_view text)
{
    Dictionary d;
    auto doc = core::parse_json_strict(text);
    if (!doc || !doc->is_object())
        return d;
    for (const auto &[k, v] : doc->items()) {
        if (v.is_string())
            d.insert(QString::fromStdString(k), QString::fromStdString(v.get<std::string>()));
    }
    return d;
}

QString translate(std::string_view language, const QString &source)
{
    const auto &map = dictionaries();
    auto it = map.find(language);
    if (it == map.end())
        return source;
    return it->second.value(source, source);
}

} // namespace velok::settings
