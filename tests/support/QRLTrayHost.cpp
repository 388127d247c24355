/*
 * Runs trayer as a child process and works on its display through short-lived client programs.
 * Those go through x_client(), whose null result means failure, while an empty one means success
 * without output; click(), press_key() and screenshot() turn that difference into a bool.
 */
#include "QRLTrayHost.h"

#include <QMap>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>
#include <chrono>
#include <csignal>
#include <sys/prctl.h>

namespace {

constexpr std::chrono::milliseconds WAIT = std::chrono::minutes(1);

// The test dying (a crash, a time-out kill) ends the tray too.
void end_with_parent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

} // namespace

QRLTrayHost::QRLTrayHost(QString display) : m_display(std::move(display)) {}

QRLTrayHost::~QRLTrayHost()
{
    stop();
}

bool QRLTrayHost::start()
{
    // Checked up front because panel() reports a missing xdotool as a null rectangle, on which
    // start() would wait a full minute.
    for (const char *tool : {"trayer", "xdotool"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
            m_error = QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
            return false;
        }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    m_trayer.setProcessEnvironment(env);
    // Runs in the child between fork and exec, so the death signal is set for trayer and not for
    // the test. It must be installed before start().
    m_trayer.setChildProcessModifier(end_with_parent);
    m_trayer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_trayer.start(QStringLiteral("trayer"),
                   {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                    "--transparent", "true", "--alpha", "0"});
    if (!m_trayer.waitForStarted(int(WAIT.count()))) {
        m_error = QStringLiteral("trayer did not start: ") + m_trayer.errorString();
        return false;
    }
    // A started process has not necessarily mapped its window yet, so the panel is polled while
    // events keep being processed.
    if (!QTest::qWaitFor([&] { return !panel().isNull(); }, int(WAIT.count()))) {
        m_error = QStringLiteral("trayer shows no panel");
        return false;
    }
    return true;
}

void QRLTrayHost::stop()
{
    if (m_trayer.state() == QProcess::NotRunning)
        return;
    m_trayer.kill();
    // Waits for the killed process so that it is reaped and m_trayer can be started again.
    m_trayer.waitForFinished(int(WAIT.count()));
}

QByteArray QRLTrayHost::x_client(const QString &program, const QStringList &arguments)
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    client.setProcessEnvironment(env);
    client.start(program, arguments);
    // A time-out, a crash and a non-zero exit code all count as failure.
    if (!client.waitForFinished(int(WAIT.count())) || client.exitStatus() != QProcess::NormalExit ||
        client.exitCode() != 0)
        return {};
    const QByteArray output = client.readAllStandardOutput();
    // A client that prints nothing may yield a null array, which callers would take for failure.
    return output.isNull() ? QByteArray("") : output;
}

QRect QRLTrayHost::panel()
{
    const QByteArray shell =
        x_client(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--class", "trayer",
                                             "getwindowgeometry", "--shell", "%@"});
    QMap<QByteArray, int> values;
    for (const QByteArray &line : shell.split('\n')) {
        const QList<QByteArray> pair = line.split('=');
        if (pair.size() == 2)
            values[pair[0]] = pair[1].toInt();
        // SCREEN closes a window's block, so the other values are known by then. X=1000, Y=0,
        // WIDTH=24, HEIGHT=24 give QRect(1000, 0, 24, 24); a window with no width or a negative X
        // is passed over for the next block.
        if (line.startsWith("SCREEN") && values["WIDTH"] > 0 && values["X"] >= 0)
            return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
    }
    return {};
}

bool QRLTrayHost::click(const QPoint &at)
{
    // With --sync the pointer has arrived before the click is sent.
    return !x_client(QStringLiteral("xdotool"), {"mousemove", "--sync", QString::number(at.x()),
                                                 QString::number(at.y()), "click", "1"})
                .isNull();
}

bool QRLTrayHost::press_key(const QString &key)
{
    return !x_client(QStringLiteral("xdotool"), {"key", key}).isNull();
}

QList<QByteArray> QRLTrayHost::shown_windows(qint64 pid)
{
    // xdotool fails when it finds none.
    const QByteArray ids = x_client(QStringLiteral("xdotool"),
                                    {"search", "--onlyvisible", "--pid", QString::number(pid)});
    QList<QByteArray> found;
    // The final newline leaves an empty last piece, which is skipped.
    for (const QByteArray &id : ids.split('\n'))
        if (!id.trimmed().isEmpty())
            found << id.trimmed();
    return found;
}

bool QRLTrayHost::screenshot(const QString &png_path)
{
    if (QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty())
        return false;
    return !x_client(QStringLiteral("import"), {"-window", "root", png_path}).isNull();
}
