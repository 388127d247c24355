// The preferences window: the pane it opens on, the toolbar that switches panes, and where the
// window stays while it takes each pane's size.
#include "QRLAccountPreferencesViewController.h"
#include "QRLApiTestFixture.h"
#include "QRLFileSyncPreferencesViewController.h"
#include "QRLGeneralPreferencesViewController.h"
#include "QRLPreferencesWindowController.h"
#include "QRLSSHKeysPreferencesViewController.h"
#include "QRLTunnelingPreferencesViewController.h"

#include "QRLBox.h"
#include "QRLBoxCollection.h"

#include <QAction>
#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QToolBar>

// Every test makes its own window controller on an app built anew by init(), so neither a pane nor
// the chosen item carries over. The controller's accessors give nullptr for a pane that has not
// been made yet, which is how the tests tell when panes come into being.
class tst_QRLPreferencesWindowController : public QObject
{
    Q_OBJECT

private:
    // Owned here while the global app pointer also refers to it, so the two have to be cleared in
    // the order cleanup() keeps.
    std::unique_ptr<QRLApiTestApp> app;

    // The view of the pane with that toolbar identifier, or nullptr while it is not made.
    static QWidget *pane_view(QRLPreferencesWindowController &wc, const QString &identifier)
    {
        // The accessors are read again on each call, because a pane's pointer turns from nullptr
        // to the pane when it is first chosen. An identifier that is not in the table gives
        // nullptr too.
        const std::pair<const char *, QRLViewController *> panes[] = {
            {"GeneralPreferences", wc.general_preferences_view_controller()},
            {"AccountPreferences", wc.account_preferences_view_controller()},
            {"SSHKeysPreferences", wc.ssh_keys_preferences_view_controller()},
            {"TunnelingPreferences", wc.tunneling_preferences_view_controller()},
            {"FileSyncPreferences", wc.file_sync_preferences_view_controller()}};
        for (const auto &[name, pane] : panes)
            if (identifier == QLatin1String(name))
                return pane ? pane->view() : nullptr;
        return nullptr;
    }
    static int checked_items(QRLPreferencesWindowController &wc)
    {
        int checked = 0;
        // Counts instead of stopping at the first, so that both no checked item and two of them
        // show up as a number other than 1.
        for (QAction *item : wc.toolbar()->actions())
            checked += item->isChecked() ? 1 : 0;
        return checked;
    }

private Q_SLOTS:
    void init()
    {
        QRLApiTest::install_store(false);
        app = std::make_unique<QRLApiTestApp>();
        qrl_install_app(app.get());
    }
    void cleanup()
    {
        // Uninstalled before it is destroyed, so that the global pointer does not outlive the app.
        qrl_install_app(nullptr);
        app.reset();
    }

    // A notification's "Resolve…" or "Review…": the window opens on File Synchronization with
    // that box chosen, from any pane; a box that is gone leaves the choice as it was.
    void opens_on_the_file_sync_of_one_box()
    {
        const QJsonArray boxes{QJsonObject{{"id", 1}, {"name", "web"}},
                               QJsonObject{{"id", 2}, {"name", "api"}}};
        // A result that tests false is what a successful merge() gives.
        QVERIFY(!app->boxes()->merge(QJsonObject{{"boxes", boxes}}));
        QRLPreferencesWindowController wc;
        // The order matters: "api" chooses the second box, "web" moves the choice to the first,
        // and "gone" matches neither, so "web" has to stay chosen.
        for (const QString name : {"api", "web", "gone"}) {
            // Back to General in each round, so that show_file_sync_of() has to switch the pane as
            // well as choose the box.
            wc.show_general_preferences_view();
            wc.show_file_sync_of(name);
            QVERIFY(wc.window()->isVisible());
            QCOMPARE(wc.selected_toolbar_item_identifier(), QStringLiteral("FileSyncPreferences"));
            QCOMPARE(wc.content_view(), wc.file_sync_preferences_view_controller()->view());
            const QRLBox *chosen = wc.file_sync_preferences_view_controller()->selected_box();
            QVERIFY(chosen);
            QCOMPARE(chosen->name(), name == "gone" ? QStringLiteral("web") : name);
        }
    }

    void first_opening_shows_general_and_later_ones_the_last_pane()
    {
        QRLPreferencesWindowController wc;
        // Making the controller makes no pane; General comes with the first show_window().
        QVERIFY(!wc.general_preferences_view_controller());
        wc.show_window();
        QVERIFY(wc.window()->isVisible());
        QCOMPARE(wc.window()->windowTitle(), QStringLiteral("General"));
        QCOMPARE(wc.selected_toolbar_item_identifier(), QStringLiteral("GeneralPreferences"));
        QVERIFY(wc.toolbar_item(QRLPreferencesWindowController::GENERAL_PREFERENCES)->isChecked());
        QVERIFY(wc.general_preferences_view_controller());
        QCOMPARE(wc.content_view(), wc.general_preferences_view_controller()->view());
        // The other panes are made when they are first chosen.
        QVERIFY(!wc.account_preferences_view_controller());
        QVERIFY(!wc.ssh_keys_preferences_view_controller());
        QVERIFY(!wc.tunneling_preferences_view_controller());
        QVERIFY(!wc.file_sync_preferences_view_controller());

        // Leaves General, so that the reopened window has another pane than its first one to
        // return to.
        wc.toolbar_item(QStringLiteral("AccountPreferences"))->trigger();
        QRLAccountPreferencesViewController *account = wc.account_preferences_view_controller();
        wc.close();
        QVERIFY(!wc.window()->isVisible());
        wc.show_window();
        QCOMPARE(wc.window()->windowTitle(), QStringLiteral("Account"));
        // The same pointer as before closing: the window was hidden and its pane kept.
        QCOMPARE(wc.account_preferences_view_controller(), account);
        QCOMPARE(wc.content_view(), account->view());
    }

