/*
 * Checks the delayed opening of the sign-up page with the real timer and a desktop object that
 * records the addresses it is asked to open. Each test starts in a new window and reaches the
 * screen through the Continue button, as a user would. A null timer() means that nothing is
 * pending, whether the page has opened or the wait was dropped, so the recorded addresses tell the
 * two apart.
 */
#include "QRLRecordingDesktop.h"
#include "QRLSignUpView.h"
#include "QRLSignUpViewController.h"
#include "QRLWelcomeTestApp.h"
#include "QRLWelcomeViewController.h"
#include "ui_SignUpView.h"
#include "ui_WelcomeView.h"

#include <QPushButton>

// The sign-up screen opens host + "/" 2 s after it is shown, unless the user goes back first.
class tst_QRLSignUpViewController : public QObject
{
    Q_OBJECT

private:
    // Used as text: the tests compare the recorded address with it and need nothing to answer
    // there.
    static inline const QString HOST = QStringLiteral("http://127.0.0.1:9");
    QRLWelcomeTestApp app;
    QRLRecordingDesktop desktop;
    // Borrowed from the app, as is sign_up. Both are replaced by each init().
    QRLWelcomeWindowController *controller = nullptr;
    QRLSignUpViewController *sign_up = nullptr;

    void continue_to_sign_up()
    {
        QTest::mouseClick(controller->welcome_view_controller()->ui()->continueButton,
                          Qt::LeftButton);
        QCOMPARE(controller->content_view(), sign_up->view());
    }
    Ui::SignUpView *ui() const { return static_cast<QRLSignUpView *>(sign_up->view())->ui(); }

private Q_SLOTS:
    void initTestCase()
    {
        QRLSettingsRecord settings = QRLApiTest::settings_for(HOST);
        qrl_install_settings(settings);
        qrl_install_app(&app);
    }

    void init()
    {
        // The recorded addresses must start empty, since the tests compare the whole list.
        desktop = {};
        app.welcome_window_controller = std::make_unique<QRLWelcomeWindowController>(&desktop);
        controller = app.welcome_window_controller.get();
        sign_up = controller->sign_up_view_controller();
        controller->show_window();
        QVERIFY(QTest::qWaitForWindowExposed(controller->window()));
    }

    void cleanup() { app.welcome_window_controller.reset(); }

    void the_page_opens_once_after_two_seconds()
    {
        continue_to_sign_up();
        QVERIFY(sign_up->timer());
        QCOMPARE(sign_up->timer()->interval(), 2000);
        QVERIFY(desktop.opened_urls.isEmpty());
        // The timer going away is the signal that it fired. The limit is far above 2 s to leave
        // room for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(!sign_up->timer(), 20000);
        QCOMPARE(desktop.opened_urls, QStringList{HOST + "/"});
    }

    void going_back_first_opens_nothing()
    {
        continue_to_sign_up();
        // QPointer turns null if the timer is deleted, so the check after going back accepts a
        // deleted timer as well as a stopped one.
        QPointer<QTimer> first = sign_up->timer();
        QTest::mouseClick(ui()->goBackButton, Qt::LeftButton);
        QVERIFY(!sign_up->timer());
        QVERIFY(!first || !first->isActive());

        // Shown again: a fresh timer. The cancelled one, started earlier, would have fired
        // first; only the fresh one does.
        continue_to_sign_up();
        QVERIFY(sign_up->timer());
        QTRY_VERIFY_WITH_TIMEOUT(!sign_up->timer(), 20000);
        QCOMPARE(desktop.opened_urls, QStringList{HOST + "/"});
    }

    void reopening_opens_at_once()
    {
        continue_to_sign_up();
        QTest::mouseClick(ui()->reopenPageButton, Qt::LeftButton);
        QCOMPARE(desktop.opened_urls, QStringList{HOST + "/"});
        // Opening by hand also drops the pending timer; otherwise the page would open a second
        // time when it ran out.
        QVERIFY(!sign_up->timer());
    }
};

QRL_TEST_MAIN(tst_QRLSignUpViewController)
#include "tst_QRLSignUpViewController.moc"
