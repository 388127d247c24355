/*
 * Puts a handle to the running app on the session bus, through which another process reads the
 * app's state as JSON and works its windows and tray menu. from_environment() creates the handle
 * only when the environment asks for it, and register_on() publishes it. The calls hold no copy of
 * the app's state: they go through m_controller to what exists at that moment, so a missing
 * window, menu or box list gives an empty or negative answer. Clicks, menu choices and signing out
 * are queued and answered before they run, so a caller has to watch state() for their effect.
 */
#include "QRLAutomation.h"

#include "QRLAPI.h"
#include "QRLAppController.h"
#include "QRLBox.h"
#include "QRLBoxCollection.h"
#include "QRLBoxFileSync.h"
#include "QRLBoxSSHTunnels.h"
#include "QRLFileSyncTask.h"
#include "QRLLog.h"
#include "QRLProcessTable.h"
#include "QRLPusher.h"
#include "QRLSSHKeyPairWindowController.h"
#include "QRLSSHTunnel.h"
#include "QRLSSHTunnelTask.h"
#include "QRLStatusItem.h"
#include "QRLStatusMenuController.h"
#include "QRLWelcomeWindowController.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <unistd.h>

namespace {

const char *const VARIABLE = "QUARLO_AUTOMATION";

// Drops every ampersand, so an entry shown with a mnemonic as "&Quit" is matched and reported as
// "Quit". An escaped one goes too: "A && B" becomes "A  B", with two spaces.
QString plain_text(const QString &text)
{
    QString plain = text;
    return plain.remove(QLatin1Char('&'));
}

// A box's submenu gets its items when it first opens, as a user's look at it would.
QMenu *opened(QMenu *menu)
{
    // Only the signal is sent; the menu stays off the screen. Null passes through, which trigger()
    // relies on when an entry has no submenu.
    if (menu)
        Q_EMIT menu->aboutToShow();
    return menu;
}

// Lists the entries in menu order, hidden and disabled ones included, and goes down into submenus
// by calling itself. Reading therefore has a side effect: each submenu met is filled through
// opened() before its entries are read.
QJsonArray menu_entries(const QMenu *menu)
{
    QJsonArray entries;
    for (const QAction *action : menu->actions()) {
        if (action->isSeparator()) {
            entries.append(QJsonObject{{"separator", true}});
            continue;
        }
        QJsonObject entry{{"text", plain_text(action->text())},
                          {"enabled", action->isEnabled()},
                          {"visible", action->isVisible()}};
        // The key is left out for entries that cannot be checked, so a reader can tell "unchecked"
        // from "not checkable".
        if (action->isCheckable())
            entry.insert(QStringLiteral("checked"), action->isChecked());
        if (action->menu())
            entry.insert(QStringLiteral("menu"), menu_entries(opened(action->menu())));
        entries.append(entry);
    }
    return entries;
}

// Every process below this one (children, and theirs).
QJsonArray descendants()
{
    QJsonArray found;
    // The name is looked up after the list was taken, so a process may have ended in between.
    for (const QRLProcessTable::Stat &process : QRLProcessTable::descendants(::getpid()))
        found.append(QJsonObject{{"pid", process.pid},
                                 {"ppid", process.parent},
                                 {"state", QString(QLatin1Char(process.state))},
                                 {"name", QRLProcessTable::program_name(process.pid)}});
    return found;
}

// An empty object means the box has no tunnel configuration, which differs from one that is
// present with "enabled" false.
QJsonObject tunnels_state(QRLBox *box)
{
    auto *tunnels = qrl_configuration(box->ssh_tunnels());
    if (!tunnels)
        return {};
    QJsonArray forwards;
    for (const QRLSSHTunnel *tunnel : tunnels->tunnels())
        forwards.append(QJsonObject{{"port", tunnel->port_number()},
                                    {"state", QRLSSHTunnel::state_name(tunnel->state())},
                                    {"error", tunnel->last_error_message()}});
    const QRLTunnelStatus status = tunnels->status();
    // The task state is carried over by number, so the values in the status have to stay in step
    // with QRLSSHTunnelTask::State for the name to be right.
    return {{"enabled", status.enabled},
            {"forwards", forwards},
            {"task", QRLSSHTunnelTask::state_name(QRLSSHTunnelTask::State(int(status.state)))},
            {"error", status.error_message}};
}

// Built like tunnels_state(), with the same empty object for a missing configuration. "synced"
// tells only that some time of a last sync is known, not when it was.
QJsonObject file_sync_state(QRLBox *box)
{
    auto *sync = qrl_configuration(box->file_sync());
    if (!sync)
        return {};
    const QRLFileSyncStatus status = sync->status();
    return {{"enabled", status.enabled},
            {"task", QRLFileSyncTask::state_name(QRLFileSyncTask::State(int(status.state)))},
            {"local_path", sync->local_path()},
            {"error", status.error_message},
            {"synced", status.last_synced_at.isValid()}};
}

// Where a widget is: its screen's name and geometry.
QJsonObject placement(const QWidget *window)
{
    const QScreen *screen = window->screen();
    // The frame geometry counts the window manager's decorations, so the size can be larger than
    // the widget's own.
    const QRect at = window->frameGeometry();
    return {{"screen", screen ? screen->name() : QString()},
            {"x", at.x()},
            {"y", at.y()},
            {"width", at.width()},
            {"height", at.height()}};
}

} // namespace

