#include "QRLStatusMenuController.h"

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxCollection.h"
#include "QRLBoxMenuController.h"
#include "QRLConstants.h"
#include "QRLDesktop.h"
#include "QRLKernel.h"
#include "QRLKeyPathWatcher.h"
#include "QRLMenuReports.h"
#include "QRLStatusItem.h"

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
    : QRLStatusMenuController(desktop, QSystemTrayIcon::isSystemTrayAvailable())
{}

QRLStatusMenuController::QRLStatusMenuController(QRLDesktop *desktop, bool use_tray)
    : _desktop(desktop ? desktop : QRLDesktop::standard()), _use_tray(use_tray)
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
    connect(_menu->addAction(QStringLiteral("Open Quarlo Website")), &QAction::triggered, this,
            &QRLStatusMenuController::did_click_open_quarlo_website_menu_item);
    connect(_menu->addAction(QStringLiteral("Open Quarlo Folder")), &QAction::triggered, this,
            &QRLStatusMenuController::did_click_open_quarlo_folder_menu_item);
    _menu->addSeparator();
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
    _status_item = std::make_unique<QRLStatusItem>(_menu.get(), _use_tray);
    _status_item->set_image(QStringLiteral("status-item-icon-gray"));
    _status_item->set_alternate_image(QStringLiteral("status-item-icon-highlighted"));
    _status_item->set_tool_tip(QStringLiteral("Quarlo"));

    QRLAppInterface *app = QRLApp();
    _boxes = app ? app->boxes() : nullptr;
    _app_object = app ? app->app_object() : nullptr;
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

void QRLStatusMenuController::teardown_menu()
{
    if (_boxes)
        stop_observing(_boxes, QStringLiteral("content"));
    if (_app_object)
        stop_observing(_app_object, QStringLiteral("connected"));
    _status_item.reset();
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
        const int index = self->separator_index();
        QAction *before = index >= 0 ? self->_menu->actions().at(index) : nullptr;
        self->_menu->insertAction(before, controller->menu_item());
        self->_box_controller_mapping[box.get()] = std::move(controller);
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
    QRLAPI *api = QRLApp() ? QRLApp()->api() : nullptr;
    if (!api)
        return;
    concurrent_queue([api = QPointer<QRLAPI>(api)] {
        if (api)
            api->sign_in_to_quarlo_web_app_and_open(QStringLiteral("/"));
    });
}

void QRLStatusMenuController::did_click_open_quarlo_folder_menu_item()
{
    QRLMenuReports::track(QRLAnalyticsEvent::OpenedFolder);
    // Opened as it is: the folder is not created here.
    const QString folder =
        QDir::homePath() + QLatin1Char('/') + QLatin1String(QRLConstants::FILE_SYNC_FOLDER_NAME);
    _desktop->open_url(QUrl::fromLocalFile(folder + QLatin1Char('/')).toString());
}

void QRLStatusMenuController::did_click_preferences_menu_item()
{
    QRLMenuReports::track(QRLAnalyticsEvent::OpenedPreferences);
    if (QRLAppInterface *app = QRLApp())
        app->open_preferences_window();
}
