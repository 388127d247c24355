/*
 * Converts between numbers and their decimal text in both directions, choosing the path by the
 * variant's stored type: none first, then strings, then floating point, then whatever QVariant
 * itself can convert. Text coming back goes through a lenient parser that clamps at the 64-bit
 * limits, while a floating-point number outside the range becomes 0.
 */
#include "QRLIntegerToStringTransformer.h"

#include "QRLKeyPathWatcher.h"

#include <QString>
#include <cmath>
#include <limits>

namespace {

// Leading white space, an optional sign, then decimal digits up to the first other character;
// clamped to the range of a 64-bit integer.
qlonglong leading_integer(const QString &text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('-') || text.at(i) == QLatin1Char('+'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    constexpr qlonglong max = std::numeric_limits<qlonglong>::max();
    qlonglong result = 0;
    for (; i < text.size() && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9');
         ++i) {
        const int digit = text.at(i).unicode() - '0';
        // Tests before multiplying, because signed overflow is undefined. After 922337203685477580
        // a digit 7 still fits and gives the maximum; an 8 clamps, which with a minus sign is
        // exactly the minimum.
        if (result > (max - digit) / 10)
            return negative ? std::numeric_limits<qlonglong>::min() : max;
        result = result * 10 + digit;
    }
    return negative ? -result : result;
}

} // namespace

QVariant QRLIntegerToStringTransformer::transformed_value(const QVariant &value) const
{
    if (qrl_is_none(value))
        return QString(QLatin1String(""));
    if (value.typeId() == QMetaType::QString)
        return value;
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
        const double number = value.toDouble();
        // Whole numbers below 1e18 go through an integer so that 1234567.0 reads "1234567"; the
        // six significant digits of QString::number would give "1.23457e+06".
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e18)
            return QString::number(qlonglong(number));
        return QString::number(number);
    }
    return value.toString();
}

QVariant QRLIntegerToStringTransformer::reverse_transformed_value(const QVariant &value) const
{
    if (qrl_is_none(value))
        return QVariant(qlonglong(0));
    if (value.typeId() == QMetaType::QString)
        return QVariant(leading_integer(value.toString()));
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
        const double number = std::trunc(value.toDouble());
        // The bound lies just under 2^63 (about 9.223e18), since casting a double beyond the
        // integer's range is undefined. NaN and infinity also end as 0.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18)
            return QVariant(qlonglong(0));
        return QVariant(qlonglong(number));
    }
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    return QVariant(ok ? number : qlonglong(0));
}
