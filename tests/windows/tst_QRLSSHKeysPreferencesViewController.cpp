/*
 * Drives the SSH Keys pane with mouse clicks and compares its labels, buttons and recorded flags
 * with the key files on disk and the registrations at the service. One service and one app serve
 * all the tests, while init() gives each a new home directory and has the app's key pair look
 * there. Each test then calls open_pane(), which builds the window, the pane and the flag
 * recorder, and cleanup() takes them down. Because the service is shared, new registrations are
 * judged against the list noted in init().
 */
#include "QRLAnalyticsEvent.h"
#include "QRLKeyPairTestApp.h"
#include "QRLPublicKeyCollection.h"
#include "QRLSSHKeyPairUI.h"
#include "QRLSSHKeysPreferencesViewController.h"
#include "ui_SSHKeysPreferencesView.h"

#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

using namespace QRLKeyPairTest;

// The SSH Keys pane inside a window (as the preferences window hosts it), against the dev service
// and real key files in a fresh HOME: what it shows, its buttons, and that an already registered
// key is a sheet here while the pane stays.
class tst_QRLSSHKeysPreferencesViewController : public QObject
{
    Q_OBJECT

    QRLDevService service;
    // Filled in by start() in initTestCase() and kept for all the tests.
    std::unique_ptr<QRLKeyPairTestApp> app;
    std::unique_ptr<QTemporaryDir> home;
    // Owns the pane, which is made as its child.
    std::unique_ptr<QWidget> host;
    // Valid from open_pane() until cleanup() resets the host, so ui() may be used only in between.
    QRLSSHKeysPreferencesViewController *pane = nullptr;
    std::unique_ptr<FlagRecorder> flags;
    QStringList registered_before;

