/*
 * Drives the sign-in screen with key presses, clicks and direct slot calls, then reads the outcome
 * from its widgets, the window's content view and the app's API. One dev service and one app serve
 * the whole run, while init() builds a fresh window controller before a test and cleanup()
 * destroys it, so `controller` and `sign_in` are valid just between those two. Signing in is
 * asynchronous: the tests send the form, then poll until the tour or the error sheet appears. The
 * wording of errors is checked separately from a table, without sending a request.
 */
#include "QRLAPI.h"
#include "QRLKeyValueStore.h"
#include "QRLOAuth.h"
#include "QRLPreferences.h"
#include "QRLRecordingDesktop.h"
#include "QRLSignInView.h"
#include "QRLSignInViewController.h"
#include "QRLTourPageViewController.h"
#include "QRLWelcomeTestApp.h"
#include "ui_SignInView.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

// The sign-in screen against the dev service: success goes on to the tour, failures end in the
// "Error" sheet with the right words, the loading indicator shows while the request is out.
class tst_QRLSignInViewController : public QObject
{
    Q_OBJECT

private:
    QRLDevService service;
    std::unique_ptr<QRLWelcomeTestApp> app;
    // The window controller gets the address of this object, so init() empties it by assignment
    // and cleanup() destroys the controller while it still exists.
    QRLRecordingDesktop desktop;
    QRLWelcomeWindowController *controller = nullptr;
    QRLSignInViewController *sign_in = nullptr;

    // The cast is unchecked: it relies on the controller's view being a QRLSignInView.
    Ui::SignInView *ui() const { return static_cast<QRLSignInView *>(sign_in->view())->ui(); }
    // Searches the window's children afresh on each call and gives null when there is no message
    // box, so it can be polled both for a sheet to appear and for it to go.
    QMessageBox *sheet() const { return controller->window()->findChild<QMessageBox *>(); }
    // Types into the fields as a user would. The password field is not cleared first, so it has to
    // be empty, as it is in the new window from init().
    void enter(const QString &username, const QString &password)
    {
        // The name of the last user may be filled in already.
        ui()->usernameLineEdit->selectAll();
        QTest::keyClick(ui()->usernameLineEdit, Qt::Key_Backspace);
        QTest::keyClicks(ui()->usernameLineEdit, username);
        QTest::keyClicks(ui()->passwordLineEdit, password);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The service comes first because its host goes into the settings, and the settings and
        // store are in place before the app is built. A failure here makes Qt Test skip the tests
        // of this class.
        QVERIFY2(service.start(), qPrintable(service.error()));
        qrl_install_settings(QRLApiTest::settings_for(service.host()));
        QRLApiTest::install_store(false);
        app = std::make_unique<QRLWelcomeTestApp>();
        qrl_install_app(app.get());
    }

    void init()
    {
        // Forgets what an earlier test opened, so that a comparison with the whole list of URLs
        // holds.
        desktop = {};
        app->welcome_window_controller = std::make_unique<QRLWelcomeWindowController>(&desktop);
        controller = app->welcome_window_controller.get();
        sign_in = controller->sign_in_view_controller();
        controller->show_window();
        QVERIFY(QTest::qWaitForWindowExposed(controller->window()));
        controller->show_sign_in_view();
    }

    void cleanup() { app->welcome_window_controller.reset(); }

    void the_user_name_field_has_the_focus()
    {
        QCOMPARE(controller->window()->focusWidget(), ui()->usernameLineEdit);
        // Leaves the screen and moves the focus to the password field, so the last check passes
        // only if showing the screen again puts the focus back.
        controller->show_welcome_view();
        ui()->passwordLineEdit->setFocus();
        controller->show_sign_in_view();
        QCOMPARE(controller->window()->focusWidget(), ui()->usernameLineEdit);
    }

    // After a sign-out the last user's name is there; the password is what is left to type.
    void the_last_user_name_is_filled_in()
    {
        QRLPreferences::set_value(QRLPreferences::Username, QStringLiteral("someone"));
        // The window from init() was built before the name was stored, so it is torn down and
        // built again by hand. `controller` and `sign_in` then point to the new objects.
        cleanup();
        init();
        QCOMPARE(ui()->usernameLineEdit->text(), QStringLiteral("someone"));
        QCOMPARE(controller->window()->focusWidget(), ui()->passwordLineEdit);
        // An invalid value takes the stored name away again, so that later windows do not start
        // with it.
        QRLPreferences::set_value(QRLPreferences::Username, QVariant());
    }

