/*
 * Turns a QVariant into one line of text and, while debug logging is on, writes that line to the
 * system log and to standard error. The text is built by recursion: qrl_diagnostic_text handles
 * one value and sends the elements of lists and maps through nested_text, which quotes strings and
 * passes everything else back. qrl_log checks the message and then the preference before it
 * formats anything, so a disabled log does not pay for building the text.
 */
#include "QRLLog.h"

#include "QRLKeyValueStore.h"
#include "QRLPreferences.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLocale>
#include <QMetaType>
#include <QObject>
#include <cmath>
#include <cstdio>
#include <syslog.h>

Q_LOGGING_CATEGORY(lcCore, "quarlo.core")
Q_LOGGING_CATEGORY(lcHost, "quarlo.host")
Q_LOGGING_CATEGORY(lcMenu, "quarlo.menu")
Q_LOGGING_CATEGORY(lcTasks, "quarlo.tasks")

namespace {

QString quoted(const QString &text)
{
    // Backslashes are doubled first. In the other order the backslash put before each quote would
    // itself be doubled, and the quote would no longer read as escaped.
    QString out = text;
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

QString number_text(const QVariant &value)
{
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
        // The bound lies just below 2^53 (about 9.007e15), up to which a double holds every whole
        // number exactly, so the cast to long long loses nothing.
        const double d = value.toDouble();
        // Whole numbers print as digits only (42, not 42.0 or 4.2e+01).
        if (std::isfinite(d) && std::fabs(d) < 9.0e15 && d == std::trunc(d))
            return QString::number(static_cast<long long>(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    return value.toString();
}

// The diagnostic form of an element inside a list or map: strings are quoted.
QString nested_text(const QVariant &value)
{
    // Quotes show where an element ends: the one string "a, b" would otherwise look like two
    // elements.
    if (value.typeId() == QMetaType::QString)
        return quoted(value.toString());
    return qrl_diagnostic_text(value);
}

} // namespace

QString qrl_diagnostic_text(const QVariant &value)
{
    // This comes before the switch because a typed variant can be null as well, and a null Int
    // would otherwise print as 0.
    if (!value.isValid() || value.isNull())
        return QStringLiteral("nil");
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return number_text(value);
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QStringList parts;
        for (const QVariant &element : value.toList())
            parts << nested_text(element);
        return QLatin1Char('[') + parts.join(QLatin1String(", ")) + QLatin1Char(']');
    }
    // QVariantMap iterates in key order, so equal maps give equal text.
    case QMetaType::QVariantMap: {
        QStringList parts;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            parts << quoted(it.key()) + QLatin1String(": ") + nested_text(it.value());
        return QLatin1Char('{') + parts.join(QLatin1String(", ")) + QLatin1Char('}');
    }
    default:
        break;
    }
    if (value.canConvert<QObject *>()) {
        if (const QObject *object = value.value<QObject *>())
            return QStringLiteral("<%1 %2>")
                .arg(QString::fromLatin1(object->metaObject()->className()))
                .arg(quintptr(object), 0, 16);
    }
    // Types such as QUrl or QDateTime end here. Inside a list they stay unquoted, as nested_text
    // quotes QString only.
    if (value.canConvert<QString>())
        return value.toString();
    return QStringLiteral("<%1>").arg(QString::fromLatin1(value.typeName()));
}

void qrl_log(const QVariant &message)
{
    if (!qrl_truthy(message))
        return;
    if (!QRLPreferences::is_on(QRLPreferences::Debug))
        return;
    const QByteArray text = qrl_diagnostic_text(message).toUtf8();
    // Verbatim: the text is an argument, never the format.
    syslog(LOG_DEBUG, "%s", text.constData());
    // On standard error with the local time, so that a log read later says when things happened
    // (the system log has its own time stamps).
    const QByteArray time =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8();
    std::fprintf(stderr, "%s quarlo: %s\n", time.constData(), text.constData());
}
