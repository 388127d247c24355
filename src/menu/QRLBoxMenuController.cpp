#include "QRLBoxMenuController.h"

#include "QRLApp.h"
#include "QRLBinding.h"
#include "QRLBox.h"
#include "QRLDesktop.h"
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
        dependent_property(cls, "state_line",
                           {QStringLiteral("transition"), QStringLiteral("box.state_description")});
        dependent_property(cls, "state_line_image",
                           {QStringLiteral("transition"), QStringLiteral("box.state_image")});
        dependent_property(cls, "can_start",
                           {QStringLiteral("transition"), QStringLiteral("box.can_start")});
        dependent_property(cls, "can_restart",
                           {QStringLiteral("transition"), QStringLiteral("box.can_restart")});
        dependent_property(cls, "can_shut_down",
                           {QStringLiteral("transition"), QStringLiteral("box.can_shut_down")});
        dependent_property(
            cls, "can_sync_now",
            {QStringLiteral("box.file_sync.enabled"), QStringLiteral("box.can_run_tasks")});
        return true;
    }();
    Q_UNUSED(declared);
}

// The service's own words for a refused or failed request.
QString failure_message(const QRLError &error, const std::optional<QRLOAuthResponse> &response)
{
    if (response && response->json().isObject()) {
        const QJsonObject body = response->json().toObject();
        for (const char *key : {"error_description", "message", "error"}) {
            const QString text = body.value(QLatin1String(key)).toString();
            if (!text.isEmpty())
                return text;
        }
    }
    if (!error.message.isEmpty())
        return error.message;
    if (response && response->statusCode() > 0)
        return QStringLiteral("The service answered with status %1.").arg(response->statusCode());
    return QStringLiteral("Unable to connect to Quarlo.");
}

} // namespace

QRLBoxMenuController::QRLBoxMenuController(std::shared_ptr<QRLBox> box, QRLDesktop *desktop)
    : _box(std::move(box)), _desktop(desktop ? desktop : QRLDesktop::standard())
{
    declare_dependent_properties();
    build_menu();
    // A new state ends the transition at once. Once the service has accepted the action, any
    // report of the state ends it too: a restart that is over before the next poll reports the
    // same state as before.
    observe(_box.get(), QStringLiteral("state"), QRLObserveOptions{false, true},
            [this](const QVariant &, const QRLChange &change) {
                const bool changed = !qrl_values_equal(change.old_value, change.new_value);
                if (is_main_thread()) {
                    state_was_reported(changed);
                    return;
                }
                run_on_main([self = QPointer<QRLBoxMenuController>(this), changed] {
                    if (self)
                        self->state_was_reported(changed);
                });
            });
}

void QRLBoxMenuController::state_was_reported(bool changed)
{
    if (changed || _action_accepted)
        set_transition(QString());
}

QRLBoxMenuController::~QRLBoxMenuController()
{
    stop_observing_all();
    delete _menu_item;
}

QObject *QRLBoxMenuController::box_object() const
{
    return _box.get();
}

QAction *QRLBoxMenuController::item(const QString &name) const
{
    for (QAction *action : _submenu->actions())
        if (action->objectName() == name)
            return action;
    return nullptr;
}

void QRLBoxMenuController::set_transition(const QString &value)
{
    _transition = value;
    _action_accepted = false;
    Q_EMIT transition_changed();
}

QString QRLBoxMenuController::state_line() const
{
    return _transition.isEmpty() ? _box->state_description() : _transition;
}

QString QRLBoxMenuController::state_line_image() const
{
    return _transition.isEmpty() ? _box->state_image() : QStringLiteral("state-yellow");
}

bool QRLBoxMenuController::can_start() const
{
    return _transition.isEmpty() && _box->can_start();
}

bool QRLBoxMenuController::can_restart() const
{
    return _transition.isEmpty() && _box->can_restart();
}

bool QRLBoxMenuController::can_shut_down() const
{
    return _transition.isEmpty() && _box->can_shut_down();
}

bool QRLBoxMenuController::can_sync_now() const
{
    const QRLBoxFileSyncService *sync = _box->file_sync();
    return sync && sync->enabled() && _box->can_run_tasks();
}