    void return_signs_in_and_the_tour_follows()
    {
        enter(QStringLiteral("demo"), QStringLiteral("demo"));
        // Checked before Return is pressed, so that the indicator seen below is known to come from
        // the sign-in.
        QVERIFY(!ui()->loadingProgressBar->isVisible());
        QTest::keyClick(ui()->passwordLineEdit, Qt::Key_Return);
        // At once: loading, with the indicator shown and the button off.
        QVERIFY(sign_in->loading());
        QVERIFY(ui()->loadingProgressBar->isVisible());
        QVERIFY(!ui()->signInButton->isEnabled());

        // Polls while the event loop runs, for up to 20 s, because the answer arrives later. The
        // states checked after it hold once the tour is the content view.
        QTRY_COMPARE_WITH_TIMEOUT(controller->content_view(),
                                  controller->tour_part_one_view_controller()->view(), 20000);
        QVERIFY(!sign_in->loading());
        QVERIFY(app->api()->signed_in());
        QCOMPARE(app->api()->username(), QStringLiteral("demo"));
        QVERIFY(!sheet());
    }

    // Return follows the button: once a sign-in is under way, neither field sends another.
    void return_while_signing_in_sends_one_request()
    {
        // Other tests sign in against the same service, so its log is emptied to make the count
        // below belong to this test alone.
        QVERIFY(service.clear_request_log());
        enter(QStringLiteral("demo"), QStringLiteral("demo"));
        QTest::keyClick(ui()->passwordLineEdit, Qt::Key_Return);
        QVERIFY(sign_in->loading());
        // Three more key presses follow while the first request is out, covering both fields and
        // both the Return and the keypad Enter key. Without the guard the log would hold up to
        // four token requests instead of one.
        QTest::keyClick(ui()->passwordLineEdit, Qt::Key_Return);
        QTest::keyClick(ui()->usernameLineEdit, Qt::Key_Enter);
        QTest::keyClick(ui()->passwordLineEdit, Qt::Key_Return);
        // The tour has to be reached before counting, so that the request and its answer are over.
        QTRY_COMPARE_WITH_TIMEOUT(controller->content_view(),
                                  controller->tour_part_one_view_controller()->view(), 20000);
        QCOMPARE(QRLApiTest::requests_to(service, QStringLiteral("/oauth/token")).size(), 1);
        QVERIFY(!sheet());
    }

    void a_wrong_password_shows_the_sheet()
    {
        enter(QStringLiteral("demo"), QStringLiteral("wrong"));
        QTest::mouseClick(ui()->signInButton, Qt::LeftButton);
        QVERIFY(sign_in->loading());
        QTRY_VERIFY_WITH_TIMEOUT(sheet(), 20000);
        QMessageBox *box = sheet();
        QCOMPARE(box->windowTitle(), QStringLiteral("Error"));
        QCOMPARE(box->text(), QStringLiteral("The username or password you entered is incorrect."));
        QCOMPARE(box->icon(), QMessageBox::Critical);
        // With a single button, index 0 below is certain to be the one that closes the sheet.
        QCOMPARE(box->buttons().size(), 1);
        QCOMPARE(box->buttons().at(0)->text(), QStringLiteral("OK"));
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        // The screen stays, with what was entered.
        QVERIFY(!sign_in->loading());
        QCOMPARE(controller->content_view(), sign_in->view());
        QCOMPARE(ui()->usernameLineEdit->text(), QStringLiteral("demo"));
        QCOMPARE(sign_in->password(), QStringLiteral("wrong"));
        box->buttons().at(0)->click();
        // Polled rather than checked at once, since the box may leave the window only when the
        // event loop runs again.
        QTRY_VERIFY(!sheet());
    }

