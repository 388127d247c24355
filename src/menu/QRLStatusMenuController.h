#pragma once

#include "QRLInterfaceFactory.h"
#include "QRLNotifier.h"
#include "QRLObserver.h"
#include "QRLStatusItem.h"

#include <QObject>
#include <QPointer>
#include <chrono>
#include <map>
#include <memory>

class QAction;
class QMenu;
class QRLBox;
class QRLBoxMenuController;
class QRLDesktop;
class QRLStatusLine;

// The status (tray) menu of a signed-in user: a status line (QRLStatusLine, also the icon's
// tooltip), the website, the ~/Quarlo folder, the preferences, one submenu per box (inserted
// above the separator tagged BOXES_MENU_SEPARATOR_TAG, in the order the boxes arrive; a line
// says so while there are none) and Quit. The icon is in colour while the app is connected.
// Box entries follow the box collection and show as stale while the service does not answer;
// changes that arrive on other threads are applied on the main thread, in order. While the
// session has no notification service, the notifier's messages come here: the tray icon's
// balloon, or a window for errors.
class QRLStatusMenuController : public QObject, public QRLObserver, public QRLStatusMenu
{
    Q_OBJECT

public:
    static constexpr int BOXES_MENU_SEPARATOR_TAG = 80435;
    static QString no_boxes();
    static QString no_boxes_unreachable();

    // The icon is in the system tray while the desktop has one (followed while running; at
    // the start a tray is waited for, QRLStatusItem::TRAY_WAIT).
    explicit QRLStatusMenuController(QRLDesktop *desktop = nullptr);
    // use_tray: always (true) or never (false) in the tray, from the start.
    QRLStatusMenuController(QRLDesktop *desktop, bool use_tray);
    QRLStatusMenuController(QRLDesktop *desktop, QRLStatusItem::TrayProbe trays,
                            std::chrono::milliseconds tray_wait);
    ~QRLStatusMenuController() override;

    void setup_menu() override;
    QAction *status_action() const { return m_status_action; }
    QAction *no_boxes_action() const { return m_no_boxes_action; }
    void teardown_menu() override;
    void bring_to_front() override;

    void did_click_open_quarlo_website_menu_item();
    void did_click_open_quarlo_folder_menu_item();
    void did_click_preferences_menu_item();

    QMenu *menu() const { return m_menu.get(); }
    QRLStatusItem *status_item() const { return m_status_item.get(); }
    // The controller of a box's entry, or nullptr when the box has none.
    QRLBoxMenuController *box_menu_controller(const QRLBox *box) const;
    // The entries' titles above the tagged separator, top to bottom.
    QList<QAction *> box_menu_items() const;

private:
    void build_menu();
    void boxes_content_did_change(const QRLChange &change);
    void connected_did_change(const QVariant &value);
    void add_new_items(const QRLChange &change);
    void remove_old_items(const QRLChange &change);
    void add_box_menu_item(const std::shared_ptr<QRLBox> &box);
    void remove_box_menu_item(const std::shared_ptr<QRLBox> &box);
    int separator_index() const;
    void set_reachable(bool reachable);
    void update_no_boxes_item();
    void show_message_without_notification_service(const QString &title, const QString &body,
                                                   QRLNotifier::Kind kind);

    QRLDesktop *m_desktop;
    QRLStatusItem::TrayProbe m_trays;
    std::chrono::milliseconds m_tray_wait;
    QAction *m_status_action = nullptr;   // owned by the menu
    QAction *m_no_boxes_action = nullptr; // owned by the menu
    std::unique_ptr<QRLStatusLine> m_status_line;
    bool m_reachable = true;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QRLStatusItem> m_status_item;
    std::map<const QRLBox *, std::unique_ptr<QRLBoxMenuController>> m_box_controller_mapping;
    QPointer<QObject> m_boxes;
    QPointer<QObject> m_app_object;
};
