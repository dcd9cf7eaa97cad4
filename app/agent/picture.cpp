/*
 * Turns encoded picture bytes into a JPEG small enough for a model, using Qt for decoding and
 * encoding and its own code for scaling and blending. picture_to_jpeg drives the rest: it decodes,
 * converts to RGBA8888, asks fitted_size for the target, scales if the size changes, lays the
 * result over white and encodes it. The conversion has to come first, because the scaler and the
 * blender step through raw scan lines at four bytes a pixel with alpha last.
 */
#include "agent/picture.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velok::agent {

namespace {

// The decoder's own limit on one picture's pixels, in MiB.
constexpr int k_decode_limit_mib = 512;

// The share of each source index in [begin, end) that a target span covers.
struct Span
{
    int first = 0;
    std::vector<double> weights;
};

// With 5 source pixels and 2 targets the scale is 2.5: target 0 covers [0, 2.5) with weights 1, 1,
// 0.5 from index 0, and target 1 covers [2.5, 5) with weights 0.5, 1, 1 from index 2. A shared
// pixel is thus split between its neighbours. `target` must be above zero.
std::vector<Span> spans(int source, int target)
{
    std::vector<Span> out(static_cast<size_t>(target));
    const double scale = double(source) / double(target);
    for (int t = 0; t < target; ++t) {
        const double begin = t * scale, end = (t + 1) * scale;
        Span &s = out[size_t(t)];
        s.first = int(std::floor(begin));
        // Rounding can push `end` slightly past `source`; the cap keeps the index inside the scan
        // line.
        const int last = std::min(source - 1, int(std::ceil(end)) - 1);
        for (int i = s.first; i <= last; ++i) {
            const double w = std::min(end, double(i + 1)) - std::max(begin, double(i));
            s.weights.push_back(std::max(0.0, w));
        }
    }
    return out;
}

} // namespace

QSize fitted_size(QSize size, int side)
{
    const int w = size.width(), h = size.height();
    if (std::max(w, h) <= side)
        return size;
    // The tighter side decides: 4000 × 3000 with side 1568 gives min(0.392, 0.523), hence 1568 ×
    // 1176. For 5000 × 1 the height would round to 0, which the lower bound of 1 prevents.
    const double factor = std::min(double(side) / w, double(side) / h);
    return QSize(
        std::max(1, int(std::lround(w * factor))), std::max(1, int(std::lround(h * factor))));
}

QImage scale_area_average(const QImage &rgba, QSize target)
{
    const int sw = rgba.width(), sh = rgba.height();
    const int tw = target.width(), th = target.height();
    const std::vector<Span> xs = spans(sw, tw), ys = spans(sh, th);
    QImage out(tw, th, QImage::Format_RGBA8888);
    std::vector<double> acc(size_t(tw) * 4);
    for (int ty = 0; ty < th; ++ty) {
        std::fill(acc.begin(), acc.end(), 0.0);
        double area_y = 0;
        const Span &sy = ys[size_t(ty)];
        for (size_t j = 0; j < sy.weights.size(); ++j) {
            const double wy = sy.weights[j];
            const uchar *src = rgba.constScanLine(sy.first + int(j));
            for (int tx = 0; tx < tw; ++tx) {
                const Span &sx = xs[size_t(tx)];
                double c[4] = { 0, 0, 0, 0 };
                for (size_t i = 0; i < sx.weights.size(); ++i) {
                    const uchar *p = src + size_t(sx.first + int(i)) * 4;
                    for (int k = 0; k < 4; ++k)
                        c[k] += p[k] * sx.weights[i];
                }
                for (int k = 0; k < 4; ++k)
                    acc[size_t(tx) * 4 + size_t(k)] += c[k] * wy;
            }
            area_y += wy;
        }
        uchar *dst = out.scanLine(ty);
        for (int tx = 0; tx < tw; ++tx) {
            double area_x = 0;
            // Dividing by the summed weights, rather than by the nominal scale, keeps a uniform
            // area at its own value even when the weights carry rounding errors.
            for (double w : xs[size_t(tx)].weights)
                area_x += w;
            const double area = area_x * area_y;
            for (int k = 0; k < 4; ++k) {
                const double v = acc[size_t(tx) * 4 + size_t(k)] / area;
                dst[tx * 4 + k] = uchar(std::clamp(std::lround(v), 0L, 255L));
            }
        }
    }
    return out;
}

QImage over_white(const QImage &rgba)
{
    QImage out(rgba.size(), QImage::Format_RGB888);
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar *src = rgba.constScanLine(y);
        uchar *dst = out.scanLine(y);
        for (int x = 0; x < rgba.width(); ++x) {
            // Expects colour not yet multiplied by alpha. Alpha 255 keeps the colour, 0 gives 255,
            // and black at alpha 128 gives 255 * 127 / 255 = 127.
            const unsigned a = src[x * 4 + 3];
            for (int k = 0; k < 3; ++k)
                dst[x * 3 + k] = uchar((src[x * 4 + k] * a + 255 * (255 - a)) / 255);
        }
    }
    return out;
}

core::Result<QByteArray> picture_to_jpeg(const QByteArray &bytes)
{
    QBuffer input;
    input.setData(bytes);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(false);
    // This setting is static in QImageReader, so it holds for other readers in the process too. A
    // picture above it makes read() return a null image.
    reader.setAllocationLimit(k_decode_limit_mib);
    QImage image = reader.read();
    if (image.isNull())
        return core::fail(reader.errorString().toStdString());
    image = image.convertToFormat(QImage::Format_RGBA8888);
    const QSize target = fitted_size(image.size());
    if (target != image.size())
        image = scale_area_average(image, target);
    const QImage flat = over_white(image);

    QBuffer output;
    output.open(QIODevice::WriteOnly);
    QImageWriter writer(&output, "jpeg");
    writer.setQuality(k_jpeg_quality);
    if (!writer.write(flat))
        return core::fail(writer.errorString().toStdString());
    return output.data();
}

} // namespace velok::agent