void QRLBoxMenuController::build_menu()
{
    _submenu = std::make_unique<QMenu>();
    _menu_item = new QAction;
    _menu_item->setMenu(_submenu.get());
    QRLBinding::title(_menu_item, _box.get(), QStringLiteral("name"));
    QRLBinding::image(_menu_item, this, QStringLiteral("state_line_image"));

    auto add = [this](const QString &name, const QString &title,
                      void (QRLBoxMenuController::*fn)()) {
        QAction *action = _submenu->addAction(title);
        action->setObjectName(name);
        if (fn)
            connect(action, &QAction::triggered, this, fn);
        return action;
    };
    auto add_switch = [this](const QString &name, const QString &title, const QString &object,
                             void (QRLBoxMenuController::*on)(),
                             void (QRLBoxMenuController::*off)()) {
        QAction *action = _submenu->addAction(title);
        action->setObjectName(name);
        action->setCheckable(true);
        // Until the box has the per-box object the switch stays off and disabled.
        QRLBinding::enabled(action, _box.get(), object);
        QRLBinding::checked(action, _box.get(), object + QStringLiteral(".enabled"));
        connect(action, &QAction::triggered, this,
                [this, on, off](bool checked) { (this->*(checked ? on : off))(); });
        return action;
    };

    QAction *state = add(QStringLiteral("state"), QString(), nullptr);
    state->setEnabled(false);
    QRLBinding::title(state, this, QStringLiteral("state_line"));
    QRLBinding::image(state, this, QStringLiteral("state_line_image"), true);
    _submenu->addSeparator();
    QRLBinding::enabled(add(QStringLiteral("open_shell"), QStringLiteral("Open Shell"),
                            &QRLBoxMenuController::open_shell),
                        _box.get(), QStringLiteral("can_access_box"));
    QRLBinding::enabled(add(QStringLiteral("open_web_ide"), QStringLiteral("Open Web IDE"),
                            &QRLBoxMenuController::open_web_ide),
                        _box.get(), QStringLiteral("can_access_box"));
    _submenu->addSeparator();
    QRLBinding::enabled(
        add(QStringLiteral("start"), QStringLiteral("Start"), &QRLBoxMenuController::start), this,
        QStringLiteral("can_start"));
    QRLBinding::enabled(
        add(QStringLiteral("restart"), QStringLiteral("Restart"), &QRLBoxMenuController::restart),
        this, QStringLiteral("can_restart"));
    QRLBinding::enabled(add(QStringLiteral("shut_down"), QStringLiteral("Shut Down"),
                            &QRLBoxMenuController::shut_down),
                        this, QStringLiteral("can_shut_down"));
    _submenu->addSeparator();
    add_switch(QStringLiteral("tunneling"), QStringLiteral("Port Forwarding"),
               QStringLiteral("ssh_tunnels"), &QRLBoxMenuController::tunneling_enable_tunneling,
               &QRLBoxMenuController::tunneling_disable_tunneling);
    add_switch(QStringLiteral("file_sync"), QStringLiteral("File Sync"),
               QStringLiteral("file_sync"), &QRLBoxMenuController::file_sync_enable_file_sync,
               &QRLBoxMenuController::file_sync_disable_file_sync);
    QRLBinding::enabled(add(QStringLiteral("sync_now"), QStringLiteral("Sync Now"),
                            &QRLBoxMenuController::file_sync_sync_now),
                        this, QStringLiteral("can_sync_now"));
    add(QStringLiteral("open_folder"), QString(), &QRLBoxMenuController::file_sync_open_folder);
    update_folder_item();
    // The folder appears with the first run.
    connect(_submenu.get(), &QMenu::aboutToShow, this, &QRLBoxMenuController::update_folder_item);
}

QString QRLBoxMenuController::file_sync_folder() const
{
    const QRLBoxFileSyncService *sync = _box->file_sync();
    return sync ? sync->local_path() : QString();
}