QRLAutomation::QRLAutomation(QRLAppController *controller) : m_controller(controller) {}

QRLAutomation::~QRLAutomation()
{
    // The name is set only once registration has fully succeeded; while it is empty there is
    // nothing on the bus to take back.
    if (m_service.isEmpty())
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(PATH);
    bus.unregisterService(m_service);
}

// Null means either that the variable is not set or that the bus refused the registration; only
// the second is logged. The handle keeps a plain pointer to the controller, so it must be
// destroyed first.
std::unique_ptr<QRLAutomation> QRLAutomation::from_environment(QRLAppController *controller)
{
    if (!qEnvironmentVariableIsSet(VARIABLE))
        return nullptr;
    QString service = qEnvironmentVariable(VARIABLE);
    // A value with a dot is used as the whole bus name, which lets a test choose one it can wait
    // for. Anything else, such as "1" or an empty value, gives a name ending in the process id.
    if (!service.contains(QLatin1Char('.')))
        service = QStringLiteral("org.quarlo.Automation.%1").arg(::getpid());
    auto automation = std::make_unique<QRLAutomation>(controller);
    if (!automation->register_on(service)) {
        qrl_log(QStringLiteral("automation: could not register ") + service);
        return nullptr;
    }
    return automation;
}

bool QRLAutomation::register_on(const QString &service)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.registerObject(PATH, this, QDBusConnection::ExportAllSlots))
        return false;
    // The object first: a test that sees the name can call at once.
    if (!bus.registerService(service)) {
        // The destructor would not do this, since m_service is still empty here.
        bus.unregisterObject(PATH);
        return false;
    }
    m_service = service;
    return true;
}

// The "welcome", "key_pair_window" and "menu" keys are present only while there is something to
// report, whereas "windows", "boxes" and "children" are there even when empty.
QString QRLAutomation::state() const
{
    QJsonObject state;
    QRLAPI *api = m_controller->api();
    state.insert(QStringLiteral("signed_in"), api && api->signed_in());
    state.insert(QStringLiteral("connected"), m_controller->connected());
    state.insert(QStringLiteral("push_connected"),
                 m_controller->pusher() && m_controller->pusher()->connected());

    QJsonArray windows;
    for (const QWidget *widget : QApplication::topLevelWidgets()) {
        // Qt counts menus as top-level widgets too; the tray menu is reported apart, under "menu"
        // and "menu_open".
        if (!widget->isVisible() || qobject_cast<const QMenu *>(widget))
            continue;
        QJsonObject window = placement(widget);
        window.insert(QStringLiteral("class"),
                      QString::fromLatin1(widget->metaObject()->className()));
        window.insert(QStringLiteral("title"), widget->windowTitle());
        windows.append(window);
    }
    state.insert(QStringLiteral("windows"), windows);

    auto *welcome =
        dynamic_cast<QRLWelcomeWindowController *>(m_controller->welcome_window_controller());
    if (welcome && welcome->window() && welcome->window()->isVisible()) {
        QJsonObject shown = placement(welcome->window());
        const QWidget *content = welcome->content_view();
        shown.insert(QStringLiteral("view"), content ? content->objectName() : QString());
        state.insert(QStringLiteral("welcome"), shown);
    }
    // True as soon as the controller exists, even with its window hidden; "key_pair_window" below
    // also needs the window to be visible.
    state.insert(QStringLiteral("key_pair_prompt"),
                 m_controller->ssh_key_pair_window_controller() != nullptr);
    if (auto *key_window = key_pair_window();
        key_window && key_window->window() && key_window->window()->isVisible()) {
        QJsonObject shown = placement(key_window->window());
        const QWidget *content = key_window->content_view();
        shown.insert(QStringLiteral("view"), content ? content->objectName() : QString());
        shown.insert(QStringLiteral("busy"), key_window->generating_or_registering());
        state.insert(QStringLiteral("key_pair_window"), shown);
    }

    if (auto *menu =
            dynamic_cast<QRLStatusMenuController *>(m_controller->status_menu_controller());
        menu && menu->menu()) {
        const QRLStatusItem *item = menu->status_item();
        state.insert(QStringLiteral("menu"), menu_entries(menu->menu()));
        state.insert(QStringLiteral("menu_open"), menu->menu()->isVisible());
        state.insert(QStringLiteral("in_tray"), item && item->is_in_tray());
    }

    QJsonArray boxes;
    if (QRLBoxCollection *collection = m_controller->boxes()) {
        for (const auto &model : collection->content()) {
            auto *box = qobject_cast<QRLBox *>(model.get());
            if (!box)
                continue;
            boxes.append(QJsonObject{{"id", QJsonValue::fromVariant(box->id())},
                                     {"name", box->name()},
                                     {"state", box->state()},
                                     {"tunnels", tunnels_state(box)},
                                     {"file_sync", file_sync_state(box)}});
        }
    }
    state.insert(QStringLiteral("boxes"), boxes);
    state.insert(QStringLiteral("children"), descendants());
    return QString::fromUtf8(QJsonDocument(state).toJson(QJsonDocument::Compact));
}

