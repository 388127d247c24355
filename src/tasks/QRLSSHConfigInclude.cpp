/*
 * Edits the user's OpenSSH configuration line by line: without_include() drops the lines that
 * is_ours() recognizes, and with_include() puts a fresh pair in front of what is left, so a
 * repeated install adds no second copy. install() and remove() take the same path:
 * check_writable() first, then they read the whole text, work out the wanted text and call write()
 * only when the two differ. When the file may not be written, they still read it, because it may
 * already be as wanted. An object holds just two paths, and the file is read anew on each call.
 */
#include "QRLSSHConfigInclude.h"

#include "QRLSSHConfigText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lines of a text, each with its own line end (the last one may have none).
QList<QByteArray> lines_of(const QByteArray &text)
{
    // The pieces joined together give the text back byte for byte, which without_include() needs
    // to leave the user's lines as they are. "a\r\nb" gives "a\r\n" and "b"; an empty text gives
    // no lines.
    QList<QByteArray> lines;
    qsizetype start = 0;
    while (start < text.size()) {
        const qsizetype end = text.indexOf('\n', start);
        const qsizetype next = end < 0 ? text.size() : end + 1;
        lines.append(text.mid(start, next - start));
        start = next;
    }
    return lines;
}

QByteArray without_line_end(QByteArray line)
{
    // A loop, since a CRLF line end is two bytes. The result serves comparisons; the text that is
    // kept comes from the uncut line.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

QFile::Permissions permissions_of_mode(mode_t mode)
{
    QFile::Permissions permissions;
    // Just these nine bits are carried over; the file type in st_mode matches none of them. Mode
    // 0640 gives read and write for the owner and read for the group, and the user flags below
    // follow the owner's.
    const std::pair<mode_t, QFile::Permission> bits[] = {
        {S_IRUSR, QFile::ReadOwner}, {S_IWUSR, QFile::WriteOwner}, {S_IXUSR, QFile::ExeOwner},
        {S_IRGRP, QFile::ReadGroup}, {S_IWGRP, QFile::WriteGroup}, {S_IXGRP, QFile::ExeGroup},
        {S_IROTH, QFile::ReadOther}, {S_IWOTH, QFile::WriteOther}, {S_IXOTH, QFile::ExeOther}};
    for (const auto &[bit, permission] : bits) {
        if (mode & bit)
            permissions |= permission;
    }
    // Qt reports the owner's bits twice (as "owner" and "user").
    if (permissions & QFile::ReadOwner)
        permissions |= QFile::ReadUser;
    if (permissions & QFile::WriteOwner)
        permissions |= QFile::WriteUser;
    if (permissions & QFile::ExeOwner)
        permissions |= QFile::ExeUser;
    return permissions;
}

} // namespace

// The path is cleaned here because is_ours() compares it with a cleaned path: "/a//b/../c" is held
// as "/a/c".
QRLSSHConfigInclude::QRLSSHConfigInclude(const QString &user_config, const QString &included_file)
    : m_user_config(user_config), m_included_file(QDir::cleanPath(included_file))
{}

QByteArray QRLSSHConfigInclude::include_line() const
{
    const std::optional<QByteArray> path = QRLSSHConfigText::include_argument(m_included_file);
    return path ? "Include " + *path : QByteArray();
}

QByteArray QRLSSHConfigInclude::comment_line()
{
    // is_ours() finds this line by its exact text. With another wording, lines already written to
    // a user's file would no longer match and would stay there after remove().
    return "# Quarlo: your boxes as <box>.quarlo hosts (Quarlo's Preferences > General)";
}

