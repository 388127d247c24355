#pragma once

#include "QRLInterfaceFactory.h"
#include "QRLObserver.h"

#include <QObject>
#include <QPointer>
#include <map>
#include <memory>

class QAction;
class QMenu;
class QRLBox;
class QRLBoxMenuController;
class QRLDesktop;
class QRLStatusItem;

// The status (tray) menu of a signed-in user: the website, the ~/Quarlo folder, the
// preferences, one submenu per box (inserted above the separator tagged
// BOXES_MENU_SEPARATOR_TAG, in the order the boxes arrive) and Quit. The icon is in colour while
// the app is connected. Box entries follow the box collection; changes that arrive on other
// threads are applied on the main thread, in order.
class QRLStatusMenuController : public QObject, public QRLObserver, public QRLStatusMenu
{
public:
    static constexpr int BOXES_MENU_SEPARATOR_TAG = 80435;

    // use_tray: show the icon in the system tray; by default, when the desktop has one.
    explicit QRLStatusMenuController(QRLDesktop *desktop = nullptr);
    QRLStatusMenuController(QRLDesktop *desktop, bool use_tray);
    ~QRLStatusMenuController() override;

    void setup_menu() override;
    void teardown_menu() override;

    void did_click_open_quarlo_website_menu_item();
    void did_click_open_quarlo_folder_menu_item();
    void did_click_preferences_menu_item();

    QMenu *menu() const { return _menu.get(); }
    QRLStatusItem *status_item() const { return _status_item.get(); }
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

    QRLDesktop *_desktop;
    bool _use_tray;
    std::unique_ptr<QMenu> _menu;
    std::unique_ptr<QRLStatusItem> _status_item;
    std::map<const QRLBox *, std::unique_ptr<QRLBoxMenuController>> _box_controller_mapping;
    QPointer<QObject> _boxes;
    QPointer<QObject> _app_object;
};
