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
#include <QSystemTrayIcon>
#include <QUrl>

namespace {

std::shared_ptr<QRLBox> box_of(const QVariant &element)
{
    auto *box = qobject_cast<QRLBox *>(qrl_object_of(element));
    if (!box)
        return {};
    return std::static_pointer_cast<QRLBox>(box->shared_from_this());
}

} // namespace

QRLStatusMenuController::QRLStatusMenuController(QRLDesktop *desktop)
    : QRLStatusMenuController(desktop,
                              QRLStatusItem::TrayProbe(&QSystemTrayIcon::isSystemTrayAvailable))
{}

QRLStatusMenuController::QRLStatusMenuController(QRLDesktop *desktop, bool use_tray)
    : QRLStatusMenuController(desktop, QRLStatusItem::TrayProbe([use_tray] { return use_tray; }))
{}

QRLStatusMenuController::QRLStatusMenuController(QRLDesktop *desktop,
                                                 QRLStatusItem::TrayProbe tray_available)
    : _desktop(desktop ? desktop : QRLDesktop::standard()),
      _tray_available(std::move(tray_available))
{
    build_menu();
}

QRLStatusMenuController::~QRLStatusMenuController()
{
    stop_observing_all();
    _status_item.reset();
    // Entries leave the menu before their controllers delete them.
    for (auto &[box, controller] : _box_controller_mapping)
        _menu->removeAction(controller->menu_item());
    _box_controller_mapping.clear();
}

void QRLStatusMenuController::build_menu()
{
    _menu = std::make_unique<QMenu>();
    _menu->setObjectName(QStringLiteral("statusMenu"));
    _status_action = _menu->addAction(QStringLiteral("Signing in…"));
    _status_action->setObjectName(QStringLiteral("statusLine"));
    _status_action->setEnabled(false);
    _menu->addSeparator();
    connect(_menu->addAction(QStringLiteral("Open Quarlo Website")), &QAction::triggered, this,
            &QRLStatusMenuController::did_click_open_quarlo_website_menu_item);
    connect(_menu->addAction(QStringLiteral("Open Quarlo Folder")), &QAction::triggered, this,
            &QRLStatusMenuController::did_click_open_quarlo_folder_menu_item);
    _menu->addSeparator();
    // Stands where the box entries go while there are none.
    _no_boxes_action = _menu->addAction(NO_BOXES);
    _no_boxes_action->setObjectName(QStringLiteral("noBoxes"));
    _no_boxes_action->setEnabled(false);
    QAction *separator = _menu->addSeparator();
    separator->setData(BOXES_MENU_SEPARATOR_TAG);
    connect(_menu->addAction(QStringLiteral("Preferences…")), &QAction::triggered, this,
            &QRLStatusMenuController::did_click_preferences_menu_item);
    _menu->addSeparator();
    connect(_menu->addAction(QStringLiteral("Quit Quarlo")), &QAction::triggered, this,
            [this] { _desktop->terminate_application(); });
}

void QRLStatusMenuController::setup_menu()
{
    _status_item = std::make_unique<QRLStatusItem>(_menu.get(), _tray_available,
                                                   [this] { _desktop->terminate_application(); });
    _status_item->set_image(QStringLiteral("status-item-icon-gray"));
    _status_item->set_alternate_image(QStringLiteral("status-item-icon-highlighted"));
    _status_item->set_tool_tip(QStringLiteral("Quarlo"));

    QRLAppInterface *app = QRLApp();
    _boxes = app ? app->boxes() : nullptr;
    _app_object = app ? app->app_object() : nullptr;
    if (QRLNotifier *notifier = app ? app->notifier() : nullptr)
        notifier->set_fallback(
            [self = QPointer<QRLStatusMenuController>(this)](
                const QString &title, const QString &body, QRLNotifier::Kind kind) {
                if (self)
                    self->show_message_without_notification_service(title, body, kind);
            });
    _status_line = std::make_unique<QRLStatusLine>(_app_object);
    QRLBinding::title(_status_action, _status_line.get(), QStringLiteral("text"));
    QRLBinding::bind(
        _status_action, _status_line.get(), QStringLiteral("text"), [this](const QVariant &text) {
            if (_status_item)
                _status_item->set_tool_tip(QStringLiteral("Quarlo — ") + text.toString());
        });
    QRLBinding::bind(_no_boxes_action, _status_line.get(), QStringLiteral("reachable"),
                     [this](const QVariant &reachable) { set_reachable(reachable.toBool()); });
    if (_boxes) {
        observe(_boxes, QStringLiteral("content"),
                [this](const QVariant &, const QRLChange &change) {
                    boxes_content_did_change(change);
                });
        // Normally empty here (set up right after the sign-in reset); boxes that are already
        // there get their entries too, so the menu never misses one.
        for (const std::shared_ptr<QRLBox> &box : app->boxes()->boxes())
            add_box_menu_item(box);
    }
    if (_app_object)
        observe(_app_object, QStringLiteral("connected"),
                [this](const QVariant &value, const QRLChange &) { connected_did_change(value); });
}

