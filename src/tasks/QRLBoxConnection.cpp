/*
 * Runs an ssh master as a child process, with a control socket that other ssh commands share
 * through client_options(). open() starts the child and a timer looks for the socket file; its
 * appearance gives opened(), and the child's end, by close() or on its own, removes the file and
 * gives ended(). when_settled() folds these signals and a time limit into one call. There is no
 * separate open flag: is_open() asks for both the child and the file.
 */
#include "QRLBoxConnection.h"

#include "QRLChildRecord.h"
#include "QRLLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <memory>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {

// ssh listens on the path with a random suffix of 17 characters first, then renames it.
constexpr qsizetype SSH_TEMPORARY_SUFFIX = 17;

// How often a starting master's socket is looked for.
constexpr std::chrono::milliseconds LISTEN_CHECK_INTERVAL{25};

} // namespace

QRLBoxConnection::QRLBoxConnection(const QRLBoxSSH::Liveness &liveness, const QString &socket_path)
    : m_liveness(liveness), m_socket_path(socket_path)
{
    m_listen_check.setInterval(LISTEN_CHECK_INTERVAL);
    connect(&m_listen_check, &QTimer::timeout, this, [this] {
        if (!is_open())
            return;
        m_listen_check.stop();
        Q_EMIT opened();
    });
}

QRLBoxConnection::~QRLBoxConnection()
{
    close();
}

QString QRLBoxConnection::default_socket_path()
{
    static std::atomic<int> next{0};
    const QString dir = QRLChildRecord::default_dir();
    const QString path =
        QStringLiteral("%1/ssh-%2-%3").arg(dir).arg(::getpid()).arg(next.fetch_add(1) + 1);
    // The limit is in encoded bytes and leaves room for the terminating zero: with the 108 bytes
    // of Linux, 108 - 1 - 17 = 90. A path that does not pass is returned empty, and then open()
    // does nothing and client_options() adds nothing.
    const qsizetype limit = qsizetype(sizeof(sockaddr_un::sun_path)) - 1 - SSH_TEMPORARY_SUFFIX;
    if (QFile::encodeName(path).size() > limit || path.contains(QLatin1Char(' ')))
        return {};
    return path;
}

void QRLBoxConnection::open(const QVariant &host, const QVariant &port)
{
    if (m_socket_path.isEmpty() || !QRLBoxSSH::is_usable_host(host))
        return;
    const QString wanted_host = QRLBoxSSH::sanitize(host);
    const QString wanted_port = QString::number(port.toLongLong());
    // Compared after conversion, so port 22 and the text "22" are the same. A child still opening
    // the same target is kept too.
    if (child_process() && wanted_host == m_host && wanted_port == m_port)
        return;
    close();
    m_host = wanted_host;
    m_port = wanted_port;
    prepare_socket(m_socket_path);
    qrl_log(QStringLiteral("box connection: opening ") + m_host + QLatin1Char(':') + m_port);
    start();
    m_listen_check.start();
}

void QRLBoxConnection::prepare_socket(const QString &socket_path)
{
    // The folder is the user's alone: nobody else may reach the socket, whatever its mode.
    const QString dir = QFileInfo(socket_path).path();
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A leftover file would make is_open() true before the new master listens.
    QFile::remove(socket_path);
}

void QRLBoxConnection::close()
{
    m_listen_check.stop();
    if (!child_process())
        return;
    qrl_log(QStringLiteral("box connection: closing ") + m_host + QLatin1Char(':') + m_port);
    kill(); // forgets the child: its end is not reported
    QFile::remove(m_socket_path);
    // child_process_did_terminate() does not run for a forgotten child, so the signal has to come
    // from here.
    Q_EMIT ended();
}

bool QRLBoxConnection::is_open() const
{
    return child_process() && !m_socket_path.isEmpty() && QFileInfo::exists(m_socket_path);
}

QStringList QRLBoxConnection::client_options() const
{
    if (m_socket_path.isEmpty())
        return {};
    // With ControlMaster=no a client uses the master when it can and otherwise connects by itself;
    // it does not become a master on this path.
    return {QStringLiteral("-o"), QStringLiteral("ControlPath=") + m_socket_path,
            QStringLiteral("-o"), QStringLiteral("ControlMaster=no")};
}

void QRLBoxConnection::child_process_did_terminate(int status)
{
    qrl_log(QStringLiteral("box connection: ended (%1) ").arg(status) + m_host + QLatin1Char(':') +
            m_port);
    QRLTask::child_process_did_terminate(status);
    m_listen_check.stop();
    QFile::remove(m_socket_path);
    Q_EMIT ended();
}

void QRLBoxConnection::when_settled(QObject *context, std::chrono::milliseconds limit,
                                    std::function<void()> then)
{
    if (!opening()) {
        then();
        return;
    }
    // Whichever comes first; the others do nothing then.
    struct Wait
    {
        bool done = false;
        QMetaObject::Connection opened;
        QMetaObject::Connection ended;
    };
    auto wait = std::make_shared<Wait>();
    const auto once = [wait, then = std::move(then)] {
        // The three copies of this callable share one Wait. The first call swaps done from false
        // to true and goes on; later ones, such as the timer that is not cancelled, read true and
        // return.
        if (std::exchange(wait->done, true))
            return;
        QObject::disconnect(wait->opened);
        QObject::disconnect(wait->ended);
        then();
    };
    wait->opened = connect(this, &QRLBoxConnection::opened, context, once);
    wait->ended = connect(this, &QRLBoxConnection::ended, context, once);
    QTimer::singleShot(limit, context, once);
}

std::unique_ptr<QRLChildProcess> QRLBoxConnection::initialize_child_process()
{
    // ControlPersist=no keeps ssh from staying on in the background, so the child's end is the
    // connection's end; BatchMode=yes makes it fail rather than wait for a typed password.
    QStringList arguments{
        QStringLiteral("-M"), QStringLiteral("-N"),
        QStringLiteral("-o"), QStringLiteral("ControlPath=") + m_socket_path,
        QStringLiteral("-o"), QStringLiteral("ControlPersist=no"),
        QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=accept-new"),
        QStringLiteral("-o"), QStringLiteral("PreferredAuthentications=publickey"),
        QStringLiteral("-o"), QStringLiteral("BatchMode=yes")};
    arguments << QRLBoxSSH::liveness_options(m_liveness) << QRLBoxSSH::identity_options()
              << QStringLiteral("-p") << m_port << QRLBoxSSH::login(m_host);
    return std::make_unique<QRLChildProcess>(QRLBoxSSH::executable(QStringLiteral("quarlo-ssh")),
                                             arguments);
}
