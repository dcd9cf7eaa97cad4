/*
 * Sends commands by name through `dispatch_command` and checks who runs them, on which thread, and
 * what the page gets back. The fixture starts the host runtime once for the suite, and `call`
 * builds a request whose reply fills a shared `Outcome`. A test binds a body, calls it and reads
 * that outcome. Bodies are bound by name alone, without the app object, and nothing here unbinds
 * them, so a test that needs an unbound command must pick a name no other test binds.
 */
#include <QThread>

#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>

#include "context/assets.h"
#include "host/app_host.h"
#include "host/runtime.h"
#include "kernel/app_state.h"
#include "kernel/channel.h"
#include "kernel/command.h"
#include "kernel/dispatcher.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::kernel;

namespace {

struct Outcome
{
    // Stays empty when the command was not handled or the wait ran out, so tests assert it before
    // they look inside.
    std::optional<core::Result<json>> result;
    bool on_main = false;
};

class Dispatch : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { host::Runtime::instance().start(); }
    static void TearDownTestSuite() { host::Runtime::instance().stop(); }

    Dispatch()
        : app(context::AssetTable({}, {}))
    {
        // The app gets the address of `state`, which is why the state has to live as long as the
        // app does.
        app.manage(&state);
    }

    // Dispatches and waits for the one reply.
    std::shared_ptr<Outcome> call(const std::string &cmd, json payload, bool *handled = nullptr)
    {
        // Shared with the reply, so an answer that comes after the wait has given up still writes
        // into a live object.
        auto out = std::make_shared<Outcome>();
        host::Call c;
        c.cmd = cmd;
        c.payload = std::move(payload);
        c.label = QStringLiteral("ui");
        c.url = QStringLiteral("velok://app/index.html");
        c.document = QStringLiteral("doc-1");
        c.reply = host::Reply([out](core::Result<json> r) {
            // Set before `result`, because a filled `result` is what ends the wait below.
            out->on_main = host::is_main_thread();
            out->result = std::move(r);
        });
        const bool h = dispatch_command(app, c);
        if (handled)
            *handled = h;
        // An unhandled command is not waited for. After 5000 ms without an answer the outcome is
        // returned with an empty result, which the caller's assertion then reports.
        if (h)
            test::wait_until([&] { return out->result.has_value(); }, 5000);
        return out;
    }

    // Declared before `app`, so it is destroyed after it and the registered pointer stays valid
    // throughout the app's life.
    AppState state;
    host::AppHost app;
};

std::atomic<int> g_runs { 0 };

} // namespace

TEST_F(Dispatch, UnknownOrUnboundNamesAreNotHandled)
{
    // Starts as true, so the check below passes only if `call` really wrote false.
    bool handled = true;
    call("no_such_command", json::object(), &handled);
    EXPECT_FALSE(handled);
    call("studio_state", json::object(), &handled); // in the catalogue, no body yet
    EXPECT_FALSE(handled);
}

TEST_F(Dispatch, BindingOutsideTheCatalogueOrOfTheOtherKindIsRefused)
{
    // Both bodies are well formed, so a throw below can come only from the name or from the kind
    // of command.
    const MainCommand main_body
        = [](CommandContext &, const json &) -> CommandResult { return json(1); };
    const TaskCommand task_body
        = [](CommandContext, json) -> QCoro::Task<CommandResult> { co_return json(1); };
    EXPECT_THROW(bind_main_command("no_such_command", main_body), std::logic_error);
    EXPECT_THROW(bind_task_command("no_such_command", task_body), std::logic_error);
    // studio_start runs as a task, download_open on the main thread.
    EXPECT_THROW(bind_main_command("studio_start", main_body), std::logic_error);
    EXPECT_THROW(bind_task_command("download_open", task_body), std::logic_error);
    // A refused binding must leave nothing behind: `studio_start` is still a command without a
    // body after the attempt above.
    bool handled = true;
    call("studio_start", json::object(), &handled);
    EXPECT_FALSE(handled);
    EXPECT_EQ(bound_command("no_such_command"), nullptr);
}