// Finds the field by object name, in the welcome window only. True means the field ends up holding
// exactly this text: one limited to three characters and given "abcd" would keep "abc" and yield
// false.
bool QRLAutomation::fill(const QString &field, const QString &text)
{
    auto *welcome =
        dynamic_cast<QRLWelcomeWindowController *>(m_controller->welcome_window_controller());
    QLineEdit *edit =
        welcome && welcome->window() ? welcome->window()->findChild<QLineEdit *>(field) : nullptr;
    if (!edit || !edit->isVisible() || !edit->isEnabled())
        return false;
    // Key events, so the field's bindings see typing, not a programmatic change.
    edit->setFocus();
    // With everything selected, the first typed character replaces the old content. Empty text
    // types no character, so a Backspace has to delete the selection instead.
    edit->selectAll();
    if (text.isEmpty()) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
        QCoreApplication::sendEvent(edit, &press);
    }
    for (const QChar c : text) {
        // The key code can be 0 because a line edit inserts the event's text. sendEvent() delivers
        // at once, so the comparison at the end sees the finished field.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(edit, &press);
        QCoreApplication::sendEvent(edit, &release);
    }
    return edit->text() == text;
}

QRLSSHKeyPairWindowController *QRLAutomation::key_pair_window() const
{
    return dynamic_cast<QRLSSHKeyPairWindowController *>(
        m_controller->ssh_key_pair_window_controller());
}

// Matches the object name or the visible text and takes the first button that fits. Hidden and
// disabled ones are passed over, so they cannot mask a usable button of the same name.
bool QRLAutomation::press(const QString &button)
{
    // The buttons of every window shown (the welcome, SSH key and preferences windows; a
    // toolbar's items are buttons too).
    QList<QAbstractButton *> buttons;
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->isVisible() && !qobject_cast<QMenu *>(window))
            buttons += window->findChildren<QAbstractButton *>();
    for (QAbstractButton *candidate : buttons) {
        if (!candidate->isVisible() || !candidate->isEnabled())
            continue;
        if (candidate->objectName() != button && plain_text(candidate->text()) != button)
            continue;
        // After the reply: what the click opens may run an event loop of its own.
        QTimer::singleShot(0, candidate, &QAbstractButton::click);
        // Only says that the click is queued. The button is the timer's context, so the click is
        // dropped if the button is destroyed first.
        return true;
    }
    return false;
}

