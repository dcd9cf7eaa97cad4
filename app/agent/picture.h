#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include "core/result.h"

namespace velok::agent {

inline constexpr int k_picture_side = 1568;
inline constexpr int k_jpeg_quality = 85;

// The size that fits inside `side` × `side` with the aspect kept (each side rounded, at least
// 1); the size itself when it fits already.
QSize fitted_size(QSize size, int side = k_picture_side);

// Down-scales an RGBA8888 picture by averaging the source area each target pixel covers.
QImage scale_area_average(const QImage &rgba, QSize target);

// An RGBA8888 picture laid over white as RGB888.
QImage over_white(const QImage &rgba);

// A picture of any readable format (told from its content) as a JPEG for a vision model: at
// most 1568 pixels a side, over white, quality 85. Pixels are taken as stored, without the
// orientation tag. Fails with the decoder's or the encoder's text.
core::Result<QByteArray> picture_to_jpeg(const QByteArray &bytes);

} // namespace velok::agent
