#pragma once

// What a test waits for before it gives a page input, and the frames it waits for after a change
// it wants drawn: scripts in one place, which each harness evaluates its own way (the bridge, the
// debugging protocol, a tab command) until they answer true.

#include <QString>

namespace velok::test {

// True once the engine takes the page's input. Until the page's first contentful paint the
// engine holds back every event but mouse moves: a press, a release, a wheel or a key that
// comes before it is dropped. A page that paints nothing contentful (a blank page, coloured
// boxes alone) is held for half a second after it commits, so a test page has something to see
// and this waits for it.
inline QString input_taken_script()
{
    return QStringLiteral("performance.getEntriesByName('first-contentful-paint').length > 0");
}

// Runs the statement `then` once `frames` more animation frames of the page have come round (a
// frame has been produced once the next one's callbacks run), and answers true at once.
inline QString after_frames_script(int frames, const QString &then)
{
    QString body = then;
    for (int i = 0; i < frames; ++i)
        body = QStringLiteral("requestAnimationFrame(() => { %1 });").arg(body);
    return body + QStringLiteral(" true");
}

} // namespace velok::test
