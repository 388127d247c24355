/*
 * Lets a test play the panel's side of tray icons over D-Bus: it takes the watcher name on the
 * bus, records the items that register, then calls back into them. start() has to succeed before
 * an app can register; each recorded bus name and object path is then what the property, menu and
 * click calls address. Those calls block the calling thread without running its event loop.
 * Failures of start(), menu() and activate() leave their reason in m_error, which no success
 * clears, so error() means something only right after a failure.
 */
#include "QRLStatusNotifierWatcher.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <chrono>

namespace {

const QString WATCHER = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WATCHER_PATH = QStringLiteral("/StatusNotifierWatcher");
const QString ITEM_INTERFACE = QStringLiteral("org.kde.StatusNotifierItem");
const QString ITEM_PATH = QStringLiteral("/StatusNotifierItem");
const QString MENU_INTERFACE = QStringLiteral("com.canonical.dbusmenu");
// Held in milliseconds, so count() gives 20000, the unit the D-Bus calls expect.
constexpr std::chrono::milliseconds CALL_TIMEOUT = std::chrono::seconds(20);

// A layout node of com.canonical.dbusmenu: (ia{sv}av), the children as variants of nodes.
void read_entry(const QDBusArgument &argument, QRLStatusNotifierWatcher::MenuEntry &entry)
{
    // The reads must follow the signature's order: id, property map, then the array of children.
    // The const argument selects QDBusArgument's reading overloads.
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child_variant;
        argument >> child_variant;
        QRLStatusNotifierWatcher::MenuEntry child;
        // A child arrives as a variant whose content is still undecoded, so it is unpacked as an
        // argument of its own and read by recursion, to whatever depth the reply has.
        read_entry(child_variant.variant().value<QDBusArgument>(), child);
        entry.children << child;
    }
    argument.endArray();
    argument.endStructure();
}

} // namespace

QString QRLStatusNotifierWatcher::MenuEntry::label() const
{
    return properties.value(QStringLiteral("label")).toString();
}

QStringList QRLStatusNotifierWatcher::MenuEntry::child_labels() const
{
    QStringList labels;
    // An entry without a type counts as a normal one: Open, separator, Quit gives Open and Quit.
    for (const MenuEntry &child : children)
        if (child.properties.value(QStringLiteral("type")).toString() != u"separator")
            labels << child.label();
    return labels;
}

QRLStatusNotifierWatcher::QRLStatusNotifierWatcher(const QDBusConnection &bus) : m_bus(bus) {}

QRLStatusNotifierWatcher::~QRLStatusNotifierWatcher()
{
    // Set only once both registrations succeeded; a failed start() has nothing left to undo here.
    if (!m_registered)
        return;
    m_bus.unregisterObject(WATCHER_PATH);
    m_bus.unregisterService(WATCHER);
}

bool QRLStatusNotifierWatcher::start()
{
    if (!m_bus.isConnected()) {
        m_error = QStringLiteral("no session bus");
        return false;
    }
    // The object is exported before the name is taken, so a client that sees the name appear finds
    // the object already there.
    if (!m_bus.registerObject(WATCHER_PATH, this,
                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                  QDBusConnection::ExportAllProperties)) {
        m_error = QStringLiteral("cannot export the watcher: ") + m_bus.lastError().message();
        return false;
    }
    if (!m_bus.registerService(WATCHER)) {
        m_bus.unregisterObject(WATCHER_PATH);
        m_error =
            QStringLiteral("the name %1 is taken: %2").arg(WATCHER, m_bus.lastError().message());
        return false;
    }
    m_registered = true;
    Q_EMIT StatusNotifierHostRegistered();
    return true;
}

QStringList QRLStatusNotifierWatcher::registered_items() const
{
    QStringList names;
    // The path begins with a slash, so no separator is needed: ":1.42" and "/StatusNotifierItem"
    // give ":1.42/StatusNotifierItem".
    for (const Item &item : m_items)
        names << item.service + item.path;
    return names;
}

