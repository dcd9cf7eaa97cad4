#pragma once

#include <QImage>

namespace velok::kernel {

// Resizes with a Lanczos filter of radius 3, widened by the scale factor when shrinking so every
// source pixel counts. Colours are filtered premultiplied by alpha, so transparent pixels do not
// darken the edges next to them. The result is RGBA8888.
QImage lanczos3_resize(const QImage &source, int width, int height);

} // namespace velok::kernel
