// A key with a passphrase, as many users have one: while ssh cannot use it unattended the port
// forwards and the file sync say the same thing (the key needs its passphrase, ssh-add), and
// once the user's ssh-agent holds it both log in with it. A real ssh-agent, a real box.
#include "FileSyncFixture.h"
#include "QRLBoxSSH.h"
#include "QRLBoxSSHTunnels.h"
#include "QRLSSHTunnel.h"
#include "QRLSSHTunnelTask.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace FileSyncFixture;

namespace {

const QByteArray PASSPHRASE = "correct horse battery staple";

// The file sync app with port forwarding too.
class TunnelsApp : public App
{
public:
    QRLBoxTunnelsService *make_ssh_tunnels(QRLBox *box) const override
    {
        return new QRLBoxSSHTunnels(box);
    }
};

quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

class TestPassphraseKey : public QObject
{
    Q_OBJECT

    TunnelsApp m_app;
    std::unique_ptr<Box> m_box;
    QTemporaryDir m_dir;
    QProcess m_agent;

    // Forwarding and sync switched on for a new box object of the service's box 1; until the
    // forwards connect or fail and the first run ends, returned as the two tasks' messages
    // ("connected" and "synced" when they got in).
    std::pair<QString, QString> forward_and_sync()
    {
        const std::unique_ptr<QRLBox> box = m_box->make_box();
        QRLBoxSSHTunnels *tunnels = qrl_configuration(box->ssh_tunnels());
        if (!tunnels)
            return {};
        tunnels->set_local_tunnels({QVariant::fromValue(new QRLSSHTunnel(free_port()))});
        tunnels->set_enabled(true);
        file_sync_of(box.get())->set_enabled(true);
        QRLSSHTunnelTask *forwards = tunnels->ssh_tunnel_task();
        QRLFileSyncTask *sync = file_sync_of(box.get())->file_sync_task();
        if (!forwards || !sync)
            return {};
        const auto forwards_ended = [&] {
            return forwards->state() == QRLSSHTunnelTask::State::Connected ||
                   forwards->state() == QRLSSHTunnelTask::State::Error;
        };
        const auto run_ended = [&] {
            return sync->last_synced_at().isValid() ||
                   sync->state() == QRLFileSyncTask::State::Error;
        };
        QTest::qWaitFor([&] { return forwards_ended() && run_ended(); }, WAIT_MS);
        const std::pair<QString, QString> outcome{
            forwards->state() == QRLSSHTunnelTask::State::Connected
                ? QStringLiteral("connected")
                : forwards->last_error_message(),
            sync->last_synced_at().isValid() ? QStringLiteral("synced")
                                             : sync->last_error_message().toString()};
        tunnels->set_enabled(false);
        file_sync_of(box.get())->set_enabled(false);
        QTest::qWaitFor([&] { return m_app.manager.tasks().isEmpty(); }, WAIT_MS);
        return outcome;
    }

private Q_SLOTS:
    void initTestCase()
    {
        install_settings_and_store();
        qrl_install_app(&m_app);
        qunsetenv("SSH_AUTH_SOCK"); // no agent of the machine's
        // The user's own key, in OpenSSH's format, with a passphrase: the app finds and
        // registers it rather than making one.
        QVERIFY(QDir().mkpath(QRLTest::home() + QStringLiteral("/.ssh")));
        QCOMPARE(QProcess::execute(QStringLiteral("ssh-keygen"),
                                   {"-q", "-t", "rsa", "-b", "2048", "-N",
                                    QString::fromUtf8(PASSPHRASE), "-C", "mine", "-f",
                                    QRLTest::home() + QStringLiteral("/.ssh/id_rsa")}),
                 0);
        m_box = std::make_unique<Box>();
        const QString error = m_box->start(m_app);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(m_app.key_pair->private_key_path(),
                 QRLTest::home() + QStringLiteral("/.ssh/id_rsa"));
    }

    void cleanupTestCase()
    {
        m_box.reset();
        if (m_agent.state() != QProcess::NotRunning) {
            m_agent.kill();
            m_agent.waitForFinished();
        }
        qrl_install_app(nullptr);
    }

    void without_the_agent_both_say_the_key_needs_its_passphrase()
    {
        QVERIFY(m_app.key_pair->needs_passphrase());
        const auto [forwards, sync] = forward_and_sync();
        QCOMPARE(forwards, QRLBoxSSH::passphrase_needed_message());
        QCOMPARE(sync, QRLBoxSSH::passphrase_needed_message());
    }

    void with_the_key_in_the_agent_both_log_in()
    {
        const QString socket = m_dir.filePath(QStringLiteral("agent.sock"));
        m_agent.start(QStringLiteral("ssh-agent"),
                      {QStringLiteral("-D"), QStringLiteral("-a"), socket});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), WAIT_MS);
        // ssh-add reads the passphrase from an askpass program, as a desktop's keyring does.
        const QString askpass = m_dir.filePath(QStringLiteral("askpass"));
        QVERIFY(write_file(askpass, "#!/bin/sh\necho '" + PASSPHRASE + "'\n"));
        QVERIFY(QFile::setPermissions(askpass, QFile::ReadOwner | QFile::ExeOwner));
        QProcess add;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SSH_AUTH_SOCK"), socket);
        environment.insert(QStringLiteral("SSH_ASKPASS"), askpass);
        environment.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
        add.setProcessEnvironment(environment);
        add.setStandardInputFile(QProcess::nullDevice());
        add.start(QStringLiteral("ssh-add"), {m_app.key_pair->private_key_path()});
        QVERIFY(add.waitForFinished(WAIT_MS));
        QVERIFY2(add.exitCode() == 0, add.readAllStandardError().constData());

        qputenv("SSH_AUTH_SOCK", QFile::encodeName(socket));
        QVERIFY(!m_app.key_pair->needs_passphrase());
        const auto [forwards, sync] = forward_and_sync();
        QCOMPARE(forwards, QStringLiteral("connected"));
        QCOMPARE(sync, QStringLiteral("synced"));
        qunsetenv("SSH_AUTH_SOCK");
    }
};

QRL_TEST_MAIN(TestPassphraseKey)
#include "tst_passphrase_key.moc"
