#include "QRLBoxMenuController.h"

#include "QRLManagedSSHConfig.h"

#include "QRLApp.h"
#include "QRLBinding.h"
#include "QRLBox.h"
#include "QRLBoxEditor.h"
#include "QRLBoxPortLines.h"
#include "QRLBoxSSH.h"
#include "QRLDesktop.h"
#include "QRLImages.h"
#include "QRLKernel.h"
#include "QRLKeyPathWatcher.h"
#include "QRLLog.h"
#include "QRLMenuReports.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QMenu>
#include <QUrl>

namespace {

void declare_dependent_properties()
{
    static const bool declared = [] {
        const QMetaObject *cls = &QRLBoxMenuController::staticMetaObject;
        const QString transition = QStringLiteral("transition");
        const QString stale = QStringLiteral("stale");
        dependent_property(cls, "state_line",
                           {transition, stale, QStringLiteral("box.state_description")});
        dependent_property(cls, "state_line_image",
                           {transition, stale, QStringLiteral("box.state_image")});
        dependent_property(cls, "can_start", {transition, stale, QStringLiteral("box.can_start")});
        dependent_property(cls, "can_restart",
                           {transition, stale, QStringLiteral("box.can_restart")});
        dependent_property(cls, "can_shut_down",
                           {transition, stale, QStringLiteral("box.can_shut_down")});
        dependent_property(
            cls, "can_sync_now",
            {QStringLiteral("box.file_sync.enabled"), QStringLiteral("box.can_run_tasks")});
        return true;
    }();
    Q_UNUSED(declared);
}

} // namespace

// A null desktop selects the standard one. The box is shared, so it lives at least as long as this
// controller.
QRLBoxMenuController::QRLBoxMenuController(std::shared_ptr<QRLBox> box, QRLDesktop *desktop)
    : m_box(std::move(box)), m_desktop(desktop ? desktop : QRLDesktop::standard())
{
    // Comes before build_menu, whose bindings observe the derived properties declared here.
    declare_dependent_properties();
    build_menu();
    // A new state ends the transition at once. Once the service has accepted the action, any
    // report of the state ends it too: a restart that is over before the next poll reports the
    // same state as before.
    observe(m_box.get(), QStringLiteral("state"), QRLObserveOptions{false, true},
            [this](const QVariant &, const QRLChange &change) {
                // Worked out here, while the old and new values are at hand; only the resulting
                // flag is carried over to the main thread.
                const bool changed = !qrl_values_equal(change.old_value, change.new_value);
                if (is_main_thread()) {
                    state_was_reported(changed);
                    return;
                }
                // The report can arrive on another thread, but the transition drives menu items,
                // which belong to the main thread. The guarded pointer covers a controller that is
                // deleted before the queued call runs.
                run_on_main([self = QPointer<QRLBoxMenuController>(this), changed] {
                    if (self)
                        self->state_was_reported(changed);
                });
            });
}

// A repeated report of an unchanged state is ignored until the request has been accepted.
// Otherwise a poll that lands between the click and the service's answer would remove "Starting…"
// too early.
void QRLBoxMenuController::state_was_reported(bool changed)
{
    if (changed || m_action_accepted)
        set_transition(QString());
}

QRLBoxMenuController::~QRLBoxMenuController()
{
    // Comes first, so that no observer calls into members that are already being torn down.
    stop_observing_all();
    // The action has no parent and a menu set on an action is not owned by it, so the action is
    // deleted by hand; the submenu follows when its unique_ptr is destroyed.
    delete m_menu_item;
}

// Defined here rather than in the header because converting to QObject needs the full QRLBox type,
// which the header only forward-declares.
QObject *QRLBoxMenuController::box_object() const
{
    return m_box.get();
}

QAction *QRLBoxMenuController::item(const QString &name)
{
    build_actions();
    for (QAction *action : m_submenu->actions())
        if (action->objectName() == name)
            return action;
    return nullptr;
}

void QRLBoxMenuController::set_transition(const QString &value)
{
    m_transition = value;
    // The acceptance belongs to one request. Clearing it with every new transition keeps an
    // earlier action's acceptance from ending the next one's transition at the first report.
    m_action_accepted = false;
    Q_EMIT transition_changed();
}

void QRLBoxMenuController::set_stale(bool value)
{
    m_stale = value;
    Q_EMIT stale_changed();
}