bool QRLSSHConfigInclude::is_ours(const QByteArray &line) const
{
    const QByteArray text = without_line_end(line).trimmed();
    if (text == comment_line())
        return true;
    // "Include <our file>", also written as Include=..., quoted, or with ~/ for the home folder.
    qsizetype keyword_end = 0;
    // The keyword ends at the first byte that is not a letter, so white space, "=" and a quote all
    // end it, while a longer word such as "IncludeAll" does not match. A keyword with nothing
    // after it is not ours.
    while (keyword_end < text.size() && QChar::isLetter(uchar(text.at(keyword_end))))
        ++keyword_end;
    if (text.left(keyword_end).toLower() != "include" || keyword_end == text.size())
        return false;
    QByteArray arguments = text.mid(keyword_end).trimmed();
    if (arguments.startsWith('='))
        arguments = arguments.mid(1).trimmed();
    const std::optional<QByteArray> argument = QRLSSHConfigText::single_argument(arguments);
    if (!argument)
        return false; // several files: the user's own line
    // The file name as glob(7) reads the pattern: a backslash takes the next character as it is.
    QByteArray name;
    // Undoes the second of two layers of escaping. For the file /a/b[1] the line holds "/a/b\\[1]"
    // in quotes; single_argument() turns that into /a/b\[1], and this loop into /a/b[1], which can
    // be compared with the stored path. A backslash at the very end stands for itself.
    for (qsizetype i = 0; i < argument->size(); ++i)
        name += argument->at(argument->at(i) == '\\' && i + 1 < argument->size() ? ++i : i);
    QString path = QFile::decodeName(name);
    if (path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    return QDir::cleanPath(path) == m_included_file;
}

QByteArray QRLSSHConfigInclude::without_include(const QByteArray &text) const
{
    QByteArray kept;
    kept.reserve(text.size());
    for (const QByteArray &line : lines_of(text)) {
        if (!is_ours(line))
            kept += line;
    }
    return kept;
}

QByteArray QRLSSHConfigInclude::with_include(const QByteArray &text) const
{
    const QByteArray body = without_include(text);
    // Our lines end like the file's first line (a file written on Windows keeps CRLF).
    const qsizetype first_end = body.indexOf('\n');
    // The test for first_end > 0 keeps at() in range when the text starts with a line end or has
    // none; both get "\n". In "a\r\n" the '\n' is at 2 and the '\r' at 1, so CRLF is used.
    const QByteArray eol = first_end > 0 && body.at(first_end - 1) == '\r' ? "\r\n" : "\n";
    return comment_line() + eol + include_line() + eol + body;
}

QRLSSHConfigInclude::Result QRLSSHConfigInclude::check_writable() const
{
    const QByteArray path = QFile::encodeName(m_user_config);
    struct stat info;
    // lstat describes the link itself. With stat, a link would pass for the file it points to.
    if (::lstat(path.constData(), &info) == 0) {
        if (S_ISLNK(info.st_mode))
            return {Outcome::NotWritable,
                    QCoreApplication::translate("QRLSSHConfigInclude", "it is a symbolic link")};
        if (!S_ISREG(info.st_mode))
            return {Outcome::NotWritable,
                    QCoreApplication::translate("QRLSSHConfigInclude", "it is not a regular file")};
        // A file its owner made read-only stays as it is, also for root.
        if (!(info.st_mode & S_IWUSR) || ::access(path.constData(), R_OK | W_OK) != 0)
            return {Outcome::NotWritable,
                    QCoreApplication::translate("QRLSSHConfigInclude", "it is read-only")};
    } else if (errno != ENOENT) {
        return {Outcome::NotWritable,
                QCoreApplication::translate("QRLSSHConfigInclude", "it cannot be read")};
    }
    // write() needs to create a temporary file in this folder and rename it, so a writable file in
    // a read-only folder is refused too. A missing folder passes, since write() makes it.
    const QByteArray folder = QFile::encodeName(QFileInfo(m_user_config).absolutePath());
    if (::access(folder.constData(), F_OK) == 0 && ::access(folder.constData(), W_OK | X_OK) != 0)
        return {Outcome::NotWritable,
                QCoreApplication::translate("QRLSSHConfigInclude", "its folder is read-only")};
    // The default outcome, Unchanged, only means "no objection" here; the callers test for
    // NotWritable alone.
    return {};
}

QRLSSHConfigInclude::Result QRLSSHConfigInclude::write(const QByteArray &text) const
{
    const QFileInfo info(m_user_config);
    const QString folder = info.absolutePath();
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            return {Outcome::NotWritable, QCoreApplication::translate("QRLSSHConfigInclude",
                                                                      "its folder cannot be made")};
        // mkpath leaves the mode to the umask, so the new folder is narrowed to its owner here. A
        // folder that was already there keeps its mode.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    }
    struct stat old;
    const bool existed = ::stat(QFile::encodeName(m_user_config).constData(), &old) == 0;
    QSaveFile file(m_user_config);
    // The order matters: the mode is set on the temporary file before commit() renames it, so the
    // new text does not appear under the real name with another mode. A failure or a short write
    // ends the chain before the rename, and the old file stays in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() ||
        !file.setPermissions(existed ? permissions_of_mode(old.st_mode)
                                     : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                           QFile::WriteUser) ||
        !file.commit())
        return {Outcome::NotWritable, file.errorString()};
    return {Outcome::Written, {}};
}