TEST_F(Dispatch, MainCommandsRunInlineAndRefuseBadArguments)
{
    bind_main_command("download_open", [](CommandContext &ctx, const json &args) -> CommandResult {
        ++g_runs;
        EXPECT_EQ(ctx.label, QStringLiteral("ui"));
        EXPECT_TRUE(host::is_main_thread());
        // Zero is inside the accepted range, so this call gets past the argument check and the
        // failure comes from the body itself.
        if (args["id"] == 0)
            return core::fail("Файл не найден");
        return json { { "id", args["id"] } };
    });
    // Counting starts here. Of the four calls below, ids 5 and 0 reach the body, while -2 and the
    // long text do not.
    g_runs = 0;
    auto ok = call("download_open", { { "id", 5 } });
    ASSERT_TRUE(ok->result && ok->result->ok());
    EXPECT_EQ((*ok->result)->dump(), R"({"id":5})");
    EXPECT_TRUE(ok->on_main);

    auto failed = call("download_open", { { "id", 0 } });
    ASSERT_TRUE(failed->result);
    EXPECT_EQ(failed->result->error(), "Файл не найден");

    auto refused = call("download_open", { { "id", -2 } });
    ASSERT_TRUE(refused->result);
    EXPECT_EQ(refused->result->error(),
        "invalid args `id` for command `download_open`: invalid value: integer `-2`, expected an "
        "integer from 0 to 18446744073709551615");
    // A long wrong-typed text is quoted in part, and the part ends on a whole character.
    auto long_text = call("download_open", { { "id", std::string(39, 'a') + "€€" } });
    // The text is 39 one-byte letters and two three-byte euro signs, 45 bytes in all. The quote
    // keeps the first 42 bytes, up to the end of the first euro sign, and marks the rest with an
    // ellipsis.
    ASSERT_TRUE(long_text->result);
    EXPECT_EQ(long_text->result->error(),
        "invalid args `id` for command `download_open`: invalid type: string \""
            + std::string(39, 'a') + "€\"…, expected an integer from 0 to 18446744073709551615");
    EXPECT_EQ(g_runs.load(), 2); // the refused calls never reached the body
}

TEST_F(Dispatch, TaskCommandsRunOnTheRuntime)
{
    // Atomic because the body writes it on the runtime's thread and the test reads it on its own.
    std::atomic<bool> on_runtime { false };
    bind_task_command(
        "tab_close", [&on_runtime](CommandContext ctx, json args) -> QCoro::Task<CommandResult> {
            on_runtime = host::Runtime::instance().is_runtime_thread();
            co_return json { { "closed", args["id"] }, { "by", ctx.label.toStdString() } };
        });
    auto ok = call("tab_close", { { "id", 3 } });
    ASSERT_TRUE(ok->result && ok->result->ok()) << ok->result->error();
    EXPECT_EQ((*ok->result)->dump(), R"({"closed":3,"by":"ui"})");
    EXPECT_TRUE(on_runtime.load());

    // A digit in a string is not converted to a number: `"3"` is refused where `3` was accepted.
    auto refused = call("tab_close", { { "id", "3" } });
    ASSERT_TRUE(refused->result);
    EXPECT_FALSE(refused->result->ok());
    EXPECT_NE(refused->result->error().find("invalid args `id` for command `tab_close`"),
        std::string::npos);
}

TEST_F(Dispatch, ExceptionsAndSilentBodiesStillAnswerOnce)
{
    // The `co_return` after the throw is never reached, but it makes the lambda a coroutine. The
    // exception is therefore kept in the task and comes out when the task is awaited, not when the
    // body is called.
    bind_task_command("tab_focus", [](CommandContext, json) -> QCoro::Task<CommandResult> {
        throw std::runtime_error("boom");
        co_return json();
    });
    auto thrown = call("tab_focus", json::object());
    ASSERT_TRUE(thrown->result);
    EXPECT_EQ(thrown->result->error(), "command tab_focus failed: boom");

    // An int has no `what()`, so the message ends after "failed", with no colon or detail.
    bind_main_command(
        "downloads_clear", [](CommandContext &, const json &) -> CommandResult { throw 42; });
    auto odd = call("downloads_clear", json::object());
    ASSERT_TRUE(odd->result);
    EXPECT_EQ(odd->result->error(), "command downloads_clear failed");

    // A reply that nobody answers before it is dropped fails instead of hanging the page.
    std::optional<core::Result<json>> dropped;
    {
        // Goes out of scope without being called. The failure must arrive during destruction, as
        // it is checked straight after the block.
        host::Reply r([&dropped](core::Result<json> v) { dropped = std::move(v); });
    }
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->ok());
    // The first outcome wins.
    int count = 0;
    host::Reply once([&count](core::Result<json>) { ++count; });
    once(json(1));
    once(json(2));
    EXPECT_EQ(count, 1);
}

