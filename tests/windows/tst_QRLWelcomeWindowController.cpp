/*
 * Runs one welcome window through its screens with synthetic mouse and key events, and checks
 * which view ends up as the window's content. A new controller is built and shown before each test
 * function or data row, so navigation state does not carry over from one to the next. The app
 * object owns that controller and counts closings, while the recording desktop counts
 * terminations. Those two counters let the tests tell ending the tour, which closes the window,
 * from closing the window directly, which quits.
 */
#include "QRLRecordingDesktop.h"
#include "QRLSignInViewController.h"
#include "QRLSignUpViewController.h"
#include "QRLTourPageViewController.h"
#include "QRLWelcomeTestApp.h"
#include "QRLWelcomeViewController.h"
#include "ui_SignInView.h"
#include "ui_TourPageView.h"
#include "ui_WelcomeView.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

// The welcome window's screens and transitions, driven through its buttons.
class tst_QRLWelcomeWindowController : public QObject
{
    Q_OBJECT

private:
    QRLWelcomeTestApp app;
    QRLRecordingDesktop desktop;
    // Borrowed from the app's unique pointer and set again in init(). It dangles once the app
    // drops its controller, which a test can cause by ending the tour.
    QRLWelcomeWindowController *controller = nullptr;

    // The screen shown now, by the name of its view resource.
    QString screen() const
    {
        QWidget *view = controller->content_view();
        // Screens are told apart by widget identity: the content view is compared with each
        // controller's view pointer, and "none" means that it matched none of the six.
        const std::pair<QWidget *, const char *> screens[] = {
            {controller->welcome_view_controller()->view(), "welcome"},
            {controller->sign_in_view_controller()->view(), "sign-in"},
            {controller->sign_up_view_controller()->view(), "sign-up"},
            {controller->tour_part_one_view_controller()->view(), "tour one"},
            {controller->tour_part_two_view_controller()->view(), "tour two"},
            {controller->tour_part_three_view_controller()->view(), "tour three"}};
        for (const auto &[candidate, name] : screens)
            if (candidate == view)
                return QLatin1String(name);
        return QStringLiteral("none");
    }
    void click(QAbstractButton *button) { QTest::mouseClick(button, Qt::LeftButton); }
    void go_to(const QString &name)
    {
        // The names must be spelled as in screen(), since tests pass the same strings to both. An
        // unknown name makes value() return a null member pointer, and calling through that is
        // undefined behaviour.
        const QMap<QString, void (QRLWelcomeWindowController::*)()> show{
            {"welcome", &QRLWelcomeWindowController::show_welcome_view},
            {"sign-in", &QRLWelcomeWindowController::show_sign_in_view},
            {"sign-up", &QRLWelcomeWindowController::show_sign_up_view},
            {"tour one", &QRLWelcomeWindowController::show_tour_part_one_view},
            {"tour two", &QRLWelcomeWindowController::show_tour_part_two_view},
            {"tour three", &QRLWelcomeWindowController::show_tour_part_three_view}};
        (controller->*show.value(name))();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Settings and app are installed once, before init() builds the first controller. The
        // settings point at a loopback address rather than a real server.
        qrl_install_settings(QRLApiTest::settings_for(QStringLiteral("http://127.0.0.1:9")));
        qrl_install_app(&app);
    }

    void init()
    {
        // Qt Test uses a single test object for the whole run, so both counters must go back to
        // zero here for checks such as "exactly one closing" to hold in each row.
        desktop = {};
        app.closings = 0;
        app.welcome_window_controller = std::make_unique<QRLWelcomeWindowController>(&desktop);
        controller = app.welcome_window_controller.get();
        controller->show_window();
        // Clicks and isVisible() checks need a window that is really on screen. A failure here
        // makes Qt Test skip the test function itself.
        QVERIFY(QTest::qWaitForWindowExposed(controller->window()));
    }

    // Also correct after a test that ended the tour: the pointer is already null then, and
    // resetting it again does nothing.
    void cleanup() { app.welcome_window_controller.reset(); }

    void every_transition_through_the_buttons()
    {
        QCOMPARE(screen(), QStringLiteral("welcome"));
        QVERIFY(controller->closing_should_terminate_app());
        auto *welcome = controller->welcome_view_controller();
        // No choice made: the user has no account yet.
        QCOMPARE(welcome->user_has_account(), false);
        click(welcome->ui()->continueButton);
        QCOMPARE(screen(), QStringLiteral("sign-up"));
        controller->sign_up_view_controller()->did_click_go_back_button();
        QCOMPARE(screen(), QStringLiteral("welcome"));

        welcome->ui()->haveAccountRadioButton->click();
        QCOMPARE(welcome->user_has_account(), true);
        click(welcome->ui()->continueButton);
        QCOMPARE(screen(), QStringLiteral("sign-in"));
        auto *sign_in_view = controller->sign_in_view_controller()->view();
        click(sign_in_view->findChild<QPushButton *>(QStringLiteral("goBackButton")));
        QCOMPARE(screen(), QStringLiteral("welcome"));

        go_to(QStringLiteral("tour one"));
        click(controller->tour_part_one_view_controller()->ui()->continueButton);
        QCOMPARE(screen(), QStringLiteral("tour two"));
        click(controller->tour_part_two_view_controller()->ui()->continueButton);
        QCOMPARE(screen(), QStringLiteral("tour three"));
        click(controller->tour_part_three_view_controller()->ui()->goBackButton);
        QCOMPARE(screen(), QStringLiteral("tour two"));
        click(controller->tour_part_two_view_controller()->ui()->goBackButton);
        QCOMPARE(screen(), QStringLiteral("tour one"));
        // Moving between screens must count neither as closing the window nor as quitting.
        QCOMPARE(app.closings, 0);
        QCOMPARE(desktop.terminations, 0);
    }

