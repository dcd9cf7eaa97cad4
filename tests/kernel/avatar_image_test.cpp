/*
 * Checks the path from picture bytes to avatar: decode_image takes an encoded picture, crops its
 * centred square, scales it to 256 by 256 and returns PNG bytes, or an error. The avatar tests
 * draw a picture, encode it in memory, pass it through and decode the result to look at its
 * pixels. The Lanczos tests call the resampling filter directly, to check transparency and
 * geometry without the crop and the codecs.
 */
#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

#include <gtest/gtest.h>

#include "kernel/helpers.h"
#include "kernel/lanczos.h"

using namespace velok;
using namespace velok::kernel;

namespace {

// Encodes in memory, so the tests need no picture files. The buffer writes straight into bytes,
// and a failed write is reported here, before the decoder is blamed for it.
QByteArray encode(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image))
        ADD_FAILURE() << format << ": " << writer.errorString().toStdString();
    return bytes;
}

// Naming the format makes this a check that decode_image really returns PNG, whatever went in. The
// conversion gives the later pixel checks one layout.
QImage decode_png(const QByteArray &bytes)
{
    QImage image;
    EXPECT_TRUE(image.loadFromData(bytes, "PNG"));
    return image.convertToFormat(QImage::Format_RGBA8888);
}

// A picture whose centred square (left, top, side) is green and everything else red.
QImage framed(int width, int height, int left, int top, int side)
{
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(Qt::red);
    // The painter is a temporary and ends with this statement, so painting is finished before the
    // image is returned.
    QPainter(&image).fillRect(left, top, side, side, Qt::green);
    return image;
}

// The largest difference in any channel of any pixel, so one bad pixel is enough to fail; an
// average would hide a thin wrong edge.
int max_channel_distance(const QImage &image, QColor colour)
{
    int worst = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            worst = std::max(
                { worst, std::abs(c.red() - colour.red()), std::abs(c.green() - colour.green()),
                    std::abs(c.blue() - colour.blue()), std::abs(c.alpha() - colour.alpha()) });
        }
    return worst;
}

} // namespace

// Each picture's centred square is green; a crop off by one pixel would pull red into the
// avatar's edge.
TEST(AvatarImage, CentredSquareCrop)
{
    struct Case
    {
        // left and top are where the crop must start: half of what the longer side has to spare,
        // rounded down. For 301x200 that is (301 - 200) / 2 = 50, and for 3x5 the top is (5 - 3) /
        // 2 = 1.
        int width, height, left, top, side;
    };
    const std::vector<Case> cases = {
        { 300, 200, 50, 0, 200 },
        { 301, 200, 50, 0, 200 },
        { 200, 301, 0, 50, 200 },
        { 256, 256, 0, 0, 256 },
        { 1000, 10, 495, 0, 10 },
        { 3, 5, 0, 1, 3 },
        { 1, 1, 0, 0, 1 },
    };
    for (const auto &c : cases) {
        auto png = decode_image(encode(framed(c.width, c.height, c.left, c.top, c.side), "png"));
        ASSERT_TRUE(png.ok()) << png.error();
        const QImage avatar = decode_png(*png);
        EXPECT_EQ(avatar.size(), QSize(256, 256));
        // PNG loses nothing, so a difference of 1 leaves room only for rounding in the resize. Red
        // at the edge would differ by far more.
        EXPECT_LE(max_channel_distance(avatar, Qt::green), 1) << c.width << "x" << c.height;
    }
}

TEST(AvatarImage, FormatsTheDecoderKnows)
{
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(30, 90, 200));
    // Qt reads and writes some of these through image plugins, so a failure may mean that a plugin
    // is not installed; encode() then reports it first.
    for (const char *format : { "png", "jpeg", "bmp", "webp", "tiff" }) {
        auto png = decode_image(encode(picture, format));
        ASSERT_TRUE(png.ok()) << format << ": " << png.error();
        const QImage avatar = decode_png(*png);
        EXPECT_EQ(avatar.size(), QSize(256, 256)) << format;
        // The centre of a plain picture should keep its colour. The tolerance of 8 is for lossy
        // formats such as JPEG.
        const QColor centre = avatar.pixelColor(128, 128);
        EXPECT_NEAR(centre.blue(), 200, 8) << format;
        EXPECT_NEAR(centre.red(), 30, 8) << format;
    }
}

