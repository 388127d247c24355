/*
 * Makes text fit to print on a terminal by going through it one Unicode code point at a time and
 * replacing those that would act on the display instead of showing. shortened() builds on
 * escaped(), so its limit applies to the text as printed.
 */
#include "QRLPrintable.h"

#include <QList>
#include <QStringView>

namespace QRLPrintable {

namespace {

bool needs_escape(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString escape_of(char32_t c)
{
    switch (c) {
    case U'\n':
        return QStringLiteral("\\n");
    case U'\r':
        return QStringLiteral("\\r");
    case U'\t':
        return QStringLiteral("\\t");
    default:
        break;
    }
    if (c < 0x100)
        return QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
    if (c < 0x10000)
        return QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
    return QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'));
}

} // namespace

QString escaped(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const char32_t c : QStringView(text).toUcs4()) {
        if (needs_escape(c))
            out += escape_of(c);
        else
            out += QString::fromUcs4(&c, 1);
    }
    return out;
}

QString shortened(const QString &text, qsizetype max_length)
{
    const QString printable = escaped(text);
    const QList<uint> characters = printable.toUcs4();
    if (characters.size() <= max_length || max_length < 1)
        return printable;
    QString cut;
    // Keeps max_length - 1 characters to leave room for the ellipsis: a limit of 40 gives 39 and
    // the ellipsis. A limit below 1 returned the whole text above.
    for (qsizetype i = 0; i + 1 < max_length; ++i) {
        const char32_t c = characters.at(i);
        cut += QString::fromUcs4(&c, 1);
    }
    return cut + QChar(0x2026);
}

} // namespace QRLPrintable
