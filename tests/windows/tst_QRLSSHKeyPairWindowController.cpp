/*
 * Drives the key pair window with real clicks and compares what it does with key files on disk and
 * with a running dev service. The service and the app are started once and shared, while each test
 * gets a new home directory and opens its own window. A test prepares key files, calls open(),
 * clicks, and lets wait_until_idle() follow the busy flag. Then it checks the recorded flags, the
 * sheets and the registered fingerprints. Keys registered by one test stay on the service, so
 * results are compared with the list taken in init().
 */
#include "QRLAnalyticsEvent.h"
#include "QRLKeyPairTestApp.h"
#include "QRLSSHKeyPairUI.h"
#include "QRLSSHKeyPairWindowController.h"
#include "ui_SSHKeyPairWindow.h"

#include <QEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

using namespace QRLKeyPairTest;

namespace {

// What a widget went through: "enabled=0", "shown", "hidden", in order.
class WidgetStates : public QObject
{
public:
    // The filter is only attached, not owned by the widget. Changes made before this point are not
    // recorded, so it has to be created before the click it should watch.
    explicit WidgetStates(QWidget *widget) { widget->installEventFilter(this); }
    QStringList states;

protected:
    // Returning false lets the event go on to the widget, so watching does not alter its
    // behaviour. EnabledChange arrives after the state has changed, so isEnabled() already gives
    // the new value.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The cast holds because the constructor installs this filter on a QWidget only.
        auto *widget = static_cast<QWidget *>(watched);
        if (event->type() == QEvent::EnabledChange)
            states << QStringLiteral("enabled=%1").arg(int(widget->isEnabled()));
        else if (event->type() == QEvent::Show)
            states << QStringLiteral("shown");
        else if (event->type() == QEvent::Hide)
            states << QStringLiteral("hidden");
        return false;
    }
};

} // namespace

// The key pair window against the dev service, with the real key files of a fresh HOME: each
// flow's flags, the sheets the user sees, what the service ends up with, and when the window
// closes itself.
class tst_QRLSSHKeyPairWindowController : public QObject
{
    Q_OBJECT

    QRLDevService service;
    std::unique_ptr<QRLKeyPairTestApp> app;
    // A QTemporaryDir deletes its directory when it is destroyed, so this member keeps the current
    // test's home alive until the next one replaces it.
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QRLSSHKeyPairWindowController> controller;
    std::unique_ptr<FlagRecorder> flags;
    // What the service listed for demo when the test began.
    QStringList registered_before;

