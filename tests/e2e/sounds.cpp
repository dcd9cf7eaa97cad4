/*
 * Makes test sounds as whole WAV files in memory: speech from an external program, read back from
 * its output file, and noise computed here sample by sample behind a hand-written header.
 */
#include "e2e/sounds.h"

#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdint>

namespace velok::test {

QByteArray espeak_wav(const TempFolder &root)
{
    const QString path = root.file(QStringLiteral("speech.wav"));
    QProcess p;
    p.start(QStringLiteral("espeak-ng"),
        { QStringLiteral("-v"), QStringLiteral("en"), QStringLiteral("-w"), path,
            QStringLiteral("Good morning. The weather is fine today. We are going to the sea.") });
    // A program that cannot start, runs past 30 seconds or exits non-zero gives an empty array.
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray brown_noise_wav()
{
    const std::uint32_t rate = 48000;
    const std::uint32_t samples = rate * 5;
    QByteArray wav;
    auto u32 = [&wav](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            wav.append(char((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&wav](std::uint16_t v) {
        wav.append(char(v & 0xff));
        wav.append(char(v >> 8));
    };
    wav += "RIFF";
    // The size leaves out the 8 bytes up to its own end: 36 header bytes and 480000 of samples
    // make 480036.
    u32(36 + samples * 2);
    wav += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav += "data";
    u32(samples * 2);
    // The fixed seed and the wrapping 32-bit arithmetic repeat the same noise on each run.
    std::uint32_t seed = 12345;
    double level = 0;
    for (std::uint32_t i = 0; i < samples; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double white = double(seed >> 8) / double(1u << 24) * 2 - 1;
        level = (level + 0.02 * white) / 1.02; // integrated white noise, kept from drifting
        // Clamping keeps the product within 32767 either way, so it fits the 16-bit sample.
        const double v = std::clamp(level * 1.75, -1.0, 1.0);
        u16(std::uint16_t(std::int16_t(v * 32767)));
    }
    return wav;
}

} // namespace velok::test