    // Return on the first screen continues, as its button does.
    void return_continues_from_the_welcome_screen()
    {
        auto *welcome = controller->welcome_view_controller();
        welcome->ui()->haveAccountRadioButton->click();
        // The key goes to the radio button, not to the continue button, so this passes only if
        // Return is handled while another control receives it.
        QTest::keyClick(welcome->ui()->haveAccountRadioButton, Qt::Key_Return);
        QCOMPARE(screen(), QStringLiteral("sign-in"));
    }

    void screens_keep_what_was_entered()
    {
        controller->welcome_view_controller()->ui()->haveAccountRadioButton->click();
        click(controller->welcome_view_controller()->ui()->continueButton);
        QRLSignInViewController *sign_in = controller->sign_in_view_controller();
        auto *field = sign_in->view()->findChild<QLineEdit *>(QStringLiteral("usernameLineEdit"));
        QTest::keyClicks(field, QStringLiteral("ada"));
        QCOMPARE(sign_in->username(), QStringLiteral("ada"));
        sign_in->did_click_go_back_button();
        // The radio button is not clicked again: reaching sign-in a second time shows that the
        // welcome screen kept its choice too.
        click(controller->welcome_view_controller()->ui()->continueButton);
        QCOMPARE(screen(), QStringLiteral("sign-in"));
        // The field pointer was taken before leaving the screen, so reading it here relies on the
        // view being kept rather than rebuilt. The next check confirms that the view controller is
        // the same object.
        QCOMPARE(field->text(), QStringLiteral("ada"));
        QCOMPARE(controller->sign_in_view_controller(), sign_in);
    }

    // The tour's screens differ in their words, picture and buttons only.
    void tour_screens_show_their_buttons_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("view");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("buttons");
        QTest::addRow("one") << "tour one"
                             << "TourPartOneView"
                             << "Your boxes live in the tray"
                             << QStringList{"skipTourButton", "continueButton"};
        QTest::addRow("two") << "tour two"
                             << "TourPartTwoView"
                             << "Your box's ports, on your machine"
                             << QStringList{"goBackButton", "skipTourButton", "continueButton"};
        QTest::addRow("three") << "tour three"
                               << "TourPartThreeView"
                               << "Your code, in ~/Quarlo"
                               << QStringList{"goBackButton", "finishButton"};
    }
    void tour_screens_show_their_buttons()
    {
        // This local hides the screen() helper, so the body reads content_view() directly.
        QFETCH(QString, screen);
        QFETCH(QString, view);
        QFETCH(QString, title);
        QFETCH(QStringList, buttons);
        go_to(screen);
        QWidget *shown = controller->content_view();
        QCOMPARE(shown->objectName(), view);
        QCOMPARE(shown->findChild<QLabel *>(QStringLiteral("titleLabel"))->text(), title);
        QVERIFY(!shown->findChild<QLabel *>(QStringLiteral("pictureLabel"))->pixmap().isNull());
        // Hidden buttons are left out, and the list comparison is sensitive to order, so each row
        // must name its buttons in the order findChildren() returns them. Tour one expects
        // skipTourButton then continueButton, so a visible goBackButton there would fail the row.
        QStringList visible;
        for (const QPushButton *button : shown->findChildren<QPushButton *>())
            if (button->isVisible())
                visible << button->objectName();
        QCOMPARE(visible, buttons);
    }

    void ending_the_tour_closes_without_quitting_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("button");
        QTest::addRow("skip on tour one") << "tour one"
                                          << "skipTourButton";
        QTest::addRow("skip on tour two") << "tour two"
                                          << "skipTourButton";
        QTest::addRow("finish on tour three") << "tour three"
                                              << "finishButton";
    }
    void ending_the_tour_closes_without_quitting()
    {
        QFETCH(QString, from);
        QFETCH(QString, button);
        go_to(from);
        // A QPointer turns null when the window is deleted, so it can still be tested after the
        // click, when a plain pointer might dangle.
        QPointer<QWidget> window = controller->window();
        // This click makes the app release its controller, so the controller member must not be
        // used below this point.
        click(controller->content_view()->findChild<QPushButton *>(button));
        QCOMPARE(app.closings, 1);
        QVERIFY(!app.welcome_window_controller);
        // Retried because the window may be hidden or deleted only once the event loop has run.
        // Either outcome counts as closed.
        QTRY_VERIFY(!window || !window->isVisible());
        QCOMPARE(desktop.terminations, 0);
    }

    void closing_the_window_quits_data()
    {
        QTest::addColumn<QString>("on");
        // Gives six rows, one per screen, each using the screen's name as both row label and data.
        for (const char *name :
             {"welcome", "sign-in", "sign-up", "tour one", "tour two", "tour three"})
            QTest::addRow("%s", name) << QString::fromLatin1(name);
    }
    void closing_the_window_quits()
    {
        QFETCH(QString, on);
        go_to(on);
        // Confirms the starting screen first, so the termination counted below belongs to the
        // screen the row names.
        QCOMPARE(screen(), on);
        controller->window()->close(); // the window's close button
        QCOMPARE(desktop.terminations, 1);
    }
};

QRL_TEST_MAIN(tst_QRLWelcomeWindowController)
#include "tst_QRLWelcomeWindowController.moc"