void QRLStatusMenuController::set_reachable(bool reachable)
{
    _reachable = reachable;
    for (auto &[box, controller] : _box_controller_mapping)
        controller->set_stale(!reachable);
    update_no_boxes_item();
}

void QRLStatusMenuController::update_no_boxes_item()
{
    _no_boxes_action->setText(_reachable ? NO_BOXES : NO_BOXES_UNREACHABLE);
    _no_boxes_action->setVisible(_box_controller_mapping.empty());
}

void QRLStatusMenuController::show_message_without_notification_service(const QString &title,
                                                                        const QString &body,
                                                                        QRLNotifier::Kind kind)
{
    const bool error = kind == QRLNotifier::Kind::Error;
    if (_status_item && _status_item->show_message(title, body, error))
        return;
    // Without a tray to show a balloon only errors are worth a window.
    if (error)
        _desktop->show_copyable_message(title, QStringLiteral("Something went wrong:"), body);
}

void QRLStatusMenuController::teardown_menu()
{
    if (_boxes)
        stop_observing(_boxes, QStringLiteral("content"));
    if (_app_object)
        stop_observing(_app_object, QStringLiteral("connected"));
    _status_item.reset();
}

void QRLStatusMenuController::bring_to_front()
{
    if (_status_item)
        _status_item->bring_to_front();
}

void QRLStatusMenuController::connected_did_change(const QVariant &value)
{
    const QString image = value.toBool() ? QStringLiteral("status-item-icon")
                                         : QStringLiteral("status-item-icon-gray");
    if (is_main_thread()) {
        if (_status_item)
            _status_item->set_image(image);
        return;
    }
    run_on_main([self = QPointer<QRLStatusMenuController>(this), image] {
        if (self && self->_status_item)
            self->_status_item->set_image(image);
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
    const QList<QAction *> actions = _menu->actions();
    for (int i = 0; i < actions.size(); ++i)
        if (actions[i]->isSeparator() && actions[i]->data() == BOXES_MENU_SEPARATOR_TAG)
            return i;
    return -1;
}

void QRLStatusMenuController::add_box_menu_item(const std::shared_ptr<QRLBox> &box)
{
    // Always through the main queue, so additions and removals of a box keep their order.
    run_on_main([self = QPointer<QRLStatusMenuController>(this), box] {
        if (!self || self->_box_controller_mapping.count(box.get()))
            return;
        auto controller = std::make_unique<QRLBoxMenuController>(box, self->_desktop);
        controller->set_stale(!self->_reachable);
        const int index = self->separator_index();
        QAction *before = index >= 0 ? self->_menu->actions().at(index) : nullptr;
        self->_menu->insertAction(before, controller->menu_item());
        self->_box_controller_mapping[box.get()] = std::move(controller);
        self->update_no_boxes_item();
    });
}

void QRLStatusMenuController::remove_box_menu_item(const std::shared_ptr<QRLBox> &box)
{
    run_on_main([self = QPointer<QRLStatusMenuController>(this), box] {
        if (!self)
            return;
        auto found = self->_box_controller_mapping.find(box.get());
        if (found == self->_box_controller_mapping.end())
            return;
        std::unique_ptr<QRLBoxMenuController> controller = std::move(found->second);
        self->_box_controller_mapping.erase(found);
        self->_menu->removeAction(controller->menu_item());
        self->update_no_boxes_item();
    });
}

QRLBoxMenuController *QRLStatusMenuController::box_menu_controller(const QRLBox *box) const
{
    auto found = _box_controller_mapping.find(box);
    return found == _box_controller_mapping.end() ? nullptr : found->second.get();
}

QList<QAction *> QRLStatusMenuController::box_menu_items() const
{
    QList<QAction *> items;
    for (QAction *action : _menu->actions())
        if (action->menu() && action->data() != BOXES_MENU_SEPARATOR_TAG)
            items << action;
    return items;
}

void QRLStatusMenuController::did_click_open_quarlo_website_menu_item()
{
    QRLMenuReports::track(QRLAnalyticsEvent::OpenedWebsite);
    _desktop->open_web_app(QStringLiteral("/"));
}

void QRLStatusMenuController::did_click_open_quarlo_folder_menu_item()
{
    QRLMenuReports::track(QRLAnalyticsEvent::OpenedFolder);
    // Made when it is not there yet, so the user sees where box folders will appear.
    _desktop->open_folder(QDir::homePath() + QLatin1Char('/') +
                          QLatin1String(QRLConstants::FILE_SYNC_FOLDER_NAME));
}

void QRLStatusMenuController::did_click_preferences_menu_item()
{
    QRLMenuReports::track(QRLAnalyticsEvent::OpenedPreferences);
    if (QRLAppInterface *app = QRLApp())
        app->open_preferences_window();
}
