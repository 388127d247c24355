#pragma once

#include <QString>

// Texts from the service (box names, user names, the service's messages) as quarloctl prints
// them on a terminal: a control character would move the cursor, set the title or colours, or
// start a forged table row, and a format character (U+202E) would reorder what follows.
namespace QRLPrintable {

// The text with every control and format character written as an escape: "\n", "\r", "\t",
// "\x1b" (below U+0100), "\u202e", "\U000e0001".
QString escaped(const QString &text);

// escaped(), and at most `max_length` characters: a longer text is cut and ends with "…".
QString shortened(const QString &text, qsizetype max_length);

} // namespace QRLPrintable