// Staleness wins over a transition: with a description of "Running" and a transition of
// "Restarting…", a stale entry reads "Running (last known)". The transition is kept and shows
// again if it is still set when the entry stops being stale.
QString QRLBoxMenuController::state_line() const
{
    if (m_stale)
        return tr("%1 (last known)").arg(m_box->state_description());
    return m_transition.isEmpty() ? m_box->state_description() : m_transition;
}

QString QRLBoxMenuController::state_line_image() const
{
    if (m_stale)
        return QStringLiteral("state-gray");
    return m_transition.isEmpty() ? m_box->state_image() : QStringLiteral("state-yellow");
}

// As for restart and shut down, three conditions must hold: the service answers, no action is
// under way and the box itself permits it. A pending transition therefore disables all three
// actions, not just the one that was chosen.
bool QRLBoxMenuController::can_start() const
{
    return !m_stale && m_transition.isEmpty() && m_box->can_start();
}

bool QRLBoxMenuController::can_restart() const
{
    return !m_stale && m_transition.isEmpty() && m_box->can_restart();
}

bool QRLBoxMenuController::can_shut_down() const
{
    return !m_stale && m_transition.isEmpty() && m_box->can_shut_down();
}

QString QRLBoxMenuController::tunnel_line() const
{
    const QRLBoxTunnelsService *tunnels = m_box->ssh_tunnels();
    return tunnels ? tunnels->status().line() : QString();
}

QString QRLBoxMenuController::sync_line(const QDateTime &now) const
{
    const QRLBoxFileSyncService *sync = m_box->file_sync();
    return sync ? sync->status().line(now) : QString();
}

bool QRLBoxMenuController::can_sync_now() const
{
    const QRLBoxFileSyncService *sync = m_box->file_sync();
    return sync && sync->enabled() && m_box->can_run_tasks();
}

void QRLBoxMenuController::build_menu()
{
    m_submenu = std::make_unique<QMenu>();
    m_menu_item = new QAction;
    m_menu_item->setMenu(m_submenu.get());
    // Every box has its entry: typed connections (queued to the entry's thread) weigh less than
    // key-path bindings. A '&' in a name is shown, not taken as a keyboard shortcut.
    const auto show_name = [this] {
        m_menu_item->setText(m_box->name().replace(QLatin1Char('&'), QStringLiteral("&&")));
    };
    const auto show_image = [this] { m_menu_item->setIcon(QRLImages::named(state_line_image())); };
    show_name();
    show_image();
    connect(m_box.get(), &QRLBox::name_changed, m_menu_item, show_name);
    connect(m_box.get(), &QRLBox::state_changed, m_menu_item, show_image);
    connect(this, &QRLBoxMenuController::transition_changed, m_menu_item, show_image);
    connect(this, &QRLBoxMenuController::stale_changed, m_menu_item, show_image);
    // The box's actions are made when its submenu first opens: of thousands of boxes a user
    // opens a few, and the actions with their bindings are most of an entry's weight.
    connect(m_submenu.get(), &QMenu::aboutToShow, this, &QRLBoxMenuController::build_actions);
}

