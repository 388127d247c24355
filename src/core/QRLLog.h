#pragma once

#include <QLoggingCategory>
#include <QVariant>

// Debug log: written to the system log and stderr ("2026-12-14 09:50:01.123 quarlo: text", local
// time) only while the "debug" preference is on.
// The message is written verbatim (never used as a format pattern); a value that is not a
// string is written in its diagnostic form: 42, true, [a, "b"], {"k": 1}. Never pass
// credentials, tokens or sign-in tokens.
void qrl_log(const QVariant &message);
inline void qrl_log(const QString &message)
{
    qrl_log(QVariant(message));
}
inline void qrl_log(const char *message)
{
    qrl_log(QVariant(QString::fromUtf8(message)));
}

// Diagnostic text of a value, as QRLLog writes it.
QString qrl_diagnostic_text(const QVariant &value);

// One logging category per subsystem ("quarlo.core", "quarlo.host", "quarlo.menu",
// "quarlo.tasks"), for the warnings a developer should see even with debug logging off;
// QT_LOGGING_RULES silences or widens each. All of them are defined here.
Q_DECLARE_LOGGING_CATEGORY(lcCore)
Q_DECLARE_LOGGING_CATEGORY(lcHost)
Q_DECLARE_LOGGING_CATEGORY(lcMenu)
Q_DECLARE_LOGGING_CATEGORY(lcTasks)
