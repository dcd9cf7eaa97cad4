// A stand-in for the studio's program: "studio -H <host> -p <port>" serves the fake studio on
// that port and reports on its output as the real one does. FAKE_STUDIO_EXIT=<code> makes it
// end before it listens; FAKE_STUDIO_KEY and FAKE_STUDIO_MODELS set the model list's key and
// its "data"; FAKE_STUDIO_SLOW_MS delays its readiness.
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "fakes/fake_studio_server.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype p = args.indexOf(QStringLiteral("-p"));
    if (args.value(1) != QLatin1String("studio") || p < 0)
        return 2;
    const quint16 port = quint16(args.value(p + 1).toUInt());

    std::fputs("\x1b[32mStarting\x1b[0m studio\r\n", stdout);
    std::fputs("\xff\xfe bytes that are no text\n", stdout);
    const QByteArray home
        = qEnvironmentVariable("UNSLOTH_STUDIO_HOME", QStringLiteral("-")).toLocal8Bit();
    std::fputs(("home " + home + "\n").constData(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    if (qEnvironmentVariableIsSet("FAKE_STUDIO_EXIT")) {
        // The lines of the two streams reach the log in any order: the last one waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::fputs("fatal: no GPU, giving up\n", stderr);
        std::fflush(stderr);
        // Time for the reader of the other stream before the exit is noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return qEnvironmentVariableIntValue("FAKE_STUDIO_EXIT");
    }

    std::unique_ptr<velok::test::FakeStudioServer> server;
    auto listen = [&] {
        server = std::make_unique<velok::test::FakeStudioServer>(port);
        if (qEnvironmentVariableIsSet("FAKE_STUDIO_KEY"))
            server->set_key(qgetenv("FAKE_STUDIO_KEY"));
        if (qEnvironmentVariableIsSet("FAKE_STUDIO_MODELS"))
            server->set_models(qgetenv("FAKE_STUDIO_MODELS"));
        if (!server->listening()) {
            std::fputs("port busy\n", stderr);
            QCoreApplication::exit(3);
            return;
        }
        QObject::connect(
            server.get(), &velok::test::FakeStudioServer::requested, [](const QByteArray &target) {
                std::fputs(("request " + target + "\n").constData(), stdout);
                std::fflush(stdout);
            });
        std::fputs(("Studio ready on port " + QByteArray::number(port) + "\n").constData(), stdout);
        std::fflush(stdout);
    };
    QTimer::singleShot(qEnvironmentVariableIntValue("FAKE_STUDIO_SLOW_MS"), listen);
    return app.exec();
}