void QRLBoxMenuController::build_actions()
{
    if (m_actions_built)
        return;
    m_actions_built = true;
    auto add = [this](const QString &name, const QString &title,
                      void (QRLBoxMenuController::*fn)()) {
        QAction *action = m_submenu->addAction(title);
        action->setObjectName(name);
        if (fn)
            connect(action, &QAction::triggered, this, fn);
        return action;
    };
    auto add_switch = [this](const QString &name, const QString &title, const QString &object,
                             void (QRLBoxMenuController::*on)(),
                             void (QRLBoxMenuController::*off)()) {
        QAction *action = m_submenu->addAction(title);
        action->setObjectName(name);
        action->setCheckable(true);
        // Until the box has the per-box object the switch stays off and disabled.
        QRLBinding::enabled(action, m_box.get(), object);
        QRLBinding::checked(action, m_box.get(), object + QStringLiteral(".enabled"));
        connect(action, &QAction::triggered, this,
                [this, on, off](bool checked) { (this->*(checked ? on : off))(); });
        return action;
    };

    QAction *state = add(QStringLiteral("state"), QString(), nullptr);
    state->setEnabled(false);
    QRLBinding::title(state, this, QStringLiteral("state_line"));
    QRLBinding::image(state, this, QStringLiteral("state_line_image"), true);
    m_submenu->addSeparator();
    QRLBinding::enabled(
        add(QStringLiteral("open_shell"), tr("Open Shell"), &QRLBoxMenuController::open_shell),
        m_box.get(), QStringLiteral("can_access_box"));
    QRLBinding::enabled(add(QStringLiteral("open_web_ide"), tr("Open Web IDE"),
                            &QRLBoxMenuController::open_web_ide),
                        m_box.get(), QStringLiteral("can_access_box"));
    QRLBinding::enabled(add(QStringLiteral("open_in_editor"), tr("Open in Editor"),
                            &QRLBoxMenuController::open_in_editor),
                        m_box.get(), QStringLiteral("can_access_box"));
    // Why `ssh web.quarlo` does not reach the box, where the service gave an address OpenSSH
    // would not take (the box then has no entry, so that the user's other hosts still work).
    QAction *ssh_entry = add(QStringLiteral("ssh_entry"), QString(), nullptr);
    ssh_entry->setEnabled(false);
    ssh_entry->setVisible(false);
    // Whether an editor is installed, as of the moment the menu opens (this first opening
    // included: the actions are made while it is announced).
    update_editor_item();
    connect(m_submenu.get(), &QMenu::aboutToShow, this, &QRLBoxMenuController::update_editor_item);
    m_submenu->addSeparator();
    QRLBinding::enabled(add(QStringLiteral("start"), tr("Start"), &QRLBoxMenuController::start),
                        this, QStringLiteral("can_start"));
    QRLBinding::enabled(
        add(QStringLiteral("restart"), tr("Restart"), &QRLBoxMenuController::restart), this,
        QStringLiteral("can_restart"));
    QRLBinding::enabled(
        add(QStringLiteral("shut_down"), tr("Shut Down"), &QRLBoxMenuController::shut_down), this,
        QStringLiteral("can_shut_down"));
    QAction *box_page = add(QStringLiteral("open_box_page"), tr("Resume on the Website…"),
                            &QRLBoxMenuController::open_box_page);
    QRLBinding::bind(box_page, m_box.get(), QStringLiteral("state"),
                     [box_page](const QVariant &state) {
                         box_page->setVisible(state.toString() == QRLBox::STATE_SUSPENDED);
                     });
    m_submenu->addSeparator();
    // A line under a switch that says how it stands; hidden while it is off.
    const auto add_report = [this, &add](const QString &name) {
        QAction *line = add(name, QString(), nullptr);
        line->setEnabled(false);
        line->setVisible(false);
        return line;
    };
    const auto show_report = [](QAction *line, const QString &text) {
        line->setText(QStringLiteral("    ") + text);
        line->setVisible(!text.isEmpty());
    };
    add_switch(QStringLiteral("tunneling"), tr("Port Forwarding"), QStringLiteral("ssh_tunnels"),
               &QRLBoxMenuController::tunneling_enable_tunneling,
               &QRLBoxMenuController::tunneling_disable_tunneling);
    // The forwarding's line and the host-key item follow its status.
    QAction *tunnel_state = add_report(QStringLiteral("tunnel_state"));
    QAction *forget = add(QStringLiteral("forget_host_key"), tr("Forget Old Host Key…"),
                          &QRLBoxMenuController::forget_host_key);
    forget->setVisible(false);
    new QRLBoxPortLines(m_submenu.get(), forget, m_box.get(), m_desktop);
    if (QRLBoxTunnelsService *tunnels = m_box->ssh_tunnels()) {
        const auto show_tunnels = [tunnels, tunnel_state, forget, show_report] {
            const QRLTunnelStatus status = tunnels->status();
            show_report(tunnel_state, status.line());
            forget->setVisible(status.host_key_changed);
        };
        connect(tunnels, &QRLBoxTunnelsService::status_changed, tunnel_state, show_tunnels);
        show_tunnels();
    }
    add_switch(QStringLiteral("file_sync"), tr("File Sync"), QStringLiteral("file_sync"),
               &QRLBoxMenuController::file_sync_enable_file_sync,
               &QRLBoxMenuController::file_sync_disable_file_sync);
    // The sync's line follows its status; "Synced 2 minutes ago" is as of the moment the menu
    // opens.
    QAction *sync_state = add_report(QStringLiteral("sync_state"));
    const auto show_sync_state = [this, sync_state, show_report] {
        show_report(sync_state, sync_line());
    };
    if (QRLBoxFileSyncService *sync = m_box->file_sync())
        connect(sync, &QRLBoxFileSyncService::status_changed, sync_state, show_sync_state);
    show_sync_state();
    connect(m_submenu.get(), &QMenu::aboutToShow, sync_state, show_sync_state);
    QRLBinding::enabled(
        add(QStringLiteral("sync_now"), tr("Sync Now"), &QRLBoxMenuController::file_sync_sync_now),
        this, QStringLiteral("can_sync_now"));
    add(QStringLiteral("open_folder"), QString(), &QRLBoxMenuController::file_sync_open_folder);
    update_folder_item();
    // The folder appears with the first run.
    connect(m_submenu.get(), &QMenu::aboutToShow, this, &QRLBoxMenuController::update_folder_item);
}

