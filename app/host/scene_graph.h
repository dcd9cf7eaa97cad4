#pragma once

#include <QString>

namespace velok::host {

// Whether the device folder (/dev) holds a graphics processor that OpenGL can draw with: a DRM
// render node or card (dri/renderD*, dri/card*) or the proprietary NVIDIA driver's nvidia0.
// Without one, OpenGL is a rasteriser on the processor (Mesa's llvmpipe).
bool has_gpu_device(const QString &dev);

// Draws the web views with Qt Quick's software renderer when the machine has no graphics
// processor and nobody chose a backend (QT_QUICK_BACKEND, QSG_RHI_BACKEND). Through a software
// OpenGL every frame of a view costs the main thread the whole window's composition, and the
// bridge's replies wait behind it; the software renderer paints only what changed. Call it
// after the application object is made and before the first web view.
void choose_scene_graph();

} // namespace velok::host