    Ui::SSHKeysPreferencesView *ui() const { return pane->ui(); }
    void open_pane()
    {
        host = std::make_unique<QWidget>();
        pane = new QRLSSHKeysPreferencesViewController(host.get());
        // Set up before the window is shown and before any click, so that the first change of a
        // flag is already recorded.
        flags = std::make_unique<FlagRecorder>(pane->key_pair_ui());
        auto *layout = new QVBoxLayout(host.get());
        layout->addWidget(pane->view());
        host->show();
        QVERIFY(QTest::qWaitForWindowExposed(host.get()));
    }
    void wait_until_idle()
    {
        // Compares the whole record of "busy", so it fits exactly one run: a test that starts a
        // second one has to clear the flags first.
        QTRY_COMPARE_WITH_TIMEOUT(flags->of(QStringLiteral("busy")),
                                  (QStringList{"busy=1", "busy=0"}), 60000);
        // Handles what is still queued when "busy" goes off, before the caller reads the labels
        // and buttons.
        QCoreApplication::processEvents();
    }
    void fetch_registered_keys()
    {
        QRLApiTest::Completion fetched;
        app->public_keys()->fetch(fetched.handler());
        QTRY_COMPARE_WITH_TIMEOUT(fetched.calls, 1, 20000);
        QVERIFY(!fetched.error);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString error = start(service, app);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void init()
    {
        // The new directory is made before the assignment deletes the one from the test before.
        home = use_new_home();
        QVERIFY(home);
        // The pair lives as long as the app, so it has to look again now that the home directory
        // is another.
        app->pair->find_keys();
        app->pair->read_public_key();
        registered_before = registered_fingerprints(service);
        // With an empty log registration_requests() counts only what this test sends.
        QVERIFY(service.clear_request_log());
    }

    void cleanup()
    {
        // The recorder watches an object of the pane, so it goes before the host that owns the
        // pane.
        flags.reset();
        host.reset(); // the pane with it
        close_sheets();
    }

    void cleanupTestCase()
    {
        // The globals are cleared while the app still exists, since it is destroyed later, with
        // the test object.
        QRLMixPanel::set_current_user(nullptr);
        qrl_install_app(nullptr);
    }

    void generate_then_register()
    {
        // The list of registered keys is there from the start, yet the label reads "Unknown"
        // below, as there is no key to look up in it.
        fetch_registered_keys();
        open_pane();
        QCOMPARE(pane->title(), QStringLiteral("SSH Keys"));
        QCOMPARE(ui()->privateKeyLabel->text(), QStringLiteral("No SSH key found"));
        QCOMPARE(ui()->registrationLabel->text(), QStringLiteral("Unknown"));
        QVERIFY(ui()->generateButton->isEnabled());
        QVERIFY(!ui()->busyProgressBar->isVisible());

        // Generate only writes the key: nothing is sent.
        QTest::mouseClick(ui()->generateButton, Qt::LeftButton);
        wait_until_idle();
        // The order counts too: "busy" follows "generating" both when it goes on and when it goes
        // off.
        QCOMPARE(flags->all(), (QStringList{"generating=1", "busy=1", "generating=0", "busy=0"}));
        const QString fingerprint = md5_of(ssh("id_rsa.pub"));
        QTRY_COMPARE(ui()->privateKeyLabel->text(), ssh("id_rsa"));
        QCOMPARE(ui()->publicKeyLabel->text(), ssh("id_rsa.pub"));
        QCOMPARE(ui()->fingerprintLabel->text(), fingerprint);
        QTRY_COMPARE(ui()->registrationLabel->text(), QStringLiteral("Not registered with Quarlo"));
        QVERIFY(!ui()->generateButton->isEnabled());
        QVERIFY(ui()->registerPublicKeyToQuarloButton->isEnabled());
        QCOMPARE(registration_requests(service), 0);

        // wait_until_idle() would otherwise see the "busy" entries of the first run and return at
        // once.
        flags->clear();
        QTest::mouseClick(ui()->registerPublicKeyToQuarloButton, Qt::LeftButton);
        wait_until_idle();
        QCOMPARE(flags->all(), (QStringList{"registering=1", "busy=1", "registering=0", "busy=0"}));
        QTRY_COMPARE(ui()->registrationLabel->text(), QStringLiteral("Registered with Quarlo"));
        // Registered: nothing more to register.
        QVERIFY(!ui()->registerPublicKeyToQuarloButton->isEnabled());
        // The old list with this key at its end: registered once, and nothing else added or lost.
        QCOMPARE(registered_fingerprints(service), registered_before + QStringList{fingerprint});
        QVERIFY(sheets("errorSheet").isEmpty());
        QVERIFY(host->isVisible());
        QVERIFY(
            analytics_event_sent(service, qrl_event_name(QRLAnalyticsEvent::RegisteredSshKeyPair)));
    }

    void already_registered_key_is_a_sheet_and_the_pane_stays()
    {
        // The empty -N makes a key without a passphrase, so ssh-keygen asks for nothing.
        QVERIFY(keygen("id_rsa", {"-t", "rsa", "-b", "2048", "-N", ""}));
        // Goes to the service directly and not through the pane, whose button can therefore still
        // be clicked.
        QVERIFY(register_directly(service, ssh("id_rsa.pub")));
        open_pane();
        QTRY_VERIFY(!ui()->generateButton->isEnabled());

        QTest::mouseClick(ui()->registerPublicKeyToQuarloButton, Qt::LeftButton);
        wait_until_idle();
        QCOMPARE(flags->of("registering"), (QStringList{"registering=1", "registering=0"}));
        QTRY_COMPARE(sheets("errorSheet").size(), 1);
        QMessageBox *sheet = sheets("errorSheet").first();
        QCOMPARE(sheet->text(), QStringLiteral("Public key is already registered with Quarlo."));
        QCOMPARE(sheet->parentWidget(), host.get());
        QVERIFY(host->isVisible());
        QVERIFY(ui()->registerPublicKeyToQuarloButton->isEnabled());
    }

    void rescan_finds_an_ed25519_key()
    {
        open_pane();
        // Waits until the pane has found no key, so that the key shown later comes from the rescan
        // and not from opening the pane.
        QTRY_COMPARE(ui()->privateKeyLabel->text(), QStringLiteral("No SSH key found"));

        QVERIFY(keygen("id_ed25519", {"-t", "ed25519", "-N", ""}));
        // Registered elsewhere: the rescan asks the service again.
        QVERIFY(register_directly(service, ssh("id_ed25519.pub")));
        QTest::mouseClick(ui()->rescanButton, Qt::LeftButton);

        QTRY_COMPARE(ui()->privateKeyLabel->text(), ssh("id_ed25519"));
        QTRY_COMPARE(ui()->fingerprintLabel->text(), md5_of(ssh("id_ed25519.pub")));
        QTRY_COMPARE(ui()->registrationLabel->text(), QStringLiteral("Registered with Quarlo"));
        QTRY_VERIFY(!ui()->generateButton->isEnabled());
        QVERIFY(!ui()->registerPublicKeyToQuarloButton->isEnabled());
    }

    // An old DSA key is passed over, and the pane says so; the key used is shown as
    // ssh-keygen -l shows it.
    void a_dsa_key_is_passed_over_and_the_key_used_is_shown_as_ssh_keygen_does()
    {
        QDir().mkpath(QDir::homePath() + QStringLiteral("/.ssh"));
        // The content is not a key of any kind, so the notice about a DSA key has to come from the
        // file's name.
        for (const char *name : {"id_dsa", "id_dsa.pub"}) {
            QFile file(ssh(QLatin1String(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("never read\n");
        }
        QVERIFY(keygen("id_ed25519", {"-t", "ed25519", "-N", ""}));
        open_pane();
        QTRY_COMPARE(ui()->privateKeyLabel->text(), ssh("id_ed25519"));
        QByteArray listed;
        QCOMPARE(run(QStringLiteral("ssh-keygen"), {"-l", "-f", ssh("id_ed25519.pub")}, &listed),
                 0);
        // "256 SHA256:abc... test (ED25519)"
        const QString line = QString::fromLatin1(listed).trimmed();
        // Fields are counted from 0, so "256 SHA256:abc me@host (ED25519)" gives "SHA256:abc" for
        // field 1. The type is taken from the end instead, because the key's comment in between
        // may contain spaces.
        QTRY_COMPARE(ui()->sha256FingerprintLabel->text(), line.section(QLatin1Char(' '), 1, 1));
        QCOMPARE(QStringLiteral("(") + ui()->keyTypeLabel->text() + QStringLiteral(")"),
                 line.section(QLatin1Char(' '), -1));
        QCOMPARE(ui()->fingerprintLabel->text(), md5_of(ssh("id_ed25519.pub")));
        QVERIFY(ui()->skippedDSAKeyLabel->isVisible());
        QVERIFY2(ui()->skippedDSAKeyLabel->text().startsWith(ssh("id_dsa") + " is a DSA key"),
                 qPrintable(ui()->skippedDSAKeyLabel->text()));

        // Only the private file is removed. The notice has to go although id_dsa.pub is still
        // there.
        QVERIFY(QFile::remove(ssh("id_dsa")));
        QTest::mouseClick(ui()->rescanButton, Qt::LeftButton);
        QTRY_VERIFY(!ui()->skippedDSAKeyLabel->isVisible());
    }
};

QRL_TEST_MAIN(tst_QRLSSHKeysPreferencesViewController)
#include "tst_QRLSSHKeysPreferencesViewController.moc"