QString QRLBoxMenuController::file_sync_folder() const
{
    const QRLBoxFileSyncService *sync = m_box->file_sync();
    return sync ? sync->local_path() : QString();
}

// Requires the "open_folder" item to exist, as the lookup result is used without a null check.
// With a home of /home/u, the folder /home/u/Quarlo/web is shown as "~/Quarlo/web"; a folder
// elsewhere is shown in full with the platform's separators.
void QRLBoxMenuController::update_folder_item()
{
    QAction *action = item(QStringLiteral("open_folder"));
    const QString folder = file_sync_folder();
    // The trailing slash makes the prefix test stop at a directory boundary: without it,
    // /home/user2/x would count as being inside /home/user.
    const QString home = QDir::homePath() + QLatin1Char('/');
    const QString shown = folder.startsWith(home) ? QStringLiteral("~/") + folder.mid(home.size())
                                                  : QDir::toNativeSeparators(folder);
    action->setText(folder.isEmpty() ? tr("Open Folder") : tr("Open Folder %1").arg(shown));
    // A configured path is not enough: the item stays disabled until the directory exists on disk.
    // The check is repeated whenever the submenu is about to show.
    action->setEnabled(!folder.isEmpty() && QFileInfo(folder).isDir());
}

void QRLBoxMenuController::update_editor_item()
{
    QAction *action = item(QStringLiteral("open_in_editor"));
    action->setText(m_box->can_access_box() && !QRLBoxEditor::launch_for(*m_box)
                        ? tr("Open in Editor (None Found)…")
                        : tr("Open in Editor"));
    const QRLAppInterface *app = qrl_app();
    const QRLManagedSSHConfig *ssh_config = app ? app->ssh_config() : nullptr;
    const QString problem =
        ssh_config && ssh_config->enabled() ? ssh_config->entry_problem(*m_box) : QString();
    QAction *ssh_entry = item(QStringLiteral("ssh_entry"));
    ssh_entry->setText(QStringLiteral("    ") + tr("No SSH entry: %1").arg(problem));
    ssh_entry->setVisible(!problem.isEmpty());
}

QVariantMap QRLBoxMenuController::event_properties() const
{
    return {{QStringLiteral("box_id"), m_box->id()}};
}

void QRLBoxMenuController::open_shell()
{
    QRLMenuReports::track(QRLAnalyticsEvent::OpenedShell, event_properties());
    // OpenSSH in the user's terminal: "ssh web.quarlo" where the box's entry in the SSH
    // configuration is in effect (what the user types), else with the login, key and
    // known-hosts file of the tunnels (the same settings).
    m_desktop->open_in_terminal(QRLBoxEditor::target_of(*m_box).shell_command,
                                tr("a shell on %1").arg(m_box->name()));
}

void QRLBoxMenuController::open_web_ide()
{
    QRLMenuReports::track(QRLAnalyticsEvent::OpenedWebIde, event_properties());
    m_desktop->open_web_app(m_box->web_ide_path());
}

void QRLBoxMenuController::open_in_editor()
{
    m_desktop->open_in_editor(*m_box);
}

void QRLBoxMenuController::open_box_page()
{
    m_desktop->open_web_app(QStringLiteral("/app#/boxes/") + m_box->id().toString());
}

// Shared path of start, restart and shut down. It records the event, shows the transition and only
// then queues the request, so the menu reacts before the service has answered and the three
// actions are already disabled against a second click.
void QRLBoxMenuController::run_box_action(QRLAnalyticsEvent event, const QString &transition,
                                          const QString &failure,
                                          void (QRLBox::*action)(QRLCompletion))
{
    QRLMenuReports::track(event, event_properties());
    set_transition(transition);
    QPointer<QRLBoxMenuController> self(this);
    // The box is captured as a shared pointer, which keeps it alive on the worker even if the
    // controller goes away. The controller is held only by a guarded pointer, and a result that
    // arrives after its deletion is dropped.
    concurrent_queue([box = m_box, action, self, failure] {
        ((*box).*action)([self, failure](const std::optional<QRLError> &error,
                                         const std::optional<QRLOAuthResponse> &response) {
            if (self)
                self->action_did_finish(failure, error, response);
        });
    });
}