void QRLStatusNotifierWatcher::RegisterStatusNotifierItem(const QString &service_or_path)
{
    // Items name their bus name (at the usual object path) or only their object path.
    Item item;
    if (service_or_path.startsWith(QLatin1Char('/'))) {
        // With only a path given, the sender of the current D-Bus call is the service. message()
        // is valid only during such a call, so a direct C++ call leaves the service empty.
        item.service = calledFromDBus() ? message().service() : QString();
        item.path = service_or_path;
    } else {
        item.service = service_or_path;
        item.path = ITEM_PATH;
    }
    // Appended without a duplicate check: items() keeps the order of registration, and registering
    // twice gives two entries.
    m_items << item;
    Q_EMIT StatusNotifierItemRegistered(item.service + item.path);
}

// Hosts are accepted and ignored, since host_registered() answers true regardless.
void QRLStatusNotifierWatcher::RegisterStatusNotifierHost(const QString &) {}

// Does not set error(); the caller judges by the validity of the returned value.
QVariant QRLStatusNotifierWatcher::item_property(const Item &item, const char *name)
{
    QDBusInterface interface(item.service, item.path, ITEM_INTERFACE, m_bus);
    interface.setTimeout(int(CALL_TIMEOUT.count()));
    return interface.property(name);
}

QRLStatusNotifierWatcher::MenuEntry QRLStatusNotifierWatcher::menu(const Item &item, int parent)
{
    // The Menu property is read with Properties.Get: its type (an object path) is one that
    // QDBusInterface::property() does not convert.
    QDBusMessage get = QDBusMessage::createMethodCall(
        item.service, item.path, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << ITEM_INTERFACE << QStringLiteral("Menu");
    const QDBusMessage got = m_bus.call(get, QDBus::Block, int(CALL_TIMEOUT.count()));
    if (got.type() != QDBusMessage::ReplyMessage || got.arguments().isEmpty()) {
        m_error = QStringLiteral("no Menu property: ") + got.errorMessage();
        return {};
    }
    // Get wraps its result in a variant, hence the two steps. A value of another type converts to
    // an empty path, which the next check catches.
    const QString menu_path = got.arguments()
                                  .constFirst()
                                  .value<QDBusVariant>()
                                  .variant()
                                  .value<QDBusObjectPath>()
                                  .path();
    if (menu_path.isEmpty() || menu_path == u"/") {
        m_error = QStringLiteral("the item exports no menu");
        return {};
    }
    if (parent != 0) {
        // What a panel does before it shows a submenu: the app may fill it in now.
        QDBusMessage about_to_show = QDBusMessage::createMethodCall(
            item.service, menu_path, MENU_INTERFACE, QStringLiteral("AboutToShow"));
        about_to_show << parent;
        // Only the success of the call matters; its returned value is unused because the layout is
        // fetched afterwards anyway.
        const QDBusMessage shown =
            m_bus.call(about_to_show, QDBus::Block, int(CALL_TIMEOUT.count()));
        if (shown.type() != QDBusMessage::ReplyMessage) {
            m_error = QStringLiteral("AboutToShow failed: ") + shown.errorMessage();
            return {};
        }
    }
    QDBusMessage layout = QDBusMessage::createMethodCall(item.service, menu_path, MENU_INTERFACE,
                                                         QStringLiteral("GetLayout"));
    // Depth -1 asks for all levels below the parent, and the empty list for all properties.
    layout << parent << -1 << QStringList();
    const QDBusMessage reply = m_bus.call(layout, QDBus::Block, int(CALL_TIMEOUT.count()));
    // A good reply holds two values, a revision and the root node; the size check makes at(1)
    // valid.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
        m_error = QStringLiteral("GetLayout failed: ") + reply.errorMessage();
        return {};
    }
    MenuEntry root;
    read_entry(reply.arguments().at(1).value<QDBusArgument>(), root);
    return root;
}

// True means the item answered the call, not that a window has appeared.
bool QRLStatusNotifierWatcher::activate(const Item &item, int x, int y)
{
    QDBusMessage call = QDBusMessage::createMethodCall(item.service, item.path, ITEM_INTERFACE,
                                                       QStringLiteral("Activate"));
    call << x << y;
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, int(CALL_TIMEOUT.count()));
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    m_error = QStringLiteral("Activate failed: ") + reply.errorMessage();
    return false;
}
