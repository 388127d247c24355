/*
 * Keeps one box's attributes, derives display values and links from them, and sends its actions as
 * PUT requests. Setters store a value and emit its signal; the derived getters compute on each
 * call and have no signal of their own, so the dependency table registered by the first
 * constructor ties them to state, host, port and id. Construction fills the attributes before
 * asking the app for the tunnel and file-sync services, and destruction deletes those services
 * first. Sending an action leaves the local state as it is.
 */
#include "QRLBox.h"

#include "QRLAPI.h"
#include "QRLApp.h"
#include "QRLObserver.h"
#include "QRLSettings.h"

namespace {

void declare_dependent_properties()
{
    // The initialiser of a function-local static runs once per process, even with several threads
    // constructing boxes, so the declarations are made for the class and not repeated for each
    // box.
    static const bool declared = [] {
        const QMetaObject *box = &QRLBox::staticMetaObject;
        for (const char *name :
             {"state_description", "state_image", "can_access_box", "can_start", "can_restart",
              "can_shut_down", "can_run_tasks", "can_perform_action"})
            dependent_property(box, name, {QStringLiteral("state")});
        dependent_property(box, "ssh_uri", {QStringLiteral("host"), QStringLiteral("port")});
        dependent_property(box, "web_ide_path", {QStringLiteral("id")});
        return true;
    }();
    Q_UNUSED(declared);
}

} // namespace

QRLBox::QRLBox(const QJsonObject &attributes)
{
    declare_dependent_properties();
    update_attributes(attributes);
    // The per-box tunnel and file-sync configurations are created after the attributes, so that
    // they see the box's initial id and state.
    if (const QRLAppInterface *app = qrl_app()) {
        m_ssh_tunnels = app->make_ssh_tunnels(this);
        if (m_ssh_tunnels)
            m_ssh_tunnels->setParent(this);
        m_file_sync = app->make_file_sync(this);
        if (m_file_sync)
            m_file_sync->setParent(this);
    }
}

QRLBox::~QRLBox()
{
    // Before the box is half gone: they observe it and kill their tasks on the way out.
    delete m_file_sync;
    // Left to QObject, these children would be deleted only after m_state, m_host and m_port are
    // destroyed. An explicit delete also detaches the child from its parent, so it is not deleted
    // twice, and a null pointer is fine.
    delete m_ssh_tunnels;
}

void QRLBox::set_name(const QString &name)
{
    m_name = name;
    Q_EMIT name_changed();
}

void QRLBox::set_state(const QString &state)
{
    // There is no comparison with the old value, so setting the same state again still emits the
    // signal.
    m_state = state;
    Q_EMIT state_changed();
}

void QRLBox::set_host(const QString &host)
{
    m_host = host;
    Q_EMIT host_changed();
}

void QRLBox::set_port(const QVariant &port)
{
    m_port = normalized_id(port);
    Q_EMIT port_changed();
}

QString QRLBox::state_description() const
{
    if (m_state.isNull())
        return QString();
    // "running" and "RUNNING" both give "State: Running".
    return tr("State: %1").arg(m_state.left(1).toUpper() + m_state.mid(1).toLower());
}

QString QRLBox::state_image() const
{
    if (m_state == STATE_RUNNING)
        return QStringLiteral("state-green");
    if (m_state == STATE_STOPPED)
        return QStringLiteral("state-red");
    // Asleep, not stopped: it looks different from a stopped box.
    if (m_state == STATE_SUSPENDED || m_state == STATE_TERMINATED || m_state == STATE_REMOVED)
        return QStringLiteral("state-gray");
    // What is left, including a null state and STATE_DEFAULT, shows as yellow.
    return QStringLiteral("state-yellow");
}

QString QRLBox::ssh_uri() const
{
    if (m_host.isNull() || !m_port.isValid())
        return QString();
    const QString user =
        qrl_settings().box_user.isEmpty() ? QStringLiteral("quarlo") : qrl_settings().box_user;
    return QStringLiteral("ssh://") + user + QLatin1Char('@') + m_host + QLatin1Char(':') +
           m_port.toString();
}

QString QRLBox::web_ide_path() const
{
    if (!id().isValid())
        return QString();
    return QStringLiteral("/app#/boxes/") + id().toString() + QStringLiteral("/ide");
}

bool QRLBox::is_shielded_attribute(const QString &name) const
{
    return name == QLatin1String("ssh_tunnels") || name == QLatin1String("file_sync");
}

void QRLBox::send_action(const QString &action, QRLCompletion handler)
{
    // Without an API object nothing is sent and the handler is never called.
    if (QRLAPI *facade = api())
        facade->request(QStringLiteral("put"),
                        QStringLiteral("/boxes/") + id().toString() + QLatin1Char('/') + action, {},
                        std::move(handler));
}

void QRLBox::start(QRLCompletion handler)
{
    send_action(QStringLiteral("start"), std::move(handler));
}

void QRLBox::restart(QRLCompletion handler)
{
    send_action(QStringLiteral("restart"), std::move(handler));
}

void QRLBox::shut_down(QRLCompletion handler)
{
    // The service's word for this action is "stop": box 12 gets PUT /boxes/12/stop.
    send_action(QStringLiteral("stop"), std::move(handler));
}
