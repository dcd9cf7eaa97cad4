// Test entry: a Qt application exists for every test, and an unexpected warning fails it.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

QtMessageHandler g_previous = nullptr;

void fail_on_warning(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    if (g_previous)
        g_previous(type, ctx, msg);
    if ((type == QtWarningMsg || type == QtCriticalMsg)
        && !qEnvironmentVariableIsSet("VELOK_TEST_ALLOW_WARNINGS") && ctx.category
        && QByteArray(ctx.category).startsWith("velok."))
        ADD_FAILURE() << "unexpected warning: " << msg.toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The web engine keeps its caches (GPUCache, the HTTP cache) and profile data under the
    // program's name in the user's folders. ctest runs the cases of one binary side by side, so
    // each process takes folders of its own: processes sharing one cache's files spoil them for
    // each other (GPU cache errors, and once a bus error, under load).
    QTemporaryDir own(QDir::tempPath() + QStringLiteral("/velok-test-XXXXXX"));
    if (!own.isValid()) {
        std::fprintf(
            stderr, "cannot make the test's own folder: %s\n", qPrintable(own.errorString()));
        return 2;
    }
    qputenv("XDG_CACHE_HOME", QFile::encodeName(own.filePath(QStringLiteral("cache"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(own.filePath(QStringLiteral("data"))));
    qputenv("QT_QPA_PLATFORM",
        qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    g_previous = qInstallMessageHandler(fail_on_warning);
    return RUN_ALL_TESTS();
}