void QRLBoxMenuController::update_folder_item()
{
    QAction *action = item(QStringLiteral("open_folder"));
    const QString folder = file_sync_folder();
    const QString home = QDir::homePath() + QLatin1Char('/');
    const QString shown = folder.startsWith(home) ? QStringLiteral("~/") + folder.mid(home.size())
                                                  : QDir::toNativeSeparators(folder);
    action->setText(folder.isEmpty() ? QStringLiteral("Open Folder")
                                     : QStringLiteral("Open Folder ") + shown);
    action->setEnabled(!folder.isEmpty() && QFileInfo(folder).isDir());
}

QVariantMap QRLBoxMenuController::event_properties() const
{
    return {{QStringLiteral("box_id"), _box->id()}};
}

void QRLBoxMenuController::open_shell()
{
    QRLMenuReports::track(QRLAnalyticsEvent::OpenedShell, event_properties());
    _desktop->open_url(_box->ssh_uri());
}

void QRLBoxMenuController::open_web_ide()
{
    QRLMenuReports::track(QRLAnalyticsEvent::OpenedWebIde, event_properties());
    QRLAPI *api = QRLApp() ? QRLApp()->api() : nullptr;
    if (!api)
        return;
    const QString path = _box->web_ide_path();
    concurrent_queue([api = QPointer<QRLAPI>(api), path] {
        if (api)
            api->sign_in_to_quarlo_web_app_and_open(path);
    });
}

void QRLBoxMenuController::run_box_action(QRLAnalyticsEvent event, const QString &transition,
                                          void (QRLBox::*action)(QRLCompletion))
{
    QRLMenuReports::track(event, event_properties());
    set_transition(transition);
    QPointer<QRLBoxMenuController> self(this);
    concurrent_queue([box = _box, action, self] {
        ((*box).*action)([self](const std::optional<QRLError> &error,
                                const std::optional<QRLOAuthResponse> &response) {
            if (self)
                self->action_did_finish(error, response);
        });
    });
}

void QRLBoxMenuController::action_did_finish(const std::optional<QRLError> &error,
                                             const std::optional<QRLOAuthResponse> &response)
{
    // Accepted: the transition lasts until the service reports the box's state.
    if (!error) {
        _action_accepted = !_transition.isEmpty();
        return;
    }
    set_transition(QString());
    const QString message = failure_message(*error, response);
    QRLMenuReports::report({QRLUserEvent::Kind::BoxActionFailed, _box->name(), message});
    Q_EMIT action_failed(message);
}

void QRLBoxMenuController::start()
{
    run_box_action(QRLAnalyticsEvent::StartedBox, STARTING, &QRLBox::start);
}

void QRLBoxMenuController::restart()
{
    run_box_action(QRLAnalyticsEvent::RestartedBox, RESTARTING, &QRLBox::restart);
}

void QRLBoxMenuController::shut_down()
{
    run_box_action(QRLAnalyticsEvent::ShutDownBox, SHUTTING_DOWN, &QRLBox::shut_down);
}

void QRLBoxMenuController::tunneling_enable_tunneling()
{
    if (QRLBoxTunnelsService *tunnels = _box->ssh_tunnels())
        tunnels->set_enabled(true);
}

void QRLBoxMenuController::tunneling_disable_tunneling()
{
    if (QRLBoxTunnelsService *tunnels = _box->ssh_tunnels())
        tunnels->set_enabled(false);
}

void QRLBoxMenuController::file_sync_enable_file_sync()
{
    if (QRLBoxFileSyncService *sync = _box->file_sync())
        sync->set_enabled(true);
}

void QRLBoxMenuController::file_sync_disable_file_sync()
{
    if (QRLBoxFileSyncService *sync = _box->file_sync())
        sync->set_enabled(false);
}

void QRLBoxMenuController::file_sync_open_folder()
{
    const QString folder = file_sync_folder();
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        _desktop->open_url(QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded));
}

void QRLBoxMenuController::file_sync_sync_now()
{
    QRLMenuReports::track(QRLAnalyticsEvent::ForcedFileSync, event_properties());
    if (QRLBoxFileSyncService *sync = _box->file_sync())
        sync->sync_now();
    else
        QRLLog(QStringLiteral("filesync: sync now: no sync task for box ") + _box->id().toString());
}