    void each_toolbar_item_shows_its_pane_data()
    {
        // The identifier finds the toolbar item; the title has to be both the item's text and the
        // window's title while the pane is shown.
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("title");
        QTest::addRow("general") << "GeneralPreferences"
                                 << "General";
        QTest::addRow("account") << "AccountPreferences"
                                 << "Account";
        QTest::addRow("ssh keys") << "SSHKeysPreferences"
                                  << "SSH Keys";
        QTest::addRow("port forwarding") << "TunnelingPreferences"
                                         << "Port Forwarding";
        QTest::addRow("file synchronization") << "FileSyncPreferences"
                                              << "File Synchronization";
    }
    void each_toolbar_item_shows_its_pane()
    {
        QFETCH(QString, identifier);
        QFETCH(QString, title);
        QRLPreferencesWindowController wc;
        wc.show_window();
        QAction *item = wc.toolbar_item(identifier);
        QVERIFY(item);
        QCOMPARE(item->text(), title);
        QVERIFY(!item->icon().isNull());

        item->trigger();
        QCOMPARE(wc.window()->windowTitle(), title);
        QCOMPARE(wc.selected_toolbar_item_identifier(), identifier);
        // In the "general" row the item was already the chosen one, so this also checks that
        // triggering the current item does not uncheck it.
        QCOMPARE(checked_items(wc), 1);
        QWidget *view = pane_view(wc, identifier);
        QVERIFY(view);
        QCOMPARE(wc.content_view(), view);
        QVERIFY(view->isVisible());
        QVERIFY(!wc.empty_view()->isVisible());
        // The pane is shown at the height it asks for (its layout's, or the size it was given)
        // and at least as wide, filling the window: a pane narrower than the toolbar gets the
        // toolbar's width.
        const QSize asked = (view->sizeHint().isValid() ? view->sizeHint() : view->size())
                                .expandedTo(view->minimumSizeHint())
                                .expandedTo(view->minimumSize());
        // The new size may take some turns of the event loop to arrive, so the height is waited
        // for and the widths are read after it.
        QTRY_COMPARE(view->height(), asked.height());
        QVERIFY2(view->width() >= asked.width(), qPrintable(QString::number(view->width())));
        QCOMPARE(view->width(), wc.window()->width());

        // Choosing it again keeps the same pane.
        item->trigger();
        QCOMPARE(pane_view(wc, identifier), view);
        QCOMPARE(wc.content_view(), view);
    }

    // Only the height follows the pane: the window keeps its width from pane to pane.
    void every_pane_has_the_same_width()
    {
        QRLPreferencesWindowController wc;
        wc.show_window();
        QList<int> widths;
        for (const char *identifier :
             {"GeneralPreferences", "AccountPreferences", "SSHKeysPreferences",
              "TunnelingPreferences", "FileSyncPreferences"}) {
            QAction *item = wc.toolbar_item(QLatin1String(identifier));
            QVERIFY2(item, identifier);
            item->trigger();
            // The width is taken only once the chosen pane is in the window, or it could still be
            // that of the pane before.
            QTRY_COMPARE(wc.content_view(), pane_view(wc, QLatin1String(identifier)));
            widths << wc.window()->width();
        }
        // Compares all five with the width measured for General, the first in the list.
        QCOMPARE(widths, QList<int>(5, widths.first()));
    }

    void switching_panes_keeps_the_top_left_corner_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        // Both directions are tried, since the corner could move on growing, on shrinking or on
        // both.
        QTest::addRow("tall to short") << "GeneralPreferences"
                                       << "AccountPreferences";
        QTest::addRow("short to tall") << "AccountPreferences"
                                       << "GeneralPreferences";
    }
    void switching_panes_keeps_the_top_left_corner()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QRLPreferencesWindowController wc;
        wc.show_window();
        // A window manager may still place the window until it is exposed, which could undo an
        // earlier move.
        QVERIFY(QTest::qWaitForWindowExposed(wc.window()));
        wc.window()->move(140, 160);
        wc.toolbar_item(from)->trigger();
        // For a window, move() sets the corner of the frame, so frameGeometry() is what to compare
        // with. Waiting here also keeps a late move from being taken for an effect of the switch
        // below.
        QTRY_COMPARE(wc.window()->frameGeometry().topLeft(), QPoint(140, 160));
        const QRect before = wc.window()->frameGeometry();
        // Read while this pane is still the one shown, before the other takes its place.
        const int from_height = pane_view(wc, from)->height();

        wc.toolbar_item(to)->trigger();
        QWidget *view = pane_view(wc, to);
        // The window's geometry is read only after the new pane has reached its height, or the
        // difference below would be taken halfway.
        QTRY_COMPARE(view->height(), view->sizeHint().height());
        const QRect after = wc.window()->frameGeometry();
        QCOMPARE(after.topLeft(), before.topLeft());
        // The window grows or shrinks at the bottom by the difference of the panes' heights.
        QVERIFY(view->height() != from_height);
        // The frame and the toolbar count in both window heights and cancel out. Going from a pane
        // 420 high to one 300 high gives -120 on both sides.
        QCOMPARE(after.height() - before.height(), view->height() - from_height);
    }
};

QRL_TEST_MAIN(tst_QRLPreferencesWindowController)
#include "tst_QRLPreferencesWindowController.moc"
