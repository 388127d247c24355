#pragma once

#include "QRLAPI.h"
#include "QRLAnalyticsEvent.h"
#include "QRLObserver.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

class QAction;
class QMenu;
class QRLBox;
class QRLDesktop;

// One box's entry in the status menu: the box's name with a submenu of its actions, every item
// bound to the box's observable state, and lines that say how its port forwarding and file sync
// stand (error, last sync, conflicts). Start, restart and shut down show their transition
// ("Starting…") at once and keep the actions disabled until the box's state changes; a failed
// request ends the transition and is reported as a notification. While the service does not
// answer the entry is stale: the last known state, marked so, and no box actions.
class QRLBoxMenuController : public QObject, public QRLObserver
{
    Q_OBJECT
    Q_PROPERTY(QObject *box READ box_object CONSTANT)
    Q_PROPERTY(QString transition READ transition WRITE set_transition NOTIFY transition_changed)
    // True while the service does not answer: the box's state is the last one known, and
    // nothing is offered that would ask the service.
    Q_PROPERTY(bool stale READ stale WRITE set_stale NOTIFY stale_changed)
    // Derived from the transition and the box.
    Q_PROPERTY(QString state_line READ state_line)
    Q_PROPERTY(QString state_line_image READ state_line_image)
    Q_PROPERTY(bool can_start READ can_start)
    Q_PROPERTY(bool can_restart READ can_restart)
    Q_PROPERTY(bool can_shut_down READ can_shut_down)
    Q_PROPERTY(bool can_sync_now READ can_sync_now)

public:
    // The transitions' texts.
    static QString starting();
    static QString restarting();
    static QString shutting_down();

    QRLBoxMenuController(std::shared_ptr<QRLBox> box, QRLDesktop *desktop);
    ~QRLBoxMenuController() override;

    QRLBox *box() const { return m_box.get(); }
    QObject *box_object() const;
    // The entry (the box's name) with its submenu.
    QAction *menu_item() const { return m_menu_item; }
    // Empty until it first opens (or an item is asked for).
    QMenu *submenu() const { return m_submenu.get(); }
    // The submenu's item for an action name ("start", "open_shell", "state", ...); the
    // submenu's items are made now if they were not yet.
    QAction *item(const QString &name);

    QString transition() const { return m_transition; }
    void set_transition(const QString &value);
    bool stale() const { return m_stale; }
    void set_stale(bool value);
    // How the box's port forwarding stands (its status's line); empty while switched off.
    QString tunnel_line() const;
    // How the box's file sync stands (its status's line); empty while switched off.
    QString sync_line(const QDateTime &now = QDateTime::currentDateTime()) const;
    QString state_line() const;
    QString state_line_image() const;
    bool can_start() const;
    bool can_restart() const;
    bool can_shut_down() const;
    bool can_sync_now() const;

    void open_shell();
    void open_web_ide();
    // The workspace in the user's own editor over SSH (QRLBoxEditor); the item says when none
    // is installed, and then offers the box's SSH alias to copy.
    void open_in_editor();
    // A suspended box can be neither started nor shut down from here: its page on the Quarlo
    // website says why and how to resume it.
    void open_box_page();
    void start();
    void restart();
    void shut_down();
    void tunneling_enable_tunneling();
    void tunneling_disable_tunneling();
    void file_sync_enable_file_sync();
    void file_sync_disable_file_sync();
    void file_sync_sync_now();
    // After the user says yes: the tunnels' record of the box's host key goes, and they connect
    // again (recording the key the box shows now).
    void forget_host_key();

    // What a failed action's notification says: "Could not shut down api: connection refused".
    // `failure` is the action's own sentence, the box's name as %1 and the reason as %2 (one
    // sentence an action, so that each can be translated whole).
    static QString failure_sentence(const QString &failure, const QString &box_name,
                                    const QString &reason);
    // Opens the box's own folder in ~/Quarlo (the item names it, so that the user knows which
    // folder is this box's).
    void file_sync_open_folder();
    // The box's folder, none before the box has a file sync task.
    QString file_sync_folder() const;

Q_SIGNALS:
    void transition_changed();
    void stale_changed();
    // A box action was refused or failed; the message is the service's (or the network's) words.
    void action_failed(const QString &message);

private:
    void build_menu();
    void build_actions();
    void run_box_action(QRLAnalyticsEvent event, const QString &transition, const QString &failure,
                        void (QRLBox::*action)(QRLCompletion));
    void action_did_finish(const QString &failure, const std::optional<QRLError> &error,
                           const std::optional<QRLOAuthResponse> &response);
    QVariantMap event_properties() const;
    void state_was_reported(bool changed);
    void update_folder_item();
    void update_editor_item();

    std::shared_ptr<QRLBox> m_box;
    QRLDesktop *m_desktop;
    std::unique_ptr<QMenu> m_submenu;
    QAction *m_menu_item = nullptr; // owned by this controller
    QString m_transition;
    bool m_stale = false;
    bool m_action_accepted = false;
    bool m_actions_built = false;
};
