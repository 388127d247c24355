/*
 * Builds the tray menu once, at construction, and ties it to the running app in setup_menu():
 * bindings carry the status text and the service's reachability into it, observers the connected
 * flag and changes of the box collection. A collection change ends in an add or remove step handed
 * to run_on_main(), where m_box_controller_mapping decides whether the box has an entry. The map,
 * the box entries and the placeholder line change together in those steps. teardown_menu() drops
 * the icon and the observers but leaves the menu and its entries.
 */
#include "QRLStatusMenuController.h"

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLBinding.h"
#include "QRLBox.h"
#include "QRLBoxCollection.h"
#include "QRLBoxMenuController.h"
#include "QRLConstants.h"
#include "QRLDesktop.h"
#include "QRLKernel.h"
#include "QRLKeyPathWatcher.h"
#include "QRLMenuReports.h"
#include "QRLStatusItem.h"
#include "QRLStatusLine.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QUrl>

namespace {

// An element that is no box makes qobject_cast yield null, and the callers skip it. Once that cast
// has proved the type, a static cast is enough for the pointer from shared_from_this(), which
// shares ownership with the box's other owners.
std::shared_ptr<QRLBox> box_of(const QVariant &element)
{
    auto *box = qobject_cast<QRLBox *>(qrl_object_of(element));
    if (!box)
        return {};
    return std::static_pointer_cast<QRLBox>(box->shared_from_this());
}

} // namespace

QRLStatusMenuController::QRLStatusMenuController(QRLDesktop *desktop)
    : QRLStatusMenuController(desktop, QRLStatusItem::TrayProbe(&QRLTrayProbe::look),
                              QRLStatusItem::TRAY_WAIT)
{}

// The probe gives the same answer at every look: true becomes Trays{false, true}, an XEmbed tray
// and no notifier host; false becomes no tray. A fixed answer is not worth waiting for, hence the
// zero wait.
QRLStatusMenuController::QRLStatusMenuController(QRLDesktop *desktop, bool use_tray)
    : QRLStatusMenuController(desktop, QRLStatusItem::TrayProbe([use_tray] {
                                  return QRLTrayProbe::Trays{false, use_tray};
                              }),
                              std::chrono::milliseconds::zero())
{}

QRLStatusMenuController::QRLStatusMenuController(QRLDesktop *desktop,
                                                 QRLStatusItem::TrayProbe trays,
                                                 std::chrono::milliseconds tray_wait)
    : m_desktop(desktop ? desktop : QRLDesktop::standard()), m_trays(std::move(trays)),
      m_tray_wait(tray_wait)
{
    build_menu();
}

QRLStatusMenuController::~QRLStatusMenuController()
{
    // Observers go first, since their callbacks capture this and would work on a menu being taken
    // apart.
    stop_observing_all();
    m_status_item.reset();
    // Entries leave the menu before their controllers delete them.
    for (auto &[box, controller] : m_box_controller_mapping)
        m_menu->removeAction(controller->menu_item());
    m_box_controller_mapping.clear();
}

void QRLStatusMenuController::build_menu()
{
    m_menu = std::make_unique<QMenu>();
    m_menu->setObjectName(QStringLiteral("statusMenu"));
    m_status_action = m_menu->addAction(tr("Signing in…"));
    m_status_action->setObjectName(QStringLiteral("statusLine"));
    m_status_action->setEnabled(false);
    m_menu->addSeparator();
    connect(m_menu->addAction(tr("Open Quarlo Website")), &QAction::triggered, this,
            &QRLStatusMenuController::did_click_open_quarlo_website_menu_item);
    connect(m_menu->addAction(tr("Open Quarlo Folder")), &QAction::triggered, this,
            &QRLStatusMenuController::did_click_open_quarlo_folder_menu_item);
    m_menu->addSeparator();
    // Stands where the box entries go while there are none.
    m_no_boxes_action = m_menu->addAction(no_boxes());
    m_no_boxes_action->setObjectName(QStringLiteral("noBoxes"));
    m_no_boxes_action->setEnabled(false);
    QAction *separator = m_menu->addSeparator();
    // The tag tells this separator from the three others. separator_index() looks it up: in the
    // fresh menu it is at 6, so the first box goes in at 6 and pushes it to 7.
    separator->setData(BOXES_MENU_SEPARATOR_TAG);
    connect(m_menu->addAction(tr("Preferences…")), &QAction::triggered, this,
            &QRLStatusMenuController::did_click_preferences_menu_item);
    m_menu->addSeparator();
    connect(m_menu->addAction(tr("Quit Quarlo")), &QAction::triggered, this,
            [this] { m_desktop->terminate_application(); });
}