    void messages_for_errors_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("status"); // of the answer, 0: none
        QTest::addColumn<QByteArray>("body");
        // Cuts the scheme off the host: for an http address "//" is at index 5, so the text from
        // index 7 on, host and port, is what the message has to name.
        const QString host = service.host().mid(service.host().indexOf("//") + 2);
        // The error carries no text of its own here, so the words have to come from the domain and
        // code or from the 401 answer.
        QTest::addRow("rejected credentials")
            << QRLOAuthErrorDomain << 0 << ""
            << QRLSignInViewController::invalid_credentials_message() << 401 << QByteArray();
        QTest::addRow("keychain locked")
            << "KeychainError" << 7 << "Cannot unlock the collection"
            << QRLSignInViewController::keychain_message() << 0 << QByteArray();
        QTest::addRow("refused connection, with the host tried")
            << QRLTransportErrorDomain << 1 << "Connection refused"
            << "Quarlo at " + host + " refused the connection." << 0 << QByteArray();
        // Unlike the row below, a timeout does not pass on the network's text: "Operation
        // canceled" is replaced by a sentence for the user.
        QTest::addRow("no answer in time")
            << QRLTransportErrorDomain << 5 << "Operation canceled"
            << "Quarlo did not answer within 10 s." << 0 << QByteArray();
        QTest::addRow("other network trouble, in the network's words")
            << QRLTransportErrorDomain << 99 << "Network unreachable"
            << "Network unreachable" << 0 << QByteArray();
        // This row and the last one have the same domain, code and empty text. They differ in the
        // answer: with a body its "error_description" is the message, without an answer the
        // general sentence is.
        QTest::addRow("the service's reason")
            << QRLOAuthErrorDomain << 3 << ""
            << "username and password are required" << 400
            << QByteArray(R"({"error":"invalid_request",)"
                          R"("error_description":"username and password are required"})");
        QTest::addRow("another answer without words")
            << QRLOAuthErrorDomain << 3 << ""
            << "Unable to connect to Quarlo, please check your Internet connection and try again."
            << 0 << QByteArray();
    }
    void messages_for_errors()
    {
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(QString, message);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // Status 0 becomes "no response at all", which differs from a response with an empty body:
        // the 401 row passes the latter.
        const std::optional<QRLOAuthResponse> response =
            status ? std::optional(QRLOAuthResponse(status, body)) : std::nullopt;
        QCOMPARE(QRLSignInViewController::message_for_error({domain, code, text}, response),
                 message);
    }

    void no_service_shows_the_transport_error()
    {
        // A closed port: the network layer's own words reach the sheet.
        qrl_install_settings(QRLApiTest::settings_for(QStringLiteral("http://127.0.0.1:9")));
        // Built after the settings with the closed port are installed, in the same order as in
        // initTestCase(). It is a local object, so it must not stay installed when this function
        // ends.
        QRLWelcomeTestApp offline;
        qrl_install_app(&offline);
        enter(QStringLiteral("demo"), QStringLiteral("demo"));
        sign_in->did_click_sign_in_button();
        QTRY_VERIFY_WITH_TIMEOUT(sheet(), 20000);
        // The text is copied, then the shared app and settings are put back before it is checked,
        // because a failing QVERIFY returns at once and would skip anything after it.
        const QString text = sheet()->text();
        qrl_install_app(app.get());
        qrl_install_settings(QRLApiTest::settings_for(service.host()));
        QVERIFY(!text.isEmpty());
        QVERIFY2(text != QRLSignInViewController::invalid_credentials_message(), qPrintable(text));
    }

    void a_keychain_that_cannot_be_reached_shows_the_sheet()
    {
        // Registered a second time with no session bus (…_keychain_unavailable).
        if (qEnvironmentVariableIsEmpty("QUARLO_TEST_KEYCHAIN_UNAVAILABLE"))
            QSKIP("runs as tst_QRLSignInViewController_keychain_unavailable");
        // These are the credentials that succeed in the other tests, so the failure here comes
        // from the keyring and not from the service.
        enter(QStringLiteral("demo"), QStringLiteral("demo"));
        sign_in->did_click_sign_in_button();
        QTRY_VERIFY_WITH_TIMEOUT(sheet(), 60000);
        QCOMPARE(sheet()->text(),
                 QStringLiteral("No keyring answered, so Quarlo cannot keep your sign-in. Start "
                                "or unlock your keyring (GNOME Keyring, KWallet), then sign in "
                                "again."));
        // A sign-in that cannot be kept counts as failed: the screen stays and the API is not
        // signed in.
        QCOMPARE(controller->content_view(), sign_in->view());
        QVERIFY(!app->api()->signed_in());
    }

    void forgot_password_opens_the_page()
    {
        QTest::mouseClick(ui()->forgotPasswordButton, Qt::LeftButton);
        // The desktop object records the URL instead of a browser opening it. Comparing the whole
        // list also shows that the click opened one page and no more.
        QCOMPARE(desktop.opened_urls, QStringList{service.host() + "/users/password/new"});
    }
};

// The class has Q_OBJECT and is defined in a source file, so the .moc include has to follow the
// class definition here.
QRL_TEST_MAIN(tst_QRLSignInViewController)
#include "tst_QRLSignInViewController.moc"