void QRLBoxMenuController::action_did_finish(const QString &failure,
                                             const std::optional<QRLError> &error,
                                             const std::optional<QRLOAuthResponse> &response)
{
    // Accepted: the transition lasts until the service reports the box's state.
    if (!error) {
        // If a changed state arrived before this answer, the transition is already empty and there
        // is nothing left to wait for, so the flag stays false. Otherwise the next report ends the
        // transition, even one with the same state.
        m_action_accepted = !m_transition.isEmpty();
        return;
    }
    // On failure no state change may ever come, so the transition is ended here; this makes the
    // actions available again as far as the box allows them.
    set_transition(QString());
    const QString message = QRLAPI::describe_failure(*error, response);
    QRLMenuReports::report({QRLUserEvent::Kind::BoxActionFailed, m_box->name(),
                            failure_sentence(failure, m_box->name(), message)});
    Q_EMIT action_failed(message);
}

// Both values go into a single arg call, which replaces the markers in one pass: "Could not start
// %1: %2" with "web" and "timed out" gives "Could not start web: timed out". With chained calls, a
// box name containing "%2" would be taken for a marker.
QString QRLBoxMenuController::failure_sentence(const QString &failure, const QString &box_name,
                                               const QString &reason)
{
    return failure.arg(box_name, reason);
}

QString QRLBoxMenuController::starting()
{
    return tr("Starting…");
}

QString QRLBoxMenuController::restarting()
{
    return tr("Restarting…");
}

QString QRLBoxMenuController::shutting_down()
{
    return tr("Shutting down…");
}

// The failure sentence is translated with its markers still in place; they are filled in only if
// the request fails.
void QRLBoxMenuController::start()
{
    run_box_action(QRLAnalyticsEvent::StartedBox, starting(), tr("Could not start %1: %2"),
                   &QRLBox::start);
}

void QRLBoxMenuController::restart()
{
    run_box_action(QRLAnalyticsEvent::RestartedBox, restarting(), tr("Could not restart %1: %2"),
                   &QRLBox::restart);
}

void QRLBoxMenuController::shut_down()
{
    run_box_action(QRLAnalyticsEvent::ShutDownBox, shutting_down(),
                   tr("Could not shut down %1: %2"), &QRLBox::shut_down);
}

// Does nothing while the box has no tunnels service, a case in which the switch is bound to be
// disabled. The other switch methods follow the same pattern.
void QRLBoxMenuController::tunneling_enable_tunneling()
{
    if (QRLBoxTunnelsService *tunnels = m_box->ssh_tunnels())
        tunnels->set_enabled(true);
}

void QRLBoxMenuController::tunneling_disable_tunneling()
{
    if (QRLBoxTunnelsService *tunnels = m_box->ssh_tunnels())
        tunnels->set_enabled(false);
}

void QRLBoxMenuController::file_sync_enable_file_sync()
{
    if (QRLBoxFileSyncService *sync = m_box->file_sync())
        sync->set_enabled(true);
}

void QRLBoxMenuController::file_sync_disable_file_sync()
{
    if (QRLBoxFileSyncService *sync = m_box->file_sync())
        sync->set_enabled(false);
}

void QRLBoxMenuController::forget_host_key()
{
    QPointer<QRLBoxTunnelsService> tunnels = m_box->ssh_tunnels();
    if (!tunnels || !tunnels->status().host_key_changed)
        return;
    m_desktop->ask(tr("Forget the Old Host Key?"),
                   tr("%1 no longer shows the host key this computer recorded for it. That is "
                      "expected after the box was rebuilt, but it can also mean that someone "
                      "is in the middle of the connection. Forget the old key and trust the key "
                      "the box shows now?")
                       .arg(m_box->name()),
                   tr("Forget Old Key"), [tunnels] {
                       if (tunnels)
                           tunnels->forget_host_key();
                   });
}

void QRLBoxMenuController::file_sync_open_folder()
{
    // Checked again at the click, since the directory may have been removed after the menu item
    // was last updated.
    const QString folder = file_sync_folder();
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        m_desktop->open_folder(folder);
}

void QRLBoxMenuController::file_sync_sync_now()
{
    // Recorded before the service is looked up, so the event counts requests by the user,
    // including those that end in the log line below.
    QRLMenuReports::track(QRLAnalyticsEvent::ForcedFileSync, event_properties());
    if (QRLBoxFileSyncService *sync = m_box->file_sync())
        sync->sync_now();
    else
        qrl_log(QStringLiteral("filesync: sync now: no sync task for box ") +
                m_box->id().toString());
}