TEST(AvatarImage, BytesThatAreNoPicture)
{
    const std::string prefix = "Не удалось открыть изображение: ";
    // Nothing at all, plain text, and a correct PNG signature followed by junk. The last is
    // recognised as PNG and fails only later, so both kinds of failure must give the same prefix.
    for (const QByteArray &bytes :
        { QByteArray(), QByteArray("not a picture"), QByteArray("\x89PNG\r\n\x1a\n broken", 16) }) {
        auto png = decode_image(bytes);
        ASSERT_FALSE(png.ok());
        EXPECT_TRUE(png.error().starts_with(prefix)) << png.error();
        EXPECT_GT(png.error().size(), prefix.size()) << "the decoder's own reason follows";
    }
}

// The filter keeps transparent black from bleeding into the opaque white next to it.
TEST(Lanczos, TransparentNeighboursDoNotDarkenEdges)
{
    // The left half is transparent and the right half white. Scaled by 6.4, the border between
    // them lands at x = 128.
    QImage image(40, 40, QImage::Format_RGBA8888);
    image.fill(Qt::transparent);
    QPainter(&image).fillRect(20, 0, 20, 40, Qt::white);
    const QImage out = lanczos3_resize(image, 256, 256);
    int visible = 0;
    for (int x = 0; x < 256; ++x) {
        const QColor c = out.pixelColor(x, 128);
        // At very low alpha, the colour worked out from the weighted sums is too coarse to judge,
        // so those columns are skipped.
        if (c.alpha() > 8) {
            ++visible;
            // Averaging the channels without regard to alpha would give about 128 halfway across
            // the border, a grey fringe. Weighted by alpha, the transparent side adds no colour
            // and red stays near 255.
            EXPECT_GE(c.red(), 250) << "x " << x << " alpha " << c.alpha();
        }
    }
    // About 128 columns should be visible. Without this check, an empty result would pass the loop
    // untested.
    EXPECT_GT(visible, 100);
    EXPECT_EQ(out.pixelColor(0, 0).alpha(), 0);
}

// Sampling centred on each target pixel: a mirrored picture gives the mirrored result, and a
// linear ramp stays linear away from the edges.
TEST(Lanczos, GeometryOfTheSampling)
{
    // Two sizes that are enlarged and one that is halved, since the filter's reach differs between
    // the two directions.
    for (const QSize size : { QSize(97, 97), QSize(512, 512), QSize(31, 31) }) {
        QImage image(size, QImage::Format_RGBA8888);
        // The pattern has no mirror symmetry. With a symmetric one, a sampling shift could go
        // unnoticed.
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                image.setPixelColor(
                    x, y, QColor((x * 37 + y * 11) % 256, (x * x + 3 * y) % 256, (x ^ y) % 256));
        const QImage out = lanczos3_resize(image, 256, 256);
        const QImage mirrored_out = lanczos3_resize(image.mirrored(true, false), 256, 256);
        int worst = 0;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
                // Column x is compared with column 255 - x of the mirrored result. A shift to one
                // side moves both results the same way, so after mirroring they disagree by twice
                // the shift.
                const QColor a = out.pixelColor(x, y), b = mirrored_out.pixelColor(255 - x, y);
                worst = std::max({ worst, std::abs(a.red() - b.red()),
                    std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue()) });
            }
        EXPECT_LE(worst, 1) << size.width();
    }

    QImage ramp(512, 4, QImage::Format_RGBA8888);
    // Red rises by one every two pixels: 0, 0, 1, 1 and so on up to 255. The height stays at 4, so
    // only the horizontal pass changes the scale.
    for (int x = 0; x < 512; ++x)
        for (int y = 0; y < 4; ++y)
            ramp.setPixelColor(x, y, QColor(x / 2, 0, 0));
    const QImage out = lanczos3_resize(ramp, 256, 4);
    // Halving widens the filter to six source pixels on each side, which is three target pixels.
    // Nearer the border part of it falls outside the picture and the ramp bends, so four columns
    // at each end are left out.
    for (int x = 4; x < 252; ++x) {
        // Target pixel x covers source pixels 2x and 2x+1, whose mean red is x (integer halves).
        EXPECT_NEAR(out.pixelColor(x, 1).red(), x, 1) << x;
    }
}
