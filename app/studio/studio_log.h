#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>

namespace velok::studio {

// A line of a child's output without its terminal control codes: carriage returns and ESC [ …
// letter sequences go, another ESC goes alone.
QString clean_log_line(const QString &line);
// The line without Unicode white space at its end; the start stays.
QString trim_line_end(const QString &line);

// The recent output of the studio's children, oldest first, at most `k_capacity` lines.
class StudioLog
{
public:
    static constexpr std::size_t k_capacity = 200;

    void append(QString line);
    void clear() { m_lines.clear(); }
    std::size_t size() const { return m_lines.size(); }
    // The last `count` lines, oldest first.
    QStringList last(std::size_t count) const;
    // The newest line, or an empty text.
    QString newest() const { return m_lines.empty() ? QString() : m_lines.back(); }

private:
    std::deque<QString> m_lines;
};

// Cuts a byte stream into lines: bytes up to each "\n", which goes with a "\r" just before it.
// A line that is not UTF-8 arrives with replacement characters (the stream goes on), and a line
// longer than `k_max_line` bytes is cut there, so a child that never ends a line costs bounded
// memory.
class LineSplitter
{
public:
    static constexpr qsizetype k_max_line = 64 * 1024;

    void feed(const QByteArray &bytes, const std::function<void(const QString &)> &line);
    // The bytes after the last line end, at the end of the stream.
    void finish(const std::function<void(const QString &)> &line);

private:
    QByteArray m_pending;
};

} // namespace velok::studio
