#pragma once

#include <string_view>

namespace velok::host {

// Whether an OpenGL renderer's name (GL_RENDERER) is a rasteriser on the processor rather than
// a graphics processor: Mesa's llvmpipe, softpipe and swrast, or SwiftShader.
bool is_software_gl_renderer(std::string_view renderer);

// Draws the web views with Qt Quick's software renderer when the only OpenGL at hand is a
// software rasteriser and nobody chose a backend (QT_QUICK_BACKEND, QSG_RHI_BACKEND). Through
// such an OpenGL every frame of a view costs the main thread the whole window's composition,
// and the bridge's replies wait behind it; the software renderer paints only what changed.
// Call it after the application object is made and before the first web view.
void choose_scene_graph();

} // namespace velok::host
