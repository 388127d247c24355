#include "QRLFolderIcon.h"

#include "QRLLog.h"

#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace QRLFolderIcon {

void set(const QString &folder, const QString &icon_file)
{
    QSaveFile entry(folder + QStringLiteral("/.directory"));
    const QByteArray text = QByteArrayLiteral("[Desktop Entry]\nIcon=") + icon_file.toUtf8() + '\n';
    if (!entry.open(QIODevice::WriteOnly) || entry.write(text) != text.size() || !entry.commit())
        qCWarning(lcTasks) << "cannot write" << entry.fileName();

    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        return;
    // Not waited for: the metadata daemon may take its time, and the icon is cosmetic (a
    // desktop without GIO metadata support says so on its output, which is dropped).
    QProcess process;
    process.setProgram(gio);
    process.setArguments({QStringLiteral("set"), folder, QStringLiteral("metadata::custom-icon"),
                          QUrl::fromLocalFile(icon_file).toString()});
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached())
        qCWarning(lcTasks) << "cannot run gio to set the icon of" << folder;
}

} // namespace QRLFolderIcon
