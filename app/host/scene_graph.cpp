#include "host/scene_graph.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QString>

#include "host/log.h"

namespace velok::host {

bool is_software_gl_renderer(std::string_view renderer)
{
    const QString name = QString::fromUtf8(renderer.data(), qsizetype(renderer.size())).toLower();
    for (const char *word :
        { "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader" })
        if (name.contains(QLatin1String(word)))
            return true;
    return false;
}

void choose_scene_graph()
{
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")
        || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    // The offscreen platform has no OpenGL to ask.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    QElapsedTimer clock;
    clock.start();
    QOpenGLContext context;
    if (!context.create())
        return;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return;
    const auto *name
        = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    const std::string renderer = name ? name : "";
    context.doneCurrent();
    if (!is_software_gl_renderer(renderer))
        return;
    qCInfo(lcHost).noquote() << "OpenGL is" << QString::fromStdString(renderer) << "(asked in"
                             << clock.elapsed()
                             << "ms): the web views are drawn by the software renderer";
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

} // namespace velok::host
