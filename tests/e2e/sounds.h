#pragma once

#include <QByteArray>

#include "support/temp_folder.h"

namespace velok::test {

// A few English sentences spoken by espeak-ng, as a WAV file (written under `root`); empty
// when espeak-ng made none.
QByteArray espeak_wav(const TempFolder &root);

// Five seconds of brown noise (a rumble, as of a fan or traffic), 48 kHz mono 16-bit WAV.
QByteArray brown_noise_wav();

} // namespace velok::test