// Follows the texts down from the tray menu: for {"box", "Open"} it finds "box", fills its
// submenu, then looks for "Open" there. An empty path finds nothing and gives false.
bool QRLAutomation::trigger(const QStringList &path)
{
    auto *menu_controller =
        dynamic_cast<QRLStatusMenuController *>(m_controller->status_menu_controller());
    const QMenu *menu = menu_controller ? menu_controller->menu() : nullptr;
    QAction *found = nullptr;
    for (const QString &text : path) {
        found = nullptr;
        if (!menu)
            return false;
        for (QAction *action : menu->actions()) {
            if (!action->isSeparator() && plain_text(action->text()) == text) {
                found = action;
                break;
            }
        }
        if (!found)
            return false;
        // Null after an entry without a submenu, so any further text in the path ends in false.
        menu = opened(found->menu());
    }
    // Only the last entry has to be enabled and visible; those on the way are not checked.
    if (!found || !found->isEnabled() || !found->isVisible())
        return false;
    QTimer::singleShot(0, found, [found] { found->trigger(); });
    return true;
}

// Hands the first box of that name a new list with one tunnel per port; an empty list of ports
// passes an empty list. True does not mean that the tunnels are up, which tunnels_state() shows.
bool QRLAutomation::set_tunnels(const QString &box_name, const QList<int> &ports)
{
    QRLBoxCollection *collection = m_controller->boxes();
    if (!collection)
        return false;
    for (const auto &model : collection->content()) {
        auto *box = qobject_cast<QRLBox *>(model.get());
        auto *tunnels = box ? qrl_configuration(box->ssh_tunnels()) : nullptr;
        // A non-null configuration implies a non-null box, so the name can be read here.
        if (!tunnels || box->name() != box_name)
            continue;
        QVariantList list;
        for (const int port : ports)
            list.append(QVariant::fromValue(new QRLSSHTunnel(port)));
        tunnels->set_local_tunnels(list);
        return true;
    }
    return false;
}

// True also when the menu was already hidden.
bool QRLAutomation::close_menu()
{
    auto *menu_controller =
        dynamic_cast<QRLStatusMenuController *>(m_controller->status_menu_controller());
    if (!menu_controller || !menu_controller->menu())
        return false;
    menu_controller->menu()->hide();
    return true;
}

// Returns the milliseconds taken to open the menu and paint it, or -1 when it is missing or did
// not show. The menu stays open until something closes it, such as close_menu().
int QRLAutomation::open_menu()
{
    auto *menu_controller =
        dynamic_cast<QRLStatusMenuController *>(m_controller->status_menu_controller());
    if (!menu_controller || !menu_controller->status_item() || !menu_controller->menu())
        return -1;
    QElapsedTimer timer;
    timer.start();
    menu_controller->status_item()->open_menu();
    QMenu *menu = menu_controller->menu();
    if (!menu->isVisible())
        return -1;
    // Paints now instead of on a later pass of the event loop, so the measured time includes the
    // drawing.
    menu->repaint();
    return int(timer.elapsed());
}

// Measures in microseconds, unlike open_menu(): 4,500,000 ns are returned as 4500. Only direct
// entries of the tray menu are searched, and -1 stands for no such submenu or one that did not
// show.
int QRLAutomation::open_submenu(const QString &entry)
{
    auto *menu_controller =
        dynamic_cast<QRLStatusMenuController *>(m_controller->status_menu_controller());
    const QMenu *menu = menu_controller ? menu_controller->menu() : nullptr;
    if (!menu)
        return -1;
    for (QAction *action : menu->actions()) {
        QMenu *submenu = action->menu();
        if (!submenu || plain_text(action->text()) != entry)
            continue;
        QElapsedTimer timer;
        timer.start();
        // popup() returns without waiting for a choice and sends aboutToShow itself, so filling
        // the submenu counts in the time. With the parent menu closed there is no entry to place
        // it beside, and the screen origin is used.
        submenu->popup(menu->isVisible()
                           ? menu->mapToGlobal(menu->actionGeometry(action).topRight())
                           : QPoint());
        if (!submenu->isVisible())
            return -1;
        submenu->repaint();
        const int elapsed = int(timer.nsecsElapsed() / 1000);
        submenu->hide();
        return elapsed;
    }
    return -1;
}

// Zero can mean either no box items or no menu controller.
int QRLAutomation::menu_box_count() const
{
    auto *menu_controller =
        dynamic_cast<QRLStatusMenuController *>(m_controller->status_menu_controller());
    return menu_controller ? int(menu_controller->box_menu_items().size()) : 0;
}

bool QRLAutomation::sign_out()
{
    if (!m_controller->api() || !m_controller->api()->signed_in())
        return false;
    // Queued so that the reply goes out before the app starts signing out.
    QTimer::singleShot(0, m_controller, [controller = m_controller] { controller->sign_out(); });
    return true;
}