bool QRLSSHConfigInclude::includes_at_top(const QByteArray &text) const
{
    for (const QByteArray &line : lines_of(text)) {
        const QByteArray words = without_line_end(line).trimmed().toLower();
        const QByteArray keyword =
            words.left(words.indexOf(' ')).split('=').value(0).split('\t').value(0);
        if (keyword == "host" || keyword == "match")
            return false;
        // is_ours() is also true for our comment line, so the keyword has to be tested as well. It
        // gets the original line, not the lower-case copy, because the path is compared with its
        // case.
        if (keyword == "include" && is_ours(line))
            return true;
    }
    return false;
}

QRLSSHConfigInclude::Result QRLSSHConfigInclude::install() const
{
    // Tested before anything else: with_include() would otherwise put an empty line where the
    // Include belongs.
    if (include_line().isEmpty())
        return {Outcome::NotWritable,
                QCoreApplication::translate(
                    "QRLSSHConfigInclude", "the path of the app's file holds a control character")};
    const Result writable = check_writable();
    if (writable.outcome == Outcome::NotWritable) {
        // The user may have added the line by hand to a file we may not write.
        QFile readable(m_user_config);
        if (readable.open(QIODevice::ReadOnly) && includes_at_top(readable.readAll()))
            return {};
        return writable;
    }
    QFile file(m_user_config);
    QByteArray text;
    // A missing file counts as an empty text, so the file that write() creates holds just our two
    // lines.
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            return {Outcome::NotWritable,
                    QCoreApplication::translate("QRLSSHConfigInclude", "it cannot be read")};
        text = file.readAll();
        file.close();
    }
    const QByteArray wanted = with_include(text);
    if (file.exists() && wanted == text)
        return {};
    return write(wanted);
}

QRLSSHConfigInclude::Result QRLSSHConfigInclude::remove() const
{
    QFile file(m_user_config);
    // exists() follows links and is false for one whose target is gone. The isSymLink() test keeps
    // such a link from counting as a missing file, so check_writable() gets to report it.
    if (!QFileInfo(m_user_config).isSymLink() && !file.exists())
        return {};
    const Result writable = check_writable();
    if (writable.outcome == Outcome::NotWritable) {
        // Nothing of ours in it: nothing to do.
        QFile readable(m_user_config);
        if (readable.open(QIODevice::ReadOnly)) {
            const QByteArray text = readable.readAll();
            if (without_include(text) == text)
                return {};
        }
        return writable;
    }
    if (!file.open(QIODevice::ReadOnly))
        return {Outcome::NotWritable,
                QCoreApplication::translate("QRLSSHConfigInclude", "it cannot be read")};
    const QByteArray text = file.readAll();
    file.close();
    const QByteArray wanted = without_include(text);
    if (wanted == text)
        return {};
    // If the file held nothing but our lines, the wanted text is empty and an empty file is
    // written; the file itself is not deleted.
    return write(wanted);
}
