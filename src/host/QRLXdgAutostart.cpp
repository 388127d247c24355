#include "QRLXdgAutostart.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>

namespace {

// Exec values quote arguments with double quotes; inside them \", \`, \$ and \\ are escaped.
QString quote_exec(const QString &path)
{
    QString escaped;
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            escaped += QLatin1Char('\\');
        else if (c == QLatin1Char('%'))
            escaped += QLatin1Char('%'); // a literal percent sign is doubled (field codes)
        escaped += c;
    }
    // The key-file layer unescapes backslashes once more, so they are doubled again.
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// Undoes the key-file escapes of a string value (\s, \n, \t, \r, \\).
QString unescape_value(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(++i);
        if (next == QLatin1Char('s'))
            out += QLatin1Char(' ');
        else if (next == QLatin1Char('n'))
            out += QLatin1Char('\n');
        else if (next == QLatin1Char('t'))
            out += QLatin1Char('\t');
        else if (next == QLatin1Char('r'))
            out += QLatin1Char('\r');
        else if (next == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        else
            out += QStringView(value).mid(i - 1, 2);
    }
    return out;
}

QString first_exec_word(QString value)
{
    // Undo the key-file escaping first, then the Exec quoting; "%%" is a literal percent sign.
    value = unescape_value(value).trimmed();
    if (!value.startsWith(QLatin1Char('"')))
        return value.section(QLatin1Char(' '), 0, 0)
            .replace(QLatin1String("%%"), QLatin1String("%"));
    QString word;
    for (int i = 1; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            word += value.at(++i);
        } else if (c == QLatin1Char('%') && i + 1 < value.size() &&
                   value.at(i + 1) == QLatin1Char('%')) {
            word += c;
            ++i;
        } else if (c == QLatin1Char('"')) {
            return word;
        } else {
            word += c;
        }
    }
    return {}; // unterminated quote: unreadable
}

} // namespace

QRLLoginItemList &QRLLoginItemList::platform()
{
    static QRLXdgAutostart list;
    return list;
}

QRLXdgAutostart::QRLXdgAutostart(QString directory) : m_directory(std::move(directory)) {}

QString QRLXdgAutostart::entry_path() const
{
    const QString dir =
        m_directory.isEmpty()
            ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                  QStringLiteral("/autostart")
            : m_directory;
    return dir + QStringLiteral("/quarlo.desktop");
}

void QRLXdgAutostart::add(const QString &application_path)
{
    const QString path = entry_path();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return;
    // Written whole each time: adding twice leaves one entry.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // TryExec: once the program is gone (a removed package), the session skips the entry.
    QString try_exec = application_path;
    try_exec.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    const bool plain = std::none_of(application_path.begin(), application_path.end(),
                                    [](QChar c) { return c.category() == QChar::Other_Control; });
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Quarlo\n"
                                         "Comment=Quarlo boxes in your tray\n"
                                         "%1"
                                         "Exec=%2\n"
                                         "Icon=io.quarlo.Quarlo\n" // the installed icon
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(plain ? QStringLiteral("TryExec=%1\n").arg(try_exec) : QString(),
                                   quote_exec(application_path));
    file.write(entry.toUtf8());
    file.commit();
}

QString QRLXdgAutostart::exec_target(const QString &entry_file)
{
    QFile file(entry_file);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    bool in_entry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            in_entry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        // Spaces around the equals sign are allowed ("Exec = /usr/bin/app").
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (in_entry && equals > 0 && QStringView(line).left(equals).trimmed() == u"Exec")
            return first_exec_word(line.mid(equals + 1));
    }
    return {};
}

QString QRLXdgAutostart::own_target() const
{
    return exec_target(entry_path());
}

void QRLXdgAutostart::remove_own()
{
    QFile::remove(entry_path());
}

void QRLXdgAutostart::remove(const QString &application_path)
{
    const QDir dir(QFileInfo(entry_path()).absolutePath());
    const QStringList entries = dir.entryList({QStringLiteral("*.desktop")}, QDir::Files);
    for (const QString &name : entries) {
        const QString path = dir.absoluteFilePath(name);
        const QString target = exec_target(path);
        if (target.isNull())
            continue;                   // unreadable entries are skipped
        if (target == application_path) // exact, case-sensitive
            QFile::remove(path);
    }
}
