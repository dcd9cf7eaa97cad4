/*
 * Looks for graphics device nodes under a device folder and, when it finds none, sets Qt Quick's
 * graphics API to software for the whole process. An environment override or the offscreen
 * platform ends the choice before the device folder is looked at.
 */
#include "host/scene_graph.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickWindow>

#include "host/log.h"

namespace velok::host {

bool has_gpu_device(const QString &dev)
{
    // Device nodes are not regular files, so QDir::Files alone would miss them; QDir::System
    // brings them in.
    const QDir dri(dev + QStringLiteral("/dri"));
    if (!dri.entryList(
                { QStringLiteral("renderD*"), QStringLiteral("card*") }, QDir::System | QDir::Files)
             .isEmpty())
        return true;
    return QFileInfo::exists(dev + QStringLiteral("/nvidia0"));
}

void choose_scene_graph()
{
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")
        || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    // The offscreen platform draws without OpenGL already.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    if (has_gpu_device(QStringLiteral("/dev")))
        return;
    qCInfo(lcHost) << "no graphics processor: the web views are drawn by the software renderer";
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

} // namespace velok::host
