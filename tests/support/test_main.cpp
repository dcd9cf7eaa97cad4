// Test entry: a Qt application exists for every test, and an unexpected warning fails it.
#include <QApplication>
#include <QLoggingCategory>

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
    qputenv("QT_QPA_PLATFORM",
        qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    g_previous = qInstallMessageHandler(fail_on_warning);
    return RUN_ALL_TESTS();
}
