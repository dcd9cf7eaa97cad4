#include "shell/ui_ready_commands.h"

#include <QDir>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <qcoro/qcorosignal.h>

#include <mutex>

#include "context/builtin_config.h"
#include "core/source_text.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "kernel/app_state.h"
#include "kernel/arg_reader.h"
#include "settings/settings_apply.h"
#include "settings/vault.h"
#include "shell/dialogs.h"
#include "shell/log.h"
#include "shell/main_window.h"

namespace velok::shell {

namespace {

// clang-format off
constexpr std::string_view k_key_replaced = core::source_text("Сохранённые пароли, чаты, история, ключи и конфигурация не открылись: ключ, которым они зашифрованы, повреждён или принадлежит другому пользователю. Программа работает с новым ключом, старые файлы не тронуты. Старый ключ сохранён в файле {0}.");
constexpr std::string_view k_key_unreadable = core::source_text("Сохранённые пароли, чаты, история, ключи и конфигурация не открылись: ключ, которым они зашифрованы, сейчас не читается. Он оставлен в файле {0}; пока его нельзя прочитать, новые пароли, чаты и ключи не сохраняются.");
constexpr std::string_view k_store_moved = core::source_text("{0}: файл не открылся, его копия сохранена в файле {1}.");
constexpr std::string_view k_store_kept = core::source_text("{0}: файл не открылся и оставлен на месте, в файле {1}; программа его не перезаписывает.");
// clang-format on

QString source(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Tells the user, in the interface language, of what did not open since the last time: the
// stored key, and each store with the place its file was kept. One box for all that is known
// when it is called; nothing when there is nothing new.
void tell_losses(kernel::AppState &state)
{
    QStringList told;
    if (const auto loss = settings::take_key_loss()) {
        told << settings::localize(
            state, source(loss->replaced ? k_key_replaced : k_key_unreadable))
                    .replace(QStringLiteral("{0}"), QDir::toNativeSeparators(loss->kept_at));
    }
    for (const settings::StoreLoss &loss : settings::take_store_losses()) {
        // The one file of a store of many ("the chat «…»") is named in the store's own words.
        const std::string store
            = core::fill_placeholders(settings::localize(state, source(loss.store)).toStdString(),
                { loss.item.toStdString() });
        told << QString::fromStdString(core::fill_placeholders(
            settings::localize(state, source(loss.moved ? k_store_moved : k_store_kept))
                .toStdString(),
            { store, QDir::toNativeSeparators(loss.kept_at).toStdString() }));
    }
    if (told.isEmpty())
        return;
    const QString text = told.join(QStringLiteral("\n\n"));
    qCInfo(lcShell).noquote() << "told the user:" << text;
    host::Runtime::instance().spawn(
        [text] { return error_box(QStringLiteral("Velok App"), text); });
}

// From the UI's first call on, what did not open is told as soon as it is known: stores that
// load in the background find their losses later. Losses found together are told together.
void tell_losses_from_now_on(kernel::AppState &state)
{
    static std::once_flag once;
    std::call_once(once, [&state] {
        kernel::AppState *s = &state;
        settings::on_store_loss([s] { host::post_to_main([s] { tell_losses(*s); }); });
    });
    tell_losses(state);
}

// The UI views whose pages have drawn a frame since their window was shown, as the pages tell.
// Runtime thread, as the commands that use it. It lives on the runtime's context and goes with
// it when the runtime stops: a runtime started again makes one of its own.
class DrawnViews : public QObject
{
    Q_OBJECT
public:
    static DrawnViews &instance()
    {
        static QPointer<DrawnViews> views;
        if (!views)
            views = new DrawnViews(host::Runtime::instance().context());
        return *views;
    }
    explicit DrawnViews(QObject *parent)
        : QObject(parent)
    {
        setObjectName(QStringLiteral("drawn-views"));
    }

    bool has(const QString &label) const { return m_drawn.contains(label); }
    void add(const QString &label)
    {
        m_drawn.insert(label);
        Q_EMIT drawn(label);
    }

Q_SIGNALS:
    void drawn(const QString &label);

private:
    QSet<QString> m_drawn;
};

// Waits until the view's page has drawn a frame (a page that never says so counts as drawn
// after `limit`). The wait ends by the signal alone: a signal awaiter with a timer of its own
// would be destroyed inside that timer's call.
QCoro::Task<void> until_drawn(QString label, std::chrono::milliseconds limit)
{
    DrawnViews &views = DrawnViews::instance();
    if (views.has(label))
        co_return;
    QTimer::singleShot(limit, Qt::PreciseTimer, &views, [&views, label] {
        if (!views.has(label))
            views.add(label);
    });
    while (!views.has(label))
        co_await qCoro(&views, &DrawnViews::drawn);
}

QCoro::Task<kernel::CommandResult> ui_drawn(kernel::CommandContext ctx, json)
{
    DrawnViews::instance().add(ctx.label);
    co_return json();
}

QCoro::Task<kernel::CommandResult> ui_ready(kernel::CommandContext ctx, json args)
{
    show_main_window(ctx.app);
    tell_losses_from_now_on(ctx.state);

    if (const auto given = kernel::arg::opt_text(args, "uiUrl")) {
        const QString url = QString::fromStdString(*given);
        if (is_ui_url(url))
            ctx.state.ui_url.set(url);
    }

    const std::string agent = kernel::arg::text(args, "userAgent");
    {
        auto ua = ctx.state.user_agent.lock();
        if (ua->isEmpty() && !agent.empty())
            *ua = QString::fromStdString(agent + " Mirelo/" + context::app_version());
    }

    if (auto hook = kernel::first_tab_hook()) {
        // The window's first frame comes before the first tab's page begins: made at once, the
        // tab's view and page hold that frame back by about as long again. The page tells it
        // once it has loaded, too: the first tab gives the profile its user agent, and the
        // engine loads a page that is loading at that moment again from its start.
        auto drawing = until_drawn(ctx.label, std::chrono::seconds(10));
        co_await std::move(drawing);
        auto making = hook(ctx);
        core::Result<void> made = co_await std::move(making);
        if (!made)
            co_return core::fail(made.error());
    }

    std::optional<std::string> previous;
    if (auto recorder = kernel::version_recorder())
        previous = recorder(ctx, context::app_version());

    auto snapshotting = kernel::state_snapshot(ctx);
    json snapshot = co_await std::move(snapshotting);
    const auto notice = version_notice(previous, context::app_version());
    snapshot["notice"] = notice ? json(*notice) : json();
    co_return snapshot;
}

QCoro::Task<kernel::CommandResult> get_state(kernel::CommandContext ctx, json)
{
    auto reading = kernel::state_snapshot(ctx);
    co_return co_await std::move(reading);
}

} // namespace

std::optional<std::string> version_notice(
    const std::optional<std::string> &previous, const std::string &version)
{
    if (!previous)
        return std::nullopt;
    if (!previous->empty())
        return "Velok App обновлён: " + *previous + " → " + version;
    return "Velok App " + version + " установлен";
}

bool is_ui_url(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")
        && scheme != QLatin1String(host::k_app_scheme))
        return false;
    // "/" right after the colon: "http:/x" passes, "http:x" does not.
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    return colon > 0 && colon + 1 < text.size() && text[colon + 1] == QLatin1Char('/');
}

void register_shell_commands()
{
    kernel::bind_task_command("ui_ready", ui_ready);
    kernel::bind_task_command("ui_drawn", ui_drawn);
    kernel::bind_task_command("get_state", get_state);
}

} // namespace velok::shell

#include "ui_ready_commands.moc"
