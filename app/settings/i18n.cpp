/*
 * Translates fixed texts and finished messages with the built-in dictionaries. A language's
 * dictionary is parsed on first use and then only read. Fixed texts need one lookup; a finished
 * message is tried as an exact key first, then against patterns made from the keys with
 * placeholders, and the parts it captures are translated in turn. Parsed dictionaries and compiled
 * patterns are shared between threads and kept for the run, and a text that finds no translation
 * comes back unchanged.
 */
#include "settings/i18n.h"

#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/json_strict.h"

namespace velok::settings {

namespace {

// One built-in dictionary, parsed the first time its language is asked for: the program meets one
// or two languages in a run, and parsing all thirteen held up the first window.
struct LazyDictionary
{
    std::string_view code;
    std::string_view text;
    // A once_flag can be neither copied nor moved, which is why the table holds these objects by
    // pointer.
    std::once_flag parsed;
    Dictionary words;
};

const Dictionary *dictionary_of(std::string_view language)
{
    static const auto table = [] {
        std::size_t count = 0;
        const BuiltinDictionary *builtin = builtin_dictionaries(count);
        std::vector<std::unique_ptr<LazyDictionary>> out;
        for (std::size_t i = 0; i < count; ++i) {
            auto d = std::make_unique<LazyDictionary>();
            d->code = builtin[i].code;
            d->text = builtin[i].text;
            out.push_back(std::move(d));
        }
        return out;
    }();
    for (const auto &d : table)
        if (d->code == language) {
            // Threads that ask for the same language at once wait here until one of them has
            // parsed it, while other languages are not held up. After that `words` does not
            // change, so the returned pointer can be read without a lock.
            std::call_once(d->parsed, [&d] { d->words = parse_dictionary(d->text); });
            return &d->words;
        }
    return nullptr;
}

// A source text with placeholders as a pattern over whole messages.
struct MessagePattern
{
    QRegularExpression re;
    std::vector<int> order; // placeholder numbers in the order they appear
    QString translation;
};

std::vector<MessagePattern> compile_patterns(const Dictionary &d)
{
    // Only {0} to {3} count as placeholders; "{4}" is matched as ordinary text.
    static const QRegularExpression placeholder(QStringLiteral("\\{([0-3])\\}"));
    std::vector<MessagePattern> out;
    for (auto it = d.cbegin(); it != d.cend(); ++it) {
        MessagePattern p;
        QString re;
        qsizetype last = 0;
        for (auto m = placeholder.globalMatch(it.key()); m.hasNext();) {
            const auto found = m.next();
            // The fixed text is escaped so that a dot or bracket in it matches only itself. Each
            // placeholder becomes a group that takes as little as it can, line breaks included.
            // "Copy {1} to {0}" gives two groups and the order 1, 0.
            re += QRegularExpression::escape(it.key().mid(last, found.capturedStart() - last))
                + QStringLiteral("([\\s\\S]*?)");
            p.order.push_back(found.captured(1).toInt());
            last = found.capturedEnd();
        }
        // Keys without placeholders are left to the exact lookup in `message_in`.
        if (p.order.empty())
            continue;
        re += QRegularExpression::escape(it.key().mid(last));
        p.re = QRegularExpression(QRegularExpression::anchoredPattern(re));
        p.translation = it.value();
        out.push_back(std::move(p));
    }
    // The longer fixed part first, so that a specific text wins over "{0}: {1}".
    std::stable_sort(out.begin(), out.end(), [](const MessagePattern &a, const MessagePattern &b) {
        return a.re.pattern().size() > b.re.pattern().size();
    });
    return out;
}

const std::vector<MessagePattern> &patterns_of(std::string_view language, const Dictionary &d)
{
    static std::mutex mutex;
    static std::map<std::string, std::vector<MessagePattern>, std::less<>> compiled;
    // The lock also covers compiling, so a language is compiled once. The reference stays good
    // after the lock is gone because map entries do not move and none is erased.
    std::lock_guard g(mutex);
    auto it = compiled.find(language);
    if (it == compiled.end())
        it = compiled.emplace(std::string(language), compile_patterns(d)).first;
    return it->second;
}

QString message_in(std::string_view language, const Dictionary &d, const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return text;
    // An empty translation counts as missing, and the search goes on to the patterns. On a hit
    // only the trimmed part is replaced, so blanks around the message stay.
    if (auto found = d.constFind(trimmed); found != d.cend() && !found->isEmpty()) {
        QString out = text;
        return out.replace(out.indexOf(trimmed), trimmed.size(), *found);
    }
    for (const MessagePattern &p : patterns_of(language, d)) {
        const auto m = p.re.match(trimmed);
        if (!m.hasMatch())
            continue;
        QString out;
        static const QRegularExpression placeholder(QStringLiteral("\\{([0-3])\\}"));
        qsizetype last = 0;
        for (auto slot = placeholder.globalMatch(p.translation); slot.hasNext();) {
            const auto found = slot.next();
            out += p.translation.mid(last, found.capturedStart() - last);
            const int n = found.captured(1).toInt();
            // The place of a number in `order` tells its group, plus one because group 0 is the
            // whole match. With the order 1, 0 the slot {0} is found at index 1 and takes group 2.
            // A slot the source text never had is left as written.
            const auto at = std::find(p.order.begin(), p.order.end(), n);
            out += at == p.order.end()
                ? found.captured(0)
                : message_in(language, d, m.captured(int(at - p.order.begin()) + 1));
            last = found.capturedEnd();
        }
        return out + p.translation.mid(last);
    }
    return text;
}

} // namespace

Dictionary parse_dictionary(std::string_view text)
{
    Dictionary d;
    // Text that does not parse, or is not an object, gives an empty dictionary rather than an
    // error. Members that are not strings are skipped, so nested groups are not read.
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
    const Dictionary *d = dictionary_of(language);
    return d ? d->value(source, source) : source;
}

// Looking the language up is enough to parse it, so calling this early spares the first
// translation that wait. Patterns are still compiled only when a message needs them.
void prepare_dictionary(std::string_view language)
{
    (void)dictionary_of(language);
}

QString translate_message(std::string_view language, const QString &text)
{
    const Dictionary *d = dictionary_of(language);
    if (!d || d->isEmpty())
        return text;
    return message_in(language, *d, text);
}

} // namespace velok::settings
