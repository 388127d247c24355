#pragma once

#include <QString>
#include <QStringList>

// A child's output arrives in chunks that split lines anywhere: appends the chunk to `partial`,
// returns the complete lines (without their newlines) and keeps the unfinished last one in
// `partial` for the next chunk.
inline QStringList take_complete_lines(QString &partial, const QString &chunk)
{
    partial += chunk;
    const qsizetype end = partial.lastIndexOf(QLatin1Char('\n'));
    if (end < 0)
        return {};
    QStringList lines = partial.left(end).split(QLatin1Char('\n'));
    partial.remove(0, end + 1);
    return lines;
}