void QRLStatusMenuController::setup_menu()
{
    m_status_item = std::make_unique<QRLStatusItem>(
        m_menu.get(), m_trays, [this] { m_desktop->terminate_application(); }, m_tray_wait);
    m_status_item->set_image(QStringLiteral("status-item-icon-gray"));
    m_status_item->set_alternate_image(QStringLiteral("status-item-icon-highlighted"));
    m_status_item->set_tool_tip(QStringLiteral("Quarlo"));

    QRLAppInterface *app = qrl_app();
    m_boxes = app ? app->boxes() : nullptr;
    m_app_object = app ? app->app_object() : nullptr;
    // teardown_menu() leaves this fallback in place, so the callback holds a QPointer: a message
    // that comes after the controller's end is dropped.
    if (QRLNotifier *notifier = app ? app->notifier() : nullptr)
        notifier->set_fallback(
            [self = QPointer<QRLStatusMenuController>(this)](
                const QString &title, const QString &body, QRLNotifier::Kind kind) {
                if (self)
                    self->show_message_without_notification_service(title, body, kind);
            });
    m_status_line = std::make_unique<QRLStatusLine>(m_app_object);
    QRLBinding::title(m_status_action, m_status_line.get(), QStringLiteral("text"));
    // A second binding on the same text feeds the tooltip. It stays after teardown_menu() has
    // dropped the icon, hence the null check.
    QRLBinding::bind(m_status_action, m_status_line.get(), QStringLiteral("text"),
                     [this](const QVariant &text) {
                         if (m_status_item)
                             m_status_item->set_tool_tip(tr("Quarlo — %1").arg(text.toString()));
                     });
    QRLBinding::bind(m_no_boxes_action, m_status_line.get(), QStringLiteral("reachable"),
                     [this](const QVariant &reachable) { set_reachable(reachable.toBool()); });
    if (m_boxes) {
        // Observing starts before the walk over the boxes already present, so one that arrives in
        // between is not lost. A box met both ways still gets one entry, because
        // add_box_menu_item() skips a box already in the map.
        observe(m_boxes, QStringLiteral("content"),
                [this](const QVariant &, const QRLChange &change) {
                    boxes_content_did_change(change);
                });
        // Normally empty here (set up right after the sign-in reset); boxes that are already
        // there get their entries too, so the menu never misses one.
        for (const std::shared_ptr<QRLBox> &box : app->boxes()->boxes())
            add_box_menu_item(box);
    }
    if (m_app_object)
        observe(m_app_object, QStringLiteral("connected"),
                [this](const QVariant &value, const QRLChange &) { connected_did_change(value); });
}

// The value is stored as well as passed on, because an entry added later takes its staleness from
// m_reachable.
void QRLStatusMenuController::set_reachable(bool reachable)
{
    m_reachable = reachable;
    for (auto &[box, controller] : m_box_controller_mapping)
        controller->set_stale(!reachable);
    update_no_boxes_item();
}

void QRLStatusMenuController::update_no_boxes_item()
{
    m_no_boxes_action->setText(m_reachable ? no_boxes() : no_boxes_unreachable());
    m_no_boxes_action->setVisible(m_box_controller_mapping.empty());
}

void QRLStatusMenuController::show_message_without_notification_service(const QString &title,
                                                                        const QString &body,
                                                                        QRLNotifier::Kind kind)
{
    const bool error = kind == QRLNotifier::Kind::Error;
    // m_status_item is null after teardown_menu() while the notifier's fallback stays set: an
    // error then still gets its window, and other kinds are dropped.
    if (m_status_item && m_status_item->show_message(title, body, error))
        return;
    // Without a tray to show a balloon only errors are worth a window.
    if (error)
        m_desktop->show_copyable_message(title, tr("Something went wrong:"), body);
}

// The QPointers are null once the app's objects are gone, and there is then nothing to stop. Box
// steps already handed to run_on_main() still apply afterwards, since they need the menu and not
// the icon.
void QRLStatusMenuController::teardown_menu()
{
    if (m_boxes)
        stop_observing(m_boxes, QStringLiteral("content"));
    if (m_app_object)
        stop_observing(m_app_object, QStringLiteral("connected"));
    m_status_item.reset();
}

void QRLStatusMenuController::bring_to_front()
{
    if (m_status_item)
        m_status_item->bring_to_front();
}

void QRLStatusMenuController::connected_did_change(const QVariant &value)
{
    const QString image = value.toBool() ? QStringLiteral("status-item-icon")
                                         : QStringLiteral("status-item-icon-gray");
    if (is_main_thread()) {
        if (m_status_item)
            m_status_item->set_image(image);
        return;
    }
    // Both checks belong inside the queued call: the controller may be destroyed, or its icon
    // dropped by teardown_menu(), before it runs.
    run_on_main([self = QPointer<QRLStatusMenuController>(this), image] {
        if (self && self->m_status_item)
            self->m_status_item->set_image(image);
    });
}