    void open(bool generate_view)
    {
        controller = std::make_unique<QRLSSHKeyPairWindowController>();
        // The recorder is attached before the window is shown, so no flag change of the flow is
        // missed.
        flags = std::make_unique<FlagRecorder>(controller->key_pair_ui());
        if (generate_view)
            controller->show_generate_keypair_window();
        else
            controller->show_register_keypair_window();
        // A failing check returns from this helper only; the test is marked as failed but its body
        // goes on.
        QVERIFY(QTest::qWaitForWindowExposed(controller->window()));
    }
    // Waits for the flow to end: busy went up and came down again.
    void wait_until_idle()
    {
        // The whole record of busy must be exactly one rise and one fall. A test that runs a
        // second flow therefore has to clear the flags first, or this would see four entries and
        // time out. The limit of 60000 ms leaves room for slow key generation.
        QTRY_COMPARE_WITH_TIMEOUT(flags->of(QStringLiteral("busy")),
                                  (QStringList{"busy=1", "busy=0"}), 60000);
        // Sheets are posted before the flags come down: let them open.
        QCoreApplication::processEvents();
    }
    QMessageBox *wait_for_sheet(const QString &name)
    {
        QMessageBox *found = nullptr;
        // The QTRY macros contain a plain return, which does not compile in a function that
        // returns a pointer, so a lambda takes it. After a timeout the code goes on below and
        // gives nullptr if there is no sheet.
        [&] { QTRY_COMPARE_WITH_TIMEOUT(sheets(name).size(), 1, 60000); }();
        if (!sheets(name).isEmpty())
            found = sheets(name).first();
        return found;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // start() reports failure as text; an empty string means that service and app are ready.
        const QString error = start(service, app);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void init()
    {
        home = use_new_home();
        QVERIFY(home);
        // The key pair object outlives the homes, so it has to look again after each change of
        // HOME. Otherwise it would still hold the keys of the previous test.
        app->pair->find_keys();
        registered_before = registered_fingerprints(service);
        // Registration requests are counted from this log, so it starts empty for each test.
        QVERIFY(service.clear_request_log());
    }

    void cleanup()
    {
        // The recorder was built on the controller's key_pair_ui(), so it goes before the
        // controller does.
        flags.reset();
        controller.reset();
        close_sheets();
    }

    void cleanupTestCase()
    {
        QRLMixPanel::set_current_user(nullptr);
        // The app is a member and is destroyed after this, so the global pointer to it is
        // withdrawn first.
        qrl_install_app(nullptr);
    }

    void generate_registers_the_new_key_and_closes()
    {
        open(true);
        QCOMPARE(controller->content_view(), controller->generate_keypair_view());
        Ui::SSHKeyPairWindow *ui = controller->ui();
        QVERIFY(ui->generateButton->isEnabled());
        QVERIFY(!ui->generateProgressBar->isVisible());
        // The watchers are attached after the initial state is checked and before the click, so
        // they hold only what the flow causes.
        WidgetStates button(ui->generateButton);
        WidgetStates indicator(ui->generateProgressBar);

        QTest::mouseClick(ui->generateButton, Qt::LeftButton);
        wait_until_idle();

        // generating up, registering up, generating down, then (request answered) registering
        // down: the busy flag stays up without a gap from the click to the answer.
        QCOMPARE(flags->of(QStringLiteral("generating")),
                 (QStringList{"generating=1", "generating=0"}));
        QCOMPARE(flags->of(QStringLiteral("registering")),
                 (QStringList{"registering=1", "registering=0"}));
        // The order is what keeps busy up: registering must rise before generating falls. Both
        // entries are known to exist from the checks above, so indexOf() cannot give -1 here.
        const QStringList all = flags->all();
        QVERIFY2(all.indexOf("registering=1") < all.indexOf("generating=0"),
                 qPrintable(all.join(' ')));
        QVERIFY2(all.indexOf("busy=0") > all.indexOf("registering=0"), qPrintable(all.join(' ')));

        // The service has the key written to ~/.ssh; the window is gone, without a sheet.
        QVERIFY(QFile::exists(ssh("id_rsa")));
        // The new key is expected at the end of the list, after the ones that were there before.
        QCOMPARE(registered_fingerprints(service),
                 registered_before + QStringList{md5_of(ssh("id_rsa.pub"))});
        QTRY_VERIFY(!controller->window()->isVisible());
        QVERIFY(sheets("errorSheet").isEmpty());
        // Off and busy while the flow ran, then back (the window's closing hides them all).
        QCOMPARE(button.states.filter(QStringLiteral("enabled")).join(QLatin1Char(' ')),
                 QStringLiteral("enabled=0 enabled=1"));
        // value(0) gives an empty string when nothing was recorded, so a bar that never appeared
        // fails the comparison and does not index out of range.
        QCOMPARE(indicator.states.value(0), QStringLiteral("shown"));
        // The window is closed by now, so isVisible() would be false anyway. isVisibleTo() asks
        // whether the bar would show if the window did.
        QVERIFY(!ui->generateProgressBar->isVisibleTo(controller->window()));
        QVERIFY(
            analytics_event_sent(service, qrl_event_name(QRLAnalyticsEvent::GeneratedSshKeyPair)));
        QVERIFY(
            analytics_event_sent(service, qrl_event_name(QRLAnalyticsEvent::RegisteredSshKeyPair)));
    }

    void failed_generation_shows_the_message_as_it_is()
    {
        // A HOME whose name holds a per-cent sign and markup, with ~/.ssh a plain file.
        home = use_new_home(QStringLiteral("100% <b>sure"));
        QVERIFY(home);
        // With a plain file in the place of the directory, creating .ssh/id_rsa fails with "Not a
        // directory", whatever rights the user has.
        QFile blocker(QDir::homePath() + QStringLiteral("/.ssh"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // An earlier test may have sent the same event, which would spoil the check below that
        // none was sent.
        QVERIFY(service.clear_analytics_events());
        open(true);

        QTest::mouseClick(controller->ui()->generateButton, Qt::LeftButton);
        wait_until_idle();
        // The full record has no registering entry: unlike in the successful flow, a failed
        // generation never starts the second step.
        QCOMPARE(flags->all(), (QStringList{"generating=1", "busy=1", "generating=0", "busy=0"}));

        QMessageBox *sheet = wait_for_sheet(QStringLiteral("errorSheet"));
        QVERIFY(sheet);
        QCOMPARE(sheet->text(), QStringLiteral("Could not create %1/.ssh/id_rsa: Not a directory")
                                    .arg(QDir::homePath()));
        QVERIFY(sheet->text().contains(QLatin1String("100% <b>sure")));
        // In plain text mode the <b> from the path is shown as typed. With automatic detection Qt
        // could take it for markup and drop it from the message.
        QCOMPARE(sheet->textFormat(), Qt::PlainText);
        QCOMPARE(sheet->windowTitle(), QStringLiteral("Error"));
        QCOMPARE(sheet->icon(), QMessageBox::Critical);
        QCOMPARE(sheet->buttons().size(), 1);
        QVERIFY(button(sheet, QStringLiteral("OK")));
        QCOMPARE(sheet->parentWidget(), controller->window());
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);

        // Nothing sent, nothing counted, the window stays for another try.
        QCOMPARE(registration_requests(service), 0);
        QVERIFY(
            !analytics_event_sent(service, qrl_event_name(QRLAnalyticsEvent::GeneratedSshKeyPair)));
        QVERIFY(controller->window()->isVisible());
        QVERIFY(controller->ui()->generateButton->isEnabled());
    }

    void encrypted_key_asks_for_the_passphrase()
    {
        QVERIFY(keygen("id_rsa", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "correct horse"}));
        // Without the .pub the public key has to come from the private one, and that one is
        // encrypted. This is what makes the window ask.
        QVERIFY(QFile::remove(ssh("id_rsa.pub")));
        open(false);
        QPushButton *register_button = controller->ui()->registerButton;
        // Clears the record before each click, since wait_until_idle() accepts just one rise and
        // fall of busy.
        const auto click_register = [&] {
            flags->clear();
            QTest::mouseClick(register_button, Qt::LeftButton);
        };
        // Waits for the prompt, checks it, and clears the flags just before answering, so that
        // what is recorded next comes from the answer alone. The checks return from the lambda
        // only, not from the test.
        const auto answer = [&](const QString &passphrase, const QString &button_text) {
            QMessageBox *prompt = wait_for_sheet(QStringLiteral("passphraseSheet"));
            QVERIFY(prompt);
            QCOMPARE(prompt->text(), QRLSSHKeyPairUI::passphrase_prompt());
            QCOMPARE(prompt->parentWidget(), controller->window());
            auto *field = prompt->findChild<QLineEdit *>();
            QVERIFY(field);
            QCOMPARE(field->echoMode(), QLineEdit::Password);
            QCOMPARE(field->width(), 295);
            flags->clear();
            QTest::keyClicks(field, passphrase);
            QAbstractButton *chosen = button(prompt, button_text);
            QVERIFY(chosen);
            chosen->click();
        };

        // Cancel: the flow ends, registering is already down, nothing else happens.
        click_register();
        wait_until_idle();
        // The flow is over before the prompt is answered: registering has gone down while the
        // sheet is still open.
        QCOMPARE(flags->of("registering"), (QStringList{"registering=1", "registering=0"}));
        answer(QString(), QStringLiteral("Cancel"));
        QTRY_VERIFY(sheets("passphraseSheet").isEmpty());
        // Gives anything still queued the chance to run, so that a late flag or sheet would be
        // seen by the checks that follow.
        QCoreApplication::processEvents();
        QVERIFY(flags->all().isEmpty());
        QVERIFY(sheets("errorSheet").isEmpty());

        // OK on an empty field asks again; a wrong passphrase ends in the sheet.
        click_register();
        wait_until_idle();
        answer(QString(), QStringLiteral("OK"));
        QTRY_COMPARE(sheets("passphraseSheet").size(), 1);
        // An empty passphrase starts no new flow; only a prompt comes back. The wrong one below
        // does start a flow, which is why it is followed by wait_until_idle().
        QVERIFY(flags->all().isEmpty());
        answer(QStringLiteral("wrong horse"), QStringLiteral("OK"));
        wait_until_idle();
        QMessageBox *error = wait_for_sheet(QStringLiteral("errorSheet"));
        QVERIFY(error);
        QCOMPARE(error->text(), QRLSSHKeyPairUI::incorrect_passphrase_message());
        // The sheet is dismissed here so that the check for no error sheet at the end of the test
        // speaks of the last attempt.
        button(error, QStringLiteral("OK"))->click();
        QVERIFY(!QFile::exists(ssh("id_rsa.pub")));
        // The log was cleared in init(), so zero covers the cancelled, the empty and the wrong
        // attempt together.
        QCOMPARE(registration_requests(service), 0);

        // The right one: the .pub is written, the key registered, the window closed.
        click_register();
        wait_until_idle();
        answer(QStringLiteral("correct horse"), QStringLiteral("OK"));
        wait_until_idle();
        QTRY_VERIFY(!controller->window()->isVisible());
        QCOMPARE(registered_fingerprints(service),
                 registered_before + QStringList{md5_of(ssh("id_rsa.pub"))});
        QVERIFY(sheets("errorSheet").isEmpty());
    }

    void already_registered_key_just_closes()
    {
        QVERIFY(keygen("id_rsa", {"-t", "rsa", "-b", "2048", "-N", ""}));
        // Registers the key without the window, so that the service already knows it when the
        // button is clicked.
        QVERIFY(register_directly(service, ssh("id_rsa.pub")));
        QVERIFY(service.clear_analytics_events());
        // Cleared after the direct registration, which would otherwise count as a request beside
        // the one expected below.
        QVERIFY(service.clear_request_log());
        open(false);

        QTest::mouseClick(controller->ui()->registerButton, Qt::LeftButton);
        wait_until_idle();
        QCOMPARE(flags->all(), (QStringList{"registering=1", "busy=1", "registering=0", "busy=0"}));
        QTRY_VERIFY(!controller->window()->isVisible());
        QVERIFY(sheets("errorSheet").isEmpty());
        // The window does ask the service once. It treats the answer as success and closes, but
        // sends no event for a newly registered key.
        QCOMPARE(registration_requests(service), 1);
        QVERIFY(!analytics_event_sent(service,
                                      qrl_event_name(QRLAnalyticsEvent::RegisteredSshKeyPair)));
    }

    // Where there is nothing the service could be asked, the flow ends at once with a sheet
    // (it would otherwise wait for an answer that never comes).
    void nothing_to_register_ends_in_a_sheet_data()
    {
        QTest::addColumn<QByteArray>("public_key_file"); // null: no key files at all
        QTest::addColumn<bool>("signed_in");
        QTest::addColumn<QString>("message");
        // A null QByteArray differs from an empty one: isNull() in the test decides whether a .pub
        // is overwritten. The signed-out row is null as well but still gets a good key pair, so
        // that the missing token is the only obstacle.
        QTest::addRow("no key files") << QByteArray() << true << QRLSSHKeyPairUI::no_key_message();
        QTest::addRow(".pub that holds no key")
            << QByteArray("not a key\n") << true << QRLSSHKeyPairUI::invalid_public_key_message();
        QTest::addRow("signed out")
            << QByteArray() << false << QRLSSHKeyPairUI::not_signed_in_message();
    }
    void nothing_to_register_ends_in_a_sheet()
    {
        QFETCH(QByteArray, public_key_file);
        QFETCH(bool, signed_in);
        QFETCH(QString, message);
        // Three cases: a spoilt .pub beside a real private key, a sound pair for the signed-out
        // user, and neither branch when there are to be no key files.
        if (!public_key_file.isNull()) {
            QVERIFY(keygen("id_rsa", {"-t", "rsa", "-b", "2048", "-N", ""}));
            QFile file(ssh("id_rsa.pub"));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(public_key_file);
        } else if (!signed_in) {
            QVERIFY(keygen("id_rsa", {"-t", "rsa", "-b", "2048", "-N", ""}));
        }
        QRLOAuth *oauth = app->api()->oauth();
        // The app is shared by all the tests, so the token is kept and put back.
        const QString token = oauth->access_token();
        if (!signed_in)
            oauth->set_access_token(QString());
        open(false);

        QTest::mouseClick(controller->ui()->registerButton, Qt::LeftButton);
        wait_until_idle();
        // Restored before the checks, since a failing one leaves the test at once and later tests
        // would run signed out.
        oauth->set_access_token(token);
        QCOMPARE(flags->all(), (QStringList{"registering=1", "busy=1", "registering=0", "busy=0"}));
        QMessageBox *sheet = wait_for_sheet(QStringLiteral("errorSheet"));
        QVERIFY(sheet);
        QCOMPARE(sheet->text(), message);
        QVERIFY(controller->window()->isVisible());
        QCOMPARE(registration_requests(service), 0);
    }

    void ed25519_only_user_registers_without_generating_data()
    {
        QTest::addColumn<bool>("with_pub");
        QTest::addRow("with its .pub") << true;
        QTest::addRow(".pub re-created from the private key") << false;
    }
    void ed25519_only_user_registers_without_generating()
    {
        QFETCH(bool, with_pub);
        QVERIFY(keygen("id_ed25519", {"-t", "ed25519", "-N", ""}));
        // The fingerprint is taken while keygen's own .pub still exists; the next step may delete
        // it.
        const QString expected = md5_of(ssh("id_ed25519.pub"));
        if (!with_pub)
            QVERIFY(QFile::remove(ssh("id_ed25519.pub")));
        open(false);

        QTest::mouseClick(controller->ui()->registerButton, Qt::LeftButton);
        wait_until_idle();
        QTRY_VERIFY(!controller->window()->isVisible());
        QVERIFY(sheets("errorSheet").isEmpty());
        QCOMPARE(registered_fingerprints(service), registered_before + QStringList{expected});
        QCOMPARE(app->pair->public_key_md5_fingerprint(), expected);
        // Where the .pub was removed, this shows that it was written again and holds the same key.
        QCOMPARE(md5_of(ssh("id_ed25519.pub")), expected);
        // Neither an RSA key nor a generating flag may appear: the existing Ed25519 key is enough.
        QVERIFY(!QFile::exists(ssh("id_rsa")));
        QVERIFY(flags->of("generating").isEmpty());
    }
};

QRL_TEST_MAIN(tst_QRLSSHKeyPairWindowController)
#include "tst_QRLSSHKeyPairWindowController.moc"
