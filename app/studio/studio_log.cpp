/*
 * Turns a child's raw output into short, bounded text: one part cuts bytes into decoded lines, two
 * functions strip control codes and trailing white space, and a log keeps the newest lines. The
 * parts do not call one another and take no lock, so a caller that shares a log or splitter
 * between threads must guard it.
 */
#include "studio/studio_log.h"

#include "core/text.h"

namespace velok::studio {

namespace {

bool ascii_letter(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
}

QString decode_line(QByteArray bytes)
{
    // The "\n" has to go first for the "\r" to be last: "ok\r\n" gives "ok". One of each goes at
    // most.
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    return QString::fromUtf8(bytes);
}

} // namespace

QString clean_log_line(const QString &line)
{
    QString out;
    out.reserve(line.size());
    const qsizetype n = line.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = line[i];
        if (c == QLatin1Char('\r')) {
            ++i;
        } else if (c == QChar(0x1b)) {
            if (i + 1 < n && line[i + 1] == QLatin1Char('[')) {
                i += 2;
                // In ESC "[31mred" this skips "31", the step below takes the "m", and "red" stays.
                // A sequence with no letter swallows the rest of the line.
                while (i < n && !ascii_letter(line[i]))
                    ++i;
                if (i < n)
                    ++i; // the closing letter
            } else {
                ++i; // ESC alone; what follows is looked at again
            }
        } else {
            out.append(c);
            ++i;
        }
    }
    return out;
}

QString trim_line_end(const QString &line)
{
    qsizetype end = line.size();
    while (end > 0) {
        char32_t c = line[end - 1].unicode();
        qsizetype width = 1;
        // A surrogate pair is tested and removed as one character, so the cut cannot leave half of
        // it.
        if (end >= 2 && line[end - 1].isLowSurrogate() && line[end - 2].isHighSurrogate()) {
            c = QChar::surrogateToUcs4(line[end - 2], line[end - 1]);
            width = 2;
        }
        if (!core::is_white_space(c))
            break;
        end -= width;
    }
    return line.left(end);
}

void StudioLog::append(QString line)
{
    m_lines.push_back(std::move(line));
    while (m_lines.size() > k_capacity)
        m_lines.pop_front();
}

QStringList StudioLog::last(std::size_t count) const
{
    QStringList out;
    // Guards the unsigned subtraction: 3 lines with a count of 10 start at 0, while 200 lines
    // start at 190.
    const std::size_t from = m_lines.size() > count ? m_lines.size() - count : 0;
    for (std::size_t i = from; i < m_lines.size(); ++i)
        out << m_lines[i];
    return out;
}

void LineSplitter::feed(const QByteArray &bytes, const std::function<void(const QString &)> &line)
{
    m_pending.append(bytes);
    qsizetype start = 0;
    for (;;) {
        const qsizetype nl = m_pending.indexOf('\n', start);
        const qsizetype end = nl < 0 ? -1 : nl + 1;
        // The length includes the "\n": a line of 65,536 bytes passes whole, while one of 65,537
        // is cut and its lone "\n" follows as an empty line.
        if (end < 0 || end - start > k_max_line) {
            if (m_pending.size() - start < k_max_line)
                break;
            line(decode_line(m_pending.mid(start, k_max_line)));
            start += k_max_line;
            continue;
        }
        line(decode_line(m_pending.mid(start, end - start)));
        start = end;
    }
    // Removed once for all the lines taken; fewer than `k_max_line` bytes remain for the next
    // piece.
    m_pending.remove(0, start);
}

void LineSplitter::finish(const std::function<void(const QString &)> &line)
{
    // A stream that ended in "\n" leaves nothing here, so no extra empty line is reported.
    if (!m_pending.isEmpty())
        line(decode_line(m_pending));
    m_pending.clear();
}

} // namespace velok::studio