void QRLStatusMenuController::boxes_content_did_change(const QRLChange &change)
{
    switch (change.kind) {
    case QRLChange::Insertion:
        add_new_items(change);
        break;
    case QRLChange::Removal:
        remove_old_items(change);
        break;
    case QRLChange::Replacement:
        // Removal must come first. With a box in both the old and the new value, adding first
        // would find it in the map and do nothing, and the removal would then leave it without an
        // entry.
        remove_old_items(change);
        add_new_items(change);
        break;
    case QRLChange::Setting:
        break;
    }
}

void QRLStatusMenuController::add_new_items(const QRLChange &change)
{
    for (const QVariant &element : change.new_value.toList())
        if (std::shared_ptr<QRLBox> box = box_of(element))
            add_box_menu_item(box);
}

void QRLStatusMenuController::remove_old_items(const QRLChange &change)
{
    for (const QVariant &element : change.old_value.toList())
        if (std::shared_ptr<QRLBox> box = box_of(element))
            remove_box_menu_item(box);
}

int QRLStatusMenuController::separator_index() const
{
    const QList<QAction *> actions = m_menu->actions();
    for (int i = 0; i < actions.size(); ++i)
        if (actions[i]->isSeparator() && actions[i]->data() == BOXES_MENU_SEPARATOR_TAG)
            return i;
    return -1;
}

void QRLStatusMenuController::add_box_menu_item(const std::shared_ptr<QRLBox> &box)
{
    // Always through the main queue, so additions and removals of a box keep their order.
    run_on_main([self = QPointer<QRLStatusMenuController>(this), box] {
        // Checked when the step runs, not when it was requested: two requests for one box may both
        // be waiting, and the second must find the first one's entry.
        if (!self || self->m_box_controller_mapping.count(box.get()))
            return;
        auto controller = std::make_unique<QRLBoxMenuController>(box, self->m_desktop);
        controller->set_stale(!self->m_reachable);
        const int index = self->separator_index();
        // Inserting before the separator puts the newest box last. A null pointer, when the tag is
        // not found, makes insertAction() append at the menu's end.
        QAction *before = index >= 0 ? self->m_menu->actions().at(index) : nullptr;
        self->m_menu->insertAction(before, controller->menu_item());
        self->m_box_controller_mapping[box.get()] = std::move(controller);
        self->update_no_boxes_item();
    });
}

void QRLStatusMenuController::remove_box_menu_item(const std::shared_ptr<QRLBox> &box)
{
    run_on_main([self = QPointer<QRLStatusMenuController>(this), box] {
        if (!self)
            return;
        auto found = self->m_box_controller_mapping.find(box.get());
        if (found == self->m_box_controller_mapping.end())
            return;
        // The controller leaves the map but lives to the end of this step: removeAction() still
        // needs its menu item, and after the last box the map is already empty when
        // update_no_boxes_item() decides to show the placeholder.
        std::unique_ptr<QRLBoxMenuController> controller = std::move(found->second);
        self->m_box_controller_mapping.erase(found);
        self->m_menu->removeAction(controller->menu_item());
        self->update_no_boxes_item();
    });
}

QRLBoxMenuController *QRLStatusMenuController::box_menu_controller(const QRLBox *box) const
{
    auto found = m_box_controller_mapping.find(box);
    return found == m_box_controller_mapping.end() ? nullptr : found->second.get();
}

// A submenu marks a box entry, as the entries from build_menu() have none. The result follows the
// menu's order.
QList<QAction *> QRLStatusMenuController::box_menu_items() const
{
    QList<QAction *> items;
    for (QAction *action : m_menu->actions())
        if (action->menu() && action->data() != BOXES_MENU_SEPARATOR_TAG)
            items << action;
    return items;
}

void QRLStatusMenuController::did_click_open_quarlo_website_menu_item()
{
    QRLMenuReports::track(QRLAnalyticsEvent::OpenedWebsite);
    m_desktop->open_web_app(QStringLiteral("/"));
}

void QRLStatusMenuController::did_click_open_quarlo_folder_menu_item()
{
    QRLMenuReports::track(QRLAnalyticsEvent::OpenedFolder);
    // Made when it is not there yet, so the user sees where box folders will appear.
    m_desktop->open_folder(QDir::homePath() + QLatin1Char('/') +
                           QLatin1String(QRLConstants::FILE_SYNC_FOLDER_NAME));
}

void QRLStatusMenuController::did_click_preferences_menu_item()
{
    // The click is counted even when there is no app to open the window.
    QRLMenuReports::track(QRLAnalyticsEvent::OpenedPreferences);
    if (QRLAppInterface *app = qrl_app())
        app->open_preferences_window();
}

QString QRLStatusMenuController::no_boxes()
{
    return tr("No boxes");
}

QString QRLStatusMenuController::no_boxes_unreachable()
{
    return tr("Your boxes show once Quarlo answers");
}
