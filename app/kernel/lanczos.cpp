/*
 * Resizes an image in two passes, first along rows and then along columns, which costs far less
 * than weighting a full square of pixels for each result. Weights are computed once per target
 * column and row, then shared by all pixels there. The intermediate image has the target width and
 * the source height, and stays in premultiplied floats until the second pass turns it back into
 * bytes.
 */
#include "kernel/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace velok::kernel {

namespace {

constexpr double kRadius = 3.0;

double lanczos3(double x)
{
    x = std::abs(x);
    // The formula below is 0/0 at the centre, where its limit is 1.
    if (x < 1e-9)
        return 1.0;
    if (x >= kRadius)
        return 0.0;
    const double px = std::numbers::pi * x;
    return kRadius * std::sin(px) * std::sin(px / kRadius) / (px * px);
}

// The weights for one target pixel: entry n belongs to source index first + n.
struct Taps
{
    int first = 0; // first source index (clamped per tap on use)
    std::vector<float> weights;
};

// For each target pixel, the weights of the source pixels around its centre. Pixels beyond the
// edge repeat the edge pixel.
std::vector<Taps> make_taps(int source, int target)
{
    const double scale = double(source) / target;
    // Shrinking 4 pixels to 2 gives scale 2 and support 6, so target 0 has its centre at 1.0 and
    // covers indices -5 to 7. Enlarging keeps the plain radius of 3.
    const double widen = std::max(scale, 1.0);
    const double support = kRadius * widen;
    std::vector<Taps> taps(static_cast<size_t>(target));
    for (int i = 0; i < target; ++i) {
        const double centre = (i + 0.5) * scale;
        const int first = int(std::floor(centre - support));
        const int last = int(std::ceil(centre + support));
        Taps &t = taps[size_t(i)];
        t.first = first;
        double sum = 0;
        for (int j = first; j <= last; ++j) {
            const double w = lanczos3((j + 0.5 - centre) / widen);
            t.weights.push_back(float(w));
            sum += w;
        }
        // Sampled weights do not add up to exactly 1; dividing by their sum keeps a flat area at
        // its brightness.
        for (float &w : t.weights)
            w = float(w / sum);
    }
    return taps;
}

int clamp_index(int i, int size)
{
    return std::clamp(i, 0, size - 1);
}

} // namespace

QImage lanczos3_resize(const QImage &source, int width, int height)
{
    const QImage src = source.convertToFormat(QImage::Format_RGBA8888);
    const int sw = src.width(), sh = src.height();
    // Must come before the taps are made: a zero target would divide by zero, and clamping an
    // index needs at least one source pixel.
    if (sw == 0 || sh == 0 || width <= 0 || height <= 0)
        return {};
    const auto columns = make_taps(sw, width);
    const auto rows = make_taps(sh, height);

    // Horizontal pass, one source row at a time, into premultiplied floats.
    std::vector<float> mid(size_t(width) * size_t(sh) * 4);
    std::vector<float> line(size_t(sw) * 4);
    for (int y = 0; y < sh; ++y) {
        const uchar *in = src.constScanLine(y);
        for (int x = 0; x < sw; ++x) {
            const float a = in[x * 4 + 3] / 255.0f;
            for (int k = 0; k < 3; ++k)
                line[size_t(x) * 4 + k] = in[x * 4 + k] / 255.0f * a;
            line[size_t(x) * 4 + 3] = a;
        }
        float *out = &mid[size_t(y) * size_t(width) * 4];
        for (int x = 0; x < width; ++x) {
            const Taps &t = columns[size_t(x)];
            float acc[4] = {};
            for (size_t n = 0; n < t.weights.size(); ++n) {
                const float *p = &line[size_t(clamp_index(t.first + int(n), sw)) * 4];
                for (int k = 0; k < 4; ++k)
                    acc[k] += t.weights[n] * p[k];
            }
            std::copy(acc, acc + 4, out + size_t(x) * 4);
        }
    }

    QImage result(width, height, QImage::Format_RGBA8888);
    // The filter has negative lobes, so sums near sharp edges can leave 0 to 1 and are clamped
    // before rounding.
    auto to_byte = [](float v) { return uchar(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    for (int y = 0; y < height; ++y) {
        const Taps &t = rows[size_t(y)];
        uchar *out = result.scanLine(y);
        for (int x = 0; x < width; ++x) {
            float acc[4] = {};
            for (size_t n = 0; n < t.weights.size(); ++n) {
                const int sy = clamp_index(t.first + int(n), sh);
                const float *p = &mid[(size_t(sy) * size_t(width) + size_t(x)) * 4];
                for (int k = 0; k < 4; ++k)
                    acc[k] += t.weights[n] * p[k];
            }
            const float a = std::clamp(acc[3], 0.0f, 1.0f);
            // Undoes the premultiplication; a fully transparent pixel has no colour to recover and
            // becomes black.
            for (int k = 0; k < 3; ++k)
                out[x * 4 + k] = a > 0 ? to_byte(acc[k] / a) : 0;
            out[x * 4 + 3] = to_byte(a);
        }
    }
    return result;
}

} // namespace velok::kernel