TEST_F(Dispatch, RawBodyCallerAlwaysGetsNull)
{
    std::atomic<std::size_t> got { 0 };
    // The body fails on purpose after noting the size. The caller still sees a successful null, so
    // the failure is not passed on.
    bind_main_command("voice_audio", [&got](CommandContext &, const json &args) -> CommandResult {
        got = args.get_binary().size();
        return core::fail("block dropped");
    });
    auto r = call("voice_audio", json::binary({ 1, 2, 3, 4, 5, 6, 7, 8 }));
    ASSERT_TRUE(r->result && r->result->ok());
    EXPECT_TRUE((*r->result)->is_null());
    EXPECT_EQ(got.load(), 8u);

    // JSON in place of the bytes is ignored: null again, and the body never runs.
    got = 0;
    // An empty object, an object with a number array, a string and a null: none of them is a
    // binary value.
    for (const json &payload : { json::object(),
             json { { "samples", json::array({ 0, 0, 128, 63 }) } }, json("AACAPw=="), json() }) {
        SCOPED_TRACE(payload.dump());
        auto ignored = call("voice_audio", payload);
        ASSERT_TRUE(ignored->result);
        ASSERT_TRUE(ignored->result->ok()) << ignored->result->error();
        EXPECT_TRUE((*ignored->result)->is_null());
        EXPECT_TRUE(ignored->on_main);
    }
    EXPECT_EQ(got.load(), 0u);
}

TEST_F(Dispatch, ChannelArgumentsReachTheCallingDocument)
{
    // Holds copies, since the sink receives references and the messages are examined after the
    // command has ended.
    struct Sent
    {
        QString label, document;
        std::uint64_t id;
        json message;
    };
    std::vector<Sent> sent;
    std::mutex m;
    set_channel_sink([&](const QString &label, const QString &document, std::uint64_t id,
                         const json &message) -> core::Result<void> {
        // The body that sends runs as a task off the test's thread, so the list is guarded on both
        // sides.
        std::lock_guard g(m);
        sent.push_back({ label, document, id, message });
        return {};
    });
    bind_task_command(
        "llm_stream", [](CommandContext ctx, json args) -> QCoro::Task<CommandResult> {
            // The argument carries just the number 9. The label and document that reach the sink
            // come from the context of the call, so the message goes to the page that asked.
            auto channel = Channel::from_arg(ctx, args["onChunk"]);
            if (!channel)
                co_return core::fail("no channel");
            (void)channel->send(json("chunk"));
            (void)channel->end();
            co_return json { { "status", 200 } };
        });
    auto r = call("llm_stream",
        { { "requestId", "r1" }, { "body", "{}" }, { "onChunk", { { "__channel", 9 } } } });
    ASSERT_TRUE(r->result && r->result->ok());
    std::lock_guard g(m);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].label, QStringLiteral("ui"));
    EXPECT_EQ(sent[0].document, QStringLiteral("doc-1"));
    EXPECT_EQ(sent[0].id, 9u);
    EXPECT_EQ(sent[0].message, json("chunk"));
    // The end mark begins with a NUL, so its length of 4 is given; without it the string would
    // stop at once and be empty.
    EXPECT_EQ(sent[1].message.get<std::string>(), std::string("\0END", 4));
    // The sink refers to the locals above, so it is removed before they go out of scope.
    set_channel_sink(nullptr);
}
