#include "QRLBoxMenuController.h"
#include "QRLMenuTestApp.h"
#include "QRLRecordingDesktop.h"
#include "QRLStatusFallbackWindow.h"
#include "QRLStatusItem.h"
#include "QRLStatusMenuController.h"
#include "QRLXvfb.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QSystemTrayIcon>

// The status item in a real X session: first with no tray at all (the menu lives in a window),
// then with a real XEmbed tray host (trayer) that shows the icon; xdotool clicks like a user
// and the menu opens with the boxes.
namespace {
QString skip_reason; // set by main when the session cannot be made
}

class tst_QRLStatusItem : public QObject
{
    Q_OBJECT

private:
    QRLDevService service;
    std::unique_ptr<QRLMenuTestApp> app;
    QRLRecordingDesktop desktop;
    QProcess trayer;

    static bool click_at(const QPoint &point, int button = 1)
    {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                       QString::number(point.x()), QString::number(point.y()),
                       QStringLiteral("click"), QString::number(button)});
        return xdotool.waitForFinished(20000) && xdotool.exitCode() == 0;
    }
    // The centre of the tray host's panel, which holds our icon alone.
    static QPoint tray_panel_centre()
    {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"),
                      {QStringLiteral("search"), QStringLiteral("--class"),
                       QStringLiteral("trayer"), QStringLiteral("getwindowgeometry"),
                       QStringLiteral("--shell"), QStringLiteral("%@")});
        if (!xdotool.waitForFinished(20000))
            return {};
        // Several windows; the panel is the one that is on the screen and larger than 10x10.
        QPoint centre;
        QMap<QString, int> values;
        for (const QByteArray &line : xdotool.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> pair = line.split('=');
            if (pair.size() == 2)
                values[QString::fromLatin1(pair[0])] = pair[1].toInt();
            if (line.startsWith("SCREEN")) {
                if (values["X"] >= 0 && values["Y"] >= 0 && values["WIDTH"] > 10)
                    centre = QPoint(values["X"] + values["WIDTH"] / 2,
                                    values["Y"] + values["HEIGHT"] / 2);
                values.clear();
            }
        }
        return centre;
    }
    static QStringList visible_box_titles(const QRLStatusMenuController &controller)
    {
        QStringList titles;
        for (QAction *item : controller.box_menu_items())
            if (item->isVisible())
                titles << item->text();
        return titles;
    }

    void start_trayer()
    {
        trayer.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"),
                      QStringLiteral("request"), QStringLiteral("--height"), QStringLiteral("24")});
        QVERIFY2(trayer.waitForStarted(20000), qPrintable(trayer.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 20000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!skip_reason.isEmpty())
            QSKIP(qPrintable(skip_reason));
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        const QString error = QRLMenuTest::start_signed_in(service, app);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(QRLMenuTest::fetch_boxes(*app));
    }

    void cleanupTestCase()
    {
        if (trayer.state() != QProcess::NotRunning) {
            trayer.terminate();
            trayer.waitForFinished(10000);
        }
    }

    void without_a_tray_the_menu_is_in_a_window()
    {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        QRLStatusMenuController controller(&desktop);
        controller.setup_menu();
        QRLStatusItem *item = controller.status_item();
        QVERIFY(!item->is_in_tray());
        // Once a tray had its chance to come (as at login).
        QTRY_VERIFY_WITH_TIMEOUT(item->fallback_window(), 20000);
        QVERIFY(!item->is_in_tray());
        QRLStatusFallbackWindow *window = item->fallback_window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_COMPARE(visible_box_titles(controller), (QStringList{"web", "api", "data"}));

        QPushButton *button = window->menu_button();
        QVERIFY(click_at(button->mapToGlobal(button->rect().center())));
        QTRY_VERIFY_WITH_TIMEOUT(controller.menu()->isVisible(), 20000);
        controller.menu()->hide();
        controller.teardown_menu();
    }

    // Closing the stand-in window would leave the app with no place on the screen: it asks first.
    void closing_the_window_asks_whether_to_quit()
    {
        QRLStatusMenuController controller(&desktop, false);
        controller.setup_menu();
        QRLStatusFallbackWindow *window = controller.status_item()->fallback_window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto answer = [&](const QString &button) {
            window->close();
            QTRY_VERIFY(window->quit_question() && window->quit_question()->isVisible());
            for (QAbstractButton *choice : window->quit_question()->buttons())
                if (choice->text().remove('&') == button)
                    choice->click();
        };
        answer(QStringLiteral("Cancel"));
        QCOMPARE(desktop.terminations, 0);
        QVERIFY(window->isVisible());
        answer(QStringLiteral("Quit"));
        QCOMPARE(desktop.terminations, 1);
        controller.teardown_menu();
        desktop.terminations = 0;
    }

    void a_click_on_the_tray_icon_opens_the_menu()
    {
        start_trayer();

        QRLStatusMenuController controller(&desktop);
        controller.setup_menu();
        QRLStatusItem *item = controller.status_item();
        // An XEmbed tray alone: taken once a panel's StatusNotifierItem host had its chance.
        QTRY_VERIFY_WITH_TIMEOUT(item->is_in_tray(), 20000);
        QVERIFY(!item->fallback_window());
        QVERIFY(item->tray_icon()->toolTip().startsWith(QStringLiteral("Quarlo — ")));
        // The tray host has embedded the icon: it has a place on the screen.
        QTRY_VERIFY_WITH_TIMEOUT(item->tray_icon()->geometry().isValid() &&
                                     !item->tray_icon()->geometry().isEmpty(),
                                 20000);
        QTRY_COMPARE(visible_box_titles(controller), (QStringList{"web", "api", "data"}));

        // A left click, as on a status item: the menu opens, with the highlighted icon.
        const QPoint icon = tray_panel_centre();
        QVERIFY(!icon.isNull());
        QVERIFY(click_at(icon, 1));
        QTRY_VERIFY_WITH_TIMEOUT(controller.menu()->isVisible(), 20000);
        QCOMPARE(item->shown_image(), QStringLiteral("status-item-icon-highlighted"));
        controller.menu()->hide();
        QCOMPARE(item->shown_image(), QStringLiteral("status-item-icon-gray"));

        // The right button opens the same menu.
        QVERIFY(click_at(icon, 3));
        QTRY_VERIFY_WITH_TIMEOUT(controller.menu()->isVisible(), 20000);
        controller.menu()->hide();
        controller.teardown_menu();
    }

    // A tray that goes away and comes back (a restarted panel, a tray that starts after the app
    // at login): the icon moves to the window and back into the tray.
    void the_icon_follows_the_tray()
    {
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        QRLStatusMenuController controller(&desktop);
        controller.setup_menu();
        QRLStatusItem *item = controller.status_item();
        QTRY_VERIFY_WITH_TIMEOUT(item->is_in_tray(), 20000);

        trayer.terminate();
        QVERIFY(trayer.waitForFinished(20000));
        QTRY_VERIFY_WITH_TIMEOUT(!item->is_in_tray() && item->fallback_window(), 20000);
        QVERIFY(QTest::qWaitForWindowExposed(item->fallback_window()));

        start_trayer();
        QTRY_VERIFY_WITH_TIMEOUT(item->is_in_tray() && !item->fallback_window(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(item->tray_icon()->geometry().isValid() &&
                                     !item->tray_icon()->geometry().isEmpty(),
                                 20000);
        controller.teardown_menu();
    }
};

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    QRLTest::use_private_home(home.path());
    QRLXvfb xvfb;
    const QStringList tools{QStringLiteral("Xvfb"), QStringLiteral("trayer"),
                            QStringLiteral("xdotool")};
    for (const QString &tool : tools)
        if (QStandardPaths::findExecutable(tool).isEmpty())
            skip_reason += tool + QStringLiteral(" is not installed (scripts/install-deps); ");
    if (skip_reason.isEmpty() && !xvfb.start())
        skip_reason = xvfb.error();
    if (skip_reason.isEmpty()) {
        // A desktop session of its own: X display, no Wayland, the XEmbed tray protocol.
        qputenv("DISPLAY", xvfb.display().toLocal8Bit());
        qunsetenv("WAYLAND_DISPLAY");
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    tst_QRLStatusItem test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_QRLStatusItem.moc"
