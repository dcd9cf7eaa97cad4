/*
 * Turns image bytes of a format Qt can read into a 256 by 256 PNG avatar, cutting out the centred
 * square and scaling it.
 */
#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

#include "kernel/helpers.h"
#include "kernel/lanczos.h"

namespace velok::kernel {

core::Result<QByteArray> decode_image(const QByteArray &bytes)
{
    QBuffer input;
    input.setData(bytes);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    const QImage image = reader.read();
    if (image.isNull())
        return core::fail("Не удалось открыть изображение: " + reader.errorString().toStdString());

    // The shorter side sets the square, so nothing is stretched: 300 by 200 gives side 200, cut
    // from x = 50, y = 0.
    const int side = std::min(image.width(), image.height());
    const QImage square
        = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
    const QImage avatar = lanczos3_resize(square, 256, 256);

    QByteArray png;
    QBuffer output(&png);
    output.open(QIODevice::WriteOnly);
    QImageWriter writer(&output, "png");
    // Encoding can fail as well, and the caller then gets the writer's text.
    if (!writer.write(avatar))
        return core::fail(writer.errorString().toStdString());
    return png;
}

} // namespace velok::kernel
